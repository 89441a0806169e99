// SPDX-License-Identifier: MIT
// Fetches many URLs from a plain epoll loop of the program's own, beside its own descriptors: a timerfd that
// gives up on what is left after a deadline, and a pipe that a signal handler writes to (Ctrl-C cancels too).
// The library adds no thread: the loop watches the client's one descriptor and advances it.
//   event_loop SECONDS URL...
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <ostrel.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 's';
    static_cast<void>(::write(signalPipe[1], &byte, 1));  // async-signal-safe; the loop does the rest
}

// Adds a descriptor to the loop's set, tagged with what it is.
bool watch(int loop, int descriptor, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(loop, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

enum : std::uint64_t { clientTag, deadlineTag, signalTag };

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: event_loop SECONDS URL...\n";
        return 2;
    }
    const long seconds = std::strtol(argv[1], nullptr, 10);
    std::vector<tavrin::Request> requests;
    for (int i = 2; i < argc; ++i) {
        requests.emplace_back("GET", argv[i]);
    }

    tavrin::Curl client;
    client.keepalive(true).maxinflight(8).timeout(30000);

    // The program's own descriptors: a deadline and a pipe from its signal handler.
    const int deadline = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec when{};
    when.it_value.tv_sec = seconds;
    if (deadline < 0 || ::timerfd_settime(deadline, 0, &when, nullptr) != 0 || ::pipe(signalPipe) != 0) {
        std::cerr << "event_loop: no timer or pipe\n";
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const int loop = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop < 0 || client.descriptor() < 0 || !watch(loop, client.descriptor(), clientTag) ||
        !watch(loop, deadline, deadlineTag) || !watch(loop, signalPipe[0], signalTag)) {
        std::cerr << "event_loop: no epoll set\n";
        return 2;
    }

    std::vector<tavrin::Response> responses(requests.size());
    client.start(requests, [&](std::size_t index, tavrin::Response&& response) {
        responses[index] = std::move(response);
        return true;
    });
    // advance() whenever the client's descriptor is readable, and at the latest when it says.
    for (bool running = client.advance(); running; running = client.advance()) {
        epoll_event events[8];
        const int ready = ::epoll_wait(loop, events, 8, client.waitmilliseconds());
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == deadlineTag) {
                std::cerr << "event_loop: " << seconds << " s passed, the rest is cancelled\n";
                client.cancel();
                std::uint64_t expirations = 0;
                static_cast<void>(::read(deadline, &expirations, sizeof expirations));
            } else if (events[i].data.u64 == signalTag) {
                std::cerr << "event_loop: signalled, the rest is cancelled\n";
                client.cancel();
                char byte = 0;
                static_cast<void>(::read(signalPipe[0], &byte, 1));
            }
        }
    }
    ::close(loop);
    ::close(deadline);

    int failures = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const tavrin::Response& response = responses[i];
        std::cout << requests[i].url << ": ";
        if (response.ok()) {
            std::cout << response.httpStatus << ", " << response.body.size() << " bytes\n";
        } else {
            ++failures;
            std::cout << (response.curlStatus != CURLE_OK ? response.curlError
                                                          : "HTTP status " + std::to_string(response.httpStatus))
                      << "\n";
        }
    }
    return failures == 0 ? 0 : 1;
}
