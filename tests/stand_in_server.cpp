// SPDX-License-Identifier: MIT
// Stands in for the demo's web service: answers one request with a small JSON body and records what arrived.
//   ostrel_stand_in DIRECTORY PORT [TLS_HOST]
// With TLS_HOST it serves HTTPS and first writes DIRECTORY/ca.pem, the CA that signed its certificate for
// TLS_HOST; without, plain HTTP. PORT 0 takes any free port. Writes DIRECTORY/ready holding the port once it
// listens, and DIRECTORY/request.txt with the request head once it has served one connection.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "certificates.h"
#include "scripted_server.h"

namespace {

constexpr auto lifetimeLimit = std::chrono::seconds(60);

const char* const body = R"({"data":{"id":2,"email":"janet.weaver@reqres.in","first_name":"Janet"}})";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: ostrel_stand_in DIRECTORY PORT [TLS_HOST]\n";
        return 2;
    }
    const std::string directory = argv[1];
    ostrel_test::ScriptedServer::Options options;
    ostrel_test::Certificates certificates;
    if (argc == 4) {
        certificates = ostrel_test::Certificates::make({argv[3]});
        certificates.writeTo(directory);
        options.tls = &certificates;
    }
    options.port = std::stoi(argv[2]);
    std::string request;
    {
        ostrel_test::ScriptedServer server(
            {ostrel_test::httpResponse(200, "OK", body,
                                       {"Content-Type: application/json; charset=utf-8", "X-Stand-In: yes"})},
            options);
        // Written whole, then renamed, so that nobody reads a half-written port.
        std::ofstream(directory + "/ready.partial") << server.port() << "\n";
        std::rename((directory + "/ready.partial").c_str(), (directory + "/ready").c_str());
        if (server.waitUntilServed(1, lifetimeLimit) && !server.requests().empty()) {
            request = server.requests()[0];
        }
    }
    std::ofstream(directory + "/request.txt", std::ios::binary) << request;
    return request.empty() ? 1 : 0;
}
