// SPDX-License-Identifier: MIT
// TLS with certificates made for this run, and HTTP/2 against a real HTTP/2 server (nghttpd).
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "certificates.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

ScriptedServer::Options tlsOptions() {
    ScriptedServer::Options options;
    options.tls = &ostrel_test::sharedCertificates();
    return options;
}

TEST(Tls, UntrustedCertificateIsRefusedByDefault) {
    ScriptedServer server({httpResponse(200, "OK", "secret")}, tlsOptions());
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "");
    EXPECT_EQ(client.curlStatus, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(client.httpStatus, 0);
    EXPECT_TRUE(server.requests().empty());  // nothing was sent over the refused connection
}

TEST(Tls, VerificationOffAcceptsTheServerForEveryLaterGet) {
    ScriptedServer server({httpResponse(200, "OK", "over tls", {"X-Tls: yes"}), httpResponse(200, "OK", "again")},
                          tlsOptions());
    BoundedClient client;
    client.sslverifyoff().header("API", "vornak");
    EXPECT_EQ(client.get(server.url("/secure")), "over tls");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(client.responseHeader["X-Tls"], "yes\r\n");
    EXPECT_EQ(client.get(server.url("/secure")), "again");

    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0],
              ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/secure", "API: vornak\r\n"));
}

// nghttpd serves files from a directory and speaks nothing but HTTP/2.
class Http2Server : public ::testing::Test {
protected:
    // Whether nghttpd is listening; when not, the case has been skipped or failed and should end.
    bool started(bool tls) {
        const std::string program = ostrel_test::findProgram("nghttpd");
        if (program.empty()) {
            [] { GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)"; }();
            return false;
        }
        ostrel_test::sharedCertificates().writeTo(directory.path());
        std::ofstream(directory.path() + "/hello.txt") << "hello over h2";
        // The free port is picked before nghttpd binds it, so another test's socket may take it in between:
        // nghttpd then exits, and a new port is tried.
        const std::string log = directory.path() + "/nghttpd.log";
        for (int attempt = 1; attempt <= 5; ++attempt) {
            port = ostrel_test::freePort();
            std::vector<std::string> arguments = {program, "--address=127.0.0.1", "--htdocs=" + directory.path(),
                                                  std::to_string(port)};
            if (tls) {
                arguments.push_back(directory.path() + "/server.key");
                arguments.push_back(directory.path() + "/server.pem");
            } else {
                arguments.insert(arguments.begin() + 1, "--no-tls");
            }
            server = std::make_unique<ostrel_test::ChildProcess>(arguments, log);
            const auto giveUp = std::chrono::steady_clock::now() + 10s;
            while (server->running() && std::chrono::steady_clock::now() < giveUp) {
                if (ostrel_test::waitUntilListening(port, 100ms)) {
                    // Someone else's listener on that port would answer too; nghttpd, refused the port, exits at once.
                    std::this_thread::sleep_for(50ms);
                    if (server->running()) {
                        return true;
                    }
                }
            }
            server.reset();
        }
        std::ifstream logFile(log);
        ADD_FAILURE() << "nghttpd did not start; its log:\n"
                      << std::string(std::istreambuf_iterator<char>(logFile), {});
        return false;
    }

    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

    ostrel_test::TemporaryDirectory directory;
    std::unique_ptr<ostrel_test::ChildProcess> server;
    int port = 0;
};

TEST_F(Http2Server, DefaultSettingsNegotiateHttp2OverTls) {
    if (!started(true)) {
        return;
    }
    BoundedClient client;
    client.sslverifyoff();
    EXPECT_EQ(client.get(url("https", "/hello.txt")), "hello over h2");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    // HTTP/2 names arrive in lower case, and the "HTTP/2 200" status line holds no colon-space.
    EXPECT_EQ(client.responseHeader["content-length"], "13\r\n");
    EXPECT_EQ(client.responseHeader.count("Content-Length"), 0u);
    EXPECT_EQ(client.responseHeader["server"].rfind("nghttpd", 0), 0u);
    for (const auto& [name, value] : client.responseHeader) {
        EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
        EXPECT_TRUE(value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0) << name << ": " << value;
    }
}

TEST_F(Http2Server, NotFoundOverHttp2) {
    if (!started(true)) {
        return;
    }
    BoundedClient client;
    client.sslverifyoff().httpv(http_version::http2_tls);
    client.get(url("https", "/missing"));
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 404);
}

TEST_F(Http2Server, PriorKnowledgeOverCleartext) {
    if (!started(false)) {
        return;
    }
    BoundedClient client;
    client.httpv(http_version::http2_prior_knowledge);
    EXPECT_EQ(client.get(url("http", "/hello.txt")), "hello over h2");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(client.responseHeader["content-length"], "13\r\n");
}

TEST_F(Http2Server, CleartextHttp11CannotTalkToAnHttp2OnlyServer) {
    if (!started(false)) {
        return;
    }
    BoundedClient client;
    client.httpv(http_version::http1_1).timeout(5000);
    client.get(url("http", "/hello.txt"));
    EXPECT_NE(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 0);
}

}  // namespace
