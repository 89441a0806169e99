// SPDX-License-Identifier: MIT
// The libcurl multi twin (see multi_twin.h): ostrel.cpp's batch, option for option and in the same order.
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "multi_twin.h"
#include "twins.h"

namespace bench {
namespace {

constexpr long keptConnections = 5;
constexpr long largeBuffer = 512L * 1024L;

size_t twinBatchBody(char* data, size_t size, size_t count, void* userdata);
size_t twinBatchHeader(char* data, size_t size, size_t count, void* userdata);

}  // namespace

struct MultiTwin::Flight {
    Flight(size_t position, const std::string& to, MultiTwinResponse& into)
        : index(position), url(to), response(into) {}
    size_t index;
    std::string url;
    MultiTwinResponse& response;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* handle = nullptr;
    bool sized = false;
    ~Flight() { curl_easy_cleanup(handle); }
};

namespace {

size_t twinBatchBody(char* data, size_t size, size_t count, void* userdata) {
    auto* flight = static_cast<MultiTwin::Flight*>(userdata);
    const size_t length = size * count;
    if (!flight->sized) {
        flight->sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(flight->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            flight->response.body.reserve(static_cast<size_t>(std::min<curl_off_t>(announced, 1L << 30)));
        }
    }
    flight->response.body.append(data, length);
    return length;
}

size_t twinBatchHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* flight = static_cast<MultiTwin::Flight*>(userdata);
    flight->response.headers.addline(std::string_view(data, size * count));
    return size * count;
}

}  // namespace

MultiTwin::MultiTwin(bool keepAlive, long inFlight, long hostConnections)
    : keepAlive_(keepAlive), inFlight_(inFlight), hostConnections_(hostConnections) {
    lines_ = curl_slist_append(nullptr, "API: vornak");
    multi_ = curl_multi_init();
    if (lines_ == nullptr || multi_ == nullptr ||
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keptConnections) != CURLM_OK) {
        throw std::bad_alloc();
    }
    if (keepAlive_) {
        share_ = curl_share_init();
        if (share_ == nullptr || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            throw std::bad_alloc();
        }
    }
}

MultiTwin::~MultiTwin() {
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    curl_slist_free_all(lines_);
}

void MultiTwin::retireDirtyConnections() {
    for (KeptSocket& kept : keptSockets_) {
        if (kept.multiplexed || kept.spent) {
            continue;
        }
        pollfd readable{kept.socket, POLLIN, 0};
        if (::poll(&readable, 1, 0) != 0) {
            ::shutdown(kept.socket, SHUT_RDWR);
            kept.spent = true;
        }
    }
}

void MultiTwin::keepSocketOf(CURL* handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    const bool multiplexed = version >= CURL_HTTP_VERSION_2_0;
    for (KeptSocket& kept : keptSockets_) {
        if (kept.socket == socket) {
            kept.multiplexed = multiplexed;
            return;
        }
    }
    keptSockets_.push_back({socket, multiplexed, false});
}

int MultiTwin::closeSocket(void* twin, curl_socket_t socket) {
    auto& kept = static_cast<MultiTwin*>(twin)->keptSockets_;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const KeptSocket& k) { return k.socket == socket; }),
               kept.end());
    return ::close(socket);
}

CURLcode MultiTwin::start(Flight& flight) {
    const bool overTls = flight.url.rfind("https:", 0) == 0;
    if (overTls && !trustFile_.empty()) {
        struct stat status {};
        ::stat(trustFile_.c_str(), &status);  // the client looks whether the CA file changed
    }
    flight.handle = curl_easy_init();
    if (flight.handle == nullptr) {
        return CURLE_FAILED_INIT;
    }
    CURL* handle = flight.handle;
#if LIBCURL_VERSION_NUM >= 0x075700  // libcurl's CA cache, and the names of its defaults, from 7.87
    if (overTls) {
        const char* file = nullptr;
        const char* directory = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory);
        if (trustFile_.empty() && file != nullptr) {
            trustFile_ = file;
            trustDirectory_ = directory != nullptr ? directory : "";
        }
    }
#endif
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, flight.errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_URL, flight.url.c_str());
    set(CURLOPT_HTTPHEADER, lines_);
    if (!trustFile_.empty()) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
    if (!trustDirectory_.empty() && overTls) {
        set(CURLOPT_SSL_CTX_FUNCTION, twinAddCaDirectory);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory_.data()));
    }
#endif
    if (!keepAlive_) {
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else {
        set(CURLOPT_SHARE, share_);
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    if (overTls) {
        set(CURLOPT_BUFFERSIZE, largeBuffer);
    }
    set(CURLOPT_WRITEFUNCTION, twinBatchBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&flight));
    set(CURLOPT_HEADERFUNCTION, twinBatchHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&flight));
    set(CURLOPT_PRIVATE, static_cast<void*>(&flight));
    if (keepAlive_) {
        set(CURLOPT_PIPEWAIT, 1L);
    }
    if (result == CURLE_OK && curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    }
    return result;
}

std::vector<MultiTwinResponse> MultiTwin::getall(const std::vector<std::string>& urls) {
    std::vector<MultiTwinResponse> responses(urls.size());
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(keptConnections, inFlight_));
    if (keepAlive_) {
        retireDirtyConnections();
    }
    const auto cap = static_cast<size_t>(inFlight_);
    std::vector<std::unique_ptr<Flight>> flights;
    size_t next = 0;
    const auto finish = [&](Flight* flight, CURLcode result) {
        MultiTwinResponse& response = flight->response;
        CURL* handle = flight->handle;
        curl_off_t total = 0;
        curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
        response.code = result;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        const char* effective = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            response.effectiveUrl = effective;
        }
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &response.version);
        const CURLINFO times[] = {CURLINFO_NAMELOOKUP_TIME_T, CURLINFO_CONNECT_TIME_T, CURLINFO_APPCONNECT_TIME_T,
                                  CURLINFO_STARTTRANSFER_TIME_T};
        for (size_t i = 0; i < 4; ++i) {
            curl_easy_getinfo(handle, times[i], &response.times[i]);
        }
        response.times[4] = total;
        long made = 0;
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &made);
        connects_ += made;
        flights.erase(std::find_if(flights.begin(), flights.end(), [&](const auto& f) { return f.get() == flight; }));
    };
    for (;;) {
        while (flights.size() < cap && next < urls.size()) {
            auto flight = std::make_unique<Flight>(next, urls[next], responses[next]);
            ++next;
            const CURLcode started = start(*flight);
            flights.push_back(std::move(flight));
            if (started != CURLE_OK) {
                finish(flights.back().get(), started);
            }
        }
        if (flights.empty()) {
            break;
        }
        int running = 0;
        CURLMcode code = curl_multi_perform(multi_, &running);
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            void* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            auto* flight = static_cast<Flight*>(owner);
            const CURLcode result = message->data.result;
            if (keepAlive_) {
                keepSocketOf(flight->handle);
            }
            curl_multi_remove_handle(multi_, flight->handle);
            finish(flight, result);
        }
        const bool roomForMore = flights.size() < cap && next < urls.size();
        if (code == CURLM_OK && running > 0 && !roomForMore) {
            code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        if (code != CURLM_OK) {
            throw std::runtime_error("the twin's multi handle failed");
        }
    }
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keptConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    return responses;
}

}  // namespace bench
