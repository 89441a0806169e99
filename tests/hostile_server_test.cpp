// SPDX-License-Identifier: MIT
// Servers that misbehave: whatever arrives, the client returns the bytes it got, reports libcurl's verdict,
// stores headers by the splitting rule, and neither crashes, hangs past its limit nor throws.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr std::size_t headerLineLimit = ostrel_test::libcurl::headerLineLimit;

std::string okHead(const std::string& headerLines) {
    return "HTTP/1.1 200 OK\r\n" + headerLines + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

// Every field line is stored, however many: up to libcurl's own count where it has one (5,000 from 8.14), past
// which libcurl fails the response, the fields before the refused one stored.
TEST(HostileServer, ManyHeaderLinesAreAllStoredUpToLibcurlsCount) {
    const std::size_t limit = ostrel_test::libcurl::responseFieldLimit();
    for (const std::size_t lines : {4998u, 4999u, 10000u}) {
        const std::size_t fields = lines + 2;  // and Content-Length, Connection
        SCOPED_TRACE(std::to_string(fields) + " fields");
        std::string head;
        for (std::size_t index = 0; index < lines; ++index) {
            head += "X-" + std::to_string(index) + ": " + std::to_string(index * 7) + "\r\n";
        }
        ScriptedServer server({okHead(head)});
        BoundedClient client;
        const std::string body = client.get(server.url());
        const std::size_t stored = limit == 0 ? fields : std::min(fields, limit);
        if (stored == fields) {
            EXPECT_EQ(body, "ok");
            EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        } else {
            EXPECT_EQ(body, "");
            EXPECT_EQ(client.curlStatus, ostrel_test::libcurl::tooLargeCode()) << client.curlError;
        }
        EXPECT_EQ(client.responseHeader.size(), stored);
        const std::string last = "X-" + std::to_string(std::min(lines, stored) - 1);
        const auto found = client.responseHeader.find(last);
        ASSERT_NE(found, client.responseHeader.end()) << last;
        EXPECT_EQ(found->second, std::to_string((std::min(lines, stored) - 1) * 7) + "\r\n");
    }
}

TEST(HostileServer, HeaderLineJustUnderTheLimitIsStoredWhole) {
    const std::string name = "X-Long";
    const std::string value(headerLineLimit - name.size() - 2 - 2 - 1, 'v');  // ": ", "\r\n", one spare
    ScriptedServer server({okHead(name + ": " + value + "\r\n")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "ok");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.responseHeader[name], value + "\r\n");
}

TEST(HostileServer, HeaderLineOverTheLimitFailsTheTransferWithoutStoringIt) {
    const std::string value(headerLineLimit + 1, 'v');
    ScriptedServer server({okHead("X-Before: 1\r\nX-Long: " + value + "\r\n")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "");
    EXPECT_NE(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 0);
    EXPECT_EQ(client.responseHeader.count("X-Long"), 0u);
    EXPECT_EQ(client.responseHeader["X-Before"], "1\r\n");
}

TEST(HostileServer, OddHeaderLinesFollowTheSplittingRule) {
    std::string controlBytes;
    for (char byte = 0x01; byte < 0x20; ++byte) {
        if (byte != '\r' && byte != '\n') {
            controlBytes += byte;
        }
    }
    std::string highBytes;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        highBytes += static_cast<char>(byte);
    }
    std::string lines = ": \r\n";
    lines += "Control" + controlBytes + ": value" + controlBytes + "\r\n";
    lines += "High" + highBytes + ": " + highBytes + "\r\n";
    lines += "Tab:\tvalue\r\n";
    ScriptedServer server({okHead(lines)});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "ok");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    const std::map<std::string, std::string> expected = {
        {"", "\r\n"},
        {"Connection", "close\r\n"},
        {"Content-Length", "2\r\n"},
        {"Control" + controlBytes, "value" + controlBytes + "\r\n"},
        {"High" + highBytes, highBytes + "\r\n"},
    };
    EXPECT_EQ(client.responseHeader, expected);
}

// Lines that are not "name: value": libcurl from 7.83 refuses the response at them, keeping what came before;
// older ones pass them on, and the splitting rule stores them like any other line.
TEST(HostileServer, MalformedHeaderLinesAreRefusedOrSplitByTheRule) {
    struct MalformedLine {
        std::string line;
        std::map<std::string, std::string> storedWhenPassedOn;
    };
    const MalformedLine lines[] = {
        {"no colon at all\r\n", {}},
        {"Nul\0Name: value\r\n"s, {{"Nul\0Name"s, "value\r\n"}}},
        {"Name: value\0with nul\r\n"s, {{"Name", "value with nul\r\n"}}},  // a NUL in a value is a space
    };
    for (const MalformedLine& malformed : lines) {
        ScriptedServer server({okHead("X-Before: 1\r\n" + malformed.line + "X-After: 1\r\n")});
        BoundedClient client;
        std::string body;
        EXPECT_NO_THROW(body = client.get(server.url()));
        std::map<std::string, std::string> expected = {{"X-Before", "1\r\n"}};
        if (ostrel_test::libcurl::refusesMalformedHeaderLines()) {
            EXPECT_EQ(body, "");
            EXPECT_EQ(client.curlStatus, CURLE_WEIRD_SERVER_REPLY);
        } else {
            EXPECT_EQ(body, "ok");
            EXPECT_EQ(client.curlStatus, CURLE_OK);
            expected.insert(malformed.storedWhenPassedOn.begin(), malformed.storedWhenPassedOn.end());
            expected.insert({{"X-After", "1\r\n"}, {"Content-Length", "2\r\n"}, {"Connection", "close\r\n"}});
        }
        EXPECT_EQ(client.responseHeader, expected) << malformed.line;
    }
}

TEST(HostileServer, ResetInTheMiddleOfTheBodyKeepsWhatArrived) {
    ScriptedServer server(
        {Script().send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst half").pause(100ms).reset()});
    BoundedClient client;
    std::string body;
    EXPECT_NO_THROW(body = client.get(server.url()));
    EXPECT_EQ(body, "first half");
    EXPECT_EQ(client.curlStatus, CURLE_RECV_ERROR);
    EXPECT_EQ(client.httpStatus, 0);
}

TEST(HostileServer, ContentLengthLargerThanWhatIsSent) {
    ScriptedServer server({std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this")});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), "only this");
    EXPECT_EQ(client.curlStatus, CURLE_PARTIAL_FILE);
    EXPECT_EQ(client.httpStatus, 0);
}

// A Content-Length far beyond what arrives: the body is reserved from it only up to a cap and a reservation that
// fails is no failure. Capacity that no byte was written to is never made resident, so the lie costs neither an
// exception nor memory kept, and the body is not copied again to trim it.
TEST(HostileServer, LyingContentLengthCostsNoMemoryKept) {
    for (const char* claimed : {"1073741825", "1000000000000000", "9223372036854775807"}) {
        ScriptedServer server(
            {std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + claimed + "\r\nConnection: close\r\n\r\nonly this"});
        BoundedClient client;
        const long residentBefore = ostrel_test::residentBytes();
        std::string body;
        EXPECT_NO_THROW(body = client.get(server.url())) << claimed;
        EXPECT_EQ(body, "only this") << claimed;
        EXPECT_EQ(client.curlStatus, CURLE_PARTIAL_FILE) << claimed;
        EXPECT_LE(body.capacity(), std::size_t{1} << 30) << claimed;
        EXPECT_LT(ostrel_test::residentBytes() - residentBefore, 32L << 20) << claimed;
    }
}

struct ChunkedCase {
    const char* name;
    const char* chunks;
    const char* bodyBefore;
};

void PrintTo(const ChunkedCase& chunked, std::ostream* out) {
    *out << chunked.name;
}

class BrokenChunked : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(BrokenChunked, FailsWithTheChunksDecodedSoFar) {
    ScriptedServer server({std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + GetParam().chunks});
    BoundedClient client;
    EXPECT_EQ(client.get(server.url()), GetParam().bodyBefore);
    EXPECT_NE(client.curlStatus, CURLE_OK);
    EXPECT_NE(client.curlStatus, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(client.httpStatus, 0);
}

const ChunkedCase chunkedCases[] = {
    {"SizeIsNotHex", "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n", "hello"},
    {"ChunkLongerThanItsSize", "3\r\nhello\r\n0\r\n\r\n", "hel"},
    {"EndsBeforeTheLastChunk", "5\r\nhello\r\n5\r\nwo", "hellowo"},
    {"NoTerminatingChunk", "5\r\nhello\r\n", "hello"},
};

INSTANTIATE_TEST_SUITE_P(HostileServer, BrokenChunked, ::testing::ValuesIn(chunkedCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(HostileServer, TrickleIsCutOffAtTheTimeLimitWithTheBytesSoFar) {
    const std::string trickled = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Every delay stretched alike under valgrind: the server alone takes about 9 s natively, six times the limit.
    const std::chrono::milliseconds apart = ostrel_test::scaled(150ms);
    const long limitMs = ostrel_test::scaledMs(1500);
    Script script;
    script.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(trickled.size()) + "\r\n\r\n");
    for (char byte : trickled) {
        script.send(std::string(1, byte)).pause(apart);
    }
    ScriptedServer server({script});
    // The first get of a process is the slow one under valgrind: it is not the one that must beat the limit.
    ScriptedServer earlier({httpResponse(200, "OK", "earlier")});
    BoundedClient warmUp;
    EXPECT_EQ(warmUp.get(earlier.url()), "earlier");
    BoundedClient client;
    const auto started = std::chrono::steady_clock::now();
    const std::string body = client.timeout(limitMs).get(server.url());
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(client.curlStatus, CURLE_OPERATION_TIMEDOUT) << client.curlError;
    EXPECT_FALSE(body.empty());
    EXPECT_LT(body.size(), trickled.size());
    EXPECT_EQ(trickled.compare(0, body.size(), body), 0) << body;
    EXPECT_LT(took, std::chrono::milliseconds(4 * limitMs));  // the limit ended it, long before the server would
}

// Hashes a body without keeping a second copy of it.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return std::string(reinterpret_cast<char*>(digest), length);
    }

private:
    EVP_MD_CTX* context_;
};

// Half a gigabyte takes a few seconds; under valgrind the body is smaller and each byte far slower.
constexpr long largeBodyLimitMs = 240000;

std::size_t largeBodySize() {
    const char* mebibytes = std::getenv("OSTREL_TEST_LARGE_BODY_MIB");
    return static_cast<std::size_t>(mebibytes != nullptr ? std::atol(mebibytes) : 512) << 20;
}

TEST(HostileServer, LargeBodyArrivesWholeAndInOrder) {
    // A pattern of prime length, so any lost, repeated or reordered block changes the hash.
    std::string pattern;
    for (int index = 0; index < 251; ++index) {
        pattern += static_cast<char>((index * 37) & 0xFF);
    }
    const std::size_t total = largeBodySize();
    Sha256 expected;
    for (std::size_t done = 0; done < total;) {
        const std::size_t now = std::min(pattern.size(), total - done);
        expected.add(pattern.data(), now);
        done += now;
    }

    ScriptedServer server({Script()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")
                               .sendRepeated(pattern, total)});
    Curl client;
    const std::string body = client.timeout(largeBodyLimitMs).get(server.url());
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    ASSERT_EQ(body.size(), total);
    Sha256 received;
    received.add(body.data(), body.size());
    EXPECT_TRUE(received.finish() == expected.finish());
}

}  // namespace
