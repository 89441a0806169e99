// SPDX-License-Identifier: MIT
// Streamed uploads, seen at the server: from a file with its length, from a caller's source chunked over HTTP/1.1
// and without a length over HTTP/2, or with the length it names; a source that stops or throws midway; redirects
// that keep or drop the body; a file that cannot be read; and a large upload from disk in bounded memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "h2_server.h"
#include "ostrel.h"
#include "process_status.h"
#include "processes.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::H2Server;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::BodySource;
using tavrin::Curl;
using tavrin::http_version;
using tavrin::Request;
using tavrin::Response;

namespace {

// A byte pattern of prime length: a lost, repeated or reordered block changes the bytes.
char patternAt(std::size_t offset) {
    // Works out any byte from its offset alone, so a sender can make the data piecemeal and a
    // check can rebuild it. Offset 0 gives 11, offset 1 gives 48, offset 7 gives 270, which the
    // cast cuts to 14. As 37 is odd, the 251 offsets of one period map to 251 different bytes.
    return static_cast<char>((offset % 251) * 37 + 11);
}

// Builds the whole expected body in memory; the sources below produce the same bytes from offset
// 0, so the results can be compared directly.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = patternAt(index);
    }
    return bytes;
}

// The pattern handed out by a source in pieces of these sizes in turn (each cut to what libcurl has room for);
// what it has given is shared by every copy, since a Request holds a copy of the function.
struct Handed {
    // Doubles as the offset of the next byte to give, so it must never pass the source's total.
    std::size_t bytes = 0;
    // Picks the next piece size, wrapping round at the end of the list.
    std::size_t calls = 0;
};

// Returns true even when nothing is left: a call that writes 0 bytes is how this source says it
// has ended, while false means failure. `pieces` must not be empty, since its size is the divisor
// that picks the next piece. Each new source needs its own fresh `handed`; one already used up
// would give an empty body.
BodySource patternSource(std::size_t total, std::vector<std::size_t> pieces, std::shared_ptr<Handed> handed) {
    return [total, pieces, handed](char* buffer, std::size_t capacity, std::size_t& written) {
        const std::size_t piece = pieces[handed->calls++ % pieces.size()];
        // The third limit cuts the last piece to what remains and then yields 0, which also keeps
        // the subtraction from wrapping below zero. With pieces {1, 7, 300}, a total of 100 and
        // ample room, the calls write 1, 7, 92 and then 0.
        written = std::min({piece, capacity, total - handed->bytes});
        for (std::size_t index = 0; index < written; ++index) {
            buffer[index] = patternAt(handed->bytes + index);
        }
        handed->bytes += written;
        return true;
    };
}

// A source that gives `before` bytes, then fails the way the row says.
enum class Failure { stop, exception };

// GoogleTest finds this overload by the argument's type and uses it to show the parameter in its
// output by word instead of by number.
void PrintTo(Failure failure, std::ostream* out) {
    *out << (failure == Failure::stop ? "stop" : "exception");
}

// Keeps its count behind a shared pointer, so copies of the function carry on from one another.
// With `before` at 40000 and room for 16384 bytes a call, it writes 16384, 16384 and 7232, and the
// fourth call fails. With `before` at 0 the first call would fail.
BodySource failingSource(std::size_t before, Failure failure) {
    auto given = std::make_shared<std::size_t>(0);
    return [before, failure, given](char* buffer, std::size_t capacity, std::size_t& written) -> bool {
        // Tested ahead of any writing, so the failure comes on a call of its own, after the last
        // good bytes were handed over, and never alongside data.
        if (*given >= before) {
            if (failure == Failure::exception) {
                throw std::runtime_error("the source broke");
            }
            return false;
        }
        written = std::min(capacity, before - *given);
        for (std::size_t index = 0; index < written; ++index) {
            buffer[index] = patternAt(*given + index);
        }
        *given += written;
        return true;
    };
}

// Member order matters here: `directory` must be declared first, because the two paths are built
// from it, and it is then also the last to be destroyed. The constructor body runs after all three
// are set and writes the files.
struct Files {
    ostrel_test::TemporaryDirectory directory;
    std::string data = directory.path() + "/data.bin";
    std::string empty = directory.path() + "/empty.bin";
    Files() {
        ostrel_test::writeFile(data, patternBytes(fileSize));
        ostrel_test::writeFile(empty, "");
    }
    static constexpr std::size_t fileSize = 300 * 1000 + 7;  // several of libcurl's buffers, and a bit
};

// Chooses both the server class and the client's protocol setting in sendAndSee, and the expected
// framing in the tests.
enum class Wire { http1, http2 };

// Ends up inside generated test names, so it may hold letters and digits only.
std::string wireName(Wire wire) {
    return wire == Wire::http1 ? "Http1" : "Http2";
}

void PrintTo(Wire wire, std::ostream* out) {
    *out << wireName(wire);
}

// What the server saw of one request, from either server.
struct Seen {
    // The optional fields below tell a header that was absent (nullopt) from one sent with an
    // empty value.
    std::string method;
    std::optional<std::string> length;    // Content-Length
    std::optional<std::string> encoding;  // Transfer-Encoding
    std::optional<std::string> type;      // Content-Type
    std::optional<std::string> expect;
    std::string body;
    // Taken from the server's own record; when false, `body` may hold just the first part of the
    // upload.
    bool complete = false;
};

// Returns the first match, comparing names exactly. HTTP/2 field names travel in lower case, so
// callers must ask for "content-length" and not "Content-Length".
std::optional<std::string> http2Field(const H2Server::Request& request, const std::string& name) {
    for (const auto& field : request.fields) {
        if (field.first == name) {
            return field.second;
        }
    }
    return std::nullopt;
}

// Sends request to a server of this wire answering 200 "stored", and says what arrived (nullopt: no request).
std::optional<Seen> sendAndSee(Curl& client, Request request, Wire wire, const std::string& path, Response& response) {
    // The request comes by value because its URL can be filled in only once the local server
    // exists. The client comes by reference, so a caller can send again through the same one.
    // `response` is set even when nullopt is returned, but if send throws, neither it nor the
    // result is assigned.
    Seen seen;
    if (wire == Wire::http1) {
        ScriptedServer server({httpResponse(200, "OK", "stored")});
        request.url = server.url(path);
        response = client.send(request);
        // A transfer the client ended is recorded once the server has seen the connection close.
        server.waitUntilServed(1, std::chrono::seconds(10));
        if (server.requests().empty()) {
            return std::nullopt;
        }
        const std::string head = server.requests()[0];
        const ScriptedServer::Body body = server.bodies()[0];
        // Cuts the request line at its first space: "PUT /up HTTP/1.1" gives "PUT".
        seen.method = ostrel_test::requestLineOf(head).substr(0, ostrel_test::requestLineOf(head).find(' '));
        seen.length = ostrel_test::fieldOf(head, "Content-Length");
        seen.encoding = ostrel_test::fieldOf(head, "Transfer-Encoding");
        seen.type = ostrel_test::fieldOf(head, "Content-Type");
        seen.expect = ostrel_test::fieldOf(head, "Expect");
        seen.body = body.bytes;
        seen.complete = body.complete;
        return seen;
    }
    H2Server::Options options;
    options.body = "stored";
    H2Server server(options);
    // Makes the client speak HTTP/2 from the first byte on a plain connection, without an upgrade
    // from HTTP/1.1.
    client.httpv(http_version::http2_prior_knowledge);
    request.url = server.url(path);
    response = client.send(request);
    const std::vector<H2Server::Request> requests = server.requests();
    if (requests.empty()) {
        return std::nullopt;
    }
    // HTTP/2 has no request line; the method travels as the pseudo-header ":method", listed among
    // the other fields.
    seen.method = http2Field(requests[0], ":method").value_or("");
    seen.length = http2Field(requests[0], "content-length");
    seen.encoding = http2Field(requests[0], "transfer-encoding");
    seen.type = http2Field(requests[0], "content-type");
    seen.expect = http2Field(requests[0], "expect");
    seen.body = requests[0].body;
    seen.complete = requests[0].complete;
    return seen;
}

// ---- Uploads that arrive whole ----------------------------------------------------------------------------------

struct UploadCase {
    // Joined with the wire's name to form the test name, so it must be unique in the table and
    // hold only letters and digits.
    const char* name;
    const char* method;
    // A function and not a ready-made Request, because each table row runs once per wire. Calling
    // it builds a new source with its own Handed at zero; a shared one would be used up by the
    // first run and give the second an empty body.
    std::function<void(Request&, const Files&)> set;
    std::string bytes;
    // Also decides the expected Transfer-Encoding over HTTP/1.1: a value here means none, nullopt
    // means "chunked".
    std::optional<std::string> length;  // the Content-Length that goes; nullopt: none (chunked over HTTP/1.1)
    std::optional<std::string> type;
};

// Prints just the row's name; the default output for a type like this would be a dump of its raw
// bytes.
void PrintTo(const UploadCase& upload, std::ostream* out) {
    *out << upload.name;
}

// Not a multiple of the usual buffer sizes, so the last piece is a partial one.
constexpr std::size_t sourceSize = 200 * 1000 + 3;
// Mixes tiny pieces with large ones that may exceed the room offered. One turn adds up to 140843
// bytes at most, less than sourceSize, so the list is always used more than once. With unlimited
// room the eleventh call would be cut from 70000 to the last 53852 bytes.
const std::vector<std::size_t> oddPieces = {1, 7, 300, 5000, 70000, 0xffff};

const std::vector<UploadCase> uploadCases = {
    {"FileWithItsLength", "PUT", [](Request& r, const Files& f) { r.upload(f.data); }, patternBytes(Files::fileSize),
     std::to_string(Files::fileSize), std::nullopt},
    {"FileWithAType", "POST",
     [](Request& r, const Files& f) {
         r.upload(f.data);
         r.contentType = "application/octet-stream";
     },
     patternBytes(Files::fileSize), std::to_string(Files::fileSize), "application/octet-stream"},
    {"EmptyFile", "PUT", [](Request& r, const Files& f) { r.upload(f.empty); }, "", "0", std::nullopt},
    {"SourceWithoutLength", "PUT",
     [](Request& r, const Files&) { r.upload(patternSource(sourceSize, oddPieces, std::make_shared<Handed>())); },
     patternBytes(sourceSize), std::nullopt, std::nullopt},
    {"SourceWithLength", "POST",
     [](Request& r, const Files&) {
         // The length named here must equal what the source gives in all, since it is the
         // Content-Length the row expects to be sent.
         r.upload(patternSource(sourceSize, oddPieces, std::make_shared<Handed>()), sourceSize);
     },
     patternBytes(sourceSize), std::to_string(sourceSize), std::nullopt},
    {"SourceFillingEveryBuffer", "PUT",
     [](Request& r, const Files&) {
         // The largest std::size_t as the piece size means that the caller's room, and at the end
         // the bytes left, are the limits that count.
         r.upload(patternSource(sourceSize, {static_cast<std::size_t>(-1)}, std::make_shared<Handed>()));
     },
     patternBytes(sourceSize), std::nullopt, std::nullopt},
    {"EmptySourceWithoutLength", "PUT",
     [](Request& r, const Files&) { r.upload(patternSource(0, {1}, std::make_shared<Handed>())); }, "", std::nullopt,
     std::nullopt},
    {"EmptySourceWithLengthZero", "PUT",
     [](Request& r, const Files&) { r.upload(patternSource(0, {1}, std::make_shared<Handed>()), 0); }, "", "0",
     std::nullopt},
};

// Each table row is paired with each wire; the fixture itself holds no state.
class StreamedUpload : public ::testing::TestWithParam<std::tuple<UploadCase, Wire>> {};

// The row sets up the request, sendAndSee supplies the server and URL, and the checks compare both
// ends: the client's result and what the server recorded.
TEST_P(StreamedUpload, ArrivesByteExact) {
    const UploadCase& upload = std::get<0>(GetParam());
    const Wire wire = std::get<1>(GetParam());
    const Files files;
    BoundedClient client;
    Request request(upload.method, "");
    upload.set(request, files);
    Response response;
    const std::optional<Seen> seen = sendAndSee(client, request, wire, "/up", response);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "stored");
    // Has to be an ASSERT, as the lines after it dereference `seen`.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->method, upload.method);
    EXPECT_TRUE(seen->complete);
    EXPECT_EQ(seen->body.size(), upload.bytes.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of
    // bytes; the size check before it already shows both lengths.
    EXPECT_TRUE(seen->body == upload.bytes) << "the bytes differ";
    EXPECT_EQ(seen->length, upload.length);
    EXPECT_EQ(seen->type, upload.type);
    // libcurl by default may add "Expect: 100-continue" to a large HTTP/1.1 upload and then wait
    // for the server's go-ahead; this requires that no such header is sent.
    EXPECT_EQ(seen->expect, std::nullopt);
    if (wire == Wire::http1) {
        // No length known: chunked, as HTTP/1.1 has it.
        EXPECT_EQ(seen->encoding, upload.length ? std::nullopt : std::optional<std::string>("chunked"));
    } else {
        EXPECT_EQ(seen->encoding, std::nullopt);  // HTTP/2 has no chunked encoding
        // Shows that the transfer really used HTTP/2, so the row cannot pass over another version.
        EXPECT_EQ(response.httpVersion, http_version::http2);
    }
}

INSTANTIATE_TEST_SUITE_P(Request, StreamedUpload,
                         ::testing::Combine(::testing::ValuesIn(uploadCases),
                                            ::testing::Values(Wire::http1, Wire::http2)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    wireName(std::get<1>(testCase.param));
                         });

// ---- A source that fails midway ---------------------------------------------------------------------------------

class FailingSource : public ::testing::TestWithParam<std::tuple<Failure, Wire, bool>> {};

// Runs all eight combinations of failure, wire and length. A failed upload must end in its own
// way, and must leave nothing in the client that spoils the next request.
TEST_P(FailingSource, EndsTheTransferAndTheClientWorksAfter) {
    const Failure failure = std::get<0>(GetParam());
    const Wire wire = std::get<1>(GetParam());
    const bool withLength = std::get<2>(GetParam());
    constexpr std::size_t before = 40000;
    BoundedClient client;
    Request request("PUT", "");
    // The named length, 100000, is well above the 40000 bytes given, so the source fails before
    // the promised body is complete. A length of -1 stands for unknown.
    request.upload(failingSource(before, failure), withLength ? curl_off_t{100000} : curl_off_t{-1});
    Response response;
    std::optional<Seen> seen;
    if (failure == Failure::exception) {
        // The caller's own exception, as thrown.
        EXPECT_THROW(
            {
                try {
                    // The exception leaves sendAndSee before it returns, so `seen` stays empty on
                    // this path and is not examined.
                    seen = sendAndSee(client, request, wire, "/up", response);
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "the source broke");
                    // Rethrown so that EXPECT_THROW still sees it; the inner catch is there only
                    // to check the message.
                    throw;
                }
            },
            std::runtime_error);
    } else {
        seen = sendAndSee(client, request, wire, "/up", response);
        EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK) << response.curlError;
        EXPECT_EQ(kindName(response.errorKind), "stopped");
        EXPECT_FALSE(response.curlError.empty());
        // Nothing may have been recorded if the transfer ended early enough, so these checks apply
        // only when a request was seen. The size is an upper limit because bytes taken from the
        // source need not all have been sent.
        if (seen) {
            EXPECT_FALSE(seen->complete);
            EXPECT_LE(seen->body.size(), before);
        }
    }

    // The same client, a request after it.
    Request next("PUT", "");
    // A fixed body, unlike the upload before it: getting exactly "after" shows that the failed
    // source is no longer being read.
    next.content("after", "text/plain");
    Response after;
    const std::optional<Seen> nextSeen = sendAndSee(client, next, wire, "/next", after);
    EXPECT_EQ(after.curlStatus, CURLE_OK) << after.curlError;
    EXPECT_EQ(after.body, "stored");
    ASSERT_TRUE(nextSeen.has_value());
    EXPECT_EQ(nextSeen->body, "after");
}

INSTANTIATE_TEST_SUITE_P(Request, FailingSource,
                         ::testing::Combine(::testing::Values(Failure::stop, Failure::exception),
                                            ::testing::Values(Wire::http1, Wire::http2), ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param) == Failure::stop ? "Stops" : "Throws") +
                                    wireName(std::get<1>(testCase.param)) +
                                    (std::get<2>(testCase.param) ? "WithLength" : "WithoutLength");
                         });

// ---- Redirects --------------------------------------------------------------------------------------------------

std::string redirectTo(int status, const std::string& location) {
    // The empty body has an explicit length, so the client knows at once that the answer is over,
    // and "Connection: close" makes it open a new connection for the next hop. A location such as
    // "/again" is resolved against the request's URL and so leads back to the same server.
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// 307 keeps method and body: a file is read again from its start, and arrives whole at the next hop.
TEST(UploadRedirect, FileIsSentWholeAgainOn307) {
    const Files files;
    // Answers are used in order, one per request: the redirect for the first hop, "stored" for the
    // second.
    ScriptedServer server({redirectTo(307, "/again"), httpResponse(200, "OK", "stored")});
    BoundedClient client;
    Request request("PUT", server.url("/up"));
    request.upload(files.data).followredirects(1);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "stored");
    EXPECT_EQ(response.redirectCount, 1);
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string expected = patternBytes(Files::fileSize);
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[index]),
                  std::string("PUT ") + (index == 0 ? "/up" : "/again") + " HTTP/1.1");
        // A second hop that carried on from the end of the file would have no bytes left to send,
        // so the full length and content must be checked on both hops.
        EXPECT_EQ(ostrel_test::fieldOf(server.requests()[index], "Content-Length"), std::to_string(expected.size()));
        EXPECT_TRUE(server.bodies()[index].bytes == expected) << "hop " << index;
    }
}

// A source cannot give its bytes twice: a redirect that keeps the body fails, and is not followed.
TEST(UploadRedirect, SourceCannotBeSentAgainOn307) {
    // The second answer is a trap: its body would reach the client only if the redirect were
    // followed.
    ScriptedServer server({redirectTo(307, "/again"), httpResponse(200, "OK", "followed")});
    BoundedClient client;
    Request request("PUT", server.url("/up"));
    request.upload(patternSource(sourceSize, oddPieces, std::make_shared<Handed>())).followredirects(1);
    const Response response = client.send(request);
    // This is libcurl's code for a body that must be sent again but cannot be taken back to its
    // start.
    EXPECT_EQ(response.curlStatus, CURLE_SEND_FAIL_REWIND) << response.curlError;
    EXPECT_NE(response.body, "followed");
    ASSERT_GE(server.bodies().size(), 1u);
    // The first hop itself succeeds in full; it is only the repeat that fails.
    EXPECT_TRUE(server.bodies()[0].bytes == patternBytes(sourceSize));
}

// 303 drops the body: the next hop is a GET with none, whether it came from a file or a source.
TEST(UploadRedirect, BodyIsDroppedOn303) {
    const Files files;
    // One script serves both sends, so their order must match it: requests 0 and 1 belong to the
    // file upload, 2 and 3 to the source upload.
    ScriptedServer server({redirectTo(303, "/file-done"), httpResponse(200, "OK", "1"), redirectTo(303, "/source-done"),
                           httpResponse(200, "OK", "2")});
    BoundedClient client;
    Request fromFile("POST", server.url("/file"));
    fromFile.upload(files.data).followredirects(1);
    Request fromSource("POST", server.url("/source"));
    fromSource.upload(patternSource(sourceSize, oddPieces, std::make_shared<Handed>())).followredirects(1);
    // The different bodies "1" and "2" show that each send reached the end of its own redirect.
    EXPECT_EQ(client.send(fromFile).body, "1");
    EXPECT_EQ(client.send(fromSource).body, "2");
    ASSERT_EQ(server.requests().size(), 4u);
    // The odd positions are the hops after each redirect; the even ones are the original POSTs.
    for (const std::size_t index : {1u, 3u}) {
        const std::string head = server.requests()[index];
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(ostrel_test::requestLineOf(head).rfind("GET /", 0), 0u) << head;
        EXPECT_EQ(ostrel_test::fieldOf(head, "Content-Length"), std::nullopt) << head;
        EXPECT_EQ(ostrel_test::fieldOf(head, "Transfer-Encoding"), std::nullopt) << head;
        EXPECT_EQ(server.bodies()[index].size, 0u);
    }
}

// ---- A large upload in bounded memory ---------------------------------------------------------------------------

// 256 MiB, or OSTREL_TEST_LARGE_BODY_MIB when that is smaller (under valgrind).
std::size_t largeSize() {
    std::size_t mebibytes = 256;
    if (const char* set = std::getenv("OSTREL_TEST_LARGE_BODY_MIB")) {
        // The variable can only lower the size. "16" gives 16 MiB and "300" stays at 256; text
        // that is no number reads as 0 and, like a negative value, is raised to 1, so the body is
        // never empty.
        mebibytes = std::min<std::size_t>(mebibytes, static_cast<std::size_t>(std::max(1L, std::atol(set))));
    }
    return mebibytes << 20;
}

using ostrel_test::statusBytes;

// Starts the peak resident size afresh (Linux 4.0+); false where it cannot, and the peak so far stands.
bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to this file makes the kernel set the process's peak resident size (VmHWM) back to
    // its current resident size.
    clear << "5";
    // The text sits in the stream's buffer until flushed, so a refusal by the kernel shows in the
    // stream's state only after this. If the file could not be opened, the stream has already
    // failed and the result is false as well.
    clear.flush();
    return static_cast<bool>(clear);
}

// Computes a SHA-256 over data given in pieces, so a large body never has to be held at once. One
// object makes one digest: call add any number of times, then finish once.
class EvpDigest {
public:
    EvpDigest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~EvpDigest() { EVP_MD_CTX_free(context_); }
    // The object owns its context and frees it in the destructor, so a copy would lead to the same
    // context being freed twice.
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        // Gives the 32 raw bytes and not hex text. The length is passed explicitly because a
        // digest may contain zero bytes.
        return std::string(reinterpret_cast<char*>(digest), length);
    }

private:
    EVP_MD_CTX* context_;
};

enum class LargeFrom { file, source };

void PrintTo(LargeFrom from, std::ostream* out) {
    *out << (from == LargeFrom::file ? "file" : "source");
}

class LargeUpload : public ::testing::TestWithParam<LargeFrom> {};

// Makes the same body available from disk or from a source, sends it while watching the process's
// peak memory, and compares hashes instead of whole bodies.
TEST_P(LargeUpload, ArrivesWholeInBoundedMemory) {
    const std::size_t total = largeSize();
    const ostrel_test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/large.bin";
    EvpDigest digest;
    {
        std::ofstream out(path, std::ios::binary);
        std::string block;
        for (std::size_t offset = 0; offset < total; offset += block.size()) {
            // Working in blocks of 1 MiB keeps the test's own memory small. The loop's step adds
            // the block's size after this resize, so it moves on by exactly what was written.
            block.resize(std::min<std::size_t>(1 << 20, total - offset));
            for (std::size_t index = 0; index < block.size(); ++index) {
                block[index] = patternAt(offset + index);
            }
            // Hashed while being written. The same hash serves the source run too, since
            // patternSource gives the same pattern from offset 0.
            digest.add(block.data(), block.size());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // The enclosing braces close the stream after this check, so its last buffered bytes are
        // written out before the upload reads the file.
        ASSERT_TRUE(out.good());
    }
    const std::string expectedHash = digest.finish();

    ScriptedServer::Options discarding;
    discarding.keepBodies = false;  // counted and hashed as it arrives
    ScriptedServer server({httpResponse(200, "OK", "stored")}, discarding);
    Curl client;
    client.timeout(240000);
    Request request("PUT", server.url("/large"));
    if (GetParam() == LargeFrom::file) {
        request.upload(path);
    } else {
        request.upload(patternSource(total, {static_cast<std::size_t>(-1)}, std::make_shared<Handed>()));
    }
    // Done just before the send, so that memory used earlier for making the file does not count
    // against the upload.
    const bool reset = resetPeakResident();
    // After a reset the peak starts from the current size, so VmRSS is the baseline. Without one
    // the old peak remains, and only growth beyond it can be measured.
    const long long before = reset ? statusBytes("VmRSS") : statusBytes("VmHWM");
    const Response response = client.send(request);
    // Read straight after the send, before the checks below can use memory of their own.
    const long long peak = statusBytes("VmHWM");
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "stored");
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0].size, total);
    EXPECT_TRUE(server.bodies()[0].complete);
    EXPECT_TRUE(server.bodies()[0].sha256 == expectedHash);
    EXPECT_EQ(ostrel_test::fieldOf(server.requests()[0], "Content-Length"),
              GetParam() == LargeFrom::file ? std::optional<std::string>(std::to_string(total)) : std::nullopt);

    // Far below the body, whatever its size: half of it when it is small (under valgrind), 64 MiB at most.
    const long long bound = static_cast<long long>(std::min<std::size_t>(64u << 20, total / 2));
    ASSERT_GT(before, 0) << "no /proc/self/status";
    EXPECT_LT(peak - before, bound) << "peak resident " << peak << " bytes, " << before << " before the upload"
                                    << (reset ? "" : " (the peak could not be reset)");
}

// Each run makes its own file, server and client, so neither depends on the other having run
// first.
INSTANTIATE_TEST_SUITE_P(Request, LargeUpload, ::testing::Values(LargeFrom::file, LargeFrom::source),
                         [](const auto& testCase) {
                             return std::string(testCase.param == LargeFrom::file ? "FromFile" : "FromSource");
                         });

}  // namespace
