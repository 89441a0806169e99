// SPDX-License-Identifier: MIT
// A server, HTTP/1.1 or HTTP/2, that answers each request by a plan chosen from its path: when the head goes (or
// never), the body in pieces at a pace, and where it stalls for good. It listens on any address of the network
// namespace it is made in, so that a test can put it behind a link it cuts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certificates.h"
#include "loopback_listener.h"

namespace ostrel_test {

class PacedServer {
public:
    // What one request gets. The body is bodyByte(0), bodyByte(1), ... with a Content-Length of bodySize.
    struct Plan {
        bool answer = true;  // false: nothing is ever sent, the connection (HTTP/1.1) or stream (HTTP/2) is held
        std::chrono::milliseconds headAfter{0};
        std::size_t bodySize = 0;
        std::size_t pieceSize = 16 * 1024;
        std::chrono::milliseconds pieceGap{0};  // between pieces; 0: as fast as the client takes them
        std::size_t stallAfter = std::numeric_limits<std::size_t>::max();  // body bytes sent before a stall
    };
    struct Options {
        bool http2 = false;                 // over TLS by ALPN "h2" when tls is set, else prior knowledge
        const Certificates* tls = nullptr;  // serve TLS with this certificate
        std::string address = "127.0.0.1";
        std::function<Plan(const std::string& path)> plan;  // empty: every request gets Plan{}
        // Called on the serving thread once a response has stalled, after its last bytes were written.
        std::function<void()> onStall;
        // A held or stalled request, or an idle connection, is given up after this long.
        std::chrono::milliseconds holdLimit{60000};
    };
    struct Counts {
        std::size_t connections = 0;
        std::size_t requests = 0;       // request heads (HTTP/2: whole requests) that arrived
        std::size_t answered = 0;       // responses sent to the end
        std::size_t receivedBytes = 0;  // every byte read from every connection, TLS records included
        std::size_t open = 0;           // connections accepted and not yet ended
    };

    explicit PacedServer(Options options);
    ~PacedServer();

    PacedServer(const PacedServer&) = delete;
    PacedServer& operator=(const PacedServer&) = delete;

    int port() const { return listener_.port(); }
    // http(s)://address:port followed by path.
    std::string url(const std::string& path = "/") const;
    Counts counts() const;
    // Waits until done(counts()) holds or the limit passes; returns whether it held.
    bool waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit) const;

    static char bodyByte(std::size_t at) { return static_cast<char>('a' + at % 26); }
    static std::string bodyOf(std::size_t size);

private:
    struct Http2Session;
    void acceptLoop();
    void serveHttp1(ServerConnection& connection);
    void serveHttp2(ServerConnection& connection);
    Plan planFor(const std::string& path) const;
    // Waits until the client sends something (true), or leaves, the server stops or the limit passes (false).
    bool waitForClient(const ServerConnection& connection, std::chrono::milliseconds limit) const;
    // Holds the connection, reading and dropping what arrives, until the client leaves or the limit passes.
    void hold(const ServerConnection& connection) const;
    // Sleeps, unless the server stops first (false).
    bool pause(std::chrono::milliseconds duration) const;
    void count(const std::function<void(Counts&)>& change) const;

    Options options_;
    ServerTlsContext tls_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable Counts counts_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

}  // namespace ostrel_test
