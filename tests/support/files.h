// SPDX-License-Identifier: MIT
// Files made and read at test time, byte for byte.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace ostrel_test {

// A file's bytes, or nullopt when there is no such file.
inline std::optional<std::string> contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ostrel_test
