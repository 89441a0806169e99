// SPDX-License-Identifier: MIT
// Other processes a test needs: a real server from the system's packages, or a private network.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel_test {

// A program run in the background for the life of this object, then ended by its pid.
class ChildProcess {
public:
    // Runs arguments[0], found on PATH, with its output sent to logPath; the descriptors passed (listening
    // sockets, say) become its descriptors 3, 4, ... in that order.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& logPath,
                 const std::vector<int>& passed = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it has not exited yet; one that has is reaped here, and its pid is never signalled afterwards.
    bool running() const;

private:
    pid_t pid_ = -1;
    mutable bool reaped_ = false;
};

// The full path of a program on PATH (or in /usr/sbin), or "" when there is none.
std::string findProgram(const std::string& name);

// Polls 127.0.0.1:port until it accepts a connection or the limit passes.
bool waitUntilListening(int port, std::chrono::milliseconds limit);

// Runs setUp, then body, in a forked child, and returns what body returned. setUp prepares the child (new
// namespaces, say) and returns "" to go on, or why this system does not allow it: then nullopt, with that reason
// in *whyNot when given. An exception in the child, a child that reported nothing, or one still running after
// limit (it is killed) gives a text beginning with childFailed instead, which no report equals, so that the case
// fails on its expectation with the reason in view rather than by a throw. The child ends with _exit: body reports
// through its result alone.
constexpr char childFailed[] = "the forked child failed: ";
std::optional<std::string> inForkedChild(const std::function<std::string()>& setUp,
                                         const std::function<std::string()>& body,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                                         std::string* whyNot = nullptr);

// In this process, which should be a forked child: new namespaces of the CLONE_NEW* flags given, made directly
// by root or else inside a new user namespace where this user stays itself. With CLONE_NEWNS,
// nothing mounted afterwards propagates back to the system. "" when done, else why not.
std::string enterNamespaces(int flags);

// Runs body in a forked child inside a new network namespace where no interface is up, and returns what it
// returned; nullopt when this system does not let the process create one.
std::optional<std::string> inPrivateNetwork(const std::function<std::string()>& body);

// Brings the loopback interface up in this process's network namespace (a new one has it down); "" when done,
// else why not.
std::string bringLoopbackUp();

// This process's resident memory in bytes, from /proc/self/statm; 0 where it cannot be read.
long residentBytes();

// A new empty directory under the system's temporary directory, removed with everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ostrel_test
