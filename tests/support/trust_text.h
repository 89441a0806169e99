// SPDX-License-Identifier: MIT
// Small helpers the trust tests share: files padded to a size, libcurl's messages as one line, a clock tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel_test {

// A PEM padded with a comment line to exactly size bytes, so that two bundles can have the same size.
inline std::string padded(const std::string& pem, std::size_t size) {
    if (pem.size() + 2 > size) {
        throw std::runtime_error("padding too small");
    }
    return pem + std::string(size - pem.size() - 1, '#') + "\n";
}

// File times advance once per kernel tick; a change is made a tick or more after the last look at the file, as
// any real change is.
inline void letTheClockTick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// libcurl's error buffer as one line, the way curlError joins it (7.74's CA file message spans lines).
inline std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\r' || c == ' ' || c == '\t';
        if (space && (line.empty() || line.back() == ' ')) {
            continue;
        }
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

}  // namespace ostrel_test
