// SPDX-License-Identifier: MIT
// Decoding against real servers from Debian's packages: nginx's gzip filter (nginx-light; over HTTP/1.1 and over
// HTTP/2 with TLS), and httpbin's /gzip and /deflate. Each case skips, saying why, where its server is missing.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "json.h"
#include "processes.h"
#include "python_servers.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using tavrin::Request;
using tavrin::Response;

namespace {

// A text file of about 1 MiB that gzip shrinks well.
std::string textFile() {
    std::string text;
    // The loop stops at the first line that reaches 1 MiB, so the text ends on a whole line and
    // runs a few bytes past 1,048,576. The result is the same on each call, which lets the test
    // rebuild it for comparison instead of keeping a copy.
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += "nginx compresses line " + std::to_string(i) + " of this file on its way out\n";
    }
    return text;
}

// nginx in the foreground, one process, gzip on for text, on a port of its own over HTTP/1.1 and another over
// HTTP/2 with TLS, serving one file; ended by its pid.
class Nginx {
public:
    // Two outcomes are kept apart: whyNot is set only where the program is missing, for the test
    // to skip, while a server that will not start leaves failure_ set, for the test to fail. The
    // constructor itself reports neither by throwing.
    explicit Nginx(std::string& whyNot) {
        if (ostrel_test::findProgram("nginx").empty()) {
            whyNot = "nginx is not installed (nginx-light is in scripts/install-packages bench)";
            return;
        }
        const std::string root = directory_.path();
        // The configuration below names server.pem and server.key in this directory, and caFile()
        // names ca.pem there.
        certificates_.writeTo(root);
        std::ofstream(root + "/text.txt") << textFile();
        // A free port is only a number until nginx binds it, and another process may take it
        // first. Each attempt therefore picks two new ports and rewrites the configuration, up to
        // five times.
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            plainPort_ = ostrel_test::freePort();
            tlsPort_ = ostrel_test::freePort();
            // The temporary stream closes at the end of this statement, so the configuration is on
            // disk before nginx is started to read it.
            std::ofstream(root + "/nginx.conf")
                << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << root << "/nginx.pid;\n"
                << "error_log " << root << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                << "  access_log off;\n  default_type text/plain;\n  types { text/plain txt; }\n"
                << "  client_body_temp_path " << root << ";\n  proxy_temp_path " << root << ";\n"
                << "  fastcgi_temp_path " << root << ";\n  uwsgi_temp_path " << root << ";\n  scgi_temp_path " << root
                << ";\n  gzip on;\n  gzip_min_length 0;\n  gzip_types text/plain;\n"
                << "  server {\n    listen 127.0.0.1:" << plainPort_ << ";\n    listen 127.0.0.1:" << tlsPort_
                << " ssl http2;\n    ssl_certificate " << root << "/server.pem;\n    ssl_certificate_key " << root
                << "/server.key;\n    root " << root << ";\n  }\n}\n";
            auto started = std::make_unique<ostrel_test::ChildProcess>(
                std::vector<std::string>{"nginx", "-p", root, "-c", root + "/nginx.conf"}, root + "/nginx.log");
            const auto limit = std::chrono::milliseconds(ostrel_test::scaledMs(10000));
            // A listening port alone proves little, since it may belong to whoever took it first;
            // nginx then exits on the failed bind, and running() tells the two apart. The two
            // waits run in turn, so an attempt can take twice the limit.
            if (ostrel_test::waitUntilListening(plainPort_, limit) &&
                ostrel_test::waitUntilListening(tlsPort_, limit) && started->running()) {
                process_ = std::move(started);
            }
        }
        if (!process_) {
            // Where nginx left no log, nothing is copied and the message ends after its colon.
            std::ifstream log(root + "/error.log");
            std::stringstream text;
            text << log.rdbuf();
            failure_ = "nginx did not start: " + text.str();
        }
    }
    [[nodiscard]] bool running() const { return process_ != nullptr; }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] std::string url(bool tls) const {
        return (tls ? "https://localhost:" + std::to_string(tlsPort_)
                    : "http://127.0.0.1:" + std::to_string(plainPort_)) +
               "/text.txt";
    }
    [[nodiscard]] std::string caFile() const { return directory_.path() + "/ca.pem"; }

private:
    ostrel_test::TemporaryDirectory directory_;
    ostrel_test::Certificates certificates_ = ostrel_test::Certificates::make();
    int plainPort_ = 0;
    int tlsPort_ = 0;
    std::string failure_;
    // Null until an attempt succeeds, which is what running() tests. Declared last so that it is
    // destroyed first, before the directory that holds the server's files.
    std::unique_ptr<ostrel_test::ChildProcess> process_;
};

struct NginxCase {
    const char* name;
    bool decompress;
    // In bytes of the decoded body, 0 for no cap. The text is just over 1,048,576 bytes: 2 << 20
    // (2,097,152) lets it through, 64 << 10 (65,536) does not.
    curl_off_t cap;
    CURLcode code;
    bool encoded;  // nginx answered with Content-Encoding: gzip
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NginxCase.
void PrintTo(const NginxCase& row, std::ostream* out) {
    *out << row.name;
}

const NginxCase nginxCases[] = {
    {"Off", false, 0, CURLE_OK, false},
    {"On", true, 0, CURLE_OK, true},
    {"OnUnderTheCap", true, 2 << 20, CURLE_OK, true},
    {"OnOverTheCap", true, 64 << 10, CURLE_FILESIZE_EXCEEDED, true},
};

// The bool chooses the TLS port. Four rows times two give eight tests, each with an nginx of its
// own.
class NginxGzip : public ::testing::TestWithParam<std::tuple<NginxCase, bool>> {};

TEST_P(NginxGzip, DecodesWhatItCompresses) {
    const auto& [row, tls] = GetParam();
    std::string whyNot;
    const Nginx nginx(whyNot);
    // Checked before running(), which is false for a missing program too and would turn the skip
    // into a failure.
    if (!whyNot.empty()) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_TRUE(nginx.running()) << nginx.failure();
    BoundedClient client;
    client.decompress(row.decompress).maxbodysize(row.cap);
    if (tls) {
        client.cainfo(nginx.caFile());
    }
    const Response response = client.fetch(nginx.url(tls));
    EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
    // Holds over the cap as well: the status line arrives before the body that is refused.
    EXPECT_EQ(response.httpStatus, 200);
    // Only the TLS listener has http2 enabled, so the version also shows which of the two
    // answered.
    EXPECT_EQ(response.httpVersion, tls ? tavrin::http_version::http2 : tavrin::http_version::http1_1);
    // Decoding leaves the field as it was sent; an absent field reads as "".
    EXPECT_EQ(response.headers.value("Content-Encoding"), row.encoded ? "gzip" : "");
    if (row.code == CURLE_OK) {
        // Compared inside EXPECT_TRUE so that a mismatch prints a size, not a mebibyte of text
        // twice.
        EXPECT_TRUE(response.body == textFile()) << response.body.size() << " bytes";
    } else {
        EXPECT_TRUE(response.body.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Decoding, NginxGzip, ::testing::Combine(::testing::ValuesIn(nginxCases), ::testing::Bool()),
                         [](const auto& testCase) {
                             // Yields names such as OnOverTheCap_Http2OverTls; GoogleTest needs
                             // them unique and free of punctuation.
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) ? "_Http2OverTls" : "_Http1");
                         });

// httpbin's encoded answers: JSON that says how it was sent, and the request's Accept-Encoding as httpbin saw it.
struct HttpbinCase {
    // Starts with a slash, which the test's name drops.
    const char* path;
    const char* flag;  // the member that is true in the decoded answer
};

class HttpbinEncoded : public ::testing::TestWithParam<HttpbinCase> {};

TEST_P(HttpbinEncoded, DecodesToItsJson) {
    const ostrel_test::SharedHttpbin& shared = ostrel_test::processHttpbin();
    // Comes before the skip, so that a reported failure is not passed over as a missing server.
    if (!shared.failure.empty()) {
        FAIL() << shared.failure;
    }
    if (!shared.server) {
        GTEST_SKIP() << shared.whyNot;
    }
    BoundedClient client;
    const Response response = client.decompress().fetch(shared.server->url(GetParam().path));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    // Shows that the answer really was encoded; otherwise plain JSON would pass without any
    // decoding.
    EXPECT_FALSE(response.headers.value("Content-Encoding").empty());
    std::string error;
    const std::optional<ostrel_test::Json> echo = ostrel_test::parseJson(response.body, &error);
    ASSERT_TRUE(echo.has_value()) << error << " in: " << response.body.substr(0, 200);
    const ostrel_test::Json* flag = echo->find(GetParam().flag);
    ASSERT_NE(flag, nullptr) << echo->dump();
    // The kind is tested first, so a string or a number in the flag's place does not count as
    // true.
    EXPECT_TRUE(flag->kind == ostrel_test::Json::Kind::boolean && flag->boolean) << echo->dump();
    // What was asked for, as the server saw it, names what libcurl decodes.
    const ostrel_test::Json* headers = echo->find("headers");
    ASSERT_NE(headers, nullptr) << echo->dump();
    const ostrel_test::Json* asked = headers->find("Accept-Encoding");
    ASSERT_NE(asked, nullptr) << echo->dump();
    // A substring search, so the order of the codings and others listed beside them do not matter.
    EXPECT_NE(asked->text.find("gzip"), std::string::npos) << asked->text;
    EXPECT_NE(asked->text.find("deflate"), std::string::npos) << asked->text;
}

INSTANTIATE_TEST_SUITE_P(Httpbin, HttpbinEncoded,
                         ::testing::Values(HttpbinCase{"/gzip", "gzipped"}, HttpbinCase{"/deflate", "deflated"}),
                         [](const auto& testCase) { return std::string(testCase.param.path + 1); });

}  // namespace
