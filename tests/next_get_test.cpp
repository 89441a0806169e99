// SPDX-License-Identifier: MIT
// What one get leaves for the next on the same client: nothing. After any failed or stopped get the next http and
// https gets succeed, and after a success every response libcurl refuses or treats specially gets the verdict a
// fresh libcurl handle gives it. libcurl 7.88 carries state over on a handle reset between transfers (a refused
// CURLOPT_BUFFERSIZE after a failure before connecting; a folded header line unfolded into the last transfer's
// freed header), so a client that reused one easy handle failed both.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "plain_libcurl.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::CountingServer;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
namespace libcurl = ostrel_test::libcurl;
using tavrin::http_version;
using Headers = std::map<std::string, std::string>;
using namespace std::chrono_literals;

namespace {

using ostrel_test::getLimitMs;

// A CA made for this run, a server certificate it signed, and one from a CA nobody trusts.
struct Trust {
    ostrel_test::CertificateAuthority ca{"ostrel next-get test CA"};
    ostrel_test::Certificates server = ca.issue();
    ostrel_test::Certificates stranger = ostrel_test::CertificateAuthority("ostrel next-get stranger CA").issue();
    ostrel_test::TemporaryDirectory directory;
    std::string caFile = directory.path() + "/ca.pem";
    Trust() { std::ofstream(caFile) << ca.pem(); }
};

const Trust& trust() {
    static const Trust made;
    return made;
}

ScriptedServer::Options tlsWith(const ostrel_test::Certificates& certificates) {
    ScriptedServer::Options options;
    options.tls = &certificates;
    return options;
}

// What one get left on the client.
struct Result {
    CURLcode code = CURLE_OK;
    std::string error;
    std::string body;
    long httpStatus = 0;
    Headers headers;
};

// One get on the client, with only this response's headers.
Result outcomeOf(Curl& client, const std::string& url) {
    client.responseHeader.clear();
    Result result;
    result.body = client.get(url);
    result.code = client.curlStatus;
    result.error = client.curlError;
    result.httpStatus = client.httpStatus;
    result.headers = client.responseHeader;
    return result;
}

// Results cross from a forked child as text: each field as its length, a colon, and its bytes.
void put(std::string& out, const std::string& field) {
    out += std::to_string(field.size()) + ":" + field;
}

// The next field from at, or nullopt (and at left alone) where what is there is no field of put()'s.
std::optional<std::string> take(const std::string& in, std::size_t& at) {
    const std::size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 9 ||
        in.find_first_not_of("0123456789", at) != colon) {
        return std::nullopt;
    }
    const std::size_t size = std::stoul(in.substr(at, colon - at));  // nine digits at most: never out of range
    if (size > in.size() - colon - 1) {
        return std::nullopt;
    }
    at = colon + 1 + size;
    return in.substr(colon + 1, size);
}

// A field that holds a number, or nullopt.
std::optional<long> takeNumber(const std::string& in, std::size_t& at) {
    const std::optional<std::string> text = take(in, at);
    if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stol(*text);  // nine digits at most: never out of range
}

std::string encode(const std::vector<Result>& results) {
    std::string out;
    put(out, std::to_string(results.size()));
    for (const Result& result : results) {
        put(out, std::to_string(result.code));
        put(out, result.error);
        put(out, result.body);
        put(out, std::to_string(result.httpStatus));
        put(out, std::to_string(result.headers.size()));
        for (const auto& [name, value] : result.headers) {
            put(out, name);
            put(out, value);
        }
    }
    return out;
}

// What encode() made, or nothing (the case failed, with what came instead) where the child reported otherwise: a
// child that failed says why in words of its own.
std::vector<Result> decode(const std::string& in) {
    std::size_t at = 0;
    std::vector<Result> results;
    const auto failed = [&] {
        ADD_FAILURE() << "the forked child's report is not one of results: " << in;
        return std::vector<Result>();
    };
    const std::optional<long> count = takeNumber(in, at);
    if (!count) {
        return failed();
    }
    for (long index = 0; index < *count; ++index) {
        Result result;
        const std::optional<long> code = takeNumber(in, at);
        const std::optional<std::string> error = take(in, at);
        const std::optional<std::string> body = take(in, at);
        const std::optional<long> status = takeNumber(in, at);
        const std::optional<long> fields = takeNumber(in, at);
        if (!code || !error || !body || !status || !fields) {
            return failed();
        }
        result.code = static_cast<CURLcode>(*code);
        result.error = *error;
        result.body = *body;
        result.httpStatus = *status;
        for (long field = 0; field < *fields; ++field) {
            std::optional<std::string> name = take(in, at);
            std::optional<std::string> value = take(in, at);
            if (!name || !value) {
                return failed();
            }
            result.headers.emplace(std::move(*name), std::move(*value));
        }
        results.push_back(std::move(result));
    }
    return results;
}

// In a forked child: a network of its own where only lo is up, so a name lookup fails at once with nothing sent
// anywhere, while loopback servers still work. "" when in place, else why this system does not allow it.
std::string enterPrivateNetwork() {
    if (std::string why = ostrel_test::enterNamespaces(CLONE_NEWNET); !why.empty()) {
        return why;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    const std::string error = up ? "" : std::string("bringing lo up: ") + std::strerror(errno);
    if (control >= 0) {
        ::close(control);
    }
    return error;
}

// Runs body in the private network; nullopt, with the reason in *whyNot, when the system does not allow one.
std::optional<std::vector<Result>> inPrivateNetwork(const std::function<std::vector<Result>()>& body,
                                                    std::string* whyNot) {
    trust();  // made here, so that its files belong to this process and outlive the child
    const auto report = ostrel_test::inForkedChild(
        enterPrivateNetwork, [&body] { return encode(body()); }, std::chrono::seconds(120), whyNot);
    if (!report) {
        return std::nullopt;
    }
    return decode(*report);
}

const char unknownHost[] = "ostrel-no-such-host.invalid";

std::string unusedPortUrl(const std::string& scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
}

// ---------------------------------------------------------------------------------------------------------------
// A failure, then the next get: whatever stopped the last get, the next https and http gets succeed.

struct FailureCase {
    const char* name;
    // Sets what the failure needs, makes the failing get and puts the client's settings back.
    std::function<Result(Curl&)> fail;
    CURLcode expected;
    bool needsPrivateNetwork = false;
    // Where only some libcurl versions fail the get this way (libcurl_expectations.h), whether this one does; null
    // for every one. Elsewhere the case is skipped.
    bool (*failsHere)() = nullptr;
};

void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << failure.name;
}

// A get against a scripted server playing this one answer.
std::function<Result(Curl&)> answered(Script script) {
    return [script](Curl& client) {
        ScriptedServer server({script});
        return outcomeOf(client, server.url());
    };
}

std::function<Result(Curl&)> fetched(std::string url) {
    return [url](Curl& client) { return outcomeOf(client, url); };
}

std::string okHead(const std::string& headerLines) {
    return "HTTP/1.1 200 OK\r\n" + headerLines + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

// Short numbered lines: "X-0: 0", "X-1: 1", ...
std::string numberedLines(int count) {
    std::string lines;
    for (int index = 0; index < count; ++index) {
        lines += "X-" + std::to_string(index) + ": " + std::to_string(index) + "\r\n";
    }
    return lines;
}

std::string tooManyHeaderBytes() {
    std::string lines;
    for (int index = 0; index < 400; ++index) {
        lines += "X-" + std::to_string(index) + ": " + std::string(1000, 'v') + "\r\n";  // 400 KB in all
    }
    return okHead(lines);
}

// The response the later gets expect from a CountingServer with this banner: its body names the connection and
// the request on it.
std::string servedBody(const std::string& banner, std::size_t connection, std::size_t request) {
    return banner + "connection " + std::to_string(connection) + " request " + std::to_string(request);
}

// Fails the get twice, each time followed by both good gets, https first and then http first: one kind of get may
// clean up what the other would trip over.
std::vector<Result> failThenSucceed(const FailureCase& failure, bool keep) {
    CountingServer::Options plainOptions;
    plainOptions.banner = "over http, ";
    CountingServer http(plainOptions);
    CountingServer::Options tlsOptions;
    tlsOptions.banner = "over https, ";
    tlsOptions.tls = &trust().server;
    CountingServer https(tlsOptions);

    BoundedClient client;
    client.cainfo(trust().caFile).keepalive(keep);
    std::vector<Result> results;
    results.push_back(failure.fail(client));
    results.push_back(outcomeOf(client, https.url()));
    results.push_back(outcomeOf(client, http.url()));
    results.push_back(failure.fail(client));
    results.push_back(outcomeOf(client, http.url()));
    results.push_back(outcomeOf(client, https.url()));
    return results;
}

using FailureParam = std::tuple<FailureCase, bool>;

class AfterAFailure : public ::testing::TestWithParam<FailureParam> {};

TEST_P(AfterAFailure, TheNextHttpsAndHttpGetsSucceed) {
    // Plain names, not a structured binding: clang 14 lets no lambda capture one.
    const FailureCase& failure = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    if (failure.failsHere != nullptr && !failure.failsHere()) {
        GTEST_SKIP() << ostrel_test::libcurlDescription() << " does not fail this get";
    }
    std::vector<Result> results;
    if (failure.needsPrivateNetwork) {
        std::string whyNot;
        const auto fromChild = inPrivateNetwork([&] { return failThenSucceed(failure, keep); }, &whyNot);
        if (!fromChild) {
            GTEST_SKIP() << "this system does not allow a private network: " << whyNot;
        }
        results = *fromChild;
    } else {
        results = failThenSucceed(failure, keep);
    }
    ASSERT_EQ(results.size(), 6u);

    for (const std::size_t failed : {0u, 3u}) {
        SCOPED_TRACE("failing get " + std::to_string(failed / 3 + 1));
        EXPECT_EQ(results[failed].code, failure.expected) << results[failed].error;
        EXPECT_FALSE(results[failed].error.empty());
    }
    // With keep-alive on, the failures cost neither server its connection.
    const std::size_t second = keep ? 1 : 2;
    const struct {
        std::size_t index;
        std::string body;
    } succeeded[] = {
        {1, servedBody("over https, ", 1, 1)},
        {2, servedBody("over http, ", 1, 1)},
        {4, servedBody("over http, ", second, keep ? 2 : 1)},
        {5, servedBody("over https, ", second, keep ? 2 : 1)},
    };
    for (const auto& expected : succeeded) {
        const Result& result = results[expected.index];
        SCOPED_TRACE("get " + std::to_string(expected.index + 1) + " of 6");
        EXPECT_EQ(result.code, CURLE_OK) << result.error;
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.body, expected.body);
        EXPECT_EQ(result.httpStatus, 200);
        EXPECT_EQ(result.headers, (Headers{{"Content-Length", std::to_string(expected.body.size()) + "\r\n"}}));
    }
}

// A body the client cannot store is left out: only a failing operator new makes one, and the fault injection
// tests replace it in a program of their own.
// clang-format off
const FailureCase failureCases[] = {
    {"UnknownHost", fetched(std::string("http://") + unknownHost + "/"), CURLE_COULDNT_RESOLVE_HOST, true},
    {"UnknownHostOverHttps", fetched(std::string("https://") + unknownHost + "/"), CURLE_COULDNT_RESOLVE_HOST, true},
    {"EmptyUrl", fetched(""), CURLE_URL_MALFORMAT},
    {"PortOutOfRange", fetched("http://127.0.0.1:99999/"), CURLE_URL_MALFORMAT},
    {"PortOutOfRangeOverHttps", fetched("https://127.0.0.1:99999/"), CURLE_URL_MALFORMAT},
    {"UnclosedIpv6Bracket", fetched("http://[::1/"), CURLE_URL_MALFORMAT},
    {"UrlHoldingNul", fetched(std::string("http://127.0.0.1/a\0b", 20)), CURLE_URL_MALFORMAT},
    {"FtpScheme", fetched("ftp://127.0.0.1/"), CURLE_UNSUPPORTED_PROTOCOL},
    {"FileScheme", fetched("file:///dev/null"), CURLE_UNSUPPORTED_PROTOCOL},
    {"RefusedConnection", [](Curl& c) { return outcomeOf(c, unusedPortUrl("http")); }, CURLE_COULDNT_CONNECT},
    {"RefusedConnectionOverHttps", [](Curl& c) { return outcomeOf(c, unusedPortUrl("https")); },
     CURLE_COULDNT_CONNECT},
    {"TimedOut",
     [](Curl& c) {
         ScriptedServer server({Script().holdOpen(10s)});
         Result result = outcomeOf(c.timeout(300), server.url());
         c.timeout(getLimitMs);
         return result;
     },
     CURLE_OPERATION_TIMEDOUT},
    {"UntrustedCertificate",
     [](Curl& c) {
         ScriptedServer server({httpResponse(200, "OK", "unseen")}, tlsWith(trust().stranger));
         return outcomeOf(c, server.url());
     },
     CURLE_PEER_FAILED_VERIFICATION},
    {"MissingCaFile",
     [](Curl& c) {
         ScriptedServer server({httpResponse(200, "OK", "unseen")}, tlsWith(trust().server));
         Result result = outcomeOf(c.cainfo(trust().directory.path() + "/missing.pem"), server.url());
         c.cainfo(trust().caFile);
         return result;
     },
     CURLE_SSL_CACERT_BADFILE},
    {"EmptyReply", answered(Script()), CURLE_GOT_NOTHING},
    {"Http09Reply", answered(Script("no status line\r\n\r\n")), CURLE_UNSUPPORTED_PROTOCOL},
    {"InvalidContentLength", answered(Script("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok")),
     CURLE_WEIRD_SERVER_REPLY},
    {"BodyCutShort", answered(Script("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this")), CURLE_PARTIAL_FILE},
    {"ResetInTheBody",
     answered(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst half").pause(50ms).reset()),
     CURLE_RECV_ERROR},
    {"HeaderLineWithoutColon", answered(Script(okHead("no colon\r\n"))), CURLE_WEIRD_SERVER_REPLY, false,
     libcurl::refusesMalformedHeaderLines},
    {"HeaderLineHoldingNul", answered(Script(okHead(std::string("X-Nul: a\0b\r\n", 12)))), CURLE_WEIRD_SERVER_REPLY,
     false, libcurl::refusesMalformedHeaderLines},
    {"FoldedFirstHeaderLine", answered(Script(okHead("\tx-folded: v\r\n"))), CURLE_BAD_FUNCTION_ARGUMENT, false,
     libcurl::refusesFoldedFirstHeaderLine},
    {"HeaderLineOverTheLimit",
     answered(Script(okHead("X-Long: " + std::string(libcurl::headerLineLimit + 1, 'v') + "\r\n"))),
     libcurl::tooLargeCode()},
    {"TooManyHeaderLines", answered(Script(okHead(numberedLines(5000)))), libcurl::tooLargeCode(), false,
     [] { return libcurl::responseFieldLimit() > 0; }},
    {"HeaderBlockOverTheLimit", answered(Script(tooManyHeaderBytes())), CURLE_RECV_ERROR, false,
     libcurl::limitsResponseHeaderBlock},
    {"UserAgentLongerThanLibcurlTakes",
     [](Curl& c) {
         CountingServer server;
         Result result = outcomeOf(c.useragent(std::string(8000001, 'a')), server.url());
         c.clearuseragent();
         return result;
     },
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"UrlLongerThanLibcurlTakes", fetched("http://127.0.0.1/" + std::string(8000001, 'a')),
     CURLE_BAD_FUNCTION_ARGUMENT},
    {"HeaderValueRefused",
     [](Curl& c) {
         CountingServer server;
         Result result = outcomeOf(c.header("X-Bad", "a\r\nX-Injected: 1"), server.url());
         c.clearheader();
         return result;
     },
     CURLE_BAD_FUNCTION_ARGUMENT},
};
// clang-format on

std::string failureName(const ::testing::TestParamInfo<FailureParam>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "KeepAliveOn" : "KeepAliveOff");
}

INSTANTIATE_TEST_SUITE_P(NextGet, AfterAFailure,
                         ::testing::Combine(::testing::ValuesIn(failureCases), ::testing::Bool()), failureName);

// A libcurl without HTTP/3 refuses to be held to it; the refusal leaves nothing behind either.
TEST(NextGetAfterARefusedOption, Http3OnlyWithoutHttp3) {
    if (libcurl::hasHttp3()) {
        GTEST_SKIP() << "this libcurl has HTTP/3";
    }
    const FailureCase refused{"Http3Only",
                              [](Curl& c) {
                                  CountingServer server;
                                  Result result = outcomeOf(c.httpv(http_version::http3_only), server.url());
                                  c.httpv(http_version::default_version);
                                  return result;
                              },
                              CURLE_UNSUPPORTED_PROTOCOL};
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep-alive on" : "keep-alive off");
        const std::vector<Result> results = failThenSucceed(refused, keep);
        ASSERT_EQ(results.size(), 6u);
        EXPECT_EQ(results[0].code, CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(results[0].error,
                  std::string("libcurl refused CURLOPT_HTTP_VERSION: ") + curl_easy_strerror(results[0].code));
        for (const std::size_t index : {1u, 2u, 4u, 5u}) {
            EXPECT_EQ(results[index].code, CURLE_OK) << "get " << index + 1 << ": " << results[index].error;
            EXPECT_EQ(results[index].httpStatus, 200);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// A response, then the next: after a success, each answer libcurl refuses or treats specially gets the verdict a
// fresh libcurl handle gives it, word for word.

// The client's splitting rule, from ostrel.h: at the first ": ", the first value per name kept, lines without one
// left out.
// The client's rule: split at the first ": ", the first value per name kept, a CR, LF or NUL before the value's
// terminator made a space.
void storeHeaderLine(Headers& headers, const std::string& line) {
    const std::size_t separator = line.find(": ");
    if (separator == std::string::npos) {
        return;
    }
    std::string value = line.substr(separator + 2);
    const std::size_t end = value.size() - (value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0 ? 2
                                            : !value.empty() && value.back() == '\n'                             ? 1
                                                                                                                 : 0);
    std::replace_if(
        value.begin(), value.begin() + static_cast<std::ptrdiff_t>(end),
        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    headers.try_emplace(line.substr(0, separator), value);
}

size_t collectBytes(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

size_t collectHeaderLine(char* data, size_t size, size_t count, void* userdata) {
    storeHeaderLine(*static_cast<Headers*>(userdata), std::string(data, size * count));
    return size * count;
}

// libcurl's message as the client reports it: the error buffer, or libcurl's word for the code when the buffer is
// empty, on one line.
std::string inOneLine(CURLcode code, const std::string& buffer) {
    std::string line;
    for (const char byte : buffer.empty() ? std::string(curl_easy_strerror(code)) : buffer) {
        const bool space = byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
        if (!space || (!line.empty() && line.back() != ' ')) {
            line += space ? ' ' : byte;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// "after 0 ms" from one handle may be "after 1 ms" from the next.
std::string withoutTimes(const std::string& message) {
    return std::regex_replace(message, std::regex("[0-9]+ (ms|milliseconds)"), "N $1");
}

// One GET on a fresh easy handle, set up as a caller of libcurl would for what the client promises: HTTP only, the
// test CA alone trusted, headers kept by the client's rule.
Result freshHandleGet(const std::string& url) {
    Result result;
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, getLimitMs);
    curl_easy_setopt(handle, CURLOPT_CAINFO, trust().caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.headers);
    result.code = curl_easy_perform(handle);
    if (result.code == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    } else {
        result.error = inOneLine(result.code, errorBuffer);
    }
    curl_easy_cleanup(handle);
    return result;
}

// Sets an environment variable, or takes it away, for one scope; the old value comes back at the end.
class EnvironmentOverride {
public:
    EnvironmentOverride(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        set(value);
    }
    ~EnvironmentOverride() { set(old_ ? old_->c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    void set(const char* value) const {
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

// https gets go through the proxy at proxyUrl, and nothing else in the environment says otherwise. Set while no
// transfer runs: libcurl reads these at the start of each get, and the servers' threads never do.
class ThroughProxy {
public:
    explicit ThroughProxy(const std::string& proxyUrl) {
        for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "http_proxy"}) {
            overrides_.push_back(std::make_unique<EnvironmentOverride>(name, nullptr));
        }
        overrides_.push_back(std::make_unique<EnvironmentOverride>("https_proxy", proxyUrl.c_str()));
    }

private:
    std::vector<std::unique_ptr<EnvironmentOverride>> overrides_;
};

struct ResponseCase {
    const char* name;
    Script answer;
    // The answer is a proxy's to CONNECT: the gets go to an https:// URL through a scripted server standing in for
    // the proxy.
    bool toConnect = false;
};

void PrintTo(const ResponseCase& response, std::ostream* out) {
    *out << response.name;
}

// The earlier success, ending in a header line a later folded line could be unfolded into.
const std::string earlierResponse = httpResponse(200, "OK", "earlier body",
                                                 {"X-Earlier: yes", "X-Earlier-Last: this line is the last"});

struct Verdicts {
    Result client;
    Result fresh;
    std::vector<std::string> proxyRequests;  // what reached the client's proxy and the fresh handle's
};

Verdicts afterASuccess(const ResponseCase& response, bool keep) {
    Verdicts verdicts;
    ScriptedServer earlier({earlierResponse});
    BoundedClient client;
    client.cainfo(trust().caFile).keepalive(keep);
    const Result first = outcomeOf(client, earlier.url());
    EXPECT_EQ(first.code, CURLE_OK) << first.error;
    EXPECT_EQ(first.body, "earlier body");
    const auto last = first.headers.find("X-Earlier-Last");
    EXPECT_TRUE(last != first.headers.end() && last->second == "this line is the last\r\n");

    ScriptedServer forClient({response.answer});
    ScriptedServer forFresh({response.answer});
    if (response.toConnect) {
        // The same target for both, as libcurl names it in its messages; the proxies never connect to it.
        const std::string target = unusedPortUrl("https");
        {
            const ThroughProxy proxy(forClient.url(""));
            verdicts.client = outcomeOf(client, target);
        }
        {
            const ThroughProxy proxy(forFresh.url(""));
            verdicts.fresh = freshHandleGet(target);
        }
        for (const ScriptedServer* proxy : {&forClient, &forFresh}) {
            const std::vector<std::string> requests = proxy->requests();
            verdicts.proxyRequests.push_back(requests.empty() ? "" : requests[0]);
        }
    } else {
        verdicts.client = outcomeOf(client, forClient.url());
        verdicts.fresh = freshHandleGet(forFresh.url());
    }
    return verdicts;
}

void expectSameVerdict(const Result& client, const Result& fresh) {
    EXPECT_EQ(client.code, fresh.code) << client.error << " | a fresh handle: " << fresh.error;
    EXPECT_EQ(withoutTimes(client.error), withoutTimes(fresh.error));
    EXPECT_EQ(client.body, fresh.body);
    EXPECT_EQ(client.headers, fresh.headers);
    if (fresh.code == CURLE_OK) {
        EXPECT_EQ(client.httpStatus, fresh.httpStatus);
    } else {
        EXPECT_EQ(client.httpStatus, 200) << "the earlier success's status is kept through a failure";
    }
}

using ResponseParam = std::tuple<ResponseCase, bool>;

class AfterASuccess : public ::testing::TestWithParam<ResponseParam> {};

TEST_P(AfterASuccess, TheNextResponseGetsAFreshHandlesVerdict) {
    const auto& [response, keep] = GetParam();
    const Verdicts verdicts = afterASuccess(response, keep);
    expectSameVerdict(verdicts.client, verdicts.fresh);
    if (response.toConnect) {
        ASSERT_EQ(verdicts.proxyRequests.size(), 2u);
        for (const std::string& request : verdicts.proxyRequests) {
            EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:", 0), 0u) << "the proxy was not asked: " << request;
        }
    }
}

std::string finalResponse() {
    return httpResponse(200, "OK", "final", {"X-Final: yes"});
}

// clang-format off
const ResponseCase responseCases[] = {
    {"PlainSuccess", Script(finalResponse())},
    {"FoldedFirstHeaderLine", Script(okHead("\tx-folded: v\r\n"))},
    {"FoldedFirstHeaderLineWithASpace", Script(okHead(" x-folded: v\r\n"))},
    {"FoldedLaterHeaderLine", Script(okHead("X-Before: 1\r\n\tfolded on\r\n"))},
    {"HeaderLineWithoutColon", Script(okHead("X-Before: 1\r\nno colon\r\n"))},
    {"HeaderLineHoldingNul", Script(okHead(std::string("X-Nul: a\0b\r\n", 12)))},
    {"HeaderLineOverTheLimit",
     Script(okHead("X-Before: 1\r\nX-Long: " + std::string(libcurl::headerLineLimit + 1, 'v') + "\r\n"))},
    {"TooManyHeaderLines", Script(okHead(numberedLines(5000)))},
    {"HeaderBlockOverTheLimit", Script(tooManyHeaderBytes())},
    {"StatusLineOnly", Script("HTTP/1.1 200 OK\r\n\r\nbody to the end")},
    {"Http09Reply", Script("no status line\r\n\r\n")},
    {"EmptyReply", Script()},
    {"Continue100", Script("HTTP/1.1 100 Continue\r\n\r\n" + finalResponse())},
    {"Continue100InPieces", Script().send("HTTP/1.1 100 Continue\r\n\r\n").pause(50ms).send(finalResponse())},
    {"EarlyHints103",
     Script("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + finalResponse())},
    {"FoldedFirstHeaderLineAfter100", Script("HTTP/1.1 100 Continue\r\n\r\n" + okHead("\tx-folded: v\r\n"))},
    {"UnaskedSwitchingProtocols101", Script("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n")},
    {"ProxyRefusesConnect407",
     Script("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
            "Content-Length: 0\r\n\r\n"), true},
    {"ProxyConnects200ThenCloses", Script("HTTP/1.1 200 Connection established\r\nX-Proxy: 1\r\n\r\n"), true},
    {"ProxyConnects200ThenNoTls",
     Script("HTTP/1.1 200 Connection established\r\n\r\n" + finalResponse()), true},
    {"ProxyAnswersWithAFoldedFirstHeaderLine",
     Script("HTTP/1.1 200 Connection established\r\n\tx-folded: v\r\n\r\n"), true},
};
// clang-format on

std::string responseName(const ::testing::TestParamInfo<ResponseParam>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "KeepAliveOn" : "KeepAliveOff");
}

INSTANTIATE_TEST_SUITE_P(NextGet, AfterASuccess,
                         ::testing::Combine(::testing::ValuesIn(responseCases), ::testing::Bool()), responseName);

// ---------------------------------------------------------------------------------------------------------------
// The two faults of a client that reset one easy handle between gets, by name.

// libcurl 7.88 keeps the receive buffer of a transfer that failed before connecting, and then refuses
// CURLOPT_BUFFERSIZE (set for every https get) until an http get frees it.
TEST(Regression, FailedLookupDoesNotBreakTheNextHttpsGet) {
    std::string whyNot;
    const auto results = inPrivateNetwork(
        [] {
            CountingServer::Options options;
            options.tls = &trust().server;
            CountingServer https(options);
            BoundedClient client;
            client.cainfo(trust().caFile);
            std::vector<Result> made;
            made.push_back(outcomeOf(client, std::string("http://") + unknownHost + "/"));
            made.push_back(outcomeOf(client, https.url()));
            made.push_back(outcomeOf(client, https.url()));
            return made;
        },
        &whyNot);
    if (!results) {
        GTEST_SKIP() << "this system does not allow a private network: " << whyNot;
    }
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].code, CURLE_COULDNT_RESOLVE_HOST) << (*results)[0].error;
    for (const std::size_t index : {1u, 2u}) {
        EXPECT_EQ((*results)[index].code, CURLE_OK) << (*results)[index].error;
        EXPECT_EQ((*results)[index].body, servedBody("", index, 1));
    }
}

// The same without a private network: an empty URL fails before any connection too.
TEST(Regression, EmptyUrlDoesNotBreakTheNextHttpsGet) {
    CountingServer::Options options;
    options.tls = &trust().server;
    CountingServer https(options);
    BoundedClient client;
    client.cainfo(trust().caFile);
    const Result failed = outcomeOf(client, "");
    EXPECT_EQ(failed.code, CURLE_URL_MALFORMAT);
    const Result next = outcomeOf(client, https.url());
    EXPECT_EQ(next.code, CURLE_OK) << next.error;
    EXPECT_EQ(next.body, servedBody("", 1, 1));
    EXPECT_EQ(next.error, "");
}

// libcurl 7.84 to 8.0 unfold a folded first header line into the last header the handle stored, a pointer they
// keep across a handle reset: after a success that is the earlier transfer's, already freed (AddressSanitizer
// reports a heap-use-after-free). The client gives each transfer a fresh handle, which has no earlier header, on
// every libcurl; from 8.1 libcurl clears the pointer itself. The verdict is a fresh handle's: the line refused
// with CURLE_BAD_FUNCTION_ARGUMENT where libcurl refuses it (7.84 to 8.2), taken otherwise.
TEST(Regression, FoldedFirstHeaderLineAfterASuccessReadsNoFreedMemory) {
    const ResponseCase folded{"FoldedFirstHeaderLine",
                              Script("HTTP/1.1 200 OK\r\n\tx-f: v\r\nContent-Length: 2\r\n\r\nok")};
    const Verdicts verdicts = afterASuccess(folded, false);
    expectSameVerdict(verdicts.client, verdicts.fresh);
    if (libcurl::refusesFoldedFirstHeaderLine()) {
        EXPECT_EQ(verdicts.client.code, CURLE_BAD_FUNCTION_ARGUMENT) << verdicts.client.error;
        EXPECT_EQ(verdicts.client.body, "");
    } else {
        EXPECT_EQ(verdicts.client.code, CURLE_OK) << verdicts.client.error;
        EXPECT_EQ(verdicts.client.body, "ok");
    }
}

}  // namespace
