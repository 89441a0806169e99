// SPDX-License-Identifier: MIT
// onhead(): the final response's status and fields seen before its body, which the callback may refuse. The
// table is what a safe download and resume decides: a 404 refused, a 200 to a Range request refused, a 206 for
// the range asked for accepted; over HTTP/1.1 and HTTP/2, alone and in a batch, with a sink and without.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "h2_server.h"
#include "ostrel.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::H2Server;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::Headers;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;

namespace {

// Each test starts a local server with a prepared answer, sends it a GET whose head callback notes
// what it was shown and returns a verdict, and then compares the Response with a table row. The
// HeadCase rows pass through Answering, requestFor and expectOutcome both singly and in a batch,
// so a new row is run both ways. The ShownCase rows test which head reaches the callback when a
// server sends more than one. A server has to exist before its request is built, because the
// request takes the server's URL.
const std::string resumeFrom = "bytes=100-";

// What a resuming download accepts: a 200 for a plain request; for a range, only a 206 that starts where asked.
bool acceptable(bool ranged, long status, const Headers& headers) {
    if (!ranged) {
        return status == 200;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. The dash
    // belongs to the prefix: "bytes 100-199/200" passes, while "bytes 0-99/200" and a range
    // starting at 1000 do not.
    return status == 206 && headers.value("Content-Range").rfind("bytes 100-", 0) == 0;
}

// The accepted field states the verdict by hand instead of calling acceptable(), so a disagreement
// between the two fails the row.
struct HeadCase {
    const char* name;
    bool ranged;  // the request asks for resumeFrom
    int status;
    std::string reason;
    std::string contentRange;  // "" none
    std::string body;
    bool accepted;
};

// GoogleTest finds this overload through the namespace of HeadCase, so it has to stay in the same
// one; failures then show the row's name.
void PrintTo(const HeadCase& head, std::ostream* out) {
    *out << head.name;
}

// The length matches the total in the Content-Range values below: substr(100) is the 100 bytes of
// 100-199, and substr(0, 100) those of 0-99.
const std::string page(200, 'w');

// Has to stay below page, since globals in one source file are initialised in order of definition.
// The names become part of test names, so they must be unique and hold only letters, digits and
// underscores. The rows with an empty body show that a refusal comes from the head and needs no
// body byte to trigger it.
const std::vector<HeadCase> headCases = {
    {"NotFound", false, 404, "Not Found", "", "<html>no such file</html>", false},
    {"NotFoundWithoutBody", false, 404, "Not Found", "", "", false},
    {"Ok", false, 200, "OK", "", page, true},
    {"WholeBodyToARange", true, 200, "OK", "", page, false},
    {"PartialFromWhereAsked", true, 206, "Partial Content", "bytes 100-199/200", page.substr(100), true},
    {"PartialForAnotherRange", true, 206, "Partial Content", "bytes 0-99/200", page.substr(0, 100), false},
    {"RangeNotSatisfiable", true, 416, "Range Not Satisfiable", "bytes */200", "", false},
};

enum class Wire { http1, http2 };

std::string wireName(Wire wire) {
    return wire == Wire::http1 ? "Http1" : "Http2";
}

void PrintTo(Wire wire, std::ostream* out) {
    *out << wireName(wire);
}

// A server of either wire giving one row's answer.
class Answering {
public:
    Answering(const HeadCase& head, Wire wire) {
        if (wire == Wire::http1) {
            std::vector<std::string> lines;
            if (!head.contentRange.empty()) {
                lines.push_back("Content-Range: " + head.contentRange);
            }
            http1_ = std::make_unique<ScriptedServer>(
                std::vector<Script>{httpResponse(head.status, head.reason, head.body, lines)});
            return;
        }
        H2Server::Options options;
        options.status = head.status;
        if (!head.contentRange.empty()) {
            options.headers.emplace_back("content-range", head.contentRange);
        }
        // HTTP/2 requires field names in lower case, unlike the HTTP/1.1 branch above. The length
        // is sent for an empty body too, as "0".
        options.headers.emplace_back("content-length", std::to_string(head.body.size()));
        options.body = head.body;
        http2_ = std::make_unique<H2Server>(options);
    }
    std::string url(const std::string& path) const { return http1_ ? http1_->url(path) : http2_->url(path); }

private:
    // The constructor sets exactly one of these two pointers, and url() tells the wire by whether
    // this one is null.
    std::unique_ptr<ScriptedServer> http1_;
    std::unique_ptr<H2Server> http2_;
};

// What one request's callback and sink saw.
struct Seen {
    std::vector<long> statuses;  // one per call of the callback
    std::string contentRange;    // as the callback saw it
    std::string sunk;
    // Counted apart from sunk because a call with an empty piece would leave that string
    // unchanged.
    std::size_t sinkCalls = 0;
};

// Both lambdas hold their own shared_ptr to seen, so the record lives as long as any copy of the
// request does.
Request requestFor(const HeadCase& head, const std::string& url, const std::shared_ptr<Seen>& seen, bool withSink) {
    Request request("GET", url);
    if (head.ranged) {
        request.header("Range", resumeFrom);
    }
    // Copied out so that the callback keeps no reference to head, which the request may outlive.
    const bool ranged = head.ranged;
    request.onhead([seen, ranged](long status, const Headers& headers) {
        // Noted before the verdict, so a refused head is on record as well. Statuses are appended
        // while contentRange is overwritten.
        seen->statuses.push_back(status);
        seen->contentRange = headers.value("content-range");
        return acceptable(ranged, status, headers);
    });
    if (withSink) {
        request.sink = [seen](std::string_view piece) {
            ++seen->sinkCalls;
            seen->sunk.append(piece);
            return true;
        };
    }
    return request;
}

void expectOutcome(const HeadCase& head, const Response& response, const Seen& seen, bool withSink) {
    // Comparing with a one-element vector checks the count as well as the value: no call, or a
    // second one, fails here.
    EXPECT_EQ(seen.statuses, std::vector<long>{head.status}) << "the callback sees the final head once";
    EXPECT_EQ(seen.contentRange, head.contentRange);
    EXPECT_EQ(response.httpStatus, head.status);
    // A refusal must not set off a retry.
    EXPECT_EQ(response.attempts, 1);
    if (head.accepted) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_EQ(kindName(response.errorKind), "none");
        EXPECT_EQ(withSink ? seen.sunk : response.body, head.body);
    } else {
        // A refusal surfaces as libcurl's write error, and the error kind "stopped" marks it as
        // the caller's decision. The HTTP status checked above is still reported.
        EXPECT_EQ(response.curlStatus, CURLE_WRITE_ERROR) << response.curlError;
        EXPECT_EQ(kindName(response.errorKind), "stopped");
        EXPECT_FALSE(response.curlError.empty());
        EXPECT_EQ(seen.sinkCalls, 0u) << "reached the sink: " << seen.sunk;
    }
    // The remaining case, accepted without a sink, is the only one where the response itself holds
    // the body, and it was compared above.
    if (withSink || !head.accepted) {
        EXPECT_EQ(response.body, "");
    }
}

// The parameters are the row, the wire and whether a sink is set: 7 rows by 2 wires by 2 gives 28
// tests.
class HeadCallback : public ::testing::TestWithParam<std::tuple<HeadCase, Wire, bool>> {};

TEST_P(HeadCallback, DecidesBeforeAnyByteOfTheBody) {
    const HeadCase& head = std::get<0>(GetParam());
    const Wire wire = std::get<1>(GetParam());
    const bool withSink = std::get<2>(GetParam());
    // Declared before the client, so it is destroyed after it.
    const Answering server(head, wire);
    BoundedClient client;
    if (wire == Wire::http2) {
        // Prior knowledge speaks HTTP/2 from the first byte, without an upgrade from HTTP/1.1.
        client.httpv(http_version::http2_prior_knowledge);
    }
    const auto seen = std::make_shared<Seen>();
    const Response response = client.send(requestFor(head, server.url("/file"), seen, withSink));
    expectOutcome(head, response, *seen, withSink);
    if (wire == Wire::http2) {
        // The request asked for http2_prior_knowledge, but the version reported back is plain
        // http2.
        EXPECT_EQ(response.httpVersion, http_version::http2);
    }
}

INSTANTIATE_TEST_SUITE_P(Request, HeadCallback,
                         ::testing::Combine(::testing::ValuesIn(headCases), ::testing::Values(Wire::http1, Wire::http2),
                                            ::testing::Bool()),
                         [](const auto& testCase) {
                             // Builds names such as NotFoundHttp1ToASink; all three parts are
                             // needed to keep them unique.
                             return std::string(std::get<0>(testCase.param).name) +
                                    wireName(std::get<1>(testCase.param)) +
                                    (std::get<2>(testCase.param) ? "ToASink" : "ToTheResponse");
                         });

// Every row at once in one batch, each request with its own callback and sink: each ends as it would alone.
class HeadCallbackBatch : public ::testing::TestWithParam<Wire> {};

TEST_P(HeadCallbackBatch, EachRequestsOwnCallbackDecidesForItAlone) {
    const Wire wire = GetParam();
    // Kept until the test ends, because the requests carry only URLs and the servers must still be
    // answering during sendall().
    std::vector<std::unique_ptr<Answering>> servers;
    std::vector<std::shared_ptr<Seen>> seen;
    std::vector<Request> requests;
    for (const HeadCase& head : headCases) {
        servers.push_back(std::make_unique<Answering>(head, wire));
        seen.push_back(std::make_shared<Seen>());
        requests.push_back(requestFor(head, servers.back()->url("/file"), seen.back(), true));
    }
    // And one without a callback at all, beside them.
    const HeadCase plainRow{"Plain", false, 200, "OK", "", "plain body", true};
    servers.push_back(std::make_unique<Answering>(plainRow, wire));
    // With neither callback nor sink, its body must end up in the response even though neighbours
    // in the batch are refused.
    requests.emplace_back("GET", servers.back()->url("/plain"));

    BoundedClient client;
    if (wire == Wire::http2) {
        client.httpv(http_version::http2_prior_knowledge);
    }
    const std::vector<Response> responses = client.sendall(requests);
    // An ASSERT, since the loop below indexes responses by row and would run past the end of a
    // shorter vector.
    ASSERT_EQ(responses.size(), headCases.size() + 1);
    for (std::size_t index = 0; index < headCases.size(); ++index) {
        // Adds the row's name to failures reported from inside expectOutcome.
        SCOPED_TRACE(headCases[index].name);
        expectOutcome(headCases[index], responses[index], *seen[index], true);
    }
    const Response& plain = responses.back();
    EXPECT_EQ(plain.curlStatus, CURLE_OK) << plain.curlError;
    EXPECT_EQ(plain.body, "plain body");
}

INSTANTIATE_TEST_SUITE_P(Request, HeadCallbackBatch, ::testing::Values(Wire::http1, Wire::http2),
                         [](const auto& testCase) { return wireName(testCase.param); });

// The callback sees the final response only: not an interim 1xx, not a redirect that is followed; a redirect
// that is not followed is the final response.
struct ShownCase {
    const char* name;
    // The limit handed to followredirects(); with 0 the 302 itself is the final response.
    long redirects;
    std::vector<Script> scripts;
    long shown;
};

void PrintTo(const ShownCase& shown, std::ostream* out) {
    *out << shown.name;
}

// The Content-Length of 5 is the size of "moved", a body that must not reach the sink even when
// the redirect is followed.
const std::string redirect =
    "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";

// In the first row a single script holds both the 100 and the 404, so the two heads arrive on one
// connection.
const std::vector<ShownCase> shownCases = {
    {"InterimAnswerNotShown",
     0,
     {Script("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + httpResponse(404, "Not Found", "gone"))},
     404},
    {"FollowedRedirectNotShown", 1, {Script(redirect), Script(httpResponse(200, "OK", "landed"))}, 200},
    {"RedirectNotFollowedIsShown", 0, {Script(redirect)}, 302},
};

class HeadCallbackShows : public ::testing::TestWithParam<ShownCase> {};

TEST_P(HeadCallbackShows, OnlyTheFinalResponse) {
    const ShownCase& shown = GetParam();
    ScriptedServer server(shown.scripts);
    BoundedClient client;
    std::vector<long> statuses;
    bool interimSeen = false;
    Request request("GET", server.url("/start"));
    // Capturing locals by reference is enough here because send() returns before they go out of
    // scope.
    request.followredirects(shown.redirects).onhead([&](long status, const Headers& headers) {
        statuses.push_back(status);
        // Once true it stays true, so a later head without the field cannot hide an earlier
        // sighting.
        interimSeen = interimSeen || headers.has("X-Interim");
        // Refuses whatever the status, so each row, the 200 included, must end in a write error
        // with nothing sunk.
        return false;
    });
    std::string sunk;
    request.sink = [&](std::string_view piece) {
        sunk.append(piece);
        return true;
    };
    const Response response = client.send(request);
    EXPECT_EQ(statuses, std::vector<long>{shown.shown});
    EXPECT_FALSE(interimSeen);
    EXPECT_EQ(response.curlStatus, CURLE_WRITE_ERROR) << response.curlError;
    EXPECT_EQ(sunk, "");
}

INSTANTIATE_TEST_SUITE_P(Request, HeadCallbackShows, ::testing::ValuesIn(shownCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The same client and the same request again after a refusal: nothing of the refused answer is left behind.
TEST(HeadCallbackAfter, ClientWorksAfterARefusal) {
    ScriptedServer server({httpResponse(404, "Not Found", "gone"), httpResponse(200, "OK", "here")});
    BoundedClient client;
    client.keepalive();
    const auto seen = std::make_shared<Seen>();
    // requestFor reads only the ranged flag of this row; with it false, acceptable() refuses the
    // 404 and takes the 200.
    const HeadCase ok{"Ok", false, 200, "OK", "", "here", true};
    Request request = requestFor(ok, server.url("/file"), seen, true);
    const Response refused = client.send(request);
    EXPECT_EQ(refused.curlStatus, CURLE_WRITE_ERROR) << refused.curlError;
    const Response accepted = client.send(request);
    EXPECT_EQ(accepted.curlStatus, CURLE_OK) << accepted.curlError;
    // Both sends share one Seen, so the statuses add up in order, while sunk must hold "here"
    // without "gone" in front of it.
    EXPECT_EQ(seen->statuses, (std::vector<long>{404, 200}));
    EXPECT_EQ(seen->sunk, "here");
    // Two connections in spite of keepalive(): the one whose answer was refused is not used again.
    EXPECT_EQ(server.connectionCount(), 2u);
}

}  // namespace
