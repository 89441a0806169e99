// SPDX-License-Identifier: MIT
// Downloads a URL into a file in bounded memory, showing progress on standard error.
//   download URL FILE
#include <fstream>
#include <iostream>

#include <ostrel.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: download URL FILE\n";
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary);
    if (!file) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    tavrin::Curl client;
    client.followredirects(5).stalllimit(1, 30);  // give up on a server that sends nothing for 30 s
    client.progress([](const tavrin::Progress& progress) {
        std::cerr << "\r" << progress.received << " of " << (progress.expected > 0 ? progress.expected : 0) << " bytes"
                  << std::flush;
        return true;  // false would stop the transfer
    });

    // Each piece goes straight to the file; the response holds no body.
    const tavrin::Response response = client.fetch(argv[1], [&](std::string_view piece) {
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(file);  // a full disk stops the transfer
    });
    std::cerr << "\n";
    if (!response.ok()) {
        std::cerr << "download failed: "
                  << (response.curlStatus != CURLE_OK ? response.curlError
                                                      : "HTTP status " + std::to_string(response.httpStatus))
                  << "\n";
        return 1;
    }
    std::cout << "saved " << argv[2] << "\n";
    return 0;
}
