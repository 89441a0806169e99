// SPDX-License-Identifier: MIT
// A loopback HTTP/2 server on nghttp2's server API, on a thread of the test process: prior knowledge over
// cleartext, or ALPN "h2" over TLS. Every request gets the same response, whose header block can be as large
// as a test needs (nghttpd can add fields only as trailers); it keeps each request's fields and body as they
// arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certificates.h"
#include "loopback_listener.h"

namespace ostrel_test {

class H2Server {
public:
    struct Options {
        const Certificates* tls = nullptr;  // serve TLS with this certificate, offering only "h2" by ALPN
        int status = 200;
        // Fields of the response header block after ":status", in this order; names in lower case.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // false: a request body is counted, not kept.
        bool keepBodies = true;
    };
    // One request stream as it arrived: its header fields (pseudo-fields such as ":path" among them, in order)
    // and the bytes of its DATA frames.
    struct Request {
        std::vector<std::pair<std::string, std::string>> fields;
        std::size_t bodySize = 0;
        std::string body;       // empty when Options::keepBodies is off
        bool complete = false;  // the client ended the stream (END_STREAM), rather than reset it or left
    };

    explicit H2Server(Options options);
    ~H2Server();

    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    int port() const { return listener_.port(); }
    // http(s)://127.0.0.1:port followed by path.
    std::string url(const std::string& path = "/") const;
    std::size_t connectionCount() const;
    // Connections the client ended (closed, or left after its GOAWAY), rather than the server's idle limit.
    std::size_t closedByClient() const;
    // Requests that arrived as complete HTTP/2 streams, and the responses sent to the end.
    std::size_t requestCount() const;
    std::size_t responsesSent() const;
    // Every request stream, in the order their headers began.
    std::vector<Request> requests() const;

private:
    struct Session;
    void serve();
    void handle(int socket);

    Options options_;
    ServerTlsContext tls_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::size_t closedByClient_ = 0;
    std::size_t requests_ = 0;
    std::size_t responses_ = 0;
    std::vector<Request> streams_;
    std::thread thread_;
};

// A TLS server context for certificates offering only "h2" by ALPN, and no TLS below 1.2, as HTTP/2 requires;
// null when certificates is null.
ServerTlsContext makeH2TlsContext(const Certificates* certificates);

// count fields of 20 bytes each as name and value ("x-field-00001" and "vvvvvvv"); libcurl hands each on as a
// 24-byte line, so 683 of them fill 16 KiB.
std::vector<std::pair<std::string, std::string>> numberedFields(std::size_t count);

}  // namespace ostrel_test
