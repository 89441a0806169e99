// SPDX-License-Identifier: MIT
#include "hung_lookup.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "processes.h"

namespace ostrel_test {
namespace {

// Runs a caller's function where name lookups hang. withSilentNameServer writes the resolver files
// to a temporary directory, then gives inForkedChild a set-up step, built on prepare, and the
// body. The order inside prepare matters: namespaces first, then lo, then the socket on port 53,
// then the bind mounts. Errors travel as text, empty for success, and a separate flag marks those
// that mean the system forbids the set-up.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // A failed open or write leaves the stream in a failed state, so this one check after the
    // flush covers them too.
    return static_cast<bool>(file.flush());
}

// Binds replacement over the file the system path resolves to (resolv.conf is often a symbolic link).
std::string bindOver(const std::string& systemPath, const std::string& replacement, bool* refused) {
    std::error_code error;
    const std::string resolved = std::filesystem::canonical(systemPath, error).string();
    if (error) {
        return systemPath + " is missing: " + error.message();
    }
    // Only a permission error counts as a refusal; a missing file or another mount error leaves
    // the flag alone, and setUp then throws.
    if (::mount(replacement.c_str(), resolved.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *refused = errno == EPERM || errno == EACCES;
        return "bind mount over " + resolved + ": " + std::strerror(errno);
    }
    return "";
}

// In the child: everything up to running body; an empty string when all is in place.
std::string prepare(const std::string& directory, int* nameServer, bool* refused) {
    if (std::string why = enterNamespaces(CLONE_NEWNS | CLONE_NEWNET); !why.empty()) {
        *refused = true;
        return why;
    }
    // A new network namespace starts with lo down, so this comes before the bind to 127.0.0.1.
    if (std::string error = bringLoopbackUp(); !error.empty()) {
        return error;
    }
    *nameServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    // The socket is bound but never read. With nothing on the port, the kernel would report it
    // unreachable and a lookup could fail at once instead of waiting.
    if (*nameServer < 0 || ::bind(*nameServer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::string("binding 127.0.0.1:53: ") + std::strerror(errno);
    }
    for (const char* name : {"resolv.conf", "hosts", "nsswitch.conf"}) {
        const std::string systemPath = std::string("/etc/") + name;
        std::error_code ignored;
        if (std::string(name) == "nsswitch.conf" && !std::filesystem::exists(systemPath, ignored)) {
            continue;  // glibc's default asks dns and files too
        }
        if (std::string error = bindOver(systemPath, directory + "/" + name, refused); !error.empty()) {
            return error;
        }
    }
    return "";
}

}  // namespace

std::optional<std::string> withSilentNameServer(const std::function<std::string()>& body, std::string* whyNot,
                                                int limitSeconds) {
    TemporaryDirectory directory;
    if (!writeFile(directory.path() + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n") ||
        !writeFile(directory.path() + "/hosts", "127.0.0.1 localhost\n::1 localhost\n") ||
        !writeFile(directory.path() + "/nsswitch.conf", "hosts: files dns\n")) {
        throw std::runtime_error("cannot write the resolver files");
    }
    int nameServer = -1;  // in the child, open while body runs
    const auto setUp = [&] {
        bool refused = false;
        std::string error = prepare(directory.path(), &nameServer, &refused);
        // A refusal is returned as the reason; any other error is thrown, so a broken set-up does
        // not pass for an unsupported system.
        if (!error.empty() && !refused) {
            throw std::runtime_error("setting up the private network failed: " + error);
        }
        return error;
    };
    return inForkedChild(setUp, body, std::chrono::seconds(limitSeconds), whyNot);
}

}  // namespace ostrel_test
