// SPDX-License-Identifier: MIT
// Many transfers at once, up to ten thousand: one client's getall() beside a plain loop on libcurl's multi interface
// (the reference), the subcommand that measures both, and what it needs of the process (descriptors).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "concurrency.h"

namespace bench {

// What a reference transfer leaves.
struct ReferenceResponse {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;  // the header block as received
    bool ok() const { return code == CURLE_OK && status >= 200 && status < 300; }
};

// A loop on libcurl's multi interface as a libcurl user writes it, nothing of the client's in it: inFlight easy
// handles made once and kept, each re-added with the next URL as it finishes; curl_multi_perform and
// curl_multi_poll, or with socketInterface libcurl's socket interface (curl_multi_socket_action) on an epoll set
// of the sockets libcurl asks to watch, so that a round's cost follows the sockets that are ready. Keep-alive: one
// multi handle keeps up to inFlight connections between calls. At most hostConnections to a host (0: no limit),
// and for https, transfers wait to share an HTTP/2 connection with up to inFlight streams on it. Every transfer
// has libcurl's own time limit (timeoutMs).
class MultiReference {
public:
    MultiReference(long inFlight, long hostConnections, bool socketInterface = false, long timeoutMs = 120000);
    ~MultiReference();
    MultiReference(const MultiReference&) = delete;
    MultiReference& operator=(const MultiReference&) = delete;

    std::vector<ReferenceResponse> getall(const std::vector<std::string>& urls);
    // The same, each response dropped as it finishes (only those in flight held); how many failed.
    size_t getallDropping(const std::vector<std::string>& urls);

    struct Slot;  // one easy handle and where its transfer writes

private:
    size_t run(const std::vector<std::string>& urls, std::vector<ReferenceResponse>* into);
    CURLMcode advance(int& running);  // one round: wait, then let libcurl move what is ready
    static int watchSocket(CURL* easy, curl_socket_t socket, int what, void* reference, void* assigned);
    static int keepTimeout(CURLM* multi, long timeoutMs, void* reference);

    bool socketInterface_;
    int epoll_ = -1;
    long timeoutMs_ = -1;  // libcurl's last word on when to call it without a ready socket; -1: no timer
    std::chrono::steady_clock::time_point due_;
    CURLM* multi_ = nullptr;
    curl_slist* lines_ = nullptr;
    std::vector<Slot*> slots_;
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit (a benchmark may; the library never does); the soft
// limit after it.
long raiseDescriptorLimit();

// ostrel_benchmark scale (see scale.cpp).
void scaleGets(const Args& args);

}  // namespace bench
