// SPDX-License-Identifier: MIT
// The progress callback in every phase of a transfer: it is called while nothing moves (a name lookup, a connect
// or a TLS handshake that never completes, an answer that never comes, a body that stalls) as well as while the
// body flows, and its false ends the transfer in that phase. Each phase here would last a minute and the call's
// limit is 30 s; the callback says stop at its third call, and the call ends at once with
// CURLE_ABORTED_BY_CALLBACK. Had the phase ended by itself, or the limit, the code would say so.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "black_hole.h"
#include "certificates.h"
#include "hung_lookup.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"

using ostrel_test::PacedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::PhaseTimes;
using tavrin::Progress;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long callLimitMs = 30000;           // each call's timeout(): the callback must end it long before
constexpr auto phaseHold = 60s;               // how long a server or peer holds a phase
constexpr long wellBeforeTheLimitMs = 15000;  // the call returns before half its limit
constexpr long promptlyMs = 5000;             // from the callback's false to the call's return, an upper bound
constexpr std::size_t stopAtCall = 3;
// Calls count towards the third only this far apart: three calls in one burst as a phase begins, and none
// after, must not pass for a callback called while the phase lasts.
constexpr auto tick = 250ms;

constexpr std::size_t partSize = 64 * 1024;  // what of a stalling body arrives
constexpr std::size_t bodySize = 1024 * 1024;

enum class Phase { nameLookup, connect, tlsHandshake, waiting, body, stalledBody };

struct PhaseCase {
    const char* name;
    Phase phase;
    bool http2;  // HTTP/2 over TLS; else HTTP/1.1 over plain TCP (but for the TLS handshake)
};

void PrintTo(const PhaseCase& row, std::ostream* out) {
    *out << row.name;
}

// What a stopped call reported, one field a line, so that a forked child can send it back.
struct StopReport {
    long code = -1;
    long kind = -1;
    std::string error;
    long counted = 0;       // calls that counted towards the stop
    long afterStop = 0;     // calls after the callback said stop
    long stoppedAtMs = -1;  // from the call's start to the callback's false
    long returnedMs = -1;   // from the callback's false to the call's return
    std::string phase;      // "" when the transfer was still in its phase, else what says it had left it
    long nextCode = -1;     // the same client's next call

    std::string text() const {
        std::ostringstream out;
        out << code << "\n"
            << kind << "\n"
            << counted << "\n"
            << afterStop << "\n"
            << stoppedAtMs << "\n"
            << returnedMs << "\n"
            << nextCode << "\n"
            << error << "\n"
            << phase;
        return out.str();
    }
    static StopReport parse(const std::string& text) {
        std::istringstream in(text);
        StopReport report;
        in >> report.code >> report.kind >> report.counted >> report.afterStop >> report.stoppedAtMs >>
            report.returnedMs >> report.nextCode;
        in.ignore(1);
        std::getline(in, report.error);
        std::getline(in, report.phase);
        return report;
    }
};

std::string micros(const char* name, std::chrono::microseconds value) {
    return std::string(name) + " " + std::to_string(value.count()) + " us";
}

// Why the response shows the transfer had left the phase it was stopped in; "" when it had not.
// helloArrived: the server had bytes of the connection (libcurl 7.88 gives no connect time before the
// handshake is done).
std::string leftPhase(Phase phase, const Response& response, std::size_t receivedAtStop, bool helloArrived) {
    const PhaseTimes& times = response.times;
    switch (phase) {
    case Phase::nameLookup: return times.nameLookup.count() == 0 ? "" : micros("name resolved after", times.nameLookup);
    case Phase::connect: return times.connect.count() == 0 ? "" : micros("connected after", times.connect);
    case Phase::tlsHandshake:
        if (!helloArrived) {
            return "no ClientHello arrived";
        }
        return times.tls.count() == 0 ? "" : micros("handshake done after", times.tls);
    case Phase::waiting:
        if (times.connect.count() == 0) {
            return "never connected";
        }
        return times.firstByte.count() == 0 ? "" : micros("an answer arrived after", times.firstByte);
    case Phase::body:
        if (times.firstByte.count() == 0 || receivedAtStop == 0) {
            return "no body had arrived";
        }
        return receivedAtStop < bodySize ? "" : "the whole body had arrived";
    case Phase::stalledBody:
        return receivedAtStop == partSize ? "" : std::to_string(receivedAtStop) + " bytes had arrived, not the part";
    }
    return "unknown phase";
}

// Whether a call's figures show the transfer in the phase: nothing received until the body, the part of a
// stalling body, some of a flowing one.
bool inPhase(Phase phase, const Progress& now) {
    switch (phase) {
    case Phase::body: return now.received > 0;
    case Phase::stalledBody: return now.received == static_cast<curl_off_t>(partSize);
    default: return now.received == 0;
    }
}

// Runs the call in this process; for the name lookup, inside a network whose name server never answers.
StopReport stopInPhase(const PhaseCase& row, const std::string& caFile) {
    PacedServer::Options options;
    options.http2 = row.http2;
    options.tls = row.http2 ? &ostrel_test::sharedCertificates() : nullptr;
    options.holdLimit = phaseHold;
    options.plan = [&](const std::string& path) {
        PacedServer::Plan plan;
        if (path == "/next") {
            plan.bodySize = 4;
            return plan;
        }
        switch (row.phase) {
        case Phase::body:
            // A quarter of a KiB every tenth of a second: the megabyte would take seven minutes.
            plan.bodySize = bodySize;
            plan.pieceSize = 256;
            plan.pieceGap = 100ms;
            break;
        case Phase::stalledBody:
            plan.bodySize = bodySize;
            plan.stallAfter = partSize;
            break;
        default: plan.answer = false; break;
        }
        return plan;
    };
    PacedServer server(options);
    std::unique_ptr<ostrel_test::BlackHoleListener> blackHole;
    std::string url;
    switch (row.phase) {
    case Phase::nameLookup: url = "http://ostrel-hung-lookup.test/"; break;
    case Phase::connect:
        blackHole = std::make_unique<ostrel_test::BlackHoleListener>(ostrel_test::Hole::filteredSyns);
        url = blackHole->url();
        break;
    case Phase::tlsHandshake:
        // A plain server: it reads the ClientHello as the start of a request head that never ends.
        url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        break;
    default: url = server.url("/phase"); break;
    }

    Curl client;
    client.timeout(callLimitMs);
    // A one-certificate CA file: the system's bundle takes seconds to parse under valgrind, in one go.
    client.cainfo(caFile);
    const auto started = Clock::now();
    std::size_t counted = 0;
    std::size_t afterStop = 0;
    std::size_t receivedAtStop = 0;  // at the last call: the stopping one, or where the transfer stood
    bool stopped = false;
    Clock::time_point lastCounted;
    Clock::time_point stoppedAt;
    client.progress([&](const Progress& now) {
        const auto at = Clock::now();
        receivedAtStop = static_cast<std::size_t>(now.received);
        if (stopped) {
            ++afterStop;
            return false;
        }
        if (inPhase(row.phase, now) && (counted == 0 || at - lastCounted >= tick)) {
            ++counted;
            lastCounted = at;
        }
        if (counted < stopAtCall) {
            return true;
        }
        stopped = true;
        stoppedAt = at;
        return false;
    });
    const Response response = client.fetch(url);
    const auto returned = Clock::now();

    StopReport report;
    report.code = response.curlStatus;
    report.kind = static_cast<long>(response.errorKind);
    report.error = response.curlError;
    report.counted = static_cast<long>(counted);
    report.afterStop = static_cast<long>(afterStop);
    if (stopped) {
        report.stoppedAtMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(stoppedAt - started).count());
        report.returnedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - stoppedAt).count());
    }
    const PacedServer::Counts counts = server.counts();
    report.phase = leftPhase(row.phase, response, receivedAtStop, counts.receivedBytes > 0 && counts.requests == 0);
    if (row.http2 && (row.phase == Phase::body || row.phase == Phase::stalledBody) &&
        response.httpVersion != http_version::http2) {
        report.phase += " (not over HTTP/2)";
    }
    client.progress({});
    report.nextCode = client.fetch(server.url("/next")).curlStatus;
    return report;
}

class ProgressInPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ProgressInPhase, IsCalledWhileNothingMovesAndItsFalseStopsThePhase) {
    const PhaseCase& row = GetParam();
    // Made before any fork: a child ends with _exit and would leave the directory behind.
    static const ostrel_test::TemporaryDirectory directory;
    const std::string caFile = directory.path() + "/ca.pem";
    std::ofstream(caFile) << ostrel_test::sharedCertificates().caPem;

    StopReport report;
    if (row.phase == Phase::nameLookup) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!ostrel_test::libcurl::boundsHungLookups()) {
            GTEST_SKIP() << "libcurl " << info->version
                         << " has no CURLOPT_QUICK_EXIT: there a stopped lookup holds the call until it ends";
        }
        if ((info->features & CURL_VERSION_ASYNCHDNS) == 0) {
            GTEST_SKIP() << "libcurl " << info->version << " resolves names synchronously";
        }
        std::string whyNot;
        const auto outcome = ostrel_test::withSilentNameServer([&] { return stopInPhase(row, caFile).text(); },
                                                               &whyNot);
        if (!outcome) {
            GTEST_SKIP() << "this system does not allow private network and mount namespaces: " << whyNot;
        }
        report = StopReport::parse(*outcome);
    } else {
        report = stopInPhase(row, caFile);
    }

    EXPECT_EQ(report.code, CURLE_ABORTED_BY_CALLBACK) << report.error;
    EXPECT_EQ(report.kind, static_cast<long>(error_kind::stopped));
    EXPECT_EQ(report.error, "the progress callback stopped the transfer");
    EXPECT_EQ(report.counted, static_cast<long>(stopAtCall))
        << "the callback was not called " << stopAtCall << " times, " << tick.count() << " ms apart, in the phase";
    EXPECT_EQ(report.afterStop, 0) << "called again after it stopped the transfer";
    EXPECT_GE(report.stoppedAtMs, 0);
    EXPECT_LT(report.stoppedAtMs, wellBeforeTheLimitMs) << "the third call came too late";
    EXPECT_GE(report.returnedMs, 0);
    EXPECT_LT(report.returnedMs, promptlyMs) << "the call went on after the callback's false";
    EXPECT_EQ(report.phase, "") << "the transfer was stopped outside the phase";
    EXPECT_EQ(report.nextCode, CURLE_OK) << "the client's next call failed";
}

const PhaseCase phases[] = {
    {"NameLookup", Phase::nameLookup, false},
    {"Connect", Phase::connect, false},
    {"TlsHandshake", Phase::tlsHandshake, false},
    {"WaitingForTheAnswer", Phase::waiting, false},
    {"Body", Phase::body, false},
    {"StalledBody", Phase::stalledBody, false},
    {"Http2WaitingForTheAnswer", Phase::waiting, true},
    {"Http2Body", Phase::body, true},
    {"Http2StalledBody", Phase::stalledBody, true},
};
INSTANTIATE_TEST_SUITE_P(Progress, ProgressInPhase, ::testing::ValuesIn(phases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
