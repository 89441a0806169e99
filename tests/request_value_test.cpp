// SPDX-License-Identifier: MIT
// A Request as a value of its own, seen on the wire: query and form encoding of every byte, the query's place in
// the URL, header lines beside, replacing and removing the client's (HTTP/1.1 and HTTP/2), setters refused for
// CR, LF or NUL, and time and redirect limits that hold for one request alone.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "h2_server.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::FieldList;
using ostrel_test::getLimitMs;
using ostrel_test::H2Server;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

// ---- Encoding ---------------------------------------------------------------------------------------------------

std::string percent(unsigned char byte) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", byte);
    return hex;
}

bool asciiAlnum(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// One byte as a form encodes it, as browsers do: letters, digits and "*-._" kept, a space as "+", the rest %XX.
std::string formByte(unsigned char byte) {
    if (asciiAlnum(byte) || std::string_view("*-._").find(static_cast<char>(byte)) != std::string_view::npos) {
        return std::string(1, static_cast<char>(byte));
    }
    return byte == ' ' ? "+" : percent(byte);
}

// One byte as a URL component: RFC 3986's unreserved kept, the rest %XX (a space too).
std::string componentByte(unsigned char byte) {
    if (asciiAlnum(byte) || std::string_view("-._~").find(static_cast<char>(byte)) != std::string_view::npos) {
        return std::string(1, static_cast<char>(byte));
    }
    return percent(byte);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Texts a caller types, each as both encodings must write it.
struct EncodingCase {
    const char* name;
    std::string text;
    std::string form;       // query() and form()
    std::string component;  // urlencode()
};

void PrintTo(const EncodingCase& encoding, std::ostream* out) {
    *out << encoding.name;
}

const std::vector<EncodingCase> encodingCases = {
    {"Empty", "", "", ""},
    {"Space", "a b", "a+b", "a%20b"},
    {"Plus", "1+1", "1%2B1", "1%2B1"},
    {"Tilde", "~user", "%7Euser", "~user"},
    {"Star", "a*b", "a*b", "a%2Ab"},
    {"Percent", "100%", "100%25", "100%25"},
    {"PairSeparators", "a=1&b=2", "a%3D1%26b%3D2", "a%3D1%26b%3D2"},
    {"UrlDelimiters", "/?#[]@", "%2F%3F%23%5B%5D%40", "%2F%3F%23%5B%5D%40"},
    {"Unreserved", "AZaz09-._", "AZaz09-._", "AZaz09-._"},
    {"Utf8",
     "Ana Mar\xc3\xad"
     "a",
     "Ana+Mar%C3%ADa", "Ana%20Mar%C3%ADa"},
    {"Nul", std::string("a\0b", 3), "a%00b", "a%00b"},
    {"LineBreak", "a\r\nb", "a%0D%0Ab", "a%0D%0Ab"},
    {"HighBytes", "\x7f\x80\xff", "%7F%80%FF", "%7F%80%FF"},
};

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, UrlencodeWritesTheComponent) {
    EXPECT_EQ(tavrin::urlencode(GetParam().text), GetParam().component);
}

// The same text as a query name and value, and as a form field name and value.
TEST_P(Encoding, QueryAndFormArriveEncoded) {
    const EncodingCase& encoding = GetParam();
    ScriptedServer server({httpResponse(200, "OK", "q"), httpResponse(200, "OK", "f")});
    BoundedClient client;
    Request query("GET", server.url("/q"));
    query.query(encoding.text, encoding.text);
    const Response queried = client.send(query);
    EXPECT_EQ(queried.curlStatus, CURLE_OK) << queried.curlError;
    Request form("POST", server.url("/f"));
    form.form({{encoding.text, encoding.text}});
    const Response posted = client.send(form);
    EXPECT_EQ(posted.curlStatus, CURLE_OK) << posted.curlError;

    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(ostrel_test::targetOf(server.requests()[0]), "/q?" + encoding.form + "=" + encoding.form);
    EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[1]), "POST /f HTTP/1.1");
    EXPECT_EQ(server.bodies()[1].bytes, encoding.form + "=" + encoding.form);
}

INSTANTIATE_TEST_SUITE_P(RequestValue, Encoding, ::testing::ValuesIn(encodingCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RequestValueEncoding, UrlencodeOfEveryByte) {
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        EXPECT_EQ(tavrin::urlencode(std::string(1, static_cast<char>(byte)) + "x"), componentByte(byte) + "x")
            << "byte " << value;
    }
    EXPECT_EQ(tavrin::urlencode(ostrel_test::everyByte()).size(), 3u * 256 - 2u * 66);  // 66 unreserved bytes
}

// Every byte value in a name and in a value, one pair per byte, in the order given.
TEST(RequestValueEncoding, QueryOfEveryByteInNamesAndValues) {
    ScriptedServer server({httpResponse(200, "OK", "q")});
    BoundedClient client;
    Request request("GET", server.url("/q"));
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        request.query(std::string("n") + byte, std::string("v") + byte + byte);
    }
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string target = ostrel_test::targetOf(server.requests()[0]);
    ASSERT_EQ(target.rfind("/q?", 0), 0u) << target;
    const std::vector<std::string> pairs = split(target.substr(3), '&');
    ASSERT_EQ(pairs.size(), 256u) << target;
    for (int value = 0; value < 256; ++value) {
        const std::string byte = formByte(static_cast<unsigned char>(value));
        EXPECT_EQ(pairs[static_cast<std::size_t>(value)], "n" + byte + "=v" + byte + byte) << "byte " << value;
    }
}

TEST(RequestValueEncoding, FormOfEveryByteInNamesAndValues) {
    ScriptedServer server({httpResponse(200, "OK", "f")});
    BoundedClient client;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        fields.emplace_back(std::string("n") + byte, std::string("v") + byte + byte);
        const std::string encoded = formByte(static_cast<unsigned char>(value));
        expected += (value == 0 ? "" : "&") + ("n" + encoded + "=v" + encoded + encoded);
    }
    Request request("POST", server.url("/f"));
    request.form(fields);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head, "POST /f HTTP/1.1\r\n" + ostrel_test::libcurl::ownLines(ostrel_test::hostPortOf(server)) +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(expected.size()) + "\r\n\r\n");
    const std::vector<std::string> got = split(server.bodies()[0].bytes, '&');
    const std::vector<std::string> wanted = split(expected, '&');
    ASSERT_EQ(got.size(), wanted.size()) << server.bodies()[0].bytes;
    for (std::size_t index = 0; index < wanted.size(); ++index) {
        EXPECT_EQ(got[index], wanted[index]) << "byte " << index;
    }
}

// A path segment the caller encodes arrives as written: libcurl adds no encoding of its own.
TEST(RequestValueEncoding, UrlencodedPathSegmentArrivesAsWritten) {
    ScriptedServer server({httpResponse(200, "OK", "p")});
    BoundedClient client;
    const Response response = client.fetch(server.url("/files/" + tavrin::urlencode("a b/\xc3\xbc?#%")));
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::targetOf(server.requests()[0]), "/files/a%20b%2F%C3%BC%3F%23%25");
}

// Where the pairs go: after the URL's own query (joined by one "&"), before a fragment, in the order given.
struct PlacementCase {
    const char* name;
    std::string path;    // after http://host:port
    std::string target;  // on the wire
};

void PrintTo(const PlacementCase& placement, std::ostream* out) {
    *out << placement.name;
}

const std::vector<PlacementCase> placementCases = {
    {"NoQuery", "/p", "/p?a=1&b=2&a=3"},
    {"OwnQuery", "/p?x=0", "/p?x=0&a=1&b=2&a=3"},
    {"EmptyOwnQuery", "/p?", "/p?a=1&b=2&a=3"},
    {"OwnQueryEndingInAmpersand", "/p?x=0&", "/p?x=0&a=1&b=2&a=3"},
    // libcurl sends no fragment; the pairs must be in the query, not in the fragment it drops.
    {"Fragment", "/p#top", "/p?a=1&b=2&a=3"},
    {"OwnQueryAndFragment", "/p?x=0#top", "/p?x=0&a=1&b=2&a=3"},
    {"QuestionMarkInsideFragment", "/p#top?x=0", "/p?a=1&b=2&a=3"},
    {"NoPath", "", "/?a=1&b=2&a=3"},
};

class QueryPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(QueryPlacement, PairsFollowTheUrlsOwnQuery) {
    ScriptedServer server({httpResponse(200, "OK", "q")});
    BoundedClient client;
    Request request("GET", server.url(GetParam().path));
    request.query("a", "1").query("b", "2").query("a", "3");
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::targetOf(server.requests()[0]), GetParam().target);
    // The request itself is left as it was: sent again, it does not carry its pairs twice.
    EXPECT_EQ(request.url, server.url(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(RequestValue, QueryPlacement, ::testing::ValuesIn(placementCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RequestValueEncoding, SameRequestSentTwiceCarriesItsPairsOnce) {
    ScriptedServer server({httpResponse(200, "OK", "1"), httpResponse(200, "OK", "2")});
    BoundedClient client;
    Request request("GET", server.url("/p?x=0"));
    request.query("a", "1");
    EXPECT_EQ(client.send(request).curlStatus, CURLE_OK);
    EXPECT_EQ(client.send(request).curlStatus, CURLE_OK);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(ostrel_test::targetOf(server.requests()[0]), "/p?x=0&a=1");
    EXPECT_EQ(ostrel_test::targetOf(server.requests()[1]), "/p?x=0&a=1");
}

// ---- Header lines of a request's own ----------------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    std::function<void(Curl&)> client;
    std::function<void(Request&)> request;
    // Every field line after Host, in order, as HTTP/1.1 carries it; HTTP/2 carries the same fields in lower case.
    std::vector<std::string> lines;
};

void PrintTo(const HeaderCase& header, std::ostream* out) {
    *out << header.name;
}

const std::string accept = "Accept: */*";

const std::vector<HeaderCase> headerCases = {
    {"RequestLineBesideClients",
     [](Curl& c) { c.header("X-A", "1"); },
     [](Request& r) { r.header("X-B", "2"); },
     {accept, "X-A: 1", "X-B: 2"}},
    {"RequestLineReplacesClientsOfItsName",
     [](Curl& c) { c.header("X-A", "1").header("X-C", "3"); },
     [](Request& r) { r.header("x-a", "2"); },
     {accept, "X-C: 3", "x-a: 2"}},
    {"RequestLineReplacesEveryClientLineOfItsName",
     [](Curl& c) { c.header("X-A", "1").header("X-C", "3").header("x-A", "11"); },
     [](Request& r) { r.header("X-A", "2"); },
     {accept, "X-C: 3", "X-A: 2"}},
    {"RequestLineGivenTwiceGoesOutTwice",
     [](Curl& c) { c.header("X-A", "1"); },
     [](Request& r) { r.header("X-A", "2").header("X-A", "3"); },
     {accept, "X-A: 2", "X-A: 3"}},
    {"RemoveLeavesOutTheClientsLines",
     [](Curl& c) { c.header("X-A", "1").header("X-C", "3").header("X-A", "11"); },
     [](Request& r) { r.removeheader("x-a"); },
     {accept, "X-C: 3"}},
    // A name is matched whole: X-A is not a prefix of X-AB.
    {"RemoveMatchesTheWholeName",
     [](Curl& c) { c.header("X-AB", "1").header("X-A", "2"); },
     [](Request& r) { r.removeheader("X-A"); },
     {accept, "X-AB: 1"}},
    {"RemoveLeavesOutLibcurlsAccept", [](Curl&) {}, [](Request& r) { r.removeheader("Accept"); }, {}},
    {"RemoveLeavesOutTheUserAgent",
     [](Curl& c) { c.useragent("agent/1"); },
     [](Request& r) { r.removeheader("User-Agent"); },
     {accept}},
    {"RemoveThenAddSendsTheRequestsLine",
     [](Curl& c) { c.header("X-A", "1"); },
     [](Request& r) { r.removeheader("X-A").header("X-A", "2"); },
     {accept, "X-A: 2"}},
    {"RequestAcceptReplacesLibcurls",
     [](Curl& c) { c.header("X-A", "1"); },
     [](Request& r) { r.header("Accept", "text/html"); },
     {"X-A: 1", "Accept: text/html"}},
    {"RequestUserAgentReplacesClients",
     [](Curl& c) { c.useragent("agent/1"); },
     [](Request& r) { r.header("user-agent", "agent/2"); },
     {accept, "user-agent: agent/2"}},
    {"NoRequestLinesLeaveClientsAsTheyAre",
     [](Curl& c) { c.header("X-A", "1").header("X-A", "2"); },
     [](Request& r) { r.query("q", "1"); },
     {accept, "X-A: 1", "X-A: 2"}},
    // As Request::header() says: an empty value sends "name:" alone, the client's lines and libcurl's own of that
    // name left out.
    {"EmptyValueSendsTheNameAlone",
     [](Curl& c) { c.header("X-Empty", "1"); },
     [](Request& r) { r.header("X-Empty", ""); },
     {accept, "X-Empty:"}},
    {"EmptyAcceptSendsTheNameAlone", [](Curl&) {}, [](Request& r) { r.header("Accept", ""); }, {"Accept:"}},
};

enum class Wire { http1, http2 };

std::string wireName(Wire wire) {
    return wire == Wire::http1 ? "Http1" : "Http2";
}

void PrintTo(Wire wire, std::ostream* out) {
    *out << wireName(wire);
}

// A field line as HTTP/2 carries it: the name in lower case, the value after ": ".
std::pair<std::string, std::string> http2Field(const std::string& line) {
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    return {name, value == std::string::npos ? "" : line.substr(value)};
}

class RequestHeaderLines : public ::testing::TestWithParam<std::tuple<HeaderCase, Wire>> {};

TEST_P(RequestHeaderLines, ArriveAsTheRequestSays) {
    const HeaderCase& header = std::get<0>(GetParam());
    BoundedClient client;
    header.client(client);
    if (std::get<1>(GetParam()) == Wire::http1) {
        ScriptedServer server({httpResponse(200, "OK", "lines")});
        Request request("GET", server.url("/h"));
        header.request(request);
        const Response response = client.send(request);
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        ASSERT_EQ(server.requests().size(), 1u);
        std::vector<std::string> expected = {"Host: " + ostrel_test::hostPortOf(server)};
        expected.insert(expected.end(), header.lines.begin(), header.lines.end());
        EXPECT_EQ(ostrel_test::fieldLinesOf(server.requests()[0]), expected) << server.requests()[0];
        return;
    }
    H2Server::Options options;
    options.body = "lines";
    H2Server server(options);
    client.httpv(http_version::http2_prior_knowledge);
    Request request("GET", server.url("/h"));
    header.request(request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpVersion, http_version::http2);
    const std::vector<H2Server::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    FieldList expected;
    for (const std::string& line : header.lines) {
        expected.push_back(http2Field(line));
    }
    EXPECT_EQ(ostrel_test::regularFieldsOf(requests[0]), expected);
}

INSTANTIATE_TEST_SUITE_P(RequestValue, RequestHeaderLines,
                         ::testing::Combine(::testing::ValuesIn(headerCases),
                                            ::testing::Values(Wire::http1, Wire::http2)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    wireName(std::get<1>(testCase.param));
                         });

// The request's lines are its own: the client's lines are as they were for the next request.
TEST(RequestValueHeaders, ClientLinesUnchangedAfterARequestsOwn) {
    ScriptedServer server({httpResponse(200, "OK", "1"), httpResponse(200, "OK", "2")});
    BoundedClient client;
    client.header("X-A", "1");
    Request own("GET", server.url("/own"));
    own.header("X-A", "2").removeheader("Accept");
    EXPECT_EQ(client.send(own).curlStatus, CURLE_OK);
    EXPECT_EQ(client.send(Request("GET", server.url("/plain"))).curlStatus, CURLE_OK);
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string hostLine = "Host: " + ostrel_test::hostPortOf(server);
    EXPECT_EQ(ostrel_test::fieldLinesOf(server.requests()[0]), (std::vector<std::string>{hostLine, "X-A: 2"}));
    EXPECT_EQ(ostrel_test::fieldLinesOf(server.requests()[1]), (std::vector<std::string>{hostLine, accept, "X-A: 1"}));
}

// Per request in a batch: each request's lines go with it alone.
TEST(RequestValueHeaders, BatchRequestsCarryTheirOwnLines) {
    ScriptedServer first({httpResponse(200, "OK", "1")});
    ScriptedServer second({httpResponse(200, "OK", "2")});
    ScriptedServer third({httpResponse(200, "OK", "3")});
    BoundedClient client;
    client.header("X-Client", "c");
    std::vector<Request> requests = {Request("GET", first.url("/1")), Request("GET", second.url("/2")),
                                     Request("GET", third.url("/3"))};
    requests[0].header("X-Client", "replaced");
    requests[1].removeheader("X-Client").header("X-Own", "2");
    const std::vector<Response> responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), 3u);
    for (const Response& response : responses) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    }
    ASSERT_EQ(first.requests().size(), 1u);
    ASSERT_EQ(second.requests().size(), 1u);
    ASSERT_EQ(third.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::fieldLinesOf(first.requests()[0]),
              (std::vector<std::string>{"Host: " + ostrel_test::hostPortOf(first), accept, "X-Client: replaced"}));
    EXPECT_EQ(ostrel_test::fieldLinesOf(second.requests()[0]),
              (std::vector<std::string>{"Host: " + ostrel_test::hostPortOf(second), accept, "X-Own: 2"}));
    EXPECT_EQ(ostrel_test::fieldLinesOf(third.requests()[0]),
              (std::vector<std::string>{"Host: " + ostrel_test::hostPortOf(third), accept, "X-Client: c"}));
}

// ---- Setters refused --------------------------------------------------------------------------------------------

// Each value carries "SECRET", which must never reach curlError; the message names the setting instead.
struct RefusalCase {
    const char* name;
    std::function<void(Request&)> set;
    std::string setting;  // words curlError holds
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

const std::string nul(1, '\0');

const std::vector<RefusalCase> refusalCases = {
    {"HeaderNameWithCrLf", [](Request& r) { r.header("X-SECRET\r\nX-Injected", "1"); }, "header name"},
    {"HeaderNameWithNul", [](Request& r) { r.header("X-SECRET" + nul, "1"); }, "header name"},
    {"HeaderValueWithLf", [](Request& r) { r.header("X-A", "SECRET\nX-Injected: 1"); }, "header value"},
    {"HeaderValueWithCr", [](Request& r) { r.header("X-A", "SECRET\r"); }, "header value"},
    {"HeaderValueWithNul", [](Request& r) { r.header("X-A", "SECRET" + nul + "tail"); }, "header value"},
    {"RemovedNameWithCrLf", [](Request& r) { r.removeheader("X-SECRET\r\nX-Injected: 1"); }, "header name"},
    // A later valid line does not lift the refusal: the request still carries a setting it could not store.
    {"RefusedThenValidLine", [](Request& r) { r.header("X-A", "SECRET\r\n").header("X-A", "fine"); }, "header value"},
    {"BasicUserWithCrLf", [](Request& r) { r.basicauth("SECRET\r\nX-Injected: 1", "pw"); }, "basicauth()"},
    {"BasicPasswordWithNul", [](Request& r) { r.basicauth("user", "SECRET" + nul); }, "basicauth()"},
    {"BearerWithLf", [](Request& r) { r.bearer("SECRET\nX-Injected: 1"); }, "bearer()"},
    {"DigestPasswordWithCr", [](Request& r) { r.digestauth("user", "SECRET\r"); }, "digestauth()"},
    {"ContentTypeWithCrLf", [](Request& r) { r.content("body", "text/SECRET\r\nX-Injected: 1"); }, "content type"},
};

class RequestRefusedSetting : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RequestRefusedSetting, FailsNamingTheSettingAndSendsNothing) {
    const RefusalCase& refusal = GetParam();
    ScriptedServer server({httpResponse(200, "OK", "first connection")});
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs);
    Request request("POST", server.url("/r"));
    refusal.set(request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(kindName(response.errorKind), "refused_setting");
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(response.attempts, 0);
    EXPECT_NE(response.curlError.find(refusal.setting), std::string::npos) << response.curlError;
    EXPECT_EQ(response.curlError.find("SECRET"), std::string::npos) << response.curlError;
    EXPECT_EQ(response.curlError.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << response.curlError;

    // Had it connected it would have taken the only script, and this would fail.
    client.timeout(getLimitMs);
    const Response after = client.fetch(server.url("/after"));
    EXPECT_EQ(after.body, "first connection") << after.curlError;
    EXPECT_EQ(server.connectionCount(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[0]), "GET /after HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(RequestValue, RequestRefusedSetting, ::testing::ValuesIn(refusalCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Limits of a request's own ----------------------------------------------------------------------------------

// A request that sets a limit, then one that does not: the first has its own, the second the client's again.
// Every time bound is far from what the servers do: a server that never answers against a limit of half a second,
// a pause of a second and a half against getLimitMs.
struct Outcome {
    CURLcode code;
    long status;
    long redirects;
};

struct LimitCase {
    const char* name;
    std::function<void(Curl&)> client;
    std::function<void(Request&)> own;
    std::vector<Script> scripts;  // both requests' connections, in order
    Outcome withOwn;
    Outcome withClients;
};

void PrintTo(const LimitCase& limit, std::ostream* out) {
    *out << limit.name;
}

constexpr long shortLimitMs = 500;
const auto neverAnswers = 3 * std::chrono::milliseconds(getLimitMs);

Script answersLate(const std::string& body) {
    return Script().pause(1500ms).send(httpResponse(200, "OK", body));
}

const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::vector<LimitCase> limitCases = {
    {"OwnTimeoutShorterThanClients",
     [](Curl& c) { c.timeout(getLimitMs); },
     [](Request& r) { r.timeout(shortLimitMs); },
     {Script().holdOpen(neverAnswers), answersLate("late")},
     {CURLE_OPERATION_TIMEDOUT, 0, 0},
     {CURLE_OK, 200, 0}},
    {"OwnTimeoutLongerThanClients",
     [](Curl& c) { c.timeout(shortLimitMs); },
     [](Request& r) { r.timeout(getLimitMs); },
     {answersLate("late"), Script().holdOpen(neverAnswers)},
     {CURLE_OK, 200, 0},
     {CURLE_OPERATION_TIMEDOUT, 0, 0}},
    {"OwnStallLimit",
     [](Curl& c) { c.timeout(getLimitMs); },
     [](Request& r) { r.stalllimit(1000, 1); },
     {Script().holdOpen(neverAnswers), Script().pause(2500ms).send(httpResponse(200, "OK", "slow"))},
     {CURLE_OPERATION_TIMEDOUT, 0, 0},
     {CURLE_OK, 200, 0}},
    {"OwnRedirectsWhereClientFollowsNone",
     [](Curl& c) { c.timeout(getLimitMs); },
     [](Request& r) { r.followredirects(1); },
     {Script(redirect), Script(httpResponse(200, "OK", "next")), Script(redirect)},
     {CURLE_OK, 200, 1},
     {CURLE_OK, 302, 0}},
    {"OwnNoRedirectsWhereClientFollows",
     [](Curl& c) { c.timeout(getLimitMs).followredirects(5); },
     [](Request& r) { r.followredirects(0); },
     {Script(redirect), Script(redirect), Script(httpResponse(200, "OK", "next"))},
     {CURLE_OK, 302, 0},
     {CURLE_OK, 200, 1}},
    {"OwnRedirectLimitBelowClients",
     [](Curl& c) { c.timeout(getLimitMs).followredirects(5); },
     [](Request& r) { r.followredirects(1); },
     {Script(redirect), Script(redirect), Script(redirect), Script(httpResponse(200, "OK", "next"))},
     {CURLE_TOO_MANY_REDIRECTS, 302, 1},
     {CURLE_OK, 200, 1}},
};

void expectOutcome(const Response& response, const Outcome& expected, const char* which) {
    EXPECT_EQ(response.curlStatus, expected.code) << which << ": " << response.curlError;
    EXPECT_EQ(response.httpStatus, expected.status) << which;
    EXPECT_EQ(response.redirectCount, expected.redirects) << which;
}

class RequestOwnLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RequestOwnLimits, HoldForThatRequestAlone) {
    const LimitCase& limit = GetParam();
    ScriptedServer server(limit.scripts);
    Curl client;
    limit.client(client);
    Request own("GET", server.url("/first"));
    limit.own(own);
    expectOutcome(client.send(own), limit.withOwn, "its own");
    expectOutcome(client.send(Request("GET", server.url("/second"))), limit.withClients, "the client's");
}

INSTANTIATE_TEST_SUITE_P(RequestValue, RequestOwnLimits, ::testing::ValuesIn(limitCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// In one batch, each request keeps its own limit and the others the client's.
TEST(RequestValueLimits, BatchRequestsKeepTheirOwnLimits) {
    ScriptedServer holding({Script().holdOpen(neverAnswers)});
    ScriptedServer late({answersLate("late")});
    ScriptedServer lateToo({answersLate("late too")});
    ScriptedServer holdingToo({Script().holdOpen(neverAnswers)});
    Curl client;
    client.timeout(getLimitMs);
    std::vector<Request> requests = {Request("GET", holding.url("/own")), Request("GET", late.url("/client"))};
    requests[0].timeout(shortLimitMs);
    std::vector<Response> responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].curlStatus, CURLE_OPERATION_TIMEDOUT) << responses[0].curlError;
    EXPECT_EQ(responses[1].curlStatus, CURLE_OK) << responses[1].curlError;
    EXPECT_EQ(responses[1].body, "late");

    client.timeout(shortLimitMs);
    requests = {Request("GET", lateToo.url("/own")), Request("GET", holdingToo.url("/client"))};
    requests[0].timeout(getLimitMs);
    responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].curlStatus, CURLE_OK) << responses[0].curlError;
    EXPECT_EQ(responses[0].body, "late too");
    EXPECT_EQ(responses[1].curlStatus, CURLE_OPERATION_TIMEDOUT) << responses[1].curlError;
}

}  // namespace
