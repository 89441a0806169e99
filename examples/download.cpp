// SPDX-License-Identifier: MIT
// Downloads a URL into a file in bounded memory, showing progress on standard error.
//   download URL FILE
// The body goes to FILE.part and becomes FILE only once all of it has arrived. An error status is refused
// before the first byte of its page is read, so no error page ever reaches the disk, and a download that fails
// leaves nothing behind (FILE, if it was there, stays as it was).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <ostrel.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: download URL FILE\n";
        return 2;
    }
    const std::string target = argv[2];
    const std::string partial = target + ".part";  // beside FILE: the rename below then replaces it in one step
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
        std::cerr << "cannot write " << partial << "\n";
        return 1;
    }
    tavrin::Curl client;
    client.followredirects(5).stalllimit(1, 30);  // give up on a server that sends nothing for 30 s
    client.progress([](const tavrin::Progress& progress) {
        std::cerr << "\r" << progress.received << " of " << (progress.expected > 0 ? progress.expected : 0) << " bytes"
                  << std::flush;
        return true;  // false would stop the transfer
    });

    tavrin::Request request("GET", argv[1]);
    long refused = 0;  // the status of an answer whose body was refused
    // Sees the final answer (after any redirect) before its body: only a 2xx body is wanted in the file.
    request.onhead([&](long status, const tavrin::Headers&) {
        if (status >= 200 && status < 300) {
            return true;
        }
        refused = status;
        return false;
    });
    // Each piece goes straight to the file; the response holds no body.
    request.sink = [&](std::string_view piece) {
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(file);  // a full disk stops the transfer
    };
    const tavrin::Response response = client.send(request);
    std::cerr << "\n";
    file.close();  // flushes: a write that fails here fails the download too
    if (!response.ok() || !file) {
        std::remove(partial.c_str());
        std::cerr << "download failed: "
                  << (refused != 0                      ? "HTTP status " + std::to_string(refused)
                      : !file                           ? "cannot write " + partial
                      : response.curlStatus != CURLE_OK ? response.curlError
                                                        : "HTTP status " + std::to_string(response.httpStatus))
                  << "\n";
        return 1;
    }
    if (std::rename(partial.c_str(), target.c_str()) != 0) {
        std::perror(("cannot rename " + partial + " to " + target).c_str());
        std::remove(partial.c_str());
        return 1;
    }
    std::cout << "saved " << target << "\n";
    return 0;
}
