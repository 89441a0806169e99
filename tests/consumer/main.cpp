// SPDX-License-Identifier: MIT
// Fetches the URL it is given; exits 0 only for a complete transfer answered with 200.
#include <ostrel.h>

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer URL\n";
        return 2;
    }
    tavrin::Curl client;
    const std::string body = client.header("X-Consumer", "yes").get(argv[1]);
    std::cout << "ostrel " << OSTREL_VERSION << ": curl status " << client.curlStatus << ", http status "
              << client.httpStatus << ", " << body.size() << " bytes\n";
    return client.curlStatus == CURLE_OK && client.httpStatus == 200 ? 0 : 1;
}
