// SPDX-License-Identifier: MIT
// A private mount namespace, where a test may lay a file of its own over a system file (the CA bundle) without
// the rest of the system seeing it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "processes.h"

namespace ostrel_test {

// Runs body in a forked child inside a private mount namespace and returns what it returned; nullopt when this
// system does not let the process make one. The child ends with _exit: body must report through its result.
inline std::optional<std::string> inPrivateMounts(const std::function<std::string()>& body) {
    const auto enter = [] { return enterNamespaces(CLONE_NEWNS); };
    // Memcheck runs the child too, some forty times slower, and a child that parses the system's CA bundle at every
    // get takes a few seconds a get there; ctest's own limit for the case stays the net under a hang.
    return inForkedChild(enter, body, std::chrono::seconds(600));
}

// Inside a private mount namespace: lays source over target (both files), or takes it away again.
inline bool bindMount(const std::string& source, const std::string& target) {
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
inline bool unmount(const std::string& target) {
    return ::umount2(target.c_str(), MNT_DETACH) == 0;
}

}  // namespace ostrel_test
