// SPDX-License-Identifier: MIT
// Demonstration: one client, one custom header, one GET, and a plain report of what came back.
#include <iostream>
#include <string>

#include "ostrel.h"

int main() {
    tavrin::Curl client;
    client.header("API", "vornak");
    const std::string body = client.get("https://reqres.in/api/users/2");

    std::cout << body << std::endl;
    std::cout << "Curl status " << client.curlStatus << std::endl;
    std::cout << " http status " << client.httpStatus << std::endl;
    // Each stored value still ends in the server's own line terminator.
    for (const auto& [name, value] : client.responseHeader) {
        std::cout << name << " " << value << std::endl;
    }
    return 0;
}
