// SPDX-License-Identifier: MIT
// A body read from a file that cannot be read, as an upload or as a multipart part: the request fails as a local
// failure before it connects, naming the path, and the client goes on working.
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostrel.h"
#include "processes.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::ScriptedServer;
using tavrin::Part;
using tavrin::Request;
using tavrin::Response;

namespace {

struct Files {
    ostrel_test::TemporaryDirectory directory;
    std::string readable = directory.path() + "/readable.bin";
    Files() { ostrel_test::writeFile(readable, "readable"); }
};

struct UnreadableCase {
    const char* name;
    // The path of a file that cannot be read; "" where this system cannot make one (why in *skip).
    std::function<std::string(const Files&, std::string* skip)> path;
};

void PrintTo(const UnreadableCase& unreadable, std::ostream* out) {
    *out << unreadable.name;
}

const std::vector<UnreadableCase> unreadableCases = {
    {"MissingFile", [](const Files& f, std::string*) { return f.directory.path() + "/missing.bin"; }},
    {"Directory", [](const Files& f, std::string*) { return f.directory.path(); }},
    {"ModeZero",
     [](const Files& f, std::string* skip) {
         const std::string path = f.directory.path() + "/locked.bin";
         ostrel_test::writeFile(path, "locked");
         ::chmod(path.c_str(), 0);
         if (::access(path.c_str(), R_OK) == 0) {
             *skip = "this process reads a file of mode 000 (root does)";
             return std::string();
         }
         return path;
     }},
};

struct BodyCase {
    const char* name;
    std::function<Request(const std::string& url, const std::string& path, const Files& files)> request;
};

void PrintTo(const BodyCase& body, std::ostream* out) {
    *out << body.name;
}

const std::vector<BodyCase> bodyCases = {
    {"Upload",
     [](const std::string& url, const std::string& path, const Files&) {
         Request request("PUT", url);
         request.upload(path);
         return request;
     }},
    // The unreadable part between good ones: nothing of any goes out.
    {"MultipartPart",
     [](const std::string& url, const std::string& path, const Files& files) {
         Request request("POST", url);
         request.multipart({Part::field("a", "1"), Part::fromfile("f", path), Part::fromfile("g", files.readable)});
         return request;
     }},
};

class Unreadable : public ::testing::TestWithParam<std::tuple<UnreadableCase, BodyCase>> {};

TEST_P(Unreadable, FailsWithNothingSentAndTheClientWorksAfter) {
    const Files files;
    std::string skip;
    const std::string path = std::get<0>(GetParam()).path(files, &skip);
    if (path.empty()) {
        GTEST_SKIP() << skip;
    }
    ScriptedServer server({httpResponse(200, "OK", "first connection")});
    BoundedClient client;
    const Response response = client.send(std::get<1>(GetParam()).request(server.url("/up"), path, files));
    EXPECT_EQ(response.curlStatus, CURLE_READ_ERROR) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), "local");  // "a file that could not be read"
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(response.attempts, 0);
    EXPECT_NE(response.curlError.find(path), std::string::npos) << response.curlError;

    // Had it connected it would have taken the only script, and this would fail.
    const Response after = client.fetch(server.url("/after"));
    EXPECT_EQ(after.body, "first connection") << after.curlError;
    EXPECT_EQ(server.connectionCount(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[0]), "GET /after HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Request, Unreadable,
                         ::testing::Combine(::testing::ValuesIn(unreadableCases), ::testing::ValuesIn(bodyCases)),
                         [](const auto& testCase) {
                             return std::string(std::get<1>(testCase.param).name) + "_" +
                                    std::get<0>(testCase.param).name;
                         });

}  // namespace
