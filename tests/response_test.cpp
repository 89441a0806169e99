// SPDX-License-Identifier: MIT
// What a client leaves behind for the answers servers give: body, both status codes, response headers.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using Headers = std::map<std::string, std::string>;
using namespace std::chrono_literals;

namespace {

// A client whose last transfer succeeded with 200 and left one header, to show what a failure keeps.
struct ClientWithHistory {
    ScriptedServer earlier{{httpResponse(200, "OK", "earlier", {"X-Earlier: yes"})}};
    BoundedClient client;
    ClientWithHistory() { client.get(earlier.url()); }
};

TEST(Response, OkGivesTheWholeBodyAndBothStatuses) {
    ScriptedServer server({httpResponse(200, "OK", R"({"id":2,"name":"Janet"})")});
    BoundedClient client;
    const std::string body = client.get(server.url("/api/users/2"));
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(body, R"({"id":2,"name":"Janet"})");
}

TEST(Response, HttpErrorIsNotATransferFailure) {
    ScriptedServer server({httpResponse(404, "Not Found", "<h1>no such page</h1>")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url("/missing")), "<h1>no such page</h1>");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 404);
}

TEST(Response, RedirectIsTheResultAndIsNotFollowed) {
    ScriptedServer server(
        {httpResponse(302, "Found", "moved", {"Location: /elsewhere"}), httpResponse(200, "OK", "the target")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url("/old")), "moved");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 302);
    EXPECT_EQ(client.responseHeader["Location"], "/elsewhere\r\n");
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(Response, BodyKeepsEveryByteValueZeroIncluded) {
    std::string bytes;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(value);
        }
    }
    bytes += std::string(3, '\0');
    ScriptedServer server({httpResponse(200, "OK", bytes)});
    BoundedClient client;
    const std::string body = client.get(server.url());
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_EQ(body, bytes);
}

TEST(Response, ServesOverIpv6Loopback) {
    ScriptedServer::Options options;
    options.ipv6 = true;
    ScriptedServer server({httpResponse(200, "OK", "six")}, options);
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "six");
    EXPECT_EQ(client.httpStatus, 200);
}

TEST(Response, SecondGetReturnsOnlyItsOwnBodyAndAddsOnlyNewHeaderNames) {
    ScriptedServer server({httpResponse(200, "OK", "first body", {"X-Shared: from first", "X-First: 1"}),
                           httpResponse(201, "Created", "second", {"X-Shared: from second", "X-Second: 2"})});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "first body");
    EXPECT_EQ(client.get(server.url()), "second");
    EXPECT_EQ(client.httpStatus, 201);
    const Headers expected = {{"Connection", "close\r\n"},
                              {"Content-Length", "10\r\n"},
                              {"X-First", "1\r\n"},
                              {"X-Second", "2\r\n"},
                              {"X-Shared", "from first\r\n"}};
    EXPECT_EQ(client.responseHeader, expected);
}

// The first connection is held open after a response that allows keep-alive, past the client's limit: a client
// that kept it would send its second request there and time out. The second request arrives on a new connection
// instead (the server takes it once the client has let go of the first).
TEST(Response, EveryGetOpensItsOwnConnection) {
    const std::string keepAlive = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    ScriptedServer server(
        {Script().send(keepAlive + "first").holdOpen(3 * std::chrono::milliseconds(ostrel_test::getLimitMs)),
         Script().send(keepAlive + "again")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "first");
    EXPECT_EQ(client.get(server.url()), "again");
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Response, RefusedConnectionKeepsTheEarlierHttpStatus) {
    ClientWithHistory history;
    const std::string body = history.client.get("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_EQ(body, "");
    EXPECT_EQ(history.client.curlStatus, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(history.client.httpStatus, 200);
    EXPECT_EQ(history.client.responseHeader.count("X-Earlier"), 1u);
}

TEST(Response, UnresolvableHostKeepsTheEarlierHttpStatus) {
    ClientWithHistory history;
    // No interface is up in the private network, so the lookup fails without any traffic leaving.
    const auto outcome = ostrel_test::inPrivateNetwork([&history] {
        const std::string body = history.client.get("http://ostrel-no-such-host.invalid/");
        return std::to_string(history.client.curlStatus) + " " + std::to_string(history.client.httpStatus) + " [" +
               body + "]";
    });
    if (!outcome) {
        GTEST_SKIP() << "this system does not allow a private network namespace";
    }
    EXPECT_EQ(*outcome, std::to_string(CURLE_COULDNT_RESOLVE_HOST) + " 200 []");
}

TEST(Response, TimeoutOnAStalledServerKeepsTheBytesSoFar) {
    constexpr auto hold = 60s;  // the server's, until the client leaves
    ScriptedServer server(
        {Script().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Before-Stall: 1\r\n\r\npartial").holdOpen(hold)});
    // The first get of a process is the slow one under valgrind: it is not the one that must beat the limit.
    ClientWithHistory warmUp;
    BoundedClient client;
    const auto started = std::chrono::steady_clock::now();
    // The limit must pass after the first bytes arrived: far after, on a loaded machine and under valgrind.
    const std::string body = client.timeout(ostrel_test::scaledMs(1500)).get(server.url());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.curlStatus, CURLE_OPERATION_TIMEDOUT) << client.curlError;
    EXPECT_EQ(body, "partial");
    EXPECT_EQ(client.httpStatus, 0);  // the transfer never completed
    EXPECT_EQ(client.responseHeader["X-Before-Stall"], "1\r\n");
    EXPECT_LT(took, hold / 2);  // the limit, not the server, ended it
}

TEST(Response, NoTimeLimitWaitsForASlowServer) {
    for (long noLimit : {0L, -1L}) {
        ScriptedServer server({Script().pause(400ms).send(httpResponse(200, "OK", "late"))});
        BoundedClient client;
        EXPECT_EQ(client.timeout(noLimit).get(server.url()), "late") << noLimit;
        EXPECT_EQ(client.curlStatus, CURLE_OK) << noLimit;
    }
}

// The splitting rule for every kind of line libcurl hands over, an interim response included.
TEST(ResponseHeaders, SplitAtTheFirstColonSpaceAndKeepTheFirstValue) {
    const std::string response = "HTTP/1.1 100 Continue\r\n"
                                 "X-Interim: early\r\n"
                                 "\r\n"
                                 "HTTP/1.1 200 OK\r\n"
                                 "Plain: value\r\n"
                                 "NoSpace:value\r\n"
                                 "TwoSpaces:  value\r\n"
                                 "Several: a: b: c\r\n"
                                 ": nameless\r\n"
                                 "Empty: \r\n"
                                 "Dup: first\r\n"
                                 "Dup: second\r\n"
                                 "X-Interim: late\r\n"
                                 "Case: upper\r\n"
                                 "case: lower\r\n"
                                 "Bare: line feed only\n"
                                 "Content-Length: 2\r\n"
                                 "\r\n"
                                 "ok";
    ScriptedServer server({response});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "ok");
    EXPECT_EQ(client.httpStatus, 200);
    const Headers expected = {
        {"", "nameless\r\n"},        {"Bare", "line feed only\n"}, {"Case", "upper\r\n"},
        {"Content-Length", "2\r\n"}, {"Dup", "first\r\n"},         {"Empty", "\r\n"},
        {"Plain", "value\r\n"},      {"Several", "a: b: c\r\n"},   {"TwoSpaces", " value\r\n"},
        {"X-Interim", "early\r\n"},  {"case", "lower\r\n"},
    };
    EXPECT_EQ(client.responseHeader, expected);
}

TEST(ResponseHeaders, ThreeHeaderLinesGiveExactlyThreeEntries) {
    ScriptedServer server({httpResponse(200, "OK", "", {"X-One: 1"})});
    BoundedClient client;
    client.get(server.url());
    const Headers expected = {{"Connection", "close\r\n"}, {"Content-Length", "0\r\n"}, {"X-One", "1\r\n"}};
    EXPECT_EQ(client.responseHeader, expected);
}

}  // namespace
