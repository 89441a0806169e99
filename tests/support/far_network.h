// SPDX-License-Identifier: MIT
// A second network namespace joined to this one by a veth pair, so that a test can cut a link between a client
// and a server the way a network fails: the server's side goes dark and nothing tells the client.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel_test {

// Made in a process already inside a network namespace of its own (a forked child after
// enterNamespaces(CLONE_NEWNET)): a thread of its own enters a new namespace, and a veth pair joins the two,
// nearAddress on this side and farAddress on the far one (a /24 of the documentation range, which no other
// interface here routes). Whatever run() runs there makes its sockets and threads in the far namespace, so a
// server made inside run() listens on farAddress. Throws std::runtime_error when this system does not allow it.
class FarNetwork {
public:
    static constexpr const char* nearAddress = "192.0.2.1";
    static constexpr const char* farAddress = "192.0.2.2";
    static constexpr const char* nearInterface = "ostrel-near";
    static constexpr const char* farInterface = "ostrel-far";

    FarNetwork();
    ~FarNetwork();
    FarNetwork(const FarNetwork&) = delete;
    FarNetwork& operator=(const FarNetwork&) = delete;

    // Runs work on the far namespace's thread and waits for it; an exception it throws is thrown here.
    void run(const std::function<void()>& work);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> work_;
    std::string failure_;  // what the last work threw
    bool quit_ = false;
    bool entered_ = false;
    std::string enterError_;
    pid_t task_ = 0;
    std::thread thread_;
};

// Brings an interface of the calling thread's network namespace up or down; "" when done, else why not. Down on
// the far side of a FarNetwork is a cut link: the near side sees no reset, no error, only silence.
std::string setInterfaceUp(const std::string& name, bool up);

}  // namespace ostrel_test
