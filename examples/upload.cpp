// SPDX-License-Identifier: MIT
// Uploads a file as a browser's form does (multipart/form-data), with any NAME=VALUE fields beside it, and
// prints the answer. The file's bytes are read from disk as they are sent, so a file of any size costs no more
// memory than a small one.
//   upload URL FILE [NAME=VALUE]...
#include <iostream>
#include <string>
#include <vector>

#include <ostrel.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: upload URL FILE [NAME=VALUE]...\n";
        return 2;
    }
    std::vector<tavrin::Part> parts;
    for (int i = 3; i < argc; ++i) {
        const std::string field = argv[i];
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos) {
            std::cerr << "not NAME=VALUE: " << field << "\n";
            return 2;
        }
        parts.push_back(tavrin::Part::field(field.substr(0, equals), field.substr(equals + 1)));
    }
    // Announced as the file's base name; its type comes from the name's extension (.png: image/png, ...).
    parts.push_back(tavrin::Part::fromfile("file", argv[2]));

    tavrin::Curl client;
    client.header("Accept", "application/json").stalllimit(1, 30);  // give up on a server stalled for 30 s
    tavrin::Request request("POST", argv[1]);
    request.multipart(std::move(parts));
    const tavrin::Response response = client.send(request);
    if (response.curlStatus != CURLE_OK) {
        std::cerr << "upload failed: " << response.curlError << "\n";  // an unreadable file: nothing was sent
        return 1;
    }
    std::cout << response.httpStatus << " " << response.body << "\n";
    return response.ok() ? 0 : 1;
}
