// SPDX-License-Identifier: MIT
// Posts a JSON document and prints the answer.
//   post_json URL
#include <iostream>
#include <string>

#include <ostrel.h>

// Sends one blocking POST and exits 2 on wrong usage, 1 when the transfer fails or the response is
// not ok(), else 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: post_json URL\n";
        return 2;
    }
    tavrin::Curl client;
    client.header("Accept", "application/json").timeout(5000);

    const std::string document = R"({"name":"Janet","job":"leader"})";
    // The body is passed as a view, so document must outlive this call.
    const tavrin::Response response = client.post(argv[1], document, "application/json");
    if (response.curlStatus != CURLE_OK) {
        std::cerr << "transfer failed: " << response.curlError << "\n";
        return 1;
    }
    // An HTTP error such as 404 also gets here, its body printed.
    std::cout << response.httpStatus << " " << response.body << "\n";
    return response.ok() ? 0 : 1;
}
