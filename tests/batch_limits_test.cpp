// SPDX-License-Identifier: MIT
// The time limit inside a batch: requests beyond the caps wait their turn, and each request's timeout() counts
// from when it starts, not from the batch's start. Against a resource that takes a second at the server, a batch
// of six waves takes six seconds while no request of it takes more than one of its own: every one succeeds under
// a limit of four. With a limit shorter than a request's own time, every one fails, each after its own limit and
// saying that time ran out, and each one reached the server first.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::CountingServer;
using ostrel_test::PacedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// sharedCertificates()' CA in a file, for cainfo().
struct TrustFile {
    ostrel_test::TemporaryDirectory directory;
    std::string path = directory.path() + "/ca.pem";
    TrustFile() { std::ofstream(path) << ostrel_test::sharedCertificates().caPem; }
};

long milliseconds(Clock::duration duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

long milliseconds(std::chrono::microseconds duration) {
    return static_cast<long>(duration.count() / 1000);
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

// Every figure a message gives in milliseconds ("after 1002 milliseconds", "after 0 ms").
std::vector<long> millisecondFigures(const std::string& message) {
    static const std::regex figure("([0-9]+) ?(milliseconds|ms)\\b");
    std::vector<long> figures;
    for (auto match = std::sregex_iterator(message.begin(), message.end(), figure); match != std::sregex_iterator();
         ++match) {
        figures.push_back(std::stol((*match)[1].str()));
    }
    return figures;
}

// HTTP/1.1 has a request a connection; HTTP/2 (over TLS, offered by ALPN) streams of one connection.
enum class Protocol { http1, http1OverTls, http2 };

struct BatchLimitCase {
    const char* name;
    Protocol protocol;
    bool keep;        // keepalive()
    long hostCap;     // maxhostconnections(); 0: left at the library's default (8)
    long inFlight;    // maxinflight(); 0: left at the library's default (16)
    std::size_t cap;  // how many run at once under these settings
    std::size_t waves;
    std::chrono::milliseconds serverTime;  // each answer's wait at the server
    long timeoutMs;
};

void PrintTo(const BatchLimitCase& batch, std::ostream* out) {
    *out << batch.name;
}

// Each request of the batch a path of its own: the server makes every one of them wait serverTime.
std::vector<Request> slowRequests(const std::function<std::string(const std::string&)>& url, std::size_t count) {
    std::vector<Request> requests(count);
    for (std::size_t i = 0; i < count; ++i) {
        requests[i].url = url("/slow/" + std::to_string(i));
    }
    return requests;
}

// The batch against a server that counts what arrived: plain HTTP/1.1 a CountingServer, over TLS a PacedServer.
struct BatchRun {
    std::vector<Response> responses;
    Clock::duration took{};
    std::size_t requestsAtServer = 0;
    std::size_t connections = 0;
    std::size_t peakBusy = 0;  // HTTP/1.1 only: the most requests the server held at once
};

BatchRun runBatch(const BatchLimitCase& batch) {
    static const TrustFile trust;
    Curl client;
    client.timeout(batch.timeoutMs).keepalive(batch.keep);
    if (batch.hostCap > 0) {
        client.maxhostconnections(batch.hostCap);
    }
    if (batch.inFlight > 0) {
        client.maxinflight(batch.inFlight);
    }
    const std::size_t count = batch.cap * batch.waves;
    BatchRun run;
    if (batch.protocol != Protocol::http1) {
        PacedServer::Options options;
        options.http2 = batch.protocol == Protocol::http2;
        options.tls = &ostrel_test::sharedCertificates();
        options.plan = [&](const std::string&) {
            PacedServer::Plan plan;
            plan.headAfter = batch.serverTime;
            plan.bodySize = 2;
            return plan;
        };
        PacedServer server(options);
        client.cainfo(trust.path);
        const auto started = Clock::now();
        run.responses = client.sendall(slowRequests([&](const std::string& path) { return server.url(path); }, count));
        run.took = Clock::now() - started;
        run.requestsAtServer = server.counts().requests;
        run.connections = server.counts().connections;
        return run;
    }
    CountingServer::Options options;
    options.slowDelay = batch.serverTime;
    CountingServer server(options);
    const auto started = Clock::now();
    run.responses = client.sendall(slowRequests([&](const std::string& path) { return server.url(path); }, count));
    run.took = Clock::now() - started;
    run.requestsAtServer = server.counts().requests;
    run.connections = server.counts().connections;
    run.peakBusy = server.counts().peakBusy;
    return run;
}

// A limit four times a request's own time, against a batch of six waves: only time spent queued could make a
// request fail.
class BatchWithinItsLimit : public ::testing::TestWithParam<BatchLimitCase> {};

TEST_P(BatchWithinItsLimit, EveryRequestSucceedsTimedFromItsOwnStart) {
    const BatchLimitCase& batch = GetParam();
    const BatchRun run = runBatch(batch);
    const std::size_t count = batch.cap * batch.waves;
    ASSERT_EQ(run.responses.size(), count);
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Response& response = run.responses[i];
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_TRUE(response.ok()) << response.curlStatus << " " << response.curlError << " after "
                                   << milliseconds(response.times.total) << " ms of its own, " << milliseconds(run.took)
                                   << " ms into the batch";
        succeeded += response.ok() ? 1 : 0;
        EXPECT_LT(milliseconds(response.times.total), batch.timeoutMs) << "its own time is over its limit";
        if (response.ok()) {
            EXPECT_EQ(response.httpVersion,
                      batch.protocol == Protocol::http2 ? http_version::http2 : http_version::http1_1);
        }
    }
    EXPECT_EQ(succeeded, count);
    EXPECT_EQ(run.requestsAtServer, count) << "each request goes out once";
    // The batch did queue: the waves ran one after another, so the batch took longer than any request's limit.
    EXPECT_GE(milliseconds(run.took), static_cast<long>(batch.waves - 1) * batch.serverTime.count());
    EXPECT_GT(milliseconds(run.took), batch.timeoutMs);
    if (batch.protocol == Protocol::http1) {
        EXPECT_LE(run.peakBusy, batch.cap) << "more requests ran at once than the caps allow";
    } else if (batch.protocol == Protocol::http2 && batch.keep) {
        EXPECT_EQ(run.connections, 1U) << "HTTP/2 streams share one connection";
    }
}

const BatchLimitCase withinLimit[] = {
    {"HostCapOwnConnections", Protocol::http1, false, 8, 0, 8, 6, 1000ms, 4000},
    {"HostCapKeptConnections", Protocol::http1, true, 8, 0, 8, 6, 1000ms, 4000},
    {"HostCapAtTheDefault", Protocol::http1, false, 0, 0, 8, 6, 1000ms, 4000},
    {"InFlightCapBelowTheHostCap", Protocol::http1, true, 0, 5, 5, 6, 1000ms, 4000},
    {"HostCapKeptConnectionsOverTls", Protocol::http1OverTls, true, 8, 0, 8, 6, 1000ms, 4000},
    {"Http2StreamsOfOneConnection", Protocol::http2, true, 1, 8, 8, 6, 1000ms, 4000},
};
INSTANTIATE_TEST_SUITE_P(BatchLimits, BatchWithinItsLimit, ::testing::ValuesIn(withinLimit),
                         [](const auto& row) { return std::string(row.param.name); });

// A limit of one second against requests that take three: each request, queued or not, goes out, runs for its
// own limit and fails saying so; none fails before it started, nor names a phase it never reached.
class BatchOverItsLimit : public ::testing::TestWithParam<BatchLimitCase> {};

TEST_P(BatchOverItsLimit, EveryRequestRunsOutOfItsOwnTime) {
    // Under valgrind a second may not even see a TLS handshake through: the limit and the server's wait grow alike.
    BatchLimitCase batch = GetParam();
    if (batch.protocol == Protocol::http1OverTls && batch.keep &&
        ostrel_test::libcurl::holdsFurtherTlsRequestsBehindTheFirst()) {
        GTEST_SKIP()
            << "libcurl 8.10 and later hold a keep-alive client's further HTTP/1.1 requests to a host over TLS "
               "until its first connection is free, their clocks running (the header says so)";
    }
    batch.timeoutMs = ostrel_test::scaledMs(batch.timeoutMs);
    batch.serverTime = ostrel_test::scaled(batch.serverTime);
    const BatchRun run = runBatch(batch);
    const std::size_t count = batch.cap * batch.waves;
    ASSERT_EQ(run.responses.size(), count);
    // Checks are loose at the bottom (libcurl may count from a little after the library's start) and open at
    // the top: a loaded machine only makes a request late.
    const long usedUp = batch.timeoutMs * 9 / 10;
    for (std::size_t i = 0; i < count; ++i) {
        const Response& response = run.responses[i];
        SCOPED_TRACE("request " + std::to_string(i) + ": " + response.curlError);
        EXPECT_EQ(response.curlStatus, CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(static_cast<int>(response.errorKind), static_cast<int>(error_kind::timeout));
        const std::string message = lowerCase(response.curlError);
        EXPECT_TRUE(message.find("timed out") != std::string::npos || message.find("timeout") != std::string::npos)
            << "the message does not say that time ran out";
        EXPECT_EQ(message.find("resolve"), std::string::npos) << "a name lookup never ran out of time here";
        // libcurl's words count from when libcurl got the transfer, after the library's own setup (a CA file
        // read under valgrind takes a tenth of a second): loose, but never the "0 ms" of a queue.
        for (const long figure : millisecondFigures(response.curlError)) {
            EXPECT_GE(figure, batch.timeoutMs / 2) << "the message names far less time than the request had";
        }
        EXPECT_GE(milliseconds(response.times.total), usedUp) << "it failed before its own time was up";
        EXPECT_EQ(response.httpStatus, 0);
    }
    // (The server holds each abandoned request for its whole three seconds, so what it holds at once says
    // nothing of the caps here.)
    EXPECT_EQ(run.requestsAtServer, count) << "a request failed before it was sent";
}

const BatchLimitCase overLimit[] = {
    {"HostCapOwnConnections", Protocol::http1, false, 8, 0, 8, 3, 3000ms, 1000},
    {"HostCapKeptConnections", Protocol::http1, true, 8, 0, 8, 3, 3000ms, 1000},
    {"InFlightCapBelowTheHostCap", Protocol::http1, false, 0, 5, 5, 3, 3000ms, 1000},
    {"HostCapKeptConnectionsOverTls", Protocol::http1OverTls, true, 8, 0, 8, 3, 3000ms, 1000},
    {"Http2StreamsOfOneConnection", Protocol::http2, true, 1, 8, 8, 3, 3000ms, 1000},
};
INSTANTIATE_TEST_SUITE_P(BatchLimits, BatchOverItsLimit, ::testing::ValuesIn(overLimit),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
