// SPDX-License-Identifier: MIT
// proxy(), proxyauth(), noproxy() and proxyfromenvironment(), against loopback proxies that record what each client
// asked of them: HTTP (absolute form and CONNECT) and SOCKS 4, 4a, 5 and 5h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_server.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "proxy_server.h"
#include "scripted_server.h"
#include "test_names.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::ProxyServer;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::error_kind;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

// A name no resolver knows: only a proxy that looks names up itself (this one maps every name to loopback) reaches
// it, and the client never asks a resolver for it.
constexpr const char* proxyOnlyName = "origin.ostrel-proxy.test";

// sharedCertificates()' CA in a file, for cainfo().
struct TrustFile {
    ostrel_test::TemporaryDirectory directory;
    std::string path = directory.path() + "/ca.pem";
    TrustFile() { std::ofstream(path) << ostrel_test::sharedCertificates().caPem; }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether a head holds a line of this name (ASCII case ignored).
bool hasField(const std::string& head, std::string name) {
    std::string lower = head;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return has(lower, "\r\n" + name + ":");
}

std::string requestLine(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
}

ScriptedServer::Options tlsOptions() {
    ScriptedServer::Options options;
    options.tls = &ostrel_test::sharedCertificates();
    return options;
}

// ---- Each kind of proxy --------------------------------------------------------------------------------------------

struct ProxyCase {
    const char* name;
    ProxyServer::Protocol protocol;
    const char* scheme;  // the proxy URL's
    bool tls;            // the origin serves https
    const char* host;    // the origin's host in the request URL
    // What the proxy is to have seen.
    const char* requestLine;  // HTTP: its request line, PORT standing for the origin's port
    int socksVersion;
    bool hostIsName;
    const char* seenHost;  // "" : any loopback address
};

void PrintTo(const ProxyCase& value, std::ostream* out) {
    *out << value.name;
}

const ProxyCase proxyCases[] = {
    {"HttpAbsoluteForm", ProxyServer::Protocol::http, "http", false, "127.0.0.1",
     "GET http://127.0.0.1:PORT/path?q=1 HTTP/1.1", 0, false, "127.0.0.1"},
    {"HttpAbsoluteFormNamed", ProxyServer::Protocol::http, "http", false, proxyOnlyName,
     "GET http://origin.ostrel-proxy.test:PORT/path?q=1 HTTP/1.1", 0, false, proxyOnlyName},
    {"HttpConnect", ProxyServer::Protocol::http, "http", true, "localhost", "CONNECT localhost:PORT HTTP/1.1", 0, false,
     "localhost"},
    {"Socks4", ProxyServer::Protocol::socks, "socks4", false, "127.0.0.1", "", 4, false, "127.0.0.1"},
    {"Socks4LooksUpHere", ProxyServer::Protocol::socks, "socks4", false, "localhost", "", 4, false, "127.0.0.1"},
    {"Socks4a", ProxyServer::Protocol::socks, "socks4a", false, proxyOnlyName, "", 4, true, proxyOnlyName},
    {"Socks5", ProxyServer::Protocol::socks, "socks5", false, "127.0.0.1", "", 5, false, "127.0.0.1"},
    {"Socks5LooksUpHere", ProxyServer::Protocol::socks, "socks5", false, "localhost", "", 5, false, ""},
    {"Socks5h", ProxyServer::Protocol::socks, "socks5h", false, proxyOnlyName, "", 5, true, proxyOnlyName},
    {"Socks5hLeavesLocalhostToTheProxy", ProxyServer::Protocol::socks, "socks5h", false, "localhost", "", 5, true,
     "localhost"},
    {"Socks5hTls", ProxyServer::Protocol::socks, "socks5h", true, "localhost", "", 5, true, "localhost"},
    {"Socks4Tls", ProxyServer::Protocol::socks, "socks4", true, "localhost", "", 4, false, "127.0.0.1"},
};

enum class Where { client, request };

class ThroughProxy : public ::testing::TestWithParam<std::tuple<ProxyCase, Where>> {};

TEST_P(ThroughProxy, TheProxySeesWhatItsKindSays) {
    const auto& [row, where] = GetParam();
    ScriptedServer origin({httpResponse(200, "OK", "from the origin")},
                          row.tls ? tlsOptions() : ScriptedServer::Options{});
    ProxyServer proxy({row.protocol, ""});
    TrustFile trust;
    BoundedClient client;
    client.cainfo(trust.path).proxyfromenvironment(false);
    const std::string port = std::to_string(origin.port());
    Request request("GET", std::string(row.tls ? "https" : "http") + "://" + row.host + ":" + port + "/path?q=1");
    if (where == Where::client) {
        client.proxy(proxy.url(row.scheme));
    } else {
        request.proxy(proxy.url(row.scheme));
    }
    const Response response = client.send(request);
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "from the origin");
    const std::vector<ProxyServer::Seen> seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].port, origin.port());
    EXPECT_EQ(seen[0].socksVersion, row.socksVersion);
    EXPECT_EQ(seen[0].hostIsName, row.hostIsName);
    if (std::string(row.seenHost).empty()) {
        EXPECT_TRUE(seen[0].host == "127.0.0.1" || seen[0].host == "::1") << seen[0].host;
    } else {
        EXPECT_EQ(seen[0].host, row.seenHost);
    }
    if (row.protocol == ProxyServer::Protocol::http) {
        std::string line = row.requestLine;
        line.replace(line.find("PORT"), 4, port);
        EXPECT_EQ(requestLine(seen[0].head), line);
    }
    const std::vector<std::string> arrived = origin.requests();
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(requestLine(arrived[0]), "GET /path?q=1 HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Proxy, ThroughProxy,
                         ::testing::Combine(::testing::ValuesIn(proxyCases),
                                            ::testing::Values(Where::client, Where::request)),
                         ostrel_test::rowNameThen(Where::client, "_Client", "_Request"));

// The same through sendall(), every request of the batch through the proxy.
TEST(Proxy, EveryRequestOfABatchGoesThroughIt) {
    ScriptedServer origin(std::vector<Script>(4, Script(httpResponse(200, "OK", "b"))));
    ProxyServer proxy({ProxyServer::Protocol::socks, ""});
    BoundedClient client;
    client.proxy(proxy.url("socks5h"));
    const std::string url = "http://" + std::string(proxyOnlyName) + ":" + std::to_string(origin.port()) + "/";
    const std::vector<Response> responses = client.sendall(std::vector<Request>(4, Request("GET", url)));
    ASSERT_EQ(responses.size(), 4U);
    for (const Response& response : responses) {
        EXPECT_EQ(response.body, "b") << response.curlError;
    }
    EXPECT_EQ(proxy.seen().size(), 4U);
}

// ---- An https:// proxy ---------------------------------------------------------------------------------------------

bool hasHttpsProxy() {
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) != 0;
}

struct HttpsProxyCase {
    const char* name;
    bool tlsOrigin;
    bool trusted;    // cainfo() names the proxy's CA
    bool verifyOff;  // sslverifyoff()
    bool works;
};

void PrintTo(const HttpsProxyCase& value, std::ostream* out) {
    *out << value.name;
}

void PrintTo(const Where& value, std::ostream* out) {
    *out << (value == Where::client ? "client" : "request");
}

const HttpsProxyCase httpsProxyCases[] = {
    {"HttpOrigin", false, true, false, true},
    {"HttpsOriginInATunnelInTls", true, true, false, true},
    {"UntrustedProxyIsRefused", false, false, false, false},
    {"UntrustedProxyWithVerificationOff", false, false, true, true},
};

class HttpsProxy : public ::testing::TestWithParam<HttpsProxyCase> {};

// The proxy's certificate is checked as a server's: against cainfo(), or not with sslverifyoff().
TEST_P(HttpsProxy, IsVerifiedAsAServerIs) {
    if (!hasHttpsProxy()) {
        GTEST_SKIP() << "this libcurl has no HTTPS proxy support";
    }
    const HttpsProxyCase& row = GetParam();
    ScriptedServer origin({httpResponse(200, "OK", "behind tls")},
                          row.tlsOrigin ? tlsOptions() : ScriptedServer::Options{});
    ProxyServer::Options options;
    options.tls = &ostrel_test::sharedCertificates();
    ProxyServer proxy(options);
    TrustFile trust;
    BoundedClient client;
    client.proxy(proxy.url("https"));
    if (row.trusted) {
        client.cainfo(trust.path);
    }
    if (row.verifyOff) {
        client.sslverifyoff();
    }
    const Response response = client.fetch(origin.url());
    if (!row.works) {
        EXPECT_EQ(response.errorKind, error_kind::tls) << response.curlError;
        EXPECT_EQ(origin.connectionCount(), 0U);
        return;
    }
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "behind tls");
    ASSERT_EQ(proxy.seen().size(), 1U);
    EXPECT_TRUE(has(requestLine(proxy.seen()[0].head), row.tlsOrigin ? "CONNECT " : "GET http://"));
}

INSTANTIATE_TEST_SUITE_P(Proxy, HttpsProxy, ::testing::ValuesIn(httpsProxyCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Credentials ---------------------------------------------------------------------------------------------------

TEST(ProxyAuth, WithoutThemTheProxyAnswers407AndNothingReachesTheOrigin) {
    ScriptedServer origin({httpResponse(200, "OK", "x")});
    ProxyServer proxy({ProxyServer::Protocol::http, "ana:s3cret"});
    BoundedClient client;
    client.proxy(proxy.url("http"));
    const Response response = client.fetch(origin.url());
    EXPECT_EQ(response.curlStatus, CURLE_OK);
    EXPECT_EQ(response.httpStatus, 407);
    EXPECT_EQ(origin.connectionCount(), 0U);
    ASSERT_EQ(proxy.seen().size(), 1U);
    EXPECT_TRUE(proxy.seen()[0].refused);
}

TEST(ProxyAuth, ACONNECTRefusedWith407FailsTheRequest) {
    ScriptedServer origin({httpResponse(200, "OK", "x")}, tlsOptions());
    ProxyServer proxy({ProxyServer::Protocol::http, "ana:s3cret"});
    TrustFile trust;
    BoundedClient client;
    client.proxy(proxy.url("http")).cainfo(trust.path);
    const Response response = client.fetch(origin.url());
    EXPECT_NE(response.curlStatus, CURLE_OK);
    EXPECT_TRUE(has(response.curlError, "407")) << response.curlError;
    EXPECT_EQ(origin.connectionCount(), 0U);
}

struct AuthCase {
    const char* name;
    bool tls;
    bool inUrl;  // the credentials in the proxy's URL instead of proxyauth()
};

void PrintTo(const AuthCase& value, std::ostream* out) {
    *out << value.name;
}

const AuthCase authCases[] = {
    {"Http", false, false},
    {"Connect", true, false},
    {"HttpFromTheUrl", false, true},
    {"ConnectFromTheUrl", true, true},
};

class ProxyCredentials : public ::testing::TestWithParam<AuthCase> {};

// Sent to the proxy, never to the origin; the server's own credentials and cookie never to the proxy in a CONNECT.
TEST_P(ProxyCredentials, GoToTheProxyAlone) {
    const AuthCase& row = GetParam();
    ScriptedServer origin({httpResponse(200, "OK", "in")}, row.tls ? tlsOptions() : ScriptedServer::Options{});
    ProxyServer proxy({ProxyServer::Protocol::http, "ana:s3cret"});
    TrustFile trust;
    BoundedClient client;
    client.cainfo(trust.path).basicauth("server-user", "server-pass").header("Cookie", "session=1");
    if (row.inUrl) {
        client.proxy("http://ana:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    } else {
        client.proxy(proxy.url("http")).proxyauth("ana", "s3cret");
    }
    const Response response = client.fetch(origin.url());
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    const std::vector<ProxyServer::Seen> seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_FALSE(seen[0].refused);
    EXPECT_TRUE(has(seen[0].head, "Proxy-Authorization: " + ostrel_test::basicCredentials("ana:s3cret")));
    if (row.tls) {
        EXPECT_FALSE(hasField(seen[0].head, "Authorization")) << seen[0].head;
        EXPECT_FALSE(hasField(seen[0].head, "Cookie")) << seen[0].head;
    }
    const std::vector<std::string> arrived = origin.requests();
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_FALSE(hasField(arrived[0], "Proxy-Authorization")) << arrived[0];
    EXPECT_TRUE(hasField(arrived[0], "Authorization"));
    EXPECT_TRUE(hasField(arrived[0], "Cookie"));
}

INSTANTIATE_TEST_SUITE_P(ProxyAuth, ProxyCredentials, ::testing::ValuesIn(authCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ProxyAuth, Socks5UserAndPassword) {
    ScriptedServer origin({httpResponse(200, "OK", "socks")});
    ProxyServer proxy({ProxyServer::Protocol::socks, "ana:s3cret"});
    BoundedClient client;
    client.proxy(proxy.url("socks5h")).proxyauth("ana", "s3cret");
    const Response response = client.fetch(origin.url());
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(proxy.seen().size(), 1U);
    EXPECT_EQ(proxy.seen()[0].user, "ana");
    EXPECT_EQ(proxy.seen()[0].password, "s3cret");
}

TEST(ProxyAuth, Socks5RefusedNamesNoPassword) {
    ScriptedServer origin({httpResponse(200, "OK", "socks")});
    ProxyServer proxy({ProxyServer::Protocol::socks, "ana:s3cret"});
    BoundedClient client;
    client.proxy(proxy.url("socks5")).proxyauth("ana", "wrong-pass-123");
    const Response response = client.fetch(origin.url());
    EXPECT_NE(response.curlStatus, CURLE_OK);
    EXPECT_EQ(response.errorKind, error_kind::connect) << response.curlError;
    EXPECT_FALSE(has(response.curlError, "wrong-pass-123")) << response.curlError;
    EXPECT_EQ(origin.connectionCount(), 0U);
}

// Whatever libcurl's message quotes of a proxy URL, its password does not reach curlError.
struct MaskCase {
    const char* name;
    std::string proxy;  // PORT: a port nothing listens on
};

void PrintTo(const MaskCase& value, std::ostream* out) {
    *out << value.name;
}

const MaskCase maskCases[] = {
    {"UnsupportedScheme", "gopher://ana:pw-S3CRET@127.0.0.1:PORT"},
    {"RefusedProxyPort", "http://ana:pw-S3CRET@127.0.0.1:PORT"},
    {"RefusedSocksPort", "socks5h://ana:pw-S3CRET@127.0.0.1:PORT"},
    {"PasswordWithAtAndColon", "gopher://ana:pw-S3CRET%40x:y@127.0.0.1:PORT"},
    {"NoScheme", "ana:pw-S3CRET@127.0.0.1:PORT"},
    {"BadPort", "http://ana:pw-S3CRET@127.0.0.1:99999999"},
};

class ProxyMasking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ProxyMasking, CurlErrorHoldsNoPassword) {
    std::string url = GetParam().proxy;
    if (const std::size_t at = url.find("PORT"); at != std::string::npos) {
        url.replace(at, 4, std::to_string(ostrel_test::unusedPort()));
    }
    BoundedClient client;
    client.proxy(url);
    const Response response = client.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_NE(response.curlStatus, CURLE_OK);
    EXPECT_FALSE(response.curlError.empty());
    EXPECT_FALSE(has(response.curlError, "S3CRET")) << response.curlError;
    BoundedClient second;
    second.proxy(url).proxyauth("bob", "other-S3CRET");
    const Response again = second.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_FALSE(has(again.curlError, "S3CRET")) << again.curlError;
    second.get("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_FALSE(has(second.curlError, "S3CRET")) << second.curlError;
}

INSTANTIATE_TEST_SUITE_P(ProxyAuth, ProxyMasking, ::testing::ValuesIn(maskCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The origin rule for Authorization holds through the proxy: a redirect to another origin, both hops through it.
TEST(ProxyAuth, ServerCredentialsStayWithTheirOriginThroughAProxy) {
    ScriptedServer other({httpResponse(200, "OK", "other")});
    ScriptedServer first({httpResponse(302, "Found", "", {"Location: " + other.url("/next")})});
    ProxyServer proxy;
    BoundedClient client;
    client.proxy(proxy.url("http")).basicauth("u", "p").followredirects(2);
    const Response response = client.fetch(first.url());
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "other");
    const std::vector<ProxyServer::Seen> seen = proxy.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_TRUE(hasField(seen[0].head, "Authorization"));
    EXPECT_FALSE(hasField(seen[1].head, "Authorization")) << seen[1].head;
    ASSERT_EQ(other.requests().size(), 1U);
    EXPECT_FALSE(hasField(other.requests()[0], "Authorization"));
}

// ---- No proxy, and the environment -----------------------------------------------------------------------------

TEST(NoProxy, ListedHostsGoDirectAndCarryNoProxyCredentials) {
    ScriptedServer origin(std::vector<Script>(2, Script(httpResponse(200, "OK", "o"))));
    ProxyServer proxy;
    BoundedClient client;
    client.proxy(proxy.url("http")).proxyauth("ana", "s3cret").noproxy("example.com,127.0.0.1");
    const Response direct = client.fetch(origin.url());
    ASSERT_EQ(direct.curlStatus, CURLE_OK) << direct.curlError;
    EXPECT_EQ(proxy.seen().size(), 0U);
    ASSERT_EQ(origin.requests().size(), 1U);
    EXPECT_FALSE(hasField(origin.requests()[0], "Proxy-Authorization"));
    const Response proxied = client.fetch("http://localhost:" + std::to_string(origin.port()) + "/");
    ASSERT_EQ(proxied.curlStatus, CURLE_OK) << proxied.curlError;
    EXPECT_EQ(proxy.seen().size(), 1U);
}

TEST(NoProxy, AStarSendsEveryHostDirect) {
    ScriptedServer origin({httpResponse(200, "OK", "o")});
    ProxyServer proxy;
    BoundedClient client;
    client.proxy(proxy.url("http")).noproxy("*");
    EXPECT_EQ(client.fetch(origin.url()).body, "o");
    EXPECT_EQ(proxy.seen().size(), 0U);
}

// Sets environment variables for one test and puts them back; the library itself never touches them.
class Environment {
public:
    void set(const char* name, const std::string& value) {
        keep(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        keep(name);
        ::unsetenv(name);
    }
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    void keep(const char* name) {
        const char* now = std::getenv(name);
        saved_.emplace_back(name, now != nullptr ? std::optional<std::string>(now) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct EnvironmentCase {
    const char* name;
    bool fromEnvironment;
    bool clientProxy;    // proxy() names the second proxy
    bool requestProxy;   // Request::proxy() names the second proxy
    int viaEnvironment;  // requests the environment's proxy saw
    int viaNamed;        // requests the named one saw
};

void PrintTo(const EnvironmentCase& value, std::ostream* out) {
    *out << value.name;
}

const EnvironmentCase environmentCases[] = {
    {"DefaultReadsIt", true, false, false, 1, 0},    {"OffGoesDirect", false, false, false, 0, 0},
    {"ANamedProxyWins", true, true, false, 0, 1},    {"ANamedProxyWinsWhenOff", false, true, false, 0, 1},
    {"ARequestsProxyWins", true, false, true, 0, 1}, {"ARequestsProxyWinsWhenOff", false, false, true, 0, 1},
};

class ProxyEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ProxyEnvironment, IsReadOnlyWhenNothingElseIsSaid) {
    const EnvironmentCase& row = GetParam();
    ScriptedServer origin({httpResponse(200, "OK", "e")});
    ProxyServer fromEnvironment;
    ProxyServer named;
    Environment environment;
    environment.set("http_proxy", fromEnvironment.url("http"));
    environment.unset("no_proxy");
    environment.unset("NO_PROXY");
    environment.unset("ALL_PROXY");
    environment.unset("all_proxy");
    BoundedClient client;
    client.proxyfromenvironment(row.fromEnvironment);
    if (row.clientProxy) {
        client.proxy(named.url("http"));
    }
    Request request("GET", origin.url());
    if (row.requestProxy) {
        request.proxy(named.url("http"));
    }
    const Response response = client.send(request);
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "e");
    EXPECT_EQ(fromEnvironment.seen().size(), static_cast<std::size_t>(row.viaEnvironment));
    EXPECT_EQ(named.seen().size(), static_cast<std::size_t>(row.viaNamed));
    const char* left = std::getenv("http_proxy");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(std::string(left), fromEnvironment.url("http")) << "the library changed the environment";
    EXPECT_EQ(std::getenv("no_proxy"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyEnvironment, ::testing::ValuesIn(environmentCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// proxy("") returns to the default: the environment again.
TEST(ProxyEnvironmentBack, AnEmptyProxyReturnsToTheEnvironment) {
    ScriptedServer origin(std::vector<Script>(2, Script(httpResponse(200, "OK", "e"))));
    ProxyServer fromEnvironment;
    ProxyServer named;
    Environment environment;
    environment.set("http_proxy", fromEnvironment.url("http"));
    environment.unset("no_proxy");
    environment.unset("NO_PROXY");
    BoundedClient client;
    client.proxy(named.url("http"));
    EXPECT_EQ(client.fetch(origin.url()).body, "e");
    client.proxy("");
    EXPECT_EQ(client.fetch(origin.url()).body, "e");
    EXPECT_EQ(named.seen().size(), 1U);
    EXPECT_EQ(fromEnvironment.seen().size(), 1U);
}

// ---- Refusals ------------------------------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(tavrin::Curl&, Request&)> set;
    const char* setting;  // named in curlError
};

void PrintTo(const RefusalCase& value, std::ostream* out) {
    *out << value.name;
}

const RefusalCase refusalCases[] = {
    {"ProxyCr", [](tavrin::Curl& c, Request&) { c.proxy("http://127.0.0.1:1\r\nX: y"); }, "proxy()"},
    {"ProxyNul", [](tavrin::Curl& c, Request&) { c.proxy(std::string("http://127.0.0.1:1\0x", 20)); }, "proxy()"},
    {"ProxyAuthUserLf", [](tavrin::Curl& c, Request&) { c.proxyauth("a\nb", "p"); }, "proxyauth()"},
    {"ProxyAuthPasswordCr", [](tavrin::Curl& c, Request&) { c.proxyauth("a", "p\rSECRET"); }, "proxyauth()"},
    {"NoProxyLf", [](tavrin::Curl& c, Request&) { c.noproxy("a\nb"); }, "noproxy()"},
    {"RequestProxyLf", [](tavrin::Curl&, Request& r) { r.proxy("http://127.0.0.1:1\nX"); }, "proxy()"},
};

class ProxyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ProxyRefusal, SendsNothingAndNamesTheSetting) {
    ScriptedServer origin({httpResponse(200, "OK", "no")});
    BoundedClient client;
    client.timeout(ostrel_test::refusedGetLimitMs);
    Request request("GET", origin.url());
    GetParam().set(client, request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_TRUE(has(response.curlError, GetParam().setting)) << response.curlError;
    EXPECT_FALSE(has(response.curlError, "SECRET"));
    EXPECT_EQ(origin.connectionCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyRefusal, ::testing::ValuesIn(refusalCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Retries and resends through a proxy
// -----------------------------------------------------------------------------

// The origin refusing behind a SOCKS proxy is a failure to connect: retried, each try a new handshake at the proxy.
TEST(ProxyRetries, AnOriginRefusedBehindSocksIsTriedAgain) {
    ProxyServer proxy({ProxyServer::Protocol::socks, ""});
    BoundedClient client;
    client.proxy(proxy.url("socks5h")).retries(2, 10, 100);
    const Response response = client.fetch("http://" + std::string(proxyOnlyName) + ":" +
                                           std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_EQ(response.errorKind, error_kind::connect) << response.curlError;
    EXPECT_EQ(response.attempts, 3);
    EXPECT_EQ(proxy.seen().size(), 3U);
}

TEST(ProxyRetries, A503BehindTheProxyIsTriedAgain) {
    ScriptedServer origin({httpResponse(503, "Busy", "b"), httpResponse(200, "OK", "fine")});
    ProxyServer proxy;
    BoundedClient client;
    client.proxy(proxy.url("http")).retries(2, 10, 100);
    const Response response = client.fetch(origin.url());
    EXPECT_EQ(response.body, "fine");
    EXPECT_EQ(response.attempts, 2);
    EXPECT_EQ(proxy.seen().size(), 2U);
}

// The resend rule through a proxy: the kept connection is the one to the proxy, and its byte count is the proxy's;
// the tunnel relays the server's hang-up as its own. An idempotent request that the server hangs up on before any
// answer is sent once more, on a new connection through the proxy; any other is not.
struct ResendCase {
    const char* name;
    ProxyServer::Protocol protocol;
    const char* scheme;
    ostrel_test::FaultServer::Protocol origin;
};

void PrintTo(const ResendCase& value, std::ostream* out) {
    *out << value.name;
}

const ResendCase resendCases[] = {
    {"Socks5hHttp1", ProxyServer::Protocol::socks, "socks5h", ostrel_test::FaultServer::Protocol::http1},
    {"Socks5hHttp2", ProxyServer::Protocol::socks, "socks5h", ostrel_test::FaultServer::Protocol::http2},
    {"ConnectHttp2", ProxyServer::Protocol::http, "http", ostrel_test::FaultServer::Protocol::http2},
};

struct ResendMethod {
    const char* method;
    bool withKey;
    bool resent;
};

void PrintTo(const ResendMethod& value, std::ostream* out) {
    *out << value.method << (value.withKey ? " with a key" : "");
}

const ResendMethod resendMethods[] = {
    {"GET", false, true}, {"PUT", false, true}, {"POST", true, true}, {"POST", false, false}, {"PATCH", false, false},
};

class ResendThroughProxy : public ::testing::TestWithParam<std::tuple<ResendCase, ResendMethod>> {};

TEST_P(ResendThroughProxy, FollowsTheMethodAsDirect) {
    const auto& [row, method] = GetParam();
    using ostrel_test::FaultServer;
    FaultServer server(row.origin, [](const FaultServer::Arrival& arrival) {
        FaultServer::Action action;
        if (arrival.target == "/subject" && arrival.request > 1) {
            action.fault = FaultServer::Fault::hangUp;  // on the kept connection, before any byte of an answer
        }
        return action;
    });
    ProxyServer proxy({row.protocol, ""});
    TrustFile trust;
    BoundedClient client;
    client.keepalive(true).proxy(proxy.url(row.scheme)).cainfo(trust.path);
    if (row.origin == FaultServer::Protocol::http2) {
        client.httpv(tavrin::http_version::http2);
    }
    if (method.withKey) {
        client.header("Idempotency-Key", "order-1");
    }
    const Response primed = client.fetch(server.url("/prime"));
    ASSERT_TRUE(primed.ok()) << primed.curlError;
    Request request(method.method, server.url("/subject"));
    request.content("body");
    const Response response = client.send(request);
    ASSERT_TRUE(server.settle(10s));
    EXPECT_EQ(server.arrivalsFor("/subject"), method.resent ? 2U : 1U);
    if (!ostrel_test::libcurl::runsPreRequestCallbacks()) {
        // Before libcurl 7.80 a request that is not idempotent goes on a connection of its own, and is answered;
        // an idempotent one libcurl sends again itself.
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_EQ(server.answeredFor("/subject"), 1U);
        EXPECT_EQ(proxy.connectionCount(), 2U);
        return;
    }
    EXPECT_EQ(proxy.connectionCount(), method.resent ? 2U : 1U);
    if (method.resent) {
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_EQ(response.attempts, 2);
        EXPECT_EQ(server.answeredFor("/subject"), 1U);
    } else {
        EXPECT_NE(response.curlStatus, CURLE_OK);
        EXPECT_EQ(server.answeredFor("/subject"), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, ResendThroughProxy,
                         ::testing::Combine(::testing::ValuesIn(resendCases), ::testing::ValuesIn(resendMethods)),
                         [](const auto& testCase) {
                             const ResendMethod& method = std::get<1>(testCase.param);
                             return std::string(std::get<0>(testCase.param).name) + "_" + method.method +
                                    (method.withKey ? "WithKey" : "");
                         });

// ---- A real proxy: Debian's tinyproxy ------------------------------------------------------------------------------

// tinyproxy on a loopback port of its own, in the foreground, with a configuration of the test's; skips where the
// package is not installed (an optional test package).
class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& extraLines = "") {
        program_ = ostrel_test::findProgram("tinyproxy");
        if (program_.empty()) {
            return;
        }
        port_ = ostrel_test::freePort();
        const std::string config = directory_.path() + "/tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                              << "MaxClients 16\nLogLevel Info\nDisableViaHeader Yes\n"
                              << extraLines;
        process_.emplace(std::vector<std::string>{program_, "-d", "-c", config}, directory_.path() + "/log");
        listening_ = ostrel_test::waitUntilListening(port_, 20s);
    }
    [[nodiscard]] bool available() const { return !program_.empty(); }
    [[nodiscard]] bool listening() const { return listening_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    ostrel_test::TemporaryDirectory directory_;
    std::string program_;
    int port_ = 0;
    std::optional<ostrel_test::ChildProcess> process_;
    bool listening_ = false;
};

struct TinyproxyCase {
    const char* name;
    bool tls;
    bool auth;
};

void PrintTo(const TinyproxyCase& value, std::ostream* out) {
    *out << value.name;
}

const TinyproxyCase tinyproxyCases[] = {
    {"Http", false, false},
    {"Connect", true, false},
    {"HttpWithCredentials", false, true},
    {"ConnectWithCredentials", true, true},
};

class ThroughTinyproxy : public ::testing::TestWithParam<TinyproxyCase> {};

TEST_P(ThroughTinyproxy, ReachesTheOriginAndKeepsTheCredentials) {
    const TinyproxyCase& row = GetParam();
    Tinyproxy tinyproxy(row.auth ? "BasicAuth ana s3cret\n" : "");
    if (!tinyproxy.available()) {
        GTEST_SKIP() << "tinyproxy is not installed (an optional test package)";
    }
    ASSERT_TRUE(tinyproxy.listening());
    ScriptedServer origin(std::vector<Script>(2, Script(httpResponse(200, "OK", "via tinyproxy"))),
                          row.tls ? tlsOptions() : ScriptedServer::Options{});
    TrustFile trust;
    BoundedClient client;
    client.proxy(tinyproxy.url()).cainfo(trust.path);
    if (row.auth) {
        const Response refused = client.fetch(origin.url());
        if (row.tls) {
            EXPECT_NE(refused.curlStatus, CURLE_OK);
        } else {
            EXPECT_EQ(refused.httpStatus, 407) << refused.curlError;
        }
        EXPECT_EQ(origin.connectionCount(), 0U);
        client.proxyauth("ana", "s3cret");
    }
    const Response response = client.fetch(origin.url("/through"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "via tinyproxy");
    const std::vector<std::string> arrived = origin.requests();
    ASSERT_EQ(arrived.size(), 1U);
    EXPECT_EQ(requestLine(arrived[0]), "GET /through HTTP/1.1");
    EXPECT_FALSE(hasField(arrived[0], "Proxy-Authorization")) << arrived[0];
}

INSTANTIATE_TEST_SUITE_P(Proxy, ThroughTinyproxy, ::testing::ValuesIn(tinyproxyCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
