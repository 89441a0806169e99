// SPDX-License-Identifier: MIT
// Input that would change what a request does is refused before anything is sent; moves hand over ownership.
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using Headers = std::map<std::string, std::string>;

namespace {

using namespace std::string_literals;

// One table row: a setter call that must be refused, and the call that lifts the refusal. The name
// becomes the test's suffix, so gtest needs it unique and made of letters, digits and underscores.
struct RefusedCase {
    const char* name;
    std::function<void(Curl&)> refuse;
    std::function<void(Curl&)> recover;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RefusedCase& refused, std::ostream* out) {
    *out << refused.name;
}

class RefusedInput : public ::testing::TestWithParam<RefusedCase> {};

// A refused setting makes every get fail without a connection, and leaves the previous results alone,
// until the matching reset; after it the request carries nothing of the refused text.
TEST_P(RefusedInput, SendsNothingUntilCleared) {
    const RefusedCase& refused = GetParam();
    // Gives the client a status and a header of its own first, so that the refused gets below have
    // earlier results they could wrongly overwrite.
    ScriptedServer earlier({httpResponse(200, "OK", "earlier", {"X-Earlier: 1"})});
    ScriptedServer target({httpResponse(200, "OK", "after recovery")});
    BoundedClient client;
    client.get(earlier.url());

    // A good header goes in before the bad setting: the refusal has to block the whole request,
    // not just drop the bad line. The setter must return the client itself for chaining to work.
    Curl& returned = client.header("Valid", "kept");
    EXPECT_EQ(&returned, &client);
    refused.refuse(client);
    // Two attempts, because a refusal forgotten after the first failed get would let the second
    // one through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(client.get(target.url()), "");
        EXPECT_EQ(client.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
        // Still the 200 of the earlier get; of the results checked here only curlStatus speaks of
        // the refused one.
        EXPECT_EQ(client.httpStatus, 200);
        EXPECT_EQ(client.responseHeader.count("X-Earlier"), 1u);
    }
    // Tells a refusal made before connecting from a failure that came after it.
    EXPECT_EQ(target.connectionCount(), 0u);

    refused.recover(client);
    EXPECT_EQ(client.get(target.url()), "after recovery");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    ASSERT_EQ(target.requests().size(), 1u);
    const std::string request = target.requests()[0];
    // These two searches work only because each row's refused text contains "evil" or "Injected";
    // a new row needs one of those markers too, or they would pass without checking anything.
    EXPECT_EQ(request.find("Injected"), std::string::npos) << request;
    EXPECT_EQ(request.find("evil"), std::string::npos) << request;
}

const auto clearHeaders = [](Curl& c) { c.clearheader(); };
const auto clearAgent = [](Curl& c) { c.clearuseragent(); };

// The s suffix matters in the rows with a NUL: "evil\0Injected"s is a string of 13 characters,
// while the plain literal would convert to the 4 of "evil", which holds nothing to refuse.
const RefusedCase refusedCases[] = {
    {"CarriageReturnLineFeedInValue", [](Curl& c) { c.header("X-A", "evil\r\nInjected: 1"); }, clearHeaders},
    {"LineFeedInValue", [](Curl& c) { c.header("X-A", "evil\nInjected: 1"); }, clearHeaders},
    {"CarriageReturnInValue", [](Curl& c) { c.header("X-A", "evil\rInjected: 1"); }, clearHeaders},
    {"NulInValue", [](Curl& c) { c.header("X-A", "evil\0Injected"s); }, clearHeaders},
    {"LineFeedInKey", [](Curl& c) { c.header("Injected: 1\nX-evil", "v"); }, clearHeaders},
    {"NulInKey", [](Curl& c) { c.header("X-evil\0Injected"s, "v"); }, clearHeaders},
    {"BadEntryInMap",
     [](Curl& c) {
         // One good entry beside a bad one: the bad one alone must block the request.
         c.header(Headers{{"A", "1"}, {"B", "evil\r\n"}});
     },
     clearHeaders},
    {"UserAgentWithLineFeedClearedByClearuseragent", [](Curl& c) { c.useragent("evil\nInjected: 1"); }, clearAgent},
    {"UserAgentWithNulReplacedByAValidOne", [](Curl& c) { c.useragent("evil\0Injected"s); },
     [](Curl& c) { c.useragent("good-agent"); }},
    {"RefusedAgentAfterAValidOne", [](Curl& c) { c.useragent("fine").useragent("evil\r\n"); }, clearAgent},
};

INSTANTIATE_TEST_SUITE_P(Setters, RefusedInput, ::testing::ValuesIn(refusedCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RefusedInput, ClearheaderDoesNotForgiveARefusedUserAgent) {
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    BoundedClient client;
    // Both settings are refused, then only the headers are cleared. The agent's refusal must
    // survive that, so the two have to be remembered separately.
    client.useragent("bad\n").header("bad", "\r").clearheader();
    EXPECT_EQ(client.get(server.url()), "");
    EXPECT_EQ(client.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    client.clearuseragent();
    EXPECT_EQ(client.get(server.url()), "ok");
}

TEST(RefusedUrl, NulByteSendsNothing) {
    ScriptedServer server({httpResponse(200, "OK", "should not be fetched")});
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs);
    // The suffix keeps all three characters after "/a". Read as a C string the URL would end at
    // "/a", and the server would answer it.
    EXPECT_EQ(client.get(server.url("/a") + "\0/b"s), "");
    EXPECT_EQ(client.curlStatus, CURLE_URL_MALFORMAT);
    EXPECT_EQ(server.connectionCount(), 0u);
}

// Only http and https may be reached, whatever scheme a URL from outside names.
TEST(RefusedUrl, EverySchemeButHttpAndHttpsIsUnsupported) {
    ostrel_test::TemporaryDirectory directory;
    const std::string secretPath = directory.path() + "/secret.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file URL is tried.
    std::ofstream(secretPath) << "local secret";
    // Has no answers scripted; it is there to count connections.
    ScriptedServer server({});
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url :
         {"file://" + secretPath, "ftp://" + hostPort + "/", "gopher://" + hostPort + "/", "dict://" + hostPort + "/d",
          "telnet://" + hostPort, "smtp://" + hostPort, "imap://" + hostPort, "pop3://" + hostPort,
          "tftp://" + hostPort + "/f", "mqtt://" + hostPort + "/t", "ldap://" + hostPort + "/"}) {
        // A new client for each URL, so that no status is left over from the scheme before.
        Curl client;
        client.timeout(ostrel_test::refusedGetLimitMs);
        EXPECT_EQ(client.get(url), "") << url;
        // libcurl uses this same code for a scheme it was built without and for one that is not
        // allowed, so the list need not match the build.
        EXPECT_EQ(client.curlStatus, CURLE_UNSUPPORTED_PROTOCOL) << url;
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(RefusedUrl, SchemeIsCaseInsensitiveForHttp) {
    ScriptedServer server({httpResponse(200, "OK", "upper")});
    BoundedClient client;
    EXPECT_EQ(client.get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/"), "upper");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
}

// Fills in the server's host and port and the path "/". The tests compare the whole request text,
// so a stray header fails as surely as a missing one; callerLines must bring their own "\r\n".
std::string expectedRequest(const ScriptedServer& server, const std::string& callerLines = "",
                            const std::string& userAgent = "") {
    return ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/", callerLines, userAgent);
}

TEST(Move, ConstructionTakesEverythingAndLeavesAFreshClient) {
    ScriptedServer first({httpResponse(200, "OK", "one", {"X-First: 1"})});
    // Answers are used in order: "two" goes to the new owner, "three" to the moved-from client.
    ScriptedServer second({httpResponse(200, "OK", "two"), httpResponse(200, "OK", "three")});
    BoundedClient original;
    original.header("API", "vornak").useragent("moved-agent");
    original.get(first.url());

    Curl taken(std::move(original));
    EXPECT_EQ(taken.httpStatus, 200);
    // Stored header values keep the line ending they arrived with.
    EXPECT_EQ(taken.responseHeader["X-First"], "1\r\n");
    taken.get(second.url());
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from client stays usable
    original.timeout(ostrel_test::getLimitMs).get(second.url());
    EXPECT_EQ(original.curlStatus, CURLE_OK);
    EXPECT_EQ(original.responseHeader.count("X-First"), 0u);

    // Stops the test here if a request is missing, since the indexing below would run past the
    // end.
    ASSERT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(second.requests()[0], expectedRequest(second, "API: vornak\r\n", "moved-agent"));
    EXPECT_EQ(second.requests()[1], expectedRequest(second));
}

// The source of a move is left with a new client's results too: its next failed get reports no status of the
// client it was (httpStatus outlives a failure, so a status left behind would read as this get's).
class MovedFrom : public ::testing::TestWithParam<bool> {};

TEST_P(MovedFrom, HasNoResultsOfTheClientItWas) {
    const bool byAssignment = GetParam();
    ScriptedServer server({httpResponse(201, "Created", "made", {"X-Made: 1"})});
    BoundedClient source;
    source.get(server.url());
    ASSERT_EQ(source.httpStatus, 201);
    // An optional lets both kinds of move end in the same variable: assigned over an existing
    // client, or constructed in place.
    std::optional<Curl> target;
    if (byAssignment) {
        target.emplace();
        *target = std::move(source);
    } else {
        target.emplace(std::move(source));
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from client stays usable
    source.timeout(ostrel_test::getLimitMs).get("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    // Nothing listens on that port, so no response can replace the status: a 201 left behind by
    // the move would still show in the next check.
    EXPECT_EQ(source.curlStatus, CURLE_COULDNT_CONNECT) << source.curlError;
    EXPECT_EQ(source.httpStatus, 0) << "the status of the client it was";
    EXPECT_EQ(source.responseHeader.count("X-Made"), 0u);
    EXPECT_EQ(target->httpStatus, 201);
    EXPECT_EQ(target->responseHeader.count("X-Made"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Move, MovedFrom, ::testing::Bool(), [](const auto& testCase) {
    return std::string(testCase.param ? "Assignment" : "Construction");
});

TEST(Move, AssignmentReleasesTheTargetsOwnListAndTakesTheSources) {
    ScriptedServer server({httpResponse(200, "OK", "a"), httpResponse(200, "OK", "b")});
    BoundedClient source;
    source.header("From", "source");
    Curl target;
    // "From" is set on both sides to show replacement, and "Also" only on the target to show that
    // its old list is gone rather than merged.
    target.header("From", "target").header("Also", "target");
    target = std::move(source);
    target.get(server.url());
    source.header("Again", "1").timeout(ostrel_test::getLimitMs).get(server.url());  // NOLINT(bugprone-use-after-move)

    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0], expectedRequest(server, "From: source\r\n"));
    EXPECT_EQ(server.requests()[1], expectedRequest(server, "Again: 1\r\n"));
}

TEST(Move, SelfAssignmentKeepsTheClientWhole) {
    ScriptedServer server({httpResponse(200, "OK", "self")});
    Curl client;
    client.header("Kept", "yes").timeout(ostrel_test::getLimitMs);
    // Going through a reference makes this a self-move that compilers do not warn about. An
    // assignment that released its own list before taking the source's would lose "Kept" here.
    Curl& alias = client;
    client = std::move(alias);
    client.get(server.url());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expectedRequest(server, "Kept: yes\r\n"));
}

TEST(Move, ARefusedSettingMovesWithTheClient) {
    ScriptedServer server({httpResponse(200, "OK", "fresh")});
    BoundedClient original;
    original.header("Bad", "\n");
    Curl taken(std::move(original));
    // The single scripted answer must still be there for the moved-from client below, which no
    // longer carries the refusal.
    EXPECT_EQ(taken.get(server.url()), "");
    EXPECT_EQ(taken.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_EQ(original.timeout(ostrel_test::getLimitMs).get(server.url()), "fresh");
}

}  // namespace
