// SPDX-License-Identifier: MIT
// Keep-alive's care for its connections: an idle connection that holds bytes is not reused, a response whose end
// is in doubt leaves its connection behind, a GET that failed on a reused connection before any answer is sent
// once more and a POST never, frames an HTTP/2 server sends unasked leave its idle connection fit for use,
// cleartext HTTP/2 by prior knowledge works get after get, and a new connection looks the name up.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "certificates.h"
#include "h2_server.h"
#include "libcurl_expectations.h"
#include "loopback_listener.h"
#include "ostrel.h"
#include "private_mounts.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

constexpr int readLimitMs = 2000;   // no single read of a server's waits longer
constexpr int idleLimitMs = 15000;  // a server ends a connection nobody used for this long
constexpr auto waitLimit = 10s;
// Between the bytes a server sent and the reset it ends with, so that the client has read them first.
constexpr auto beforeTheEnd = 100ms;

// The shared test certificates' CA in a file, for cainfo().
const std::string& caFile() {
    static const ostrel_test::TemporaryDirectory directory;
    static const std::string path = [] {
        std::string made = directory.path() + "/ca.pem";
        std::ofstream(made) << ostrel_test::sharedCertificates().caPem;
        return made;
    }();
    return path;
}

// A client that keeps its connections and trusts the test servers.
BoundedClient keeping() {
    BoundedClient client;
    client.cainfo(caFile()).keepalive(true);
    return client;
}

std::string served(std::size_t connection, std::size_t request) {
    return "connection " + std::to_string(connection) + " request " + std::to_string(request);
}

std::string answerWith(const std::string& body, const std::string& headerLines = "") {
    return "HTTP/1.1 200 OK\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the peer has acknowledged everything sent on socket: the bytes are then the client's to read.
void waitUntilAcknowledged(int socket) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (int queued = 1; std::chrono::steady_clock::now() < deadline;) {
        if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued == 0) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// What a PlannedServer does with one request.
struct Turn {
    enum class Then { carryOn, close, reset };
    std::string answer;
    Then then = Then::carryOn;
    std::string late;  // sent after the answer, once the test calls sendLate()
};

// The turn for request number `request` on connection number `connection`, both counted from 1.
using Plan = std::function<Turn(std::size_t connection, std::size_t request)>;

Turn ordinary(std::size_t connection, std::size_t request) {
    return {answerWith(served(connection, request)), Turn::Then::carryOn, ""};
}

// An HTTP/1.1 server on loopback, plain or TLS, that keeps connections open and answers each request on each of
// them by a plan: exact bytes, then carrying on, a close or a reset, and bytes held back until the test asks.
class PlannedServer {
public:
    explicit PlannedServer(Plan plan, bool tls = false)
        : plan_(std::move(plan)),
          tls_(ostrel_test::makeServerTlsContext(tls ? &ostrel_test::sharedCertificates() : nullptr)) {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~PlannedServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        listener_.stop();
        acceptThread_.join();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    PlannedServer(const PlannedServer&) = delete;
    PlannedServer& operator=(const PlannedServer&) = delete;

    std::string url(const std::string& path = "/") const { return listener_.url(tls_ != nullptr, path); }
    std::size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    std::size_t requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Lets every connection send the bytes it holds after an answer, and waits until the client's side has them.
    bool sendLate() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++lateRound_;
        changed_.notify_all();
        return changed_.wait_for(lock, waitLimit, [&] { return lateSent_ == lateOwed_; });
    }

private:
    void acceptLoop() {
        for (int socket; (socket = listener_.accept()) >= 0;) {
            std::size_t connection = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connection = ++connections_;
            }
            threads_.emplace_back([this, socket, connection] { serve(socket, connection); });
        }
    }

    void serve(int socket, std::size_t connection) {
        ostrel_test::ServerConnection stream(socket, readLimitMs);
        const int yes = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (tls_ != nullptr && !stream.startTls(tls_.get())) {
            return;
        }
        std::string pending;
        std::size_t request = 0;
        char buffer[16 * 1024];
        for (;;) {
            const std::size_t headEnd = pending.find("\r\n\r\n");
            if (headEnd == std::string::npos) {
                if (stream.tls() == nullptr || SSL_pending(stream.tls()) == 0) {
                    pollfd watched[2] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
                    if (::poll(watched, 2, idleLimitMs) <= 0 || watched[1].revents != 0) {
                        return;
                    }
                }
                const long got = stream.read(buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                pending.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            pending.erase(0, headEnd + 4);
            const Turn turn = plan_(connection, ++request);
            std::size_t round = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++requests_;
                round = lateRound_;  // taken before the answer goes, so a sendLate() after the get is not missed
                lateOwed_ += turn.late.empty() ? 0 : 1;
            }
            if (!stream.write(turn.answer.data(), turn.answer.size())) {
                return;
            }
            if (!turn.late.empty()) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(idleLimitMs),
                                  [&] { return lateRound_ != round || stopping_; });
                lock.unlock();
                if (stream.write(turn.late.data(), turn.late.size())) {
                    waitUntilAcknowledged(socket);
                }
                lock.lock();
                ++lateSent_;
                changed_.notify_all();
            }
            if (turn.then != Turn::Then::carryOn) {
                std::this_thread::sleep_for(beforeTheEnd);
                if (turn.then == Turn::Then::reset) {
                    const linger abortive{1, 0};
                    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                } else if (stream.tls() != nullptr) {
                    SSL_shutdown(stream.tls());
                }
                return;
            }
        }
    }

    Plan plan_;
    ostrel_test::ServerTlsContext tls_;
    ostrel_test::LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t connections_ = 0;
    std::size_t requests_ = 0;
    std::size_t lateRound_ = 0;
    std::size_t lateOwed_ = 0;
    std::size_t lateSent_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // only the accept thread adds to it, and it ends before they are joined
    std::thread acceptThread_;
};

std::string overName(bool tls) {
    return tls ? "Https" : "Http";
}

// ---------------------------------------------------------------------------------------------------------------
// Bytes an idle kept connection holds answer no request: the connection goes, and the next get has a new one.
// libcurl 7.88 would reuse it, and there the client shuts it down first; other releases find the bytes
// themselves and close it, and the client leaves it to them (libcurl::reusesUncleanConnections).

struct LateCase {
    const char* name;
    std::string answer;  // to the first get
    long status;
    std::string body;
    std::string late;  // what the server sends once the first get is over
};

void PrintTo(const LateCase& late, std::ostream* out) {
    *out << late.name;
}

const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";

const LateCase lateCases[] = {
    {"PastContentLength", answerWith("first"), 200, "first", smuggled},
    {"BodyAfter204", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", smuggled},
    {"AfterTheLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", 200, "first",
     "garbage\r\n\r\n"},
};

// The dirty connection is the one used last, or an older one kept beside the last (to another server); the call
// that finds it is a get, or a batch.
class LateBytes : public ::testing::TestWithParam<std::tuple<LateCase, bool, bool, bool>> {};

TEST_P(LateBytes, NeverAnswerTheNextGet) {
    // Plain names, not a structured binding: clang 14 lets no lambda capture one.
    const LateCase& row = std::get<0>(GetParam());
    const bool tls = std::get<1>(GetParam());
    const bool older = std::get<2>(GetParam());
    const bool inABatch = std::get<3>(GetParam());
    PlannedServer server(
        [&](std::size_t connection, std::size_t request) {
            return connection == 1 && request == 1 ? Turn{row.answer, Turn::Then::carryOn, row.late}
                                                   : ordinary(connection, request);
        },
        tls);
    PlannedServer other(ordinary, tls);
    BoundedClient client = keeping();
    EXPECT_EQ(client.get(server.url()), row.body);
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(client.httpStatus, row.status);
    if (older) {
        EXPECT_EQ(client.get(other.url()), served(1, 1));
    }
    ASSERT_TRUE(server.sendLate());
    if (older) {
        EXPECT_EQ(client.get(other.url()), served(1, 2)) << "a clean kept connection is still reused";
    }
    if (inABatch) {
        const std::vector<tavrin::Response> responses = client.getall({server.url()});
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].body, served(2, 1));
        EXPECT_EQ(responses[0].curlStatus, CURLE_OK) << responses[0].curlError;
    } else {
        EXPECT_EQ(client.get(server.url()), served(2, 1));
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    }
    EXPECT_EQ(client.get(server.url()), served(2, 2)) << "the new connection is kept in turn";
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(other.connections(), older ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, LateBytes,
                         ::testing::Combine(::testing::ValuesIn(lateCases), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) + "_" +
                                    overName(std::get<1>(testCase.param)) +
                                    (std::get<2>(testCase.param) ? "_OlderConnection" : "_LastConnection") +
                                    (std::get<3>(testCase.param) ? "_InABatch" : "");
                         });

// Every connection is looked at as the first was: a second round of stray bytes, on the connection that replaced
// the dirty one (its socket likely has the same number), answers no get either; nor does a third.
class LateBytesAgain : public ::testing::TestWithParam<bool> {};

TEST_P(LateBytesAgain, OnTheConnectionThatReplacedTheDirtyOne) {
    PlannedServer server(
        [](std::size_t connection, std::size_t request) {
            return request == 1 ? Turn{answerWith(served(connection, request)), Turn::Then::carryOn, smuggled}
                                : ordinary(connection, request);
        },
        GetParam());
    BoundedClient client = keeping();
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(client.get(server.url()), served(round, 1));
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        ASSERT_TRUE(server.sendLate());
    }
    EXPECT_EQ(server.connections(), 3u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, LateBytesAgain, ::testing::Bool(),
                         [](const auto& testCase) { return overName(testCase.param); });

// ---------------------------------------------------------------------------------------------------------------
// Two different Content-Lengths leave the end of the body in doubt: the get fails and its connection is not
// kept. The same length twice is no doubt.

struct LengthCase {
    const char* name;
    std::string answer;
    bool conflicting;
};

void PrintTo(const LengthCase& length, std::ostream* out) {
    *out << length.name;
}

// Every answer carries the body "first"; where lengths differ, the one libcurl would pick fits it.
const LengthCase lengthCases[] = {
    {"TwoLines", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Length: 5\r\n\r\nfirst", true},
    {"List", "HTTP/1.1 200 OK\r\nContent-Length: 5, 100\r\n\r\nfirst", true},
    {"NamesInAnyCase", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\nCONTENT-LENGTH: 5\r\n\r\nfirst", true},
    {"ListThenLine", "HTTP/1.1 200 OK\r\nContent-Length: 50,50\r\nContent-Length: 5\r\n\r\nfirst", true},
    {"ZeroThenFive", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nfirst", true},
    {"EqualLines", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nfirst", false},
    {"EqualList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nfirst", false},
    {"EqualListAndLine", "HTTP/1.1 200 OK\r\nContent-Length: 5 ,5\r\ncontent-length: 5\r\n\r\nfirst", false},
    // Each response has a length of its own: an interim answer's is not the final one's.
    {"InterimAnswerBefore",
     "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", false},
};

class ContentLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengths, ThatDifferFailTheGetAndLeaveTheConnection) {
    const LengthCase& row = GetParam();
    PlannedServer server([&](std::size_t connection, std::size_t request) {
        return connection == 1 && request == 1 ? Turn{row.answer, Turn::Then::carryOn, ""}
                                               : ordinary(connection, request);
    });
    BoundedClient client = keeping();
    const std::string body = client.get(server.url());
    if (row.conflicting) {
        EXPECT_EQ(body, "");
        EXPECT_EQ(client.curlStatus, CURLE_WEIRD_SERVER_REPLY);
        EXPECT_EQ(client.curlError, "the response gave differing Content-Length values");
        EXPECT_EQ(client.get(server.url()), served(2, 1)) << "the connection of the doubtful answer was reused";
        EXPECT_EQ(server.connections(), 2u);
    } else {
        EXPECT_EQ(body, "first");
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        EXPECT_EQ(client.httpStatus, 200);
        EXPECT_EQ(client.get(server.url()), served(1, 2));
        EXPECT_EQ(server.connections(), 1u);
    }
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(server.requests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, ContentLengths, ::testing::ValuesIn(lengthCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// A GET that failed on a reused connection before any byte of its answer arrived was never acted on: it is sent
// once more on a new connection. Once a byte has arrived it never is.

struct RetryCase {
    const char* name;
    Turn second;  // the server's turn for the second get, on the kept connection
    bool retried;
    const char* bodySoFar;  // of a get that fails
};

void PrintTo(const RetryCase& retry, std::ostream* out) {
    *out << retry.name;
}

const RetryCase retryCases[] = {
    {"ResetBeforeAnyByte", {"", Turn::Then::reset, ""}, true, ""},
    {"ClosedBeforeAnyByte", {"", Turn::Then::close, ""}, true, ""},
    // libcurl itself counts only whole header lines as an answer, and would send the request again on a new
    // connection; the bytes the connection received say an answer had begun. (Over TLS, ten bytes or fewer in one
    // record cannot be told from a closing alert.)
    {"ResetAfterPartOfTheStatusLine", {"HTTP/1.1 20", Turn::Then::reset, ""}, false, ""},
    {"ClosedAfterPartOfTheStatusLine", {"HTTP/1.1 20", Turn::Then::close, ""}, false, ""},
    {"ResetAfterTheStatusLine", {"HTTP/1.1 200 OK\r\n", Turn::Then::reset, ""}, false, ""},
    {"ResetInTheBody", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", Turn::Then::reset, ""}, false, "half"},
};

class RetryOnReuse : public ::testing::TestWithParam<std::tuple<RetryCase, bool>> {};

TEST_P(RetryOnReuse, OnlyBeforeAnyByteOfTheAnswer) {
    const RetryCase& row = std::get<0>(GetParam());  // named, for clang 14's lambdas
    const bool tls = std::get<1>(GetParam());
    PlannedServer server(
        [&](std::size_t connection, std::size_t request) {
            return connection == 1 && request == 2 ? row.second : ordinary(connection, request);
        },
        tls);
    BoundedClient client = keeping();
    EXPECT_EQ(client.get(server.url()), served(1, 1));
    const std::string body = client.get(server.url());
    if (row.retried) {
        EXPECT_EQ(body, served(2, 1));
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        EXPECT_EQ(server.requests(), 3u);
    } else {
        EXPECT_EQ(body, row.bodySoFar);
        EXPECT_NE(client.curlStatus, CURLE_OK);
        EXPECT_NE(client.curlStatus, CURLE_OPERATION_TIMEDOUT) << client.curlError;
        EXPECT_EQ(server.requests(), 2u) << "the request was sent again after part of its answer arrived";
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(client.get(server.url()), served(2, 1)) << "the failed connection is not kept";
    }
    EXPECT_EQ(server.connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, RetryOnReuse,
                         ::testing::Combine(::testing::ValuesIn(retryCases), ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) + "_" +
                                    overName(std::get<1>(testCase.param));
                         });

// ---------------------------------------------------------------------------------------------------------------
// The same over HTTP/2 (TLS, where a connection is kept): a refused stream, or one a GOAWAY says was never
// processed, is sent again, as is one whose connection ended before any frame for it; a stream reset once its
// response began is not.

// What a PlannedH2Server does with one request (a stream the client ended).
enum class H2Turn {
    answer,            // 200 with the body served(connection, request)
    refuse,            // RST_STREAM REFUSED_STREAM
    goAway,            // GOAWAY naming the stream before as the last processed; the connection stays open
    close,             // the TCP connection closes, nothing sent
    reset,             // the TCP connection is reset, nothing sent
    headersThenReset,  // the response's HEADERS, then a moment later RST_STREAM INTERNAL_ERROR
    headersAndReset,   // the same in one write
};
using H2Plan = std::function<H2Turn(std::size_t connection, std::size_t request)>;

// A frame a PlannedH2Server sends of its own accord, on a connection between requests.
enum class H2Unasked { ping, settings };

int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
             unsigned int offeredLength, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, h2, sizeof h2, offered, offeredLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// An HTTP/2 server over TLS (ALPN "h2" alone), a thread per connection, that treats each request by a plan.
class PlannedH2Server {
public:
    explicit PlannedH2Server(H2Plan plan)
        : plan_(std::move(plan)), tls_(ostrel_test::makeServerTlsContext(&ostrel_test::sharedCertificates())) {
        SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION);
        SSL_CTX_set_alpn_select_cb(tls_.get(), selectH2, nullptr);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~PlannedH2Server() {
        listener_.stop();
        acceptThread_.join();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    PlannedH2Server(const PlannedH2Server&) = delete;
    PlannedH2Server& operator=(const PlannedH2Server&) = delete;

    std::string url(const std::string& path = "/") const { return listener_.url(true, path); }
    std::size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    std::size_t requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Makes every open connection send this frame now, and waits until the client's side has it; false if that
    // took longer than waitLimit.
    bool sendUnasked(H2Unasked frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        unasked_ = frame;
        unaskedSent_ = 0;
        const std::size_t owed = nudges_.size();
        for (const int nudge : nudges_) {
            const char byte = 'u';
            (void)!::write(nudge, &byte, 1);
        }
        return changed_.wait_for(lock, waitLimit, [&] { return unaskedSent_ == owed; });
    }

private:
    struct Connection {
        Connection(PlannedH2Server& owner, std::size_t count, int socket)
            : server(owner), number(count), stream(socket, idleLimitMs) {}

        PlannedH2Server& server;
        std::size_t number;
        ostrel_test::ServerConnection stream;
        nghttp2_session* session = nullptr;
        std::size_t requests = 0;
        std::map<int32_t, std::string> bodies;  // per answered stream, what is still to go
        std::vector<int32_t> resetLater;        // streams whose HEADERS went, to be reset after a moment
        bool closeNow = false;
        bool resetNow = false;

        bool flush() const {
            std::string pending;
            for (;;) {
                const uint8_t* data = nullptr;
                const ssize_t length = nghttp2_session_mem_send(session, &data);
                if (length < 0) {
                    return false;
                }
                if (length == 0) {
                    break;
                }
                pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            }
            return stream.write(pending.data(), pending.size());
        }

        static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* user) {
            std::string& left = static_cast<Connection*>(user)->bodies[stream];
            const std::size_t now = std::min(length, left.size());
            std::memcpy(buffer, left.data(), now);
            left.erase(0, now);
            if (left.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
            return static_cast<ssize_t>(now);
        }

        static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
            auto* self = static_cast<Connection*>(user);
            if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
                return 0;
            }
            {
                std::lock_guard<std::mutex> lock(self->server.mutex_);
                ++self->server.requests_;
            }
            const int32_t id = frame->hd.stream_id;
            const std::size_t request = ++self->requests;
            static const char statusName[] = ":status";
            static const char ok[] = "200";
            nghttp2_nv status{reinterpret_cast<uint8_t*>(const_cast<char*>(statusName)),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(ok)), sizeof statusName - 1, sizeof ok - 1,
                              NGHTTP2_NV_FLAG_NONE};
            int result = 0;
            switch (self->server.plan_(self->number, request)) {
            case H2Turn::answer: {
                self->bodies[id] = served(self->number, request);
                nghttp2_data_provider provider{};
                provider.read_callback = readBody;
                result = nghttp2_submit_response(session, id, &status, 1, &provider);
                break;
            }
            case H2Turn::refuse:
                result = nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
                break;
            case H2Turn::goAway:
                result = nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
                break;
            case H2Turn::close: self->closeNow = true; break;
            case H2Turn::reset: self->closeNow = self->resetNow = true; break;
            case H2Turn::headersThenReset:
                self->resetLater.push_back(id);
                result = nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &status, 1, nullptr);
                break;
            case H2Turn::headersAndReset:
                result = nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &status, 1, nullptr);
                if (result == 0) {
                    result = nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
                }
                break;
            }
            return result == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    };

    void acceptLoop() {
        for (int socket; (socket = listener_.accept()) >= 0;) {
            std::size_t connection = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connection = ++connections_;
            }
            threads_.emplace_back([this, socket, connection] { serve(socket, connection); });
        }
    }

    void serve(int socket, std::size_t number) {
        Connection state(*this, number, socket);
        if (!state.stream.startTls(tls_.get())) {
            return;
        }
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Connection::frameReceived);
        nghttp2_session_server_new(&state.session, callbacks, &state);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        // sendUnasked() nudges this connection through a pipe of its own.
        int nudge[2] = {-1, -1};
        if (::pipe2(nudge, O_CLOEXEC) != 0) {
            nghttp2_session_del(state.session);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            nudges_.push_back(nudge[1]);
        }
        // Read until the client leaves, after a GOAWAY too: the client, not the server, ends the connection.
        bool open = nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1) == 0 && state.flush();
        while (open) {
            if (SSL_pending(state.stream.tls()) == 0) {
                pollfd watched[3] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}, {nudge[0], POLLIN, 0}};
                if (::poll(watched, 3, idleLimitMs) <= 0 || watched[1].revents != 0) {
                    break;
                }
                if (watched[2].revents != 0) {
                    char byte = 0;
                    (void)!::read(nudge[0], &byte, 1);
                    H2Unasked frame = H2Unasked::ping;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        frame = unasked_;
                    }
                    open = (frame == H2Unasked::ping
                                ? nghttp2_submit_ping(state.session, NGHTTP2_FLAG_NONE, nullptr)
                                : nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1)) == 0 &&
                           state.flush();
                    if (open) {
                        waitUntilAcknowledged(socket);
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++unaskedSent_;
                    }
                    changed_.notify_all();
                    continue;
                }
            }
            char buffer[16 * 1024];
            const long got = state.stream.read(buffer, sizeof buffer);
            open = got > 0 &&
                   nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(buffer),
                                            static_cast<std::size_t>(got)) >= 0 &&
                   !state.closeNow && state.flush();
            for (const int32_t id : state.resetLater) {
                std::this_thread::sleep_for(beforeTheEnd);
                open = open &&
                       nghttp2_submit_rst_stream(state.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) == 0 &&
                       state.flush();
            }
            state.resetLater.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            nudges_.erase(std::find(nudges_.begin(), nudges_.end(), nudge[1]));
        }
        ::close(nudge[0]);
        ::close(nudge[1]);
        nghttp2_session_del(state.session);
        if (state.resetNow) {
            const linger abortive{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
    }

    H2Plan plan_;
    ostrel_test::ServerTlsContext tls_;
    ostrel_test::LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t connections_ = 0;
    std::size_t requests_ = 0;
    std::vector<int> nudges_;  // the write end of each open connection's pipe
    H2Unasked unasked_ = H2Unasked::ping;
    std::size_t unaskedSent_ = 0;
    std::vector<std::thread> threads_;  // only the accept thread adds to it, and it ends before they are joined
    std::thread acceptThread_;
};

struct H2RetryCase {
    const char* name;
    H2Turn second;
    bool retried;
};

void PrintTo(const H2RetryCase& retry, std::ostream* out) {
    *out << retry.name;
}

class H2RetryOnReuse : public ::testing::TestWithParam<H2RetryCase> {};

TEST_P(H2RetryOnReuse, OnlyForAStreamTheServerNeverProcessed) {
    const H2RetryCase& row = GetParam();
    PlannedH2Server server([&](std::size_t connection, std::size_t request) {
        return connection == 1 && request == 2 ? row.second : H2Turn::answer;
    });
    BoundedClient client = keeping();
    client.httpv(http_version::http2);
    EXPECT_EQ(client.get(server.url()), served(1, 1));
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    const std::string body = client.get(server.url());
    if (row.retried) {
        EXPECT_EQ(body, served(2, 1));
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        EXPECT_EQ(server.requests(), 3u);
        EXPECT_EQ(server.connections(), 2u);
    } else {
        EXPECT_EQ(body, "");
        EXPECT_NE(client.curlStatus, CURLE_OK);
        EXPECT_NE(client.curlStatus, CURLE_OPERATION_TIMEDOUT) << client.curlError;
        EXPECT_EQ(server.requests(), 2u) << "the request was sent again after part of its answer arrived";
        EXPECT_EQ(server.connections(), 1u);
        // A reset stream leaves its connection fit for the next one.
        EXPECT_NE(client.get(server.url()), "");
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    }
}

const H2RetryCase h2RetryCases[] = {
    {"RefusedStream", H2Turn::refuse, true},
    {"GoAwayBeforeTheStream", H2Turn::goAway, true},
    {"ClosedBeforeAnyFrame", H2Turn::close, true},
    {"ResetBeforeAnyFrame", H2Turn::reset, true},
    {"ResetAfterTheHeaders", H2Turn::headersThenReset, false},
    {"ResetWithTheHeaders", H2Turn::headersAndReset, false},
};

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, H2RetryOnReuse, ::testing::ValuesIn(h2RetryCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A method that is not idempotent is never sent again: on a kept connection the server closes before any frame
// for it, the request fails, or went out on a new connection of its own in the first place; either way the server
// has it once.
class H2NotIdempotent : public ::testing::TestWithParam<const char*> {};

TEST_P(H2NotIdempotent, IsSentOnceWhenTheKeptConnectionCloses) {
    PlannedH2Server server([](std::size_t connection, std::size_t request) {
        return connection == 1 && request == 2 ? H2Turn::close : H2Turn::answer;
    });
    BoundedClient client = keeping();
    client.httpv(http_version::http2);
    EXPECT_EQ(client.get(server.url()), served(1, 1));
    const tavrin::Response response = client.request(GetParam(), server.url(), "payload", "text/plain");
    EXPECT_EQ(server.requests(), 2u) << "the first GET, and the " << GetParam() << " once";
    if (response.curlStatus == CURLE_OK) {
        EXPECT_EQ(response.body, served(2, 1));
    } else {
        EXPECT_NE(response.curlStatus, CURLE_OPERATION_TIMEDOUT) << response.curlError;
    }
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, H2NotIdempotent, ::testing::Values("POST", "PATCH", "LOCK"),
                         [](const auto& testCase) { return std::string(testCase.param); });

// Frames a server sends of its own on an idle HTTP/2 connection (a PING, new SETTINGS) answer no request: they
// are read when the connection is next used, and it serves the next get with no new handshake.
class H2UnaskedFrame : public ::testing::TestWithParam<H2Unasked> {};

TEST_P(H2UnaskedFrame, LeavesTheIdleConnectionToTheNextGet) {
    PlannedH2Server server([](std::size_t, std::size_t) { return H2Turn::answer; });
    BoundedClient client = keeping();
    client.httpv(http_version::http2);
    EXPECT_EQ(client.get(server.url()), served(1, 1));
    ASSERT_TRUE(server.sendUnasked(GetParam()));
    EXPECT_EQ(client.get(server.url()), served(1, 2));
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(server.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ConnectionReuse, H2UnaskedFrame, ::testing::Values(H2Unasked::ping, H2Unasked::settings),
                         [](const auto& testCase) {
                             return std::string(testCase.param == H2Unasked::ping ? "Ping" : "Settings");
                         });

// ---------------------------------------------------------------------------------------------------------------
// Cleartext HTTP/2 by prior knowledge with keep-alive: every get works. libcurl 7.88 fails every request after
// the first on such a kept connection, so there each get has a connection of its own (the server takes one
// connection at a time, so a get succeeds only once the client let go of the one before); on other releases the
// client keeps it as any other, and the four share one (libcurl::breaksKeptPriorKnowledge).

TEST(ConnectionReuse, PriorKnowledgeOverCleartextWorksForEveryGet) {
    ostrel_test::H2Server::Options options;
    options.body = "over h2c";
    ostrel_test::H2Server server(options);
    BoundedClient client = keeping();
    client.httpv(http_version::http2_prior_knowledge);
    for (std::size_t round = 1; round <= 4; ++round) {
        EXPECT_EQ(client.get(server.url()), "over h2c") << "get " << round;
        EXPECT_EQ(client.curlStatus, CURLE_OK) << "get " << round << ": " << client.curlError;
        EXPECT_EQ(client.httpStatus, 200);
    }
    EXPECT_EQ(server.connectionCount(), ostrel_test::libcurl::breaksKeptPriorKnowledge() ? 4u : 1u);
    EXPECT_EQ(server.requestCount(), 4u);
}

// ---------------------------------------------------------------------------------------------------------------
// With keep-alive on, a new connection looks the name up afresh: once the server has closed the kept connection
// and the name points elsewhere, the next get goes there. A private mount namespace lays a hosts file of our own
// over /etc/hosts, which the system's resolver reads at each lookup.

TEST(ConnectionReuse, NewConnectionLooksTheNameUpAgain) {
    ostrel_test::TemporaryDirectory directory;
    const std::string hosts = directory.path() + "/hosts";
    const auto pointAt = [&](const std::string& address) {
        std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost\n" << address << " ostrel-renamed.test\n";
    };
    pointAt("127.0.0.1");
    caFile();  // made here: the child ends with _exit, which would leave its directory behind
    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(hosts, "/etc/hosts")) {
            return "cannot bind-mount over /etc/hosts";
        }
        ostrel_test::CountingServer::Options options;
        options.banner = "first ";
        options.idleClose = 100ms;
        ostrel_test::CountingServer first(options);
        options.banner = "second ";
        options.idleClose = 0ms;
        options.address = "127.0.0.2";
        options.port = first.port();
        ostrel_test::CountingServer second(options);
        BoundedClient client = keeping();
        const std::string url = "http://ostrel-renamed.test:" + std::to_string(first.port()) + "/";
        std::string bodies = client.get(url) + ", ";
        if (!first.waitFor([](const auto& counts) { return counts.open == 0; }, waitLimit)) {
            return "the first server did not close its connection";
        }
        pointAt("127.0.0.2");
        bodies += client.get(url) + ", ";
        bodies += client.get(url);
        return bodies;
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    EXPECT_EQ(*report, "first connection 1 request 1, second connection 1 request 1, second connection 1 request 2");
}

}  // namespace
