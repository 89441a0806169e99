// SPDX-License-Identifier: MIT
// Credentials, client-wide and per request: the Authorization line each sends, a request's replacing the
// client's, a Digest challenge answered, nothing sent to a redirect's other origin, and nothing of them in
// curlError whatever fails.
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ostrel.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

// Every Authorization value of a request head, in order.
std::vector<std::string> authorizationsOf(const std::string& head) {
    std::vector<std::string> values;
    for (const std::string& line : ostrel_test::fieldLinesOf(head)) {
        const std::size_t colon = line.find(':');
        // Field names compare without regard to case, so the lowercase "authorization" that one
        // case sets is counted like the client's "Authorization".
        if (colon != std::string::npos && ostrel_test::sameNameNoCase(line.substr(0, colon), "authorization")) {
            // Only the spaces after the colon are dropped: "Authorization: Custom x" yields
            // "Custom x", and spaces inside the value stay as sent.
            values.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
        }
    }
    return values;
}

using Lines = std::vector<std::string>;

// ---- The line each setter sends ---------------------------------------------------------------------------------

struct AuthCase {
    const char* name;
    // Applied to the client before it sends anything, so it sets what both requests of the test
    // start from.
    std::function<void(Curl&)> client;
    // Applied to the first request only; the second one is built without it.
    std::function<void(Request&)> request;
    Lines sent;        // the request's Authorization values
    Lines clientSent;  // those of a plain request after it: the client's own
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of the raw bytes of the struct.
void PrintTo(const AuthCase& auth, std::ostream* out) {
    *out << auth.name;
}

const auto none = [](Curl&) {};
const auto plain = [](Request&) {};

// Basic values are the base64 of "user:password", written out by hand so that the test doesn't
// repeat the client's encoding. The short cases cover each padding length: ":" is one byte and
// ends in "==", "a:" is two and ends in "=", "ab:" is three and has no padding. An empty list
// means that no Authorization line may be sent at all.
const std::vector<AuthCase> authCases = {
    {"ClientBasic",
     [](Curl& c) { c.basicauth("user", "pass"); },
     plain,
     {"Basic dXNlcjpwYXNz"},
     {"Basic dXNlcjpwYXNz"}},
    {"ClientBasicOfRfc7617",
     [](Curl& c) { c.basicauth("Aladdin", "open sesame"); },
     plain,
     {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
     {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}},
    {"EmptyUserAndPassword", [](Curl& c) { c.basicauth("", ""); }, plain, {"Basic Og=="}, {"Basic Og=="}},
    {"OnePaddingByte", [](Curl& c) { c.basicauth("a", ""); }, plain, {"Basic YTo="}, {"Basic YTo="}},
    {"NoPadding", [](Curl& c) { c.basicauth("ab", ""); }, plain, {"Basic YWI6"}, {"Basic YWI6"}},
    // The bytes as given (UTF-8 here), and a colon in the password kept.
    {"Utf8AndColonInPassword",
     [](Curl& c) { c.basicauth("\xc3\xbc", "p\xc3\xa4:ss"); },
     plain,
     {"Basic w7w6cMOkOnNz"},
     {"Basic w7w6cMOkOnNz"}},
    {"ClientBearer", [](Curl& c) { c.bearer("tok.en-1~"); }, plain, {"Bearer tok.en-1~"}, {"Bearer tok.en-1~"}},
    {"LaterClientSetterReplaces",
     [](Curl& c) { c.basicauth("user", "pass").bearer("t"); },
     plain,
     {"Bearer t"},
     {"Bearer t"}},
    {"ClearAuthSendsNone", [](Curl& c) { c.basicauth("user", "pass").clearauth(); }, plain, {}, {}},
    {"RequestBasic", none, [](Request& r) { r.basicauth("user", "pass"); }, {"Basic dXNlcjpwYXNz"}, {}},
    {"RequestBearer", none, [](Request& r) { r.bearer("t0k"); }, {"Bearer t0k"}, {}},
    {"RequestBearerReplacesClientBasic",
     [](Curl& c) { c.basicauth("user", "pass"); },
     [](Request& r) { r.bearer("t0k"); },
     {"Bearer t0k"},
     {"Basic dXNlcjpwYXNz"}},
    {"RequestBasicReplacesClientBearer",
     [](Curl& c) { c.bearer("t0k"); },
     [](Request& r) { r.basicauth("user", "pass"); },
     {"Basic dXNlcjpwYXNz"},
     {"Bearer t0k"}},
    {"RequestBasicReplacesClientLine",
     [](Curl& c) { c.header("Authorization", "Custom x"); },
     [](Request& r) { r.basicauth("user", "pass"); },
     {"Basic dXNlcjpwYXNz"},
     {"Custom x"}},
    // A line the request names replaces the client's, credentials' line included.
    {"RequestLineReplacesClientBasic",
     [](Curl& c) { c.basicauth("user", "pass"); },
     [](Request& r) { r.header("authorization", "Custom y"); },
     {"Custom y"},
     {"Basic dXNlcjpwYXNz"}},
    {"RequestRemovesClientBearer",
     [](Curl& c) { c.bearer("t0k"); },
     [](Request& r) { r.removeheader("Authorization"); },
     {},
     {"Bearer t0k"}},
    // Digest answers a challenge only: a server that asks for none sees no line.
    {"ClientDigestUnchallenged", [](Curl& c) { c.digestauth("user", "pass"); }, plain, {}, {}},
    {"RequestDigestReplacesClientBasic",
     [](Curl& c) { c.basicauth("user", "pass"); },
     [](Request& r) { r.digestauth("user", "pass"); },
     {},
     {"Basic dXNlcjpwYXNz"}},
};

class Authorization : public ::testing::TestWithParam<AuthCase> {};

// Sends two requests through one client: the first with the case's request setter, the second
// plain. The second shows that what a request sets for itself replaces the client's credentials
// for that request alone and leaves them in place for the next.
TEST_P(Authorization, LineIsTheOneTheSettersSay) {
    const AuthCase& auth = GetParam();
    ScriptedServer server({httpResponse(200, "OK", "own"), httpResponse(200, "OK", "client's")});
    BoundedClient client;
    auth.client(client);
    Request own("GET", server.url("/own"));
    auth.request(own);
    const Response first = client.send(own);
    EXPECT_EQ(first.curlStatus, CURLE_OK) << first.curlError;
    const Response second = client.send(Request("GET", server.url("/plain")));
    EXPECT_EQ(second.curlStatus, CURLE_OK) << second.curlError;
    // Stops the test here if a request is missing, since the lines below index both heads.
    ASSERT_EQ(server.requests().size(), 2u);
    // The whole list is compared, so a second Authorization line fails the test just as a wrong
    // value does. The head is printed on failure.
    EXPECT_EQ(authorizationsOf(server.requests()[0]), auth.sent) << server.requests()[0];
    EXPECT_EQ(authorizationsOf(server.requests()[1]), auth.clientSent) << server.requests()[1];
}

// The suffix becomes part of the test's name, so each case name has to be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(RequestAuth, Authorization, ::testing::ValuesIn(authCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Digest -----------------------------------------------------------------------------------------------------

std::string md5Hex(const std::string& text) {
    // Sized for the largest digest OpenSSL produces. MD5 fills 16 bytes of it and sets length to
    // 16, which gives 32 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int index = 0; index < length; ++index) {
        // Two hex digits and the terminating NUL. The zero padding in the format matters: byte
        // 0x0b must become "0b", not "b", or the digest text would come out short.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[index]);
        hex += pair;
    }
    return hex;
}

// Realm and nonce go both into the challenge below and into the answer the test computes, so the
// two can't drift apart. They have to be defined before the challenge, which is built from them
// during static initialization.
const std::string realm = "ostrel test";
const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
// No qop: the answer is RFC 2069's, the same every time, so the test can compute it.
const std::string challenge = httpResponse(
    401, "Unauthorized", "who are you", {"WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\""});

struct DigestCase {
    const char* name;
    std::function<void(Curl&)> client;
    std::function<void(Request&)> request;
};

void PrintTo(const DigestCase& digest, std::ostream* out) {
    *out << digest.name;
}

// Each case gives the same user and password, because the test computes its expected answer from
// these. The last one also checks that a request's Digest pushes aside the client's bearer token,
// which would otherwise show up in the first, unchallenged request.
const std::vector<DigestCase> digestCases = {
    {"Client", [](Curl& c) { c.digestauth("Mufasa", "Circle Of Life"); }, plain},
    {"Request", none, [](Request& r) { r.digestauth("Mufasa", "Circle Of Life"); }},
    {"RequestOverClientBearer", [](Curl& c) { c.bearer("t0k"); },
     [](Request& r) { r.digestauth("Mufasa", "Circle Of Life"); }},
};

class Digest : public ::testing::TestWithParam<DigestCase> {};

// One send() makes two requests: the first goes out without credentials and gets the 401, the
// second carries the answer and gets the 200 that the caller sees.
TEST_P(Digest, ChallengeIsAnsweredWithTheCredentials) {
    ScriptedServer server({challenge, httpResponse(200, "OK", "welcome")});
    BoundedClient client;
    GetParam().client(client);
    // The query string is there on purpose: the Digest answer covers the path together with its
    // query.
    Request request("GET", server.url("/d?x=1"));
    GetParam().request(request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "welcome");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(authorizationsOf(server.requests()[0]), Lines{}) << server.requests()[0];
    const Lines answer = authorizationsOf(server.requests()[1]);
    ASSERT_EQ(answer.size(), 1u) << server.requests()[1];
    // The answer is MD5(A:nonce:B), where A is MD5 of "user:realm:password" and B is MD5 of
    // "method:uri", each as lowercase hex. For this request B is taken over "GET:/d?x=1".
    const std::string expected = md5Hex(md5Hex("Mufasa:" + realm + ":Circle Of Life") + ":" + nonce + ":" +
                                        md5Hex("GET:/d?x=1"));
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(answer[0].rfind("Digest username=\"Mufasa\"", 0), 0u) << answer[0];
    EXPECT_NE(answer[0].find("uri=\"/d?x=1\""), std::string::npos) << answer[0];
    EXPECT_NE(answer[0].find("response=\"" + expected + "\""), std::string::npos) << answer[0];
}

INSTANTIATE_TEST_SUITE_P(RequestAuth, Digest, ::testing::ValuesIn(digestCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A wrong password: the server refuses again, and the client takes that answer instead of asking forever.
TEST(RequestAuthDigest, RefusedAgainEndsWithTheRefusal) {
    // The third reply is bait: a client that tried once more would come back with 200 and "never",
    // and the status check below would fail.
    ScriptedServer server({challenge, challenge, httpResponse(200, "OK", "never")});
    BoundedClient client;
    Request request("GET", server.url("/d"));
    request.digestauth("Mufasa", "wrong");
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    // A 401 is still a completed transfer, which is why curlStatus is CURLE_OK while httpStatus
    // carries the refusal.
    EXPECT_EQ(response.httpStatus, 401);
    EXPECT_EQ(response.body, "who are you");
    EXPECT_EQ(response.curlError.find("wrong"), std::string::npos) << response.curlError;
}

// ---- Redirects --------------------------------------------------------------------------------------------------

struct RedirectCase {
    const char* name;
    std::function<void(Curl&)> client;
    std::function<void(Request&)> request;
    Lines sent;  // at the origin asked for, and at a hop to the same origin
};

void PrintTo(const RedirectCase& redirect, std::ostream* out) {
    *out << redirect.name;
}

// Besides the credential setters, the table has Authorization lines set through header(), on the
// client and on the request: they must stay with the origin as well.
const std::vector<RedirectCase> redirectCases = {
    {"ClientBasic", [](Curl& c) { c.basicauth("user", "pass"); }, plain, {"Basic dXNlcjpwYXNz"}},
    {"ClientBearer", [](Curl& c) { c.bearer("t0k"); }, plain, {"Bearer t0k"}},
    {"RequestBasic", none, [](Request& r) { r.basicauth("user", "pass"); }, {"Basic dXNlcjpwYXNz"}},
    {"RequestBearer", none, [](Request& r) { r.bearer("t0k"); }, {"Bearer t0k"}},
    {"RequestBearerOverClientBasic",
     [](Curl& c) { c.basicauth("user", "pass"); },
     [](Request& r) { r.bearer("t0k"); },
     {"Bearer t0k"}},
    {"RequestLine", none, [](Request& r) { r.header("Authorization", "Custom y"); }, {"Custom y"}},
    {"ClientLine", [](Curl& c) { c.header("Authorization", "Custom x"); }, plain, {"Custom x"}},
};

enum class Hop { otherOrigin, sameOrigin };

void PrintTo(Hop hop, std::ostream* out) {
    *out << (hop == Hop::otherOrigin ? "other origin" : "same origin");
}

class AuthOnRedirect : public ::testing::TestWithParam<std::tuple<RedirectCase, Hop>> {};

// Follows one redirect, either to a second server or back to the same one, and compares the
// Authorization values at the start with those at the landing. The same-origin half guards against
// passing simply because credentials are dropped on every redirect.
TEST_P(AuthOnRedirect, GoesOnlyToTheOriginAskedFor) {
    const RedirectCase& redirect = std::get<0>(GetParam());
    const bool other = std::get<1>(GetParam()) == Hop::otherOrigin;
    // Another port of the same host is another origin.
    ScriptedServer elsewhere({httpResponse(200, "OK", "landed elsewhere")});
    // The absolute URL leads to the second server. The bare path is resolved against the URL asked
    // for and so stays at the origin. The second server has to exist first, since its URL goes
    // into the origin's reply.
    const std::string location = other ? elsewhere.url("/landing") : "/landing";
    ScriptedServer origin(
        {"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         httpResponse(200, "OK", "landed here")});
    BoundedClient client;
    redirect.client(client);
    Request request("GET", origin.url("/start"));
    request.followredirects(1);
    redirect.request(request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.redirectCount, 1);
    EXPECT_EQ(response.body, other ? "landed elsewhere" : "landed here");
    const std::vector<std::string> asked = origin.requests();
    // Without a first request, asked.begin() + 1 below would run past the end of the vector.
    ASSERT_GE(asked.size(), 1u);
    // For a hop to the same origin, the landing is whatever the origin received after the first
    // request; for the other, it is what the second server received.
    const std::vector<std::string> landed = other ? elsewhere.requests() : Lines(asked.begin() + 1, asked.end());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(authorizationsOf(asked[0]), redirect.sent) << asked[0];
    EXPECT_EQ(authorizationsOf(landed[0]), other ? Lines{} : redirect.sent) << landed[0];
}

// Combine pairs each of the seven cases with both hops, 14 tests in all, with names such as
// "ClientBasicToOtherOrigin".
INSTANTIATE_TEST_SUITE_P(RequestAuth, AuthOnRedirect,
                         ::testing::Combine(::testing::ValuesIn(redirectCases),
                                            ::testing::Values(Hop::otherOrigin, Hop::sameOrigin)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Hop::otherOrigin ? "ToOtherOrigin"
                                                                                     : "ToSameOrigin");
                         });

// Digest credentials answer no challenge from a redirect's other origin.
TEST(RequestAuthDigest, OtherOriginsChallengeIsNotAnswered) {
    // The second reply would be served only if the client came back with an answer; the result
    // would then be 200 and "answered" instead of the 401 expected below.
    ScriptedServer elsewhere({challenge, httpResponse(200, "OK", "answered")});
    ScriptedServer origin({"HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url("/landing") +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
    BoundedClient client;
    Request request("GET", origin.url("/start"));
    request.followredirects(1).digestauth("Mufasa", "Circle Of Life");
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 401);
    EXPECT_EQ(response.body, "who are you");
    for (const std::string& head : elsewhere.requests()) {
        EXPECT_EQ(authorizationsOf(head), Lines{}) << head;
    }
}

// ---- Never in curlError -----------------------------------------------------------------------------------------

const std::string user = "user-SECRET-u";
// User and password both contain "SECRET", so one search finds either of them in an error text.
const std::string password = "pw-SECRET-p";
// Encoding hides the word "SECRET", so the Basic form has to be searched for separately.
const std::string encoded = "dXNlci1TRUNSRVQtdTpwdy1TRUNSRVQtcA==";  // base64 of user:password

struct SecretCase {
    const char* name;
    // Takes both client and request so that one table can hold setters of either; each case uses
    // just one of them.
    std::function<void(Curl&, Request&)> set;
};

struct FailureCase {
    const char* name;
    std::vector<Script> scripts;  // empty: nothing listens
    long redirects;
    // CURLE_OK here doesn't mean success: it marks a case that must fail with some code, without
    // saying which.
    CURLcode code;
};

void PrintTo(const SecretCase& secret, std::ostream* out) {
    *out << secret.name;
}

void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << failure.name;
}

const std::vector<SecretCase> secretCases = {
    {"ClientBasic", [](Curl& c, Request&) { c.basicauth(user, password); }},
    {"RequestBasic", [](Curl&, Request& r) { r.basicauth(user, password); }},
    {"ClientBearer", [](Curl& c, Request&) { c.bearer(password); }},
    {"RequestBearer", [](Curl&, Request& r) { r.bearer(password); }},
    {"ClientDigest", [](Curl& c, Request&) { c.digestauth(user, password); }},
    {"RequestDigest", [](Curl&, Request& r) { r.digestauth(user, password); }},
};

// Each reply redirects again. With a limit of one redirect, the first 302 is followed and the
// second exceeds the limit, so two of these replies are enough.
const std::string loop = "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::vector<FailureCase> failureCases = {
    {"ConnectionRefused", {}, 0, CURLE_COULDNT_CONNECT},
    {"TimedOut",
     {Script().holdOpen(3 * std::chrono::milliseconds(ostrel_test::getLimitMs))},
     0,
     CURLE_OPERATION_TIMEDOUT},
    {"NoHttpReply", {Script("garbage that is not HTTP\r\n\r\n")}, 0, CURLE_OK},
    {"TooManyRedirects", {Script(loop), Script(loop)}, 1, CURLE_TOO_MANY_REDIRECTS},
};

class CredentialsInErrors : public ::testing::TestWithParam<std::tuple<SecretCase, FailureCase>> {};

// Runs each way of setting credentials against each kind of failure, then searches the error text
// for the secrets in plain and in Basic form.
TEST_P(CredentialsInErrors, NeverAppear) {
    const SecretCase& secret = std::get<0>(GetParam());
    const FailureCase& failure = std::get<1>(GetParam());
    // Stays empty for the case without scripts, where the URL keeps pointing at a port nobody
    // listens on and the connection is refused.
    std::optional<ScriptedServer> server;
    std::string url = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    if (!failure.scripts.empty()) {
        server.emplace(failure.scripts);
        url = server->url("/secret");
    }
    BoundedClient client;
    Request request("GET", url);
    // The short limit, in milliseconds, is what ends the case whose server holds the connection
    // open without replying.
    request.timeout(500).followredirects(failure.redirects);
    secret.set(client, request);
    const Response response = client.send(request);
    if (failure.code != CURLE_OK) {
        EXPECT_EQ(response.curlStatus, failure.code) << response.curlError;
    } else {
        EXPECT_NE(response.curlStatus, CURLE_OK) << response.curlError;  // whichever code this libcurl gives
    }
    // An empty error text would pass the searches below without proving anything.
    EXPECT_FALSE(response.curlError.empty());
    for (const std::string& text : {std::string("SECRET"), encoded}) {
        EXPECT_EQ(response.curlError.find(text), std::string::npos) << response.curlError;
    }
}

INSTANTIATE_TEST_SUITE_P(RequestAuth, CredentialsInErrors,
                         ::testing::Combine(::testing::ValuesIn(secretCases), ::testing::ValuesIn(failureCases)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) + std::get<1>(testCase.param).name;
                         });

// A client setter refused for CR, LF or NUL: every request fails naming the setter, until a valid one.
TEST(RequestAuthRefused, ClientSetterRefusedUntilValid) {
    // There is a single reply, so it can reach the last request only if the refused ones before it
    // never used up a connection.
    ScriptedServer server({httpResponse(200, "OK", "first connection")});
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs);
    // The setter doesn't report the line break itself; the refusal surfaces as the result of each
    // later send().
    client.basicauth("user", "pw-SECRET\r\nX-Injected: 1");
    // The second round shows that the refusal outlasts the first failed send() and isn't cleared
    // by being reported.
    for (int round = 0; round < 2; ++round) {
        const Response refused = client.send(Request("GET", server.url("/refused")));
        EXPECT_EQ(refused.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
        // The error has to name the setter but not quote the value it was given.
        EXPECT_NE(refused.curlError.find("basicauth()"), std::string::npos) << refused.curlError;
        EXPECT_EQ(refused.curlError.find("SECRET"), std::string::npos) << refused.curlError;
    }
    // The valid call replaces the refused one, and the same client can send again.
    client.timeout(ostrel_test::getLimitMs).basicauth("user", "pass");
    const Response after = client.send(Request("GET", server.url("/after")));
    EXPECT_EQ(after.body, "first connection") << after.curlError;
    // Exactly one request arrived, and the next check shows it is "/after": neither "/refused"
    // reached the server.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[0]), "GET /after HTTP/1.1");
    EXPECT_EQ(authorizationsOf(server.requests()[0]), Lines{"Basic dXNlcjpwYXNz"});
}

}  // namespace
