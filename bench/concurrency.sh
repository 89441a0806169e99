# SPDX-License-Identifier: MIT
# Sourced by bench/run (its variables and helpers in scope): the concurrency, streaming and new-client figures.
# ---- many transfers at once, bodies streamed to a sink, new clients verifying HTTPS (concurrency.txt) ----
# A second nginx of its own: HTTP/2 on its TLS listener, its connection counts (stub_status), a large file, and a
# location that sends that file chunked (the addition filter drops its Content-Length); keep-alive without a
# request limit, so that a connection count counts the client's connections alone.
# Environment: STREAM_MIB (the streamed body; default 4096), CONCURRENCY_ROUNDS (default 5).
echo "== concurrency, streaming and new clients (about 5 minutes)"
stream_mib=${STREAM_MIB:-4096}
conc_rounds=${CONCURRENCY_ROUNDS:-5}
conc=$work/concurrency
mkdir -p "$conc/tmp" "$work/www/stream"
truncate -s "${stream_mib}M" "$work/www/stream/body.bin"
: >"$work/www/stream/empty.txt"
cat >"$conc/nginx.conf.in" <<EOF
daemon off;
worker_processes 1;
$nginx_affinity
pid $conc/nginx.pid;
error_log $conc/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path $conc/tmp/body;
    proxy_temp_path $conc/tmp/proxy;
    fastcgi_temp_path $conc/tmp/fastcgi;
    uwsgi_temp_path $conc/tmp/uwsgi;
    scgi_temp_path $conc/tmp/scgi;
    server {
        listen 127.0.0.1:HTTP_PORT;
        listen 127.0.0.1:HTTPS_PORT $tls_listen;
        $tls_http2
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        root $work/www;
        location = /small.json { default_type application/json; }
        location = /status { stub_status; }
        location /chunked/ {
            alias $work/www/stream/;
            addition_types *;
            add_after_body /stream/empty.txt;
        }
    }
}
EOF
conc_pid=
trap 'if [ -n "$conc_pid" ]; then kill "$conc_pid" 2>/dev/null || true; wait "$conc_pid" 2>/dev/null || true; fi; cleanup' EXIT
for attempt in 1 2 3 4 5; do
    conc_port=$((20000 + RANDOM % 20000))
    sed "s/HTTP_PORT/$conc_port/; s/HTTPS_PORT/$((conc_port + 1))/" "$conc/nginx.conf.in" >"$conc/nginx.conf"
    start_nginx "$conc" "$conc/nginx.conf" "$conc/error.log" &
    conc_pid=$!
    for _ in $(seq 1 100); do
        listening "$conc_port" && listening "$((conc_port + 1))" && break
        kill -0 "$conc_pid" 2>/dev/null || break
        sleep 0.05
    done
    listening "$conc_port" && listening "$((conc_port + 1))" && break
    kill "$conc_pid" 2>/dev/null || true
    wait "$conc_pid" 2>/dev/null || true
    conc_pid=
    echo "the second nginx did not start on $conc_port (attempt $attempt)"
done
[ -n "$conc_pid" ] || { echo "could not start the second nginx"; exit 1; }
conc_http=http://127.0.0.1:$conc_port
conc_https=https://127.0.0.1:$((conc_port + 1))

conc_step() {  # how: pinned|trusted|both, then the benchmark's arguments; shows the command, then runs it
    local how=$1
    shift
    echo "\$ ostrel_benchmark $*"
    case "$how" in
        pinned) "${pin[@]}" "$benchmark" "$@" ;;
        trusted) trusted "$benchmark" "$@" ;;
        both) trusted "${pin[@]}" "$benchmark" "$@" ;;
    esac
}
conc_cg() {  # name requests benchmark-arguments...: callgrind totals of the "first" and "later" dumps
    local out=$conc/callgrind.$1 requests=$2
    shift 2
    if ! trusted valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" "$benchmark" "$@" \
        >/dev/null 2>"$out.log"; then
        echo "callgrind failed: $*" >&2
        tail -5 "$out.log" >&2
        return 1
    fi
    local first later=0
    first=$(grep -E '^totals:' "$out.1" | awk '{ print $2 }')
    [ ! -f "$out.2" ] || later=$(grep -E '^totals:' "$out.2" | awk '{ print $2 }')
    echo "$first $((later / requests))" >"$out.figures"
}
export -f conc_cg trusted
export conc work system_bundle benchmark
{
    echo "ostrel concurrency, streaming and new-client figures, $(date -u +%Y-%m-%d), $(nproc) cores," \
        "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
    echo "libcurl $(pkg-config --modversion libcurl), $(openssl version | cut -d' ' -f1-2), nginx $(nginx -v 2>&1 | cut -d/ -f2)" \
        "(one worker; keepalive_requests 1000000), cpp-httplib $(pkg-config --modversion cpp-httplib); every server on"
    echo "loopback; HTTPS verified against the system bundle ($(grep -c 'BEGIN CERTIFICATE' "$system_bundle") certificates)" \
        "with the test CA added. Made by bench/run (its last section); the client pinned"
    echo "(${pin[*]:-not pinned}), nginx's worker to the last core; a Release build."
    echo
    conc_step pinned concurrent --http "$conc_http" --rounds "$conc_rounds" --requests 4000
    echo
    conc_step pinned many --http "$conc_http" --rounds "$conc_rounds"
    echo
    conc_step pinned stream --url "$conc_http/stream/body.bin" --chunked "$conc_http/chunked/body.bin" \
        --rounds "$conc_rounds" --mib "$stream_mib"
    echo
    conc_step both streams --https "$conc_https" --status "$conc_http/status" --rounds "$conc_rounds" --requests 3000
    echo
    conc_step both fresh --https "$conc_https" --rounds "$conc_rounds" --seconds 0.5
    echo
    conc_step trusted pooled-memory --url "$conc_https/small.json"
    echo
    # A verifying get on a handle of its own parses the bundle (some 250 M instructions): a few of those suffice.
    conc_jobs=(
        "client-fresh 20 fresh-instructions --url $conc_https/small.json --variant client-fresh --requests 20"
        "client-reused 20 fresh-instructions --url $conc_https/small.json --variant client-reused --requests 20"
        "client-fresh-nopool 4 fresh-instructions --url $conc_https/small.json --variant client-fresh-nopool --requests 4"
        "httplib-fresh 4 fresh-instructions --url $conc_https/small.json --variant httplib-fresh --requests 4"
        "libcurl-fresh 4 fresh-instructions --url $conc_https/small.json --variant libcurl-fresh --requests 4"
        "first-get-pool 1 first-get --url $conc_https/small.json --shared on"
        "first-get-nopool 1 first-get --url $conc_https/small.json --shared off"
    )
    printf '%s\n' "${conc_jobs[@]}" | xargs -P 4 -L 1 bash -c 'conc_cg "$@"' conc_cg
    echo "Instructions per verifying HTTPS GET (valgrind --tool=callgrind; \$ valgrind --tool=callgrind"
    echo "--collect-atstart=no ostrel_benchmark fresh-instructions --url URL --variant NAME --requests N): the first"
    echo "get of a fetcher made after a throwaway one's get, and the mean of the N gets after it"
    printf '  %-22s %14s %14s %5s %16s\n' variant first later N "later / reused"
    reused_later=$(awk '{ print $2 }' "$conc/callgrind.client-reused.figures")
    for job in "${conc_jobs[@]:0:5}"; do
        read -r name requests _ <<<"$job"
        read -r first later <"$conc/callgrind.$name.figures"
        printf '  %-22s %14s %14s %5s %16s\n' "$name" "$first" "$later" "$requests" \
            "$(awk -v a="$later" -v b="$reused_later" 'BEGIN { printf "%.3f", a / b }')"
    done
    fresh_later=$(awk '{ print $2 }' "$conc/callgrind.client-fresh.figures")
    echo "  target: a new client per request <= 1.25x a reused client's instructions: $(awk -v a="$fresh_later" \
        -v b="$reused_later" 'BEGIN { printf "%.3fx %s", a / b, a / b <= 1.25 ? "yes" : "NO" }')"
    read -r pool_first _ <"$conc/callgrind.first-get-pool.figures"
    read -r nopool_first _ <"$conc/callgrind.first-get-nopool.figures"
    echo "A process's first verifying GET (one client, one get, libcurl's and OpenSSL's first use included;"
    echo "\$ ostrel_benchmark first-get --url URL --shared on|off): with the pool $pool_first, sharedtrust(false)" \
        "(as before the pool) $nopool_first instructions: $(awk -v a="$pool_first" -v b="$nopool_first" \
        'BEGIN { printf "%.4fx", a / b }')"
} | tee "$results/concurrency.txt"
kill "$conc_pid" 2>/dev/null || true
wait "$conc_pid" 2>/dev/null || true
conc_pid=
trap cleanup EXIT
