// SPDX-License-Identifier: MIT
// What Linux tells of this process's memory.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel_test {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when it cannot be read.
inline long long statusBytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::atoll(line.c_str() + name.size() + 1) * 1024;
        }
    }
    return -1;
}

}  // namespace ostrel_test
