// SPDX-License-Identifier: MIT
// Trusts a private CA, and only it, instead of turning verification off.
//   private_ca CA_FILE URL
#include <iostream>

#include <ostrel.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: private_ca CA_FILE URL\n";
        return 2;
    }
    tavrin::Curl client;
    client.cainfo(argv[1]).timeout(5000);  // the server's certificate and host name are both checked

    const tavrin::Response response = client.fetch(argv[2]);
    if (response.errorKind == tavrin::error_kind::tls) {
        std::cerr << "not trusted: " << response.curlError << "\n";
        return 1;
    }
    if (response.curlStatus != CURLE_OK) {
        std::cerr << "transfer failed: " << response.curlError << "\n";
        return 1;
    }
    std::cout << response.httpStatus << " " << response.body << "\n";
    return response.ok() ? 0 : 1;
}
