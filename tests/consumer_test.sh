#!/usr/bin/env bash
# Builds and installs ostrel the ways a user would, then builds tests/consumer against it each way and runs it
# against a loopback server:
#   find_package against a static install, find_package against a shared install, add_subdirectory,
#   FetchContent, and pkg-config with a plain compiler command line (static and shared).
# Also checks the shared library's version, exports and libcurl link, and that the installed header compiles
# on its own at C++17 and C++20.
# Usage: consumer_test.sh SOURCE_DIR STAND_IN
set -euo pipefail

source_dir=$1
stand_in=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$source_dir/tests/consumer
jobs=$(nproc)
cxx=${CXX:-c++}

step() { echo "== $*"; }

install_ostrel() {  # kind: static or shared
    local kind=$1 shared=OFF
    [ "$kind" = shared ] && shared=ON
    cmake -S "$source_dir" -B "$work/build-$kind" -DBUILD_SHARED_LIBS=$shared -DCMAKE_BUILD_TYPE=Release \
        -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_DEMO=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix-$kind" >/dev/null
    cmake --build "$work/build-$kind" -j "$jobs" >/dev/null
    cmake --install "$work/build-$kind" >/dev/null
}

# Runs a built consumer against a fresh stand-in server; the consumer checks the statuses itself.
run_consumer() {
    local binary=$1 served=$work/served-$RANDOM
    mkdir -p "$served"
    "$stand_in" "$served" 0 >"$served/log" 2>&1 &
    local server_pid=$!
    for _ in $(seq 1 500); do
        [ -f "$served/ready" ] && break
        sleep 0.02
    done
    [ -f "$served/ready" ] || { echo "stand-in did not start"; cat "$served/log"; return 1; }
    "$binary" "http://127.0.0.1:$(cat "$served/ready")/api/users/2"
    wait "$server_pid"
    grep -q '^X-Consumer: yes' "$served/request.txt"
}

build_consumer() {  # name, then cmake options
    local name=$1
    shift
    cmake -S "$consumer" -B "$work/consumer-$name" "$@" >/dev/null
    cmake --build "$work/consumer-$name" -j "$jobs" >/dev/null
    run_consumer "$work/consumer-$name/consumer"
}

step "install: static and shared"
install_ostrel static
install_ostrel shared

step "find_package, static install"
build_consumer static -DCMAKE_PREFIX_PATH="$work/prefix-static"
step "find_package, shared install"
build_consumer shared -DCMAKE_PREFIX_PATH="$work/prefix-shared"
ldd "$work/consumer-shared/consumer" | grep -q 'libostrel\.so\.1 ' || { echo "consumer not linked to libostrel.so.1"; exit 1; }
step "add_subdirectory"
build_consumer subdirectory -DOSTREL_CONSUME=add_subdirectory -DOSTREL_CHECKOUT="$source_dir"
step "FetchContent"
build_consumer fetchcontent -DOSTREL_CONSUME=fetchcontent -DOSTREL_CHECKOUT="$source_dir"

for kind in static shared; do
    step "pkg-config, $kind install"
    prefix=$work/prefix-$kind
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name ostrel.pc)")
    export PKG_CONFIG_PATH
    # shellcheck disable=SC2046 # pkg-config's output is meant to be split into words
    "$cxx" -std=c++17 -o "$work/pkg-config-$kind" "$consumer/main.cpp" $(pkg-config --cflags --libs ostrel) \
        -Wl,-rpath,"$(pkg-config --variable=libdir ostrel)"
    run_consumer "$work/pkg-config-$kind"
    [ "$(pkg-config --modversion ostrel)" = "$(grep -o 'OSTREL_VERSION "[^"]*"' "$prefix/include/ostrel_version.h" | cut -d'"' -f2)" ]
done

step "shared library: version, soversion, exports, libcurl"
library=$(find "$work/prefix-shared" -name 'libostrel.so.*.*.*')
[ -n "$library" ] || { echo "no versioned libostrel.so"; exit 1; }
[ -L "$(dirname "$library")/libostrel.so.1" ] || { echo "no libostrel.so.1 soname link"; exit 1; }
objdump -p "$library" | grep -q 'SONAME *libostrel\.so\.1$'
ldd "$library" | grep -q 'libcurl\.so'
exports=$(nm -D --defined-only --demangle "$library" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }')
stray=$(grep -v '^tavrin::Curl::' <<<"$exports" || true)
if [ -n "$stray" ]; then
    echo "exported beyond tavrin::Curl:"
    echo "$stray"
    exit 1
fi
echo "$(wc -l <<<"$exports") exported symbols, all members of tavrin::Curl"

for standard in c++17 c++20; do
    step "header alone, $standard"
    "$cxx" -std=$standard -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$work/prefix-static/include" \
        "$consumer/header_alone.cpp"
done
echo "consumers: all ways built and ran"
