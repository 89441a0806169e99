// SPDX-License-Identifier: MIT
// The libcurl multi twin (see multi_twin.h): ostrel.cpp's batch, option for option and in the same order.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "kept_sockets.h"
#include "multi_twin.h"
#include "twins.h"

namespace bench {
namespace {

// Fetches a batch of URLs on one thread through one libcurl multi handle, with a fresh easy handle
// for each transfer. getall() keeps a queue for each host, start() sets up a Flight and adds it to
// the multi handle, and libcurl's callbacks then write into that Flight and the response it refers
// to. When a transfer ends, finish copies its figures out and frees it, which can make room for a
// held request. With keep-alive, kept_ follows each socket from openSocket to closeSocket, and
// twinBatchPrerequest asks it before a request is sent again.
constexpr long keptConnections = 5;
constexpr long largeBuffer = 512L * 1024L;
constexpr std::chrono::seconds reportInterval{1};

#if LIBCURL_VERSION_NUM >= 0x075000
// The preprocessor test tells which libcurl this was compiled against, this function which one is
// loaded at run time, and the two can differ. The version packs one byte to a part: 0x075000 is 7,
// 0x50 = 80 and 0, so 7.80.0.
bool prerequestAvailable() {
    static const bool found = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->version_num >= 0x075000;
    }();
    return found;
}
#endif

// The client's requests to one scheme, host and port in a batch, and its key for them.
struct HostSlot {
    // Raised by startOne once a transfer is in the multi handle and lowered by finish, so a start
    // that fails does not count.
    long inFlight = 0;
    // Set at the first answer over HTTP/2 or later and kept for the rest of the batch;
    // hostConnections_ then no longer limits this host.
    bool multiplexed = false;
    // Positions in the batch's URL list, oldest first, waiting for room.
    std::deque<size_t> held;
};

// URLs with equal keys share a HostSlot, so the key drops what does not choose a server (user
// info, path, query) and writes a missing port out. With scheme https and the rest u:p@Host/a, the
// authority is cut to Host and the key ends in host:443, the same as for Host:443/b.
std::string hostKeyOf(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const std::string_view scheme = schemeEnd == std::string_view::npos ? "http" : url.substr(0, schemeEnd);
    std::string_view authority = schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string key;
    // The 8 covers the separator (3) and the longest port added below (4), so the key is allocated
    // once.
    key.reserve(scheme.size() + authority.size() + 8);
    key.append(scheme).append("://").append(authority);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // A colon inside brackets belongs to an IPv6 literal and is no port. In [a::b] the last colon
    // is at 3 and the bracket at 5, so a port is added; in [a::b]:81 the colon at 6 comes after
    // the bracket and the key stays as it is.
    const size_t colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        key += scheme == "https" ? ":443" : ":80";
    }
    return key;
}

size_t twinBatchBody(char* data, size_t size, size_t count, void* userdata);
size_t twinBatchHeader(char* data, size_t size, size_t count, void* userdata);

}  // namespace

// libcurl holds this object's address as callback data and writes into errorBuffer, so a Flight
// must not move while its handle lives; getall() keeps it behind a unique_ptr. The destructor's
// body frees the handle while the buffers still exist, and curl_easy_cleanup ignores a null one.
struct MultiTwin::Flight {
    Flight(size_t position, const std::string& to, MultiTwinResponse& into)
        : index(position), url(to), response(into) {}
    size_t index;
    std::string url;
    MultiTwinResponse& response;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* handle = nullptr;
    bool sized = false;
    bool received = false;
    // The client's guard of libcurl's resends: a GET may go once more where no byte of an answer came.
    MultiTwin* owner = nullptr;
    int attempts = 0;
    bool retried = false;
    bool resendApproved = false;
    bool resendRefused = false;
    long localPort = 0;
    HostSlot* host = nullptr;  // counted in its host's inFlight while it runs
    ~Flight() { curl_easy_cleanup(handle); }

    bool answered() const;
};

#if LIBCURL_VERSION_NUM >= 0x075000
namespace {

// libcurl calls this on a connected socket just before it sends the request. The first call
// passes. A later call with request bytes already written is a resend: the first one passes if
// nothing came back and sets retried, and the next finds retried set and aborts the transfer. A
// later call with nothing written yet is no resend and passes too.
int twinBatchPrerequest(void* userdata, char* /*remoteAddress*/, char* /*localAddress*/, int /*remotePort*/,
                        int localPort) {
    auto* flight = static_cast<MultiTwin::Flight*>(userdata);
    long written = 0;
    curl_easy_getinfo(flight->handle, CURLINFO_REQUEST_SIZE, &written);
    if (flight->attempts++ > 0 && written > 0) {
        if (!flight->resendApproved && (flight->retried || flight->received || flight->answered())) {
            flight->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        flight->retried = true;
        flight->resendApproved = false;
    }
    // Stored only after the checks above, because answered() there must look up the port of the
    // attempt before this one.
    flight->localPort = localPort;
    return CURL_PREREQFUNC_OK;
}

}  // namespace
#endif

namespace {

size_t twinBatchBody(char* data, size_t size, size_t count, void* userdata) {
    auto* flight = static_cast<MultiTwin::Flight*>(userdata);
    const size_t length = size * count;
    flight->received = true;
    if (!flight->sized) {
        flight->sized = true;
        // An unknown length reads as -1 and leaves the body to grow by itself. The reservation
        // stops at 1 GiB (1L << 30), so a huge announced length cannot claim that much memory up
        // front; a longer body still grows in append.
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
    // A status line is already part of an answer, so the flag goes up here too and not only in the
    // body callback.
    flight->received = true;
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
        // Only TLS sessions are shared. The share has no lock callbacks, so the handles that use
        // it must stay on one thread.
        share_ = curl_share_init();
        if (share_ == nullptr || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            throw std::bad_alloc();
        }
    }
}

MultiTwin::~MultiTwin() {
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
    // Closing the kept connections here still calls closeSocket, which uses kept_; that works
    // because members are destroyed only after this body. The share goes after the multi handle
    // whose connections used it, and is null without keep-alive.
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    curl_slist_free_all(lines_);
}

bool MultiTwin::Flight::answered() const {
    return owner->kept_.answered(localPort);
}

// In a batch no transfer is alone: every new connection is registered, none refused.
curl_socket_t MultiTwin::openSocket(void* twin, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* owner = static_cast<MultiTwin*>(twin);
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    // A socket that kept_ does not take is closed at once, and libcurl sees a failed open, so no
    // connection runs unregistered.
    if (socket != CURL_SOCKET_BAD && !owner->kept_.opened(socket)) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

int MultiTwin::closeSocket(void* twin, curl_socket_t socket) {
    // This must come before the close: afterwards the descriptor can no longer be read, and its
    // number may be given to a new socket.
    static_cast<MultiTwin*>(twin)->kept_.closing(socket);
    return ::close(socket);
}

// Returns the first error met, and on an error the handle is not in the multi handle, so the
// caller can free it directly.
CURLcode MultiTwin::start(Flight& flight) {
    // The length 3 is given because the set contains a null character, where a plain C string
    // would end. A null in the URL would also cut it short in the c_str() passed below.
    if (flight.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return CURLE_URL_MALFORMAT;
    }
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
        // The first https flight reads libcurl's default CA paths from its own handle and copies
        // them, since the handle is freed with the flight. Later flights find trustFile_ filled
        // and skip this.
        if (trustFile_.empty() && file != nullptr) {
            trustFile_ = file;
            trustDirectory_ = directory != nullptr ? directory : "";
        }
    }
#endif
    CURLcode result = CURLE_OK;
    // After the first failure the remaining calls do nothing, so result keeps the error that
    // mattered. curl_easy_setopt is variadic and converts nothing, so each value must arrive with
    // the exact type the option expects, hence 1L and the casts.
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
    // Without keep-alive each transfer opens a connection and closes it, with no TLS session
    // reused, and no socket is registered in kept_. getall() therefore calls kept_.keep only under
    // the same flag.
    if (!keepAlive_) {
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else {
        set(CURLOPT_SHARE, share_);
        set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
#if LIBCURL_VERSION_NUM >= 0x075000
        if (prerequestAvailable()) {
            set(CURLOPT_PREREQFUNCTION, twinBatchPrerequest);
            set(CURLOPT_PREREQDATA, static_cast<void*>(&flight));
        }
#endif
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
    // Sized once and never grown: each Flight holds a reference to its element.
    std::vector<MultiTwinResponse> responses(urls.size());
    // the client's beginCall
    kept_.beginCall();
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // During the batch the cache must hold a connection for each transfer in flight: with
    // inFlight_ 64 the limit is 64, with 2 it stays 5. It goes back to 5 at the end.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(keptConnections, inFlight_));
    if (keepAlive_) {
        kept_.retireDirty();
    }
    const auto cap = static_cast<size_t>(inFlight_);
    std::vector<std::unique_ptr<Flight>> flights;
    // HostSlot pointers are kept in flights and in roomAt; an unordered_map does not move its
    // elements when it grows, so they stay valid.
    std::unordered_map<std::string, HostSlot> hosts;
    std::vector<HostSlot*> roomAt;  // hosts that may have room again for a request they hold
    size_t next = 0;
    const auto hasRoom = [&](const HostSlot& host) { return host.multiplexed || host.inFlight < hostConnections_; };
    // Copies the figures out, frees the host's place and destroys the flight, so the pointer is
    // dead afterwards. It also serves flights whose start failed; their host is still null and no
    // count is lowered.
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
        // The four times read above fill positions 0 to 3, and the total goes last.
        response.times[4] = total;
        long made = 0;
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &made);
        connects_ += made;
        if (HostSlot* host = flight->host) {
            --host->inFlight;
            if (!host->held.empty()) {
                roomAt.push_back(host);
            }
        }
        flights.erase(std::find_if(flights.begin(), flights.end(), [&](const auto& f) { return f.get() == flight; }));
    };
    const auto startOne = [&](size_t index, HostSlot& host) {
        auto flight = std::make_unique<Flight>(index, urls[index], responses[index]);
        flight->owner = this;
        const CURLcode started = start(*flight);
        // Stored even when the start failed, so that finish can remove it the same way as one that
        // ran.
        flights.push_back(std::move(flight));
        if (started != CURLE_OK) {
            finish(flights.back().get(), started);
            return;
        }
        flights.back()->host = &host;
        ++host.inFlight;
    };
    auto nextTick = std::chrono::steady_clock::now() + reportInterval;
    for (;;) {
        // First the requests held for a host that has room again, then those not looked at yet.
        while (flights.size() < cap && !roomAt.empty()) {
            HostSlot& host = *roomAt.back();
            // An entry may be out of date or there twice, so it is checked again before use. With
            // a limit of 2 and five URLs to one host, 0 and 1 start and 2 to 4 are held; when 0
            // ends, 2 starts, the host is full again and its entry is dropped.
            if (host.held.empty() || !hasRoom(host)) {
                roomAt.pop_back();
                continue;
            }
            const size_t index = host.held.front();
            host.held.pop_front();
            startOne(index, host);
        }
        while (flights.size() < cap && next < urls.size()) {
            const size_t index = next++;
            HostSlot& host = hosts[hostKeyOf(urls[index])];
            // A URL also queues when others to its host are already held, so that it does not
            // overtake them.
            if (host.held.empty() && hasRoom(host)) {
                startOne(index, host);
            } else {
                host.held.push_back(index);
            }
        }
        if (flights.empty()) {
            break;
        }
        int running = 0;
        CURLMcode code = curl_multi_perform(multi_, &running);
        size_t finished = 0;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            void* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            auto* flight = static_cast<Flight*>(owner);
            // Read before the handle is removed, since libcurl's message is no longer valid after
            // that.
            const CURLcode result = message->data.result;
            ++finished;
            if (keepAlive_) {
                kept_.keep(flight->handle, flight->url.rfind("https:", 0) == 0, result == CURLE_OPERATION_TIMEDOUT);
                HostSlot* host = flight->host;
                if (host != nullptr && !host->multiplexed) {
                    long version = CURL_HTTP_VERSION_NONE;
                    curl_easy_getinfo(flight->handle, CURLINFO_HTTP_VERSION, &version);
                    if (version >= CURL_HTTP_VERSION_2_0) {
                        host->multiplexed = true;
                        // Held requests may now start without waiting for a transfer to end. If
                        // none are held, the start loop drops the entry.
                        roomAt.push_back(host);
                    }
                }
            }
            curl_multi_remove_handle(multi_, flight->handle);
            finish(flight, result);
        }
        // The client's once-a-second look at its flights: without a progress callback or a stall limit it finds
        // nothing to do.
        if (const auto now = std::chrono::steady_clock::now(); now >= nextTick) {
            nextTick = now + reportInterval;
        }
        // After a finished transfer the loop goes round at once, because the free place may take a
        // request that libcurl has yet to be driven for.
        if (code == CURLM_OK && running > 0 && finished == 0) {
            code = waitBeside(multi_, wakeFd_, nextTick);
        }
        if (code != CURLM_OK) {
            throw std::runtime_error("the twin's multi handle failed");
        }
    }
    kept_.retireTimedOut();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, keptConnections);
    return responses;
}

}  // namespace bench
