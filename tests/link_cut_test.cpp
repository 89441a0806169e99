// SPDX-License-Identifier: MIT
// The stall limit against a network that fails mid-body: a server in a network namespace of its own, joined to
// the client's by a veth pair, sends a body of several MiB at a good rate, and after 2 MiB its side of the link
// goes down. The client sees no reset and no error, only silence. stalllimit(1000, 3) must end the call about
// three seconds after the last byte arrived, as "fewer than 1000 bytes a second for 3 seconds in a row" says:
// libcurl's own check compares the limit with a speed averaged over up to five seconds, which stays above 1000
// for five seconds after a fast transfer stops, and ended such calls five seconds late.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "certificates.h"
#include "far_network.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"

using ostrel_test::FarNetwork;
using ostrel_test::PacedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long stallBytesPerSecond = 1000;
constexpr long stallSeconds = 3;
// Upper bound from the last byte to the failure: the limit, a second for the one the last byte came in, and a
// margin; libcurl's averaged check took five seconds more than the limit.
constexpr long failedWithinMs = (stallSeconds + 3) * 1000;
// Lower bound: the seconds in a row must pass first (a second's slack for where the last one started).
constexpr long notBeforeMs = (stallSeconds - 1) * 1000;
constexpr long callLimitMs = 30000;

constexpr std::size_t bodySize = 8 * 1024 * 1024;
constexpr std::size_t cutAfter = 2 * 1024 * 1024;
// 64 KiB every 20 ms: about 3 MiB a second, three thousand times the limit.
constexpr std::size_t pieceSize = 64 * 1024;
constexpr auto pieceGap = 20ms;

struct LinkCutCase {
    const char* name;
    bool http2;  // HTTP/2 over TLS; else HTTP/1.1 over plain TCP
};

void PrintTo(const LinkCutCase& row, std::ostream* out) {
    *out << row.name;
}

struct CutReport {
    long code = -1;
    long kind = -1;
    long version = -1;
    std::size_t received = 0;
    long lastByteToFailureMs = -1;
    long startToLastByteMs = -1;
    bool cut = false;
    std::string cutError;
    std::string error;

    std::string text() const {
        std::ostringstream out;
        out << code << " " << kind << " " << version << " " << received << " " << lastByteToFailureMs << " "
            << startToLastByteMs << " " << cut << "\n"
            << cutError << "\n"
            << error;
        return out.str();
    }
    static CutReport parse(const std::string& text) {
        std::istringstream in(text);
        CutReport report;
        in >> report.code >> report.kind >> report.version >> report.received >> report.lastByteToFailureMs >>
            report.startToLastByteMs >> report.cut;
        in.ignore(1);
        std::getline(in, report.cutError);
        std::getline(in, report.error);
        return report;
    }
};

// In a forked child inside a network namespace of its own, after the far network is made.
CutReport cutMidBody(const LinkCutCase& row, FarNetwork& far, const std::string& caFile,
                     const ostrel_test::Certificates& certificates) {
    std::atomic<bool> cut{false};
    std::mutex cutLock;
    std::string cutError;
    PacedServer::Options options;
    options.http2 = row.http2;
    options.tls = row.http2 ? &certificates : nullptr;
    options.address = FarNetwork::farAddress;
    options.plan = [](const std::string&) {
        PacedServer::Plan plan;
        plan.bodySize = bodySize;
        plan.pieceSize = pieceSize;
        plan.pieceGap = pieceGap;
        plan.stallAfter = cutAfter;
        return plan;
    };
    // On the server's thread, in the far namespace: its end of the link goes down.
    options.onStall = [&] {
        const std::string error = ostrel_test::setInterfaceUp(FarNetwork::farInterface, false);
        const std::lock_guard<std::mutex> lock(cutLock);
        cutError = error;
        cut.store(error.empty());
    };
    std::unique_ptr<PacedServer> server;
    far.run([&] { server = std::make_unique<PacedServer>(options); });

    Curl client;
    client.timeout(callLimitMs).stalllimit(stallBytesPerSecond, stallSeconds).cainfo(caFile);
    std::size_t received = 0;
    const auto started = Clock::now();
    Clock::time_point lastByte = started;
    Request request;
    request.url = server->url("/large");
    request.sink = [&](std::string_view piece) {
        received += piece.size();
        lastByte = Clock::now();
        return true;
    };
    const Response response = client.send(request);
    const auto returned = Clock::now();

    CutReport report;
    report.code = response.curlStatus;
    report.kind = static_cast<long>(response.errorKind);
    report.version = static_cast<long>(response.httpVersion);
    report.received = received;
    report.lastByteToFailureMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(returned - lastByte).count());
    report.startToLastByteMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(lastByte - started).count());
    report.cut = cut.load();
    {
        const std::lock_guard<std::mutex> lock(cutLock);
        report.cutError = cutError;
    }
    report.error = response.curlError;
    server.reset();
    return report;
}

class StallLimitOnACutLink : public ::testing::TestWithParam<LinkCutCase> {};

TEST_P(StallLimitOnACutLink, EndsTheCallTheLimitAfterTheLastByte) {
    const LinkCutCase& row = GetParam();
    // Made before the fork: a child ends with _exit and would leave the directory behind.
    const ostrel_test::CertificateAuthority authority("ostrel link cut CA");
    ostrel_test::LeafOptions leaf;
    leaf.ipAddresses = {FarNetwork::farAddress};
    const ostrel_test::Certificates certificates = authority.issue(leaf);
    const ostrel_test::TemporaryDirectory directory;
    const std::string caFile = directory.path() + "/ca.pem";
    std::ofstream(caFile) << certificates.caPem;

    std::optional<FarNetwork> far;
    const auto setUp = [&]() -> std::string {
        if (std::string why = ostrel_test::enterNamespaces(CLONE_NEWNET); !why.empty()) {
            return why;
        }
        if (std::string error = ostrel_test::bringLoopbackUp(); !error.empty()) {
            return error;
        }
        try {
            far.emplace();
        } catch (const std::exception& failure) {
            return std::string("no second network joined by a veth pair: ") + failure.what();
        }
        return "";
    };
    const auto body = [&] {
        const std::string text = cutMidBody(row, *far, caFile, certificates).text();
        far.reset();
        return text;
    };
    std::string whyNot;
    const std::optional<std::string> outcome = ostrel_test::inForkedChild(setUp, body, 120s, &whyNot);
    if (!outcome) {
        GTEST_SKIP() << "this system does not allow it: " << whyNot;
    }
    const CutReport report = CutReport::parse(*outcome);
    std::cout << "[ figure   ] " << row.name << ": " << report.received << " bytes in " << report.startToLastByteMs
              << " ms, then the link was cut; stalllimit(" << stallBytesPerSecond << ", " << stallSeconds
              << ") failed the call " << report.lastByteToFailureMs << " ms after the last byte\n";
    RecordProperty("lastByteToFailureMs", static_cast<int>(report.lastByteToFailureMs));

    ASSERT_TRUE(report.cut) << "the link was never cut: " << report.cutError;
    EXPECT_EQ(report.code, CURLE_OPERATION_TIMEDOUT) << report.error;
    EXPECT_EQ(report.kind, static_cast<long>(error_kind::timeout));
    EXPECT_GT(report.received, 0U);
    EXPECT_LE(report.received, cutAfter) << "bytes arrived that were sent after the cut";
    EXPECT_EQ(report.version, static_cast<long>(row.http2 ? http_version::http2 : http_version::http1_1));
    EXPECT_LT(report.lastByteToFailureMs, failedWithinMs) << "the stall limit waited past its seconds";
    EXPECT_GE(report.lastByteToFailureMs, notBeforeMs) << "the stall limit ended the call before its seconds";
}

const LinkCutCase linkCuts[] = {
    {"Http1", false},
    {"Http2", true},
};
INSTANTIATE_TEST_SUITE_P(Stall, StallLimitOnACutLink, ::testing::ValuesIn(linkCuts),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
