// SPDX-License-Identifier: MIT
// Fetches one URL and prints its status, content type and size.
//   fetch URL [CA_FILE]
#include <iostream>

#include <ostrel.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fetch URL [CA_FILE]\n";
        return 2;
    }
    tavrin::Curl client;
    client.header("Accept", "application/json").useragent("my-app/1.0").timeout(5000);
    if (argc > 2) {
        client.cainfo(argv[2]);  // a private CA instead of the system's bundle
    }

    const tavrin::Response response = client.fetch(argv[1]);
    if (response.curlStatus != CURLE_OK) {
        std::cerr << "transfer failed: " << response.curlError << "\n";  // names the host, port or certificate
        return 1;
    }
    // Names are looked up ignoring case: "Content-Type" over HTTP/1.1 and "content-type" over HTTP/2 alike.
    std::cout << response.httpStatus << " " << response.headers.value("content-type") << " " << response.body.size()
              << " bytes\n";
    return response.ok() ? 0 : 1;
}
