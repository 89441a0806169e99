// SPDX-License-Identifier: MIT
// Every C++ snippet of docs/guide.md, compiled as the guide prints it (tests/guide_snippets.cmake pulls them out
// at build time) and run against loopback servers: a snippet that stops compiling or stops doing what its text
// says fails here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "files.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

#include "ostrel.h"

namespace guide {
#include "guide_snippets.inc"
}  // namespace guide

using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;

namespace {

// What the guide calls the base URL: the server's scheme, address and port, no path.
std::string baseOf(const ScriptedServer& server) {
    return server.url("");
}

using ostrel_test::contentsOf;

void write(const std::string& path, const std::string& bytes) {
    ostrel_test::writeFile(path, bytes);
}

// Every byte value, over and over: bytes a text-mode or encoding slip would change.
std::string binaryBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Steps of 7 reach every byte value once in 256 bytes, as 7 shares no factor with 256, and
        // i / 256 shifts each block by one so that neighbouring blocks differ. Byte 1 is 7 and
        // byte 255 is 249; byte 256 is 1792 + 1, which masks to 1 where block 0 began with 0. A
        // lost or swapped block therefore shows, until the pattern repeats after 65536 bytes.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    }
    return bytes;
}

// A match at position 0 counts too, hence the comparison with npos rather than a test for
// non-zero.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

ScriptedServer::Options tlsWith(const ostrel_test::Certificates& certificates) {
    ScriptedServer::Options options;
    // The options keep a pointer, not a copy, so the certificates must outlive their use. Callers
    // declare the certificates before the server, which makes them go after it; a temporary passed
    // here would leave the pointer dangling.
    options.tls = &certificates;
    return options;
}

// Both sides of a check come from this one string: the test writes it to disk for the snippet to
// send, and the rows below expect the same bytes in the body. At 70000 bytes it runs past the
// 65536 after which the pattern repeats.
const std::string photo = binaryBytes(70000);

// A snippet that sends something, and what must have gone out: lines of the request head, and parts of its body.
struct Outgoing {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold just
    // letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    // Gives snippets of different signatures one shape. Rows whose snippet reads no file ignore
    // the directory.
    std::function<tavrin::Response(const std::string& base, const std::string& directory)> snippet;
    // Matched as substrings of the head. Header rows carry the line breaks on both sides where the
    // whole line is known, so that "\r\nAccept: text/csv\r\n" cannot match the tail of a longer
    // field name or a longer value.
    std::vector<std::string> headHas;
    // Text that must appear nowhere in the head, in a field's name or its value.
    std::vector<std::string> headLacks;
    // Parts rather than a whole body: the multipart row, for one, lists what stands between
    // boundaries without having to know the boundary.
    std::vector<std::string> bodyHas;
    // Checked in every row, so a row that leaves it out asserts that its body was not chunked.
    bool chunked = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outgoing. Without it a failure would print the raw bytes of the struct.
void PrintTo(const Outgoing& outgoing, std::ostream* out) {
    *out << outgoing.name;
}

class WhatGoesOut : public testing::TestWithParam<Outgoing> {};

// Runs one snippet against a fresh server and directory, then compares what the server recorded
// with the row. The photo is written for every row, though just the file uploads read it, so that
// the rows need no setup of their own.
TEST_P(WhatGoesOut, AsTheGuideSays) {
    const Outgoing& row = GetParam();
    const ostrel_test::TemporaryDirectory directory;
    write(directory.path() + "/photo.jpg", photo);
    // One scripted answer, as each snippet is to send one request. The same small JSON reply
    // serves every row, because the checks are about the request.
    ScriptedServer server({httpResponse(200, "OK", "{}", {"Content-Type: application/json"})});
    const tavrin::Response response = row.snippet(baseOf(server), directory.path());
    EXPECT_TRUE(response.ok()) << response.curlError;
    const std::vector<std::string> heads = server.requests();
    const std::vector<ScriptedServer::Body> bodies = server.bodies();
    // These two stop the test on failure: the checks below index element 0, which does not exist
    // if nothing arrived.
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(bodies.size(), 1u);
    for (const std::string& line : row.headHas) {
        EXPECT_TRUE(contains(heads[0], line)) << "no \"" << line << "\" in\n" << heads[0];
    }
    for (const std::string& line : row.headLacks) {
        EXPECT_FALSE(contains(heads[0], line)) << "\"" << line << "\" in\n" << heads[0];
    }
    for (const std::string& part : row.bodyHas) {
        // The part is cut to 80 bytes for the message, since it may be the whole 70000-byte photo.
        // Cutting from position 0 works for shorter parts as well.
        EXPECT_TRUE(contains(bodies[0].bytes, part)) << "the body lacks \"" << part.substr(0, 80) << "\"";
    }
    EXPECT_TRUE(bodies[0].complete);
    EXPECT_EQ(bodies[0].chunked, row.chunked);
}

// Tests are named by the lambda at the end, as in Guide/WhatGoesOut.AsTheGuideSays/Query. A new
// row needs its snippet in the guide, since the functions called here are pulled from it.
INSTANTIATE_TEST_SUITE_P(
    Guide, WhatGoesOut,
    testing::Values(
        Outgoing{"Query",
                 [](const std::string& base, const std::string&) { return guide::search(base); },
                 {"GET /search?q=ostrel+http&page=2 HTTP/1.1\r\n"},
                 {},
                 {}},
        Outgoing{"HeaderLines",
                 [](const std::string& base, const std::string&) { return guide::withheaders(base); },
                 {"\r\nAccept: text/csv\r\n", "\r\nX-Trace: 7f3a\r\n", "\r\nUser-Agent: my-app/1.0\r\n"},
                 {"application/json"},
                 {}},
        Outgoing{"Form",
                 [](const std::string& base, const std::string&) { return guide::submitform(base); },
                 {"POST /login HTTP/1.1\r\n", "\r\nContent-Type: application/x-www-form-urlencoded\r\n"},
                 {},
                 {"user=ana&city=%C5%81%C3%B3d%C5%BA"}},
        Outgoing{"Multipart",
                 [](const std::string& base, const std::string& directory) {
                     // The path handed over includes the temporary directory, while the row
                     // expects the bare filename="photo.jpg": the directory must not reach the
                     // server.
                     return guide::uploadform(base, directory + "/photo.jpg");
                 },
                 {"POST /upload HTTP/1.1\r\n", "\r\nContent-Type: multipart/form-data; boundary="},
                 {},
                 {"name=\"title\"\r\n\r\nHoliday\r\n", "name=\"photo\"; filename=\"photo.jpg\"\r\n",
                  "Content-Type: image/jpeg\r\n\r\n" + photo + "\r\n"}},
        Outgoing{
            "JsonPost",
            [](const std::string& base, const std::string&) { return guide::postjson(base); },
            {"POST /users HTTP/1.1\r\n", "\r\nContent-Type: application/json\r\n", "\r\nAccept: application/json\r\n"},
            {},
            {R"({"name":"Ana","job":"pilot"})"}},
        Outgoing{"BasicAuth",
                 [](const std::string& base, const std::string&) { return guide::basicauthed(base); },
                 {"\r\nAuthorization: Basic YW5hOnMzY3JldA==\r\n"},
                 {},
                 {}},
        Outgoing{"Bearer",
                 [](const std::string& base, const std::string&) { return guide::bearerauthed(base, "t0k3n"); },
                 {"\r\nAuthorization: Bearer t0k3n\r\n"},
                 {},
                 {}},
        Outgoing{"UploadFile",
                 [](const std::string& base, const std::string& directory) {
                     // The target /files/backup.tar is the snippet's own and does not follow the
                     // local file's name. The size is known up front, so the row expects
                     // Content-Length: 70000 and, by the default, no chunking.
                     return guide::uploadfile(base, directory + "/photo.jpg");
                 },
                 {"PUT /files/backup.tar HTTP/1.1\r\n", "\r\nContent-Length: " + std::to_string(photo.size()) + "\r\n"},
                 {},
                 {photo}},
        Outgoing{"UploadGenerated",
                 [](const std::string& base, const std::string&) { return guide::uploadgenerated(base); },
                 {"POST /log HTTP/1.1\r\n", "\r\nTransfer-Encoding: chunked\r\n"},
                 {},
                 {"line 1\nline 2\nline 3\n"},
                 true}),
    [](const testing::TestParamInfo<Outgoing>& row) { return std::string(row.param.name); });

TEST(Guide, ResponseFieldsIgnoreCase) {
    ScriptedServer server({httpResponse(200, "OK", R"({"id":2})", {"content-type: application/json"})});
    const tavrin::Response response = guide::contenttype(baseOf(server));
    EXPECT_TRUE(response.ok()) << response.curlError;
    // The server sent the field name as content-type, so a lookup that minded case would find
    // nothing here.
    EXPECT_EQ(response.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(response.body, R"({"id":2})");
}

TEST(Guide, CompatibleGetSaysWhyOrGivesStatusAndBody) {
    ScriptedServer server({httpResponse(200, "OK", "{}")});
    EXPECT_EQ(guide::compatible(baseOf(server)), "200 {}");
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort());
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix. The call after << runs just when the check fails, to show the whole text.
    EXPECT_EQ(guide::compatible(refused).rfind("failed: ", 0), 0u) << guide::compatible(refused);
}

TEST(Guide, ARequestPastItsOwnLimitTimesOut) {
    // The script sends nothing and holds the connection for 60 seconds, so the time-out has to
    // come from the client's own limit.
    ScriptedServer server({Script().holdOpen(std::chrono::seconds(60))});
    const tavrin::Response response = guide::withtimelimits(baseOf(server));
    EXPECT_EQ(response.curlStatus, CURLE_OPERATION_TIMEDOUT) << response.curlError;
    EXPECT_EQ(response.errorKind, tavrin::error_kind::timeout);
    // Feeds the same response to another snippet, which ties the guide's wording for a time-out to
    // a real one.
    EXPECT_EQ(guide::outcome(response).rfind("timed out: ", 0), 0u) << guide::outcome(response);
}

TEST(Guide, RedirectsAreFollowedToTheFinalAnswer) {
    ScriptedServer server(
        {httpResponse(301, "Moved Permanently", "gone", {"Location: /new"}), httpResponse(200, "OK", "moved here")});
    const tavrin::Response response = guide::followed(baseOf(server));
    EXPECT_TRUE(response.ok()) << response.curlError;
    // The 301 had a body as well; "gone" must neither replace nor precede the final one.
    EXPECT_EQ(response.body, "moved here");
    EXPECT_EQ(response.redirectCount, 1);
    // Location held just a path, so the client must have resolved it against the server's address
    // to report this URL.
    EXPECT_EQ(response.effectiveUrl, server.url("/new"));
}

// The download writes every byte of a 200 to the file, and not a byte of an error page.
struct DownloadCase {
    const char* name;
    int status;
    std::string body;
    // What the snippet must return, checked apart from what it left on disk.
    bool succeeds;
    std::string onDisk;
};

// Keeps a failure readable: the row is shown by name, not as the raw bytes of the struct.
void PrintTo(const DownloadCase& row, std::ostream* out) {
    *out << row.name;
}

class GuideDownload : public testing::TestWithParam<DownloadCase> {};

TEST_P(GuideDownload, WritesOnlyWhatTheGuideSays) {
    const DownloadCase& row = GetParam();
    const ostrel_test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/big.iso";
    // Any status but 200 goes out with the reason "Not Found", so a row with a status other than
    // 200 or 404 needs this extended.
    ScriptedServer server({httpResponse(row.status, row.status == 200 ? "OK" : "Not Found", row.body)});
    EXPECT_EQ(guide::download(baseOf(server), path), row.succeeds);
    const std::optional<std::string> written = contentsOf(path);
    // The file must exist whatever the status, and the lines below dereference the optional.
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), row.onDisk.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary; the size
    // check above gives the useful number.
    EXPECT_TRUE(*written == row.onDisk);
}

// The large body is 3145728 + 17 = 3145745 bytes, so it takes many writes and does not end on a
// round block. Calling binaryBytes twice is fine, as its result depends on the size alone.
INSTANTIATE_TEST_SUITE_P(Guide, GuideDownload,
                         testing::Values(DownloadCase{"Ok", 200, binaryBytes(3 * 1024 * 1024 + 17), true,
                                                      binaryBytes(3 * 1024 * 1024 + 17)},
                                         DownloadCase{"ErrorPage", 404, "<html>not here</html>", false, ""}),
                         [](const testing::TestParamInfo<DownloadCase>& row) { return std::string(row.param.name); });

TEST(Guide, ASessionKeepsOneConnection) {
    ostrel_test::CountingServer server;
    // The parentheses around the vector keep the commas in its braces from being read as further
    // macro arguments.
    EXPECT_EQ(guide::session(server.url("")), (std::vector<long>{200, 200, 200}));
    EXPECT_EQ(server.counts().connections, 1u);
    EXPECT_EQ(server.counts().requests, 3u);
}

TEST(Guide, ManyAtOnceAnswerInTheOrderAsked) {
    ostrel_test::CountingServer::Options options;
    // Makes each body name the path it answers, which is how the test can tell the responses
    // apart.
    options.echoTarget = true;
    ostrel_test::CountingServer server(options);
    const std::vector<tavrin::Response> responses = guide::fetchmany(server.url(""));
    // Also guards the loop, which indexes targets by the same i and has three entries to read.
    ASSERT_EQ(responses.size(), 3u);
    const char* const targets[] = {" for /a", " for /b", " for /c"};
    for (std::size_t i = 0; i < responses.size(); ++i) {
        EXPECT_TRUE(responses[i].ok()) << responses[i].curlError;
        // Transfers running together may finish in any order, so this checks position: the first
        // response must be for /a, whichever came back first.
        EXPECT_TRUE(contains(responses[i].body, targets[i])) << responses[i].body;
    }
}

TEST(Guide, CancelFromAnotherThreadStopsTheCall) {
    ScriptedServer server({Script().holdOpen(std::chrono::seconds(60))});
    const tavrin::Response response = guide::stopfromanotherthread(baseOf(server));
    // libcurl reports this code when a callback tells it to stop, so a cancelled call is
    // distinguishable from a time-out; errorKind below must keep that difference.
    EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK) << response.curlError;
    EXPECT_EQ(response.errorKind, tavrin::error_kind::stopped);
}

TEST(Guide, AProgressCallbackStopsPastAMegabyte) {
    const std::size_t size = 64u * 1024 * 1024;
    ScriptedServer server(
        {Script()
             .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n")
             .sendRepeated("0123456789abcdef", size)});
    const tavrin::Response response = guide::stoppastamegabyte(baseOf(server));
    EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK) << response.curlError;
    // The bound is the full 67108864 bytes, not one megabyte: libcurl calls the progress callback
    // between reads, so how much arrives before the stop takes effect is not fixed.
    EXPECT_LT(response.body.size(), size);
}

TEST(Guide, OutcomeNamesEachKindOfResult) {
    // Answers are used in the order listed, so the fetches below must keep it: the 200 first, then
    // the 404. The third fetch goes to another port and needs no answer here.
    ScriptedServer server({httpResponse(200, "OK", "{}"), httpResponse(404, "Not Found", "<html>no</html>")});
    tavrin::Curl client;
    // This is a plain client without the limit the other helpers bring, so one is set by hand to
    // keep a stuck fetch from hanging the run.
    client.timeout(ostrel_test::getLimitMs);
    EXPECT_EQ(guide::outcome(client.fetch(server.url("/"))), "ok: 2 bytes");
    EXPECT_EQ(guide::outcome(client.fetch(server.url("/missing"))), "HTTP 404");
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    const std::string unreachable = guide::outcome(client.fetch(refused));
    EXPECT_EQ(unreachable.rfind("unreachable: ", 0), 0u) << unreachable;
}

TEST(Guide, APrivateCaIsTrusted) {
    const ostrel_test::TemporaryDirectory directory;
    const ostrel_test::Certificates certificates = ostrel_test::Certificates::make();
    // Must come before the snippet runs, which is given the path of the ca.pem written here.
    certificates.writeTo(directory.path());
    ScriptedServer server({httpResponse(200, "OK", "{}")}, tlsWith(certificates));
    const tavrin::Response response = guide::privateca(baseOf(server), directory.path() + "/ca.pem");
    EXPECT_TRUE(response.ok()) << response.curlError;
}

TEST(Guide, CookiesGoBackOnTheNextRequest) {
    ScriptedServer server(
        {httpResponse(200, "OK", "in", {"Set-Cookie: session=abc123; Path=/"}), httpResponse(200, "OK", "account")});
    const std::string jar = guide::cookiesession(baseOf(server));
    const std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 2u);
    // The first request has to go out without a cookie; otherwise the second check could pass on
    // one that was there from the start.
    EXPECT_FALSE(contains(heads[0], "Cookie:")) << heads[0];
    // Just the name and value go back. Path=/ tells the client where the cookie applies and is not
    // sent.
    EXPECT_TRUE(contains(heads[1], "\r\nCookie: session=abc123\r\n")) << heads[1];
    // The jar is in the tab-separated cookie file format, where name and value are the last two
    // fields.
    EXPECT_TRUE(contains(jar, "\tsession\tabc123")) << jar;
}

TEST(Guide, AProxyIsAskedForTheWholeUrl) {
    // The scripted server plays the proxy and answers by itself, so no host named example.test has
    // to exist.
    ScriptedServer proxy({httpResponse(200, "OK", "through")});
    const tavrin::Response response = guide::viaproxy(proxy.url(""));
    EXPECT_TRUE(response.ok()) << response.curlError;
    const std::vector<std::string> heads = proxy.requests();
    ASSERT_EQ(heads.size(), 1u);
    // A proxy gets the absolute URL in the request line, where a server asked directly would see
    // just /page.
    EXPECT_EQ(heads[0].rfind("GET http://example.test/page HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_TRUE(contains(heads[0], "\r\nProxy-Authorization: Basic YW5hOnMzY3JldA==\r\n")) << heads[0];
}

// The identity loads and the handshake completes; a server that asks for no certificate takes the request.
TEST(Guide, AClientCertificateLoads) {
    const ostrel_test::TemporaryDirectory directory;
    const ostrel_test::Certificates certificates = ostrel_test::Certificates::make();
    certificates.writeTo(directory.path());
    // The server's own certificate and key serve as the client's identity. The two must be a
    // matching pair, or loading them fails; the snippet finds both files through the directory it
    // is given.
    write(directory.path() + "/client.pem", certificates.serverCertificatePem);
    write(directory.path() + "/client.key", certificates.serverKeyPem);
    ScriptedServer server({httpResponse(200, "OK", "{}")}, tlsWith(certificates));
    const tavrin::Response response = guide::withclientcert(baseOf(server), directory.path());
    EXPECT_TRUE(response.ok()) << response.curlError;
}

TEST(Guide, AGzipBodyArrivesDecoded) {
    // gzip of "hello, hello, hello, hello\n", made with no time stamp.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\xc8\xc0\xa4"
                              "\xb8\x00\x4b\x21\xa1\x29\x1b\x00\x00\x00",
                              30);
    // The body holds zero bytes, which is why the string above is built with its length of 30;
    // without it the text would end at the first zero.
    ScriptedServer server({httpResponse(200, "OK", gzipped, {"Content-Encoding: gzip"})});
    const tavrin::Response response = guide::compressed(baseOf(server));
    EXPECT_TRUE(response.ok()) << response.curlError;
    EXPECT_EQ(response.body, "hello, hello, hello, hello\n");
    const std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 1u);
    // Just the field's name is checked, since the encodings listed after it depend on how libcurl
    // was built.
    EXPECT_TRUE(contains(heads[0], "\r\nAccept-Encoding: ")) << heads[0];
}

TEST(Guide, A503IsAskedAgain) {
    ScriptedServer server({httpResponse(503, "Service Unavailable", "busy"), httpResponse(200, "OK", "{}")});
    const tavrin::Response response = guide::retried(baseOf(server));
    EXPECT_TRUE(response.ok()) << response.curlError;
    // The first try counts: the 503 is attempt 1 and the 200 is attempt 2.
    EXPECT_EQ(response.attempts, 2);
}

}  // namespace
