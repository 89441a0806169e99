// SPDX-License-Identifier: MIT
// Every program in examples/, run as a user would run it, against loopback servers: an example that stops
// working fails here.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "h2_server.h"
#include "processes.h"
#include "scripted_server.h"

using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;

namespace {

struct ProgramRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs program with arguments (none of which may hold a quote), ended by coreutils' timeout if it hangs.
ProgramRun run(const std::string& program, const std::vector<std::string>& arguments) {
    std::string command = "timeout 30 '" + program + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " 2>&1";
    ProgramRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A trusted certificate set for 127.0.0.1 and its CA written where the examples can read it.
struct Trust {
    ostrel_test::TemporaryDirectory directory;
    ostrel_test::Certificates certificates = ostrel_test::Certificates::make();
    std::string caFile = directory.path() + "/ca.pem";
    Trust() { certificates.writeTo(directory.path()); }
};

ScriptedServer::Options tlsWith(const ostrel_test::Certificates& certificates) {
    ScriptedServer::Options options;
    options.tls = &certificates;
    return options;
}

const std::string json = R"({"data":{"id":2}})";

TEST(Examples, FetchPrintsStatusTypeAndSizeOverHttp1) {
    const Trust trust;
    ScriptedServer server({httpResponse(200, "OK", json, {"Content-Type: application/json"})},
                          tlsWith(trust.certificates));
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH, {server.url("/api/users/2"), trust.caFile});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "200 application/json " + std::to_string(json.size()) + " bytes\n");
}

TEST(Examples, FetchPrintsStatusTypeAndSizeOverHttp2) {
    const Trust trust;
    ostrel_test::H2Server::Options options;
    options.tls = &trust.certificates;
    options.headers = {{"content-type", "application/json"}};
    options.body = json;
    ostrel_test::H2Server server(options);
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH, {server.url("/api/users/2"), trust.caFile});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "200 application/json " + std::to_string(json.size()) + " bytes\n");
}

TEST(Examples, FetchSaysWhyATransferFailed) {
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH,
                                  {"http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort())});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("transfer failed: Failed to connect to 127.0.0.1 port"), std::string::npos)
        << result.output;
}

TEST(Examples, ManyUrlsKeepsOneConnectionAndNamesEachFailure) {
    ostrel_test::CountingServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    const ProgramRun result = run(OSTREL_EXAMPLE_MANY_URLS,
                                  {server.url("/a"), server.url("/b"), refused, server.url("/c")});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(server.url("/a") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(server.url("/c") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(refused + ": failed: Failed to connect"), std::string::npos) << result.output;
    EXPECT_EQ(server.counts().connections, 1u);
    EXPECT_EQ(server.counts().requests, 3u);
}

TEST(Examples, PrivateCaTrustsItsOwnCaAndNoOther) {
    const Trust trust;
    ScriptedServer server({httpResponse(200, "OK", "private hello")}, tlsWith(trust.certificates));
    const ProgramRun trusted = run(OSTREL_EXAMPLE_PRIVATE_CA, {trust.caFile, server.url("/")});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.output;
    EXPECT_EQ(trusted.output, "200 private hello\n");

    const Trust stranger;  // another CA, which did not sign the server's certificate
    ScriptedServer other({httpResponse(200, "OK", "never read")}, tlsWith(trust.certificates));
    const ProgramRun refused = run(OSTREL_EXAMPLE_PRIVATE_CA, {stranger.caFile, other.url("/")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.output.rfind("not trusted: ", 0), 0u) << refused.output;
}

TEST(Examples, PostJsonSendsTheDocumentWithItsType) {
    ScriptedServer server({httpResponse(201, "Created", R"({"id":"7"})", {"Content-Type: application/json"})});
    const ProgramRun result = run(OSTREL_EXAMPLE_POST_JSON, {server.url("/api/users")});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "201 {\"id\":\"7\"}\n");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head.rfind("POST /api/users HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 31\r\n"), std::string::npos) << head;
}

TEST(Examples, DownloadStreamsTheBodyToAFileWithProgress) {
    const std::string body(3u << 20, 'd');  // several pieces, and more than one progress report's worth
    ScriptedServer server({httpResponse(302, "Found", "moved", {"Location: /file"}),
                           httpResponse(200, "OK", body, {"Content-Type: application/octet-stream"})});
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/downloaded";
    const ProgramRun result = run(OSTREL_EXAMPLE_DOWNLOAD, {server.url("/start"), file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(std::to_string(body.size()) + " of " + std::to_string(body.size()) + " bytes"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("saved " + file), std::string::npos) << result.output;
    std::ifstream saved(file, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, body);  // the redirect's own body is not in the file
}

TEST(Examples, BatchPrintsEachOutcomeInTheOrderGiven) {
    ostrel_test::CountingServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(server.url("/" + std::to_string(i)));
    }
    urls.insert(urls.begin() + 5, refused);
    const ProgramRun result = run(OSTREL_EXAMPLE_BATCH, urls);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::size_t at = 0;
    for (const std::string& url : urls) {
        const std::size_t found = result.output.find(url + ": ", at);
        ASSERT_NE(found, std::string::npos) << url << " in order in:\n" << result.output;
        at = found + url.size();
    }
    EXPECT_NE(result.output.find(refused + ": Failed to connect"), std::string::npos) << result.output;
    EXPECT_EQ(server.counts().requests, 12u);
    EXPECT_LE(server.counts().connections, 8u);
}

}  // namespace
