// SPDX-License-Identifier: MIT
// Promises that only probing from outside shows broken: no process-wide signal changes, no silently dropped
// setting, a time limit that bounds a hung name lookup, HTTP/2 header blocks larger than libcurl's default
// receive buffer, and long header lists.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "h2_server.h"
#include "hung_lookup.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::H2Server;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void noteSigpipe(int) {}

// The disposition of SIGPIPE, put back as it was when the test ends.
class SigpipeDisposition {
public:
    SigpipeDisposition() { ::sigaction(SIGPIPE, nullptr, &saved_); }
    ~SigpipeDisposition() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    static void (*current())(int) {
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler;
    }

private:
    struct sigaction saved_ {};
};

// libcurl saves SIGPIPE's disposition when a transfer starts and puts it back when it ends, unless told not
// to: whatever another thread installed in between is lost.
TEST(Probing, SignalHandlerInstalledByAnotherThreadDuringAGetStaysInstalled) {
    SigpipeDisposition restoreAtEnd;
    std::atomic<bool> installed{false};
    // The server answers once the other thread has installed its handler: the get is under way all that time.
    ScriptedServer server(
        {Script().waitFor([&installed] { return installed.load(); }, 10s).send(httpResponse(200, "OK", "late"))});
    std::atomic<bool> getReturned{false};
    std::atomic<bool> installedDuringGet{false};
    std::thread other([&] {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (server.requests().empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        struct sigaction mine {};
        mine.sa_handler = noteSigpipe;
        sigemptyset(&mine.sa_mask);
        ::sigaction(SIGPIPE, &mine, nullptr);
        installedDuringGet = !getReturned && !server.requests().empty();
        installed = true;
    });
    Curl client;
    const std::string body = client.timeout(ostrel_test::getLimitMs).get(server.url());
    getReturned = true;
    other.join();
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(body, "late");
    ASSERT_TRUE(installedDuringGet) << "the handler was not installed while the get was under way";
    EXPECT_EQ(SigpipeDisposition::current(), &noteSigpipe);
}

// A handle on which libcurl's own verdict on an option can be asked for.
CURLcode libcurlVerdict(const std::function<CURLcode(CURL*)>& setOption) {
    CURL* probe = curl_easy_init();
    const CURLcode verdict = setOption(probe);
    curl_easy_cleanup(probe);
    return verdict;
}

struct RefusedSetting {
    const char* name;
    std::function<void(Curl&)> configure;
    std::function<void(Curl&)> undo;
    CURLcode expected;       // libcurl's code; CURLE_OK when this libcurl accepts the setting
    const char* optionName;  // named in curlError when the refusal is libcurl's at setopt time
};

std::vector<RefusedSetting> refusedSettings() {
    static const std::string longAgent(8000001, 'u');
    return {
        {"user agent over libcurl's 8,000,000 bytes", [](Curl& client) { client.useragent(longAgent); },
         [](Curl& client) { client.clearuseragent(); },
         libcurlVerdict([](CURL* probe) { return curl_easy_setopt(probe, CURLOPT_USERAGENT, longAgent.c_str()); }),
         "CURLOPT_USERAGENT"},
        {"HTTP/3 only on a libcurl without HTTP/3", [](Curl& client) { client.httpv(http_version::http3_only); },
         [](Curl& client) { client.httpv(http_version::default_version); }, libcurlVerdict([](CURL* probe) {
             return curl_easy_setopt(probe, CURLOPT_HTTP_VERSION, static_cast<long>(http_version::http3_only));
         }),
         "CURLOPT_HTTP_VERSION"},
    };
}

// A refused setting fails the get with libcurl's code before any connection, and the rest is as for any failed
// get: the earlier httpStatus stays, the body is empty. Once the setting is undone the client works again.
TEST(Probing, RefusedSettingFailsTheGetAndSendsNothing) {
    for (const RefusedSetting& setting : refusedSettings()) {
        SCOPED_TRACE(setting.name);
        if (setting.expected == CURLE_OK) {
            std::cout << "[ SKIPPED  ] " << setting.name << ": this libcurl accepts it\n";
            continue;
        }
        ScriptedServer earlier({httpResponse(200, "OK", "earlier")});
        ScriptedServer server({httpResponse(200, "OK", "must not be fetched"), httpResponse(200, "OK", "again")});
        Curl client;
        client.timeout(ostrel_test::getLimitMs);
        ASSERT_EQ(client.get(earlier.url()), "earlier");
        setting.configure(client);
        EXPECT_EQ(client.get(server.url()), "");
        EXPECT_EQ(client.curlStatus, setting.expected);
        EXPECT_TRUE(contains(client.curlError, setting.optionName)) << client.curlError;
        EXPECT_TRUE(contains(client.curlError, curl_easy_strerror(setting.expected))) << client.curlError;
        EXPECT_EQ(client.httpStatus, 200);
        EXPECT_EQ(server.connectionCount(), 0u);

        setting.undo(client);
        EXPECT_EQ(client.get(server.url()), "must not be fetched");  // the first script: nothing came before
        EXPECT_EQ(client.curlStatus, CURLE_OK);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(contains(server.requests()[0], "User-Agent"));
    }
}

// Long request header lines go out whole or not at all. libcurl takes the header list as it is and refuses a
// request head over its limit (requestHeadLimit) only when it builds it, after connecting: tooLargeCode(), and not
// one byte is sent. From 8.13 it would also leave out, without a word, a line whose name or value passes 300 KiB
// (requestFieldPartLimit); the client refuses such a line itself, before any connection.
struct LongLines {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
};

enum class Fate { sentWhole, refusedByTheClient, refusedByLibcurl };

Fate fateOf(const LongLines& row, const std::string& request) {
    const std::size_t partLimit = ostrel_test::libcurl::requestFieldPartLimit();
    for (const auto& [key, value] : row.lines) {
        if (partLimit > 0 && (key.size() > partLimit || value.size() + 1 > partLimit)) {  // " value"
            return Fate::refusedByTheClient;
        }
    }
    return request.size() > ostrel_test::libcurl::requestHeadLimit() ? Fate::refusedByLibcurl : Fate::sentWhole;
}

TEST(Probing, LongHeaderLinesGoOutWholeOrNotAtAll) {
    constexpr std::size_t kib300 = 300 * 1024;
    const std::string big(280 * 1024, 'h');
    const LongLines rows[] = {
        {"value at libcurl 8.13's limit", {{"X-Long", std::string(kib300 - 1, 'v')}}},
        {"value a byte over it", {{"X-Long", std::string(kib300, 'v')}}},
        {"key a byte over it", {{std::string(kib300 + 1, 'k'), "v"}}},
        {"value over libcurl's request head limit", {{"X-Long", std::string(1100000, 'h')}}},
        {"four lines under 300 KiB each, over 1 MiB together", {{"A", big}, {"B", big}, {"C", big}, {"D", big}}},
    };
    for (const LongLines& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server({httpResponse(200, "OK", "sent")});
        Curl client;
        std::string callerLines;
        for (const auto& [key, value] : row.lines) {
            client.header(key, value);
            callerLines += key + ": " + value + "\r\n";
        }
        const std::string request = ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/", callerLines);
        const std::string body = client.timeout(ostrel_test::getLimitMs).get(server.url());
        switch (fateOf(row, request)) {
        case Fate::sentWhole: {
            EXPECT_EQ(body, "sent");
            EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
            const std::vector<std::string> requests = server.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_TRUE(requests[0] == request) << "the request went out changed: " << requests[0].size() << " bytes";
            break;
        }
        case Fate::refusedByTheClient:
            EXPECT_EQ(body, "");
            EXPECT_EQ(client.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
            EXPECT_EQ(client.curlError, std::string("header() refused a ") +
                                            (row.lines[0].first.size() > kib300 ? "key" : "value") +
                                            " longer than the 307200 bytes libcurl sends; clearheader() lifts it");
            EXPECT_EQ(server.connectionCount(), 0u);
            break;
        case Fate::refusedByLibcurl:
            EXPECT_EQ(body, "");
            EXPECT_EQ(client.curlStatus, ostrel_test::libcurl::tooLargeCode()) << client.curlError;
            EXPECT_FALSE(client.curlError.empty());
            EXPECT_EQ(client.httpStatus, 0);
            ASSERT_TRUE(server.waitUntilServed(server.connectionCount(), 10s));
            for (const std::string& arrived : server.requests()) {
                EXPECT_EQ(arrived.size(), 0u) << "bytes reached the server";
            }
            break;
        }
    }
}

// The same for a request's own lines, which the client adds to libcurl's list for that request: a content type,
// a Request::header() line. On 8.13 and later one longer than 300 KiB would be left out, and the request fails
// before anything is sent; before, the line goes out whole (or, past libcurl 7.74's 128 KiB request head, the
// request fails with nothing sent).
TEST(Probing, LongLinesOfARequestGoOutWholeOrNotAtAll) {
    const std::string big(300 * 1024, 't');
    const struct {
        const char* name;
        std::function<tavrin::Response(Curl&, const std::string&)> call;
        std::string line;  // as it goes out
    } rows[] = {
        {"content type", [&](Curl& c, const std::string& url) { return c.post(url, "body", big); },
         "Content-Type: " + big},
        {"a line of the request's own",
         [&](Curl& c, const std::string& url) {
             tavrin::Request request("GET", url);
             request.header("X-Own", big);
             return c.send(request);
         },
         "X-Own: " + big},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server({httpResponse(200, "OK", "sent")});
        Curl client;
        client.timeout(ostrel_test::getLimitMs);
        const tavrin::Response response = row.call(client, server.url());
        if (ostrel_test::libcurl::requestFieldPartLimit() > 0) {
            EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
            EXPECT_EQ(response.curlError,
                      "a header line is longer than the 307200 bytes libcurl sends; nothing was sent");
            EXPECT_EQ(server.connectionCount(), 0u);
        } else if (row.line.size() > ostrel_test::libcurl::requestHeadLimit()) {
            EXPECT_EQ(response.curlStatus, ostrel_test::libcurl::tooLargeCode()) << response.curlError;
            ASSERT_TRUE(server.waitUntilServed(server.connectionCount(), 10s));
            for (const std::string& arrived : server.requests()) {
                EXPECT_EQ(arrived.size(), 0u) << "bytes reached the server";
            }
        } else {
            EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
            EXPECT_EQ(response.body, "sent");
            const std::vector<std::string> requests = server.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_TRUE(contains(requests[0], "\r\n" + row.line + "\r\n")) << "the line went out changed";
        }
    }
}

// The one refusal kept quiet: http3 on a libcurl without HTTP/3 is libcurl's default instead, over cleartext and
// over TLS. (libcurl 7.74 takes the setting and then fails the transfer, so the library must not hand it on.)
TEST(Probing, Http3WithoutHttp3InLibcurlFallsBackToTheDefault) {
    if (ostrel_test::libcurl::hasHttp3()) {
        GTEST_SKIP() << "this libcurl has HTTP/3";
    }
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ScriptedServer::Options options;
        options.tls = tls ? &ostrel_test::sharedCertificates() : nullptr;
        ScriptedServer server({httpResponse(200, "OK", "fell back")}, options);
        Curl client;
        client.timeout(ostrel_test::getLimitMs).httpv(http_version::http3);
        if (tls) {
            client.sslverifyoff();
        }
        EXPECT_EQ(client.get(server.url()), "fell back");
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        EXPECT_EQ(client.httpStatus, 200);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(contains(server.requests()[0], "GET / HTTP/1.1\r\n"));
    }
}

// On a libcurl with HTTP/3 (Debian 13's) the same settings are libcurl's to carry out: http3 tries QUIC and, with
// no QUIC server there, goes on over TCP; http3_only sends nothing over TCP and fails (over cleartext at once: HTTP/3
// is for https alone).
TEST(Probing, Http3OnALibcurlWithHttp3FallsBackAndHttp3OnlyDoesNot) {
    if (!ostrel_test::libcurl::hasHttp3()) {
        GTEST_SKIP() << "this libcurl has no HTTP/3";
    }
    for (const bool tls : {false, true}) {
        for (const http_version version : {http_version::http3, http_version::http3_only}) {
            const bool only = version == http_version::http3_only;
            SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + (only ? "http3_only" : "http3"));
            ScriptedServer::Options options;
            options.tls = tls ? &ostrel_test::sharedCertificates() : nullptr;
            ScriptedServer server({httpResponse(200, "OK", "over tcp")}, options);
            Curl client;
            client.timeout(ostrel_test::getLimitMs).httpv(version);
            if (tls) {
                client.sslverifyoff();
            }
            const tavrin::Response response = client.fetch(server.url());
            if (only) {
                EXPECT_NE(response.curlStatus, CURLE_OK);
                EXPECT_FALSE(response.curlError.empty());
                EXPECT_EQ(response.body, "");
                EXPECT_EQ(server.connectionCount(), 0u) << "a TCP connection was made";
            } else {
                EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
                EXPECT_EQ(response.body, "over tcp");
                EXPECT_EQ(response.httpVersion, http_version::http1_1);
                EXPECT_EQ(server.requests().size(), 1u);
            }
        }
    }
}

// libcurl cleans a handle up only once its resolver thread has finished, and a lookup the name server never
// answers takes the resolver's full 2 x 5 s; the time limit must end the get all the same.
TEST(Probing, TimeLimitBoundsANameLookupThatNeverAnswers) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!ostrel_test::libcurl::boundsHungLookups()) {
        GTEST_SKIP() << "libcurl " << info->version
                     << " has no CURLOPT_QUICK_EXIT: there a hung name lookup can outlast the time limit";
    }
    if ((info->features & CURL_VERSION_ASYNCHDNS) == 0) {
        GTEST_SKIP() << "libcurl " << info->version << " resolves names synchronously";
    }
    std::string whyNot;
    const auto outcome = ostrel_test::withSilentNameServer(
        [] {
            // libcurl's first-use initialisation is no part of the get: under valgrind it takes seconds.
            curl_global_init(CURL_GLOBAL_DEFAULT);
            Curl client;
            const auto started = std::chrono::steady_clock::now();
            const std::string body = client.timeout(200).get("http://ostrel-hung-lookup.test/");
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    started);
            return std::to_string(client.curlStatus) + " " + std::to_string(took.count()) + " [" + body + "]";
        },
        &whyNot);
    if (!outcome) {
        GTEST_SKIP() << "this system does not allow private network and mount namespaces: " << whyNot;
    }
    std::istringstream fields(*outcome);
    int status = -1;
    long tookMs = -1;
    std::string body;
    fields >> status >> tookMs >> body;
    EXPECT_EQ(status, CURLE_OPERATION_TIMEDOUT) << *outcome;
    EXPECT_EQ(body, "[]");
    // Far more than a healthy get takes here, valgrind and a loaded machine included, and less than the 10 s the
    // resolver would hold it.
    EXPECT_LT(tookMs, 6000) << "the lookup held the get past its 200 ms limit";
    std::cout << "[   INFO   ] a 200 ms limit on a hung lookup returned after " << tookMs << " ms\n";
}

struct LargeHeaderBlock {
    const char* name;
    bool tls;
    std::size_t fields;
};

// libcurl 7.88 and 8.0 with their default 16 KiB receive buffer read an HTTP/2 header block that decodes to more
// than that (700 fields of "x-field-00000: vvvvvvv\r\n" do), and then the body, and then wait for more until the
// time limit; the client's larger buffer is what completes it there. 7.87 and 8.1 read it whatever the buffer.
// 600 fields decode to 14,400 bytes and complete either way; 4000 (96,000 bytes) stay under libcurl's own limits
// on response headers.
TEST(Probing, Http2ResponseWithALargeHeaderBlockCompletes) {
    const LargeHeaderBlock cases[] = {
        {"cleartext, prior knowledge, 600 fields", false, 600},
        {"cleartext, prior knowledge, 1000 fields", false, 1000},
        {"TLS, ALPN h2, 600 fields", true, 600},
        {"TLS, ALPN h2, 1000 fields", true, 1000},
        {"TLS, ALPN h2, 4000 fields", true, 4000},
    };
    SCOPED_TRACE(ostrel_test::libcurl::stallsOnLargeHttp2HeaderBlocks()
                     ? "the client's buffer is what serves here"
                     : "libcurl reads the block whatever its buffer");
    for (const LargeHeaderBlock& block : cases) {
        SCOPED_TRACE(block.name);
        H2Server::Options options;
        options.tls = block.tls ? &ostrel_test::sharedCertificates() : nullptr;
        options.headers = ostrel_test::numberedFields(block.fields);
        options.body = "done";
        H2Server server(options);
        Curl client;
        client.timeout(ostrel_test::getLimitMs);
        if (block.tls) {
            client.sslverifyoff();
        } else {
            client.httpv(http_version::http2_prior_knowledge);
        }
        EXPECT_EQ(client.get(server.url()), "done");
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;  // a stall ends at the time limit instead
        EXPECT_EQ(client.httpStatus, 200);
        EXPECT_EQ(server.requestCount(), 1u);  // spoken as HTTP/2: the server understands nothing else
        std::size_t stored = 0;
        for (const auto& [name, value] : options.headers) {
            const auto found = client.responseHeader.find(name);
            stored += found != client.responseHeader.end() && found->second == value + "\r\n" ? 1 : 0;
        }
        EXPECT_EQ(stored, block.fields);
    }
}

// Every line goes out once, in the order added: 10,000 of them, a request head of 89 KB, which libcurl 7.74's
// 128 KiB limit allows. (The list of 100,000 is checked where its appends are watched.)
TEST(Probing, TenThousandHeaderLinesGoOutInOrder) {
    constexpr int lines = 10000;
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    Curl client;
    for (int index = 0; index < lines; ++index) {
        client.header("x", std::to_string(index));
    }
    EXPECT_EQ(client.timeout(ostrel_test::getLimitMs).get(server.url()), "ok");
    ASSERT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    std::istringstream request(server.requests()[0]);
    int next = 0;
    bool inOrder = true;
    for (std::string line; std::getline(request, line);) {
        if (line.rfind("x: ", 0) == 0) {
            inOrder = inOrder && line == "x: " + std::to_string(next) + "\r";
            ++next;
        }
    }
    EXPECT_EQ(next, lines);
    EXPECT_TRUE(inOrder);
}

}  // namespace
