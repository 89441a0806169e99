// SPDX-License-Identifier: MIT
// Calls a service that wants a client certificate (mutual TLS), trusting only the service's own CA. The three PEM
// texts are handed over from memory, as they come from a secrets store or the environment; here they are read from
// the files named. A key password, where the key has one, comes from MTLS_KEY_PASSWORD.
//   mtls CERT_PEM KEY_PEM CA_PEM URL
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <ostrel.h>

namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: mtls CERT_PEM KEY_PEM CA_PEM URL\n";
        return 2;
    }
    const std::optional<std::string> certificate = readFile(argv[1]);
    const std::optional<std::string> key = readFile(argv[2]);
    const std::optional<std::string> ca = readFile(argv[3]);
    if (!certificate || !key || !ca) {
        std::cerr << "cannot read " << (!certificate ? argv[1] : !key ? argv[2] : argv[3]) << "\n";
        return 2;
    }
    const char* password = std::getenv("MTLS_KEY_PASSWORD");

    tavrin::Curl client;
    client.clientcertpem(*certificate, *key, password != nullptr ? password : "")
        .cabundle(*ca)  // this CA alone, not the system's
        .mintls(tavrin::tls_version::tls1_2)
        .timeout(5000);

    const tavrin::Response response = client.fetch(argv[4]);
    if (response.curlStatus != CURLE_OK) {
        // A refused key or an untrusted server is a TLS failure; curlError never holds the password.
        std::cerr << (response.errorKind == tavrin::error_kind::tls ? "TLS failed: " : "transfer failed: ")
                  << response.curlError << "\n";
        return 1;
    }
    std::cout << response.httpStatus << " " << response.body;
    if (!response.ok()) {
        // nginx answers 400 to a certificate it does not accept, or to none.
        std::cerr << "the server refused the call\n";
        return 1;
    }
    return 0;
}
