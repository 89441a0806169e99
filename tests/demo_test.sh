#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the unmodified demo program two ways, each inside network namespaces made here:
#  1. with no network at all: exit 0, empty body, a non-zero "Curl status", no header lines;
#  2. against a local stand-in for its web service, with full TLS verification: reqres.in is mapped to
#     127.0.0.1 and the system CA bundle replaced by a test CA, both by bind mounts seen only inside.
# Usage: demo_test.sh DEMO STAND_IN [LAUNCHER...]   (exit 77: namespaces not permitted, test skipped)
set -euo pipefail

demo=$1
stand_in=$2
shift 2
launcher=("$@")
ca_bundle=/etc/ssl/certs/ca-certificates.crt

if ! unshare -rn true 2>/dev/null || ! unshare -rnm true 2>/dev/null; then
    echo "SKIPPED: this system does not allow unprivileged network and mount namespaces"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# 1. No network.
status=0
unshare -rn "${launcher[@]}" "$demo" >"$work/offline.out" 2>"$work/offline.err" || status=$?
[ "$status" -eq 0 ] || fail "offline run exited with $status"
mapfile -t lines <"$work/offline.out"
[ "${#lines[@]}" -eq 3 ] || fail "offline run printed ${#lines[@]} lines, expected 3"
[ "${lines[0]-x}" = "" ] || fail "offline body is not empty: ${lines[0]-}"
[[ "${lines[1]-}" =~ ^Curl\ status\ [1-9][0-9]*$ ]] || fail "offline line 2: '${lines[1]-}'"
[ "${lines[2]-}" = " http status 0" ] || fail "offline line 3: '${lines[2]-}'"
echo "offline run: ${lines[1]-}"

# 2. Against the stand-in, in its own network and mount namespace.
[ -f "$ca_bundle" ] || { fail "no system CA bundle at $ca_bundle to stand in for"; exit 1; }
printf '127.0.0.1 reqres.in\n127.0.0.1 localhost\n' >"$work/hosts"
status=0
unshare -rnm bash -s "$work" "$stand_in" "$demo" "$ca_bundle" "${launcher[@]}" <<'INSIDE' || status=$?
set -euo pipefail
work=$1 stand_in=$2 demo=$3 ca_bundle=$4
shift 4
ip link set lo up
"$stand_in" "$work" 443 reqres.in >"$work/stand-in.log" 2>&1 &
stand_in_pid=$!
for _ in $(seq 1 500); do
    [ -f "$work/ready" ] && break
    kill -0 "$stand_in_pid" 2>/dev/null || break
    sleep 0.02
done
[ -f "$work/ready" ] || { echo "stand-in did not start"; cat "$work/stand-in.log"; exit 1; }
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/ca.pem" "$ca_bundle"
demo_status=0
"$@" "$demo" >"$work/online.out" 2>"$work/online.err" || demo_status=$?
wait "$stand_in_pid" || echo "stand-in exited with $?"
exit "$demo_status"
INSIDE
[ "$status" -eq 0 ] || fail "online run exited with $status"

body='{"data":{"id":2,"email":"janet.weaver@reqres.in","first_name":"Janet"}}'
printf '%s\nCurl status 0\n http status 200\n%s\r\n\n%s\r\n\n%s\r\n\n%s\r\n\n' "$body" \
    "Connection close" "Content-Length ${#body}" \
    "Content-Type application/json; charset=utf-8" "X-Stand-In yes" >"$work/expected.out"
if ! cmp -s "$work/expected.out" "$work/online.out"; then
    fail "online output differs from what the stand-in served"
    diff <(od -c "$work/expected.out") <(od -c "$work/online.out") || true
    cat "$work/online.err" "$work/stand-in.log" 2>/dev/null || true
fi
printf 'GET /api/users/2 HTTP/1.1\r\nHost: reqres.in\r\nAccept: */*\r\nAPI: vornak\r\n\r\n' >"$work/expected.request"
if ! cmp -s "$work/expected.request" "$work/request.txt" 2>/dev/null; then
    fail "the stand-in did not receive the expected request"
    od -c "$work/request.txt" 2>/dev/null | head -20 || true
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "demo: offline and stand-in runs as expected"
