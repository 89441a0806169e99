// SPDX-License-Identifier: MIT
// How often a request goes out when the kept connection it was sent on dies under it, counted at the server: a
// method that is not idempotent exactly once, an idempotent one at most twice and once only where any byte of an
// answer had arrived, and without keep-alive exactly once; every resend inside timeout(). Each case prints its
// row of the table (a whole run prints the table at its end).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "fault_server.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "report_table.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::FaultServer;
using Fault = FaultServer::Fault;
using Protocol = FaultServer::Protocol;
using namespace std::chrono_literals;

namespace {

// libcurl notices a passed limit at its next wakeup, and under valgrind on a busy machine that can be late by
// seconds: a call must end by its timeout() plus this.
constexpr long overrunMs = 5000;
// Everything the client sent has reached the server well before this, once the call has returned.
constexpr auto settleLimit = 10s;

const std::string& caFile() {
    static const ostrel_test::TemporaryDirectory directory;
    static const std::string path = [] {
        std::string made = directory.path() + "/ca.pem";
        std::ofstream(made) << ostrel_test::sharedCertificates().caPem;
        return made;
    }();
    return path;
}

bool containsNoCase(const std::string& text, const std::string& part) {
    const auto lower = [](std::string value) {
        std::transform(value.begin(), value.end(), value.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return value;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

ostrel_test::ReportTable& table = ostrel_test::ReportTable::make(
    "Copies of a request at the server when its kept connection dies",
    {"request", "keep-alive", "protocol", "kept connection", "call", "copies", "answered", "code", "HTTP status",
     "took / timeout()", "curlError"});

struct Measured {
    tavrin::Response response;
    std::size_t copies = 0;
    std::size_t answered = 0;
    long elapsedMs = 0;
};

void report(const std::string& method, bool keepAlive, Protocol protocol, const std::string& death, bool inBatch,
            long timeoutMs, const Measured& measured) {
    table.add({method, keepAlive ? "on" : "off", protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2", death,
               inBatch ? "sendall" : "alone", std::to_string(measured.copies), std::to_string(measured.answered),
               std::to_string(measured.response.curlStatus), std::to_string(measured.response.httpStatus),
               std::to_string(measured.elapsedMs) + " ms / " + std::to_string(timeoutMs) + " ms",
               measured.response.curlError});
}

// ---------------------------------------------------------------------------------------------------------------
// The table: each method, keep-alive on and off, HTTP/1.1 and HTTP/2, each way a kept connection dies, alone and
// in a batch.

struct MethodCase {
    const char* name;
    const char* method;
    bool idempotent;
    bool withKey;  // the client sends an Idempotency-Key line
};

const MethodCase methodCases[] = {
    {"Get", "GET", true, false},
    {"Head", "HEAD", true, false},
    {"Put", "PUT", true, false},
    {"Delete", "DELETE", true, false},
    {"Post", "POST", false, false},
    {"Patch", "PATCH", false, false},
    {"Lock", "LOCK", false, false},
    {"Proppatch", "PROPPATCH", false, false},
    {"PostWithIdempotencyKey", "POST", true, true},
};

// How the kept connection dies once the server has read the whole request on it.
enum class Death {
    hangUp,         // closed before any byte of an answer
    reset,          // reset before any byte of an answer
    partialAnswer,  // HTTP/1.1: "HTTP/1.1 20", HTTP/2: the response's HEADERS; then closed
    halfAFrame,     // HTTP/2: half the response's HEADERS frame, then closed
    allKeptDead,    // four kept connections (made by a batch), each closing on its next request
    goAway,         // HTTP/2: GOAWAY naming an earlier stream as the last processed
};

std::string deathName(Death death, Protocol protocol) {
    switch (death) {
    case Death::hangUp: return "HangUp";
    case Death::reset: return "Reset";
    case Death::partialAnswer: return protocol == Protocol::http1 ? "PartialStatusLine" : "HeadersThenHangUp";
    case Death::halfAFrame: return "HalfTheHeadersFrameThenHangUp";
    case Death::allKeptDead: return "FourKeptAllHangUp";
    case Death::goAway: return "GoAwayBelowItsStream";
    }
    return "?";
}

struct Row {
    MethodCase method;
    bool keepAlive;
    Protocol protocol;
    Death death;
    bool inBatch;
};

std::string rowName(const Row& row) {
    return std::string(row.method.name) + (row.keepAlive ? "_KeepAlive_" : "_NoKeepAlive_") +
           (row.protocol == Protocol::http1 ? "Http1_" : "Http2_") + deathName(row.death, row.protocol) +
           (row.inBatch ? "_InSendall" : "_Alone");
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << rowName(row);
}

std::vector<Row> tableRows() {
    // HTTP/2 streams share one connection: a batch makes no more than one to die.
    const std::vector<Death> http1Deaths{Death::hangUp, Death::reset, Death::partialAnswer, Death::allKeptDead};
    const std::vector<Death> http2Deaths{Death::hangUp, Death::reset, Death::partialAnswer, Death::halfAFrame,
                                         Death::goAway};
    std::vector<Row> rows;
    for (const MethodCase& method : methodCases) {
        for (const bool keepAlive : {true, false}) {
            for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
                for (const Death death : protocol == Protocol::http1 ? http1Deaths : http2Deaths) {
                    if (protocol == Protocol::http2 && death == Death::partialAnswer &&
                        std::string(method.method) == "HEAD") {
                        continue;  // the HEADERS are a HEAD's whole answer
                    }
                    for (const bool inBatch : {false, true}) {
                        rows.push_back({method, keepAlive, protocol, death, inBatch});
                    }
                }
            }
        }
    }
    return rows;
}

bool carriesBody(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "DELETE";
}

const std::string orderBody = "order=1";
const std::string orderType = "application/x-www-form-urlencoded";

// One request of this method, through the method's own call (alone) or as the only request of a batch.
tavrin::Response call(tavrin::Curl& client, const std::string& method, const std::string& url, bool inBatch) {
    tavrin::Request request;
    request.method = method;
    request.url = url;
    if (carriesBody(method)) {
        request.body = orderBody;
        request.contentType = orderType;
    }
    if (inBatch) {
        std::vector<tavrin::Response> responses = client.sendall({request});
        if (responses.size() != 1) {
            tavrin::Response wrong;
            wrong.curlStatus = CURLE_FAILED_INIT;
            wrong.curlError = "sendall gave " + std::to_string(responses.size()) + " responses for one request";
            return wrong;
        }
        return std::move(responses.front());
    }
    if (method == "GET") {
        return client.fetch(url);
    }
    if (method == "HEAD") {
        return client.head(url);
    }
    if (method == "PUT") {
        return client.put(url, orderBody, orderType);
    }
    if (method == "DELETE") {
        return client.del(url);
    }
    if (method == "POST") {
        return client.post(url, orderBody, orderType);
    }
    if (method == "PATCH") {
        return client.patch(url, orderBody, orderType);
    }
    if (method == "LOCK") {
        return client.send(request);
    }
    return client.request(method, url, orderBody, orderType);
}

// A client as each row uses it: HTTP/2 over TLS where asked, trusting the test servers.
BoundedClient clientFor(Protocol protocol, bool keepAlive) {
    BoundedClient client;
    client.keepalive(keepAlive);
    if (protocol == Protocol::http2) {
        client.cainfo(caFile()).httpv(tavrin::http_version::http2);
    }
    return client;
}

// Opens the kept connections a row needs: one by a get, and for four a batch after it that the server answers only
// once all four requests are in (before a first answer the client cannot know that the server's connections are
// HTTP/1.1, not to be shared, and waits for it).
::testing::AssertionResult prime(tavrin::Curl& client, const FaultServer& server, bool four) {
    const tavrin::Response primed = client.fetch(server.url("/prime"));
    if (!primed.ok()) {
        return ::testing::AssertionFailure() << "the first get failed: " << primed.curlError;
    }
    if (!four) {
        return ::testing::AssertionSuccess();
    }
    client.maxhostconnections(4);
    const std::vector<std::string> urls(4, server.url("/batch"));
    for (const tavrin::Response& response : client.getall(urls)) {
        if (!response.ok()) {
            return ::testing::AssertionFailure() << "a get of the first batch failed: " << response.curlError;
        }
    }
    std::vector<std::size_t> connections;
    for (const FaultServer::Arrival& arrival : server.arrivals()) {
        if (arrival.target == "/batch" &&
            std::find(connections.begin(), connections.end(), arrival.connection) == connections.end()) {
            connections.push_back(arrival.connection);
        }
    }
    if (connections.size() != 4) {
        return ::testing::AssertionFailure() << "the batch went over " << connections.size() << " connections, not 4";
    }
    return ::testing::AssertionSuccess();
}

Measured measure(tavrin::Curl& client, const FaultServer& server, const std::string& method, bool inBatch) {
    Measured measured;
    const auto started = std::chrono::steady_clock::now();
    measured.response = call(client, method, server.url("/subject"), inBatch);
    measured.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return measured;
}

class ResendTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResendTable, CopiesAtTheServer) {
    const Row& row = GetParam();
    const bool four = row.death == Death::allKeptDead;
    const Fault fault = row.death == Death::reset           ? Fault::reset
                        : row.death == Death::partialAnswer ? Fault::partialAnswer
                        : row.death == Death::halfAFrame    ? Fault::halfAFrame
                        : row.death == Death::goAway        ? Fault::goAway
                                                            : Fault::hangUp;
    const bool keepAlive = row.keepAlive;
    // With keep-alive every connection that served a request before dies on the request under test, and a new
    // one answers it; without, every connection dies on it.
    FaultServer server(row.protocol, [=](const FaultServer::Arrival& arrival) {
        FaultServer::Action action;
        if (arrival.target == "/batch") {
            action.awaitArrivals = 4;
        } else if (arrival.target == "/subject" && (!keepAlive || arrival.request > 1)) {
            action.fault = fault;
            if (fault == Fault::halfAFrame) {
                // Half of it is more than a TLS record holding a closing alert alone could be.
                action.fields = {{"x-padding", std::string(64, 'p')}};
            }
        }
        return action;
    });
    BoundedClient client = clientFor(row.protocol, row.keepAlive);
    if (row.method.withKey) {
        client.header("Idempotency-Key", "order-1");
    }
    ASSERT_TRUE(prime(client, server, four));
    const Measured first = measure(client, server, row.method.method, row.inBatch);
    ASSERT_TRUE(server.settle(settleLimit));
    Measured measured = first;
    measured.copies = server.arrivalsFor("/subject");
    measured.answered = server.answeredFor("/subject");
    report(row.method.name, row.keepAlive, row.protocol, deathName(row.death, row.protocol), row.inBatch,
           ostrel_test::getLimitMs, measured);
    const tavrin::Response& response = measured.response;

    EXPECT_LE(measured.elapsedMs, ostrel_test::getLimitMs + overrunMs) << "the call outlasted its timeout()";
    ASSERT_GE(measured.copies, 1u) << "the request never reached the server";
    std::string where;  // for the messages: which connection each copy went over, and whether it was a kept one
    for (const FaultServer::Arrival& arrival : server.arrivals()) {
        if (arrival.target == "/subject") {
            where += (where.empty() ? " (over connection " : ", ") + std::to_string(arrival.connection) +
                     (arrival.request > 1 ? " kept" : " new");
            EXPECT_EQ(arrival.method, row.method.method);
            EXPECT_EQ(containsNoCase(arrival.head, "idempotency-key: order-1"), row.method.withKey);
            EXPECT_EQ(arrival.body, carriesBody(row.method.method) ? orderBody : "");
        }
    }
    where += ")";

    // The resend the rules allow: an idempotent request on a kept connection that died before any byte of an
    // answer; over HTTP/2 also a stream the GOAWAY says was never processed. Over HTTP/2 a frame cut short before
    // libcurl read it whole cannot be told from the connection's other frames (the header says so): such an
    // idempotent request may go once more, never a third time.
    const bool noByteOfAnAnswer = row.death != Death::partialAnswer && row.death != Death::halfAFrame;
    const bool unseenAnswer = row.death == Death::halfAFrame && row.method.idempotent;
    const bool mayResend = row.keepAlive &&
                           ((noByteOfAnAnswer && (row.method.idempotent || row.death == Death::goAway)) ||
                            unseenAnswer);
    const bool mustResend = mayResend && row.method.idempotent && !unseenAnswer;
    if (!ostrel_test::libcurl::runsPreRequestCallbacks()) {
        // Before 7.80 libcurl cannot be told per request (the header says so): a request that is not idempotent
        // goes out on a connection of its own, never twice; an idempotent one may go out again once per dead kept
        // connection; and 7.74 takes an HTTP/2 stream closed after its HEADERS for a whole answer.
        EXPECT_LE(measured.copies, row.method.idempotent && row.keepAlive ? 5u : 1u) << where;
        EXPECT_GE(measured.copies, 1u) << where;
        EXPECT_LE(measured.answered, 1u) << where;
    } else if (mustResend) {
        EXPECT_EQ(measured.copies, 2u) << "sent " << measured.copies << " times" << where;
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError << where;
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_EQ(measured.answered, 1u);
    } else if (mayResend) {
        // A request GOAWAY left unprocessed may go once more, whatever its method; never a third time, and only
        // the resend is processed.
        EXPECT_LE(measured.copies, 2u) << "sent " << measured.copies << " times" << where;
        EXPECT_EQ(response.curlStatus == CURLE_OK, measured.copies == 2u) << response.curlError;
        EXPECT_LE(measured.answered, 1u);
    } else if (row.inBatch && !row.keepAlive && measured.copies > 1) {
        // Without keep-alive a batch's requests share connections within the call, and whether this one rides a
        // stream of a connection the call opened for another depends on timing. Over HTTP/2 a stream the GOAWAY
        // left unprocessed may then go once more, as with keep-alive; never a third time, never answered twice.
        EXPECT_TRUE(row.protocol == Protocol::http2 && row.death == Death::goAway) << where;
        EXPECT_LE(measured.copies, 2u) << "sent " << measured.copies << " times" << where;
        EXPECT_LE(measured.answered, 1u);
        EXPECT_TRUE(response.curlStatus == CURLE_OK || !response.curlError.empty());
    } else {
        EXPECT_EQ(measured.copies, 1u) << "sent " << measured.copies << " times" << where;
        EXPECT_NE(response.curlStatus, CURLE_OK);
        EXPECT_FALSE(response.curlError.empty());
        EXPECT_EQ(measured.answered, 0u);
        if (row.keepAlive && row.protocol == Protocol::http1 && !row.method.idempotent) {
            // Over HTTP/2 libcurl's own words may stand instead.
            EXPECT_NE(response.curlError.find("not sent again"), std::string::npos) << response.curlError;
        }
    }
    if (response.curlStatus != CURLE_OK) {
        // The connection's own failure, at once: not a wait for the time limit.
        EXPECT_NE(response.curlStatus, CURLE_OPERATION_TIMEDOUT) << response.curlError;
        EXPECT_EQ(response.body, "");
    }

    // The client stays usable.
    const tavrin::Response after = client.fetch(server.url("/after"));
    EXPECT_EQ(after.curlStatus, CURLE_OK) << after.curlError;
    EXPECT_EQ(after.httpStatus, 200);
}

INSTANTIATE_TEST_SUITE_P(Resend, ResendTable, ::testing::ValuesIn(tableRows()),
                         [](const auto& testCase) { return rowName(testCase.param); });

// ---------------------------------------------------------------------------------------------------------------
// A resend lies inside timeout(): what the first attempt used is gone. With a 10 s limit, a kept connection that
// hangs up 5 s after the request leaves the resend 5 s, and a new connection that would answer 8 s after it is
// given up first (a resend given a fresh limit would return that answer's 200 after 13 s). When the second attempt
// would take 7 s before its hang-up, the client gives it up 4 s in (with a fresh limit it would run to the hang-up
// at 13 s). A request whose kept connection used up the whole limit is not sent again at all. That the client gave
// the last attempt up before the server acted is seen by the server (the client is destroyed as soon as the call
// returns, which closes its connections): no verdict rests on a clock but the wide bound on the whole call.

struct LimitCase {
    const char* name;
    long timeoutMs;
    std::chrono::milliseconds keptTakes;   // before the kept connection hangs up
    std::chrono::milliseconds freshTakes;  // before a new connection acts
    Fault freshDoes;
    std::size_t copies;
};

const LimitCase limitCases[] = {
    {"ResendGetsWhatIsLeft", 10000, 5000ms, 8000ms, Fault::none, 2},
    {"EveryAttemptTakesMostOfTheLimit", 10000, 6000ms, 7000ms, Fault::hangUp, 2},
    {"NoResendOnceTheTimeIsUsedUp", 4000, 8000ms, 0ms, Fault::none, 1},
};

class ResendTimeLimit : public ::testing::TestWithParam<std::tuple<LimitCase, Protocol, bool>> {};

TEST_P(ResendTimeLimit, HoldsForTheWholeCall) {
    const auto& [row, protocol, inBatch] = GetParam();
    const LimitCase limit = row;
    FaultServer server(protocol, [limit](const FaultServer::Arrival& arrival) {
        FaultServer::Action action;
        if (arrival.target == "/subject") {
            const bool kept = arrival.request > 1;
            action.delay = kept ? limit.keptTakes : limit.freshTakes;
            action.fault = kept ? Fault::hangUp : limit.freshDoes;
        }
        return action;
    });
    std::optional<BoundedClient> client = clientFor(protocol, true);
    ASSERT_TRUE(prime(*client, server, false));
    client->timeout(row.timeoutMs);
    const Measured first = measure(*client, server, "GET", inBatch);
    client.reset();
    ASSERT_TRUE(server.settle(settleLimit));
    Measured measured = first;
    measured.copies = server.arrivalsFor("/subject");
    measured.answered = server.answeredFor("/subject");
    report(std::string("Get (") + row.name + ")", true, protocol,
           "HangUpAfter" + std::to_string(row.keptTakes.count()) + "ms", inBatch, row.timeoutMs, measured);

    EXPECT_EQ(measured.response.curlStatus, CURLE_OPERATION_TIMEDOUT) << measured.response.curlError;
    EXPECT_EQ(measured.answered, 0u) << "the answer after the limit was returned";
    EXPECT_EQ(measured.copies, row.copies);
    // The client gave the last attempt up while the server still waited: it did not run on past the limit.
    EXPECT_TRUE(server.waitFor(
        [](const std::vector<FaultServer::Arrival>& arrivals) {
            return !arrivals.empty() && arrivals.back().target == "/subject" && arrivals.back().clientLeftFirst;
        },
        settleLimit))
        << "the last attempt ran past the limit";
    EXPECT_LE(measured.elapsedMs, row.timeoutMs + overrunMs) << "the call outlasted its timeout()";
}

INSTANTIATE_TEST_SUITE_P(Resend, ResendTimeLimit,
                         ::testing::Combine(::testing::ValuesIn(limitCases),
                                            ::testing::Values(Protocol::http1, Protocol::http2), ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Protocol::http1 ? "_Http1" : "_Http2") +
                                    (std::get<2>(testCase.param) ? "_InSendall" : "_Alone");
                         });

// ---------------------------------------------------------------------------------------------------------------
// Without keep-alive the requests of one batch share connections, and the rules for a request on a connection an
// earlier one used are those of keep-alive: with maxinflight(1) the second request of the call goes over the first
// one's connection, which dies under it. A request that is not idempotent goes out once and fails; an idempotent
// one once more, on a new connection.

struct WithinCallCase {
    const char* name;
    const char* method;
    Protocol protocol;
    Fault fault;
};

const WithinCallCase withinCallCases[] = {
    {"Post_Http1_HangUp", "POST", Protocol::http1, Fault::hangUp},
    {"Post_Http1_Reset", "POST", Protocol::http1, Fault::reset},
    {"Post_Http2_HangUp", "POST", Protocol::http2, Fault::hangUp},
    {"Patch_Http1_HangUp", "PATCH", Protocol::http1, Fault::hangUp},
    {"Get_Http1_HangUp", "GET", Protocol::http1, Fault::hangUp},
    {"Get_Http2_HangUp", "GET", Protocol::http2, Fault::hangUp},
    {"Put_Http1_Reset", "PUT", Protocol::http1, Fault::reset},
};

void PrintTo(const WithinCallCase& row, std::ostream* out) {
    *out << row.name;
}

class ResendWithinCall : public ::testing::TestWithParam<WithinCallCase> {};

TEST_P(ResendWithinCall, ReusedConnectionsOfOneCallFollowTheKeepAliveRules) {
    const WithinCallCase& row = GetParam();
    const Fault fault = row.fault;
    FaultServer server(row.protocol, [fault](const FaultServer::Arrival& arrival) {
        FaultServer::Action action;
        if (arrival.target == "/subject" && arrival.request > 1) {
            action.fault = fault;
        }
        return action;
    });
    BoundedClient client = clientFor(row.protocol, false);
    client.maxinflight(1);
    tavrin::Request first("GET", server.url("/first"));
    tavrin::Request subject(row.method, server.url("/subject"));
    if (carriesBody(row.method)) {
        subject.body = orderBody;
        subject.contentType = orderType;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::vector<tavrin::Response> responses = client.sendall({first, subject});
    Measured measured;
    measured.elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(responses.size(), 2u);
    ASSERT_TRUE(server.settle(settleLimit));
    measured.response = responses[1];
    measured.copies = server.arrivalsFor("/subject");
    measured.answered = server.answeredFor("/subject");
    report(std::string(row.name) + " (second of a call)", false, row.protocol,
           row.fault == Fault::reset ? "Reset" : "HangUp", true, ostrel_test::getLimitMs, measured);

    EXPECT_EQ(responses[0].curlStatus, CURLE_OK) << responses[0].curlError;
    EXPECT_LE(measured.elapsedMs, ostrel_test::getLimitMs + overrunMs) << "the call outlasted its timeout()";
    const std::vector<FaultServer::Arrival> arrivals = server.arrivals();
    const auto firstCopy = std::find_if(arrivals.begin(), arrivals.end(),
                                        [](const FaultServer::Arrival& a) { return a.target == "/subject"; });
    ASSERT_NE(firstCopy, arrivals.end()) << "the request never reached the server";
    const bool idempotent = std::string(row.method) != "POST" && std::string(row.method) != "PATCH";
    if (!ostrel_test::libcurl::runsPreRequestCallbacks()) {
        // Before 7.80 a request that is not idempotent has a connection of its own (the header says so).
        EXPECT_EQ(measured.copies, idempotent ? measured.copies : 1u);
        EXPECT_LE(measured.copies, 2u);
        return;
    }
    EXPECT_GT(firstCopy->request, 1u) << "the second request of the call did not go over the first one's connection";
    if (idempotent) {
        EXPECT_EQ(measured.copies, 2u) << "an idempotent request on a connection that died is sent once more";
        EXPECT_EQ(measured.response.curlStatus, CURLE_OK) << measured.response.curlError;
        EXPECT_EQ(measured.answered, 1u);
    } else {
        EXPECT_EQ(measured.copies, 1u) << "a " << row.method << " was sent twice";
        EXPECT_NE(measured.response.curlStatus, CURLE_OK);
        EXPECT_NE(measured.response.curlStatus, CURLE_OPERATION_TIMEDOUT) << measured.response.curlError;
        EXPECT_EQ(measured.answered, 0u);
        if (row.protocol == Protocol::http1) {
            EXPECT_NE(measured.response.curlError.find("not sent again"), std::string::npos)
                << measured.response.curlError;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Resend, ResendWithinCall, ::testing::ValuesIn(withinCallCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
