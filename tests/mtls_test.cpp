// SPDX-License-Identifier: MIT
// TLS identity and trust against Debian's nginx: a client certificate from files and from memory (with and without
// a key password) where nginx asks for one, a CA from memory, the oldest TLS version and a pinned public key; and
// that a CA from memory stays the client's own, through its later settings, the handle pool and other clients.
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "nginx_server.h"
#include "ostrel.h"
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
    Curl client = boundedClient(keepAlive);
    row.set(client);
    // Twice: a kept connection or session must give the same verdict as the first handshake.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Response response = client.fetch(nginx().url(asksForCertificate));
        EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
        EXPECT_EQ(response.errorKind, row.code == CURLE_OK ? error_kind::none : error_kind::tls);
        EXPECT_EQ(response.httpStatus, row.status);
        if (row.status != 0) {
            EXPECT_NE(response.body.find(row.text), std::string::npos) << response.body;
        } else {
            EXPECT_NE(response.curlError.find(row.text), std::string::npos) << response.curlError;
        }
        EXPECT_EQ(response.curlError.find("hunter"), std::string::npos) << response.curlError;
    }
}

INSTANTIATE_TEST_SUITE_P(Nginx, Identity, testing::Combine(testing::ValuesIn(identityCases), testing::Bool()),
                         [](const testing::TestParamInfo<Identity::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_KeepAlive" : "_Fresh");
                         });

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
    Curl client = boundedClient(keepAlive);
    row.set(client);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Response response = client.fetch(nginx().url(asksNothing));
        EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
        EXPECT_EQ(response.errorKind, row.code == CURLE_OK ? error_kind::none : error_kind::tls);
        if (row.code == CURLE_OK) {
            EXPECT_EQ(response.body, "hello\n");
        }
        if (row.code == CURLE_SSL_CACERT_BADFILE && libraryParsesBundles) {
            EXPECT_EQ(response.attempts, 0);  // nothing sent
            EXPECT_NE(response.curlError.find("cabundle()"), std::string::npos) << response.curlError;
        }
    }
    // The same setting's verdict on an http:// URL is no concern of trust: it never reaches a CA.
}

INSTANTIATE_TEST_SUITE_P(Nginx, Bundle, testing::Combine(testing::ValuesIn(bundleCases), testing::Bool()),
                         [](const testing::TestParamInfo<Bundle::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_KeepAlive" : "_Fresh");
                         });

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
    EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
    EXPECT_EQ(response.errorKind, row.code == CURLE_OK ? error_kind::none : error_kind::tls);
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
    Curl client = boundedClient(keepAlive);
    row.set(client);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Response response = client.fetch(nginx().url(asksNothing));
        EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
        EXPECT_EQ(response.errorKind, row.code == CURLE_OK ? error_kind::none : error_kind::tls);
    }
}

INSTANTIATE_TEST_SUITE_P(Nginx, Pin, testing::Combine(testing::ValuesIn(pinCases), testing::Bool()),
                         [](const testing::TestParamInfo<Pin::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_KeepAlive" : "_Fresh");
                         });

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
