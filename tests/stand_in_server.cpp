// Stands in for the demo's web service: answers one HTTPS request for /api/users/2 and records what arrived.
//   ostrel_stand_in DIRECTORY PORT HOST
// Writes DIRECTORY/ca.pem (the CA that signed its certificate for HOST), then DIRECTORY/ready once it listens,
// and DIRECTORY/request.txt with the request head once it has served one connection.
#include <chrono>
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
    if (argc != 4) {
        std::cerr << "usage: ostrel_stand_in DIRECTORY PORT HOST\n";
        return 2;
    }
    const std::string directory = argv[1];
    const auto certificates = ostrel_test::Certificates::make({argv[3]});
    certificates.writeTo(directory);

    ostrel_test::ScriptedServer::Options options;
    options.tls = &certificates;
    options.port = std::stoi(argv[2]);
    std::string request;
    {
        ostrel_test::ScriptedServer server(
            {ostrel_test::httpResponse(200, "OK", body,
                                       {"Content-Type: application/json; charset=utf-8", "X-Stand-In: yes"})},
            options);
        std::ofstream(directory + "/ready") << server.port() << "\n";
        if (server.waitUntilServed(1, lifetimeLimit) && !server.requests().empty()) {
            request = server.requests()[0];
        }
    }
    std::ofstream(directory + "/request.txt", std::ios::binary) << request;
    return request.empty() ? 1 : 0;
}
