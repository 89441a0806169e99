// SPDX-License-Identifier: MIT
// curlError: why the last get failed, as libcurl says it (beside a plain libcurl handle's error buffer for the
// same failure) or as the library says it for what it refuses itself; on real sockets.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "plain_libcurl.h"
#include "processes.h"
#include "scripted_server.h"

using ostrel_test::CountingServer;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

// Long enough that a slow machine does not turn an expected refusal into CURLE_OPERATION_TIMEDOUT.
// The cases that want a time-out pass 300 or 400 ms of their own.
constexpr long getLimitMs = 60000;
// SayWhyTheGetFailed searches every message for the "hunter2" in this text, so the two must change
// together; otherwise the check for repeated header values passes without testing anything.
const std::string secret = "Bearer hunter2-do-not-log";

// A certificate authority together with its certificate on disk, because the client takes its CA
// as a path. Member order matters: caFile is built from directory.path(), so directory must be
// declared before it.
struct Trust {
    ostrel_test::CertificateAuthority ca{"ostrel message test CA"};
    ostrel_test::TemporaryDirectory directory;
    std::string caFile = directory.path() + "/ca.pem";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // PEM is complete before anyone reads caFile.
    Trust() { std::ofstream(caFile) << ca.pem(); }
};

// Made on the first call and then shared, so the leaf certificates the cases issue and the file
// the client trusts come from the same authority. The table calls it only inside its lambdas, so
// the authority is not made during static initialization.
const Trust& trust() {
    static const Trust made;
    return made;
}

// What one failure gives: the client's code and message, and what a plain libcurl handle says for it.
struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error;
    std::string libcurlError;  // empty where the library decides the failure itself
    std::size_t requestsSent = 0;
    bool skipped = false;  // the system does not allow what the case needs
};

// One row of the table. The table is built during static initialization, so run is a stored call:
// servers and clients come into being only when the test invokes it.
struct MessageCase {
    const char* name;
    std::function<Outcome()> run;
    CURLcode expected;
    std::vector<std::string> mentions;  // each must be in curlError; "{port}" stands for the server's port
    std::string exactly = {};           // when set, the whole of curlError
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const MessageCase& message, std::ostream* out) {
    *out << message.name;
}

// Written while a case runs and read by fillPort only after run() has returned, since the port is
// not known when the table is built. unresolvable() does not set it, so its mentions must not use
// "{port}".
int lastPort = 0;  // the port the last case used, for "{port}"

// Replaces the first "{port}" only; 6 is the length of that marker. With lastPort 8080, "{port}"
// becomes "8080", and text without the marker comes back unchanged.
std::string fillPort(std::string text) {
    const std::size_t at = text.find("{port}");
    return at == std::string::npos ? text : text.replace(at, 6, std::to_string(lastPort));
}

// A get against a TLS server with this certificate, by the client and by libcurl on its own.
Outcome overTls(const ostrel_test::Certificates& certificates, bool ownCa) {
    CountingServer::Options options;
    // Only the address is stored, so the certificates must outlive the server. A temporary made in
    // the caller's argument does, as it lives until the whole call expression ends.
    options.tls = &certificates;
    CountingServer server(options);
    lastPort = server.port();
    Curl client;
    client.timeout(getLimitMs);
    ostrel_test::PlainOptions plain;
    // With the authority trusted on both sides, the chain is accepted and only the host name or
    // the expiry is left to fail; without it, the chain itself is what fails. The c_str() pointer
    // stays valid because trust() is static.
    if (ownCa) {
        client.cainfo(trust().caFile);
        plain.caFile = trust().caFile.c_str();
    }
    Outcome outcome;
    client.get(server.url());
    outcome.code = client.curlStatus;
    outcome.error = client.curlError;
    // Must be read before plainGet contacts the same server, so that the count covers the client
    // alone.
    outcome.requestsSent = server.counts().requests;
    outcome.libcurlError = ostrel_test::plainGet(server.url(), plain).error;
    return outcome;
}

// A get with these settings against a plain HTTP server that would answer 200.
Outcome configured(const std::function<void(Curl&)>& configure, const std::string& path = "/",
                   const std::string& scheme = "http") {
    CountingServer server;
    lastPort = server.port();
    Curl client;
    client.timeout(getLimitMs);
    configure(client);
    const std::string url = server.url(path);
    client.get(scheme + url.substr(url.find(':')));
    // The empty third field tells the test that there is no libcurl text to compare with.
    Outcome outcome{client.curlStatus, client.curlError, "", server.counts().requests};
    outcome.requestsSent += server.counts().connections;  // a refusal comes before any connection
    return outcome;
}

// A get against a server playing this script, by the client and by libcurl on its own.
Outcome scripted(const Script& script, long timeoutMs) {
    // BodyCutShort shows what a script can pin down: it announces 100 bytes and sends the 9 of
    // "only this", so the message must speak of 91 bytes.
    ScriptedServer server({script});
    lastPort = server.port();
    Curl client;
    client.timeout(timeoutMs);
    client.get(server.url());
    // A second server plays the same script from its beginning, so libcurl meets the same failure
    // instead of whatever the first server does after its script is used up.
    ScriptedServer forLibcurl({script});
    ostrel_test::PlainOptions plain;
    plain.timeoutMs = timeoutMs;
    return {client.curlStatus, client.curlError, ostrel_test::plainGet(forLibcurl.url(), plain).error, 0};
}

// No interface is up in a private network, so the lookup fails without any traffic leaving.
Outcome unresolvable() {
    // The lambda's result comes back from a forked child as text, one item a line: the code, the
    // client's message, libcurl's message. The parsing below relies on that order and on the
    // client's message being a single line.
    const auto answer = ostrel_test::inPrivateNetwork([] {
        Curl client;
        client.timeout(getLimitMs).get("http://ostrel-no-such-host.invalid/");
        const std::string libcurl = ostrel_test::plainGet("http://ostrel-no-such-host.invalid/").error;
        return std::to_string(client.curlStatus) + "\n" + client.curlError + "\n" + libcurl;
    });
    Outcome outcome;
    if (!answer) {
        outcome.skipped = true;
        return outcome;
    }
    const std::size_t first = answer->find('\n');
    // Without a first newline, second becomes npos too; searching from npos + 1 would wrap round
    // to 0 and start over.
    const std::size_t second = first == std::string::npos ? first : answer->find('\n', first + 1);
    const std::string code = answer->substr(0, first);
    // These checks are what keep std::stoi from throwing: the code must be there, be digits only
    // and be at most four long.
    if (second == std::string::npos || code.empty() || code.size() > 4 ||
        code.find_first_not_of("0123456789") != std::string::npos) {
        outcome.code = CURLE_OK;  // fails the case, which shows what came instead
        outcome.error = "the forked child reported: " + *answer;
        return outcome;
    }
    outcome.code = static_cast<CURLcode>(std::stoi(code));  // four digits at most: never out of range
    // Takes what lies between the two newlines, without either. With first at 1 and second at 10,
    // that is the 8 characters from 2 to 9.
    outcome.error = answer->substr(first + 1, second - first - 1);
    outcome.libcurlError = answer->substr(second + 1);
    return outcome;
}

ostrel_test::LeafOptions wrongHost() {
    ostrel_test::LeafOptions leaf;
    leaf.dnsNames = {"elsewhere.test"};
    leaf.ipAddresses = {};
    return leaf;
}

ostrel_test::LeafOptions expired() {
    ostrel_test::LeafOptions leaf;
    leaf.expired = true;
    return leaf;
}

// The whole expected text, compared with equality, so a change of wording in the library has to be
// made here too. For "value" and "CR" it gives "header() refused a value holding CR; clearheader()
// lifts it".
std::string headerRefusal(const char* part, const char* byte) {
    return std::string("header() refused a ") + part + " holding " + byte + "; clearheader() lifts it";
}

std::string agentRefusal(const char* byte) {
    return std::string("useragent() refused text holding ") + byte + "; clearuseragent() lifts it";
}

// Built by count because a "\0" literal turned into a std::string would stop at its first byte and
// be empty.
const std::string nul(1, '\0');

// "after 0 ms" from one handle may be "after 1 ms" from the next.
std::string withoutTimes(const std::string& message) {
    // $1 puts the unit back, so "after 300 milliseconds" and "after 301 milliseconds" both become
    // "after N milliseconds". Numbers without such a unit, ports for example, still have to match.
    return std::regex_replace(message, std::regex("[0-9]+ (ms|milliseconds)"), "N $1");
}

class Messages : public ::testing::TestWithParam<MessageCase> {};

// Runs for each row. The checks on mentions, exact text and libcurl's text apply only where the
// row or its outcome supplies them; the rest hold for every case that is not skipped.
TEST_P(Messages, SayWhyTheGetFailed) {
    const MessageCase& message = GetParam();
    const Outcome outcome = message.run();
    if (outcome.skipped) {
        GTEST_SKIP() << "this system does not allow a private network namespace";
    }
    EXPECT_EQ(outcome.code, message.expected) << outcome.error;
    // Puts the message into GoogleTest's XML or JSON report, so the actual wording can be read
    // even when the case passes.
    RecordProperty("curlError", outcome.error);
    ASSERT_FALSE(outcome.error.empty());
    // The explicit length 3 is needed to include the NUL, which would otherwise end the set after
    // CR and LF.
    EXPECT_EQ(outcome.error.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << "not one line";
    for (const std::string& mention : message.mentions) {
        EXPECT_NE(outcome.error.find(fillPort(mention)), std::string::npos)
            << "no \"" << fillPort(mention) << "\" in: " << outcome.error;
    }
    if (!message.exactly.empty()) {
        EXPECT_EQ(outcome.error, message.exactly);
    }
    if (!outcome.libcurlError.empty()) {
        EXPECT_EQ(withoutTimes(outcome.error), withoutTimes(outcome.libcurlError)) << "libcurl's own words";
    }
    EXPECT_EQ(outcome.error.find("hunter2"), std::string::npos) << "a header's value was repeated";
    EXPECT_EQ(outcome.requestsSent, 0u);
}

// One row a line where it fits: the table reads as a table.
// clang-format off
const MessageCase messageCases[] = {
    {"RefusedConnection",
     [] {
         // Picked once and kept, so the client, plain libcurl and the "{port}" mention all speak
         // of the same port.
         lastPort = ostrel_test::unusedPort();
         Curl client;
         client.timeout(getLimitMs).get("http://127.0.0.1:" + std::to_string(lastPort) + "/");
         return Outcome{client.curlStatus, client.curlError,
                        ostrel_test::plainGet("http://127.0.0.1:" + std::to_string(lastPort) + "/").error, 0};
     },
     CURLE_COULDNT_CONNECT, {"127.0.0.1", "{port}"}},
    {"SelfSignedCertificate", [] { return overTls(ostrel_test::CertificateAuthority::selfSigned(), false); },
     CURLE_PEER_FAILED_VERIFICATION, {"SSL certificate problem", "self"}},
    {"UnknownCa", [] { return overTls(trust().ca.issue(), false); }, CURLE_PEER_FAILED_VERIFICATION,
     {"SSL certificate problem", "unable to get local issuer certificate"}},
    {"WrongHostCertificate", [] { return overTls(trust().ca.issue(wrongHost()), true); },
     CURLE_PEER_FAILED_VERIFICATION, {"'127.0.0.1'"}},
    {"ExpiredCertificate", [] { return overTls(trust().ca.issue(expired()), true); }, CURLE_PEER_FAILED_VERIFICATION,
     {"SSL certificate problem", "expired"}},
    {"EmptyReply", [] { return scripted(Script(), getLimitMs); }, CURLE_GOT_NOTHING, {"Empty reply from server"}},
    {"BodyCutShort",
     [] { return scripted(Script(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this")), getLimitMs); },
     CURLE_PARTIAL_FILE, {"91 bytes"}},  // "remaining to read" to libcurl 8.8, "missing" from 8.9
    {"UnresolvableHost", unresolvable, CURLE_COULDNT_RESOLVE_HOST, {"ostrel-no-such-host.invalid"}},
    {"TimedOut", [] { return scripted(Script().holdOpen(10s), 300); }, CURLE_OPERATION_TIMEDOUT,
     {"timed out after", "milliseconds"}},
    {"UnsupportedScheme", [] { return configured([](Curl&) {}, "/", "ftp"); }, CURLE_UNSUPPORTED_PROTOCOL, {"ftp"}},
    {"HeaderValueHoldingCr", [] { return configured([](Curl& c) { c.header("Authorization", secret + "\r"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("value", "CR")},
    {"HeaderValueHoldingLf",
     [] { return configured([](Curl& c) { c.header("Authorization", secret + "\nX-Injected: 1"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("value", "LF")},
    {"HeaderValueHoldingNul", [] { return configured([](Curl& c) { c.header("Authorization", secret + nul); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("value", "NUL")},
    {"HeaderKeyHoldingCr", [] { return configured([](Curl& c) { c.header("X-Key\r", secret); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("key", "CR")},
    {"HeaderKeyHoldingLf", [] { return configured([](Curl& c) { c.header("X-Key\nX-Injected", secret); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("key", "LF")},
    {"HeaderKeyHoldingNul", [] { return configured([](Curl& c) { c.header("X-Key" + nul, secret); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("key", "NUL")},
    {"HeaderMapWithOneBadValue",
     [] {
         // The outer braces make the map, the inner ones its pairs. One bad value among good ones
         // is enough for the get to be refused.
         return configured([](Curl& c) { c.header({{"Accept", "text/plain"}, {"Authorization", secret + "\n"}}); });
     },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("value", "LF")},
    {"RefusedHeaderAmongGoodOnes",
     [] { return configured([](Curl& c) { c.header("A", "1").header("Authorization", secret + "\r").header("B", "2"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, headerRefusal("value", "CR")},
    {"UserAgentHoldingCr", [] { return configured([](Curl& c) { c.useragent("agent\r"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, agentRefusal("CR")},
    {"UserAgentHoldingLf", [] { return configured([](Curl& c) { c.useragent("agent\nX-Injected: 1"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, agentRefusal("LF")},
    {"UserAgentHoldingNul", [] { return configured([](Curl& c) { c.useragent("agent" + nul); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, agentRefusal("NUL")},
    {"CaInfoHoldingNul", [] { return configured([](Curl& c) { c.cainfo("/tmp/ca" + nul + ".pem"); }); },
     CURLE_BAD_FUNCTION_ARGUMENT, {}, "cainfo() refused a path holding NUL; cainfo() with a valid path lifts it"},
    {"UrlHoldingNul", [] { return configured([](Curl&) {}, "/a" + nul + "b"); }, CURLE_URL_MALFORMAT, {},
     "the URL holds a NUL byte"},
    {"UserAgentLongerThanLibcurlTakes",
     [] { return configured([](Curl& c) { c.useragent(std::string(8000001, 'a')); }); }, CURLE_BAD_FUNCTION_ARGUMENT,
     {}, std::string("libcurl refused CURLOPT_USERAGENT: ") + curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(CurlError, Messages, ::testing::ValuesIn(messageCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The time-out names the time it waited, in milliseconds: about the limit, and well short of the server's hold.
TEST(CurlErrorTimeOut, NamesTheTime) {
    ScriptedServer server({Script().holdOpen(10s)});
    Curl client;
    client.timeout(400).get(server.url());
    ASSERT_EQ(client.curlStatus, CURLE_OPERATION_TIMEDOUT);
    std::smatch found;
    // The match holds iterators into client.curlError, so the client must not run another get
    // before found[1] has been read.
    ASSERT_TRUE(std::regex_search(client.curlError, found, std::regex("timed out after ([0-9]+) milliseconds")))
        << client.curlError;
    // libcurl's own clock may fire a millisecond or so before the limit it was given.
    const long waited = std::strtol(found[1].str().c_str(), nullptr, 10);  // no throw: LONG_MAX past its range
    // The lower bound leaves 50 ms below the 400 ms limit; the upper one is the server's 10 s
    // hold, so a get that merely waited for the server to let go fails here.
    EXPECT_GE(waited, 350);
    EXPECT_LT(waited, 10000);
}

// A libcurl without HTTP/3 refuses to be limited to it: the option is named, with libcurl's word for why.
TEST(CurlErrorRefusedOption, NamesTheOption) {
    if (ostrel_test::libcurl::hasHttp3()) {
        GTEST_SKIP() << "this libcurl has HTTP/3";
    }
    CountingServer server;
    Curl client;
    client.httpv(http_version::http3_only).timeout(getLimitMs).get(server.url());
    EXPECT_NE(client.curlStatus, CURLE_OK);
    // The reason is looked up from the status the client reported, so the test fixes the form of
    // the message and not one particular libcurl code.
    EXPECT_EQ(client.curlError,
              std::string("libcurl refused CURLOPT_HTTP_VERSION: ") + curl_easy_strerror(client.curlStatus));
    EXPECT_EQ(server.counts().connections, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Its life: set by every get, left alone by the setters, carried by moves.

std::string refusedPortUrl() {
    // Asks for a port on every call, so two messages may name different ones. Tests that compare
    // messages either keep the earlier text or look for the host alone.
    return "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
}

// A failure comes before each answered get, so an empty message shows that it was cleared and not
// that it was never set. The 404 counts as success here because libcurl completed the transfer;
// only httpStatus tells of it.
TEST(CurlErrorLife, EmptyAfterASuccessAnHttpErrorIncluded) {
    ScriptedServer server({httpResponse(200, "OK", "ok"), httpResponse(404, "Not Found", "no")});
    Curl client;
    client.timeout(getLimitMs).get(refusedPortUrl());
    ASSERT_FALSE(client.curlError.empty());
    EXPECT_EQ(client.get(server.url()), "ok");
    EXPECT_EQ(client.curlError, "");
    client.get(refusedPortUrl());
    ASSERT_FALSE(client.curlError.empty());
    client.get(server.url());
    EXPECT_EQ(client.httpStatus, 404);
    EXPECT_EQ(client.curlError, "");
}

TEST(CurlErrorLife, EmptyOnANewClient) {
    EXPECT_EQ(Curl().curlError, "");
}

TEST(CurlErrorLife, EachGetReplacesTheLastMessage) {
    Curl client;
    // Nothing listens on the port either, yet the header's refusal is the message expected: it is
    // decided before any connection is tried.
    client.timeout(getLimitMs).header("Authorization", secret + "\n").get(refusedPortUrl());
    EXPECT_EQ(client.curlError, headerRefusal("value", "LF"));
    // The refusal stays with the client until clearheader(), after which the same kind of URL gets
    // as far as the failed connection.
    client.clearheader().get(refusedPortUrl());
    EXPECT_EQ(client.curlStatus, CURLE_COULDNT_CONNECT);
    EXPECT_NE(client.curlError.find("127.0.0.1"), std::string::npos) << client.curlError;
    client.useragent("a\rb").get(refusedPortUrl());
    EXPECT_EQ(client.curlError, agentRefusal("CR"));
    client.clearuseragent().get(std::string("http://x/") + nul);
    EXPECT_EQ(client.curlError, "the URL holds a NUL byte");
}

// An option libcurl refused leaves nothing behind on the kept handle: the next get works and says nothing.
TEST(CurlErrorLife, RefusedOptionLeavesTheNextGetClean) {
    // Holds a single response, so the refused get must not use it up; the second get needs it.
    ScriptedServer server({httpResponse(200, "OK", "after")});
    Curl client;
    // One byte more than the 8,000,000 that libcurl accepts for a string option, so
    // curl_easy_setopt itself refuses it and not the library's own check for CR, LF and NUL.
    client.timeout(getLimitMs).useragent(std::string(8000001, 'a')).get(server.url());
    ASSERT_EQ(client.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(client.clearuseragent().get(server.url()), "after");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.curlError, "");
}

// Runs once with an empty message and once with one set, so a setter that clears the text is
// caught as well as one that writes it.
TEST(CurlErrorLife, SettersLeaveIt) {
    for (const bool afterFailure : {false, true}) {
        SCOPED_TRACE(afterFailure ? "after a failure" : "on a new client");
        Curl client;
        if (afterFailure) {
            client.timeout(getLimitMs).get(refusedPortUrl());
        }
        const std::string before = client.curlError;
        // Confirms the starting point: the message is empty exactly when no get has failed.
        // Otherwise the second round could compare empty with empty.
        ASSERT_EQ(before.empty(), !afterFailure);
        // Some of these hand over values the client refuses, such as a header with CR or a path
        // with NUL. A refusal may show only at the next get, and none is made here. The setters
        // run one after another on the same client, so their effects add up.
        const std::function<void(Curl&)> setters[] = {
            [](Curl& c) { c.header("X-Good", "1"); },
            [](Curl& c) { c.header("X-Bad", secret + "\r"); },
            [](Curl& c) {
                c.header({{"X-Map", "1"}});
            },
            [](Curl& c) { c.clearheader(); },
            [](Curl& c) { c.useragent("agent/1"); },
            [](Curl& c) { c.useragent("agent\n"); },
            [](Curl& c) { c.clearuseragent(); },
            [](Curl& c) { c.timeout(1234); },
            [](Curl& c) { c.cainfo("/no/such/ca.pem"); },
            [](Curl& c) { c.cainfo("bad" + nul); },
            [](Curl& c) { c.cainfo(""); },
            [](Curl& c) { c.httpv(http_version::http1_1); },
            [](Curl& c) { c.keepalive(true); },
            [](Curl& c) { c.keepalive(false); },
            [](Curl& c) { c.sslverifyoff(); },
        };
        int number = 0;
        for (const auto& setter : setters) {
            setter(client);
            EXPECT_EQ(client.curlError, before) << "setter " << ++number;
        }
    }
}

TEST(CurlErrorLife, MovesCarryIt) {
    Curl failed;
    failed.timeout(getLimitMs).get(refusedPortUrl());
    const std::string message = failed.curlError;
    ASSERT_FALSE(message.empty());

    Curl moved(std::move(failed));
    EXPECT_EQ(moved.curlError, message);
    EXPECT_EQ(moved.curlStatus, CURLE_COULDNT_CONNECT);
    // Reading the moved-from client is intended: the move has to leave it with an empty message,
    // not merely in some valid state.
    EXPECT_EQ(failed.curlError, "") << "the source is left like a new client";

    Curl assigned;
    // Gives the target a different message of its own, so the assignment below has to replace text
    // and not just fill an empty string. The refused header stops this get before it reaches port
    // 80.
    assigned.timeout(getLimitMs).header("X", "a\nb").get("http://127.0.0.1/");
    ASSERT_EQ(assigned.curlError, headerRefusal("value", "LF"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.curlError, message);
    EXPECT_EQ(moved.curlError, "");
}

}  // namespace
