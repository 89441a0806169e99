// SPDX-License-Identifier: MIT
// What goes out on the wire for each setting, captured byte for byte by a loopback server.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libcurl_expectations.h"
#include "ostrel.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
namespace libcurl = ostrel_test::libcurl;

namespace {

// Checks the exact request bytes a client sends after its setters are called. Each table row pairs
// a chain of setter calls with the header block it must produce. The parameterized test applies
// the row to a new client, does one get against a loopback server scripted with one response,
// fills the server's host and port into the expected text and compares the whole request. The
// tests after the table cover what a row cannot express: a version that depends on the libcurl
// build, a connection that gets no HTTP answer, and settings that must last over two gets.
struct WireCase {
    const char* name;
    std::function<void(Curl&)> configure;
    // Lines between the request line and the blank line; "{host}" stands for the Host value.
    std::string expectedHead;
    // Rows that leave this out expect HTTP/1.1 in the request line; a row names it only when the
    // setter changes that line.
    const char* version = "HTTP/1.1";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure,
// instead of a dump of the struct's bytes.
void PrintTo(const WireCase& wire, std::ostream* out) {
    *out << wire.name;
}

std::string fill(std::string text, const std::string& host) {
    for (std::size_t at; (at = text.find("{host}")) != std::string::npos;) {
        text.replace(at, 6, host);
    }
    return text;
}

// These strings must stay above wireCases: dynamic initialization runs top to bottom within a
// file, and the rows copy them while the table is built.
const std::string defaultHead = libcurl::ownLines("{host}");
const std::string hostOnly = libcurl::hostLine("{host}");

class WireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTest, SendsExactlyTheseBytes) {
    const WireCase& wire = GetParam();
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    // A new client for each row keeps one row's settings out of the next.
    BoundedClient client;
    wire.configure(client);
    const std::string body = client.get(server.url("/wire"));

    // Stops the test here if the count is wrong, so that requests()[0] below is never read from an
    // empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string host = ostrel_test::hostPortOf(server);
    // libcurl's own HTTP/2 upgrade settings change with it: any well-formed value stands for "{settings}".
    EXPECT_EQ(libcurl::withUpgradeSettingsMasked(server.requests()[0]),
              ostrel_test::request("/wire", fill(wire.expectedHead, host), wire.version));
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(body, "ok");
}

// Order counts, since heads are compared as text: libcurl's own lines come first, then the
// header() lines in call order. A caller's Accept therefore follows hostOnly rather than taking
// the place of the line it replaces. In the untrimmed row, the two spaces after the colon are the
// separator and the value's own leading space.
const WireCase wireCases[] = {
    {"FreshClient", [](Curl&) {}, defaultHead},
    {"OneHeader", [](Curl& c) { c.header("API", "vornak"); }, defaultHead + "API: vornak\r\n"},
    {"SameKeyTwiceGoesOutTwiceInCallOrder", [](Curl& c) { c.header("X-Twice", "one").header("X-Twice", "two"); },
     defaultHead + "X-Twice: one\r\nX-Twice: two\r\n"},
    {"LinesKeepTheOrderTheyWereAdded", [](Curl& c) { c.header("Zeta", "1").header("Alpha", "2"); },
     defaultHead + "Zeta: 1\r\nAlpha: 2\r\n"},
    {"MapGoesOutInAscendingKeyOrder",
     [](Curl& c) {
         std::map<std::string, std::string> headers;
         // Inserted in descending order on purpose: std::map iterates by key, so 3, 2, 1 goes in
         // and X-A, X-B, X-C comes out, all after the earlier "First" line.
         headers["X-C"] = "3";
         headers["X-B"] = "2";
         headers["X-A"] = "1";
         c.header("First", "0").header(headers);
     },
     defaultHead + "First: 0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n"},
    {"EmptyMapAddsNothing", [](Curl& c) { c.header(std::map<std::string, std::string>{}); }, defaultHead},
    {"KeyAndValueAreNotTrimmedOrChanged", [](Curl& c) { c.header("x-MiXed", " spaced  value: with colon "); },
     defaultHead + "x-MiXed:  spaced  value: with colon \r\n"},
    {"EmptyValueMakesLibcurlDropItsOwnHeader", [](Curl& c) { c.header("Accept", ""); }, hostOnly},
    {"EmptyValueOfAnUnknownHeaderSendsNothing", [](Curl& c) { c.header("X-Empty", ""); }, defaultHead},
    {"HeaderReplacesLibcurlsOwn", [](Curl& c) { c.header("Accept", "application/json"); },
     hostOnly + "Accept: application/json\r\n"},
    {"ClearheaderThenOneHeaderLeavesOnlyThatLine",
     [](Curl& c) { c.header("Old", "1").header("Older", "2").clearheader().header("New", "3"); },
     defaultHead + "New: 3\r\n"},
    {"ClearheaderOnAFreshClient", [](Curl& c) { c.clearheader(); }, defaultHead},
    {"UserAgent", [](Curl& c) { c.useragent("ostrel-test/1.0"); }, libcurl::ownLines("{host}", "ostrel-test/1.0")},
    {"LatestUserAgentWins", [](Curl& c) { c.useragent("first").useragent("second"); },
     libcurl::ownLines("{host}", "second")},
    {"EmptyUserAgentSendsNone", [](Curl& c) { c.useragent("agent").useragent(""); }, defaultHead},
    {"ClearuseragentSendsNone", [](Curl& c) { c.useragent("agent").clearuseragent(); }, defaultHead},
    {"TimeoutZeroNegativeAndPositiveLeaveTheRequestAlone", [](Curl& c) { c.timeout(0).timeout(-5).timeout(5000); },
     defaultHead},
    {"VerificationOffChangesNothingOverCleartext", [](Curl& c) { c.sslverifyoff(); }, defaultHead},
    {"DefaultVersion", [](Curl& c) { c.httpv(http_version::default_version); }, defaultHead},
    {"NegativeVersionMeansDefault", [](Curl& c) { c.httpv(static_cast<http_version>(-1)); }, defaultHead},
    {"Http10", [](Curl& c) { c.httpv(http_version::http1_0); }, defaultHead, "HTTP/1.0"},
    {"Http11", [](Curl& c) { c.httpv(http_version::http1_1); }, defaultHead},
    {"Http2TlsIsHttp11OverCleartext", [](Curl& c) { c.httpv(http_version::http2_tls); }, defaultHead},
    {"Http2OverCleartextAsksForAnUpgrade", [](Curl& c) { c.httpv(http_version::http2); },
     defaultHead + libcurl::http2UpgradeLines},
    {"EverythingTogether",
     [](Curl& c) {
         // header() is called before useragent(), yet the API line is expected last, because the
         // user agent belongs to libcurl's own lines.
         c.header("API", "vornak").useragent("ua").timeout(10000).sslverifyoff().httpv(http_version::http1_1);
     },
     libcurl::ownLines("{host}", "ua") + "API: vornak\r\n"},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Setters, WireTest, ::testing::ValuesIn(wireCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A libcurl without HTTP/3 refuses the option, and the client goes on with libcurl's default.
TEST(Wire, Http3WithoutSupportKeepsTheDefault) {
    if (libcurl::hasHttp3()) {
        GTEST_SKIP() << "this libcurl has HTTP/3";
    }
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    BoundedClient client;
    // The get is chained to the refused setter and still has to succeed: the refusal must not
    // surface as a failed request.
    EXPECT_EQ(client.httpv(http_version::http3).get(server.url("/wire")), "ok");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/wire"));
}

TEST(Wire, PriorKnowledgeOpensWithTheHttp2Preface) {
    // No response is scripted, only a connection held open for a while, because the client sends
    // its preface without waiting for the server.
    ScriptedServer server({ostrel_test::Script().holdOpen(std::chrono::milliseconds(500))});
    // The time limit is set by hand on this plain client, so that the get ends even though no
    // answer comes.
    Curl client;
    client.httpv(http_version::http2_prior_knowledge).timeout(ostrel_test::getLimitMs).get(server.url("/"));

    ASSERT_EQ(server.requests().size(), 1u);
    // rfind from position 0 can match only at the very start, so 0 means "begins with". What
    // follows the preface is left unchecked, and the bytes are printed on failure.
    EXPECT_EQ(server.requests()[0].rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0), 0u) << server.requests()[0];
    EXPECT_NE(client.curlStatus, CURLE_OK);  // the server never answered in HTTP/2
}

TEST(Wire, SettingsStayForEveryLaterGet) {
    ScriptedServer server({httpResponse(200, "OK", "1"), httpResponse(200, "OK", "2")});
    BoundedClient client;
    // Set once, before both gets; neither get may drop the settings or add the header line a
    // second time.
    client.header("API", "vornak").useragent("ua");
    client.get(server.url("/a"));
    client.get(server.url("/b"));

    const std::string host = ostrel_test::hostPortOf(server);
    const std::vector<std::string> expected = {ostrel_test::expectedRequest(host, "/a", "API: vornak\r\n", "ua"),
                                               ostrel_test::expectedRequest(host, "/b", "API: vornak\r\n", "ua")};
    // Comparing the whole lists checks the number of requests, their order and their bytes at
    // once, so no size check is needed first.
    EXPECT_EQ(server.requests(), expected);
}

}  // namespace
