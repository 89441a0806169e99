// SPDX-License-Identifier: MIT
// Bodies streamed to a sink, the progress figures, the caller's ways of stopping a transfer, and cancel() from
// another thread in every phase of a call: each stopped transfer must end its connection and leave the client
// as good as new.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "black_hole.h"
#include "certificates.h"
#include "hung_lookup.h"
#include "libcurl_expectations.h"
#include "loopback_listener.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"

using ostrel_test::BlackHoleListener;
using ostrel_test::CountingServer;
using ostrel_test::Hole;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::PhaseTimes;
using tavrin::Progress;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

using ostrel_test::bringLoopbackUp;

namespace {

using Clock = std::chrono::steady_clock;

// A call that stalls waits this long unless cancelled: far past what a cancel may take.
constexpr long callLimitMs = 20000;
// How long after a stall begins the other thread cancels.
constexpr auto cancelDelay = 250ms;
// A cancelled call returns within this of cancel(): an upper bound against a call that waits out its limit, wide
// enough for valgrind on a loaded machine. How soon a cancel is seen is CancelWakesTheCall's to show.
constexpr auto promptly = 10s;
// What a stalling server waits for before it gives up on its own: longer than the call's limit.
constexpr auto stallHold = 30s;
constexpr auto waitLimit = 10s;

constexpr std::size_t announcedSize = 1024 * 1024;  // what a stalling response says its body is
constexpr std::size_t partSize = 64 * 1024;         // what of it arrives before the stall

// Bytes of every value, NUL, CR and LF included, never repeating at a short period: a piece lost, doubled or
// out of place shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

std::string chunked(const std::string& body) {
    static const std::size_t sizes[] = {1, 7, 4096, 16385, 3, 40000};
    std::string encoded;
    std::size_t at = 0;
    for (std::size_t turn = 0; at < body.size(); ++turn) {
        const std::size_t size = std::min(sizes[turn % std::size(sizes)], body.size() - at);
        std::ostringstream hex;
        hex << std::hex << size;
        encoded += hex.str() + "\r\n" + body.substr(at, size) + "\r\n";
        at += size;
    }
    return encoded + "0\r\n\r\n";
}

std::string stallingHead() {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announcedSize) + "\r\n\r\n";
}

// Sends the head and the first partSize bytes of a large body, then nothing until the client leaves.
Script stallMidBody() {
    return Script().send(stallingHead() + pattern(partSize)).holdOpen(stallHold);
}

// What the server plays for the call after a stopped one, on a connection of its own.
Script answerNext() {
    return httpResponse(200, "OK", "next");
}

long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Reads each request to the end of its body (by its Content-Length), then answers with how many body bytes
// came: an upload is only done when the server has it all.
class BodyCountingServer {
public:
    BodyCountingServer() : thread_([this] { serve(); }) {}
    ~BodyCountingServer() {
        listener_.stop();
        thread_.join();
    }
    BodyCountingServer(const BodyCountingServer&) = delete;
    BodyCountingServer& operator=(const BodyCountingServer&) = delete;

    std::string url(const std::string& path = "/") const { return listener_.url(false, path); }

private:
    void serve() {
        for (int socket; (socket = listener_.accept()) >= 0;) {
            const ostrel_test::ServerConnection connection(socket, 5000);
            std::string received;
            char buffer[64 * 1024];
            std::size_t headEnd = std::string::npos;
            std::size_t length = 0;
            for (;;) {
                if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
                    std::string head = received.substr(0, headEnd);
                    for (char& c : head) {
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    }
                    const std::size_t field = head.find("\r\ncontent-length:");
                    length = field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
                }
                if (headEnd != std::string::npos && received.size() - headEnd - 4 >= length) {
                    break;
                }
                const long got = connection.read(buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                received.append(buffer, static_cast<std::size_t>(got));
            }
            const std::size_t bodyBytes = headEnd == std::string::npos ? 0 : received.size() - headEnd - 4;
            const std::string answer = httpResponse(200, "OK", std::to_string(bodyBytes));
            connection.write(answer.data(), answer.size());
        }
    }

    ostrel_test::LoopbackListener listener_;
    std::thread thread_;
};

// Calls cancel() from a thread of its own, the way a caller's other thread would: once ready() holds (checked
// every few milliseconds for at most waitLimit; without it at once) and then delay more. Joined on destruction.
class Canceller {
public:
    explicit Canceller(Curl& client, std::function<bool()> ready = {}, std::chrono::milliseconds delay = cancelDelay)
        : thread_([this, &client, ready = std::move(ready), delay] {
              const auto giveUp = Clock::now() + waitLimit;
              while (ready && !ready() && Clock::now() < giveUp) {
                  std::this_thread::sleep_for(2ms);
              }
              readyInTime_.store(!ready || ready());
              std::this_thread::sleep_for(delay);
              cancelledAt_.store(Clock::now().time_since_epoch().count());
              client.cancel();
          }) {}
    ~Canceller() { join(); }
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool readyInTime() const { return readyInTime_.load(); }
    bool cancelled() const { return cancelledAt_.load() != 0; }
    // Milliseconds from cancel() to then; far more than promptly when cancel() has not been called.
    long millisecondsUntil(Clock::time_point then) const {
        if (!cancelled()) {
            return 1000L * 1000;
        }
        return millisecondsBetween(Clock::time_point(Clock::duration(cancelledAt_.load())), then);
    }

private:
    std::atomic<bool> readyInTime_{false};
    std::atomic<Clock::rep> cancelledAt_{0};
    std::thread thread_;
};

void expectCancelled(const Response& response) {
    EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK) << response.curlError;
    EXPECT_EQ(response.errorKind, tavrin::error_kind::stopped);
    EXPECT_EQ(response.curlError, "cancelled by cancel()");
}

std::string withKeepalive(const std::string& name, bool keep) {
    return name + (keep ? "_KeptConnections" : "_OwnConnections");
}

// ---------------------------------------------------------------------------------------------------------------
// A sink gets the body as it arrives, byte for byte, and the Response keeps none of it.

struct SinkCase {
    const char* name;
    std::vector<Script> scripts;  // one per connection
    std::string body;             // what the sink must be given, in all
    const char* method;           // GET goes through fetch(url, sink), the others through send()
    long redirects = 0;
};

TEST(StreamSink, GetsTheWholeBodyByteExactAndTheResponseHoldsNone) {
    const std::string large = pattern(1024 * 1024 + 17);
    const std::string small = pattern(3000);
    const SinkCase cases[] = {
        {"with Content-Length", {httpResponse(200, "OK", large)}, large, "GET"},
        {"without Content-Length, ended by the close",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large},
         large,
         "GET"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(large)}, large, "GET"},
        {"empty", {httpResponse(200, "OK", "")}, "", "GET"},
        {"the answer to a POST", {httpResponse(200, "OK", small)}, small, "POST"},
        // A followed redirect's own body answers nothing: only the final body reaches the sink.
        {"after a redirect",
         {Script("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
                 "redirect body!"),
          httpResponse(200, "OK", small)},
         small,
         "GET",
         1},
    };
    for (const SinkCase& sinkCase : cases) {
        SCOPED_TRACE(sinkCase.name);
        ScriptedServer server(sinkCase.scripts);
        Curl client;
        client.timeout(callLimitMs).followredirects(sinkCase.redirects);
        std::string streamed;
        std::size_t pieces = 0;
        std::size_t largestPiece = 0;
        const tavrin::BodySink sink = [&](std::string_view piece) {
            streamed.append(piece.data(), piece.size());
            pieces += piece.empty() ? 0 : 1;
            largestPiece = std::max(largestPiece, piece.size());
            return true;
        };
        Response response;
        if (std::string(sinkCase.method) == "GET") {
            response = client.fetch(server.url(), sink);
        } else {
            Request request;
            request.method = sinkCase.method;
            request.url = server.url();
            request.body = "asked";
            request.sink = sink;
            response = client.send(request);
        }
        EXPECT_TRUE(response.ok()) << response.curlError;
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_TRUE(streamed == sinkCase.body)
            << "the sink got " << streamed.size() << " bytes of " << sinkCase.body.size();
        EXPECT_TRUE(response.body.empty()) << response.body.size() << " bytes kept in the Response as well";
        EXPECT_EQ(response.redirectCount, sinkCase.redirects);
        if (sinkCase.body.size() > CURL_MAX_WRITE_SIZE) {
            // Streamed: many bounded pieces, never the body in one.
            EXPECT_GT(pieces, 1U);
            EXPECT_LE(largestPiece, static_cast<std::size_t>(CURL_MAX_WRITE_SIZE));
        }
    }
}

// A followed redirect's body stays out of the sink however its Location spells the scheme: HTTP and http are one
// scheme (RFC 3986 3.1).
class RedirectIntoASink : public ::testing::TestWithParam<const char*> {};

TEST_P(RedirectIntoASink, OnlyTheFinalBodyIsStreamed) {
    ScriptedServer target({httpResponse(200, "OK", "the final body")});
    const std::string path = target.url("/final").substr(std::string("http").size());  // "://127.0.0.1:port/final"
    ScriptedServer redirecting(
        {httpResponse(302, "Found", "the redirect's body", {std::string("Location: ") + GetParam() + path})});
    Curl client;
    client.timeout(callLimitMs).followredirects(1);
    std::string streamed;
    const Response response = client.fetch(redirecting.url(), [&](std::string_view piece) {
        streamed.append(piece.data(), piece.size());
        return true;
    });
    EXPECT_TRUE(response.ok()) << response.curlError;
    EXPECT_EQ(response.redirectCount, 1);
    EXPECT_EQ(streamed, "the final body");
}

INSTANTIATE_TEST_SUITE_P(StreamSink, RedirectIntoASink, ::testing::Values("http", "HTTP", "Http"),
                         [](const auto& testCase) { return std::string(testCase.param) + "Scheme"; });

// ---------------------------------------------------------------------------------------------------------------
// Progress: the last figures are the whole transfer's, downloads and uploads alike.

struct ProgressCase {
    const char* name;
    std::string response;  // what the server sends; empty: the upload server answers
    const char* method;
    std::size_t uploadSize;
    bool sink;
    std::size_t received;  // the last figures the callback must see
    curl_off_t expected;   // 0 where no Content-Length came
};

TEST(Progress, LastFiguresAreTheWholeBodySizes) {
    constexpr std::size_t size = 256 * 1024 + 5;
    const std::string body = pattern(size);
    const auto answerSize = std::to_string(size).size();  // the upload server answers with the count
    const ProgressCase cases[] = {
        {"GET with Content-Length", httpResponse(200, "OK", body), "GET", 0, false, size, size},
        {"GET with Content-Length into a sink", httpResponse(200, "OK", body), "GET", 0, true, size, size},
        {"GET ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, "GET", 0, false, size, 0},
        {"GET chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body), "GET", 0, false, size,
         0},
        {"PUT", "", "PUT", size, false, answerSize, static_cast<curl_off_t>(answerSize)},
        {"POST", "", "POST", size, false, answerSize, static_cast<curl_off_t>(answerSize)},
        {"POST into a sink", "", "POST", size, true, answerSize, static_cast<curl_off_t>(answerSize)},
    };
    for (const ProgressCase& progressCase : cases) {
        SCOPED_TRACE(progressCase.name);
        BodyCountingServer uploads;
        ScriptedServer downloads({Script(progressCase.response)});
        const std::string url = progressCase.response.empty() ? uploads.url() : downloads.url();
        std::vector<Progress> seen;
        Curl client;
        client.timeout(callLimitMs).progress([&](const Progress& now) {
            seen.push_back(now);
            return true;
        });
        Request request;
        request.method = progressCase.method;
        request.url = url;
        request.body = pattern(progressCase.uploadSize);
        std::string streamed;
        if (progressCase.sink) {
            request.sink = [&](std::string_view piece) {
                streamed.append(piece.data(), piece.size());
                return true;
            };
        }
        const Response response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.curlError;
        if (progressCase.uploadSize > 0) {
            EXPECT_EQ((progressCase.sink ? streamed : response.body), std::to_string(progressCase.uploadSize))
                << "the server did not get the whole upload";
        }
        ASSERT_FALSE(seen.empty());
        const Progress& last = seen.back();
        EXPECT_EQ(last.received, static_cast<curl_off_t>(progressCase.received));
        EXPECT_EQ(last.expected, progressCase.expected);
        EXPECT_EQ(last.sent, static_cast<curl_off_t>(progressCase.uploadSize));
        EXPECT_EQ(last.toSend, static_cast<curl_off_t>(progressCase.uploadSize));
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_LE(seen[i - 1].received, seen[i].received) << "report " << i;
            EXPECT_LE(seen[i - 1].sent, seen[i].sent) << "report " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The caller stops a transfer from its sink or its progress callback, by returning false or by throwing: the
// transfer and its connection end, nothing is called after, and the same client's next call works.

struct StoppedByCaller : std::runtime_error {
    StoppedByCaller() : std::runtime_error("stopped by the caller") {}
};

enum class StopFrom { sink, progressDownload, progressUpload, progressDownloadOfGet };

struct CallerStop {
    const char* name;
    StopFrom from;
    bool throws;
    CURLcode code;      // where it does not throw
    const char* error;  // where it does not throw
};

const CallerStop callerStops[] = {
    {"SinkReturnsFalse", StopFrom::sink, false, CURLE_WRITE_ERROR, "the body's sink stopped the transfer"},
    {"ProgressReturnsFalseMidBody", StopFrom::progressDownload, false, CURLE_ABORTED_BY_CALLBACK,
     "the progress callback stopped the transfer"},
    {"ProgressReturnsFalseMidUpload", StopFrom::progressUpload, false, CURLE_ABORTED_BY_CALLBACK,
     "the progress callback stopped the transfer"},
    {"SinkThrows", StopFrom::sink, true, CURLE_OK, ""},
    {"ProgressThrowsMidBody", StopFrom::progressDownload, true, CURLE_OK, ""},
    {"ProgressThrowsMidUpload", StopFrom::progressUpload, true, CURLE_OK, ""},
    {"ProgressThrowsInAGet", StopFrom::progressDownloadOfGet, true, CURLE_OK, ""},
};

void PrintTo(const CallerStop& stop, std::ostream* out) {
    *out << stop.name;
}

class CallerStops : public ::testing::TestWithParam<std::tuple<CallerStop, bool>> {};

TEST_P(CallerStops, EndTheTransferAndItsConnection) {
    const CallerStop& stop = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    const bool upload = stop.from == StopFrom::progressUpload;
    // The upload's server reads the request and never answers; the download's stalls after part of the body.
    ScriptedServer server({upload ? Script().holdOpen(stallHold) : stallMidBody(), answerNext()});
    Curl client;
    client.timeout(callLimitMs).keepalive(keep);
    std::size_t calls = 0;  // to the callback that stops, from the moment it stops
    std::string streamed;   // what the sink was given
    const auto stopNow = [&] {
        ++calls;
        if (stop.throws) {
            throw StoppedByCaller();
        }
        return false;
    };
    Request request;
    request.url = server.url();
    if (stop.from == StopFrom::sink) {
        request.sink = [&](std::string_view piece) {
            if (calls > 0) {
                ++calls;
                return false;
            }
            streamed.append(piece.data(), piece.size());
            return stopNow();
        };
    } else {
        client.progress([&](const Progress& now) {
            if (calls > 0) {
                ++calls;
                return false;
            }
            return (upload ? now.sent : now.received) > 0 ? stopNow() : true;
        });
    }
    if (upload) {
        request.method = "PUT";
        request.body = pattern(announcedSize);
    }

    if (stop.throws) {
        if (stop.from == StopFrom::progressDownloadOfGet) {
            EXPECT_THROW(client.get(request.url), StoppedByCaller);
            // The client's fields tell of the stopped transfer before the exception goes on.
            EXPECT_EQ(client.curlStatus, CURLE_ABORTED_BY_CALLBACK);
        } else {
            EXPECT_THROW(client.send(request), StoppedByCaller);
        }
    } else {
        const Response response = client.send(request);
        EXPECT_EQ(response.curlStatus, stop.code) << response.curlError;
        EXPECT_EQ(response.errorKind, tavrin::error_kind::stopped);
        EXPECT_EQ(response.curlError, stop.error);
        if (!upload) {
            EXPECT_EQ(response.httpStatus, 200);
        }
        if (stop.from == StopFrom::sink) {
            EXPECT_TRUE(response.body.empty());
        } else {
            EXPECT_LE(response.body.size(), partSize);
            EXPECT_TRUE(response.body == pattern(response.body.size())) << "the part kept is not what was sent";
        }
    }
    EXPECT_EQ(calls, 1U) << "called again after it stopped the transfer";
    if (stop.from == StopFrom::sink) {
        EXPECT_FALSE(streamed.empty());
        EXPECT_TRUE(streamed == pattern(streamed.size()));
    }
    // The client closed the stopped connection, kept connections or not: the server's side of it has ended.
    EXPECT_TRUE(server.waitUntilServed(1, waitLimit)) << "the stopped transfer's connection is still open";

    client.progress({});
    const Response next = client.fetch(server.url("/next"));
    EXPECT_TRUE(next.ok()) << next.curlError;
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connectionCount(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Stream, CallerStops, ::testing::Combine(::testing::ValuesIn(callerStops), ::testing::Bool()),
                         [](const auto& testCase) {
                             return withKeepalive(std::get<0>(testCase.param).name, std::get<1>(testCase.param));
                         });

// ---------------------------------------------------------------------------------------------------------------
// cancel() from another thread, in each phase a call can hang in. Each call here would wait out its whole 20 s
// limit; cancelled, it returns within 2 s of cancel(), and the same client's next call works.

// Takes connections and reads what arrives without ever sending a byte: a TLS client waits for a ServerHello
// that never comes.
class SilentServer {
public:
    SilentServer() : thread_([this] { serve(); }) {}
    ~SilentServer() {
        listener_.stop();
        thread_.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url(bool tls) const { return listener_.url(tls, "/"); }
    // What arrived first on the first connection.
    std::string firstBytes() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }
    // Waits until the client has closed the first connection; false if the limit passed first.
    bool waitUntilLeft(std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return left_; });
    }

private:
    void serve() {
        for (int socket; (socket = listener_.accept()) >= 0;) {
            pollfd watched[2] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
            char buffer[16 * 1024];
            bool gone = false;
            while (!gone && ::poll(watched, 2, static_cast<int>(std::chrono::milliseconds(stallHold).count())) > 0 &&
                   watched[1].revents == 0) {
                const ssize_t got = ::read(socket, buffer, sizeof buffer);
                gone = got <= 0;
                const std::lock_guard<std::mutex> lock(mutex_);
                if (got > 0 && first_.empty()) {
                    first_.assign(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(socket);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                left_ = left_ || gone;
            }
            changed_.notify_all();
        }
    }

    ostrel_test::LoopbackListener listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string first_;
    bool left_ = false;
    std::thread thread_;
};

enum class Ready { helloSent, requested, partArrived };

struct Stall {
    const char* name;
    bool https;           // to a server that never answers the ClientHello
    std::size_t partial;  // body bytes that arrive before the stall
    bool sink;
    Ready ready;      // when the stall has begun
    long httpStatus;  // what the cancelled Response reports
};

const Stall stalls[] = {
    {"TlsHandshakeNeverAnswered", true, 0, false, Ready::helloSent, 0},
    {"RequestNeverAnswered", false, 0, false, Ready::requested, 0},
    {"MidBody", false, partSize, false, Ready::partArrived, 200},
    {"MidBodyIntoASink", false, partSize, true, Ready::partArrived, 200},
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class CancelInPhase : public ::testing::TestWithParam<std::tuple<Stall, bool>> {};

TEST_P(CancelInPhase, ReturnsPromptlyAndTheClientGoesOn) {
    const Stall& stall = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    SilentServer silent;
    std::vector<Script> scripts;
    if (!stall.https) {
        scripts.push_back(stall.partial > 0 ? stallMidBody() : Script().holdOpen(stallHold));
    }
    scripts.push_back(answerNext());
    ScriptedServer server(scripts);
    Curl client;
    client.timeout(callLimitMs).keepalive(keep);
    // libcurl parses the CA file right after its ClientHello, in one go that no cancel can cut into; the
    // system's 144 certificates take seconds under valgrind, a one-certificate file none.
    const ostrel_test::TemporaryDirectory directory;
    if (stall.https) {
        const std::string caFile = directory.path() + "/ca.pem";
        std::ofstream(caFile) << ostrel_test::sharedCertificates().caPem;
        client.cainfo(caFile);
    }
    std::atomic<std::size_t> arrived{0};
    std::string streamed;
    Request request;
    request.url = stall.https ? silent.url(true) : server.url();
    if (stall.sink) {
        request.sink = [&](std::string_view piece) {
            streamed.append(piece.data(), piece.size());
            arrived.store(streamed.size());
            return true;
        };
    } else if (stall.ready == Ready::partArrived) {
        client.progress([&](const Progress& now) {
            arrived.store(static_cast<std::size_t>(now.received));
            return true;
        });
    }
    const auto ready = [&] {
        switch (stall.ready) {
        case Ready::helloSent: return !silent.firstBytes().empty();
        case Ready::requested: return !server.requests().empty();
        case Ready::partArrived: return arrived.load() >= stall.partial;
        }
        return false;
    };

    Canceller canceller(client, ready);
    const Response response = client.send(request);
    const auto returned = Clock::now();
    canceller.join();
    EXPECT_TRUE(canceller.readyInTime()) << "the call never reached the phase";
    EXPECT_LT(canceller.millisecondsUntil(returned), std::chrono::milliseconds(promptly).count());
    expectCancelled(response);
    EXPECT_EQ(response.httpStatus, stall.httpStatus);
    // Whatever of the body arrived stays where it went.
    const std::string& kept = stall.sink ? streamed : response.body;
    EXPECT_EQ(kept.size(), stall.partial);
    EXPECT_TRUE(kept == pattern(kept.size()));
    if (stall.sink) {
        EXPECT_TRUE(response.body.empty());
    }
    if (stall.https) {
        EXPECT_EQ(response.times.tls.count(), 0) << "the handshake finished";
        const std::string hello = silent.firstBytes();
        ASSERT_FALSE(hello.empty());
        EXPECT_EQ(hello[0], '\x16') << "what arrived was no TLS handshake";
        EXPECT_TRUE(silent.waitUntilLeft(waitLimit)) << "the cancelled connection is still open";
    } else {
        EXPECT_TRUE(server.waitUntilServed(1, waitLimit)) << "the cancelled connection is still open";
    }

    client.progress({});
    const Response next = client.fetch(server.url("/next"));
    EXPECT_TRUE(next.ok()) << next.curlError;
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connectionCount(), scripts.size());
}

INSTANTIATE_TEST_SUITE_P(Stream, CancelInPhase, ::testing::Combine(::testing::ValuesIn(stalls), ::testing::Bool()),
                         [](const auto& testCase) {
                             return withKeepalive(std::get<0>(testCase.param).name, std::get<1>(testCase.param));
                         });

// What a cancelled call in a forked child reports back, one field a line.
struct CancelReport {
    CURLcode code = CURLE_OK;
    std::string error;
    long sinceCancelMs = -1;
    long phaseMicros = -1;  // the phase the call was in when cancelled must not have finished: 0
    CURLcode nextCode = CURLE_OK;
    std::string nextBody;

    std::string text() const {
        return std::to_string(code) + "\n" + error + "\n" + std::to_string(sinceCancelMs) + "\n" +
               std::to_string(phaseMicros) + "\n" + std::to_string(nextCode) + "\n" + nextBody;
    }
    // What text() made; where the child reported something else (it failed, and says why), a report that fails
    // every expectation, with that text as its error.
    static CancelReport parse(const std::string& text) {
        std::istringstream lines(text);
        CancelReport report;
        std::string code;
        std::string nextCode;
        const bool whole = std::getline(lines, code) && std::getline(lines, report.error) &&
                           lines >> report.sinceCancelMs >> report.phaseMicros >> nextCode && lines.ignore(1);
        std::getline(lines, report.nextBody);  // the last line, empty when the next call got no body
        if (!whole || !isCode(code) || !isCode(nextCode)) {
            CancelReport unreadable;
            unreadable.error = text;
            return unreadable;
        }
        report.code = static_cast<CURLcode>(std::stoi(code));  // four digits at most: never out of range
        report.nextCode = static_cast<CURLcode>(std::stoi(nextCode));
        return report;
    }
    static bool isCode(const std::string& text) {
        return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
    }
};

// Cancels a GET of url that hangs, then makes one more with the same client to a server of its own.
CancelReport cancelHungGet(const std::string& url, std::chrono::microseconds PhaseTimes::*phase) {
    Curl client;
    client.timeout(callLimitMs);
    CancelReport report;
    Response response;
    {
        Canceller canceller(client);
        response = client.fetch(url);
        const auto returned = Clock::now();
        canceller.join();
        report.sinceCancelMs = canceller.millisecondsUntil(returned);
    }
    report.code = response.curlStatus;
    report.error = response.curlError;
    report.phaseMicros = static_cast<long>((response.times.*phase).count());
    ScriptedServer server({answerNext()});
    const Response next = client.fetch(server.url("/next"));
    report.nextCode = next.curlStatus;
    report.nextBody = next.body;
    return report;
}

void expectCancelled(const CancelReport& report) {
    EXPECT_EQ(report.code, CURLE_ABORTED_BY_CALLBACK) << report.error;
    EXPECT_EQ(report.error, "cancelled by cancel()");
    EXPECT_GE(report.sinceCancelMs, 0);
    EXPECT_LT(report.sinceCancelMs, std::chrono::milliseconds(promptly).count());
    EXPECT_EQ(report.phaseMicros, 0) << "the call had left the phase it should hang in";
    EXPECT_EQ(report.nextCode, CURLE_OK);
    EXPECT_EQ(report.nextBody, "next");
}

// The name server of a private network takes every query and never answers: the resolver would wait 2 x 5 s.
TEST(CancelNameLookup, ThatNeverAnswersReturnsPromptly) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!ostrel_test::libcurl::boundsHungLookups()) {
        GTEST_SKIP() << "libcurl " << info->version
                     << " has no CURLOPT_QUICK_EXIT: there a hung name lookup holds the call until it ends";
    }
    if ((info->features & CURL_VERSION_ASYNCHDNS) == 0) {
        GTEST_SKIP() << "libcurl " << info->version << " resolves names synchronously";
    }
    std::string whyNot;
    const auto outcome = ostrel_test::withSilentNameServer(
        [] { return cancelHungGet("http://ostrel-hung-lookup.test/", &PhaseTimes::nameLookup).text(); }, &whyNot);
    if (!outcome) {
        GTEST_SKIP() << "this system does not allow private network and mount namespaces: " << whyNot;
    }
    expectCancelled(CancelReport::parse(*outcome));
}

struct BlackHole {
    const char* name;
    Hole hole;
    bool privateNetwork;  // inside a network namespace of the test's own, lo its only interface
};

const BlackHole blackHoles[] = {
    {"SynsFiltered", Hole::filteredSyns, false},
    {"SynsFilteredInAPrivateNetwork", Hole::filteredSyns, true},
    {"AcceptQueueFull", Hole::fullAcceptQueue, false},
};

void PrintTo(const BlackHole& blackHole, std::ostream* out) {
    *out << blackHole.name;
}

class CancelConnect : public ::testing::TestWithParam<BlackHole> {};

TEST_P(CancelConnect, ToABlackHoleReturnsPromptly) {
    const BlackHole& blackHole = GetParam();
    const auto body = [&] {
        const BlackHoleListener hole(blackHole.hole);
        return cancelHungGet(hole.url(), &PhaseTimes::connect).text();
    };
    std::string report;
    if (blackHole.privateNetwork) {
        std::string whyNot;
        const auto setUp = [] {
            const std::string why = ostrel_test::enterNamespaces(CLONE_NEWNET);
            if (!why.empty()) {
                return why;
            }
            const std::string error = bringLoopbackUp();
            if (!error.empty()) {
                throw std::runtime_error(error);
            }
            return std::string();
        };
        const auto outcome = ostrel_test::inForkedChild(setUp, body, 60s, &whyNot);
        if (!outcome) {
            GTEST_SKIP() << "this system does not allow a private network namespace: " << whyNot;
        }
        report = *outcome;
    } else {
        report = body();
    }
    expectCancelled(CancelReport::parse(report));
}

INSTANTIATE_TEST_SUITE_P(Stream, CancelConnect, ::testing::ValuesIn(blackHoles),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Inside a batch every unfinished transfer ends, those not started too, and the finished keep their results.

struct BatchCancel {
    const char* name;
    long maxInFlight;
    const char* kinds;         // one letter a request: 'f' answered at once, 's' never answered
    std::size_t neverStarted;  // how many at the end of the list cancel() finds not started
};

const BatchCancel batchCancels[] = {
    {"AllInFlight", 0, "fsfs", 0},
    {"OneAtATime", 1, "fsff", 2},
};

void PrintTo(const BatchCancel& batch, std::ostream* out) {
    *out << batch.name;
}

class CancelInABatch : public ::testing::TestWithParam<std::tuple<BatchCancel, bool>> {};

TEST_P(CancelInABatch, EndsTheUnfinishedAndKeepsTheFinished) {
    const BatchCancel& batch = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    const std::string kinds = batch.kinds;
    const std::size_t started = kinds.size() - batch.neverStarted;
    const auto count = [&](char kind, std::size_t end) {
        return static_cast<std::size_t>(std::count(kinds.begin(), kinds.begin() + static_cast<long>(end), kind));
    };
    CountingServer fast;
    // One connection at a time: a second stalled request waits, connected and unread, behind the first.
    ScriptedServer slow(std::vector<Script>(count('s', kinds.size()), Script().holdOpen(stallHold)));
    Curl client;
    client.timeout(callLimitMs).keepalive(keep).maxinflight(batch.maxInFlight);
    std::vector<Request> requests;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        Request request;
        request.url = kinds[i] == 'f' ? fast.url("/" + std::to_string(i)) : slow.url("/" + std::to_string(i));
        requests.push_back(request);
    }
    std::mutex handedLock;
    std::vector<std::pair<std::size_t, Response>> handed;
    std::atomic<std::size_t> handedCount{0};
    const auto ready = [&] { return handedCount.load() >= count('f', started) && !slow.requests().empty(); };
    Canceller canceller(client, ready);
    client.sendall(requests, [&](std::size_t index, Response&& response) {
        const std::lock_guard<std::mutex> lock(handedLock);
        handed.emplace_back(index, std::move(response));
        handedCount.store(handed.size());
        return true;
    });
    const auto returned = Clock::now();
    canceller.join();
    EXPECT_TRUE(canceller.readyInTime()) << "the answered requests did not finish first";
    EXPECT_LT(canceller.millisecondsUntil(returned), std::chrono::milliseconds(promptly).count());

    ASSERT_EQ(handed.size(), requests.size()) << "every request is handed over once";
    std::vector<int> times(requests.size(), 0);
    for (const auto& [index, response] : handed) {
        SCOPED_TRACE("request " + std::to_string(index));
        ++times[index];
        if (kinds[index] == 's' || index >= started) {
            expectCancelled(response);
        } else {
            EXPECT_TRUE(response.ok()) << response.curlError;
            EXPECT_EQ(response.body.rfind("connection ", 0), 0U) << response.body;
        }
    }
    EXPECT_EQ(times, std::vector<int>(requests.size(), 1));
    EXPECT_EQ(fast.counts().requests, count('f', started)) << "a request not started when cancelled went out";
    // The stalled transfers' connections were closed, kept connections or not: over HTTP/1 each stalled request
    // has a connection of its own (none waits in libcurl's queue to learn whether it may share one).
    const std::size_t stalledConnections = count('s', kinds.size());
    EXPECT_TRUE(slow.waitUntilServed(stalledConnections, waitLimit)) << "a cancelled connection is still open";
    EXPECT_EQ(slow.connectionCount(), stalledConnections);
    if (!keep) {
        EXPECT_TRUE(fast.waitFor([](const CountingServer::Counts& counts) { return counts.open == 0; }, waitLimit));
    }

    const std::vector<Response> next = client.getall({fast.url("/next"), fast.url("/next")});
    ASSERT_EQ(next.size(), 2U);
    for (const Response& response : next) {
        EXPECT_TRUE(response.ok()) << response.curlError;
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, CancelInABatch,
                         ::testing::Combine(::testing::ValuesIn(batchCancels), ::testing::Bool()),
                         [](const auto& testCase) {
                             return withKeepalive(std::get<0>(testCase.param).name, std::get<1>(testCase.param));
                         });

// ---------------------------------------------------------------------------------------------------------------
// cancel() wakes the call: it does not wait for the call's next regular look at its transfers, which may be up to
// a second away while nothing arrives. Each round the server holds a request it has read, and cancel() comes a
// moment later, when the call has nothing else due; the quickest of a few rounds must end far inside that second.
// The quickest, not every one: a round slowed by a loaded machine or by valgrind says nothing, while a call that is
// not woken is slow in every round alike.

struct WakeCase {
    const char* name;
    bool batch;
};

void PrintTo(const WakeCase& wake, std::ostream* out) {
    *out << wake.name;
}

class CancelWakesTheCall : public ::testing::TestWithParam<WakeCase> {};

TEST_P(CancelWakesTheCall, WellWithinASecond) {
    constexpr int rounds = 5;
    constexpr long wokenWithinMs = 500;
    CountingServer::Options options;
    options.slowDelay = stallHold;
    CountingServer server(options);
    Curl client;
    client.timeout(callLimitMs);
    long quickest = std::numeric_limits<long>::max();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = server.counts().requests;
        Canceller canceller(client, [&] { return server.counts().requests > before; });
        Response response;
        if (GetParam().batch) {
            std::vector<Response> all = client.getall({server.url("/slow")});
            if (all.size() == 1) {
                response = std::move(all[0]);
            }
        } else {
            response = client.fetch(server.url("/slow"));
        }
        const auto returned = Clock::now();
        canceller.join();
        EXPECT_TRUE(canceller.readyInTime()) << "the request never reached the server";
        expectCancelled(response);
        quickest = std::min(quickest, canceller.millisecondsUntil(returned));
    }
    EXPECT_LT(quickest, wokenWithinMs) << "the quickest of " << rounds << " cancelled calls";
    EXPECT_EQ(server.counts().requests, static_cast<std::size_t>(rounds));
}

INSTANTIATE_TEST_SUITE_P(Stream, CancelWakesTheCall,
                         ::testing::Values(WakeCase{"OneCall", false}, WakeCase{"Batch", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// A cancel while nothing runs is forgotten: it never reaches the next call.

TEST(CancelWhileIdle, IsForgottenByTheNextCall) {
    CountingServer::Options options;
    options.slowDelay = stallHold;
    CountingServer server(options);
    using Call = std::function<bool(Curl&)>;  // true when the call worked
    const std::pair<const char*, Call> calls[] = {
        {"fetch", [&](Curl& client) { return client.fetch(server.url()).ok(); }},
        {"fetch into a sink",
         [&](Curl& client) {
             std::string streamed;
             const Response response = client.fetch(server.url(), [&](std::string_view piece) {
                 streamed.append(piece.data(), piece.size());
                 return true;
             });
             return response.ok() && streamed.rfind("connection ", 0) == 0;
         }},
        {"get",
         [&](Curl& client) {
             client.get(server.url());
             return client.curlStatus == CURLE_OK && client.httpStatus == 200;
         }},
        {"getall",
         [&](Curl& client) {
             const std::vector<Response> responses = client.getall({server.url("/a"), server.url("/b")});
             return responses.size() == 2 && responses[0].ok() && responses[1].ok();
         }},
    };
    using When = std::function<void(Curl&, const Call&)>;  // what happens before the call
    const std::pair<const char*, When> befores[] = {
        {"before the client's first call", [](Curl& client, const Call&) { client.cancel(); }},
        {"between two calls",
         [](Curl& client, const Call& call) {
             EXPECT_TRUE(call(client));
             client.cancel();
         }},
        {"twice, from another thread, between two calls",
         [](Curl& client, const Call& call) {
             EXPECT_TRUE(call(client));
             std::thread([&client] {
                 client.cancel();
                 client.cancel();
             }).join();
         }},
        {"after a cancelled call",
         [&server](Curl& client, const Call&) {
             Canceller canceller(client);
             expectCancelled(client.fetch(server.url("/slow")));
             canceller.join();
             client.cancel();
         }},
    };
    for (const auto& [callName, call] : calls) {
        for (const auto& [whenName, before] : befores) {
            SCOPED_TRACE(std::string(callName) + ", cancelled " + whenName);
            for (const bool keep : {false, true}) {
                Curl client;
                client.timeout(callLimitMs).keepalive(keep);
                before(client, call);
                EXPECT_TRUE(call(client)) << (keep ? "kept connections" : "own connections");
            }
        }
    }
    // A moved-from client has nothing to cancel; the one it moved to works on.
    Curl from;
    from.timeout(callLimitMs);
    Curl to(std::move(from));
    from.cancel();
    to.cancel();
    EXPECT_TRUE(to.fetch(server.url()).ok());
}

// ---------------------------------------------------------------------------------------------------------------
// Threads: cancels from several threads at any moment of many calls, of every kind, while the calling thread
// turns keep-alive on and off (which replaces the multi handle cancel() wakes). Every call ends either done or
// cancelled, promptly, and the client works on.

TEST(CancelThreads, CancelsAtAnyMomentNeverBreakTheClient) {
    CountingServer::Options options;
    options.slowDelay = stallHold;
    CountingServer server(options);
    Curl client;
    client.timeout(callLimitMs);
    std::atomic<bool> finished{false};
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 3; ++i) {
        cancellers.emplace_back([&client, &finished, i] {
            while (!finished.load()) {
                client.cancel();
                std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * i));
            }
        });
    }
    const auto doneOrCancelled = [](const Response& response, bool mayFinish) {
        if (mayFinish && response.curlStatus == CURLE_OK) {
            EXPECT_EQ(response.httpStatus, 200);
            return;
        }
        expectCancelled(response);
    };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        client.keepalive(round % 4 < 2);
        const auto started = Clock::now();
        switch (round % 3) {
        case 0: doneOrCancelled(client.fetch(server.url("/fast")), true); break;
        case 1: doneOrCancelled(client.fetch(server.url("/slow")), false); break;
        default:
            for (const Response& response : client.getall({server.url("/fast"), server.url("/slow")})) {
                doneOrCancelled(response, response.effectiveUrl == server.url("/fast"));
            }
            break;
        }
        EXPECT_LT(millisecondsBetween(started, Clock::now()), std::chrono::milliseconds(promptly).count());
    }
    finished.store(true);
    for (std::thread& canceller : cancellers) {
        canceller.join();
    }
    const Response last = client.fetch(server.url("/fast"));
    EXPECT_TRUE(last.ok()) << last.curlError;
}

}  // namespace
