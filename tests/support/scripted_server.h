// SPDX-License-Identifier: MIT
// A loopback server that plays back a script per connection and keeps the exact bytes each client sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certificates.h"
#include "loopback_listener.h"

namespace ostrel_test {

// What the server does on one connection, after it has read the request head.
class Script {
public:
    struct Step {
        enum class Kind { send, sendRepeated, pause, holdOpen, reset, waitFor };
        Kind kind;
        std::string bytes;
        std::size_t totalBytes = 0;
        std::chrono::milliseconds duration{0};
        std::function<bool()> condition;
    };

    Script() = default;
    // A script that only sends these bytes.
    Script(std::string bytes) { send(std::move(bytes)); }  // NOLINT: implicit on purpose, for brevity

    Script& send(std::string bytes);
    // Sends totalBytes made of pattern over and over, without holding them all in memory.
    Script& sendRepeated(std::string pattern, std::size_t totalBytes);
    Script& pause(std::chrono::milliseconds duration);
    // Keeps the connection open, sending nothing, until the client leaves or the limit passes.
    Script& holdOpen(std::chrono::milliseconds limit);
    // Ends the connection with a TCP reset instead of an orderly close.
    Script& reset();
    // Goes on once condition holds (asked every few milliseconds, from the server's thread) or the limit passed:
    // a step that waits for the test instead of for a time the test hopes is long enough.
    Script& waitFor(std::function<bool()> condition, std::chrono::milliseconds limit);

    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// A complete HTTP/1.1 response with Content-Length and Connection: close.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headerLines = {});

class ScriptedServer {
public:
    struct Options {
        bool ipv6 = false;
        const Certificates* tls = nullptr;  // serve TLS with this server certificate
        int port = 0;                       // 0: any free port
        // false: a request body is counted and hashed as it arrives, not kept (an upload larger than a test
        // should hold twice).
        bool keepBodies = true;
    };
    // The body of one connection's request, read to the Content-Length of its head, or decoded from its chunks
    // (Transfer-Encoding: chunked) to the last one.
    struct Body {
        std::size_t size = 0;
        std::string sha256;     // of every byte that arrived, raw digest bytes
        std::string bytes;      // every byte that arrived; empty when Options::keepBodies is off
        bool chunked = false;   // it came in chunks; size, sha256 and bytes are of what they held
        bool complete = false;  // all of it arrived: the whole Content-Length, or the last chunk and its trailers
    };

    // Serves one script per incoming connection, in order; connections beyond the last script are closed.
    explicit ScriptedServer(std::vector<Script> scripts);
    ScriptedServer(std::vector<Script> scripts, Options options);
    ~ScriptedServer();

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return listener_.port(); }
    // http(s)://127.0.0.1:port followed by path (or [::1] for IPv6).
    std::string url(const std::string& path = "/") const;
    // The request head (or, for a client that sends no HTTP/1 head, what arrived first) of each connection.
    std::vector<std::string> requests() const;
    // The request body of each connection, in the order of requests(); empty (size 0) for a head without a
    // Content-Length or chunks. The script starts only once the body has arrived, or stopped arriving.
    std::vector<Body> bodies() const;
    std::size_t connectionCount() const;
    // TLS handshakes completed, and how many of them resumed an earlier session.
    std::size_t handshakeCount() const;
    std::size_t resumedCount() const;
    // Waits until this many connections have been served to the end; false if the limit passed first.
    bool waitUntilServed(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve();
    void handle(int socket, const Script& script);

    std::vector<Script> scripts_;
    Options options_;
    ServerTlsContext tls_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<Body> bodies_;
    std::size_t connections_ = 0;
    std::size_t handshakes_ = 0;
    std::size_t resumed_ = 0;
    std::size_t served_ = 0;
    mutable std::condition_variable servedChanged_;
    std::thread thread_;
};

// A loopback server that answers every request on every connection at once, keeping connections open as
// HTTP/1.1 allows, and counts what a client did with them: connections, TLS handshakes, resumed sessions,
// requests, and connections the client ended. Each body says where it was served: "connection C request R"
// (after the banner, if any; followed by " for " and the request target with echoTarget).
class CountingServer {
public:
    struct Options {
        const Certificates* tls = nullptr;       // serve TLS with this server certificate
        std::chrono::milliseconds idleClose{0};  // the server ends a connection idle this long; 0: never
        std::string address = "127.0.0.1";       // any loopback address
        int port = 0;                            // 0: any free port
        std::string banner;                      // put before each body, to tell servers apart
        std::chrono::milliseconds slowDelay{0};  // a request for a path under /slow waits this long for its answer
        bool echoTarget = false;                 // each body ends with " for " and the request's target
        // Set: a request under /slow waits instead until this many have waited at once (slowDelay at most, after
        // which no request waits for it any more), and then afterPeak more: a peak a client can reach is reached
        // however slowly its requests come, and one it should not reach has afterPeak to show.
        std::size_t holdUntilPeak = 0;
        std::chrono::milliseconds afterPeak{0};
    };
    struct Counts {
        std::size_t connections = 0;
        std::size_t handshakes = 0;
        std::size_t resumed = 0;
        std::size_t requests = 0;
        std::size_t closedByClient = 0;
        std::size_t open = 0;      // connections accepted and not yet ended by either side
        std::size_t busy = 0;      // requests read and not yet answered
        std::size_t peakBusy = 0;  // the most requests ever waiting for their answers at once
    };

    CountingServer();
    explicit CountingServer(Options options);
    ~CountingServer();

    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;

    int port() const { return listener_.port(); }
    std::string url(const std::string& path = "/") const;
    Counts counts() const;
    // Every request head, in the order they arrived.
    std::vector<std::string> requests() const;
    // Waits until done(counts()) holds or the limit passes; returns whether it held.
    bool waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit) const;

private:
    void acceptLoop();
    void handle(int socket, std::size_t connection);

    Options options_;
    ServerTlsContext tls_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Counts counts_;
    bool peakAwaited_ = false;  // holdUntilPeak was reached, or waited for in vain: no request waits for it again
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

// The SHA-256 of these bytes, raw digest bytes as in ScriptedServer::Body.
std::string sha256Of(const char* data, std::size_t size);

// A port on 127.0.0.1 that refuses every connection for the rest of the process.
int unusedPort();
// A port on 127.0.0.1 that nothing uses right now, for a server to listen on.
int freePort();

}  // namespace ostrel_test
