// SPDX-License-Identifier: MIT
// Someone's shared library, built with -fvisibility=hidden, that uses ostrel inside: it exports its own function
// and nothing of ostrel's.
#include <ostrel.h>

extern "C" __attribute__((visibility("default"))) int user_library_fetch(const char* url) {
    tavrin::Curl client;
    client.header("X-Consumer", "yes").get(url);
    return client.curlStatus == CURLE_OK && client.httpStatus == 200 ? 0 : 1;
}
