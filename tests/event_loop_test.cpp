// SPDX-License-Identifier: MIT
// A batch run from the caller's own event loop: start(), descriptor(), waitmilliseconds() and advance(), driven
// here by a plain epoll loop of the test's own. The same requests give the same responses as sendall(); cancel(),
// the limits, progress and sinks work as there; a call beside it is refused; and the descriptor belongs to the
// client: handed over by a move, closed with it, never shared with a forked child.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::PacedServer;
using ostrel_test::scaledMs;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Progress;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A batch a healthy library ends at once ends well within this; a broken one is cut off here, by name.
constexpr auto driveLimit = 60s;

// What a server holds a request or an idle connection for: far past every limit of a case.
constexpr auto serverHold = 40s;

// Plans by path: /size/N answers N bytes at once; /slow/N in 4 KiB pieces 20 ms apart; /hold never answers;
// /stall sends 64 KiB of a megabyte and then nothing.
PacedServer::Plan planFor(const std::string& path) {
    PacedServer::Plan plan;
    const auto sizeAfter = [&](const std::string& prefix) {
        return static_cast<std::size_t>(std::stoul(path.substr(prefix.size())));
    };
    if (path.rfind("/size/", 0) == 0) {
        plan.bodySize = sizeAfter("/size/");
    } else if (path.rfind("/slow/", 0) == 0) {
        plan.bodySize = sizeAfter("/slow/");
        plan.pieceSize = 4096;
        plan.pieceGap = 20ms;
    } else if (path == "/hold") {
        plan.answer = false;
    } else if (path == "/stall") {
        plan.bodySize = 1024 * 1024;
        plan.stallAfter = 64 * 1024;
    }
    return plan;
}

PacedServer::Options serverOptions(bool http2 = false, bool tls = false) {
    PacedServer::Options options;
    options.http2 = http2;
    options.tls = tls ? &ostrel_test::sharedCertificates() : nullptr;
    options.plan = planFor;
    options.holdLimit = serverHold;
    return options;
}

// What a caller's loop saw of one batch.
struct Drive {
    bool ended = false;        // advance() said no transfer remains
    std::size_t advances = 0;  // calls of advance()
    std::size_t wokenByDescriptor = 0;
    Clock::duration took{};
};

// Runs the batch begun by start() to its end as a caller's loop would: the client's descriptor in an epoll set
// of the loop's own, waited on for up to waitmilliseconds(), then advance(). Stops at limit.
Drive drive(Curl& client, std::chrono::milliseconds limit = driveLimit) {
    Drive seen;
    const auto started = Clock::now();
    const int loop = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watched{};
    watched.events = EPOLLIN;
    if (loop < 0 || ::epoll_ctl(loop, EPOLL_CTL_ADD, client.descriptor(), &watched) != 0) {
        if (loop >= 0) {
            ::close(loop);
        }
        return seen;
    }
    while (Clock::now() - started < limit) {
        const int waitMs = client.waitmilliseconds();
        if (waitMs < 0 || waitMs > 1000) {
            break;  // with a batch running the client always names a wait within the tick
        }
        epoll_event event{};
        if (::epoll_wait(loop, &event, 1, waitMs) > 0) {
            ++seen.wokenByDescriptor;
        }
        ++seen.advances;
        if (!client.advance()) {
            seen.ended = true;
            break;
        }
    }
    ::close(loop);
    seen.took = Clock::now() - started;
    return seen;
}

// Every response handed to done, by index, with how often each index came.
struct Collected {
    std::vector<Response> responses;
    std::vector<int> times;
    explicit Collected(std::size_t size) : responses(size), times(size, 0) {}
    std::function<bool(std::size_t, Response&&)> done() {
        return [this](std::size_t index, Response&& response) {
            if (index < responses.size()) {
                responses[index] = std::move(response);
                ++times[index];
            }
            return true;
        };
    }
};

// A CA file for the shared certificates.
struct TrustFile {
    ostrel_test::TemporaryDirectory directory;
    std::string path = directory.path() + "/ca.pem";
    TrustFile() { std::ofstream(path) << ostrel_test::sharedCertificates().caPem; }
};

std::string withoutDigits(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }), text.end());
    return text;
}

std::string fieldsOf(const Response& response) {
    std::string all;
    for (const auto field : response.headers) {
        all.append(field.name).append(": ").append(field.value).append("\n");
    }
    return all;
}

struct WireRow {
    const char* name;
    bool http2;
    bool tls;
    bool keepAlive;
};

// Printed by name: gtest would print the bytes, padding included.
void PrintTo(const WireRow& row, std::ostream* out) {
    *out << row.name;
}

class LoopResponses : public ::testing::TestWithParam<WireRow> {};

// Every kind of outcome a batch hands over, through both ways of running it, compared field by field.
TEST_P(LoopResponses, SameAsSendall) {
    const WireRow& row = GetParam();
    PacedServer server(serverOptions(row.http2, row.tls));
    const TrustFile trust;
    const std::string base = row.tls ? "https://127.0.0.1:" + std::to_string(server.port()) : server.url("");
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";

    std::vector<std::string> sunkByStart(2);
    std::vector<std::string> sunkBySendall(2);
    const auto requestsSinkingInto = [&](std::vector<std::string>& sunk) {
        std::vector<Request> requests;
        for (const char* path : {"/size/0", "/size/1", "/size/100000", "/slow/40000", "/size/7"}) {
            requests.emplace_back("GET", base + path);
        }
        requests.emplace_back("POST", base + "/size/10");
        requests.back().content("posted bytes", "text/plain");
        // (No HEAD: the test server sends a body to it, which a kept connection would give the next request.)
        requests.emplace_back("OPTIONS", base + "/size/500");
        requests.emplace_back("DELETE", base + "/size/3");
        requests.emplace_back("GET", refused);
        requests.emplace_back("BAD METHOD", base + "/size/1");  // refused before anything is sent
        for (std::size_t i = 0; i < sunk.size(); ++i) {
            requests.emplace_back("GET", base + "/size/" + std::to_string(30000 + i));
            requests.back().sink = [&sunk, i](std::string_view piece) {
                sunk[i].append(piece);
                return true;
            };
        }
        return requests;
    };
    const auto configured = [&](Curl& client) {
        client.keepalive(row.keepAlive).timeout(scaledMs(20000)).maxinflight(4).cainfo(trust.path);
        if (row.http2 && !row.tls) {
            client.httpv(http_version::http2_prior_knowledge);
        }
    };

    Curl blocking;
    configured(blocking);
    const std::vector<Response> expected = blocking.sendall(requestsSinkingInto(sunkBySendall));

    Curl looped;
    configured(looped);
    std::vector<Request> requests = requestsSinkingInto(sunkByStart);
    Collected collected(requests.size());
    looped.start(requests, collected.done());
    requests.clear();  // start() took copies
    const Drive seen = drive(looped);
    ASSERT_TRUE(seen.ended) << "the batch did not end within " << driveLimit.count() << " s";
    EXPECT_EQ(looped.waitmilliseconds(), -1);
    EXPECT_FALSE(looped.advance());

    ASSERT_EQ(expected.size(), collected.responses.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Response& want = expected[i];
        const Response& got = collected.responses[i];
        SCOPED_TRACE("request " + std::to_string(i) + " " + want.effectiveUrl);
        EXPECT_EQ(collected.times[i], 1);
        EXPECT_EQ(got.curlStatus, want.curlStatus);
        EXPECT_EQ(got.errorKind, want.errorKind);
        EXPECT_EQ(withoutDigits(got.curlError), withoutDigits(want.curlError));
        EXPECT_EQ(got.httpStatus, want.httpStatus);
        EXPECT_EQ(got.body.size(), want.body.size());
        EXPECT_TRUE(got.body == want.body);
        EXPECT_EQ(fieldsOf(got), fieldsOf(want));
        EXPECT_EQ(got.effectiveUrl, want.effectiveUrl);
        EXPECT_EQ(got.redirectCount, want.redirectCount);
        EXPECT_EQ(got.attempts, want.attempts);
        EXPECT_EQ(got.httpVersion, want.httpVersion);
    }
    // And what they are is right, not only alike.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(collected.responses[2].body, PacedServer::bodyOf(100000));
    EXPECT_EQ(collected.responses[3].body, PacedServer::bodyOf(40000));
    EXPECT_EQ(collected.responses[6].body, PacedServer::bodyOf(500));
    EXPECT_EQ(collected.responses[8].errorKind, error_kind::connect);
    EXPECT_EQ(collected.responses[9].curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(collected.responses[9].attempts, 0);
    for (std::size_t i = 0; i < sunkByStart.size(); ++i) {
        EXPECT_EQ(sunkByStart[i], PacedServer::bodyOf(30000 + i));
        EXPECT_EQ(sunkByStart[i], sunkBySendall[i]);
        EXPECT_TRUE(collected.responses[10 + i].ok());
        EXPECT_TRUE(collected.responses[10 + i].body.empty()) << "a sink's body is not kept as well";
    }
}

INSTANTIATE_TEST_SUITE_P(EventLoop, LoopResponses,
                         ::testing::Values(WireRow{"Http1", false, false, false},
                                           WireRow{"Http1KeepAlive", false, false, true},
                                           WireRow{"Http2PriorKnowledge", true, false, true},
                                           WireRow{"Http2OverTls", true, true, true},
                                           WireRow{"Http2OverTlsWithoutKeepAlive", true, true, false}),
                         [](const ::testing::TestParamInfo<WireRow>& row) { return std::string(row.param.name); });

// cancel() from another thread, while transfers wait for answers, one is mid-body and more wait their turn:
// every one of them ends, the loop with them, and the client works after.
TEST(EventLoop, CancelFromAnotherThreadEndsEveryTransfer) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(30000)).maxinflight(6);
    std::vector<Request> requests;
    requests.emplace_back("GET", server.url("/stall"));
    for (int i = 0; i < 11; ++i) {
        requests.emplace_back("GET", server.url("/hold"));
    }
    Collected collected(requests.size());
    client.start(requests, collected.done());
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        server.waitFor([](const PacedServer::Counts& counts) { return counts.requests >= 6; }, 30s);
        client.cancel();
        cancelled = true;
    });
    const Drive seen = drive(client);
    canceller.join();
    ASSERT_TRUE(seen.ended);
    EXPECT_TRUE(cancelled.load());
    EXPECT_LT(seen.took, std::chrono::seconds(scaledMs(20000) / 1000)) << "the loop waited out the limit";
    EXPECT_EQ(server.counts().requests, 6u) << "those waiting their turn never started";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(collected.times[i], 1);
        EXPECT_EQ(collected.responses[i].curlStatus, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(collected.responses[i].curlError, "cancelled by cancel()");
    }
    const std::vector<Response> after = client.sendall({Request("GET", server.url("/size/5"))});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].body, PacedServer::bodyOf(5));
}

// A cancel() while no batch runs is forgotten by the next start().
TEST(EventLoop, ACancelBeforeStartIsForgotten) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000));
    client.cancel();
    Collected collected(1);
    client.start({Request("GET", server.url("/size/3"))}, collected.done());
    ASSERT_TRUE(drive(client).ended);
    EXPECT_EQ(collected.responses[0].body, PacedServer::bodyOf(3));
}

struct LimitRow {
    const char* name;
    std::function<Request(const PacedServer&)> limited;
    std::function<void(Curl&)> configure;
    CURLcode code;
    const char* errorHas;
};

void PrintTo(const LimitRow& row, std::ostream* out) {
    *out << row.name;
}

class LoopLimit : public ::testing::TestWithParam<LimitRow> {};

// Each limit ends its own transfer in its own way, and the other request of the batch finishes whole.
TEST_P(LoopLimit, EndsItsTransferAndNoOther) {
    const LimitRow& row = GetParam();
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(30000));
    if (row.configure) {
        row.configure(client);
    }
    Collected collected(2);
    client.start({row.limited(server), Request("GET", server.url("/slow/20000"))}, collected.done());
    const Drive seen = drive(client);
    ASSERT_TRUE(seen.ended);
    EXPECT_EQ(collected.responses[0].curlStatus, row.code) << collected.responses[0].curlError;
    EXPECT_NE(collected.responses[0].curlError.find(row.errorHas), std::string::npos)
        << collected.responses[0].curlError;
    EXPECT_EQ(collected.responses[1].curlStatus, CURLE_OK) << collected.responses[1].curlError;
    EXPECT_EQ(collected.responses[1].body, PacedServer::bodyOf(20000));
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, LoopLimit,
    ::testing::Values(
        LimitRow{"Timeout",
                 [](const PacedServer& server) {
                     Request request("GET", server.url("/hold"));
                     request.timeout(scaledMs(1500));
                     return request;
                 },
                 nullptr, CURLE_OPERATION_TIMEDOUT, "imed out"},
        LimitRow{"StallLimit",
                 [](const PacedServer& server) {
                     Request request("GET", server.url("/stall"));
                     request.stalllimit(1000, 2);
                     return request;
                 },
                 nullptr, CURLE_OPERATION_TIMEDOUT, "fewer than 1000 bytes a second for 2 seconds"},
        // The third report comes from the tick alone, nothing having moved: its false stops that transfer.
        LimitRow{"ProgressFalseWhileWaiting",
                 [](const PacedServer& server) { return Request("GET", server.url("/hold")); },
                 [](Curl& client) {
                     auto reports = std::make_shared<int>(0);
                     client.progress([reports](const Progress& now) {
                         return now.expected != 0 || ++*reports < 3;  // the other transfer knows its size
                     });
                 },
                 CURLE_ABORTED_BY_CALLBACK, "callback"}),
    [](const ::testing::TestParamInfo<LimitRow>& row) { return std::string(row.param.name); });

// A transfer that waits for an answer leaves the loop asleep: the loop wakes for the tick and libcurl's timers,
// not over and over (a descriptor left readable, or a wait of 0, would spin it thousands of times a second).
TEST(EventLoop, AWaitingTransferLeavesTheLoopAsleep) {
    PacedServer server(serverOptions());
    Curl client;
    Request held("GET", server.url("/hold"));
    held.timeout(2500);
    Collected collected(1);
    client.start({held}, collected.done());
    const Drive seen = drive(client);
    ASSERT_TRUE(seen.ended);
    EXPECT_EQ(collected.responses[0].curlStatus, CURLE_OPERATION_TIMEDOUT);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(seen.took).count() + 1;
    EXPECT_LE(seen.advances, static_cast<std::size_t>(50 * seconds)) << "advances in " << seconds << " s";
}

// done returning false stops the rest: nothing more is handed over, and the next batch runs.
TEST(EventLoop, DoneReturningFalseStopsTheRest) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000)).maxinflight(2);
    std::vector<Request> requests(8, Request("GET", server.url("/size/10")));
    std::vector<std::size_t> handed;
    client.start(requests, [&](std::size_t index, Response&&) {
        handed.push_back(index);
        return handed.size() < 3;
    });
    const Drive seen = drive(client);
    ASSERT_TRUE(seen.ended);
    EXPECT_EQ(handed.size(), 3u);
    Collected collected(2);
    client.start({Request("GET", server.url("/size/1")), Request("GET", server.url("/size/2"))}, collected.done());
    ASSERT_TRUE(drive(client).ended);
    EXPECT_EQ(collected.responses[1].body, PacedServer::bodyOf(2));
}

// A requests list that ends at once (each refused) is over before start() returns; done, called from start(),
// may not advance the batch it is part of.
TEST(EventLoop, ABatchRefusedWholeIsOverAtStart) {
    Curl client;
    Collected collected(2);
    std::vector<bool> advancedFromDone;
    const auto collect = collected.done();
    client.start({Request("BAD METHOD", "http://127.0.0.1:1/"), Request("GET", "http://127.0.0.1:1/\r\n")},
                 [&](std::size_t index, Response&& response) {
                     advancedFromDone.push_back(client.advance());
                     return collect(index, std::move(response));
                 });
    EXPECT_EQ(advancedFromDone, (std::vector<bool>{true, true}));
    EXPECT_EQ(collected.times, (std::vector<int>{1, 1}));
    EXPECT_EQ(collected.responses[0].curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(collected.responses[1].curlStatus, CURLE_URL_MALFORMAT);
    EXPECT_EQ(client.waitmilliseconds(), -1);
    EXPECT_FALSE(client.advance());
}

// While a batch runs, every other call that would transfer on the client is refused, from the loop and from
// the batch's own callbacks alike, and the batch goes on untouched.
TEST(EventLoop, ACallBesideARunningBatchIsRefused) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000));
    std::vector<CURLcode> fromDone;
    std::vector<Response> responses(2);
    client.start({Request("GET", server.url("/slow/20000")), Request("GET", server.url("/size/100"))},
                 [&](std::size_t index, Response&& response) {
                     fromDone.push_back(client.fetch(server.url("/size/1")).curlStatus);
                     responses[index] = std::move(response);
                     return true;
                 });
    EXPECT_EQ(client.get(server.url("/size/1")), "");
    EXPECT_EQ(client.curlStatus, CURLE_RECURSIVE_API_CALL);
    EXPECT_NE(client.curlError.find("another call is running on this client"), std::string::npos);
    const Response sent = client.send(Request("POST", server.url("/size/1")));
    EXPECT_EQ(sent.curlStatus, CURLE_RECURSIVE_API_CALL);
    EXPECT_EQ(sent.attempts, 0);
    const std::vector<Response> batch = client.sendall({Request("GET", server.url("/size/1"))});
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].curlStatus, CURLE_RECURSIVE_API_CALL);
    Collected second(1);
    client.start({Request("GET", server.url("/size/1"))}, second.done());
    EXPECT_EQ(second.times[0], 1);
    EXPECT_EQ(second.responses[0].curlStatus, CURLE_RECURSIVE_API_CALL);

    ASSERT_TRUE(drive(client).ended);
    EXPECT_EQ(fromDone, (std::vector<CURLcode>{CURLE_RECURSIVE_API_CALL, CURLE_RECURSIVE_API_CALL}));
    EXPECT_EQ(responses[0].body, PacedServer::bodyOf(20000));
    EXPECT_EQ(responses[1].body, PacedServer::bodyOf(100));
    EXPECT_EQ(server.counts().requests, 2u) << "a refused call sent something";
    EXPECT_EQ(client.get(server.url("/size/4")), PacedServer::bodyOf(4)) << client.curlError;
}

// The same refusal for a call from a callback of a blocking batch, whose engine it would have run inside.
TEST(EventLoop, ACallFromABlockingBatchsCallbackIsRefused) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000));
    std::vector<CURLcode> fromDone;
    client.sendall({Request("GET", server.url("/size/1")), Request("GET", server.url("/size/2"))},
                   [&](std::size_t, Response&&) {
                       fromDone.push_back(client.fetch(server.url("/size/1")).curlStatus);
                       return true;
                   });
    EXPECT_EQ(fromDone, (std::vector<CURLcode>{CURLE_RECURSIVE_API_CALL, CURLE_RECURSIVE_API_CALL}));
    EXPECT_EQ(server.counts().requests, 2u);
}

// An exception from done ends the batch and comes out of advance(); the client works after.
TEST(EventLoop, AnExceptionFromDoneComesOutOfAdvance) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000));
    client.start({Request("GET", server.url("/size/1")), Request("GET", server.url("/slow/20000"))},
                 [](std::size_t, Response&&) -> bool { throw std::runtime_error("from done"); });
    bool thrown = false;
    const auto started = Clock::now();
    try {
        while (Clock::now() - started < driveLimit && client.advance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(client.waitmilliseconds(), 0) / 10));
        }
    } catch (const std::runtime_error& error) {
        thrown = std::string(error.what()) == "from done";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(client.waitmilliseconds(), -1);
    EXPECT_FALSE(client.advance());
    EXPECT_EQ(client.get(server.url("/size/4")), PacedServer::bodyOf(4)) << client.curlError;
}

// A moved client hands over its descriptor with the batch, which goes on in the target; the source is a new
// client with a descriptor of its own.
TEST(EventLoop, AMoveHandsOverTheDescriptorAndTheBatch) {
    PacedServer server(serverOptions());
    Curl source;
    source.timeout(scaledMs(20000));
    const int descriptor = source.descriptor();
    ASSERT_GE(descriptor, 0);
    Collected collected(3);
    source.start({Request("GET", server.url("/slow/20000")), Request("GET", server.url("/size/9")),
                  Request("GET", server.url("/slow/8000"))},
                 collected.done());
    EXPECT_TRUE(source.advance());
    Curl target(std::move(source));
    EXPECT_EQ(target.descriptor(), descriptor);
    EXPECT_EQ(source.waitmilliseconds(), -1);  // NOLINT(bugprone-use-after-move): moved-from is a new client
    EXPECT_FALSE(source.advance());
    ASSERT_TRUE(drive(target).ended);
    EXPECT_EQ(collected.responses[0].body, PacedServer::bodyOf(20000));
    EXPECT_EQ(collected.responses[1].body, PacedServer::bodyOf(9));
    EXPECT_EQ(collected.responses[2].body, PacedServer::bodyOf(8000));
    const int fresh = source.descriptor();
    EXPECT_GE(fresh, 0);
    EXPECT_NE(fresh, descriptor);
}

// This process's open descriptors, from /proc/self/fd.
std::set<int> openDescriptors() {
    std::set<int> open;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(directory);
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != own) {
                open.insert(std::stoi(entry->d_name));
            }
        }
        ::closedir(directory);
    }
    return open;
}

std::string describe(const std::set<int>& descriptors) {
    std::ostringstream text;
    for (const int descriptor : descriptors) {
        text << descriptor << " ";
    }
    return text.str();
}

// In a child of one thread, so that nothing else opens descriptors meanwhile: the client, its batch and its
// destruction leave exactly the descriptors there were before it, whether its batch ended, was cancelled, or
// was still running when it went. (Out of the shared pool, whose handles keep libcurl's own wake pair.)
TEST(EventLoop, TheClientClosesItsDescriptorsOnEveryPath) {
    PacedServer server(serverOptions());
    const std::string fast = server.url("/size/50");
    const std::string held = server.url("/hold");
    const auto report = ostrel_test::inForkedChild(
        [] { return std::string(); },
        [&]() -> std::string {
            const std::set<int> before = openDescriptors();
            std::string problems;
            const auto check = [&](const char* path) {
                if (openDescriptors() != before) {
                    problems += std::string(path) + ": before " + describe(before) + "after " +
                                describe(openDescriptors()) + "; ";
                }
            };
            {
                Curl client;
                client.sharedtrust(false).timeout(scaledMs(20000)).keepalive(true);
                client.start({Request("GET", fast), Request("GET", fast)},
                             [](std::size_t, Response&&) { return true; });
                if (!drive(client).ended) {
                    problems += "the batch did not end; ";
                }
            }
            check("ended");
            {
                Curl client;
                client.sharedtrust(false).timeout(scaledMs(20000));
                client.start({Request("GET", held)}, [](std::size_t, Response&&) { return true; });
                client.advance();
                client.cancel();
                drive(client);
            }
            check("cancelled");
            {
                Curl client;
                client.sharedtrust(false).timeout(scaledMs(20000));
                client.start({Request("GET", held), Request("GET", fast)},
                             [](std::size_t, Response&&) { return true; });
                for (int i = 0; i < 5; ++i) {
                    client.advance();
                }
            }
            check("destroyed while running");
            {
                Curl client;
                client.sharedtrust(false);
                const int descriptor = client.descriptor();
                Curl target(std::move(client));
                Curl other;
                other.sharedtrust(false);
                static_cast<void>(other.descriptor());
                other = std::move(target);  // other's own descriptors go here
                if (other.descriptor() != descriptor) {
                    problems += "the moved descriptor changed; ";
                }
            }
            check("moved");
            return problems;
        });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "");
}

// How many descriptors an epoll set watches, from the kernel's /proc/PID/fdinfo: one "tfd:" line each.
std::size_t watchedBy(pid_t process, int descriptor) {
    std::ifstream info("/proc/" + std::to_string(process) + "/fdinfo/" + std::to_string(descriptor));
    std::size_t watched = 0;
    for (std::string line; std::getline(info, line);) {
        watched += line.rfind("tfd:", 0) == 0 ? 1 : 0;
    }
    return watched;
}

// A forked child that uses its parent's client makes an epoll set of its own: its sockets never show up in the
// parent's set (which the inherited descriptor shares), and both go on working.
TEST(EventLoop, AForkedChildWatchesNothingInItsParentsSet) {
    PacedServer server(serverOptions());
    Curl client;
    client.timeout(scaledMs(20000));
    ASSERT_EQ(client.get(server.url("/size/3")), PacedServer::bodyOf(3)) << client.curlError;
    const int parentSet = client.descriptor();
    const pid_t parent = ::getpid();
    const std::size_t watchedBefore = watchedBy(parent, parentSet);
    ASSERT_GE(watchedBefore, 1u) << "cancel()'s wake";
    const auto report = ostrel_test::inForkedChild(
        [] { return std::string(); },
        [&]() -> std::string {
            std::size_t watchedDuring = watchedBefore;
            std::size_t ownDuring = 0;
            client.progress([&](const Progress&) {
                watchedDuring = std::max(watchedDuring, watchedBy(parent, parentSet));
                ownDuring = std::max(ownDuring, watchedBy(::getpid(), client.descriptor()));
                return true;
            });
            const std::string body = client.get(server.url("/slow/20000"));
            std::string problems;
            if (body != PacedServer::bodyOf(20000)) {
                problems += "the child's get failed: " + client.curlError + "; ";
            }
            if (watchedDuring != watchedBefore) {
                problems += "the parent's set watched " + std::to_string(watchedDuring) + " during the child's get, " +
                            std::to_string(watchedBefore) + " before; ";
            }
            if (ownDuring < 2) {
                problems += "the child's own set watched " + std::to_string(ownDuring) + "; ";
            }
            return problems;
        });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "");
    EXPECT_EQ(watchedBy(parent, parentSet), watchedBefore);
    EXPECT_EQ(client.get(server.url("/size/6")), PacedServer::bodyOf(6)) << client.curlError;
}

}  // namespace
