// SPDX-License-Identifier: MIT
// A private mount namespace, where a test may lay a file of its own over a system file (the CA bundle) without
// the rest of the system seeing it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "processes.h"

namespace ostrel_test {

namespace mounts_detail {
inline bool writeText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Root may make a mount namespace directly; anyone else needs a user namespace around it, mapped to itself.
inline bool enterPrivateMounts() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
    } else {
        const std::string uid = std::to_string(::geteuid());
        const std::string gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", "0 " + uid + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    // Nothing mounted here may propagate back to the system.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
}  // namespace mounts_detail

// Runs body in a forked child inside a private mount namespace and returns what it returned; nullopt when this
// system does not let the process make one. The child ends with _exit: body must report through its result.
inline std::optional<std::string> inPrivateMounts(const std::function<std::string()>& body) {
    const auto enter = [] {
        return mounts_detail::enterPrivateMounts() ? std::string() : std::string("no private mount namespace here");
    };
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
