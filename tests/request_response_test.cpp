// SPDX-License-Identifier: MIT
// request() and its shorthands: the bytes each method puts on the wire, the fields of the final response only,
// and what else a Response holds, apart from the client and from every other call.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "h2_server.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::H2Server;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::http_version;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the headers into name and value pairs in the order the container yields them, so that
// one EXPECT_EQ checks order, repeated names, spelling and values together. A map would lose the
// second Set-Cookie and the order.
Fields fieldsOf(const tavrin::Headers& headers) {
    Fields fields;
    for (const tavrin::Headers::Field& field : headers) {
        fields.emplace_back(field.name, field.value);
    }
    return fields;
}

// Its name, so that a failure reads as one.
std::string kindName(error_kind kind) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when error_kind gains one.
    switch (kind) {
    case error_kind::none: return "none";
    case error_kind::name_lookup: return "name_lookup";
    case error_kind::connect: return "connect";
    case error_kind::tls: return "tls";
    case error_kind::timeout: return "timeout";
    case error_kind::protocol: return "protocol";
    case error_kind::refused_setting: return "refused_setting";
    case error_kind::stopped: return "stopped";
    case error_kind::local: return "local";
    case error_kind::other: return "other";
    }
    // Reached by a value that no case names, which is then shown by its number so that the failure
    // still tells which one it was.
    return "unknown " + std::to_string(static_cast<int>(kind));
}

// Every byte value, NUL first, CR and LF among them: a body is bytes, not text.
const std::string& everyByte() {
    // A function-local static is built on first call and then shared. The case tables below are
    // built during static initialisation and call this function, so the string is ready whenever
    // they ask for it.
    static const std::string bytes = [] {
        std::string all;
        // The counter is an int because a one-byte type could not reach 256 and the loop would not
        // end. The cast then turns 0 to 255 into the 256 distinct bytes.
        for (int value = 0; value < 256; ++value) {
            all += static_cast<char>(value);
        }
        return all;
    }();
    return bytes;
}

// The length is given because the constructor that takes just a pointer would stop at the NUL and
// hold "a" alone. wireCases copies this string while it is being built, so the definition has to
// stay above that table.
const std::string nulInside("a\0b", 3);

// Larger than the 1 MiB from which libcurl asks for a 100 Continue first, and waits a second for it.
const std::string& twoMebibytes() {
    static const std::string bytes = [] {
        std::string made;
        // 2 << 20 is 2097152, and 256 bytes are added a round, so the loop ends after 8192 rounds
        // at exactly 2 MiB with no partial block.
        while (made.size() < (std::size_t{2} << 20)) {
            made += everyByte();
        }
        return made;
    }();
    return bytes;
}

// The head libcurl writes for one request: the request line, its own lines (Host, Accept), the caller's lines,
// then, for a body, Content-Length: libcurl puts its length after every line of the list it was given.
std::string expectedHead(const std::string& requestLine, const std::string& hostPort, const std::string& lines) {
    // The request line comes in without its line ending, while the lines argument carries a CRLF
    // after each of its lines. The last CRLF is the blank line that closes the head, so an empty
    // lines argument still gives a complete one.
    return requestLine + "\r\n" + ostrel_test::libcurl::ownLines(hostPort) + lines + "\r\n";
}

// For 3 this gives "Content-Length: 3" and its CRLF. The size is the byte count of the body, so a
// NUL inside counts like any other byte.
std::string lengthLine(std::size_t size) {
    return "Content-Length: " + std::to_string(size) + "\r\n";
}

// ---- The wire ---------------------------------------------------------------------------------------------------

struct WireCase {
    // Also becomes the last part of the test's name, so it must be unique within the table and
    // made of letters, digits and underscores, which is what GoogleTest accepts there.
    const char* name;
    // Takes the client and URL as arguments because both are made inside the test, long after the
    // table is built.
    std::function<Response(Curl&, const std::string& url)> call;
    // Without its CRLF, which expectedHead() adds. The test also looks at its first word: "HEAD "
    // means that no response body is expected.
    std::string requestLine;
    std::string lines;  // after libcurl's own
    // What the server must receive, not what the call was given: the row that hands "q" to a HEAD
    // request has an empty string here.
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WireCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const WireCase& wire, std::ostream* out) {
    *out << wire.name;
}

// The path and query in each request line must match the URL that the test below asks for,
// /wire?q=1. The literal lengths are byte counts of the bodies beside them: 10 for {"a":null}, 11
// for <propfind/>, 3 for the string with the NUL inside. Changing a body means changing its length
// too.
const std::vector<WireCase> wireCases = {
    {"FetchIsAPlainGet", [](Curl& c, const std::string& u) { return c.fetch(u); }, "GET /wire?q=1 HTTP/1.1", "", ""},
    {"HeadSendsNoBody", [](Curl& c, const std::string& u) { return c.head(u); }, "HEAD /wire?q=1 HTTP/1.1", "", ""},
    {"OptionsSendsNoBody", [](Curl& c, const std::string& u) { return c.options(u); }, "OPTIONS /wire?q=1 HTTP/1.1", "",
     ""},
    {"PostWithTypeSendsEveryByte",
     [](Curl& c, const std::string& u) { return c.post(u, everyByte(), "application/octet-stream"); },
     "POST /wire?q=1 HTTP/1.1", "Content-Type: application/octet-stream\r\n" + lengthLine(256), everyByte()},
    // No type named: libcurl's own application/x-www-form-urlencoded must not appear.
    {"PostWithoutTypeSendsNone", [](Curl& c, const std::string& u) { return c.post(u, "k=v"); },
     "POST /wire?q=1 HTTP/1.1", lengthLine(3), "k=v"},
    {"PostOfNothingSaysSo", [](Curl& c, const std::string& u) { return c.post(u, {}); }, "POST /wire?q=1 HTTP/1.1",
     lengthLine(0), ""},
    // Sent at once, with no Expect line: the server reads the whole request before it answers.
    {"LargePostGoesOutAtOnce",
     [](Curl& c, const std::string& u) { return c.post(u, twoMebibytes(), "application/octet-stream"); },
     "POST /wire?q=1 HTTP/1.1", "Content-Type: application/octet-stream\r\n" + lengthLine(twoMebibytes().size()),
     twoMebibytes()},
    {"PutSendsTheNulToo", [](Curl& c, const std::string& u) { return c.put(u, nulInside, "text/plain"); },
     "PUT /wire?q=1 HTTP/1.1", "Content-Type: text/plain\r\n" + lengthLine(3), nulInside},
    {"PutOfNothingSaysSo", [](Curl& c, const std::string& u) { return c.put(u, {}); }, "PUT /wire?q=1 HTTP/1.1",
     lengthLine(0), ""},
    {"Patch", [](Curl& c, const std::string& u) { return c.patch(u, R"({"a":null})", "application/merge-patch+json"); },
     "PATCH /wire?q=1 HTTP/1.1", "Content-Type: application/merge-patch+json\r\n" + lengthLine(10), R"({"a":null})"},
    {"DeleteWithoutBodySendsNoLength", [](Curl& c, const std::string& u) { return c.del(u); },
     "DELETE /wire?q=1 HTTP/1.1", "", ""},
    {"DeleteWithBody", [](Curl& c, const std::string& u) { return c.del(u, nulInside, "application/x-ids"); },
     "DELETE /wire?q=1 HTTP/1.1", "Content-Type: application/x-ids\r\n" + lengthLine(3), nulInside},
    {"CustomTokenWithBody",
     [](Curl& c, const std::string& u) { return c.request("PROPFIND", u, "<propfind/>", "application/xml"); },
     "PROPFIND /wire?q=1 HTTP/1.1", "Content-Type: application/xml\r\n" + lengthLine(11), "<propfind/>"},
    {"CustomTokenWithoutBody", [](Curl& c, const std::string& u) { return c.request("PROPFIND", u); },
     "PROPFIND /wire?q=1 HTTP/1.1", "", ""},
    // Every character a token may hold, and case as given.
    {"CustomTokenKeepsItsCharacters", [](Curl& c, const std::string& u) { return c.request("x!#$%&'*+-.^_`|~9", u); },
     "x!#$%&'*+-.^_`|~9 /wire?q=1 HTTP/1.1", "", ""},
    // Named as it goes out, body or not: a GET with a body stays a GET.
    {"GetWithBodyStaysAGet", [](Curl& c, const std::string& u) { return c.request("GET", u, "q"); },
     "GET /wire?q=1 HTTP/1.1", lengthLine(1), "q"},
    // HEAD carries no body, given one or not.
    {"HeadWithBodySendsNone", [](Curl& c, const std::string& u) { return c.request("HEAD", u, "q"); },
     "HEAD /wire?q=1 HTTP/1.1", "", ""},
    // The client's own lines go first, then the body's.
    {"CallerLinesComeFirst",
     [](Curl& c, const std::string& u) { return c.header("X-Caller", "1").post(u, "k=v", "text/plain"); },
     "POST /wire?q=1 HTTP/1.1", "X-Caller: 1\r\nContent-Type: text/plain\r\n" + lengthLine(3), "k=v"},
};

// Holds no state of its own. It ties the test body to the table, and its name must be the same in
// TEST_P and in the instantiation.
class RequestWire : public ::testing::TestWithParam<WireCase> {};

// Runs one row against a new server and client: the row's call produces the request, and what the
// server recorded is then compared with the row, head and body apart.
TEST_P(RequestWire, ServerReceivesExactlyTheseBytes) {
    const WireCase& wire = GetParam();
    ScriptedServer server({httpResponse(200, "OK", "done")});
    BoundedClient client;
    const Response response = wire.call(client, server.url("/wire?q=1"));
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    // The server sends "done" to every row, HEAD included, so an empty body there shows that the
    // client left those bytes alone. Calling rfind with position 0 tests for a prefix without
    // searching further.
    EXPECT_EQ(response.body, wire.requestLine.rfind("HEAD ", 0) == 0 ? "" : "done");
    // An ASSERT, because the lines after it index the first element, which does not exist if no
    // request arrived. A second request, such as a retry, fails here as well.
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole head is compared as one string, so an added line, such as Expect or a default
    // Content-Type, fails the test just as a missing or reordered one does.
    EXPECT_EQ(server.requests()[0], expectedHead(wire.requestLine, ostrel_test::hostPortOf(server), wire.lines));
    // Compared inside EXPECT_TRUE so that a mismatch in the 2 MiB row does not print both bodies.
    // The size received is shown instead.
    EXPECT_TRUE(server.bodies()[0].bytes == wire.body) << "received " << server.bodies()[0].size << " bytes";
}

// The lambda replaces the numeric index in the test names with the row's name, so a single row can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Request, RequestWire, ::testing::ValuesIn(wireCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A request after one with a body is itself again: no method, body or body lines carried over.
TEST(RequestWireAfter, GetAfterPostIsAPlainGet) {
    // The answers are used up in order, one for the POST and one for the GET, so the bodies
    // "posted" and "got" also show which answer went to which call.
    ScriptedServer server({httpResponse(200, "OK", "posted"), httpResponse(200, "OK", "got")});
    BoundedClient client;
    // Set on the client rather than for one call, so it has to appear on the second request too,
    // while the Content-Type and Content-Length of the POST must not.
    client.header("X-Caller", "1");
    EXPECT_TRUE(client.post(server.url("/a"), "k=v", "text/plain").ok());
    EXPECT_EQ(client.get(server.url("/b")), "got");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1],
              ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/b", "X-Caller: 1\r\n"));
}

// ---- Responses without a body -----------------------------------------------------------------------------------

// Each answer is followed by a silence far longer than the client's limit: a client that waited for a body
// would fail with a time-out instead of finishing at once.
struct NoBodyCase {
    const char* name;
    // Passed to request() as it stands, so that one test body serves both GET and HEAD rows.
    const char* method;
    // A complete head, ending in its blank line and with nothing after it. In the rows with
    // Content-Length: 10 the ten bytes do not follow, because a 304 and an answer to HEAD end at
    // the head whatever length they name.
    std::string answer;
    long status;
    // Kept apart from the status because a 304 is a finished exchange, with CURLE_OK, and still
    // not a success.
    bool ok;
};

void PrintTo(const NoBodyCase& noBody, std::ostream* out) {
    *out << noBody.name;
}

const std::vector<NoBodyCase> noBodyCases = {
    {"NoContent", "GET", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 204, true},
    {"NotModifiedWithALength", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n", 304,
     false},
    {"HeadWithALength", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, true},
    {"HeadWithoutALength", "HEAD", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", 200, true},
};

// Stateless, like RequestWire: it only joins the table above to the test below.
class ResponseWithoutBody : public ::testing::TestWithParam<NoBodyCase> {};

TEST_P(ResponseWithoutBody, EndsAtTheHead) {
    const NoBodyCase& noBody = GetParam();
    // The hold is three times the client's limit. If the server closed sooner, the close itself
    // could end a wait for the body and the test would pass for the wrong reason.
    ScriptedServer server(
        {Script().send(noBody.answer).holdOpen(3 * std::chrono::milliseconds(ostrel_test::getLimitMs))});
    BoundedClient client;
    const Response response = client.request(noBody.method, server.url());
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, noBody.status);
    EXPECT_EQ(response.ok(), noBody.ok);
    EXPECT_EQ(response.body, "");
    // Each answer in the table carries at least one field, so empty headers would mean that the
    // head was lost along with the body.
    EXPECT_FALSE(response.headers.empty());
}

INSTANTIATE_TEST_SUITE_P(Response, ResponseWithoutBody, ::testing::ValuesIn(noBodyCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A server that answers HEAD with a body: the client reads none, and the stray bytes on a kept connection (here
// a whole response of their own) never answer the next request. Sent with the head, libcurl reads and drops them
// and keeps the connection; a server that then holds it without answering makes the next GET wait for that hold
// and go again on a new connection. A server that closes leaves a connection that is not reused.
class ResponseHeadWithBody : public ::testing::TestWithParam<bool> {};

TEST_P(ResponseHeadWithBody, BodyIsNeverReadNorTakenForTheNextAnswer) {
    const bool serverCloses = GetParam();
    // A full response with a status line and length of its own, so if its bytes were left in the
    // connection they would parse as a valid answer to the next GET.
    const std::string smuggled = httpResponse(200, "OK", "smuggled");
    Script first;
    // Content-Length is the exact size of the stray bytes and they go out in the same send as the
    // head, so the server's message is consistent in itself and wrong just in answering a HEAD.
    first.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\nX-Head: yes\r\n\r\n" +
               smuggled);
    if (!serverCloses) {
        // Keeps the first connection open with no second answer on it. The next GET may be sent
        // there, gets nothing for a second, and has to be repeated elsewhere once the server lets
        // go.
        first.holdOpen(1s);
    }
    // One script for each connection: the first gives the HEAD answer with its stray body, the
    // second is there for the GET that has to arrive on a new connection.
    ScriptedServer server({first, httpResponse(200, "OK", "fresh")});
    BoundedClient client;
    client.keepalive();
    const Response head = client.head(server.url());
    EXPECT_EQ(head.curlStatus, CURLE_OK) << head.curlError;
    EXPECT_EQ(head.httpStatus, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.value("x-head"), "yes");
    // The length is still reported as the server gave it, although the body is empty. It describes
    // the field, not the bytes delivered.
    EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(smuggled.size()));

    const Response next = client.fetch(server.url());
    EXPECT_EQ(next.curlStatus, CURLE_OK) << next.curlError;
    EXPECT_EQ(next.body, "fresh");
    // Two in both variants: after a close the first connection cannot be used again, and after a
    // hold the GET is repeated on a new one. A count of one would mean that the GET was answered
    // from the first connection.
    EXPECT_EQ(server.connectionCount(), 2u);
}

// The parameter is a bare bool, so without this lambda the two tests would be told apart by an
// index alone.
INSTANTIATE_TEST_SUITE_P(Response, ResponseHeadWithBody, ::testing::Values(false, true), [](const auto& testCase) {
    return std::string(testCase.param ? "ServerCloses" : "ServerHolds");
});

// ---- Refused method names ---------------------------------------------------------------------------------------

TEST(RequestRefused, MethodThatIsNoTokenSendsNothing) {
    // The two entries with a NUL give their length, since the string would otherwise end at that
    // byte: four bytes for the one with letters around it, one for the NUL alone. The others cover
    // spaces, control characters, separators, a non-ASCII letter and the empty name.
    const std::vector<std::string_view> refused = {
        "GE T", "GET ",  " GET",  "GET\r", "GET\n", "GET\r\nX-Injected: 1", {"GE\0T", 4}, {"\0", 1}, "GET:", "",
        "G/T",  "GET\t", "(GET)", "G\"T",  "G\x7f", "G\xc3\xa9T",
    };
    // One script for the whole test. The loop must leave it unused, and the fetch at the end takes
    // it.
    ScriptedServer server({httpResponse(200, "OK", "first connection")});
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs);
    for (const std::string_view method : refused) {
        // PrintToString writes control characters as escapes, so the failure message shows which
        // name was tried instead of breaking the line or being cut at a NUL.
        const std::string shown = ::testing::PrintToString(std::string(method));
        // A body and type go along with the bad name, so the request that follows also shows that
        // neither is left behind on the client.
        const Response response = client.request(method, server.url(), "body", "text/plain");
        EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT) << shown;
        EXPECT_EQ(kindName(response.errorKind), "refused_setting") << shown;
        EXPECT_EQ(response.httpStatus, 0) << shown;
        EXPECT_FALSE(response.ok()) << shown;
        EXPECT_TRUE(response.headers.empty()) << shown;
        EXPECT_FALSE(response.curlError.empty()) << shown;
        // The message must stay on one line and be free of NULs even when the name it is about
        // holds them. The search set is built with length 3 because its last character is a NUL.
        EXPECT_EQ(response.curlError.find_first_of(std::string("\r\n\0", 3)), std::string::npos)
            << shown << ": " << response.curlError;
    }
    // Had any of them connected it would have taken the only script, and this would fail.
    const Response after = client.timeout(ostrel_test::getLimitMs).fetch(server.url());
    EXPECT_EQ(after.body, "first connection") << after.curlError;
    EXPECT_EQ(server.connectionCount(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    // The same client that was just given sixteen bad names now sends a plain GET, so a refused
    // name does not stick to the next request.
    EXPECT_EQ(server.requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// ---- Header fields ----------------------------------------------------------------------------------------------

// How a name is looked up, what has() says, and every value under it.
struct Lookup {
    std::string name;
    // An empty list means that the name is absent. A list holding one empty string means that it
    // is present without a value, and these two must not be confused.
    std::vector<std::string> values;
};

// Checks that the three ways of asking agree. value() gives the first of several values and an
// empty string for an absent name, so on its own it cannot tell an absent field from an empty one.
// For {"a=1", "b=2"}, has() is true, values() returns both and value() returns "a=1".
void expectLookups(const tavrin::Headers& headers, const std::vector<Lookup>& lookups) {
    for (const Lookup& lookup : lookups) {
        EXPECT_EQ(headers.has(lookup.name), !lookup.values.empty()) << lookup.name;
        EXPECT_EQ(headers.values(lookup.name), lookup.values) << lookup.name;
        EXPECT_EQ(headers.value(lookup.name), lookup.values.empty() ? "" : lookup.values.front()) << lookup.name;
    }
}

TEST(ResponseHeaderFields, Http1FinalResponseFieldsInOrder) {
    // Each line tries one parsing rule. Spaces and tabs around a value go, while the two spaces
    // inside "padded  value" stay. A folded line is trimmed and joined with a single space, so
    // "first", "second" and "third" become "first second third". The name ends at the first colon,
    // which leaves "a: b:c" whole.
    const std::string answer = "HTTP/1.1 100 Continue\r\n"
                               "X-Interim: early\r\n"
                               "\r\n"
                               "HTTP/1.1 200 OK\r\n"
                               "Content-Type: text/plain\r\n"
                               "Set-Cookie: a=1\r\n"
                               "X-Tight:value\r\n"
                               "X-Empty:\r\n"
                               "X-Padded: \t padded  value \t \r\n"
                               "Set-Cookie: b=2; Path=/\r\n"
                               "X-Folded: first\r\n"
                               "\t second\r\n"
                               "  third \r\n"
                               "X-Colons: a: b:c\r\n"
                               "Content-Length: 2\r\n"
                               "\r\n"
                               "ok";
    ScriptedServer server({answer});
    BoundedClient client;
    const Response response = client.fetch(server.url());
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "ok");
    // The second Set-Cookie keeps its own place after X-Padded instead of being merged with the
    // first, and X-Interim is missing because it belonged to the 100 answer.
    const Fields expected = {
        {"Content-Type", "text/plain"},
        {"Set-Cookie", "a=1"},
        {"X-Tight", "value"},
        {"X-Empty", ""},
        {"X-Padded", "padded  value"},
        {"Set-Cookie", "b=2; Path=/"},
        {"X-Folded", "first second third"},
        {"X-Colons", "a: b:c"},
        {"Content-Length", "2"},
    };
    EXPECT_EQ(fieldsOf(response.headers), expected);
    EXPECT_EQ(response.headers.size(), expected.size());
    // Names match whatever their case but have to match in full: "Content-Typ" finds nothing
    // although a longer name begins with it, and neither does the empty name.
    expectLookups(response.headers, {
                                        {"content-type", {"text/plain"}},
                                        {"CONTENT-TYPE", {"text/plain"}},
                                        {"set-cookie", {"a=1", "b=2; Path=/"}},
                                        {"x-tight", {"value"}},
                                        {"X-Empty", {""}},
                                        {"x-padded", {"padded  value"}},
                                        {"X-FOLDED", {"first second third"}},
                                        {"X-Interim", {}},
                                        {"X-Absent", {}},
                                        {"Content-Typ", {}},
                                        {"", {}},
                                    });
}

TEST(ResponseHeaderFields, Http2LowerCaseNamesAreFoundUnderAnyCase) {
    H2Server::Options options;
    options.headers = {{"content-type", "text/html"},
                       {"set-cookie", "a=1"},
                       {"x-empty", ""},
                       {"set-cookie", "b=2"},
                       {"x-mixed", "Value"}};
    options.body = "h2";
    H2Server server(options);
    BoundedClient client;
    // Starts HTTP/2 at once on a cleartext connection, with no upgrade from HTTP/1.1 first.
    client.httpv(http_version::http2_prior_knowledge);
    const Response response = client.fetch(server.url());
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    // The response reports the version spoken, http2, and not the setting that led to it,
    // http2_prior_knowledge.
    EXPECT_EQ(response.httpVersion, http_version::http2);
    EXPECT_EQ(response.body, "h2");
    // As received, and nothing of the pseudo-header or the status line.
    const Fields expected = {{"content-type", "text/html"},
                             {"set-cookie", "a=1"},
                             {"x-empty", ""},
                             {"set-cookie", "b=2"},
                             {"x-mixed", "Value"}};
    EXPECT_EQ(fieldsOf(response.headers), expected);
    // Only the lookup ignores case. The stored names stay in lower case as the list above
    // requires, and "Value" keeps its capital.
    expectLookups(response.headers, {
                                        {"Content-Type", {"text/html"}},
                                        {"CONTENT-TYPE", {"text/html"}},
                                        {"Set-Cookie", {"a=1", "b=2"}},
                                        {"X-Empty", {""}},
                                        {"X-Mixed", {"Value"}},
                                        {":status", {}},
                                    });
}

// The line rule itself, for the lines libcurl 7.83+ refuses before they reach it and the answers before a final
// one (a proxy's CONNECT answer, an interim 1xx).
struct LinesCase {
    const char* name;
    // Given to addline() one at a time, line endings included, so a row can also end without a
    // blank line or use a bare line feed.
    std::vector<std::string> lines;
    Fields expected;
};

void PrintTo(const LinesCase& lines, std::ostream* out) {
    *out << lines.name;
}

// A status line clears what came before, so of three responses in the first row just x-final is
// left. A fold with text is joined to the previous value, but with no space in front when that
// value is empty: "A:" and then " more" give "more". A blank fold leaves "1" as it was, with no
// trailing space. A fold right after a status line has no field to join and is dropped.
const std::vector<LinesCase> linesCases = {
    {"StatusLineStartsAnew",
     {"HTTP/1.1 200 Connection established\r\n", "X-Proxy: p\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
      "Link: </a>\r\n", "\r\n", "HTTP/2 200 \r\n", "x-final: f\r\n", "\r\n"},
     {{"x-final", "f"}}},
    {"LineWithoutColonIsSkipped", {"HTTP/1.1 200 OK\r\n", "junk\r\n", "A: 1\r\n", "\r\n"}, {{"A", "1"}}},
    {"EmptyNameIsNoField", {"HTTP/1.1 200 OK\r\n", ": nameless\r\n", "A: 1\r\n"}, {{"A", "1"}}},
    {"LineFeedOnly", {"HTTP/1.1 200 OK\r\n", "A: 1\n", "B:\n"}, {{"A", "1"}, {"B", ""}}},
    {"FoldOntoAnEmptyValue", {"HTTP/1.1 200 OK\r\n", "A:\r\n", " more\r\n"}, {{"A", "more"}}},
    {"BlankFoldAddsNothing", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", " \t\r\n"}, {{"A", "1"}}},
    {"FoldWithNothingBeforeIsDropped", {"HTTP/1.1 200 OK\r\n", " orphan\r\n", "A: 1\r\n"}, {{"A", "1"}}},
    {"FoldAfterAStatusLineIsDropped",
     {"HTTP/1.1 100 Continue\r\n", "A: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", " orphan\r\n"},
     {}},
};

// Needs no server or client, since the rule is tried on a Headers object directly.
class HeadersLines : public ::testing::TestWithParam<LinesCase> {};

// Plays the part of the transfer by feeding the row's lines in order to a new Headers object. The
// order matters, because a fold or a status line acts on what was added before it.
TEST_P(HeadersLines, KeepTheFinalResponsesFields) {
    tavrin::Headers headers;
    for (const std::string& line : GetParam().lines) {
        headers.addline(line);
    }
    EXPECT_EQ(fieldsOf(headers), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Response, HeadersLines, ::testing::ValuesIn(linesCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Response fields --------------------------------------------------------------------------------------------

void expectPhasesInOrder(const tavrin::PhaseTimes& times, bool overTls) {
    EXPECT_GT(times.connect.count(), 0);
    EXPECT_LE(times.nameLookup, times.connect);
    if (overTls) {
        // Strictly later than connect, because the handshake starts after the connection is made
        // and takes time.
        EXPECT_GT(times.tls, times.connect);
        EXPECT_LE(times.tls, times.firstByte);
    } else {
        // Zero stands for a phase that did not take place, so a cleartext response must not repeat
        // its connect time here.
        EXPECT_EQ(times.tls.count(), 0);
    }
    EXPECT_GE(times.firstByte, times.connect);
    EXPECT_GT(times.firstByte.count(), 0);
    EXPECT_GE(times.total, times.firstByte);
}

ScriptedServer::Options tlsOptions() {
    ScriptedServer::Options options;
    // Keeps a pointer rather than a copy, so the certificates have to outlive the server started
    // with these options.
    options.tls = &ostrel_test::sharedCertificates();
    return options;
}

TEST(ResponseFields, Http1OverCleartext) {
    ScriptedServer server({httpResponse(200, "OK", "plain")});
    BoundedClient client;
    const Response response = client.fetch(server.url("/path/x?y=1"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), "none");
    EXPECT_EQ(response.curlError, "");
    EXPECT_EQ(response.effectiveUrl, server.url("/path/x?y=1"));
    EXPECT_EQ(response.httpVersion, http_version::http1_1);
    EXPECT_EQ(response.redirectCount, 0);
    expectPhasesInOrder(response.times, false);
}

TEST(ResponseFields, Http1OverTls) {
    ScriptedServer server({httpResponse(200, "OK", "secure")}, tlsOptions());
    BoundedClient client;
    // Verification is off because the test certificate is not one the client trusts, as the
    // UntrustedCertificate row below shows. The version is pinned because HTTP/2 would otherwise
    // be offered over TLS.
    client.sslverifyoff().httpv(http_version::http1_1);
    const Response response = client.fetch(server.url("/s"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "secure");
    EXPECT_EQ(response.effectiveUrl, server.url("/s"));
    EXPECT_EQ(response.httpVersion, http_version::http1_1);
    expectPhasesInOrder(response.times, true);
}

TEST(ResponseFields, Http2PriorKnowledge) {
    H2Server::Options options;
    options.body = "two";
    H2Server server(options);
    BoundedClient client;
    client.httpv(http_version::http2_prior_knowledge);
    const Response response = client.fetch(server.url("/h2"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "two");
    EXPECT_EQ(response.effectiveUrl, server.url("/h2"));
    EXPECT_EQ(response.httpVersion, http_version::http2);
    expectPhasesInOrder(response.times, false);
}

TEST(ResponseFields, Http2OverTlsByDefault) {
    H2Server::Options options;
    options.tls = &ostrel_test::sharedCertificates();
    options.body = "two secure";
    H2Server server(options);
    BoundedClient client;
    // The version is left unset on purpose here: that HTTP/2 is spoken has to come from the TLS
    // negotiation alone.
    client.sslverifyoff();
    const Response response = client.fetch(server.url("/h2s"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "two secure");
    EXPECT_EQ(response.httpVersion, http_version::http2);
    expectPhasesInOrder(response.times, true);
}

// A body goes out over HTTP/2 as well, and its stream ends.
TEST(ResponseFields, Http2PostCompletes) {
    H2Server::Options options;
    options.body = "accepted";
    H2Server server(options);
    BoundedClient client;
    client.httpv(http_version::http2_prior_knowledge);
    const Response response = client.post(server.url("/h2"), nulInside, "application/octet-stream");
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "accepted");
    // Exactly one, so a POST that was sent and then repeated would not pass.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ResponseFields, NothingOfAConnectionThatNeverCame) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/never";
    BoundedClient client;
    const Response response = client.fetch(url);
    EXPECT_EQ(response.curlStatus, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(response.headers.empty());
    // With nothing received there is still a URL: the one asked for, port and path included.
    EXPECT_EQ(response.effectiveUrl, url);
    // A phase that was not reached reads zero. The name lookup and total times are not checked,
    // since the attempt itself may take some time.
    EXPECT_EQ(response.times.connect.count(), 0);
    EXPECT_EQ(response.times.tls.count(), 0);
    EXPECT_EQ(response.times.firstByte.count(), 0);
}

// ---- Outcomes: curlStatus, errorKind, httpStatus and ok() together ---------------------------------------------

struct OutcomeCase {
    const char* name;
    // Left empty in the rows where the call must fail without reaching this server.
    std::vector<Script> scripts;
    bool tls;
    // Is given the server rather than a URL because some rows go to another address altogether.
    std::function<Response(Curl&, const ScriptedServer&)> call;
    std::optional<CURLcode> code;  // none: some failure, its code not pinned
    error_kind kind;
    // 0 when the transfer ended before a status line was received. A failure after that point
    // keeps the status, as in BodyCutShort with 200.
    long status;
    // True just for a completed transfer with a 2xx status: 404 with CURLE_OK is false, and so is
    // 200 with a body cut short.
    bool ok;
    std::string body;
};

void PrintTo(const OutcomeCase& outcome, std::ostream* out) {
    *out << outcome.name;
}

// An ordinary function, so that the rows needing no more than a GET can name it instead of
// repeating a lambda.
Response fetchRoot(Curl& client, const ScriptedServer& server) {
    return client.fetch(server.url("/"));
}

// An HTTP error status is not a transfer error: 404 and 500 come with CURLE_OK, kind none and
// their body, and only ok() turns false. Where {} stands in the place of tls it means false.
const std::vector<OutcomeCase> outcomeCases = {
    {"Ok", {httpResponse(200, "OK", "fine")}, false, fetchRoot, CURLE_OK, error_kind::none, 200, true, "fine"},
    {"Created", {httpResponse(201, "Created", "new")}, false, fetchRoot, CURLE_OK, error_kind::none, 201, true, "new"},
    {"NotFound",
     {httpResponse(404, "Not Found", "none")},
     false,
     fetchRoot,
     CURLE_OK,
     error_kind::none,
     404,
     false,
     "none"},
    {"ServerError",
     {httpResponse(500, "Oops", "oops")},
     false,
     fetchRoot,
     CURLE_OK,
     error_kind::none,
     500,
     false,
     "oops"},
    {"RedirectNotFollowed",
     {httpResponse(302, "Found", "moved", {"Location: /elsewhere"})},
     false,
     fetchRoot,
     CURLE_OK,
     error_kind::none,
     302,
     false,
     "moved"},
    {"RefusedPort",
     {},
     {},
     [](Curl& c, const ScriptedServer&) {
         // The port is looked up when the test runs, not when the table is built, which leaves
         // less time for something else to start listening on it.
         return c.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
     },
     CURLE_COULDNT_CONNECT,
     error_kind::connect,
     0,
     false,
     ""},
    {"BadMethod",
     {},
     false,
     [](Curl& c, const ScriptedServer& s) { return c.request("BAD METHOD", s.url()); },
     CURLE_BAD_FUNCTION_ARGUMENT,
     error_kind::refused_setting,
     0,
     false,
     ""},
    {"OtherScheme",
     {},
     false,
     [](Curl& c, const ScriptedServer&) { return c.fetch("ftp://127.0.0.1/"); },
     CURLE_UNSUPPORTED_PROTOCOL,
     error_kind::refused_setting,
     0,
     false,
     ""},
    // The status arrived, the body was cut short: a response, and still no success.
    {"BodyCutShort",
     {Script("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
     false,
     fetchRoot,
     CURLE_PARTIAL_FILE,
     error_kind::protocol,
     200,
     false,
     "abc"},
    {"NothingAnswered", {Script()}, false, fetchRoot, CURLE_GOT_NOTHING, error_kind::protocol, 0, false, ""},
    // A header line longer than libcurl takes, after the status line: a reply refused for its size, which libcurl
    // before 8.6 reports as out of memory, that code's kind.
    {"HeaderLineLargerThanLibcurlTakes",
     {Script("HTTP/1.1 200 OK\r\nX-Long: " + std::string(ostrel_test::libcurl::headerLineLimit + 1, 'v') +
             "\r\nContent-Length: 2\r\n\r\nok")},
     false,
     fetchRoot,
     ostrel_test::libcurl::tooLargeCode(),
     ostrel_test::libcurl::tooLargeCode() == CURLE_OUT_OF_MEMORY ? error_kind::local : error_kind::protocol,
     200,
     false,
     ""},
    // A server speaking something else sent a malformed reply, whatever code stands for it: libcurl 7.88 says
    // CURLE_UNSUPPORTED_PROTOCOL ("Received HTTP/0.9 when not allowed"), a setting's code.
    {"NotHttpAtAll",
     {Script("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
     false,
     fetchRoot,
     std::nullopt,
     error_kind::protocol,
     0,
     false,
     ""},
    {"TimedOut",
     {Script().holdOpen(10s)},
     {},
     [](Curl& c, const ScriptedServer& s) { return c.timeout(300).fetch(s.url()); },
     CURLE_OPERATION_TIMEDOUT,
     error_kind::timeout,
     0,
     false,
     ""},
    {"UntrustedCertificate",
     {httpResponse(200, "OK", "secret")},
     true,
     fetchRoot,
     CURLE_PEER_FAILED_VERIFICATION,
     error_kind::tls,
     0,
     false,
     ""},
};

class ResponseOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Checks the code, the kind, the status, ok(), the body and the error text of one call together,
// since a caller may rely on any one of them and they must tell the same story.
TEST_P(ResponseOutcome, StatusKindAndOkAgree) {
    const OutcomeCase& outcome = GetParam();
    ScriptedServer server(outcome.scripts, outcome.tls ? tlsOptions() : ScriptedServer::Options{});
    BoundedClient client;
    const Response response = outcome.call(client, server);
    if (outcome.code) {
        EXPECT_EQ(response.curlStatus, *outcome.code) << response.curlError;
    } else {
        // For a row without a pinned code it is enough that the transfer failed. The kind is still
        // checked exactly below.
        EXPECT_NE(response.curlStatus, CURLE_OK);
    }
    EXPECT_EQ(kindName(response.errorKind), kindName(outcome.kind)) << response.curlError;
    // The kind is the code's, but for a reply that is not HTTP: libcurl calls that an unsupported protocol too.
    if (response.curlStatus != CURLE_UNSUPPORTED_PROTOCOL) {
        // Ties the response to the public errorkind(): for other codes both must give the same
        // kind. CURLE_UNSUPPORTED_PROTOCOL is left out because it stands for refused_setting in
        // OtherScheme and may stand for protocol in NotHttpAtAll.
        EXPECT_EQ(kindName(response.errorKind), kindName(tavrin::errorkind(response.curlStatus)));
    }
    EXPECT_EQ(response.httpStatus, outcome.status);
    EXPECT_EQ(response.ok(), outcome.ok);
    EXPECT_EQ(response.body, outcome.body);
    // An error text is present exactly when the call failed. A row without a pinned code works
    // here too: an empty optional is not equal to CURLE_OK, so the text must not be empty.
    EXPECT_EQ(response.curlError.empty(), outcome.code == CURLE_OK) << response.curlError;
}

INSTANTIATE_TEST_SUITE_P(Response, ResponseOutcome, ::testing::ValuesIn(outcomeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Independence -----------------------------------------------------------------------------------------------

// request() and its shorthands leave get()'s fields alone, failures included, and get() sees none of theirs.
TEST(ResponseIndependence, ClientFieldsBelongToGetAlone) {
    // Four answers for the four calls that reach the server: get, fetch, post and get. The refused
    // method and the unused port take none, so "again" reaches the last get() only if neither of
    // them connected here.
    ScriptedServer server(
        {httpResponse(200, "OK", "document", {"X-Get: 1"}), httpResponse(404, "Not Found", "missing", {"X-Fetch: 1"}),
         httpResponse(500, "Oops", "posted", {"X-Post: 1"}), httpResponse(200, "OK", "again", {"X-Get-Again: 1"})});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "document");
    // A copy, not a reference, so that the comparison further down would notice a change in the
    // client's own map.
    const std::map<std::string, std::string> afterGet = client.responseHeader;
    // Makes sure that the map holds something, as two empty maps would compare equal and prove
    // nothing.
    ASSERT_EQ(afterGet.count("X-Get"), 1u);

    EXPECT_EQ(client.fetch(server.url()).httpStatus, 404);
    EXPECT_EQ(client.post(server.url(), "x").httpStatus, 500);
    EXPECT_EQ(client.request("BAD METHOD", server.url()).curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(client.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort())).curlStatus,
              CURLE_COULDNT_CONNECT);
    // By now a 404, a 500, a refused method and a failed connection have gone through the same
    // client, and its fields must still describe the first get().
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.curlError, "");
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(client.responseHeader, afterGet);

    // A refused request() leaves nothing behind for the next get() either.
    EXPECT_EQ(client.get(server.url()), "again");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    // The new get() replaces the map with its own fields, and the answers given to fetch() and
    // post() must not have slipped into it.
    EXPECT_EQ(client.responseHeader.count("X-Get-Again"), 1u);
    EXPECT_EQ(client.responseHeader.count("X-Fetch"), 0u);
    EXPECT_EQ(client.responseHeader.count("X-Post"), 0u);
}

// get()'s fields are not where a Response comes from: a failed get() changes nothing of a later fetch().
TEST(ResponseIndependence, FetchAfterAFailedGetStartsClean) {
    ScriptedServer server({httpResponse(200, "OK", "fresh", {"X-Fresh: 1"})});
    BoundedClient client;
    // Put into the client's map by hand, so that it would turn up among the response's fields if
    // fetch() built them from there.
    client.responseHeader["X-Caller-Put"] = "here\r\n";
    client.get("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()));
    ASSERT_EQ(client.curlStatus, CURLE_COULDNT_CONNECT);
    const Response response = client.fetch(server.url());
    EXPECT_EQ(response.curlStatus, CURLE_OK);
    EXPECT_EQ(response.curlError, "");
    EXPECT_EQ(response.httpStatus, 200);
    // The full list, so a leftover field fails the test. Content-Length is 5 for "fresh", and the
    // last field is one that the httpResponse() helper adds. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(fieldsOf(response.headers), (Fields{{"X-Fresh", "1"}, {"Content-Length", "5"}, {"Connection", "close"}}));
    // Independence the other way round: the successful fetch() does not clear the failure that
    // get() left on the client.
    EXPECT_EQ(client.curlStatus, CURLE_COULDNT_CONNECT);
}

// Two responses from one client share nothing: the first is as it was after the second call, and each holds
// only its own response's fields, body and URL.
TEST(ResponseIndependence, EachResponseHoldsOnlyItsOwnCall) {
    ScriptedServer server({httpResponse(200, "OK", "first", {"X-First: 1", "Set-Cookie: a=1"}),
                           httpResponse(201, "Created", "second", {"X-Second: 2", "Set-Cookie: b=2"})});
    BoundedClient client;
    const Response first = client.fetch(server.url("/1"));
    // Taken before the second call, so that the first response can be compared with its own
    // earlier state and not just with the literals below.
    const Response snapshot = first;
    const Response second = client.put(server.url("/2"), "payload");

    EXPECT_EQ(fieldsOf(first.headers), fieldsOf(snapshot.headers));
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(first.httpStatus, 200);
    EXPECT_EQ(first.effectiveUrl, server.url("/1"));
    // Both answers set a cookie under the same name but with different values, so a list shared
    // between the responses would show two entries here.
    EXPECT_EQ(first.headers.values("Set-Cookie"), std::vector<std::string>{"a=1"});
    EXPECT_FALSE(first.headers.has("X-Second"));

    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(second.httpStatus, 201);
    EXPECT_EQ(second.effectiveUrl, server.url("/2"));
    EXPECT_EQ(second.headers.values("Set-Cookie"), std::vector<std::string>{"b=2"});
    EXPECT_FALSE(second.headers.has("X-First"));
}

// ---- A large upload ---------------------------------------------------------------------------------------------

// 64 MiB, or OSTREL_TEST_LARGE_BODY_MIB when that is smaller (under valgrind); how much memory it takes is the
// benchmark's to show.
std::size_t uploadSize() {
    std::size_t mebibytes = 64;
    if (const char* set = std::getenv("OSTREL_TEST_LARGE_BODY_MIB")) {
        // atol gives 0 for text that is not a number, and max raises that, or a negative value, to
        // 1 before the cast, which would turn a negative into a huge size. With "16" the result is
        // 16 MiB, with "200" it stays at 64, with "abc" it is 1.
        mebibytes = std::min<std::size_t>(mebibytes, static_cast<std::size_t>(std::max(1L, std::atol(set))));
    }
    return mebibytes << 20;
}

TEST(RequestUpload, LargePutArrivesByteExact) {
    // A pattern of prime length, so a lost, repeated or reordered block changes the hash.
    std::string pattern;
    // Since 37 is odd, the 251 values are all different: they begin 11, 48, 85. A pattern of 256
    // would line up with blocks whose size is a power of two, and swapping two of them would go
    // unseen.
    for (int index = 0; index < 251; ++index) {
        pattern += static_cast<char>((index * 37 + 11) & 0xFF);
    }
    const std::size_t total = uploadSize();
    std::string body;
    // Reserved up front so that the string does not grow by reallocation, which would copy what is
    // there and hold two buffers for a while.
    body.reserve(total);
    while (body.size() < total) {
        // The last piece is cut to fit, as the pattern does not divide the total: 64 MiB is 267365
        // whole patterns and 249 bytes more.
        body.append(pattern, 0, std::min(pattern.size(), total - body.size()));
    }

    ScriptedServer::Options counting;
    // The server then does not keep the upload in memory next to the client's copy, so the checks
    // below use its size and hash instead of the bytes.
    counting.keepBodies = false;
    ScriptedServer server({httpResponse(200, "OK", "stored")}, counting);
    Curl client;
    // The limit is in milliseconds, four minutes here, which leaves room for a slow run. The plain
    // Curl above is used because this transfer sets its own limit.
    const Response response = client.timeout(240000).put(server.url("/upload"), body, "application/octet-stream");
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "stored");
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0].size, total);
    // The hash covers content and order, which the size alone would not: two swapped blocks keep
    // the total the same.
    EXPECT_TRUE(server.bodies()[0].sha256 == ostrel_test::sha256Of(body.data(), body.size()));
    // Searching with the CRLF in front matches the line from its start, so a longer field name
    // that merely ends in Content-Length would not count.
    EXPECT_NE(server.requests()[0].find("\r\n" + lengthLine(total)), std::string::npos) << server.requests()[0];
}

}  // namespace
