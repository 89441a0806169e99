// SPDX-License-Identifier: MIT
// A kept connection whose transfer timed out or stalled is never used again: on a keep-alive client the next
// request opens a connection of its own and is answered at once. Over HTTP/1.1 libcurl cannot reuse a connection
// left mid-response anyway; over HTTP/2 only the stream ends, and the connection would stay in the cache, though
// what made the transfer time out (a partition, a server that stopped reading) holds the connection too: after a
// partition a reused connection waits on TCP's backed-off retransmission. Counted at the server.
#include <chrono>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"

using ostrel_test::PacedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long firstLimitMs = 1500;  // the first request's timeout(), where it times out
constexpr long nextLimitMs = 20000;  // the next request's: far beyond what a fresh connection needs
constexpr long answeredWithinMs = 10000;
constexpr std::size_t bodySize = 1024 * 1024;
constexpr std::size_t partSize = 64 * 1024;

// sharedCertificates()' CA in a file, for cainfo().
struct TrustFile {
    ostrel_test::TemporaryDirectory directory;
    std::string path = directory.path() + "/ca.pem";
    TrustFile() { std::ofstream(path) << ostrel_test::sharedCertificates().caPem; }
};

// How the first request ends: answered, ended by its timeout(), or ended by the stall limit.
enum class Ending { answered, timeout, stallLimit };

struct ReuseCase {
    const char* name;
    const char* path;  // "/fast" answered at once, "/held" never answered, "/part" stalls mid-body
    Ending ending;
};

void PrintTo(const ReuseCase& row, std::ostream* out) {
    *out << row.name;
}

class AfterATimedOutTransfer : public ::testing::TestWithParam<std::tuple<ReuseCase, bool>> {};

TEST_P(AfterATimedOutTransfer, TheNextRequestOpensAConnectionOfItsOwn) {
    const ReuseCase& row = std::get<0>(GetParam());
    const bool http2 = std::get<1>(GetParam());
    static const TrustFile trust;
    PacedServer::Options options;
    options.http2 = http2;
    options.tls = http2 ? &ostrel_test::sharedCertificates() : nullptr;
    options.plan = [](const std::string& path) {
        PacedServer::Plan plan;
        if (path == "/held") {
            plan.answer = false;
        } else if (path == "/part") {
            plan.bodySize = bodySize;
            plan.stallAfter = partSize;
        } else {
            plan.bodySize = 2;
        }
        return plan;
    };
    PacedServer server(options);
    Curl client;
    client.keepalive(true).cainfo(trust.path);

    switch (row.ending) {
    case Ending::answered: client.timeout(nextLimitMs); break;
    case Ending::timeout: client.timeout(firstLimitMs); break;
    case Ending::stallLimit: client.timeout(nextLimitMs).stalllimit(1000, 1); break;
    }
    const Response first = client.fetch(server.url(row.path));
    const bool answered = row.ending == Ending::answered;
    if (answered) {
        ASSERT_TRUE(first.ok()) << first.curlError;
    } else {
        ASSERT_EQ(first.curlStatus, CURLE_OPERATION_TIMEDOUT) << first.curlError;
        EXPECT_EQ(static_cast<int>(first.errorKind), static_cast<int>(error_kind::timeout));
    }
    if (http2 && std::string(row.path) != "/held") {
        EXPECT_EQ(first.httpVersion, http_version::http2) << "the first request did not go over HTTP/2";
    }
    ASSERT_EQ(server.counts().connections, 1U);

    client.timeout(nextLimitMs).stalllimit(0, 0);
    const auto started = Clock::now();
    const Response next = client.fetch(server.url("/fast"));
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    EXPECT_TRUE(next.ok()) << next.curlError;
    EXPECT_EQ(next.body, "ab");
    EXPECT_LT(took, answeredWithinMs);
    if (http2) {
        EXPECT_EQ(next.httpVersion, http_version::http2);
    }
    // The control: a connection whose transfer went well is reused, so a second connection below is the
    // library's doing, not the server's or the test's.
    const std::size_t expected = answered ? 1 : 2;
    EXPECT_EQ(server.counts().connections, expected)
        << (expected == 2 ? "the next request went out on the connection whose transfer timed out"
                          : "a healthy kept connection was not reused");
    EXPECT_EQ(server.counts().requests, 2U);
}

const ReuseCase reuseCases[] = {
    {"Answered", "/fast", Ending::answered},         {"TimedOutWaitingForTheAnswer", "/held", Ending::timeout},
    {"TimedOutMidBody", "/part", Ending::timeout},   {"StalledWaitingForTheAnswer", "/held", Ending::stallLimit},
    {"StalledMidBody", "/part", Ending::stallLimit},
};
INSTANTIATE_TEST_SUITE_P(KeptConnections, AfterATimedOutTransfer,
                         ::testing::Combine(::testing::ValuesIn(reuseCases), ::testing::Bool()), [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_Http2" : "_Http1");
                         });

// Inside one batch too: one request at a time, the first stalls, and the second must not go out on its
// connection. (The stall limit ends the first; the second's own limits leave it far more than it needs.)
class AfterAStalledTransferInABatch : public ::testing::TestWithParam<bool> {};

TEST_P(AfterAStalledTransferInABatch, TheNextRequestOpensAConnectionOfItsOwn) {
    const bool http2 = GetParam();
    static const TrustFile trust;
    PacedServer::Options options;
    options.http2 = http2;
    options.tls = http2 ? &ostrel_test::sharedCertificates() : nullptr;
    options.plan = [](const std::string& path) {
        PacedServer::Plan plan;
        plan.answer = path != "/held";
        plan.bodySize = 2;
        return plan;
    };
    PacedServer server(options);
    Curl client;
    client.keepalive(true).cainfo(trust.path).timeout(nextLimitMs).stalllimit(1000, 1).maxinflight(1);
    std::vector<tavrin::Request> requests(2);
    requests[0].url = server.url("/held");
    requests[1].url = server.url("/fast");
    const std::vector<Response> responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), 2U);
    EXPECT_EQ(responses[0].curlStatus, CURLE_OPERATION_TIMEDOUT) << responses[0].curlError;
    EXPECT_TRUE(responses[1].ok()) << responses[1].curlError;
    EXPECT_EQ(responses[1].body, "ab");
    if (http2) {
        EXPECT_EQ(responses[1].httpVersion, http_version::http2);
    }
    EXPECT_EQ(server.counts().connections, 2U)
        << "the second request went out on the connection whose transfer stalled";
    EXPECT_EQ(server.counts().requests, 2U);
}

INSTANTIATE_TEST_SUITE_P(KeptConnections, AfterAStalledTransferInABatch, ::testing::Bool(),
                         [](const auto& row) { return std::string(row.param ? "Http2" : "Http1"); });

}  // namespace
