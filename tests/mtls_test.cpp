// SPDX-License-Identifier: MIT
// TLS identity and trust against Debian's nginx: a client certificate from files and from memory (with and without
// a key password) where nginx asks for one, a CA from memory, the oldest TLS version and a pinned public key; and
// that a CA from memory stays the client's own, through its later settings, the handle pool and other clients.
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "nginx_server.h"
#include "ostrel.h"
#include "processes.h"
#include "time_limits.h"

using ostrel_test::CertificateAuthority;
using ostrel_test::NginxServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::Response;

namespace {

// Made once per test program: three CAs (the server's, the clients', and one nginx does not trust), and what
// they signed.
struct Material {
    CertificateAuthority serverCa{"ostrel mtls server CA"};
    CertificateAuthority clientCa{"ostrel mtls client CA"};
    CertificateAuthority strangerCa{"ostrel mtls stranger CA"};
    ostrel_test::Certificates server = serverCa.issue();
    ostrel_test::ClientIdentity client = clientCa.issueClient("ostrel test client");
    ostrel_test::ClientIdentity expired = clientCa.issueClient("ostrel expired client", true);
    ostrel_test::ClientIdentity stranger = strangerCa.issueClient("ostrel stranger client");
    std::string wrongKey = ostrel_test::unrelatedKeyPem();
    std::string password = "hunter2-Secret";
    std::string encryptedKey = ostrel_test::encryptedKeyPem(client.keyPem, password);
};

const Material& material() {
    static const Material made;
    return made;
}

// The servers, by index.
constexpr std::size_t asksForCertificate = 0;
constexpr std::size_t asksNothing = 1;
constexpr std::size_t onlyTls12 = 2;

NginxServer& nginx() {
    const Material& m = material();
    const std::string certificate = "        ssl_certificate @DIR@/server.pem;\n"
                                    "        ssl_certificate_key @DIR@/server.key;\n"
                                    "        default_type text/plain;\n";
    static NginxServer server({certificate + "        ssl_protocols TLSv1.2 TLSv1.3;\n"
                                             "        ssl_verify_client on;\n"
                                             "        ssl_client_certificate @DIR@/clientca.pem;\n"
                                             "        location / { return 200 \"client $ssl_client_s_dn\\n\"; }",
                               certificate + "        ssl_protocols TLSv1.2 TLSv1.3;\n"
                                             "        location / { return 200 \"hello\\n\"; }",
                               certificate + "        ssl_protocols TLSv1.2;\n"
                                             "        location / { return 200 \"tls1.2\\n\"; }"},
                              {{"server.pem", m.server.serverCertificatePem + m.server.chainPem},
                               {"server.key", m.server.serverKeyPem},
                               {"clientca.pem", m.clientCa.pem()},
                               {"serverca.pem", m.serverCa.pem()},
                               {"strangerca.pem", m.strangerCa.pem()},
                               {"client.pem", m.client.certificatePem},
                               {"client.key", m.client.keyPem},
                               {"client-both.pem", m.client.certificatePem + m.client.keyPem},
                               {"client-encrypted.key", m.encryptedKey},
                               {"wrong.key", m.wrongKey},
                               {"expired.pem", m.expired.certificatePem},
                               {"expired.key", m.expired.keyPem},
                               {"stranger.pem", m.stranger.certificatePem},
                               {"stranger.key", m.stranger.keyPem}});
    return server;
}

// The library parses cabundle()'s text itself where it is built with OpenSSL; built without, it hands the text to
// libcurl (CURLOPT_CAINFO_BLOB, 7.77 on), which finds a bad one only at the handshake, in words of its own.
#if defined(OSTREL_TEST_LIBRARY_WITHOUT_OPENSSL)
constexpr bool libraryParsesBundles = false;
#else
constexpr bool libraryParsesBundles = true;
#endif
constexpr bool bundlesWork = libraryParsesBundles || LIBCURL_VERSION_NUM >= 0x074d00;

// Skips where nginx is not installed, or where cabundle() cannot work (every case trusts the server by it);
// fails where nginx is installed and did not start.
#define REQUIRE_NGINX()                                                                          \
    do {                                                                                         \
        if (nginx().absent()) {                                                                  \
            GTEST_SKIP() << nginx().whyNot();                                                    \
        }                                                                                        \
        if (!bundlesWork) {                                                                      \
            GTEST_SKIP() << "cabundle() needs OpenSSL in the library, or libcurl 7.77 or later"; \
        }                                                                                        \
        ASSERT_EQ(nginx().whyNot(), "") << "nginx is installed but did not start";               \
    } while (false)

std::string file(const std::string& name) {
    return nginx().directory() + "/" + name;
}

Curl boundedClient(bool keepAlive) {
    Curl client;
    client.timeout(ostrel_test::getLimitMs).keepalive(keepAlive);
    return client;
}

// The code a row expects, and the kind of error that goes with it.
void expectVerdict(const Response& response, CURLcode code) {
    EXPECT_EQ(response.curlStatus, code) << response.curlError;
    EXPECT_EQ(response.errorKind, code == CURLE_OK ? error_kind::none : error_kind::tls);
}

// The row's setting on one client, then two requests: a kept connection or session must give the same verdict as the
// first handshake. `more` checks what the row checks beyond the code.
template <class Row>
void fetchTwice(const Row& row, bool keepAlive, const std::string& url,
                const std::function<void(const Response&)>& more) {
    Curl client = boundedClient(keepAlive);
    row.set(client);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Response response = client.fetch(url);
        expectVerdict(response, row.code);
        more(response);
    }
}

// A table row's name, then whether the connection is kept.
template <class Row>
std::string rowAndConnection(const testing::TestParamInfo<std::tuple<Row, bool>>& param) {
    return std::string(std::get<0>(param.param).name) + (std::get<1>(param.param) ? "_KeepAlive" : "_Fresh");
}

// ---- a client certificate where nginx asks for one ----

struct IdentityCase {
    const char* name;
    std::function<void(Curl&)> set;  // the identity and the trust in the server
    CURLcode code;
    long status;       // 0 where no answer comes
    const char* text;  // in the body where an answer comes, else in curlError
};
void PrintTo(const IdentityCase& row, std::ostream* out) {
    *out << row.name;
}

void trustServerFromMemory(Curl& client) {
    client.cabundle(material().serverCa.pem());
}

void trustServerFromFile(Curl& client) {
    client.cainfo(file("serverca.pem"));
}

const IdentityCase identityCases[] = {
    {"Files", [](Curl& c) { trustServerFromFile(c.clientcert(file("client.pem"), file("client.key"))); }, CURLE_OK, 200,
     "CN=ostrel test client"},
    {"OneFileHoldingBoth", [](Curl& c) { trustServerFromFile(c.clientcert(file("client-both.pem"), "")); }, CURLE_OK,
     200, "CN=ostrel test client"},
    {"Memory",
     [](Curl& c) {
         trustServerFromMemory(c.clientcertpem(material().client.certificatePem, material().client.keyPem));
     },
     CURLE_OK, 200, "CN=ostrel test client"},
    {"MemoryHoldingBoth",
     [](Curl& c) {
         trustServerFromMemory(c.clientcertpem(material().client.certificatePem + material().client.keyPem, ""));
     },
     CURLE_OK, 200, "CN=ostrel test client"},
    {"FileKeyWithItsPassword",
     [](Curl& c) {
         trustServerFromFile(c.clientcert(file("client.pem"), file("client-encrypted.key"), material().password));
     },
     CURLE_OK, 200, "CN=ostrel test client"},
    {"MemoryKeyWithItsPassword",
     [](Curl& c) {
         trustServerFromMemory(
             c.clientcertpem(material().client.certificatePem, material().encryptedKey, material().password));
     },
     CURLE_OK, 200, "CN=ostrel test client"},
    {"FileKeyWithAnotherPassword",
     [](Curl& c) { trustServerFromFile(c.clientcert(file("client.pem"), file("client-encrypted.key"), "hunter3")); },
     CURLE_SSL_CERTPROBLEM, 0, "private key"},
    {"MemoryKeyWithAnotherPassword",
     [](Curl& c) {
         trustServerFromMemory(c.clientcertpem(material().client.certificatePem, material().encryptedKey, "hunter3"));
     },
     CURLE_SSL_CERTPROBLEM, 0, "private key"},
    {"EncryptedKeyWithoutPassword",  // never a prompt on the terminal
     [](Curl& c) { trustServerFromFile(c.clientcert(file("client.pem"), file("client-encrypted.key"))); },
     CURLE_SSL_CERTPROBLEM, 0, "private key"},
    {"FileKeyOfAnotherCertificate",
     [](Curl& c) { trustServerFromFile(c.clientcert(file("client.pem"), file("wrong.key"))); }, CURLE_SSL_CERTPROBLEM,
     0, "private key"},
    {"MemoryKeyOfAnotherCertificate",
     [](Curl& c) { trustServerFromMemory(c.clientcertpem(material().client.certificatePem, material().wrongKey)); },
     CURLE_SSL_CERTPROBLEM, 0, "private key"},
    {"MissingCertificateFile",
     [](Curl& c) { trustServerFromFile(c.clientcert(file("absent.pem"), file("client.key"))); }, CURLE_SSL_CERTPROBLEM,
     0, "could not load PEM client certificate"},
    {"NotPem", [](Curl& c) { trustServerFromMemory(c.clientcertpem("not a certificate", "not a key")); },
     CURLE_SSL_CERTPROBLEM, 0, "certificate"},
    // nginx takes the handshake and answers 400 to a certificate it does not accept, or to none.
    {"ExpiredCertificate", [](Curl& c) { trustServerFromFile(c.clientcert(file("expired.pem"), file("expired.key"))); },
     CURLE_OK, 400, "The SSL certificate error"},
    {"CertificateOfAnotherCa",
     [](Curl& c) { trustServerFromMemory(c.clientcert(file("stranger.pem"), file("stranger.key"))); }, CURLE_OK, 400,
     "The SSL certificate error"},
    {"NoCertificate", [](Curl& c) { trustServerFromFile(c); }, CURLE_OK, 400, "No required SSL certificate was sent"},
    {"Dropped",
     [](Curl& c) { trustServerFromMemory(c.clientcert(file("client.pem"), file("client.key")).clientcert("", "")); },
     CURLE_OK, 400, "No required SSL certificate was sent"},
    {"DroppedFromMemory",
     [](Curl& c) {
         trustServerFromMemory(
             c.clientcertpem(material().client.certificatePem, material().client.keyPem).clientcertpem("", ""));
     },
     CURLE_OK, 400, "No required SSL certificate was sent"},
};

class Identity : public testing::TestWithParam<std::tuple<IdentityCase, bool>> {};

TEST_P(Identity, AnsweredOrRefusedAsTheCertificateDeserves) {
    REQUIRE_NGINX();
    const auto& [row, keepAlive] = GetParam();
    fetchTwice(row, keepAlive, nginx().url(asksForCertificate), [&row = row](const Response& response) {
        EXPECT_EQ(response.httpStatus, row.status);
        if (row.status != 0) {
            EXPECT_NE(response.body.find(row.text), std::string::npos) << response.body;
        } else {
            EXPECT_NE(response.curlError.find(row.text), std::string::npos) << response.curlError;
        }
        EXPECT_EQ(response.curlError.find("hunter"), std::string::npos) << response.curlError;
    });
}

INSTANTIATE_TEST_SUITE_P(Nginx, Identity, testing::Combine(testing::ValuesIn(identityCases), testing::Bool()),
                         rowAndConnection<IdentityCase>);

// The same client asked for a certificate, then none, then another: each request presents what is set then.
TEST(IdentityChanges, EachRequestPresentsWhatIsSetThen) {
    REQUIRE_NGINX();
    for (const bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "keep-alive" : "fresh");
        Curl client = boundedClient(keepAlive);
        client.cabundle(material().serverCa.pem());
        const std::string url = nginx().url(asksForCertificate);
        const auto answer = [&]() { return client.fetch(url); };
        Response response = answer();
        EXPECT_EQ(response.httpStatus, 400);
        client.clientcertpem(material().client.certificatePem, material().client.keyPem);
        response = answer();
        EXPECT_EQ(response.httpStatus, 200) << response.curlError;
        EXPECT_NE(response.body.find("CN=ostrel test client"), std::string::npos) << response.body;
        client.clientcert(file("expired.pem"), file("expired.key"));
        response = answer();
        EXPECT_EQ(response.httpStatus, 400);
        EXPECT_NE(response.body.find("The SSL certificate error"), std::string::npos) << response.body;
        client.clientcert("", "");
        response = answer();
        EXPECT_NE(response.body.find("No required SSL certificate was sent"), std::string::npos) << response.body;
    }
}

// ---- settings refused before anything is sent ----

struct RefusalCase {
    const char* name;
    std::function<void(Curl&)> set;
    const char* setter;  // named in curlError
    const char* secret;  // never in curlError
    std::function<void(Curl&)> lift;
};
void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

const RefusalCase refusalCases[] = {
    {"CertificatePathWithLineFeed", [](Curl& c) { c.clientcert("/tmp/hunter\n.pem", ""); }, "clientcert()", "hunter",
     [](Curl& c) { c.clientcert("", ""); }},
    {"KeyPathWithCarriageReturn", [](Curl& c) { c.clientcert(file("client.pem"), "hunter\r.key"); }, "clientcert()",
     "hunter", [](Curl& c) { c.clientcert(file("client.pem"), file("client.key")); }},
    {"PasswordWithLineFeed",
     [](Curl& c) { c.clientcert(file("client.pem"), file("client-encrypted.key"), "hunter2\n"); }, "clientcert()",
     "hunter", [](Curl& c) { c.clientcert(file("client.pem"), file("client-encrypted.key"), material().password); }},
    {"PemWithNul",
     [](Curl& c) { c.clientcertpem(material().client.certificatePem + std::string(1, '\0') + "hunter", ""); },
     "clientcertpem()", "hunter",
     [](Curl& c) { c.clientcertpem(material().client.certificatePem, material().client.keyPem); }},
    {"PemPasswordWithNul",
     [](Curl& c) {
         c.clientcertpem(material().client.certificatePem, material().encryptedKey, std::string("hunter\0x", 8));
     },
     "clientcertpem()", "hunter",
     [](Curl& c) { c.clientcertpem(material().client.certificatePem, material().encryptedKey, material().password); }},
    {"BundleWithNul", [](Curl& c) { c.cabundle(material().serverCa.pem() + std::string(1, '\0') + "hunter"); },
     "cabundle()", "hunter", [](Curl& c) { c.cainfo(file("serverca.pem")); }},
    {"PinsWithLineFeed", [](Curl& c) { c.pinnedpublickey("sha256//hunter\n"); }, "pinnedpublickey()", "hunter",
     [](Curl& c) { c.pinnedpublickey(""); }},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsEveryRequestNamingTheSetterUntilLifted) {
    REQUIRE_NGINX();
    const RefusalCase& row = GetParam();
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs).cabundle(material().serverCa.pem());
    row.set(client);
    for (const std::string& url : {nginx().url(asksForCertificate), nginx().url(asksNothing)}) {
        const Response response = client.fetch(url);
        EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(response.errorKind, error_kind::refused_setting);
        EXPECT_EQ(response.attempts, 0);
        EXPECT_NE(response.curlError.find(row.setter), std::string::npos) << response.curlError;
        EXPECT_EQ(response.curlError.find(row.secret), std::string::npos) << response.curlError;
    }
    row.lift(client);
    client.timeout(ostrel_test::getLimitMs);
    const Response response = client.fetch(nginx().url(asksNothing));
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "hello\n");
}

INSTANTIATE_TEST_SUITE_P(Nginx, Refusal, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// ---- a CA from memory ----

struct BundleCase {
    const char* name;
    std::function<void(Curl&)> set;
    CURLcode code;
};
void PrintTo(const BundleCase& row, std::ostream* out) {
    *out << row.name;
}

const std::string damagedCertificate =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

const BundleCase bundleCases[] = {
    {"TheServersCa", [](Curl& c) { c.cabundle(material().serverCa.pem()); }, CURLE_OK},
    {"AmongOthers",
     [](Curl& c) { c.cabundle(material().strangerCa.pem() + material().clientCa.pem() + material().serverCa.pem()); },
     CURLE_OK},
    {"WithTextAround", [](Curl& c) { c.cabundle("# the server's CA\n" + material().serverCa.pem() + "\n# end\n"); },
     CURLE_OK},
    {"AnotherCa", [](Curl& c) { c.cabundle(material().strangerCa.pem()); }, CURLE_PEER_FAILED_VERIFICATION},
    {"TheClientsCa", [](Curl& c) { c.cabundle(material().clientCa.pem()); }, CURLE_PEER_FAILED_VERIFICATION},
    {"SystemBundle", [](Curl&) {}, CURLE_PEER_FAILED_VERIFICATION},
    {"NoCertificateInIt", [](Curl& c) { c.cabundle("just some text\n"); }, CURLE_SSL_CACERT_BADFILE},
    {"ADamagedOne", [](Curl& c) { c.cabundle(material().serverCa.pem() + damagedCertificate); },
     CURLE_SSL_CACERT_BADFILE},
    {"NotVerifying", [](Curl& c) { c.cabundle(material().strangerCa.pem()).sslverifyoff(); }, CURLE_OK},
    {"BrokenButNotVerifying", [](Curl& c) { c.cabundle("just some text\n").sslverifyoff(); }, CURLE_OK},
    {"LaterCainfoWins", [](Curl& c) { c.cabundle(material().strangerCa.pem()).cainfo(file("serverca.pem")); },
     CURLE_OK},
    {"LaterCabundleWins", [](Curl& c) { c.cainfo(file("strangerca.pem")).cabundle(material().serverCa.pem()); },
     CURLE_OK},
    {"LaterWrongCabundleWins", [](Curl& c) { c.cainfo(file("serverca.pem")).cabundle(material().strangerCa.pem()); },
     CURLE_PEER_FAILED_VERIFICATION},
    {"LiftsARefusedCainfo", [](Curl& c) { c.cainfo("bad\npath").cabundle(material().serverCa.pem()); }, CURLE_OK},
    {"EmptyReturnsToTheSystemBundle", [](Curl& c) { c.cabundle(material().serverCa.pem()).cabundle(""); },
     CURLE_PEER_FAILED_VERIFICATION},
};

class Bundle : public testing::TestWithParam<std::tuple<BundleCase, bool>> {};

TEST_P(Bundle, VerifiesTheServerByItAlone) {
    REQUIRE_NGINX();
    const auto& [row, keepAlive] = GetParam();
    fetchTwice(row, keepAlive, nginx().url(asksNothing), [&row = row](const Response& response) {
        if (row.code == CURLE_OK) {
            EXPECT_EQ(response.body, "hello\n");
        }
        if (row.code == CURLE_SSL_CACERT_BADFILE && libraryParsesBundles) {
            EXPECT_EQ(response.attempts, 0);  // nothing sent
            EXPECT_NE(response.curlError.find("cabundle()"), std::string::npos) << response.curlError;
        }
    });
    // The same setting's verdict on an http:// URL is no concern of trust: it never reaches a CA.
}

INSTANTIATE_TEST_SUITE_P(Nginx, Bundle, testing::Combine(testing::ValuesIn(bundleCases), testing::Bool()),
                         rowAndConnection<BundleCase>);

// One client through a run of trust settings: each request verifies by the setting of its moment alone.
TEST(BundleHistory, EachSettingVerifiesByItselfAlone) {
    REQUIRE_NGINX();
    const std::string right = material().serverCa.pem();
    const std::string wrong = material().strangerCa.pem();
    const std::vector<std::pair<std::function<void(Curl&)>, CURLcode>> steps = {
        {[&](Curl& c) { c.cabundle(right); }, CURLE_OK},
        {[&](Curl& c) { c.cabundle(wrong); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cabundle(right); }, CURLE_OK},
        {[&](Curl& c) { c.cabundle(""); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cainfo(file("serverca.pem")); }, CURLE_OK},
        {[&](Curl& c) { c.cabundle(wrong); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cainfo(file("serverca.pem")); }, CURLE_OK},
        {[&](Curl& c) { c.cainfo(file("strangerca.pem")); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cabundle(right); }, CURLE_OK},
        {[&](Curl& c) { c.cainfo(""); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cabundle("no certificate"); }, CURLE_SSL_CACERT_BADFILE},
        {[&](Curl& c) { c.cabundle(right); }, CURLE_OK},
    };
    for (const bool keepAlive : {false, true}) {
        Curl client = boundedClient(keepAlive);
        for (std::size_t step = 0; step < steps.size(); ++step) {
            SCOPED_TRACE((keepAlive ? "keep-alive, step " : "fresh, step ") + std::to_string(step));
            steps[step].first(client);
            for (int round = 0; round < 2; ++round) {
                const Response response = client.fetch(nginx().url(asksNothing));
                EXPECT_EQ(response.curlStatus, steps[step].second) << response.curlError;
            }
        }
    }
}

// The process-wide pool hands a client's multi handle, CA cache and all, to the next new client: a CA from memory
// must never come along, nor may the bundle be swayed by what the cache holds.
TEST(BundlePool, APooledHandleCarriesNoBundleAndTheBundleIgnoresItsCache) {
    REQUIRE_NGINX();
    const std::string url = nginx().url(asksNothing);
    const auto verdict = [&](const std::function<void(Curl&)>& set) {
        Curl client;
        client.timeout(ostrel_test::getLimitMs);
        set(client);
        return client.fetch(url).curlStatus;
    };
    // The pool's handle holds the system's bundle; then one whose cache held the right CA file.
    EXPECT_EQ(verdict([](Curl&) {}), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdict([](Curl& c) { c.cabundle(material().serverCa.pem()); }), CURLE_OK);
    EXPECT_GE(tavrin::detail::idleHandleCount(), 1U) << "the handle went back to the pool";
    EXPECT_EQ(verdict([](Curl&) {}), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdict([](Curl& c) { c.cainfo(file("strangerca.pem")); }), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdict([](Curl& c) { c.cabundle(material().strangerCa.pem()); }), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdict([](Curl& c) { c.cainfo(file("serverca.pem")); }), CURLE_OK);
    EXPECT_EQ(verdict([](Curl& c) { c.cabundle(material().strangerCa.pem()); }), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdict([](Curl& c) { c.cainfo(file("serverca.pem")); }), CURLE_OK);
    EXPECT_EQ(verdict([](Curl&) {}), CURLE_PEER_FAILED_VERIFICATION);
    // Two clients side by side, each by its own.
    Curl trusting;
    Curl stranger;
    trusting.timeout(ostrel_test::getLimitMs).cabundle(material().serverCa.pem());
    stranger.timeout(ostrel_test::getLimitMs).cabundle(material().strangerCa.pem());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(trusting.fetch(url).curlStatus, CURLE_OK);
        EXPECT_EQ(stranger.fetch(url).curlStatus, CURLE_PEER_FAILED_VERIFICATION);
    }
}

// ---- the process-wide cache of parsed texts ----

// A text of its own for each use here, so no other case has had it parsed: the CA's certificate after a comment.
std::string markedText(const std::string& pem, const std::string& mark) {
    return "# ostrel mtls " + mark + "\n" + pem;
}

// How many texts the library parsed since `before`; where it leaves parsing to libcurl, none ever.
std::size_t parsedSince(std::size_t before) {
    return tavrin::detail::parsedBundleCount() - before;
}

CURLcode verdictOfNewClient(const std::string& text) {
    Curl client;
    client.timeout(ostrel_test::getLimitMs).cabundle(text);
    return client.fetch(nginx().url(asksNothing)).curlStatus;
}

// A text is parsed once for every client given it, and each client verifies by its own text whatever the others
// gave; a changed text is another entry.
TEST(BundleCache, ClientsGivenOneTextShareOneParseAndKeepTheirOwnTrust) {
    REQUIRE_NGINX();
    const std::string right = markedText(material().serverCa.pem(), "shared right");
    const std::string wrong = markedText(material().strangerCa.pem(), "shared wrong");
    const std::size_t before = tavrin::detail::parsedBundleCount();
    Curl first = boundedClient(false);
    Curl second = boundedClient(true);
    first.cabundle(right);
    second.cabundle(right);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? 1U : 0U) << "the second client took the first's parse";
    Curl stranger = boundedClient(false);
    stranger.cabundle(wrong);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? 2U : 0U);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(first.fetch(nginx().url(asksNothing)).curlStatus, CURLE_OK);
        EXPECT_EQ(stranger.fetch(nginx().url(asksNothing)).curlStatus, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(second.fetch(nginx().url(asksNothing)).curlStatus, CURLE_OK);
    }
    // The same certificates in other words are another text; the right one's client is not swayed by it.
    const std::string both = wrong + right;
    EXPECT_EQ(verdictOfNewClient(both), CURLE_OK);
    EXPECT_EQ(verdictOfNewClient(right + "\n"), CURLE_OK);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? 4U : 0U);
    // The text a client was given once is its own, whatever it is given later.
    second.cabundle(wrong);
    EXPECT_EQ(second.fetch(nginx().url(asksNothing)).curlStatus, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(first.fetch(nginx().url(asksNothing)).curlStatus, CURLE_OK);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? 4U : 0U) << "the wrong text was still held";
    // A text that does not parse is not kept, and fails each time.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(verdictOfNewClient(right + damagedCertificate), CURLE_SSL_CACERT_BADFILE);
    }
}

// More texts than the cache holds: the oldest are let go, every client keeps verifying by its own, and a text given
// again after it went is parsed again with the same verdict.
TEST(BundleCache, TextsLetGoKeepTheirVerdicts) {
    REQUIRE_NGINX();
    constexpr std::size_t texts = 7;  // more than the few the cache holds
    std::vector<std::string> text;
    std::vector<CURLcode> expected;
    std::vector<Curl> clients;
    for (std::size_t i = 0; i < texts; ++i) {
        const bool trusted = i % 2 == 0;
        text.push_back(markedText(trusted ? material().serverCa.pem() : material().strangerCa.pem(),
                                  "evicted " + std::to_string(i)));
        expected.push_back(trusted ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION);
    }
    const std::size_t before = tavrin::detail::parsedBundleCount();
    for (std::size_t i = 0; i < texts; ++i) {
        clients.push_back(boundedClient(i % 3 == 0));
        clients.back().cabundle(text[i]);
    }
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? texts : 0U);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < texts; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", text " + std::to_string(i));
            EXPECT_EQ(clients[i].fetch(nginx().url(asksNothing)).curlStatus, expected[i]);
        }
    }
    // The newest is still held; the oldest went and is parsed again, each with its verdict.
    EXPECT_EQ(verdictOfNewClient(text[texts - 1]), expected[texts - 1]);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? texts : 0U) << "the newest text was parsed again";
    EXPECT_EQ(verdictOfNewClient(text[0]), expected[0]);
    EXPECT_EQ(verdictOfNewClient(text[1]), expected[1]);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? texts + 2 : 0U) << "the oldest texts were still held";
    for (std::size_t i = 0; i < texts; ++i) {
        SCOPED_TRACE("after, text " + std::to_string(i));
        EXPECT_EQ(clients[i].fetch(nginx().url(asksNothing)).curlStatus, expected[i]);
    }
}

// A forked child keeps none of its parent's parsed texts (another thread may have held the cache's lock at the
// fork): its new client parses the text for itself and verifies by it, the parent's client copied into the child
// still verifies by its own, and the parent's cache stays as it was.
TEST(BundleCache, ForkedChildParsesForItself) {
    REQUIRE_NGINX();
    const std::string right = markedText(material().serverCa.pem(), "fork right");
    const std::string wrong = markedText(material().strangerCa.pem(), "fork wrong");
    const std::string url = nginx().url(asksNothing);
    const std::size_t before = tavrin::detail::parsedBundleCount();
    Curl parents = boundedClient(false);
    parents.cabundle(right);
    const auto report = ostrel_test::inForkedChild(
        [] { return std::string(); },
        [&]() -> std::string {
            const std::size_t inChild = tavrin::detail::parsedBundleCount();
            std::string seen = "new=" + std::to_string(verdictOfNewClient(right));
            seen += " wrong=" + std::to_string(verdictOfNewClient(wrong));
            seen += " parents=" + std::to_string(parents.fetch(url).curlStatus);
            return seen + " parsed=" + std::to_string(tavrin::detail::parsedBundleCount() - inChild);
        },
        std::chrono::seconds(300));
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "new=" + std::to_string(CURLE_OK) + " wrong=" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) +
                           " parents=" + std::to_string(CURLE_OK) + " parsed=" + (libraryParsesBundles ? "2" : "0"));
    EXPECT_EQ(verdictOfNewClient(right), CURLE_OK);
    EXPECT_EQ(parents.fetch(url).curlStatus, CURLE_OK);
    EXPECT_EQ(parsedSince(before), libraryParsesBundles ? 1U : 0U) << "the parent's cache lost the text";
}

// Clients on several threads at once, given two texts: each verifies by its own, through the one parse of each
// text that the threads share.
TEST(BundleCacheThreads, ClientsOnSeveralThreadsEachVerifyByTheirOwnText) {
    REQUIRE_NGINX();
    constexpr std::size_t threads = 6;
    constexpr std::size_t rounds = 3;
    const std::string right = markedText(material().serverCa.pem(), "threads right");
    const std::string wrong = markedText(material().strangerCa.pem(), "threads wrong");
    const std::string url = nginx().url(asksNothing);
    const std::size_t before = tavrin::detail::parsedBundleCount();
    std::vector<std::vector<CURLcode>> seen(threads);
    {
        std::vector<std::thread> running;
        running.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                for (std::size_t round = 0; round < rounds; ++round) {
                    Curl client;
                    client.timeout(ostrel_test::getLimitMs).keepalive(round == 1);
                    client.cabundle((t + round) % 2 == 0 ? right : wrong);
                    seen[t].push_back(client.fetch(url).curlStatus);
                }
            });
        }
        for (std::thread& thread : running) {
            thread.join();
        }
    }
    for (std::size_t t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), rounds);
        for (std::size_t round = 0; round < rounds; ++round) {
            SCOPED_TRACE("thread " + std::to_string(t) + ", round " + std::to_string(round));
            EXPECT_EQ(seen[t][round], (t + round) % 2 == 0 ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION);
        }
    }
    // Threads that meet a text at the same moment may each parse it; later clients never do.
    const std::size_t parsed = parsedSince(before);
    if (libraryParsesBundles) {
        EXPECT_GE(parsed, 2U);
        EXPECT_LE(parsed, 2 * threads);
        EXPECT_EQ(verdictOfNewClient(right), CURLE_OK);
        EXPECT_EQ(verdictOfNewClient(wrong), CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(parsedSince(before), parsed) << "a text the threads shared was parsed again";
    } else {
        EXPECT_EQ(parsed, 0U);
    }
}

// ---- the oldest TLS version ----

struct VersionCase {
    const char* name;
    std::size_t server;
    tavrin::tls_version minimum;
    CURLcode code;
};
void PrintTo(const VersionCase& row, std::ostream* out) {
    *out << row.name;
}

const VersionCase versionCases[] = {
    {"DefaultAgainstTls12Only", onlyTls12, tavrin::tls_version::default_version, CURLE_OK},
    {"Tls12AgainstTls12Only", onlyTls12, tavrin::tls_version::tls1_2, CURLE_OK},
    {"Tls13AgainstTls12Only", onlyTls12, tavrin::tls_version::tls1_3, CURLE_SSL_CONNECT_ERROR},
    {"Tls13AgainstTls13", asksNothing, tavrin::tls_version::tls1_3, CURLE_OK},
    {"Tls10AgainstTls13", asksNothing, tavrin::tls_version::tls1_0, CURLE_OK},
};

class MinimumVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(MinimumVersion, RefusesAnOlderServer) {
    REQUIRE_NGINX();
    const VersionCase& row = GetParam();
    Curl client = boundedClient(false);
    client.cabundle(material().serverCa.pem()).mintls(row.minimum);
    const Response response = client.fetch(nginx().url(row.server));
    expectVerdict(response, row.code);
    if (row.code == CURLE_OK) {
        EXPECT_EQ(response.httpStatus, 200);
    }
    // Back to the default, the same client works with either.
    client.mintls(tavrin::tls_version::default_version);
    EXPECT_EQ(client.fetch(nginx().url(row.server)).curlStatus, CURLE_OK);
}

INSTANTIATE_TEST_SUITE_P(Nginx, MinimumVersion, testing::ValuesIn(versionCases),
                         [](const testing::TestParamInfo<VersionCase>& param) { return param.param.name; });

// ---- a pinned public key ----

struct PinCase {
    const char* name;
    std::function<void(Curl&)> set;
    CURLcode code;
};
void PrintTo(const PinCase& row, std::ostream* out) {
    *out << row.name;
}

std::string serverPin() {
    return ostrel_test::publicKeyPin(material().server.serverCertificatePem);
}
std::string otherPin() {
    return ostrel_test::publicKeyPin(material().strangerCa.pem());
}

const PinCase pinCases[] = {
    {"Matching", [](Curl& c) { c.cabundle(material().serverCa.pem()).pinnedpublickey(serverPin()); }, CURLE_OK},
    {"AmongOthers",
     [](Curl& c) { c.cabundle(material().serverCa.pem()).pinnedpublickey(otherPin() + ";" + serverPin()); }, CURLE_OK},
    {"NotMatching", [](Curl& c) { c.cabundle(material().serverCa.pem()).pinnedpublickey(otherPin()); },
     CURLE_SSL_PINNEDPUBKEYNOTMATCH},
    {"NotMatchingWithoutVerification", [](Curl& c) { c.sslverifyoff().pinnedpublickey(otherPin()); },
     CURLE_SSL_PINNEDPUBKEYNOTMATCH},
    {"MatchingButNotTrusted", [](Curl& c) { c.cabundle(material().strangerCa.pem()).pinnedpublickey(serverPin()); },
     CURLE_PEER_FAILED_VERIFICATION},
    {"Dropped", [](Curl& c) { c.cabundle(material().serverCa.pem()).pinnedpublickey(otherPin()).pinnedpublickey(""); },
     CURLE_OK},
};

class Pin : public testing::TestWithParam<std::tuple<PinCase, bool>> {};

TEST_P(Pin, AcceptsOnlyThePinnedKey) {
    REQUIRE_NGINX();
    const auto& [row, keepAlive] = GetParam();
    fetchTwice(row, keepAlive, nginx().url(asksNothing), [](const Response&) {});
}

INSTANTIATE_TEST_SUITE_P(Nginx, Pin, testing::Combine(testing::ValuesIn(pinCases), testing::Bool()),
                         rowAndConnection<PinCase>);

// A kept connection to a server whose pin no longer matches is not reused.
TEST(PinChanges, AKeptConnectionDoesNotOutliveItsPin) {
    REQUIRE_NGINX();
    Curl client = boundedClient(true);
    client.cabundle(material().serverCa.pem()).pinnedpublickey(serverPin());
    EXPECT_EQ(client.fetch(nginx().url(asksNothing)).curlStatus, CURLE_OK);
    client.pinnedpublickey(otherPin());
    EXPECT_EQ(client.fetch(nginx().url(asksNothing)).curlStatus, CURLE_SSL_PINNEDPUBKEYNOTMATCH);
}

// Without OpenSSL in the library and before libcurl 7.77 there is no way to a CA from memory: it says so.
TEST(BundleUnavailable, FailsSayingWhy) {
    if (bundlesWork) {
        GTEST_SKIP() << "cabundle() works here";
    }
    Curl client;
    client.timeout(ostrel_test::refusedGetLimitMs).cabundle(material().serverCa.pem());
    const Response response = client.fetch("https://127.0.0.1:1/");
    EXPECT_EQ(response.curlStatus, CURLE_NOT_BUILT_IN);
    EXPECT_NE(response.curlError.find("cabundle()"), std::string::npos) << response.curlError;
}

}  // namespace
