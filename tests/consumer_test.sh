#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses ostrel the ways a user would, and runs each result against a loopback server:
#   the two files alone with a plain compiler command; the two files inside someone's -fvisibility=hidden
#   shared library; a static and a shared install, each moved to another prefix after installing, consumed by
#   find_package and by pkg-config; the static library linked into someone's shared library; add_subdirectory
#   and FetchContent.
# Also checks the shared library's version, exports and libcurl link, -std= in compile_commands.json, and that
# the header compiles alone at C++17 and C++20.
# Usage: consumer_test.sh SOURCE_DIR STAND_IN
#        consumer_test.sh --installed SOURCE_DIR STAND_IN   only find_package and pkg-config against the ostrel
#                                                           installed on the system (the .deb)
set -euo pipefail

installed=0
if [ "${1:-}" = --installed ]; then
    installed=1
    shift
fi
source_dir=$(cd "$1" && pwd)
stand_in=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$source_dir/tests/consumer
jobs=$(nproc)
cxx=${CXX:-c++}
header_version=$(sed -n 's/^#define OSTREL_VERSION "\([^"]*\)"$/\1/p' "$source_dir/ostrel.h")
major=${header_version%%.*}

step() { echo "== $*"; }

# The installed CMake package: plain find_dependency calls, OpenSSL only where asked ("openssl" or "").
check_config() {  # config file, openssl or ""
    local config=$1 openssl=$2
    grep -qx "find_dependency(CURL 7\.74\.0)" "$config" || { echo "$config does not find CURL 7.74.0"; exit 1; }
    if grep -Eq '^ *(if|elseif)\((ON|OFF|TRUE|FALSE|1|0)\)' "$config"; then
        echo "$config holds a condition decided at build time:"
        grep -En '^ *(if|elseif)\(' "$config"
        exit 1
    fi
    if [ -n "$openssl" ]; then
        grep -qx 'find_dependency(OpenSSL)' "$config" || { echo "$config does not find OpenSSL"; exit 1; }
    elif grep -q 'OpenSSL' "$config"; then
        echo "$config finds OpenSSL, which this libostrel does not need at link time"
        exit 1
    fi
}

# Exported dynamic symbols of a shared object, demangled, one a line.
exports_of() {
    nm -D --defined-only --demangle "$1" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }'
}

# Runs a built consumer against a fresh stand-in server; the consumer checks the statuses itself.
run_consumer() {
    local binary=$1 served=$work/served-$RANDOM
    mkdir -p "$served"
    "$stand_in" "$served" 0 >"$served/log" 2>&1 &
    local server_pid=$!
    for _ in $(seq 1 3000); do  # up to a minute: a loaded machine starts a process late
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

pkg_config_consumer() {  # name; PKG_CONFIG_PATH as the caller set it
    local name=$1
    # shellcheck disable=SC2046 # pkg-config's output is meant to be split into words
    "$cxx" -std=c++17 -o "$work/pkg-config-$name" "$consumer/main.cpp" $(pkg-config --cflags --libs ostrel) \
        -Wl,-rpath,"$(pkg-config --variable=libdir ostrel)"
    run_consumer "$work/pkg-config-$name"
    [ "$(pkg-config --modversion ostrel)" = "$header_version" ] || { echo "the .pc's version is not the header's"; exit 1; }
}

if [ "$installed" = 1 ]; then
    step "find_package, the system's installed ostrel"
    build_consumer system
    ldd "$work/consumer-system/consumer" | grep -E "libostrel\.so\.$major => (/usr)?/lib/" >/dev/null ||
        { echo "consumer not linked to /usr's libostrel.so.$major"; exit 1; }
    step "the installed CMake package"
    check_config "$(dpkg -L libostrel-dev | grep '/cmake/ostrel/ostrelConfig\.cmake$')" ""
    step "pkg-config, the system's installed ostrel"
    pkg_config_consumer system
    step "header alone, as installed"
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$consumer/header_alone.cpp"
    echo "consumers of the installed package: built and ran"
    exit 0
fi

step "two files alone: $cxx -std=c++17 -I. main.cpp ostrel.cpp -lcurl"
mkdir "$work/two-files"
cp "$source_dir/ostrel.h" "$source_dir/ostrel.cpp" "$work/two-files/"
cp "$consumer/main.cpp" "$work/two-files/main.cpp"
(cd "$work/two-files" && "$cxx" -std=c++17 -I. main.cpp ostrel.cpp -lcurl -o consumer)
run_consumer "$work/two-files/consumer"
step "two files with OpenSSL: $cxx -std=c++17 -DOSTREL_WITH_OPENSSL -I. main.cpp ostrel.cpp -lcurl -lssl -lcrypto"
(cd "$work/two-files" && "$cxx" -std=c++17 -Wall -Wextra -Werror -DOSTREL_WITH_OPENSSL -I. main.cpp ostrel.cpp \
    -lcurl -lssl -lcrypto -o consumer-openssl)
run_consumer "$work/two-files/consumer-openssl"

step "two files inside someone's -fvisibility=hidden shared library"
(cd "$work/two-files" && "$cxx" -std=c++17 -fPIC -fvisibility=hidden -shared -I. \
    "$consumer/user_library.cpp" ostrel.cpp -lcurl -o libuser.so &&
    "$cxx" "$consumer/user_program.cpp" -L. -luser -Wl,-rpath,"$work/two-files" -o user_program)
# (libstdc++'s own template code is exported from any such library: namespace std is declared visible. Its
# functions that return one of ostrel's types demangle as "tavrin::Request* std::...", and are left out too.)
stray=$(exports_of "$work/two-files/libuser.so" | grep -E '^((vtable|typeinfo|typeinfo name|VTT) for )?tavrin::' |
    grep -vE '^tavrin::[^ (]*\*? std::' || true)
[ -z "$stray" ] || { echo "the user's library exports ostrel's symbols:"; echo "$stray"; exit 1; }
exports_of "$work/two-files/libuser.so" | grep -x 'user_library_fetch' >/dev/null || { echo "user_library_fetch not exported"; exit 1; }
run_consumer "$work/two-files/user_program"

step "install static and shared, then move each installed tree"
for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    cmake -S "$source_dir" -B "$work/build-$kind" -DBUILD_SHARED_LIBS=$shared -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_INSTALL_PREFIX="$work/installed-$kind" >/dev/null
    cmake --build "$work/build-$kind" -j "$jobs" >/dev/null
    cmake --install "$work/build-$kind" >/dev/null
    mv "$work/installed-$kind" "$work/prefix-$kind"
done
grep -q -- '-std=c++17.*ostrel\.cpp' "$work/build-static/compile_commands.json" ||
    { echo "compile_commands.json has no -std=c++17 for ostrel.cpp"; exit 1; }
if grep -rq "$work/installed-" "$work/prefix-static" "$work/prefix-shared"; then
    echo "an installed file names the prefix it was installed to:"
    grep -rl "$work/installed-" "$work/prefix-static" "$work/prefix-shared"
    exit 1
fi

step "find_package, static install (moved)"
build_consumer static -DCMAKE_PREFIX_PATH="$work/prefix-static"
step "find_package, shared install (moved)"
build_consumer shared -DCMAKE_PREFIX_PATH="$work/prefix-shared"
ldd "$work/consumer-shared/consumer" | grep "libostrel\.so\.$major => $work/prefix-shared/" >/dev/null ||
    { echo "consumer not linked to the moved libostrel.so.$major:"; ldd "$work/consumer-shared/consumer"
      readelf -d "$work/consumer-shared/consumer" | grep -E 'RPATH|RUNPATH' || true; exit 1; }

step "the installed CMake packages' dependencies"
static_openssl=""
if grep -q '^OSTREL_WITH_OPENSSL:BOOL=ON$' "$work/build-static/CMakeCache.txt"; then
    static_openssl=openssl
fi
check_config "$(find "$work/prefix-static" -name ostrelConfig.cmake)" "$static_openssl"
check_config "$(find "$work/prefix-shared" -name ostrelConfig.cmake)" ""

for kind in static shared; do
    step "pkg-config, $kind install (moved)"
    PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix-$kind" -name ostrel.pc)")
    export PKG_CONFIG_PATH
    pkg_config_consumer "$kind"
done
unset PKG_CONFIG_PATH

step "installed static library inside someone's -fvisibility=hidden shared library"
static_library=$(find "$work/prefix-static" -name libostrel.a)
mkdir "$work/static-in-shared"
(cd "$work/static-in-shared" && "$cxx" -std=c++17 -fPIC -fvisibility=hidden -shared -I"$work/prefix-static/include" \
    "$consumer/user_library.cpp" "$static_library" -lcurl -o libuser.so &&
    "$cxx" "$consumer/user_program.cpp" -L. -luser -Wl,-rpath,"$work/static-in-shared" -o user_program)
stray=$(exports_of "$work/static-in-shared/libuser.so" | grep -E '^((vtable|typeinfo|typeinfo name|VTT) for )?tavrin::' |
    grep -vE '^tavrin::[^ (]*\*? std::' || true)
[ -z "$stray" ] || { echo "the user's library exports ostrel's symbols:"; echo "$stray"; exit 1; }
run_consumer "$work/static-in-shared/user_program"

step "add_subdirectory"
build_consumer subdirectory -DOSTREL_CONSUME=add_subdirectory -DOSTREL_CHECKOUT="$source_dir"
step "FetchContent"
build_consumer fetchcontent -DOSTREL_CONSUME=fetchcontent -DOSTREL_CHECKOUT="$source_dir"

step "shared library: version, soversion, exports, libcurl"
library=$(find "$work/prefix-shared" -name 'libostrel.so.*.*.*')
[ -n "$library" ] || { echo "no versioned libostrel.so"; exit 1; }
[ "$(basename "$library")" = "libostrel.so.$header_version" ] || { echo "$library is not version $header_version"; exit 1; }
[ -L "$(dirname "$library")/libostrel.so.$major" ] || { echo "no libostrel.so.$major soname link"; exit 1; }
# grep reads to the end (no -q): with pipefail, one that stops at the first match can kill the writer with
# SIGPIPE and fail the pipeline although the line was there.
objdump -p "$library" | grep "SONAME *libostrel\.so\.$major\$" >/dev/null
ldd "$library" | grep 'libcurl\.so' >/dev/null
# The public interface (cmake/ostrel.map): tavrin::Curl, tavrin::Headers, tavrin::Request, tavrin::Part,
# tavrin::errorkind, errorkindname, httpversionname and urlencode; never
# tavrin::detail nor the standard library's template code.
exports=$(exports_of "$library")
stray=$(grep -Ev '^tavrin::(Curl::|Headers::|Request::|Part::|errorkind\(|errorkindname\(|httpversionname\(|urlencode(\[abi:cxx11\])?\()' <<<"$exports" || true)
if [ -n "$stray" ]; then
    echo "exported beyond the public interface:"
    echo "$stray"
    exit 1
fi
# Each free function of the interface is there: a pattern in the map that matches nothing exports nothing.
for function in 'errorkind(CURLcode)' 'errorkindname(tavrin::error_kind)' 'httpversionname(tavrin::http_version)'; do
    grep -qxF "tavrin::$function" <<<"$exports" || { echo "tavrin::$function is not exported"; exit 1; }
done
echo "$(wc -l <<<"$exports") exported symbols, all of the public interface"

mkdir "$work/header-only"
cp "$source_dir/ostrel.h" "$work/header-only/"
for standard in c++17 c++20; do
    step "header alone, $standard (the header by itself, and as installed)"
    for include in "$work/header-only" "$work/prefix-static/include"; do
        "$cxx" -std=$standard -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" "$consumer/header_alone.cpp"
    done
done
echo "consumers: all ways built and ran"
