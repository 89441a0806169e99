// SPDX-License-Identifier: MIT
// Batches: getall() and sendall() run many requests at once from the calling thread. Outcomes and their order,
// the caps on transfers and connections, connection reuse and HTTP/2 streams, and stopping early, each seen at
// loopback servers that count what arrived.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "h2_server.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::CountingServer;
using ostrel_test::getLimitMs;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

using ostrel_test::bringLoopbackUp;

namespace {

constexpr auto waitLimit = 10s;

// The valgrind run sets this; there every batch is cut down so that each case stays within its bounds.
bool reduced() {
    return std::getenv("OSTREL_TEST_LARGE_BODY_MIB") != nullptr;
}

std::size_t scaled(std::size_t full, std::size_t underValgrind) {
    return reduced() ? underValgrind : full;
}

// sharedCertificates()' CA in a file, for cainfo().
struct TrustFile {
    ostrel_test::TemporaryDirectory directory;
    std::string path = directory.path() + "/ca.pem";
    TrustFile() { std::ofstream(path) << ostrel_test::sharedCertificates().caPem; }
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs body in a forked child inside a network of its own where only lo is up: loopback servers work, and a
// name lookup fails at once without a query leaving the machine. nullopt where namespaces are not allowed.
std::optional<std::string> inLoopbackOnlyNetwork(const std::function<std::string()>& body, std::string* whyNot) {
    const auto setUp = [] {
        if (std::string why = ostrel_test::enterNamespaces(CLONE_NEWNET); !why.empty()) {
            return why;
        }
        if (std::string error = bringLoopbackUp(); !error.empty()) {
            throw std::runtime_error(error);
        }
        return std::string();
    };
    return ostrel_test::inForkedChild(setUp, body, 120s, whyNot);
}

// What one response of the mixed batch should hold.
struct Expected {
    std::string name;
    std::string url;
    CURLcode code;
    error_kind kind;
    long status;
    std::string body;
    std::string caseHeader;  // the X-Case field's value; "" when the response has no fields at all
    std::string errorHas;    // a piece of curlError; "" for an empty curlError
};

// One line per way the response differs from what was expected; "" when it does not.
std::string differences(const Expected& expected, const Response& response) {
    std::ostringstream out;
    const auto differ = [&](const char* what, const auto& actual, const auto& wanted) {
        if (!(actual == wanted)) {
            out << expected.name << ": " << what << " is " << actual << ", expected " << wanted << "\n";
        }
    };
    differ("curlStatus", static_cast<int>(response.curlStatus), static_cast<int>(expected.code));
    differ("errorKind", static_cast<int>(response.errorKind), static_cast<int>(expected.kind));
    differ("httpStatus", response.httpStatus, expected.status);
    differ("body", response.body, expected.body);
    differ("effectiveUrl", response.effectiveUrl, expected.url);
    if (expected.caseHeader.empty()) {
        differ("header count", response.headers.size(), std::size_t{0});
    } else {
        differ("X-Case", response.headers.value("X-Case"), expected.caseHeader);
        differ("Content-Length", response.headers.value("Content-Length"), std::to_string(expected.body.size()));
    }
    if (expected.errorHas.empty() ? !response.curlError.empty()
                                  : response.curlError.find(expected.errorHas) == std::string::npos) {
        out << expected.name << ": curlError is \"" << response.curlError << "\", expected "
            << (expected.errorHas.empty() ? std::string("none") : "one holding \"" + expected.errorHas + "\"") << "\n";
    }
    return out.str();
}

// Every outcome a request can have, in one batch: each response in the place of its URL, with its own code,
// status, fields, body and message, none taken from a neighbour. The time limit and the CA file are the client's,
// and apply to each.
TEST(Batch, EachResponseHasItsOwnOutcomeInTheOrderOfTheUrls) {
    const TrustFile trust;
    const ostrel_test::Certificates untrustedCertificates =
        ostrel_test::CertificateAuthority("ostrel batch untrusted CA").issue();
    const long stallLimitMs = reduced() ? 10000 : 3000;  // every other request must be done well within it
    std::string whyNot;
    const auto report = inLoopbackOnlyNetwork(
        [&] {
            ScriptedServer found({ostrel_test::httpResponse(200, "OK", "found body", {"X-Case: found"})});
            ScriptedServer missing({ostrel_test::httpResponse(404, "Not Found", "no such page", {"X-Case: missing"})});
            ScriptedServer stalled({Script().holdOpen(30s)});
            ScriptedServer untrusted({ostrel_test::httpResponse(200, "OK", "not for this client")},
                                     {false, &untrustedCertificates, 0});
            ScriptedServer trusted({ostrel_test::httpResponse(200, "OK", "trusted body", {"X-Case: trusted"})},
                                   {false, &ostrel_test::sharedCertificates(), 0});
            const int closedPort = ostrel_test::unusedPort();
            const std::vector<Expected> cases = {
                {"found", found.url("/found"), CURLE_OK, error_kind::none, 200, "found body", "found", ""},
                {"missing", missing.url("/missing"), CURLE_OK, error_kind::none, 404, "no such page", "missing", ""},
                {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/refused", CURLE_COULDNT_CONNECT,
                 error_kind::connect, 0, "", "", "port " + std::to_string(closedPort)},
                {"unknown host", "http://ostrel-no-such-host.invalid/unknown", CURLE_COULDNT_RESOLVE_HOST,
                 error_kind::name_lookup, 0, "", "", "ostrel-no-such-host.invalid"},
                {"stalled", stalled.url("/stalled"), CURLE_OPERATION_TIMEDOUT, error_kind::timeout, 0, "", "",
                 "timed out"},
                {"untrusted", untrusted.url("/untrusted"), CURLE_PEER_FAILED_VERIFICATION, error_kind::tls, 0, "", "",
                 "unable to get local issuer certificate"},
                {"trusted", trusted.url("/trusted"), CURLE_OK, error_kind::none, 200, "trusted body", "trusted", ""},
            };
            std::vector<std::string> urls;
            for (const Expected& each : cases) {
                urls.push_back(each.url);
            }
            Curl client;
            client.timeout(stallLimitMs).cainfo(trust.path);
            const std::vector<Response> responses = client.getall(urls);
            if (responses.size() != cases.size()) {
                return std::to_string(responses.size()) + " responses for " + std::to_string(cases.size()) + " URLs";
            }
            std::string found_differences;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                found_differences += differences(cases[i], responses[i]);
            }
            return found_differences;
        },
        &whyNot);
    if (!report) {
        GTEST_SKIP() << "no private network here: " << whyNot;
    }
    EXPECT_EQ(*report, "");
}

// How the servers of a cap case are reached.
enum class Hosts {
    one,            // one server under one name
    twoServers,     // two servers, on 127.0.0.1 and 127.0.0.2
    twoNamesOfOne,  // one server, as 127.0.0.1 and as localhost: two hosts to libcurl, one place to count
};

struct CapCase {
    const char* name;
    long maxInFlight;  // 0: the default
    long maxHost;      // 0: the default
    bool keepAlive;
    Hosts hosts;
    std::size_t peak;  // requests waiting at once at each server, at the most and reached
};

class BatchCaps : public ::testing::TestWithParam<CapCase> {};

// Each server holds the requests until as many as the cap wait at once, however slowly they come, and a moment
// more, so that the transfers a cap lets through pile up there and the peak it counts is the cap itself.
TEST_P(BatchCaps, ThePeakAtTheServerIsTheCap) {
    const CapCase& c = GetParam();
    CountingServer::Options options;
    options.slowDelay = 10s;  // far longer than the cap's requests take to arrive, and short of the client's limit
    options.holdUntilPeak = c.peak;
    options.afterPeak = 300ms;
    options.echoTarget = true;
    CountingServer first(options);
    options.address = "127.0.0.2";
    std::optional<CountingServer> second;
    if (c.hosts == Hosts::twoServers) {
        second.emplace(options);
    }
    const std::string localhostUrl = "http://localhost:" + std::to_string(first.port());

    // Three rounds of the cap for every host.
    const std::size_t hostCount = c.hosts == Hosts::one ? 1 : 2;
    const std::size_t total = 3 * c.peak * (c.hosts == Hosts::twoNamesOfOne ? 1 : hostCount);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string path = "/slow/" + std::to_string(i);
        const bool other = i % 2 == 1 && c.hosts != Hosts::one;
        urls.push_back(!other ? first.url(path) : second ? second->url(path) : localhostUrl + path);
    }

    Curl client;
    client.timeout(getLimitMs).maxinflight(c.maxInFlight).maxhostconnections(c.maxHost).keepalive(c.keepAlive);
    std::vector<const CountingServer*> servers{&first};
    if (second) {
        servers.push_back(&*second);
    }
    if (c.keepAlive) {
        // A kept connection whose protocol is known: libcurl then starts at once every transfer the caps allow,
        // instead of one alone to learn whether HTTP/2 streams may share a connection.
        for (const CountingServer* server : servers) {
            client.get(server->url("/known"));
            ASSERT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        }
    }
    const std::size_t warmUps = c.keepAlive ? 1 : 0;  // at each server
    const std::vector<Response> responses = client.getall(urls);
    ASSERT_EQ(responses.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << urls[i] << ": " << responses[i].curlError;
        EXPECT_TRUE(endsWith(responses[i].body, " for /slow/" + std::to_string(i))) << responses[i].body;
    }
    for (const CountingServer* server : servers) {
        const CountingServer::Counts counts = server->counts();
        EXPECT_EQ(counts.requests, total / servers.size() + warmUps);
        EXPECT_EQ(counts.peakBusy, c.peak) << "at " << server->url();
        if (c.keepAlive && c.hosts != Hosts::twoNamesOfOne) {
            EXPECT_LE(counts.connections, static_cast<std::size_t>(c.maxHost > 0 ? c.maxHost : 8))
                << "more connections than the host allows";
        }
    }
}

const CapCase capCases[] = {
    {"InFlightBelowHostCap", 4, 8, false, Hosts::one, 4},
    {"InFlightBelowHostCapKeptAlive", 4, 8, true, Hosts::one, 4},
    {"HostCapBelowInFlight", 16, 2, false, Hosts::one, 2},
    {"HostCapBelowInFlightKeptAlive", 16, 2, true, Hosts::one, 2},
    {"HostCapCountsEachHostApart", 16, 3, false, Hosts::twoServers, 3},
    {"HostCapCountsEachHostApartKeptAlive", 16, 3, true, Hosts::twoServers, 3},
    {"InFlightCountsEveryHostTogether", 4, 8, false, Hosts::twoNamesOfOne, 4},
    {"DefaultHostCapIsEight", 0, 0, false, Hosts::one, 8},
    {"DefaultInFlightIsSixteen", 0, 100, false, Hosts::one, 16},
    {"OneAtATime", 1, 0, false, Hosts::one, 1},
};

INSTANTIATE_TEST_SUITE_P(Caps, BatchCaps, ::testing::ValuesIn(capCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct UnkeptCase {
    const char* name;
    long maxInFlight;
    long maxHost;          // 0: the default
    std::size_t expected;  // connections the call opens: as many as may be in flight at the host at once
    bool tls = false;      // over TLS: no call resumes a TLS session of an earlier one
};

// By name: the bytes of the struct hold padding, which memcheck would see read.
void PrintTo(const UnkeptCase& c, std::ostream* out) {
    *out << c.name;
}

class BatchKeepAliveOff : public ::testing::TestWithParam<UnkeptCase> {};

// Without keep-alive the transfers of a batch share connections as keep-alive would, as many as the caps allow at
// once; every one of them closes before the call returns, and the next call opens its own again.
TEST_P(BatchKeepAliveOff, TransfersShareConnectionsAndNoneOutlivesTheCall) {
    const UnkeptCase& c = GetParam();
    CountingServer::Options options;
    options.slowDelay = 100ms;
    options.holdUntilPeak = c.expected;  // the first round waits until all of them are open
    options.afterPeak = 50ms;
    options.tls = c.tls ? &ostrel_test::sharedCertificates() : nullptr;
    CountingServer server(options);
    const TrustFile trust;
    constexpr std::size_t total = 12;
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        urls.push_back(server.url("/slow/" + std::to_string(i)));
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(c.maxInFlight).maxhostconnections(c.maxHost).cainfo(trust.path);
    for (std::size_t call = 1; call <= 2; ++call) {
        const std::vector<Response> responses = client.getall(urls);
        ASSERT_EQ(responses.size(), total);
        std::size_t reused = 0;
        for (const Response& response : responses) {
            EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
            reused += endsWith(response.body, " request 1") ? 0 : 1;
        }
        EXPECT_EQ(reused, total - c.expected) << "requests on a connection an earlier one of the call used";
        // The server counts a connection closed once it reads the end; one still open would wait for its idle
        // limit.
        EXPECT_TRUE(server.waitFor([](const auto& counts) { return counts.open == 0; }, waitLimit))
            << server.counts().open << " connections outlived call " << call;
        const CountingServer::Counts counts = server.counts();
        EXPECT_EQ(counts.connections, call * c.expected) << "after call " << call;
        EXPECT_EQ(counts.closedByClient, call * c.expected) << "after call " << call;
        EXPECT_EQ(counts.requests, call * total);
        if (c.tls) {
            EXPECT_EQ(counts.handshakes, call * c.expected);
            EXPECT_EQ(counts.resumed, 0u) << "a call resumed the TLS session of an earlier one";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeepAliveOff, BatchKeepAliveOff,
                         ::testing::Values(UnkeptCase{"InFlightCap", 4, 0, 4}, UnkeptCase{"HostCap", 16, 2, 2},
                                           UnkeptCase{"OneAtATime", 1, 0, 1},
                                           UnkeptCase{"OneAtATimeOverTls", 1, 0, 1, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// With a cookie jar, which takes the one share handle an easy handle has, a batch without keep-alive gives every
// transfer a connection of its own, and still none outlives the call.
TEST(BatchKeepAliveOffWithCookies, EveryTransferHasItsOwnConnectionAndNoneOutlivesTheCall) {
    CountingServer::Options options;
    options.slowDelay = 100ms;
    CountingServer server(options);
    constexpr std::size_t total = 8;
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        urls.push_back(server.url("/slow/" + std::to_string(i)));
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(4).cookies();
    const std::vector<Response> responses = client.getall(urls);
    ASSERT_EQ(responses.size(), total);
    for (const Response& response : responses) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_TRUE(endsWith(response.body, " request 1")) << "a connection was used twice: " << response.body;
    }
    EXPECT_TRUE(server.waitFor([](const auto& counts) { return counts.open == 0; }, waitLimit))
        << server.counts().open << " connections outlived the call";
    EXPECT_EQ(server.counts().connections, total);
    EXPECT_EQ(server.counts().closedByClient, total);
}

// With keep-alive the connections of one batch serve the next, and turning it off closes them.
TEST(BatchKeepAliveOn, ConnectionsServeTheNextBatch) {
    CountingServer::Options options;
    options.slowDelay = 100ms;
    CountingServer server(options);
    constexpr std::size_t total = 9;
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        urls.push_back(server.url("/slow/" + std::to_string(i)));
    }
    Curl client;
    client.timeout(getLimitMs).keepalive(true).maxhostconnections(3);
    for (const Response& response : client.getall(urls)) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    }
    const std::size_t opened = server.counts().connections;
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, 3u);
    for (const Response& response : client.getall(urls)) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_FALSE(endsWith(response.body, " request 1")) << "a new connection: " << response.body;
    }
    CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.connections, opened) << "the second batch opened connections of its own";
    EXPECT_EQ(counts.requests, 2 * total);
    EXPECT_EQ(counts.open, opened);
    client.keepalive(false);
    EXPECT_TRUE(server.waitFor([](const auto& each) { return each.open == 0; }, waitLimit))
        << server.counts().open << " kept connections stayed open after keepalive(false)";
}

// A batch may keep as many idle connections as it has in flight, but only while it runs: afterwards the client
// keeps as many as before (libcurl's own for a lone transfer), and the gets after a batch end the oldest
// connections beyond those as they add their own.
TEST(BatchKeepAliveOn, AfterwardsAsManyIdleConnectionsAreKeptAsBefore) {
    constexpr std::size_t kept = 5;
    constexpr std::size_t serverCount = 8;
    CountingServer batchServer;
    std::vector<std::unique_ptr<CountingServer>> servers;
    for (std::size_t i = 0; i < serverCount; ++i) {
        servers.push_back(std::make_unique<CountingServer>());
    }
    Curl client;
    client.timeout(getLimitMs).keepalive(true).maxinflight(static_cast<long>(2 * serverCount));
    const std::vector<Response> responses = client.getall({batchServer.url("/a"), batchServer.url("/b")});
    ASSERT_EQ(responses.size(), 2u);
    for (const Response& response : responses) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    }
    for (const auto& server : servers) {
        client.get(server->url());
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    }
    // libcurl ends the oldest idle connection beyond its limit before a get returns; the servers see it a moment
    // later.
    const auto counts = [&](std::size_t CountingServer::Counts::*count) {
        std::size_t sum = batchServer.counts().*count;
        for (const auto& server : servers) {
            sum += server->counts().*count;
        }
        return sum;
    };
    const std::size_t connections = counts(&CountingServer::Counts::connections);
    ASSERT_GT(connections, kept);
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (counts(&CountingServer::Counts::closedByClient) < connections - kept &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(connections - counts(&CountingServer::Counts::closedByClient), kept)
        << "idle connections kept after a batch, of " << connections;
}

struct H2Case {
    const char* name;
    bool keepAlive;
};

class BatchHttp2 : public ::testing::TestWithParam<H2Case> {};

// Over TLS with ALPN h2, a batch's transfers are streams of one connection. A kept-alive client's next batch uses
// it again; without keep-alive it closes as the call returns, and the next batch opens one of its own.
TEST_P(BatchHttp2, StreamsShareOneConnectionWithinTheCall) {
    const TrustFile trust;
    ostrel_test::H2Server::Options options;
    options.tls = &ostrel_test::sharedCertificates();
    options.headers = {{"x-case", "h2"}};
    options.body = "over http/2";
    ostrel_test::H2Server server(options);
    const std::size_t total = scaled(10, 6);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        urls.push_back(server.url("/stream/" + std::to_string(i)));
    }
    Curl client;
    client.timeout(getLimitMs).cainfo(trust.path).keepalive(GetParam().keepAlive);
    for (std::size_t batch = 1; batch <= 2; ++batch) {
        const std::vector<Response> responses = client.getall(urls);
        ASSERT_EQ(responses.size(), total);
        for (const Response& response : responses) {
            EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
            EXPECT_EQ(response.httpStatus, 200);
            EXPECT_EQ(response.httpVersion, http_version::http2);
            EXPECT_EQ(response.body, "over http/2");
            EXPECT_EQ(response.headers.value("x-case"), "h2");
        }
        EXPECT_EQ(server.requestCount(), batch * total);
        EXPECT_EQ(server.connectionCount(), GetParam().keepAlive ? std::size_t{1} : batch) << "after batch " << batch;
        if (!GetParam().keepAlive) {
            // The server sees the client's close soon after the call; its own idle limit would not count.
            const auto deadline = std::chrono::steady_clock::now() + waitLimit;
            while (server.closedByClient() < batch && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(server.closedByClient(), batch) << "a connection outlived the call, after batch " << batch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Http2, BatchHttp2, ::testing::Values(H2Case{"KeptAlive", true}, H2Case{"NotKept", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct StopCase {
    const char* name;
    std::size_t fast;       // the first this many are answered at once, the rest only after a long wait
    std::size_t stopAfter;  // done returns false for this one
    long maxInFlight;
    bool refused = false;  // every request goes to a closed port instead: they fail together, at the first perform
};

class BatchStop : public ::testing::TestWithParam<StopCase> {};

// done returning false hands nothing more over, starts nothing more, and ends the transfers in flight without
// waiting for them; the client is usable afterwards.
TEST_P(BatchStop, NothingMoreIsHandedOverOrStarted) {
    const StopCase& c = GetParam();
    constexpr auto slowWait = 30s;
    CountingServer::Options options;
    options.slowDelay = slowWait;
    options.echoTarget = true;
    CountingServer server(options);
    const int closedPort = ostrel_test::unusedPort();
    constexpr std::size_t total = 40;
    std::vector<Request> requests(total);
    for (std::size_t i = 0; i < total; ++i) {
        requests[i].url = server.url((i < c.fast ? "/fast/" : "/slow/") + std::to_string(i));
        if (c.refused) {
            requests[i].url = "http://127.0.0.1:" + std::to_string(closedPort) + "/" + std::to_string(i);
        }
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(c.maxInFlight);
    std::vector<std::size_t> handed;
    std::size_t callsAfterStop = 0;
    const auto started = std::chrono::steady_clock::now();
    client.sendall(requests, [&](std::size_t index, Response&& response) {
        if (handed.size() >= c.stopAfter) {
            ++callsAfterStop;
            return false;
        }
        handed.push_back(index);
        if (c.refused) {
            EXPECT_EQ(response.curlStatus, CURLE_COULDNT_CONNECT) << index << ": " << response.curlError;
        } else {
            EXPECT_EQ(response.curlStatus, CURLE_OK) << index << ": " << response.curlError;
            EXPECT_TRUE(endsWith(response.body, std::to_string(index))) << index << ": " << response.body;
        }
        return handed.size() < c.stopAfter;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(callsAfterStop, 0u) << "done was called again after it returned false";
    EXPECT_EQ(handed.size(), c.stopAfter);
    for (const std::size_t index : handed) {
        EXPECT_LT(index, c.fast) << "a held request was handed over";
    }
    // The stop came with the last handed over still among at most maxInFlight started and not handed over.
    const std::size_t mostStarted = c.stopAfter + static_cast<std::size_t>(c.maxInFlight) - 1;
    EXPECT_FALSE(server.waitFor([&](const auto& counts) { return counts.requests > mostStarted; }, 300ms))
        << server.counts().requests << " requests arrived; at most " << mostStarted << " could have started";
    EXPECT_LT(took, slowWait / 2) << "the call waited for the transfers in flight";

    const std::vector<Response> after = client.getall({server.url("/after")});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].curlStatus, CURLE_OK) << after[0].curlError;
    EXPECT_TRUE(endsWith(after[0].body, " for /after")) << after[0].body;
}

const StopCase stopCases[] = {
    {"WhileHeldOnesAreInFlight", 2, 2, 4},
    {"AmidTransfersFinishingTogether", 40, 3, 8},
    {"AtTheFirstOfOneAtATime", 40, 1, 1},
    {"AtTheFirstOfMany", 40, 1, 16},
    {"AtTheFirstOfManyRefusedTogether", 40, 1, 16, true},
};

INSTANTIATE_TEST_SUITE_P(Stop, BatchStop, ::testing::ValuesIn(stopCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A done that never stops sees every index once, whatever became of its request: answered, refused at connect,
// or refused before anything was sent.
TEST(BatchCallback, EveryIndexIsHandedOverExactlyOnce) {
    CountingServer::Options options;
    options.echoTarget = true;
    CountingServer server(options);
    const int closedPort = ostrel_test::unusedPort();
    constexpr std::size_t total = 60;
    std::vector<Request> requests(total);
    std::vector<CURLcode> expected(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::string path = "/item/" + std::to_string(i);
        switch (i % 4) {
        case 0:
            requests[i].url = server.url(path);
            expected[i] = CURLE_OK;
            break;
        case 1:
            requests[i].url = "http://127.0.0.1:" + std::to_string(closedPort) + path;
            expected[i] = CURLE_COULDNT_CONNECT;
            break;
        case 2:
            requests[i].method = "NOT A TOKEN";
            requests[i].url = server.url(path);
            expected[i] = CURLE_BAD_FUNCTION_ARGUMENT;
            break;
        default:
            requests[i].url = "ftp://127.0.0.1:" + std::to_string(closedPort) + path;
            expected[i] = CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(5);
    std::vector<int> seen(total, 0);
    std::size_t outOfRange = 0;
    client.sendall(requests, [&](std::size_t index, Response&& response) {
        if (index >= total) {
            ++outOfRange;
            return true;
        }
        ++seen[index];
        EXPECT_EQ(response.curlStatus, expected[index]) << index << ": " << response.curlError;
        if (expected[index] == CURLE_OK) {
            EXPECT_TRUE(endsWith(response.body, " for /item/" + std::to_string(index))) << response.body;
        } else {
            EXPECT_FALSE(response.curlError.empty()) << index;
        }
        return true;
    });
    EXPECT_EQ(outOfRange, 0u);
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(seen[i], 1) << "index " << i;
    }
    EXPECT_EQ(server.counts().requests, total / 4) << "a refused request reached the server";
}

// Each request's sink gets its own body, a sink that says stop fails its own transfer alone, and requests
// without a sink keep their bodies in the response.
TEST(BatchSinks, EachRequestStreamsToItsOwnSink) {
    CountingServer::Options options;
    options.echoTarget = true;
    CountingServer server(options);
    constexpr std::size_t total = 12;
    constexpr std::size_t refusing = 5;
    std::vector<std::string> streamed(total);
    std::vector<Request> requests(total);
    for (std::size_t i = 0; i < total; ++i) {
        requests[i].url = server.url("/item/" + std::to_string(i));
        if (i % 2 == 1) {
            requests[i].sink = [&streamed, i](std::string_view piece) {
                streamed[i].append(piece);
                return i != refusing;
            };
        }
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(4);
    const std::vector<Response> responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::string tail = " for /item/" + std::to_string(i);
        if (i == refusing) {
            EXPECT_EQ(responses[i].curlStatus, CURLE_WRITE_ERROR);
            EXPECT_EQ(responses[i].body, "");
        } else if (i % 2 == 1) {
            EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << i << ": " << responses[i].curlError;
            EXPECT_EQ(responses[i].body, "") << i;
            EXPECT_TRUE(endsWith(streamed[i], tail)) << i << ": " << streamed[i];
        } else {
            EXPECT_EQ(responses[i].curlStatus, CURLE_OK) << i << ": " << responses[i].curlError;
            EXPECT_TRUE(endsWith(responses[i].body, tail)) << i << ": " << responses[i].body;
            EXPECT_EQ(streamed[i], "") << i;
        }
    }
}

// An empty batch returns at once and calls nothing.
TEST(BatchEmpty, NothingToDo) {
    Curl client;
    client.timeout(getLimitMs);
    EXPECT_TRUE(client.getall({}).empty());
    EXPECT_TRUE(client.sendall(std::vector<Request>{}).empty());
    std::size_t calls = 0;
    client.sendall({}, [&](std::size_t, Response&&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 0u);
}

struct LargeCase {
    const char* name;
    bool keepAlive;
};

class BatchLarge : public ::testing::TestWithParam<LargeCase> {};

// A few hundred URLs through a cap of 20: every response in its place, and every request made once.
TEST_P(BatchLarge, EveryResponseInItsPlace) {
    CountingServer::Options options;
    options.echoTarget = true;
    CountingServer server(options);
    const std::size_t total = scaled(300, 40);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < total; ++i) {
        urls.push_back(server.url("/item/" + std::to_string(i)));
    }
    Curl client;
    client.timeout(getLimitMs).maxinflight(20).keepalive(GetParam().keepAlive);
    const std::vector<Response> responses = client.getall(urls);
    ASSERT_EQ(responses.size(), total);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < total && wrong < 5; ++i) {
        const Response& response = responses[i];
        const bool right = response.curlStatus == CURLE_OK && response.httpStatus == 200 &&
                           endsWith(response.body, " for /item/" + std::to_string(i)) &&
                           response.headers.value("Content-Length") == std::to_string(response.body.size()) &&
                           response.effectiveUrl == urls[i];
        if (!right) {
            ++wrong;
            ADD_FAILURE() << i << ": " << response.curlStatus << " " << response.curlError << " " << response.httpStatus
                          << " " << response.body;
        }
    }
    const CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.requests, total);
    // Without keep-alive too the call's transfers share connections, within the default host cap.
    EXPECT_LE(counts.connections, 8u) << "more connections than the default host cap";
    if (!GetParam().keepAlive) {
        EXPECT_TRUE(server.waitFor([](const auto& each) { return each.open == 0; }, waitLimit))
            << server.counts().open << " connections outlived the call";
    }
}

INSTANTIATE_TEST_SUITE_P(Large, BatchLarge,
                         ::testing::Values(LargeCase{"KeptAlive", true}, LargeCase{"NotKept", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
