// SPDX-License-Identifier: MIT
// Fetches several URLs one after another on one client that keeps its connections, and says what became of each.
//   many_urls URL...
#include <iostream>

#include <ostrel.h>

int main(int argc, char** argv) {
    tavrin::Curl client;
    client.keepalive(true).timeout(5000);  // later requests to the same server reuse its connection

    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const tavrin::Response response = client.fetch(argv[i]);
        if (response.curlStatus != CURLE_OK) {
            std::cout << argv[i] << ": failed: " << response.curlError << "\n";
            ++failures;
        } else {
            std::cout << argv[i] << ": " << response.httpStatus << ", " << response.body.size() << " bytes\n";
        }
    }
    return failures == 0 ? 0 : 1;
}
