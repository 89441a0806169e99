// SPDX-License-Identifier: MIT
// Fetches many URLs at once from one thread, and prints each outcome in the order given.
//   batch URL...
#include <iostream>
#include <string>
#include <vector>

#include <ostrel.h>

int main(int argc, char** argv) {
    const std::vector<std::string> urls(argv + 1, argv + argc);
    tavrin::Curl client;
    client.keepalive(true).maxinflight(8).timeout(10000);  // at most 8 at once; each request within 10 s

    const std::vector<tavrin::Response> responses = client.getall(urls);
    int failures = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const tavrin::Response& response = responses[i];
        if (response.ok()) {
            std::cout << urls[i] << ": " << response.httpStatus << ", " << response.body.size() << " bytes\n";
        } else {
            ++failures;
            std::cout << urls[i] << ": "
                      << (response.curlStatus != CURLE_OK ? response.curlError
                                                          : "HTTP status " + std::to_string(response.httpStatus))
                      << "\n";
        }
    }
    return failures == 0 ? 0 : 1;
}
