// SPDX-License-Identifier: MIT
// A whole get() against a loopback server that answers with the fuzzer's bytes: libcurl and both callbacks
// together. Whatever the answer, the client must come back within its limit with a coherent result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel.h"
#include "scripted_server.h"

namespace {

constexpr long transferLimitMs = 500;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel_test::ScriptedServer server({std::string(reinterpret_cast<const char*>(data), size)});
    tavrin::Curl client;
    const std::string body = client.timeout(transferLimitMs).get(server.url());
    require(body.size() <= size);
    for (const auto& [name, value] : client.responseHeader) {
        require(name.find(": ") == std::string::npos);
    }
    // Whatever code libcurl read off the status line stands (it takes "HTTP/221 100" as 21); it is
    // only ever written after a transfer that succeeded.
    if (client.curlStatus != CURLE_OK) {
        require(client.httpStatus == 0);
    }
    return 0;
}
