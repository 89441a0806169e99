// SPDX-License-Identifier: MIT
// Many transfers at once, 1 to 10,000 in flight on one thread: one client's getall() beside plain loops on libcurl's
// multi interface (MultiReference, see scale.h: perform and poll, or socket_action on epoll), each sample in a child
// process of its own.
//
//   ostrel_benchmark scale --url URL --status URL --label TEXT [--http2 on|off] [--counts 1,8,64,1000,10000]
//                          [--rounds N] [--requests N] [--urls N] [--chunk N] [--h2load FILE]
//
// URL is a small file on a server on loopback (nginx's /small.json), STATUS its stub_status page (connections
// accepted, counted around each measured call). --http2 on: one connection to the host (maxhostconnections(1), the
// reference's CURLMOPT_MAX_HOST_CONNECTIONS 1), transfers as streams on it; off: up to N connections at N in flight.
// Each sample is a first call of N that opens the connections, then one call of max(--requests, 2N) requests timed.
// --urls: one getall() of that many URLs (URL?n=I) at --chunk in flight beside the same URLs in calls of --chunk.
// --h2load: a file of "N requests-per-second" lines that h2load measured at the same concurrency, set beside.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <curl/curl.h>

#include "concurrency.h"
#include "measure.h"
#include "ostrel.h"
#include "scale.h"

namespace bench {

// Measures how one client's getall() holds up as more transfers run at once, beside a loop built
// directly on libcurl. That loop, MultiReference, has a fixed set of slots, each with an easy
// handle that serves one URL after another; run() fills idle slots, advance() moves the transfers
// on, and finished slots go back to the idle list. timedCall takes either batcher, since both
// offer getall() and responses with ok(). scaleGets gathers the samples by round and by number in
// flight, then prints the tables and checks the medians against the goals.
struct MultiReference::Slot {
    // Made once and reused, so its options stay set; run() changes only the URL and the PIPEWAIT
    // setting for each transfer.
    CURL* handle = nullptr;
    // Where the current transfer's bytes go. It must be set before the handle joins the multi
    // handle, as the callbacks write through it.
    ReferenceResponse* response = nullptr;
    ReferenceResponse scratch;  // where a dropped response goes, its buffers kept for the next
};

namespace {

using Clock = std::chrono::steady_clock;

size_t referenceBody(char* data, size_t size, size_t count, void* slot) {
    // The callback data is the slot and not the response, so the handle's options can stay the
    // same while run() points the slot at another response.
    static_cast<MultiReference::Slot*>(slot)->response->body.append(data, size * count);
    return size * count;
}

size_t referenceHeader(char* data, size_t size, size_t count, void* slot) {
    static_cast<MultiReference::Slot*>(slot)->response->headers.append(data, size * count);
    return size * count;
}

}  // namespace

MultiReference::MultiReference(long inFlight, long hostConnections, bool socketInterface, long timeoutMs)
    : socketInterface_(socketInterface) {
    // The slots' handles share this list; libcurl keeps the pointer and makes no copy, so it is
    // freed after them.
    lines_ = curl_slist_append(nullptr, "API: vornak");
    multi_ = curl_multi_init();
    if (lines_ == nullptr || multi_ == nullptr) {
        throw std::runtime_error("the reference's multi handle could not be made");
    }
    // In this mode libcurl does no waiting. It reports through watchSocket which sockets to watch
    // and through keepTimeout when it wants to be called next, and advance() acts on both.
    if (socketInterface_) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            throw std::runtime_error("the reference's epoll set could not be made");
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, watchSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, keepTimeout);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    }
    // Lets the connections of the first call stay open for the next one: 1000 in flight keeps up
    // to 1000, 1 in flight keeps 5. With a smaller cache the timed call would have to open
    // connections again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(inFlight, 5L));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections);
#if LIBCURL_VERSION_NUM >= 0x074300
    // libcurl's own default is 100 streams to a connection, which would hold back 1000 transfers
    // on a single HTTP/2 connection. The server's limit still applies.
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, std::max(inFlight, 1L));
#endif
    for (long made = 0; made < inFlight; ++made) {
        auto slot = std::make_unique<Slot>();
        slot->handle = curl_easy_init();
        if (slot->handle == nullptr) {
            throw std::runtime_error("the reference's easy handles could not be made");
        }
        CURL* handle = slot->handle;
        // The slot is on the heap, so this address stays good while slots_ grows and moves its
        // pointers.
        void* data = slot.get();
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines_);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, referenceBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, referenceHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, data);
        curl_easy_setopt(handle, CURLOPT_PRIVATE, data);
        // Ownership passes to slots_ as a raw pointer; the destructor deletes it.
        slots_.push_back(slot.release());
    }
}

MultiReference::~MultiReference() {
    // The easy handles go first, since run() has taken them out of the multi handle by the time it
    // returns. The epoll set is closed last, because libcurl may still call watchSocket while
    // curl_multi_cleanup closes connections.
    for (Slot* slot : slots_) {
        curl_easy_cleanup(slot->handle);
        delete slot;
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(lines_);
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

int MultiReference::watchSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* reference, void* /*assigned*/) {
    auto* self = static_cast<MultiReference*>(reference);
    if (what == CURL_POLL_REMOVE) {
        ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event event{};
    // what can ask for both directions at once, so each bit is tested by itself.
    event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    event.data.fd = socket;
    // libcurl does not say whether the socket is new to the set, so a change is tried first and
    // ENOENT means it must be added. This also covers a descriptor number used again, since the
    // kernel drops a closed socket from the set.
    if (::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
        ::epoll_ctl(self->epoll_, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
}

int MultiReference::keepTimeout(CURLM* /*multi*/, long timeoutMs, void* reference) {
    auto* self = static_cast<MultiReference*>(reference);
    // A negative value means that libcurl wants no timer; advance() tests for that before it looks
    // at due_.
    self->timeoutMs_ = timeoutMs;
    if (timeoutMs >= 0) {
        // Kept as a point in time, so that work done before the next wait counts against it.
        self->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
}

// One turn of the loop, in either mode. The socket mode waits in here, before it acts, while the
// perform mode returns at once and leaves the waiting to run().
CURLMcode MultiReference::advance(int& running) {
    if (!socketInterface_) {
        return curl_multi_perform(multi_, &running);  // the wait is curl_multi_poll's, in run()
    }
    // Up to a second, or until libcurl's timer is due; then every ready socket, and the timer if it is.
    int waitMs = 1000;
    if (timeoutMs_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ -
                                                                                std::chrono::steady_clock::now());
        // With 2500 ms left the wait is 1000, and with a timer 3 ms overdue it is 0. Adding a
        // handle makes libcurl ask for an immediate timer, and that is how new transfers get going
        // in this mode.
        waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
    }
    // At most 256 sockets are served in a turn. The set is level-triggered, so the others are
    // still ready at the next wait.
    epoll_event ready[256];
    const int count = ::epoll_wait(epoll_, ready, 256, waitMs);
    CURLMcode code = CURLM_OK;
    // epoll_wait returns -1 when a signal interrupts it; the loop then does nothing, and the timer
    // below is still looked at.
    for (int i = 0; i < count && code == CURLM_OK; ++i) {
        const int flags = ((ready[i].events & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                          ((ready[i].events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                          ((ready[i].events & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
        code = curl_multi_socket_action(multi_, ready[i].data.fd, flags, &running);
    }
    if (code == CURLM_OK && timeoutMs_ >= 0 && std::chrono::steady_clock::now() >= due_) {
        // Cleared before the call and not after it, since libcurl may set a new timer through
        // keepTimeout during the call, and that one must survive.
        timeoutMs_ = -1;
        code = curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    return code;
}

std::vector<ReferenceResponse> MultiReference::getall(const std::vector<std::string>& urls) {
    std::vector<ReferenceResponse> responses(urls.size());
    run(urls, &responses);
    return responses;
}

size_t MultiReference::getallDropping(const std::vector<std::string>& urls) {
    return run(urls, nullptr);
}

// Returns how many requests failed. With into null, each response goes to its slot's scratch and
// is dropped, so memory does not grow with the number of URLs.
size_t MultiReference::run(const std::vector<std::string>& urls, std::vector<ReferenceResponse>* into) {
    // Reversed so that back() gives the slots in order: with three slots the list is 2, 1, 0 and
    // the first URL takes slot 0. A slot that has just finished is the next one used.
    std::vector<Slot*> idle(slots_.rbegin(), slots_.rend());
    size_t next = 0;
    size_t active = 0;
    size_t failed = 0;
    for (;;) {
        while (!idle.empty() && next < urls.size()) {
            Slot* slot = idle.back();
            const size_t index = next++;
            slot->response = into != nullptr ? &(*into)[index] : &slot->scratch;
            curl_easy_setopt(slot->handle, CURLOPT_URL, urls[index].c_str());
            // Over https a transfer waits to learn whether it can share a connection as a stream.
            // Over plain http it does not wait and may open its own.
            curl_easy_setopt(slot->handle, CURLOPT_PIPEWAIT, urls[index].rfind("https:", 0) == 0 ? 1L : 0L);
            if (curl_multi_add_handle(multi_, slot->handle) != CURLM_OK) {
                // The URL is counted as failed and passed over, while the slot stays idle and is
                // offered the next one.
                slot->response->code = CURLE_FAILED_INIT;
                ++failed;
                continue;
            }
            idle.pop_back();
            ++active;
        }
        // Nothing is running and the loop above found nothing to start, so the batch is done. An
        // empty list of URLs ends here on the first turn.
        if (active == 0) {
            break;
        }
        int running = 0;
        CURLMcode code = advance(running);
        size_t finished = 0;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            void* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            auto* slot = static_cast<Slot*>(owner);
            ReferenceResponse& response = *slot->response;
            // Taken before the handle is removed, since that makes libcurl's message invalid. The
            // removal must in turn come before the slot is idle again, because a handle still in
            // the multi handle cannot be added to it.
            response.code = message->data.result;
            curl_easy_getinfo(slot->handle, CURLINFO_RESPONSE_CODE, &response.status);
            failed += response.ok() ? 0 : 1;
            curl_multi_remove_handle(multi_, slot->handle);
            if (into == nullptr) {
                slot->scratch.body.clear();
                slot->scratch.headers.clear();
            }
            idle.push_back(slot);
            --active;
            ++finished;
        }
        // Waits only when no transfer ended in this turn; otherwise the idle slots should get new
        // URLs first. The socket mode has already waited in advance().
        if (!socketInterface_ && code == CURLM_OK && running > 0 && finished == 0) {
            code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        if (code != CURLM_OK) {
            throw std::runtime_error(std::string("the reference's multi handle failed: ") + curl_multi_strerror(code));
        }
    }
    return failed;
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit now in
// force. It returns 0 when the limit cannot be read, and scaleGets then leaves out each number in
// flight.
long raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back, so that a refused change reports the old limit and not the one asked for.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // No limit is given as 2^30, a number large enough for the comparison in scaleGets and still
    // an ordinary long.
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(limit.rlim_cur);
}

namespace {

double since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

template <typename Responses>
double failures(const Responses& responses) {
    double failed = 0;
    for (const auto& response : responses) {
        failed += response.ok() ? 0 : 1;
    }
    return failed;
}

// nginx's count of accepted connections from its stub_status page, read on a connection of its own (one more).
double acceptedConnections(const std::string& statusUrl) {
    tavrin::Curl reader;
    const std::string page = reader.timeout(10000).get(statusUrl);
    // The marker ends the heading line above the counters and is 9 characters long, newline
    // included. std::stod skips the space after it and stops at the next one: from " 291 291 300"
    // it takes 291, the accepted connections.
    const size_t numbers = page.find("requests\n");
    if (reader.httpStatus != 200 || numbers == std::string::npos) {
        throw std::runtime_error("no stub_status page at " + statusUrl);
    }
    return std::stod(page.substr(numbers + 9));
}

struct Setup {
    std::string url;
    std::string status;
    bool http2 = false;
    // Over HTTP/2 the transfers share one connection; otherwise each transfer in flight may have
    // its own.
    long hostConnections(long inFlight) const { return http2 ? 1 : inFlight; }
};

tavrin::Curl& configure(tavrin::Curl& client, const Setup& setup, long inFlight) {
    client.header("API", "vornak")
        .keepalive(true)
        .maxinflight(inFlight)
        .maxhostconnections(setup.hostConnections(inFlight))
        .timeout(120000);
    return client;
}

// A first call of N opens the connections; then one call of `requests` timed: its rate, CPU time per request, and
// the connections nginx accepted during each.
template <typename Batcher>
Figures timedCall(Batcher& batcher, const Setup& setup, long inFlight, size_t requests) {
    Figures out;
    // This reading includes its own connection, and so does each later one, hence the 1 taken off
    // below. If it gives 100 and the first call opens 8, the next reading is 109 and opened is 109
    // - 100 - 1 = 8. If the timed call opens none, the last reading is 110 and connections is 0.
    const double acceptedFirst = acceptedConnections(setup.status);
    double failed = failures(batcher.getall(std::vector<std::string>(static_cast<size_t>(inFlight), setup.url)));
    const std::vector<std::string> urls(requests, setup.url);
    const double acceptedBefore = acceptedConnections(setup.status);
    out["opened"] = acceptedBefore - acceptedFirst - 1;
    // The status page is read outside the stretch from here to the second CPU reading, so its cost
    // is not charged to the batcher.
    const double cpuBefore = cpuSecondsSoFar();
    const auto started = Clock::now();
    // The responses are kept until the clock has stopped, so checking and freeing them is not
    // timed.
    const auto responses = batcher.getall(urls);
    const double seconds = since(started);
    out["cpu"] = (cpuSecondsSoFar() - cpuBefore) / static_cast<double>(requests);
    out["rate"] = static_cast<double>(requests) / seconds;
    out["connections"] = acceptedConnections(setup.status) - acceptedBefore - 1;
    failed += failures(responses);
    if (failed > 0) {
        // A flag and not a count: one failed request in either call marks the sample.
        out["failed"] = 1;
    }
    return out;
}

// Resident memory per transfer in flight: 2N requests at N in flight, each response dropped as it finishes, after
// one request that opened a connection and parsed the CA bundle; the peak over what was resident before, over N.
Figures clientMemory(const Setup& setup, long inFlight) {
    tavrin::Curl client;
    configure(client, setup, inFlight);
    double failed = client.get(setup.url).empty() ? 1 : 0;
    // Built before the baseline is read, so the request list itself is not charged to the
    // transfers. Twice N makes places be used a second time, as in a longer run.
    std::vector<tavrin::Request> requests(static_cast<size_t>(inFlight) * 2);
    for (tavrin::Request& request : requests) {
        request.url = setup.url;
    }
    // The peak must be reset before it is read as the baseline, or an earlier high point would
    // hide the growth. If the peak then rises by 32 MiB at 1024 in flight, the figure is 32 KiB
    // for each transfer.
    restartPeak();
    const double before = peakResident();
    client.sendall(requests, [&](size_t, tavrin::Response&& response) {
        failed += response.ok() ? 0 : 1;
        return true;
    });
    Figures out{{"perTransfer", (peakResident() - before) / static_cast<double>(inFlight)}};
    if (failed > 0) {
        out["failed"] = 1;
    }
    return out;
}

Figures referenceMemory(const Setup& setup, long inFlight) {
    // The constructor makes its N easy handles ahead of the baseline below, so the figure holds
    // what running transfers add to them.
    MultiReference reference(inFlight, setup.hostConnections(inFlight));
    double failed = failures(reference.getall({setup.url}));
    const std::vector<std::string> urls(static_cast<size_t>(inFlight) * 2, setup.url);
    restartPeak();
    const double before = peakResident();
    failed += static_cast<double>(reference.getallDropping(urls));
    Figures out{{"perTransfer", (peakResident() - before) / static_cast<double>(inFlight)}};
    if (failed > 0) {
        out["failed"] = 1;
    }
    return out;
}

// count URLs in one getall() at chunk in flight, or in calls of chunk each.
Figures manyUrls(const Setup& setup, size_t count, long chunk, bool oneCall) {
    tavrin::Curl client;
    configure(client, setup, chunk);
    // A first call opens the connections, so that both ways of asking start warm.
    double failed = failures(client.getall(std::vector<std::string>(static_cast<size_t>(chunk), setup.url)));
    std::vector<std::string> urls;
    urls.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The query makes each URL different while the path stays the same.
        urls.push_back(setup.url + "?n=" + std::to_string(i));
    }
    const double cpuBefore = cpuSecondsSoFar();
    const auto started = Clock::now();
    if (oneCall) {
        failed += failures(client.getall(urls));
    } else {
        // Must be above zero, or the loop below would not advance. With 150 URLs and a chunk of 64
        // the calls take 0 to 63, 64 to 127 and 128 to 149; std::min shortens the last one.
        // Copying each slice is part of the time measured.
        const auto step = static_cast<size_t>(chunk);
        for (size_t first = 0; first < count; first += step) {
            const auto from = urls.begin() + static_cast<std::ptrdiff_t>(first);
            const auto to = urls.begin() + static_cast<std::ptrdiff_t>(std::min(count, first + step));
            failed += failures(client.getall(std::vector<std::string>(from, to)));
        }
    }
    const double seconds = since(started);
    Figures out{{"rate", static_cast<double>(count) / seconds},
                {"cpu", (cpuSecondsSoFar() - cpuBefore) / static_cast<double>(count)}};
    if (failed > 0) {
        out["failed"] = 1;
    }
    return out;
}

std::vector<long> countsOf(const std::string& text) {
    std::vector<long> counts;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) {
        size_t used = 0;
        long count = 0;
        try {
            count = std::stol(word, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // std::stol stops at the first character it cannot use, so for "8x" used is 1 against a
        // size of 2. An empty word leaves used equal to its size, 0, and is caught by the second
        // test, as are zero and negative numbers. A number too large for a long throws and leaves
        // used at 0.
        if (used != word.size() || count <= 0) {
            throw std::invalid_argument("option '--counts' takes whole numbers separated by commas, not '" + text +
                                        "'");
        }
        counts.push_back(count);
    }
    return counts;
}

std::map<long, double> peerRates(const std::string& path) {
    std::map<long, double> rates;
    if (path.empty()) {
        return rates;
    }
    std::ifstream in(path);
    long count = 0;
    // Reading stops at the first thing that is not a number, and a later line for the same count
    // replaces the earlier one. A file that cannot be opened gives an empty map, and the tables
    // then show a dash.
    for (double rate = 0; in >> count >> rate;) {
        rates[count] = rate;
    }
    return rates;
}

std::string number(double value, const char* format) {
    // snprintf cuts longer text to fit; the format must take exactly one double.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* met(bool yes) {
    return yes ? "yes" : "NO";
}

}  // namespace

// Each round takes one sample of every kind before the next round starts, so a slow spell of the
// machine touches the samples that are compared with each other alike.
void scaleGets(const Args& args) {
    Setup setup;
    setup.url = args.text("url");
    setup.status = args.text("status");
    setup.http2 = args.text("http2", "off") == "on";
    const std::string label = args.text("label");
    const int rounds = static_cast<int>(args.whole("rounds", "5"));
    const auto least = static_cast<size_t>(args.whole("requests", "4000"));
    const auto urlCount = static_cast<size_t>(args.whole("urls", "20000"));
    const long chunk = args.whole("chunk", "64");
    const std::map<long, double> h2load = peerRates(args.text("h2load", ""));
    // A transfer in flight holds a socket over HTTP/1.1; libcurl, the resolver and the process hold a few more.
    const long descriptors = raiseDescriptorLimit();
    std::vector<long> counts;
    for (const long count : countsOf(args.text("counts", "1,8,64,1000,10000"))) {
        // 1000 in flight over HTTP/1.1 needs 1064, while over HTTP/2 any count needs 65. A count
        // above the limit is reported and left out, and the rest still run.
        const long needed = (setup.http2 ? 1 : count) + 64;
        if (needed > descriptors) {
            std::printf("  %ld in flight left out: it needs about %ld descriptors, and RLIMIT_NOFILE allows %ld\n",
                        count, needed, descriptors);
            continue;
        }
        counts.push_back(count);
    }
    // The vectors below are indexed by position in counts, not by the number in flight.
    const size_t kinds = counts.size();
    // Per kind of batcher and per N, one sample a round.
    struct Series {
        const char* name;
        std::vector<std::vector<double>> rate, cpu, opened, connections, memory;
    };
    Series series[3] = {{"client getall()", {}, {}, {}, {}, {}},
                        {"libcurl multi reference (perform + poll)", {}, {}, {}, {}, {}},
                        {"libcurl socket reference (socket_action + epoll)", {}, {}, {}, {}, {}}};
    for (Series& one : series) {
        // One inner vector for each count must exist before the rounds push samples into it.
        for (auto* figure : {&one.rate, &one.cpu, &one.opened, &one.connections, &one.memory}) {
            figure->resize(kinds);
        }
    }
    std::vector<double> sequential;
    std::vector<std::vector<double>> versusMulti(kinds), versusSocket(kinds), overSequential(kinds);
    std::vector<double> oneCall, inChunks, oneVersusChunks, oneCallCpu, chunksCpu;
    // With 4000 as the least, 64 in flight runs 4000 requests and 10,000 runs 20,000, so each
    // place is filled at least twice on average.
    const auto requestsAt = [&](long count) { return std::max(least, static_cast<size_t>(count) * 2); };
    const size_t sequentialRequests = std::max<size_t>(least / 2, 500);
    for (int round = 0; round < rounds; ++round) {
        const double alone = inChild("sequential gets",
                                     [&] { return sequentialGets(setup.url, sequentialRequests); })["rate"];
        sequential.push_back(alone);
        for (size_t n = 0; n < kinds; ++n) {
            const long count = counts[n];
            const size_t requests = requestsAt(count);
            // A braced list is evaluated from left to right, so the three samples run one after
            // another and do not compete for the machine. The order must match series: client,
            // perform and poll, then epoll.
            Figures taken[3] = {inChild(series[0].name,
                                        [&] {
                                            tavrin::Curl batcher;
                                            configure(batcher, setup, count);
                                            return timedCall(batcher, setup, count, requests);
                                        }),
                                inChild(series[1].name,
                                        [&] {
                                            MultiReference batcher(count, setup.hostConnections(count));
                                            return timedCall(batcher, setup, count, requests);
                                        }),
                                inChild(series[2].name, [&] {
                                    MultiReference batcher(count, setup.hostConnections(count), true);
                                    return timedCall(batcher, setup, count, requests);
                                })};
            for (size_t kind = 0; kind < 3; ++kind) {
                series[kind].rate[n].push_back(taken[kind]["rate"]);
                // Seconds to microseconds: 0.00002 s for a request is stored as 20.
                series[kind].cpu[n].push_back(taken[kind]["cpu"] * 1e6);
                series[kind].opened[n].push_back(taken[kind]["opened"]);
                series[kind].connections[n].push_back(taken[kind]["connections"]);
            }
            // Each ratio pairs samples from the same round, and the medians are later taken over
            // these ratios, not over the rates.
            versusMulti[n].push_back(taken[0]["rate"] / taken[1]["rate"]);
            versusSocket[n].push_back(taken[0]["rate"] / taken[2]["rate"]);
            overSequential[n].push_back(taken[0]["rate"] / alone);
            if (round == 0) {  // one sample: memory counts hardly vary
                // Only the first two kinds get a memory figure. The third kind's vectors stay
                // empty, and the table below does not read them.
                series[0].memory[n].push_back(
                    inChild("client memory", [&] { return clientMemory(setup, count); })["perTransfer"] / 1024);
                series[1].memory[n].push_back(
                    inChild("reference memory", [&] { return referenceMemory(setup, count); })["perTransfer"] / 1024);
            }
        }
        const Figures one = inChild("one call", [&] { return manyUrls(setup, urlCount, chunk, true); });
        const Figures chunks = inChild("calls of chunk", [&] { return manyUrls(setup, urlCount, chunk, false); });
        // at() throws if the child returned no such figure, where operator[] would not compile on
        // a const map.
        oneCall.push_back(one.at("rate"));
        inChunks.push_back(chunks.at("rate"));
        oneVersusChunks.push_back(one.at("rate") / chunks.at("rate"));
        oneCallCpu.push_back(one.at("cpu") * 1e6);
        chunksCpu.push_back(chunks.at("cpu") * 1e6);
    }

    std::printf(
        "%s: small GETs (~250-byte JSON) from nginx on loopback, keep-alive on, %d rounds, each sample a child\n"
        "process of its own; medians [least, greatest]; ratios taken within a round. RLIMIT_NOFILE %ld.\n",
        label.c_str(), rounds, descriptors);
    std::printf("  one client, get() in a loop (its sequential keep-alive rate, %zu requests a sample): %s req/s\n",
                sequentialRequests, spread(sequential, 0).c_str());
    std::printf("\nRequests per second, a call of `requests` at N in flight after a first call of N:\n\n"
                "| N in flight | requests | %s | %s | %s | h2load |\n|---|---|---|---|---|---|\n",
                series[0].name, series[1].name, series[2].name);
    for (size_t n = 0; n < kinds; ++n) {
        const auto peer = h2load.find(counts[n]);
        // A rate of zero counts as no measurement, so the table shows a dash instead of a ratio of
        // 0.
        const bool hasPeer = peer != h2load.end() && peer->second > 0;
        std::printf("| %ld | %zu | %s | %s | %s | %s |\n", counts[n], requestsAt(counts[n]),
                    spread(series[0].rate[n], 0).c_str(), spread(series[1].rate[n], 0).c_str(),
                    spread(series[2].rate[n], 0).c_str(), hasPeer ? number(peer->second, "%.0f").c_str() : "-");
    }
    std::printf("\n| N in flight | client / multi reference | client / socket reference | client / sequential | h2load "
                "/ multi reference | h2load / client | connections opened by the first call, client / multi / socket "
                "| by the timed call |\n|---|---|---|---|---|---|---|---|\n");
    for (size_t n = 0; n < kinds; ++n) {
        const auto peer = h2load.find(counts[n]);
        const bool hasPeer = peer != h2load.end() && peer->second > 0;
        std::string opened;
        std::string connections;
        for (size_t kind = 0; kind < 3; ++kind) {
            opened += (kind == 0 ? "" : " / ") + number(median(series[kind].opened[n]), "%.0f");
            connections += (kind == 0 ? "" : " / ") + number(median(series[kind].connections[n]), "%.0f");
        }
        std::printf("| %ld | %s | %s | %s | %s | %s | %s | %s |\n", counts[n], spread(versusMulti[n], 3).c_str(),
                    spread(versusSocket[n], 3).c_str(), spread(overSequential[n], 2).c_str(),
                    hasPeer ? number(peer->second / median(series[1].rate[n]), "%.2fx").c_str() : "-",
                    hasPeer ? number(peer->second / median(series[0].rate[n]), "%.2fx").c_str() : "-", opened.c_str(),
                    connections.c_str());
    }
    std::printf(
        "\nCPU time per request (getrusage, user + system, over the timed call) and peak resident memory per "
        "transfer in\nflight (VmHWM over VmRSS before a call of 2N at N in flight that drops each response as it"
        " finishes, / N;\none sample; the socket reference holds what the multi reference does):\n\n| N in flight | "
        "client CPU us/request | multi reference | socket reference | client KiB per transfer in flight | "
        "reference KiB per transfer in flight |\n|---|---|---|---|---|---|\n");
    for (size_t n = 0; n < kinds; ++n) {
        std::printf("| %ld | %s | %s | %s | %s | %s |\n", counts[n], spread(series[0].cpu[n], 1).c_str(),
                    spread(series[1].cpu[n], 1).c_str(), spread(series[2].cpu[n], 1).c_str(),
                    number(median(series[0].memory[n]), "%.1f").c_str(),
                    number(median(series[1].memory[n]), "%.1f").c_str());
    }
    std::printf(
        "\n%zu URLs (URL?n=I), %ld in flight: one getall() %s req/s (CPU %s us/request); the same URLs in calls "
        "of %ld: %s req/s\n(CPU %s us/request); one call / calls: %s\n",
        urlCount, chunk, spread(oneCall, 0).c_str(), spread(oneCallCpu, 1).c_str(), chunk, spread(inChunks, 0).c_str(),
        spread(chunksCpu, 1).c_str(), spread(oneVersusChunks, 3).c_str());

    // The goals, from the medians.
    bool everyN = kinds > 0;
    for (size_t n = 0; n < kinds; ++n) {
        // One count below 0.95 fails the goal for all of them. With no counts left the flag starts
        // false, and the verdict is NO.
        everyN = everyN && median(versusMulti[n]) >= 0.95;
    }
    std::printf("\nTargets (%s)\n  client >= 0.95x the multi reference at every N: %s (", label.c_str(), met(everyN));
    for (size_t n = 0; n < kinds; ++n) {
        std::printf("%s%ld: %.3fx", n == 0 ? "" : ", ", counts[n], median(versusMulti[n]));
    }
    std::printf("; beside the socket reference: ");
    for (size_t n = 0; n < kinds; ++n) {
        std::printf("%s%ld: %.3fx", n == 0 ? "" : ", ", counts[n], median(versusSocket[n]));
    }
    std::printf(")\n");
    // This goal is printed only when 64 itself was measured; a nearby count does not stand in for
    // it.
    const auto at = std::find(counts.begin(), counts.end(), 64L);
    if (at != counts.end()) {
        const double x = median(overSequential[static_cast<size_t>(at - counts.begin())]);
        std::printf("  64 in flight >= 5x the sequential keep-alive rate: %.2fx: %s\n", x, met(x >= 5));
    }
    double flat[3][2] = {{1e300, 0}, {1e300, 0}, {1e300, 0}};  // least and greatest from 64 in flight on
    size_t flatCounts = 0;
    for (size_t n = 0; n < kinds; ++n) {
        if (counts[n] < 64) {
            continue;
        }
        ++flatCounts;
        for (size_t kind = 0; kind < 3; ++kind) {
            // The start value of 1e300 gives way to the first real median, and the 0 beside it
            // does the same for the greatest.
            flat[kind][0] = std::min(flat[kind][0], median(series[kind].cpu[n]));
            flat[kind][1] = std::max(flat[kind][1], median(series[kind].cpu[n]));
        }
    }
    // One count alone would give a ratio of exactly 1 and pass without showing anything, so two
    // are needed. Medians of 20, 22 and 23 us give 23 / 20 = 1.15, which is within 1.2.
    if (flatCounts > 1) {
        std::printf("  CPU time per request flat within 1.2x from 64 in flight on: greatest / least %.2fx: %s (the "
                    "multi reference: %.2fx, the socket reference: %.2fx)\n",
                    flat[0][1] / flat[0][0], met(flat[0][1] / flat[0][0] <= 1.2), flat[1][1] / flat[1][0],
                    flat[2][1] / flat[2][0]);
    }
    std::printf("  %zu URLs in one call within 0.95x of calls of %ld: %.3fx: %s\n", urlCount, chunk,
                median(oneVersusChunks), met(median(oneVersusChunks) >= 0.95));
}

}  // namespace bench
