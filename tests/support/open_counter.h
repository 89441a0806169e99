// SPDX-License-Identifier: MIT
// How often a file is opened, watched with inotify: whether libcurl read a CA file again.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

namespace ostrel_test {

// Counts how often one file (its inode) is opened, by anyone, from now on. inotify merges an event into an
// identical one not yet read, so closes are watched too (an open, a close, an open stay three events) and the
// caller takes the count after each get.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            const int saved = errno;
            if (fd_ >= 0) {
                ::close(fd_);
            }
            throw std::runtime_error("cannot watch " + path + ": " + std::strerror(saved));
        }
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens since the last call. inotify queues an event before open() returns, so nothing is missed.
    std::size_t take() {
        std::size_t opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_;
};

}  // namespace ostrel_test
