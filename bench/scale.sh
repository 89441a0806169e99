# SPDX-License-Identifier: MIT
# Sourced by bench/run --scale (its variables and helpers in scope): small GETs at 1 to 10,000 in flight on one
# thread, over HTTP/1.1 (keep-alive) and HTTP/2 over verifying TLS on one connection: the client's getall() beside
# plain loops on libcurl's multi interface (scale.cpp: curl_multi_perform with curl_multi_poll, and
# curl_multi_socket_action on epoll) and h2load at the same concurrency, CPU time and resident memory per request,
# one call of 20,000 URLs beside calls of 64, and instructions per request under callgrind.
# Writes scale.txt to RESULTS.
# Environment: SCALE_COUNTS (in flight; default 1,8,64,1000,10000), SCALE_ROUNDS (default 5), SCALE_REQUESTS (the
# least a timed call makes; 2N where that is more; default 4000), SCALE_URLS (default 20000), H2LOAD_SECONDS
# (each h2load run, after a warm-up of 2 s; default 3).
#
# 10,000 in flight over HTTP/1.1 are 10,000 connections at once: the benchmark raises its soft RLIMIT_NOFILE to the
# hard limit (at least N + 64 descriptors), and so does this shell for h2load; nginx's worker gets
# worker_connections 2N + 1024 and worker_rlimit_nofile 3N + 1024, and http2_max_concurrent_streams N + 100 for the
# streams on one connection.
echo "== 1 to 10,000 in flight (about $([ "$scale_quick" = 1 ] && echo 1 || echo 8) minutes)"
scale_counts=${SCALE_COUNTS:-1,8,64,1000,10000}
scale_rounds=${SCALE_ROUNDS:-5}
scale_requests=${SCALE_REQUESTS:-4000}
scale_urls=${SCALE_URLS:-20000}
h2load_seconds=${H2LOAD_SECONDS:-3}
scale_cg_batch=640  # the batch under callgrind: after a first batch of N, this many
scale_cg_single=400
if [ "$scale_quick" = 1 ]; then
    scale_counts=${SCALE_COUNTS:-1,64,1000}
    scale_rounds=${SCALE_ROUNDS:-1}
    scale_requests=${SCALE_REQUESTS:-1000}
    scale_urls=${SCALE_URLS:-2000}
    h2load_seconds=${H2LOAD_SECONDS:-1}
    scale_cg_batch=128
    scale_cg_single=40
fi
scale_largest=$(tr ',' '\n' <<<"$scale_counts" | sort -n | tail -1)
ulimit -n "$(ulimit -Hn)"
scale=$work/scale
mkdir -p "$scale/tmp"
scale_http2_requests=
nginx_at_least 1.19.7 || scale_http2_requests="http2_max_requests 1000000;"  # keepalive_requests from 1.19.7 on
cat >"$scale/nginx.conf.in" <<EOF
daemon off;
worker_processes 1;
$nginx_affinity
worker_rlimit_nofile $((scale_largest * 3 + 1024));
pid $scale/nginx.pid;
error_log $scale/error.log warn;
events { worker_connections $((scale_largest * 2 + 1024)); multi_accept on; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    http2_max_concurrent_streams $((scale_largest + 100));
    $scale_http2_requests
    client_body_temp_path $scale/tmp/body;
    proxy_temp_path $scale/tmp/proxy;
    fastcgi_temp_path $scale/tmp/fastcgi;
    uwsgi_temp_path $scale/tmp/uwsgi;
    scgi_temp_path $scale/tmp/scgi;
    server {
        listen 127.0.0.1:HTTP_PORT backlog=4096;
        listen 127.0.0.1:HTTPS_PORT $tls_listen backlog=4096;
        $tls_http2
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        root $work/www;
        location = /small.json { default_type application/json; }
        location = /status { stub_status; }
    }
}
EOF
scale_pid=
trap 'if [ -n "$scale_pid" ]; then kill "$scale_pid" 2>/dev/null || true; wait "$scale_pid" 2>/dev/null || true; fi; cleanup' EXIT
for attempt in 1 2 3 4 5; do
    scale_port=$((20000 + RANDOM % 20000))
    sed "s/HTTP_PORT/$scale_port/; s/HTTPS_PORT/$((scale_port + 1))/" "$scale/nginx.conf.in" >"$scale/nginx.conf"
    start_nginx "$scale" "$scale/nginx.conf" "$scale/error.log" &
    scale_pid=$!
    for _ in $(seq 1 100); do
        listening "$scale_port" && listening "$((scale_port + 1))" && break
        kill -0 "$scale_pid" 2>/dev/null || break
        sleep 0.05
    done
    listening "$scale_port" && listening "$((scale_port + 1))" && break
    kill "$scale_pid" 2>/dev/null || true
    wait "$scale_pid" 2>/dev/null || true
    scale_pid=
    echo "the scale nginx did not start on $scale_port (attempt $attempt)"
    tail -3 "$scale/error.log" || true
done
[ -n "$scale_pid" ] || { echo "could not start the scale nginx"; exit 1; }
scale_http=http://127.0.0.1:$scale_port
scale_https=https://127.0.0.1:$((scale_port + 1))

# h2load at the same concurrency, pinned where the client runs: over HTTP/1.1 N connections with one request each
# in flight, over HTTP/2 one connection with N streams; requests per second over the measured seconds after its
# warm-up. It does not verify the certificate.
h2load_rates() {  # http1|http2 URL file
    : >"$3"
    command -v h2load >/dev/null || return 0
    local count out rate
    for count in $(tr ',' ' ' <<<"$scale_counts"); do
        local shape=(--h1 -c "$count" -m 1)
        [ "$1" = http1 ] || shape=(-c 1 -m "$count")
        out=$("${pin[@]}" h2load "${shape[@]}" -t 1 -D "$h2load_seconds" --warm-up-time 2 -H 'API: vornak' "$2" 2>&1) ||
            true
        rate=$(awk '/^finished in/ { gsub(/,/, "", $4); print $4 }' <<<"$out")
        if [ -z "$rate" ] || grep -qE '^requests: .* [1-9][0-9]* failed|[1-9][0-9]* errored' <<<"$out"; then
            echo "h2load $1 at $count: no clean run" >&2
            grep -E '^(requests|status codes|finished)' <<<"$out" >&2 || true
            continue
        fi
        echo "$count $rate" >>"$3"
        echo "\$ h2load ${shape[*]} -t 1 -D $h2load_seconds --warm-up-time 2 -H 'API: vornak' URL: $rate req/s" >>"$scale/h2load.txt"
    done
}
: >"$scale/h2load.txt"
h2load_rates http1 "$scale_http/small.json" "$scale/h2load.http1"
h2load_rates http2 "$scale_https/small.json" "$scale/h2load.http2"

scale_step() {  # label http2 url, then the scale output
    echo "\$ ostrel_benchmark scale --url URL/small.json --status URL/status --label '$1' --http2 $2 --counts" \
        "$scale_counts --rounds $scale_rounds --requests $scale_requests --urls $scale_urls --chunk 64" \
        "--h2load FILE"
    trusted "${pin[@]}" "$benchmark" scale --url "$3/small.json" --status "$scale_http/status" --label "$1" \
        --http2 "$2" --counts "$scale_counts" --rounds "$scale_rounds" --requests "$scale_requests" \
        --urls "$scale_urls" --chunk 64 --h2load "$scale/h2load.$([ "$2" = on ] && echo http2 || echo http1)"
}
scale_step "HTTP/1.1" off "$scale_http" | tee "$scale/http1.txt"
scale_step "HTTP/2 over verifying TLS, one connection" on "$scale_https" | tee "$scale/http2.txt"

# Instructions per request under callgrind, four at a time: a batch beside the multi twin and the plain multi loop,
# and a reused and a keep-alive client beside their twins and the twins before (one easy handle kept and reset).
scale_cg() {  # name requests benchmark-arguments...: the "later" dump's instructions per request
    local out=$scale/callgrind.$1 requests=$2
    shift 2
    if ! trusted valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" "$benchmark" "$@" \
        >/dev/null 2>"$out.log"; then
        echo "callgrind failed: $*" >&2
        tail -5 "$out.log" >&2
        return 1
    fi
    echo "$(($(awk '/^totals:/ { print $2 }' "$out.2") / requests))" >"$out.figures"
}
export -f scale_cg trusted
export scale work system_bundle benchmark
scale_jobs=()
for inflight in 8 64; do
    for variant in client twin reference socket-reference; do
        scale_jobs+=("batch$inflight-$variant $scale_cg_batch batch-instructions --url $scale_http/small.json"
            "--variant $variant --inflight $inflight --requests $scale_cg_batch")
    done
done
for variant in client twin reference socket-reference; do
    scale_jobs+=("h2batch64-$variant $scale_cg_batch batch-instructions --url $scale_https/small.json"
        "--variant $variant --inflight 64 --requests $scale_cg_batch")
done
for variant in client-reused twin-kept twin-kept-before client-keepalive twin-keepalive twin-keepalive-before; do
    scale_jobs+=("$variant $scale_cg_single instructions --url $scale_http/small.json --variant $variant"
        "--requests $scale_cg_single")
done
# Each job's two halves were two words of the array: joined again, one job a line.
printf '%s %s\n' "${scale_jobs[@]}" | xargs -P 4 -L 1 bash -c 'scale_cg "$@"' scale_cg
cg() { cat "$scale/callgrind.$1.figures" 2>/dev/null || echo 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3fx", a / b; else print "-" }'; }
{
    echo "Instructions per request (valgrind --tool=callgrind; perf stat counts no instructions on this machine's"
    echo "virtual CPU), small GETs over HTTP/1.1 unless marked; a batch: after a first batch of N that opens the"
    echo "connections, one of $scale_cg_batch requests (\$ ostrel_benchmark batch-instructions --url URL --variant"
    echo "client|twin|reference|socket-reference --inflight N --requests $scale_cg_batch); reused and keep-alive: the"
    echo "mean of the $scale_cg_single gets after a client's first (\$ ostrel_benchmark instructions --url URL --variant"
    echo "NAME --requests $scale_cg_single). The twins do by hand what the client does; the references are plain libcurl."
    echo
    echo "| row | client | its twin | client / twin | reference | client / reference | socket reference | client / socket reference |"
    echo "|---|---|---|---|---|---|---|---|"
    for row in batch8 batch64 h2batch64; do
        label="batch at ${row##*batch} in flight"
        [ "$row" != h2batch64 ] || label="batch at 64 in flight, HTTP/2 over verifying TLS"
        echo "| $label | $(cg "$row-client") | $(cg "$row-twin") | $(ratio "$(cg "$row-client")" "$(cg "$row-twin")") |" \
            "$(cg "$row-reference") (plain multi loop) | $(ratio "$(cg "$row-client")" "$(cg "$row-reference")") |" \
            "$(cg "$row-socket-reference") | $(ratio "$(cg "$row-client")" "$(cg "$row-socket-reference")") |"
    done
    for kind in reused:kept keepalive:keepalive; do
        client=client-${kind%%:*}
        twin=twin-${kind##*:}
        echo "| $([ "$kind" = reused:kept ] && echo "reused client (keep-alive off)" || echo "keep-alive client") |" \
            "$(cg "$client") | $(cg "$twin") | $(ratio "$(cg "$client")" "$(cg "$twin")") |" \
            "$(cg "$twin-before") (one easy handle kept and reset) | $(ratio "$(cg "$client")" "$(cg "$twin-before")") | - | - |"
    done
} | tee "$scale/instructions.txt"

changed=$(git diff --quiet HEAD -- . || echo ' with changes')
{
    echo "ostrel at 1 to 10,000 in flight (bench/run --scale$([ "$scale_quick" = 1 ] && echo ' --quick')), $(date -u +%Y-%m-%d)," \
        "$(. /etc/os-release; echo "$PRETTY_NAME"), commit $(git rev-parse --short HEAD)$changed,"
    echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
        "libcurl $(pkg-config --modversion libcurl), $(openssl version | cut -d' ' -f1-2)," \
        "nginx $(nginx -v 2>&1 | cut -d/ -f2), $(h2load --version 2>/dev/null | head -1 || echo 'no h2load'), $(c++ --version | head -1)."
    echo "The client, the reference and h2load pinned (${pin[*]:-not pinned}), nginx's one worker to the last core;" \
        "a Release build; HTTPS verified against the system bundle with the test CA added (h2load does not verify)."
    echo "Descriptors: RLIMIT_NOFILE soft raised to the hard limit ($(ulimit -Hn)); nginx worker_connections" \
        "$((scale_largest * 2 + 1024)), worker_rlimit_nofile $((scale_largest * 3 + 1024)), http2_max_concurrent_streams" \
        "$((scale_largest + 100)), listen backlog 4096 (net.core.somaxconn $(cat /proc/sys/net/core/somaxconn))." \
        "Each sample's child opens its N connections and leaves them in TIME_WAIT as it exits: with" \
        "net.ipv4.tcp_tw_reuse $(cat /proc/sys/net/ipv4/tcp_tw_reuse) (2: on loopback) and ports" \
        "$(tr '\t' '-' </proc/sys/net/ipv4/ip_local_port_range) they are taken again."
    echo "The client's engine at this commit: $(grep -q 'curl_multi_socket_action' ostrel.cpp && echo 'curl_multi_socket_action' || echo 'curl_multi_perform and curl_multi_poll over every socket each round')."
    echo "Memory per transfer in flight at 1 and 8 in flight is a page or two of noise over N."
    echo "Load average (1, 5, 15 minutes) at the start: $load_at_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)." \
        "Whole run: $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s."
    echo
    cat "$scale/http1.txt"
    echo
    cat "$scale/http2.txt"
    echo
    echo "h2load runs (the rates in the tables above):"
    sed 's/^/  /' "$scale/h2load.txt"
    echo
    cat "$scale/instructions.txt"
} >"$results/scale.txt"
kill "$scale_pid" 2>/dev/null || true
wait "$scale_pid" 2>/dev/null || true
scale_pid=
trap cleanup EXIT
echo "scale: $results/scale.txt"
