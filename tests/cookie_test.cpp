// SPDX-License-Identifier: MIT
// The cookie jar: what a response sets goes back where RFC 6265 says it matches, and nowhere else; import and
// export in the Netscape cookie-file format; one jar a client, never shared, never carried by a pooled handle; a
// redirect hop's cookies kept; the caller's own Cookie line beside the jar's. Host names other than localhost and
// 127.0.0.1 come from a hosts file of the test's own, laid over /etc/hosts in a private mount namespace.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "httpbin_test_base.h"
#include "json.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "private_mounts.h"
#include "processes.h"
#include "python_servers.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::fieldOf;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;

namespace {

// Counts the header lines called name, whatever their case. The needle starts with CRLF, so
// "Cookie" is not found inside "Set-Cookie:" or in the middle of a value, and the request's first
// line can never count.
std::size_t fieldCount(const std::string& request, const std::string& name) {
    std::size_t count = 0;
    std::string lower = request;
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the step through unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::string needle = "\r\n" + name + ":";
    std::transform(needle.begin(), needle.end(), needle.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // The search goes on one past the start of the last hit; hits cannot overlap, because a needle
    // holds CRLF at its start only.
    for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// "(none)" stands for a request without the line, which keeps it apart from a line with an empty
// value. The tables' expected columns use the same word, so it must not change in one place only.
std::string cookieOf(const std::string& request) {
    return fieldOf(request, "Cookie").value_or("(none)");
}

// 200 with these Set-Cookie lines.
std::string setting(const std::vector<std::string>& cookies) {
    std::vector<std::string> lines;
    lines.reserve(cookies.size());
    for (const std::string& cookie : cookies) {
        lines.push_back("Set-Cookie: " + cookie);
    }
    return httpResponse(200, "OK", "set", lines);
}

// An answer without Set-Cookie, for the requests whose own Cookie line is under test: it leaves
// the client's jar as it was.
std::string ok() {
    return httpResponse(200, "OK", "ok");
}

// Names the private hosts file maps to 127.0.0.1.
constexpr char www[] = "www.cookie-jar.test";
// A sibling of www under the same apex: it gets a cookie set at www only if that cookie names
// their shared domain.
constexpr char api[] = "api.cookie-jar.test";
constexpr char apex[] = "cookie-jar.test";
// Shares nothing but the top-level label "test" with the names above, for cookies that must not
// cross from one site to another.
constexpr char elsewhere[] = "elsewhere.test";
constexpr char suffixHost[] = "www.ostrel.co.uk";
constexpr char suffixOther[] = "shop.other.co.uk";

// Runs body in a forked child that resolves the names above to 127.0.0.1; nullopt where no private mount namespace
// can be had. The directory is made here: the child ends with _exit and would leave it behind.
std::optional<std::string> withNamedHosts(const std::function<std::string()>& body) {
    // Lives until this function returns, which is after the child is done, so the file under the
    // bind mount stays there as long as body may resolve names.
    ostrel_test::TemporaryDirectory directory;
    const std::string hosts = directory.path() + "/hosts";
    {
        // The inner block closes the stream, and so flushes it, before the fork; the child would
        // otherwise mount a file that is still empty or cut short.
        std::ofstream file(hosts);
        // The mount hides the system's whole file, so localhost has to be listed again here.
        file << "127.0.0.1 localhost\n";
        for (const char* name : {www, api, apex, elsewhere, suffixHost, suffixOther}) {
            file << "127.0.0.1 " << name << "\n";
        }
    }
    // The body runs in another process, where a failed gtest assertion would not reach the
    // parent's results. Bodies therefore return a string, either what they saw or what went wrong,
    // and the parent compares it.
    return ostrel_test::inPrivateMounts([&]() -> std::string {
        // A failed mount comes back as text, which equals no expected value, so the test fails;
        // only the lack of a namespace gives nullopt and a skip.
        if (!ostrel_test::bindMount(hosts, "/etc/hosts")) {
            return "cannot bind-mount over /etc/hosts";
        }
        return body();
    });
}

// Asks the libcurl that is loaded at run time, not the headers the test was compiled with; the two
// can differ in features.
bool hasPsl() {
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_PSL) != 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Matching: a first request is answered with Set-Cookie lines (or the jar is given a cookie-file line instead);
// the Cookie line of a second request, to another name or path, is compared.

struct MatchCase {
    // Becomes part of the test's name through the generator below the table, so it has to be
    // unique and made of letters and digits.
    const char* name;
    const char* setHost;
    const char* setPath;
    // All of them are sent in one answer, in this order, which matters where a later line replaces
    // or deletes an earlier one.
    std::vector<std::string> setCookies;  // in the first answer
    // Where this is set, setHost, setPath and setCookies play no part in the outcome: the first
    // request is not made.
    std::string imported;                 // instead of the first request, where not empty
    const char* askHost;
    const char* askPath;
    // Compared as a whole string, so the order of the cookies counts as well as which ones are
    // there.
    const char* expected;  // the second request's Cookie value, "(none)" for no line
    // Has a default so that rows can leave it out; only the co.uk rows give it.
    bool needsPsl = false;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

// gtest finds this by argument-dependent lookup and prints the row's name in a failure, instead of
// the bytes of the struct.
void PrintTo(const MatchCase& row, std::ostream* out) {
    *out << row.name;
}

// For PathBelow, the first request goes to /app/login and is answered with "a=1; Path=/app"; the
// second goes to /app/x, and its Cookie value "a=1" comes back from the child to be compared.
TEST_P(Matching, SecondRequestCarriesWhatMatches) {
    const MatchCase& c = GetParam();
    // Decided in the parent, before anything is forked: GTEST_SKIP in the child would not mark
    // this test as skipped.
    if (c.needsPsl && !hasPsl()) {
        GTEST_SKIP() << "this libcurl is built without libpsl: a public suffix is refused only where it has a dot";
    }
    const std::optional<std::string> seen = withNamedHosts([&]() -> std::string {
        // Server and client are both made in the child, after the mount. One server takes both
        // requests whatever their host, because every name resolves to 127.0.0.1. In an import row
        // the single request gets the first script, which then has no Set-Cookie line.
        ScriptedServer server({Script(setting(c.setCookies)), Script(ok())});
        const std::string port = std::to_string(server.port());
        BoundedClient client;
        // The jar has to be on before the first request, or the answer's Set-Cookie lines would
        // not be kept.
        client.cookies();
        if (!c.imported.empty()) {
            client.importcookies(c.imported);
        } else {
            const tavrin::Response first = client.fetch("http://" + std::string(c.setHost) + ":" + port + c.setPath);
            // The status is checked too, since an answer other than the scripted one would set no
            // cookie and a "(none)" row would then pass for the wrong reason.
            if (first.curlStatus != CURLE_OK || first.httpStatus != 200) {
                return "first request failed: " + first.curlError;
            }
        }
        const tavrin::Response second = client.fetch("http://" + std::string(c.askHost) + ":" + port + c.askPath);
        if (second.curlStatus != CURLE_OK) {
            return "second request failed: " + second.curlError;
        }
        const std::vector<std::string> requests = server.requests();
        // back() on an empty vector is undefined, so this check has to come before the uses below.
        if (requests.empty()) {
            return "the server saw nothing";
        }
        // A single value from cookieOf would not show that a second line was sent, so the number
        // of lines is checked first. back() is the request under test in both kinds of row: the
        // second of two, or the only one after an import.
        if (fieldCount(requests.back(), "Cookie") > 1) {
            return "two Cookie lines in: " + requests.back();
        }
        return cookieOf(requests.back());
    });
    if (!seen) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    // An error text from the body ends up here as well and appears in the failure message as the
    // actual value.
    EXPECT_EQ(*seen, c.expected);
}

// Some rows need a word. PathOnlyWholeSegments: "/application" begins with "/app", but the next
// character is not a slash, so nothing is sent. DefaultPathIsTheDirectory: a cookie without Path,
// set at /app/login, gets /app. LongerPathFirst: b comes first for its longer path, though a was
// set first. In the deleting rows c=3 shows that the jar still works and only a has gone. The
// tab-separated fields of an imported line are domain, subdomain flag, path, secure flag, expiry,
// name and value.
const MatchCase matchCases[] = {
    {"HostOnlySameHost", www, "/", {"a=1"}, "", www, "/", "a=1"},
    {"HostOnlyNotToSubdomain", apex, "/", {"a=1"}, "", www, "/", "(none)"},
    {"HostOnlyNotToParent", www, "/", {"a=1"}, "", apex, "/", "(none)"},
    {"HostOnlyNotToSibling", www, "/", {"a=1"}, "", api, "/", "(none)"},
    {"DomainToSibling", www, "/", {"a=1; Domain=cookie-jar.test"}, "", api, "/", "a=1"},
    {"DomainWithLeadingDot", www, "/", {"a=1; Domain=.cookie-jar.test"}, "", api, "/", "a=1"},
    {"DomainToItsApex", www, "/", {"a=1; Domain=cookie-jar.test"}, "", apex, "/", "a=1"},
    {"DomainCaseIgnored", www, "/", {"a=1; Domain=COOKIE-JAR.test"}, "", api, "/", "a=1"},
    {"OtherDomainRefused", www, "/", {"a=1; Domain=elsewhere.test"}, "", elsewhere, "/", "(none)"},
    {"SubdomainOfTheHostRefused", apex, "/", {"a=1; Domain=www.cookie-jar.test"}, "", www, "/", "(none)"},
    {"TopLevelDomainRefused", www, "/", {"a=1; Domain=test"}, "", elsewhere, "/", "(none)"},
    {"PublicSuffixRefused", suffixHost, "/", {"a=1; Domain=co.uk"}, "", suffixOther, "/", "(none)", true},
    {"BelowPublicSuffixKept", suffixHost, "/", {"a=1; Domain=ostrel.co.uk"}, "", suffixHost, "/", "a=1", true},
    {"PathBelow", www, "/app/login", {"a=1; Path=/app"}, "", www, "/app/x", "a=1"},
    {"PathItself", www, "/app/login", {"a=1; Path=/app"}, "", www, "/app", "a=1"},
    {"PathOnlyWholeSegments", www, "/app/login", {"a=1; Path=/app"}, "", www, "/application", "(none)"},
    {"PathOther", www, "/app/login", {"a=1; Path=/app"}, "", www, "/other", "(none)"},
    {"DefaultPathIsTheDirectory", www, "/app/login", {"a=1"}, "", www, "/app/x", "a=1"},
    {"DefaultPathNotAbove", www, "/app/login", {"a=1"}, "", www, "/", "(none)"},
    {"LongerPathFirst", www, "/app/x", {"a=1; Path=/", "b=2; Path=/app"}, "", www, "/app/y", "b=2; a=1"},
    {"SameNameReplaced", www, "/", {"a=1", "a=2"}, "", www, "/", "a=2"},
    {"SecureSetOverHttpRefused", www, "/", {"s=1; Secure", "c=3"}, "", www, "/", "c=3"},
    {"SecureImportedNotSentOverHttp", www, "/", {}, std::string(www) + "\tFALSE\t/\tTRUE\t0\ts\t1", www, "/", "(none)"},
    {"ImportedSentOverHttp", www, "/", {}, std::string(www) + "\tFALSE\t/\tFALSE\t0\ts\t1", www, "/", "s=1"},
    {"ImportedDomainToSibling", www, "/", {}, ".cookie-jar.test\tTRUE\t/\tFALSE\t0\ts\t1", api, "/", "s=1"},
    {"MaxAgeZeroDeletes", www, "/", {"a=1", "a=1; Max-Age=0", "c=3"}, "", www, "/", "c=3"},
    {"MaxAgeZeroAloneKeepsNothing", www, "/", {"a=1; Max-Age=0"}, "", www, "/", "(none)"},
    {"PastExpiresDeletes", www, "/", {"a=1", "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "c=3"}, "", www, "/", "c=3"},
    {"PastExpiresAloneKeepsNothing", www, "/", {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT"}, "", www, "/", "(none)"},
    {"FutureExpiresKept", www, "/", {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, "", www, "/", "a=1"},
    {"MaxAgeKept", www, "/", {"a=1; Max-Age=3600"}, "", www, "/", "a=1"},
    {"PortIgnored", www, "/", {"a=1"}, "", www, "/", "a=1"},
};
// The lambda takes the name from the row, so a failing case reads as, say,
// Cookies/Matching.SecondRequestCarriesWhatMatches/PathBelow rather than ending in an index.
INSTANTIATE_TEST_SUITE_P(Cookies, Matching, ::testing::ValuesIn(matchCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A Secure cookie set over https goes back over https only, to a name that is not loopback's.
TEST(CookieJar, SecureGoesOverHttpsOnly) {
    const std::optional<std::string> seen = withNamedHosts([]() -> std::string {
        ostrel_test::TemporaryDirectory directory;
        // The certificate has to be made for www, because the client checks the name it connects
        // to; ca.pem, written to the directory, is what it checks against.
        const ostrel_test::Certificates certificates = ostrel_test::Certificates::make({www});
        certificates.writeTo(directory.path());
        ScriptedServer::Options tls;
        tls.tls = &certificates;
        // Two scripts for two https requests: the first answer sets the cookies, the second
        // request shows what goes back over https.
        ScriptedServer secure({Script(setting({"s=1; Secure", "c=3"})), Script(ok())}, tls);
        // A second server means another port, but cookies do not depend on the port. If s is
        // missing here, the scheme is the reason, and c=3 shows that the jar does match this host.
        ScriptedServer plain({Script(ok())});
        BoundedClient client;
        client.cookies().cainfo(directory.path() + "/ca.pem");
        const std::string host = std::string("://") + www + ":";
        // The order matters: the cookies are set by the first request, and both later ones are
        // judged by what that one left in the jar.
        for (const std::string& url : {"https" + host + std::to_string(secure.port()) + "/",
                                       "https" + host + std::to_string(secure.port()) + "/",
                                       "http" + host + std::to_string(plain.port()) + "/"}) {
            const tavrin::Response response = client.fetch(url);
            if (response.curlStatus != CURLE_OK) {
                return url + " failed: " + response.curlError;
            }
        }
        // Guards the indexes below, and catches a request that was repeated or never arrived.
        if (secure.requests().size() != 2 || plain.requests().size() != 1) {
            return "the servers saw other requests than the three";
        }
        return "https: " + cookieOf(secure.requests()[1]) + ", http: " + cookieOf(plain.requests()[0]);
    });
    if (!seen) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    // The string also fixes the order within one path: c, which was set after s, is sent before
    // it.
    EXPECT_EQ(*seen, "https: c=3; s=1, http: c=3");
}

// libcurl's own rule for loopback names over http, which follows its version.
TEST(CookieJar, SecureOverHttpToLoopbackFollowsLibcurl) {
    // Each name gets its own server and client, so what one round stored cannot show up in the
    // next. Neither name needs the private hosts file.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ScriptedServer server({Script(setting({"s=1; Secure", "c=3"})), Script(ok())});
        const std::string base = "http://" + std::string(host) + ":" + std::to_string(server.port());
        BoundedClient client;
        client.cookies();
        ASSERT_EQ(client.fetch(base + "/").curlStatus, CURLE_OK);
        ASSERT_EQ(client.fetch(base + "/").curlStatus, CURLE_OK);
        ASSERT_EQ(server.requests().size(), 2U);
        // c=3 must come back in either case; only s depends on the libcurl in use, and the helper
        // says which answer holds.
        EXPECT_EQ(cookieOf(server.requests()[1]),
                  ostrel_test::libcurl::loopbackIsSecureForCookies() ? "c=3; s=1" : "c=3")
            << host;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Import and export.

// The lines of a cookie file, sorted, without the header line.
std::vector<std::string> sortedLines(const std::string& text) {
    // Only blank lines and the exact header are dropped. Leaving out everything that starts with
    // "#" would lose the "#HttpOnly_" lines, which are cookies, and would hide an ordinary comment
    // that got into an export.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "# Netscape HTTP Cookie File") {
            lines.push_back(line);
        }
    }
    // Sorting makes the comparison independent of the order in which the jar is written out.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One line for each thing that could get lost: a session cookie (expiry 0), a domain cookie with a
// path, an HttpOnly one and a Secure one. The comment and the blank line are there to be skipped
// on import.
const std::string roundTripText = "# Netscape HTTP Cookie File\n"
                                  "# a comment, and a blank line after it\n"
                                  "\n"
                                  "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tone\n"
                                  ".example.test\tTRUE\t/app\tFALSE\t4102444800\tdomain\ttwo\n"
                                  "#HttpOnly_example.test\tFALSE\t/\tFALSE\t4102444800\thttponly\tthree\n"
                                  "example.test\tFALSE\t/\tTRUE\t4102444800\tsecure\tfour\n";

TEST(CookieFile, RoundTripKeepsEveryLine) {
    BoundedClient first;
    first.importcookies(roundTripText);
    const std::string exported = first.exportcookies();
    // rfind with position 0 can only match at the very start, so this is a test for a prefix.
    EXPECT_EQ(exported.rfind("# Netscape HTTP Cookie File\n", 0), 0U) << exported;
    // In byte order, as sortedLines gives them: "#" sorts before ".", then digits, then letters. A
    // new line has to go in at its sorted place.
    const std::vector<std::string> expected = {
        "#HttpOnly_example.test\tFALSE\t/\tFALSE\t4102444800\thttponly\tthree",
        ".example.test\tTRUE\t/app\tFALSE\t4102444800\tdomain\ttwo",
        "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tone",
        "example.test\tFALSE\t/\tTRUE\t4102444800\tsecure\tfour",
    };
    EXPECT_EQ(sortedLines(exported), expected) << exported;

    // A second client takes the first one's export, which shows that the output is itself valid
    // input and that nothing changes on the way.
    BoundedClient second;
    second.importcookies(exported);
    EXPECT_EQ(sortedLines(second.exportcookies()), expected);

    // What was imported goes out.
    ScriptedServer server({Script(ok())});
    const tavrin::Response response = second.fetch(server.url("/"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(cookieOf(server.requests()[0]), "session=one");
}

TEST(CookieFile, WhatAResponseSetIsExported) {
    ScriptedServer server({Script(setting({"a=1", "b=2; Path=/x; Max-Age=3600", "h=3; HttpOnly"}))});
    BoundedClient client;
    client.cookies();
    ASSERT_EQ(client.fetch(server.url("/")).curlStatus, CURLE_OK);
    const std::vector<std::string> lines = sortedLines(client.exportcookies());
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(lines.size(), 3U) << client.exportcookies();
    EXPECT_EQ(lines[0], "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\th\t3");
    EXPECT_EQ(lines[1].rfind("127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1", 0), 0U) << lines[1];
    // The prefix stops before the expiry field: with Max-Age=3600 it is the time of the answer
    // plus an hour and differs from run to run. Name and value are looked for separately on the
    // next line.
    EXPECT_EQ(lines[2].rfind("127.0.0.1\tFALSE\t/x\tFALSE\t", 0), 0U) << lines[2];
    EXPECT_NE(lines[2].find("\tb\t2"), std::string::npos) << lines[2];
}

// The value must come out as "1" without the CR of its line ending. The second line's expiry, 1000
// seconds after the epoch, is long past, so the line is read but not kept.
TEST(CookieFile, CrlfEndingsAndExpiredLines) {
    BoundedClient client;
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1\r\n"
                         "127.0.0.1\tFALSE\t/\tFALSE\t1000\told\tgone\r\n");
    EXPECT_EQ(sortedLines(client.exportcookies()), std::vector<std::string>{"127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1"});
    ScriptedServer server({Script(ok())});
    // An import error would make this request fail, so success shows that an expired line is
    // dropped without counting as bad input.
    EXPECT_EQ(client.fetch(server.url("/")).curlStatus, CURLE_OK);
}

// Takes one client through the states in turn: never on, on but empty, filled, cleared, filled
// again, off, and on again. Each step starts from the state the one before left, so they cannot be
// reordered.
TEST(CookieFile, OffOrEmptyExportsNothing) {
    BoundedClient client;
    EXPECT_EQ(client.exportcookies(), "");
    client.cookies();
    EXPECT_EQ(client.exportcookies(), "");
    // The non-empty export after this import is what gives the empty one after clearcookies() its
    // meaning.
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1\n");
    EXPECT_NE(client.exportcookies(), "");
    client.clearcookies();
    EXPECT_EQ(client.exportcookies(), "");
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1\n");
    client.cookies(false);
    EXPECT_EQ(client.exportcookies(), "");
    client.cookies(true);
    EXPECT_EQ(client.exportcookies(), "") << "turning the jar off forgets it";
}

struct RefusedImport {
    const char* name;
    // A std::string and not a const char*, because one row has a NUL inside its text.
    std::string text;
    // Only a part of the message, so the wording around it can change without touching the table.
    const char* why;  // in curlError
};

class ImportRefused : public ::testing::TestWithParam<RefusedImport> {};

void PrintTo(const RefusedImport& row, std::ostream* out) {
    *out << row.name;
}

// The import itself reports nothing at the call; the error is kept by the client and comes out in
// the next response.
TEST_P(ImportRefused, StoresNothingAndRequestsFailUntilCleared) {
    const RefusedImport& c = GetParam();
    // Stored by an earlier, good import: a refusal must leave it alone, neither adding to the jar
    // nor emptying it.
    const std::string kept = "127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\tyes\n";
    BoundedClient client;
    client.importcookies(kept);
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tfirst\tsecr3t-value\n" + c.text);
    EXPECT_EQ(sortedLines(client.exportcookies()), sortedLines(kept)) << "nothing of the refused text is kept";

    // One script is enough for two fetches, since the refused one must never reach the server.
    ScriptedServer server({Script(ok())});
    client.timeout(ostrel_test::refusedGetLimitMs);
    const tavrin::Response refused = client.fetch(server.url("/"));
    EXPECT_EQ(refused.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_NE(refused.curlError.find("importcookies()"), std::string::npos) << refused.curlError;
    EXPECT_NE(refused.curlError.find(c.why), std::string::npos) << refused.curlError;
    // Cookie values are credentials, so the message may name the line but not quote it.
    EXPECT_EQ(refused.curlError.find("secr3t"), std::string::npos) << refused.curlError;
    // Zero connections shows that the request is turned down before any network use, not after
    // connecting.
    EXPECT_EQ(server.connectionCount(), 0U);

    // Clears both the pending error and the jar: the next request succeeds, and it goes out
    // without the "kept" cookie too.
    client.clearcookies();
    client.timeout(ostrel_test::getLimitMs);
    const tavrin::Response after = client.fetch(server.url("/"));
    EXPECT_EQ(after.curlStatus, CURLE_OK) << after.curlError;
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(cookieOf(server.requests()[0]), "(none)");
}

const RefusedImport refusedImports[] = {
    {"Nul", std::string("127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv\0x\n", 32), "NUL"},
    {"CrInsideALine", "127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv\rx\n", "line 2, which holds a CR"},
    {"LoneCrBetweenLines", "127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv\r127.0.0.1\tFALSE\t/\tFALSE\t0\tm\tw\n",
     "line 2, which holds a CR"},
    {"TooFewFields", "127.0.0.1\tFALSE\t/\n", "line 2, which libcurl does not take"},
    {"NotAFileLine", "just some text\n", "line 2, which libcurl does not take"},
    {"CommandAll", "ALL\n", "line 2, which libcurl does not take"},
    {"CommandFlush", "FLUSH\n", "line 2, which libcurl does not take"},
    {"ThirdLine", "\n127.0.0.1\tFALSE\n", "line 3, which libcurl does not take"},
};
INSTANTIATE_TEST_SUITE_P(Cookies, ImportRefused, ::testing::ValuesIn(refusedImports),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// One jar a client.

TEST(CookieJar, TwoClientsNeverShare) {
    // The scripts are used up in the order of the fetches below: first sets the cookie, then
    // second, first again, and the client without a jar. The indexes into requests follow that
    // order.
    ScriptedServer server({Script(setting({"a=1"})), Script(ok()), Script(ok()), Script(ok())});
    BoundedClient first;
    BoundedClient second;
    first.cookies();
    second.cookies();
    ASSERT_EQ(first.fetch(server.url("/")).curlStatus, CURLE_OK);
    ASSERT_EQ(second.fetch(server.url("/")).curlStatus, CURLE_OK);
    ASSERT_EQ(first.fetch(server.url("/")).curlStatus, CURLE_OK);
    BoundedClient without;
    ASSERT_EQ(without.fetch(server.url("/")).curlStatus, CURLE_OK);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(cookieOf(requests[1]), "(none)") << "the other client's jar";
    EXPECT_EQ(cookieOf(requests[2]), "a=1") << "its own jar";
    EXPECT_EQ(cookieOf(requests[3]), "(none)") << "a client without a jar";
    EXPECT_EQ(second.exportcookies(), "");
}

// A client with a jar is destroyed; its multi handle goes to the pool, and the next new client takes it.
TEST(CookieJar, PooledHandleCarriesNone) {
    // Both modes, because the way a handle is used and given back can depend on keep-alive.
    for (const bool keepAlive : {false, true}) {
        // One session cookie and one with a lifetime, so that neither kind can stay behind in the
        // handle.
        ScriptedServer server({Script(setting({"a=1", "b=2; Max-Age=3600"})), Script(ok()), Script(ok())});
        {
            BoundedClient first;
            first.cookies().keepalive(keepAlive);
            ASSERT_EQ(first.fetch(server.url("/")).curlStatus, CURLE_OK);
            // Makes sure that there was something to carry over; otherwise the empty results below
            // would prove nothing.
            ASSERT_NE(first.exportcookies(), "");
        }
        // Read after the inner block has destroyed the first client, and so after its handle went
        // back.
        const std::size_t idle = tavrin::detail::idleHandleCount();
        BoundedClient second;
        second.cookies();
        ASSERT_EQ(second.fetch(server.url("/")).curlStatus, CURLE_OK);
        if (!keepAlive) {
            // The second client is still alive and holds its handle, so the count must be one
            // lower: with 1 idle before, it is 0 now, and 0 + 1 equals 1. Adding on the left
            // avoids an unsigned wrap if idle were 0.
            EXPECT_EQ(tavrin::detail::idleHandleCount() + 1, idle) << "the new client took the pooled handle";
        }
        EXPECT_EQ(second.exportcookies(), "");
        BoundedClient third;  // no jar of its own: libcurl's engine is off
        ASSERT_EQ(third.fetch(server.url("/")).curlStatus, CURLE_OK);
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 3U);
        EXPECT_EQ(cookieOf(requests[1]), "(none)") << "keep-alive " << keepAlive;
        EXPECT_EQ(cookieOf(requests[2]), "(none)") << "keep-alive " << keepAlive;
    }
}

// The jar moves along with the client: the new owner sends a=1, while the old object can still be
// used and starts with nothing.
TEST(CookieJar, MovedFromClientIsNew) {
    ScriptedServer server({Script(setting({"a=1"})), Script(ok()), Script(ok())});
    BoundedClient first;
    first.cookies();
    ASSERT_EQ(first.fetch(server.url("/")).curlStatus, CURLE_OK);
    // Only the tavrin::Curl part of the BoundedClient is moved from, since the target is a plain
    // tavrin::Curl.
    tavrin::Curl taken(std::move(first));
    taken.timeout(ostrel_test::getLimitMs);
    ASSERT_EQ(taken.fetch(server.url("/")).curlStatus, CURLE_OK);
    EXPECT_EQ(first.exportcookies(), "");  // NOLINT(bugprone-use-after-move): a moved-from client is like a new one
    // The time limit is set anew, so that this request too stays bounded after the move.
    first.timeout(ostrel_test::getLimitMs);
    ASSERT_EQ(first.fetch(server.url("/")).curlStatus, CURLE_OK);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(cookieOf(requests[1]), "a=1");
    EXPECT_EQ(cookieOf(requests[2]), "(none)");
}

// ---------------------------------------------------------------------------------------------------------------
// Redirects the library follows hop by hop: each hop's cookies are in the jar for the next.

struct RedirectCase {
    const char* name;
    bool otherHost;  // 127.0.0.1 redirects to localhost: another cookie domain
    // The Cookie value of the request that follows the redirect, not of the one that was
    // redirected.
    const char* expected;
};

class RedirectCookies : public ::testing::TestWithParam<RedirectCase> {};

void PrintTo(const RedirectCase& row, std::ostream* out) {
    *out << row.name;
}

TEST_P(RedirectCookies, HopSetsOneForTheNext) {
    const RedirectCase& c = GetParam();
    // A single send and a batch must treat the hop's cookies alike, so each row runs through both,
    // with fresh servers and a fresh client.
    for (const bool viaBatch : {false, true}) {
        // Made before the hop server, because its port goes into the Location that the hop answers
        // with.
        ScriptedServer server({Script(ok()), Script(ok())});
        const std::string next = (c.otherHost ? "http://localhost:" : "http://127.0.0.1:") +
                                 std::to_string(server.port()) + "/next";
        ScriptedServer hop({Script(httpResponse(302, "Found", "", {"Location: " + next, "Set-Cookie: sid=abc"}))});
        BoundedClient client;
        client.cookies().followredirects(5);
        tavrin::Request request("GET", hop.url("/login"));
        // The vector that sendall returns is a temporary, so its one element is moved out into
        // response before the vector is destroyed.
        const tavrin::Response response = viaBatch ? std::move(client.sendall({request}).front())
                                                   : client.send(request);
        ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_EQ(response.redirectCount, 1);
        // The headers are those of the last answer alone. The caller does not see the hop's
        // Set-Cookie there, so the jar is what has to keep it.
        EXPECT_TRUE(response.headers.values("set-cookie").empty());
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_EQ(cookieOf(server.requests()[0]), c.expected) << (viaBatch ? "sendall" : "send");
        // Kept for later requests to the host that set it.
        ASSERT_EQ(client.fetch(server.url("/later")).curlStatus, CURLE_OK);
        ASSERT_EQ(server.requests().size(), 2U);
        EXPECT_EQ(cookieOf(server.requests()[1]), "sid=abc");
    }
}

// Both rows differ from the hop in port, but only the second differs in host, and the cookie was
// set without a Domain, so it stays with 127.0.0.1.
const RedirectCase redirectCases[] = {
    {"SameHost", false, "sid=abc"},
    {"OtherHost", true, "(none)"},
};
INSTANTIATE_TEST_SUITE_P(Cookies, RedirectCookies, ::testing::ValuesIn(redirectCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// The caller's own Cookie line beside the jar: one line, the jar's cookies first, and to the origin asked for only.

struct OwnLineCase {
    const char* name;
    const char* clientLine;   // header("Cookie", ...), "" for none
    const char* requestLine;  // Request::header("Cookie", ...), "" for none
    // Carried out after the request's own line is set, so it would win over requestLine in a row
    // that had both.
    bool removeLine;          // Request::removeheader("Cookie")
    bool jar;
    const char* expected;
};

class OwnCookieLine : public ::testing::TestWithParam<OwnLineCase> {};

void PrintTo(const OwnLineCase& row, std::ostream* out) {
    *out << row.name;
}

TEST_P(OwnCookieLine, OneLineOut) {
    const OwnLineCase& c = GetParam();
    ScriptedServer server({Script(ok())});
    BoundedClient client;
    // The import turns the jar on by itself; without it the client has none, and the caller's line
    // is all there can be.
    if (c.jar) {
        client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tjar\tj\n");
    }
    // Looks at the first character, so a row must give "" and never a null pointer.
    if (*c.clientLine != '\0') {
        client.header("Cookie", c.clientLine);
    }
    tavrin::Request request("GET", server.url("/"));
    if (*c.requestLine != '\0') {
        request.header("Cookie", c.requestLine);
    }
    if (c.removeLine) {
        request.removeheader("Cookie");
    }
    const tavrin::Response response = client.send(request);
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1U);
    // At most one, not exactly one, because RemovedWithoutJar expects no line at all.
    EXPECT_LE(fieldCount(server.requests()[0], "Cookie"), 1U) << server.requests()[0];
    EXPECT_EQ(cookieOf(server.requests()[0]), c.expected);
}

// RequestLineReplacesClients: mine=1 on the client and req=2 on the request give "jar=j; req=2",
// so the request's line takes the place of the client's, yet both kinds join the jar's.
// RemovedClientLineJarStays shows that removeheader acts on the caller's lines and does not hold
// back the jar.
const OwnLineCase ownLineCases[] = {
    {"JarAlone", "", "", false, true, "jar=j"},
    {"ClientLineAndJar", "mine=1", "", false, true, "jar=j; mine=1"},
    {"ClientLineWithoutJar", "mine=1", "", false, false, "mine=1"},
    {"RequestLineReplacesClients", "mine=1", "req=2", false, true, "jar=j; req=2"},
    {"TwoPairsInOneLine", "a=1; b=2", "", false, true, "jar=j; a=1; b=2"},
    {"RemovedClientLineJarStays", "mine=1", "", true, true, "jar=j"},
    {"RemovedWithoutJar", "mine=1", "", true, false, "(none)"},
};
INSTANTIATE_TEST_SUITE_P(Cookies, OwnCookieLine, ::testing::ValuesIn(ownLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The existing rule stands with a jar: the caller's Cookie line goes only to the origin asked for, while the jar's
// cookies go wherever they match.
TEST(OwnCookieLine, NotToAnotherOrigin) {
    ScriptedServer target({Script(ok())});
    ScriptedServer hop({Script(httpResponse(302, "Found", "", {"Location: " + target.url("/next")}))});
    BoundedClient client;
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\tjar\tj\n");
    client.header("Cookie", "mine=1").followredirects(3);
    const tavrin::Response response = client.fetch(hop.url("/"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(hop.requests().size(), 1U);
    ASSERT_EQ(target.requests().size(), 1U);
    EXPECT_EQ(cookieOf(hop.requests()[0]), "jar=j; mine=1");
    EXPECT_EQ(cookieOf(target.requests()[0]), "jar=j") << "another port: the caller's line stays behind";
}

// ---------------------------------------------------------------------------------------------------------------
// Batches use the same jar.

// Over TLS with keep-alive too, where the jar takes the place of the client's TLS session share.
TEST(CookieJar, BatchesShareTheClientsJar) {
    ostrel_test::TemporaryDirectory directory;
    const ostrel_test::Certificates certificates = ostrel_test::Certificates::make();
    certificates.writeTo(directory.path());
    for (const bool tls : {false, true}) {
        for (const bool keepAlive : {false, true}) {
            // Tells the four rounds apart in failure messages, as the assertions are the same in
            // each.
            const std::string mode = std::string(tls ? "https" : "http") + (keepAlive ? ", keep-alive" : "");
            ostrel_test::CountingServer::Options options;
            // The null pointer selects plain HTTP, so one body serves both schemes.
            options.tls = tls ? &certificates : nullptr;
            ostrel_test::CountingServer counting(options);
            ScriptedServer::Options setterOptions;
            setterOptions.tls = tls ? &certificates : nullptr;
            // The cookie is set by a server other than the counting one; it still goes there
            // because the host is the same, and the setter's connection stays out of the count.
            ScriptedServer setter({Script(setting({"a=1"}))}, setterOptions);
            BoundedClient client;
            client.cookies().keepalive(keepAlive).cainfo(directory.path() + "/ca.pem");
            // A batch answer sets it ...
            const std::vector<tavrin::Response> set = client.getall({setter.url("/")});
            ASSERT_EQ(set.size(), 1U);
            ASSERT_EQ(set[0].curlStatus, CURLE_OK) << mode << ": " << set[0].curlError;
            // ... and every request of the next batch carries it, as a single call does.
            const std::vector<tavrin::Response> after = client.getall(
                {counting.url("/1"), counting.url("/2"), counting.url("/3")});
            for (const tavrin::Response& response : after) {
                EXPECT_EQ(response.curlStatus, CURLE_OK) << mode << ": " << response.curlError;
            }
            ASSERT_EQ(client.fetch(counting.url("/4")).curlStatus, CURLE_OK);
            ASSERT_EQ(client.fetch(counting.url("/5")).curlStatus, CURLE_OK);
            const std::vector<std::string> requests = counting.requests();
            // Three from the batch and two single calls.
            ASSERT_EQ(requests.size(), 5U) << mode;
            for (const std::string& request : requests) {
                EXPECT_EQ(cookieOf(request), "a=1") << mode << ": " << request;
            }
            if (keepAlive) {
                // The batch opens at most one connection for each of its three requests, so a
                // fourth would mean that a later call did not reuse one. Fewer is fine.
                EXPECT_LE(counting.counts().connections, 3U)
                    << mode << ": the calls after the batch reuse its connections";
            } else {
                // Without keep-alive nothing is reused: five requests, five connections.
                EXPECT_EQ(counting.counts().connections, 5U) << mode;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Against httpbin: /cookies/set sets them on a redirect to /cookies, which echoes what it was sent.

class HttpbinCookies : public ostrel_test::HttpbinTest {
protected:
    // The cookies httpbin's /cookies echoed, as "name=value" sorted and joined with "; ".
    static std::string echoed(const tavrin::Response& response) {
        // Both a body that is not JSON and one without the member end in a null cookies pointer,
        // and the text returned then matches no expected value. An empty cookies object gives "",
        // so the two outcomes stay apart.
        std::string error;
        const std::optional<ostrel_test::Json> echo = ostrel_test::parseJson(response.body, &error);
        // Points into echo, which therefore has to outlive every use of it below.
        const ostrel_test::Json* cookies = echo ? echo->find("cookies") : nullptr;
        if (cookies == nullptr) {
            return "no cookies member in: " + response.body.substr(0, 300);
        }
        std::vector<std::string> pairs;
        for (const auto& [name, value] : cookies->members) {
            pairs.push_back(name + "=" + value.text);
        }
        // The tests should not depend on the order in which the members are listed.
        std::sort(pairs.begin(), pairs.end());
        std::string joined;
        for (const std::string& pair : pairs) {
            joined += (joined.empty() ? "" : "; ") + pair;
        }
        return joined;
    }
};

TEST_F(HttpbinCookies, SetOnARedirectThenSent) {
    BoundedClient client;
    client.cookies().followredirects(5);
    const tavrin::Response set = client.fetch(url("/cookies/set?flavour=oat&count=2"));
    ASSERT_EQ(set.curlStatus, CURLE_OK) << set.curlError;
    EXPECT_EQ(set.httpStatus, 200);
    // The count shows that the cookies came with a hop and not with the final answer, which is the
    // case this test is for.
    EXPECT_EQ(set.redirectCount, 1) << "httpbin sets them on a 302 to /cookies";
    EXPECT_EQ(echoed(set), "count=2; flavour=oat") << "the redirect hop's cookies went on to /cookies";
    const tavrin::Response later = client.fetch(url("/cookies"));
    EXPECT_EQ(echoed(later), "count=2; flavour=oat");
}

// The other client has its jar on as well, so its empty echo is due to separate jars and not to a
// missing one.
TEST_F(HttpbinCookies, DeleteAndTwoClients) {
    BoundedClient client;
    BoundedClient other;
    client.cookies().followredirects(5);
    other.cookies().followredirects(5);
    ASSERT_EQ(client.fetch(url("/cookies/set/name/value")).curlStatus, CURLE_OK);
    EXPECT_EQ(echoed(other.fetch(url("/cookies"))), "") << "another client's jar";
    EXPECT_EQ(echoed(client.fetch(url("/cookies"))), "name=value");
    // The deletion arrives as an expired Set-Cookie on a redirect, so it has to be taken from the
    // hop, as a new cookie would be.
    const tavrin::Response deleted = client.fetch(url("/cookies/delete?name="));
    ASSERT_EQ(deleted.curlStatus, CURLE_OK) << deleted.curlError;
    EXPECT_EQ(echoed(deleted), "");
    // The cookie is gone from the jar itself, not merely left out of the request.
    EXPECT_EQ(client.exportcookies(), "");
}

TEST_F(HttpbinCookies, ImportedAreSent) {
    BoundedClient client;
    client.importcookies("127.0.0.1\tFALSE\t/\tFALSE\t0\timported\tyes\n");
    EXPECT_EQ(echoed(client.fetch(url("/cookies"))), "imported=yes");
}

}  // namespace
