// SPDX-License-Identifier: MIT
// The libcurl multi twin: what one client's getall() does, by hand on plain libcurl, for the concurrency figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "kept_sockets.h"
#include "ostrel.h"

namespace bench {

// What a twin's transfer leaves, as the client's Response holds it.
struct MultiTwinResponse {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    tavrin::Headers headers;
    std::string effectiveUrl;
    long version = 0;
    curl_off_t times[5] = {};
    bool ok() const { return code == CURLE_OK && status >= 200 && status < 300; }
};

// Mirrors ostrel.cpp's runBatch, startHop and applySettings for GETs with one extra header line and verification
// on: one multi handle kept for the twin's life, an easy handle of its own per transfer, up to inFlight at once and
// at most hostConnections to a host (held by the twin, not by libcurl's queue, until its answers come over HTTP/2),
// and with keep-alive connections kept, TLS sessions shared, HTTP/2 streams waiting to share a connection, and the
// client's guard of libcurl's resends (each connection registered as it opens, a pre-request callback, the peer's
// byte count read as a connection goes idle and as it closes). It waits beside an eventfd of its own and looks at
// its flights once a second, as the client does. It must change with the client.
class MultiTwin {
public:
    MultiTwin(bool keepAlive, long inFlight, long hostConnections);
    ~MultiTwin();
    MultiTwin(const MultiTwin&) = delete;
    MultiTwin& operator=(const MultiTwin&) = delete;

    std::vector<MultiTwinResponse> getall(const std::vector<std::string>& urls);
    long connects() const { return connects_; }  // new connections so far (CURLINFO_NUM_CONNECTS, summed)

    struct Flight;  // one transfer in flight; its callbacks are libcurl's

private:
    CURLcode start(Flight& flight);
    static curl_socket_t openSocket(void* twin, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* twin, curl_socket_t socket);

    bool keepAlive_;
    long inFlight_;
    long hostConnections_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    curl_slist* lines_ = nullptr;
    KeptSockets kept_;  // the connections, and which answered in this batch
    int wakeFd_ = -1;
    std::string trustFile_;
    std::string trustDirectory_;
    long connects_ = 0;
};

}  // namespace bench
