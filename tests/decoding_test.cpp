// SPDX-License-Identifier: MIT
// Response decoding and the body cap, against a scripted server that sends exact bytes: every encoding the
// libcurl at hand decodes (and only those are asked for), what the caller's own Accept-Encoding line does, streams
// broken in each way, the cap on plain, decoded and endless bodies, and bombs of 10 GiB stopped by the cap in
// bounded memory. Plus the names of error kinds and HTTP versions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ostrel.h"
#include "process_status.h"
#include "processes.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::error_kind;
using tavrin::Request;
using tavrin::Response;

namespace {

// ---- What this libcurl decodes -------------------------------------------------------------------------------

struct Decoders {
    bool zlib = false;  // gzip and deflate
    bool brotli = false;
    bool zstd = false;
};

const Decoders& decoders() {
    static const Decoders found = [] {
        Decoders d;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        d.zlib = (info->features & CURL_VERSION_LIBZ) != 0;
        d.brotli = (info->features & CURL_VERSION_BROTLI) != 0;
        d.zstd = (info->features & CURL_VERSION_ZSTD) != 0;
        return d;
    }();
    return found;
}

enum class Needs { nothing, zlib, brotli, zstd };

// Why this libcurl cannot run a case that needs this decoder, or "" where it can.
std::string missing(Needs needs) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string version = std::string("libcurl ") + info->version;
    switch (needs) {
    case Needs::nothing: return "";
    case Needs::zlib: return decoders().zlib ? "" : version + " was built without zlib (gzip, deflate)";
    case Needs::brotli: return decoders().brotli ? "" : version + " was built without brotli";
    case Needs::zstd: return decoders().zstd ? "" : version + " was built without zstd";
    }
    return "";
}

// The encodings an Accept-Encoding value names, lower case.
std::set<std::string> tokensOf(const std::string& value) {
    std::set<std::string> tokens;
    std::stringstream list(value);
    for (std::string token; std::getline(list, token, ',');) {
        const std::size_t first = token.find_first_not_of(" \t");
        const std::size_t last = token.find_last_not_of(" \t");
        if (first != std::string::npos) {
            std::string name = token.substr(first, last - first + 1);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            tokens.insert(name);
        }
    }
    return tokens;
}

std::set<std::string> expectedTokens() {
    std::set<std::string> tokens;
    if (decoders().zlib) {
        tokens.insert({"gzip", "deflate"});
    }
    if (decoders().brotli) {
        tokens.insert("br");
    }
    if (decoders().zstd) {
        tokens.insert("zstd");
    }
    return tokens;
}

// ---- Encoders ------------------------------------------------------------------------------------------------

// zlib's deflate with this window: 31 gzip, 15 zlib's own format (HTTP's "deflate"), -15 raw deflate.
std::string zlibEncode(std::string_view in, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(result == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

std::string gzip(std::string_view in) {
    return zlibEncode(in, 31);
}
std::string zlibFormat(std::string_view in) {
    return zlibEncode(in, 15);
}
std::string rawDeflate(std::string_view in) {
    return zlibEncode(in, -15);
}

// The body the encoded samples hold: text, repeats, and the bytes a C string or a line would end at.
const std::string& sample() {
    static const std::string text = [] {
        std::string made = "ostrel decodes this body: ";
        for (int i = 0; i < 64; ++i) {
            made += "0123456789abcdef";
        }
        made += std::string("\0\r\n\xff", 4);
        return made;
    }();
    return text;
}

// sample(), encoded by libbrotlienc (quality 11, window 22) and by the zstd tool (-19): exact bytes, so that the
// tests need neither encoder.
const std::string brotliSample(
    "\x1b\x1d\x04\x08\x8d\x94\xab\xe5\xec\x08\x95\xde\x0a\x0d\x6f\xff\x1e\x1b\x63\x4d\xc6\x8c\x52\xdf\x0b\x70\xd9\x82"
    "\x38\x22\x4a\x85\xd2\x73\x3a\xd6\x20\x6a\x9b\x68\x1f\xab\xf1\x8b\xf4\x50\xbd\x90\x58\xd4\x3c\x72\xcc\x7d\x6e\xf5"
    "\x13\xc8",
    58);
const std::string zstdSample(
    "\x28\xb5\x2f\xfd\x64\x1e\x03\xbd\x01\x00\xe4\x02\x6f\x73\x74\x72\x65\x6c\x20\x64\x65\x63\x6f\x64\x65\x73\x20\x74"
    "\x68\x69\x73\x20\x62\x6f\x64\x79\x3a\x20\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x61\x62\x63\x64\x65\x66\x00\x0d"
    "\x0a\xff\x01\x00\x6a\x3f\xd5\x2c\x03\x05\x3d\x50\xba",
    69);

// Bytes that do not compress: a gzip of them is longer than they are.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// A response with these field lines and this body, framed by Content-Length or in chunks of a few bytes (so the
// decoder is handed its input in pieces).
enum class Framing { length, chunked };

std::string responseOf(const std::string& body, const std::vector<std::string>& lines, Framing framing) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    for (const std::string& line : lines) {
        head += line + "\r\n";
    }
    if (framing == Framing::length) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t piece = 7;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        std::ostringstream size;
        size << std::hex << part.size();
        chunked += size.str() + "\r\n" + part + "\r\n";
    }
    return chunked + "0\r\n\r\n";
}

std::vector<std::string> acceptEncodingLines(const std::string& head) {
    std::vector<std::string> found;
    for (const std::string& line : ostrel_test::fieldLinesOf(head)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && ostrel_test::sameNameNoCase(line.substr(0, colon), "accept-encoding")) {
            found.push_back(line.substr(std::min(line.size(), line.find_first_not_of(" \t", colon + 1))));
        }
    }
    return found;
}

// ---- Every encoding this libcurl decodes -----------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    std::string contentEncoding;
    std::function<std::string()> encoded;  // of sample()
    Needs needs;
};

void PrintTo(const DecodeCase& row, std::ostream* out) {
    *out << row.name;
}

const DecodeCase decodeCases[] = {
    {"Gzip", "gzip", [] { return gzip(sample()); }, Needs::zlib},
    {"XGzip", "x-gzip", [] { return gzip(sample()); }, Needs::zlib},
    {"GzipInCapitals", "GZIP", [] { return gzip(sample()); }, Needs::zlib},
    {"Deflate", "deflate", [] { return zlibFormat(sample()); }, Needs::zlib},
    // Some servers send raw deflate for "deflate" (RFC 9110 says zlib's format); libcurl takes both.
    {"DeflateRaw", "deflate", [] { return rawDeflate(sample()); }, Needs::zlib},
    {"Brotli", "br", [] { return brotliSample; }, Needs::brotli},
    {"Zstd", "zstd", [] { return zstdSample; }, Needs::zstd},
    // Codings listed in the order they were applied: undone last to first.
    {"GzipOverDeflate", "deflate, gzip", [] { return gzip(zlibFormat(sample())); }, Needs::zlib},
    {"GzipThreeTimes", "gzip, gzip, gzip", [] { return gzip(gzip(gzip(sample()))); }, Needs::zlib},
    {"Identity", "identity", [] { return sample(); }, Needs::nothing},
};

enum class SetOn { client, request };

class Decoding : public ::testing::TestWithParam<std::tuple<DecodeCase, Framing, SetOn>> {};

TEST_P(Decoding, GivesTheBodyDecodedAndTheFieldsAsSent) {
    const auto& [row, framing, setOn] = GetParam();
    if (const std::string why = missing(row.needs); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string encoded = row.encoded();
    ASSERT_FALSE(encoded.empty());
    ScriptedServer server({responseOf(encoded, {"Content-Encoding: " + row.contentEncoding}, framing)});
    BoundedClient client;
    Request request("GET", server.url("/encoded"));
    if (setOn == SetOn::client) {
        client.decompress();
    } else {
        request.decompress();
    }
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_TRUE(response.body == sample()) << response.body.size() << " bytes";
    EXPECT_EQ(response.headers.value("Content-Encoding"), row.contentEncoding);
    EXPECT_EQ(response.headers.value("Content-Length"),
              framing == Framing::length ? std::to_string(encoded.size()) : "");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::vector<std::string> asked = acceptEncodingLines(server.requests()[0]);
    ASSERT_EQ(asked.size(), 1u) << server.requests()[0];
    EXPECT_EQ(tokensOf(asked[0]), expectedTokens()) << asked[0];
}

INSTANTIATE_TEST_SUITE_P(Encodings, Decoding,
                         ::testing::Combine(::testing::ValuesIn(decodeCases),
                                            ::testing::Values(Framing::length, Framing::chunked),
                                            ::testing::Values(SetOn::client, SetOn::request)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Framing::length ? "_Length" : "_Chunked") +
                                    (std::get<2>(testCase.param) == SetOn::client ? "_OnTheClient" : "_OnTheRequest");
                         });

// get() decodes too, and its responseHeader keeps the fields as sent.
TEST(DecodingGet, DecodesAndKeepsTheFieldsAsSent) {
    if (const std::string why = missing(Needs::zlib); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string encoded = gzip(sample());
    ScriptedServer server({responseOf(encoded, {"Content-Encoding: gzip"}, Framing::length)});
    BoundedClient client;
    const std::string body = client.decompress().get(server.url());
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_TRUE(body == sample());
    EXPECT_EQ(client.responseHeader["Content-Encoding"], "gzip\r\n");
    EXPECT_EQ(client.responseHeader["Content-Length"], std::to_string(encoded.size()) + "\r\n");
}

// ---- Off, on, and the caller's own Accept-Encoding line --------------------------------------------------------

struct AskCase {
    const char* name;
    std::function<void(BoundedClient&, Request&)> set;
    std::string contentEncoding;              // the server's, for a gzip of sample() ("" sends sample() plain)
    bool decoded;                             // the body is sample(); else the bytes as sent
    std::vector<std::string> acceptEncoding;  // the lines that went out; {"*"} for libcurl's own
    CURLcode code;
};

void PrintTo(const AskCase& row, std::ostream* out) {
    *out << row.name;
}

const AskCase askCases[] = {
    {"OffByDefault", [](BoundedClient&, Request&) {}, "gzip", false, {}, CURLE_OK},
    {"Off", [](BoundedClient& c, Request&) { c.decompress(false); }, "gzip", false, {}, CURLE_OK},
    {"OnWithoutAnEncodedAnswer", [](BoundedClient& c, Request&) { c.decompress(); }, "", true, {"*"}, CURLE_OK},
    // The caller's line goes out as theirs either way; off, the bytes come as sent, as before.
    {"OffWithTheCallersLine",
     [](BoundedClient& c, Request&) { c.header("Accept-Encoding", "gzip"); },
     "gzip",
     false,
     {"gzip"},
     CURLE_OK},
    {"OnWithTheCallersLine",
     [](BoundedClient& c, Request&) { c.decompress().header("Accept-Encoding", "gzip"); },
     "gzip",
     true,
     {"gzip"},
     CURLE_OK},
    {"OnWithTheRequestsLine",
     [](BoundedClient& c, Request& r) {
         c.decompress();
         r.header("Accept-Encoding", "gzip;q=1.0, identity;q=0.5");
     },
     "gzip",
     true,
     {"gzip;q=1.0, identity;q=0.5"},
     CURLE_OK},
    {"OnWithTheLineRemoved",
     [](BoundedClient& c, Request& r) {
         c.decompress();
         r.removeheader("Accept-Encoding");
     },
     "gzip",
     true,
     {},
     CURLE_OK},
    {"OffOnTheRequestOfAClientWithItOn",
     [](BoundedClient& c, Request& r) {
         c.decompress();
         r.decompress(false);
     },
     "gzip",
     false,
     {},
     CURLE_OK},
    // An encoding this libcurl does not decode, asked for by the caller's line: refused, not handed over raw.
    {"OnWithAnEncodingLibcurlLacks",
     [](BoundedClient& c, Request&) { c.decompress().header("Accept-Encoding", "xz"); },
     "xz",
     false,
     {"xz"},
     CURLE_BAD_CONTENT_ENCODING},
};

class AcceptEncoding : public ::testing::TestWithParam<AskCase> {};

TEST_P(AcceptEncoding, GoesOutAsSaidAndTheBodyFollows) {
    const AskCase& row = GetParam();
    if (const std::string why = missing(Needs::zlib); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string sent = row.contentEncoding.empty() ? sample() : gzip(sample());
    const std::vector<std::string> lines = row.contentEncoding.empty()
                                               ? std::vector<std::string>{}
                                               : std::vector<std::string>{"Content-Encoding: " + row.contentEncoding};
    ScriptedServer server({responseOf(sent, lines, Framing::length)});
    BoundedClient client;
    Request request("GET", server.url());
    row.set(client, request);
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), kindName(tavrin::errorkind(row.code)));
    if (row.code == CURLE_OK) {
        EXPECT_TRUE(response.body == (row.decoded ? sample() : sent)) << response.body.size() << " bytes";
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const std::vector<std::string> asked = acceptEncodingLines(server.requests()[0]);
    if (row.acceptEncoding == std::vector<std::string>{"*"}) {
        ASSERT_EQ(asked.size(), 1u) << server.requests()[0];
        EXPECT_EQ(tokensOf(asked[0]), expectedTokens());
    } else {
        EXPECT_EQ(asked, row.acceptEncoding) << server.requests()[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Decoding, AcceptEncoding, ::testing::ValuesIn(askCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Broken streams ------------------------------------------------------------------------------------------

// A larger body, so that a stream cut in its middle has decoded something already.
const std::string& longText() {
    static const std::string text = [] {
        std::string made;
        for (int i = 0; made.size() < (256u << 10); ++i) {
            made += "line " + std::to_string(i) + " of a body that is cut short somewhere\n";
        }
        return made;
    }();
    return text;
}

struct BrokenCase {
    const char* name;
    std::function<std::string()> response;
    Needs needs;
    CURLcode code;
    error_kind kind;
};

void PrintTo(const BrokenCase& row, std::ostream* out) {
    *out << row.name;
}

std::string gzipHead(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

const BrokenCase brokenCases[] = {
    // The message itself cut short: HTTP's framing says so, whatever the encoding.
    {"MessageCutShort",
     [] {
         const std::string encoded = gzip(longText());
         return gzipHead(encoded.size()) + encoded.substr(0, encoded.size() / 2);
     },
     Needs::zlib, CURLE_PARTIAL_FILE, error_kind::protocol},
    {"ChunksCutShort",
     [] {
         const std::string whole = responseOf(gzip(longText()), {"Content-Encoding: gzip"}, Framing::chunked);
         return whole.substr(0, whole.size() / 2);
     },
     Needs::zlib, CURLE_PARTIAL_FILE, error_kind::protocol},
    // The trailer's CRC does not match: zlib checks it.
    {"WrongChecksum",
     [] {
         std::string encoded = gzip(longText());
         encoded[encoded.size() - 8] = static_cast<char>(encoded[encoded.size() - 8] ^ 0x55);
         return gzipHead(encoded.size()) + encoded;
     },
     Needs::zlib, CURLE_BAD_CONTENT_ENCODING, error_kind::protocol},
    {"NotGzipAtAll", [] { return gzipHead(11) + "hello world"; }, Needs::zlib, CURLE_BAD_CONTENT_ENCODING,
     error_kind::protocol},
    {"NotBrotliAtAll",
     [] { return "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 11\r\n\r\n\xff\xff\xff\xffo world"; },
     Needs::brotli, CURLE_BAD_CONTENT_ENCODING, error_kind::protocol},
    {"NotZstdAtAll",
     [] { return "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: 11\r\n\r\nhello world"; }, Needs::zstd,
     CURLE_BAD_CONTENT_ENCODING, error_kind::protocol},
};

class BrokenStream : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStream, FailsWithItsCode) {
    const BrokenCase& row = GetParam();
    if (const std::string why = missing(row.needs); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedServer server({row.response()});
    BoundedClient client;
    const Response response = client.decompress().fetch(server.url());
    EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), kindName(row.kind));
    EXPECT_FALSE(response.curlError.empty());
    // Whatever was decoded is a part of the body, never more nor other bytes (a wrong checksum is found once all
    // of it was handed over: the body is partial on failure, as ever).
    EXPECT_LE(response.body.size(), longText().size());
    EXPECT_TRUE(longText().compare(0, response.body.size(), response.body) == 0 || row.needs != Needs::zlib);
}

INSTANTIATE_TEST_SUITE_P(Decoding, BrokenStream, ::testing::ValuesIn(brokenCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A gzip stream that stops before its end inside a message whose framing is whole (its Content-Length is of the
// bytes sent): libcurl 7.74 to 8.14 end the decoder without a word, so the request succeeds with the part
// decoded. The header says so; this pins it, so that a libcurl that starts to report it is noticed.
TEST(TruncatedGzip, InsideAWholeMessageGivesThePartDecoded) {
    if (const std::string why = missing(Needs::zlib); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string encoded = gzip(longText());
    const std::string cut = encoded.substr(0, encoded.size() / 2);
    ScriptedServer server({gzipHead(cut.size()) + cut});
    BoundedClient client;
    const Response response = client.decompress().fetch(server.url());
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_GT(response.body.size(), 0u);
    EXPECT_LT(response.body.size(), longText().size());
    EXPECT_TRUE(longText().compare(0, response.body.size(), response.body) == 0);
}

// ---- The cap -------------------------------------------------------------------------------------------------

struct CapCase {
    const char* name;
    std::vector<Script> scripts;
    std::function<Response(BoundedClient&, const ScriptedServer&)> call;
    CURLcode code;
    std::string body;  // on success
};

void PrintTo(const CapCase& row, std::ostream* out) {
    *out << row.name;
}

Response capped(BoundedClient& client, const ScriptedServer& server, curl_off_t cap, bool decoding = false) {
    return client.maxbodysize(cap).decompress(decoding).fetch(server.url());
}

const std::string thousand(1000, 'b');

const CapCase capCases[] = {
    {"PlainAtTheCap",
     {httpResponse(200, "OK", thousand)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1000); },
     CURLE_OK,
     thousand},
    {"PlainOverTheCap",
     {httpResponse(200, "OK", thousand + "b")},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1000); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    {"ChunkedOverTheCap",
     {responseOf(thousand + "b", {}, Framing::chunked)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1000); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    // Without decoding an encoded body is its bytes as sent, and its Content-Length their count.
    {"EncodedOverTheCapNotDecoded",
     {responseOf(gzip(incompressible(1000)), {"Content-Encoding: gzip"}, Framing::length)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1000); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    // A Content-Length larger than the cap says nothing of a decoded body: 1,000 bytes that gzip makes longer.
    {"DecodedAtTheCapSentLonger",
     {responseOf(gzip(incompressible(1000)), {"Content-Encoding: gzip"}, Framing::length)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1000, true); },
     CURLE_OK,
     incompressible(1000)},
    {"DecodedOverTheCap",
     {responseOf(gzip(std::string(1 << 20, '\0')), {"Content-Encoding: gzip"}, Framing::length)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 64 << 10, true); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    // No length, no end: the cap ends it.
    {"EndlessBody",
     {Script("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").sendRepeated("endless ", std::size_t{1} << 40)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1 << 20); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    {"EndlessChunks",
     {Script("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
          .sendRepeated("8\r\nendless \r\n", std::size_t{1} << 40)},
     [](BoundedClient& c, const ScriptedServer& s) { return capped(c, s, 1 << 20); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    // What is never handed over is not counted: a HEAD's announced length, a redirect's body.
    {"HeadAnnouncingMore",
     {Script("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")},
     [](BoundedClient& c, const ScriptedServer& s) { return c.maxbodysize(10).head(s.url()); },
     CURLE_OK,
     ""},
    {"RedirectBodyOverTheCap",
     {httpResponse(302, "Found", std::string(5000, 'r'), {"Location: /next"}), httpResponse(200, "OK", "ok")},
     [](BoundedClient& c, const ScriptedServer& s) { return c.maxbodysize(10).followredirects(1).fetch(s.url()); },
     CURLE_OK,
     "ok"},
    // A request's own cap, either way.
    {"RequestsOwnCap",
     {httpResponse(200, "OK", thousand)},
     [](BoundedClient& c, const ScriptedServer& s) { return c.send(Request("GET", s.url()).maxbodysize(999)); },
     CURLE_FILESIZE_EXCEEDED,
     ""},
    {"RequestLiftsTheClientsCap",
     {httpResponse(200, "OK", thousand)},
     [](BoundedClient& c, const ScriptedServer& s) {
         return c.maxbodysize(10).send(Request("GET", s.url()).maxbodysize(0));
     },
     CURLE_OK,
     thousand},
    {"NoCapByDefault",
     {httpResponse(200, "OK", std::string(3 << 20, 'x'))},
     [](BoundedClient& c, const ScriptedServer& s) { return c.fetch(s.url()); },
     CURLE_OK,
     std::string(3 << 20, 'x')},
};

class BodyCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(BodyCap, FailsOnlyOverIt) {
    const CapCase& row = GetParam();
    if (const std::string why = missing(Needs::zlib); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedServer server(row.scripts);
    BoundedClient client;
    const Response response = row.call(client, server);
    EXPECT_EQ(response.curlStatus, row.code) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), kindName(tavrin::errorkind(row.code)));
    EXPECT_TRUE(response.body == row.body) << response.body.size() << " bytes";
    if (row.code == CURLE_FILESIZE_EXCEEDED) {
        EXPECT_EQ(kindName(response.errorKind), "protocol");
        EXPECT_NE(response.curlError.find("maxbodysize()"), std::string::npos) << response.curlError;
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_FALSE(response.headers.empty()) << "the fields are kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Decoding, BodyCap, ::testing::ValuesIn(capCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// get() and a sink, and the client after a capped answer.
TEST(BodyCapGet, ReturnsNothingAndSaysWhy) {
    ScriptedServer server({httpResponse(200, "OK", thousand), httpResponse(200, "OK", "next")});
    BoundedClient client;
    client.keepalive().maxbodysize(999);
    const std::string body = client.get(server.url());
    EXPECT_EQ(client.curlStatus, CURLE_FILESIZE_EXCEEDED) << client.curlError;
    EXPECT_TRUE(body.empty());
    EXPECT_NE(client.curlError.find("999 bytes"), std::string::npos) << client.curlError;
    EXPECT_EQ(client.get(server.url()), "next");
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
}

TEST(BodyCapSink, HandsOverNoByteOverTheCap) {
    ScriptedServer server(
        {Script("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").sendRepeated("endless ", std::size_t{1} << 40),
         Script(httpResponse(200, "OK", thousand + "b"))});
    BoundedClient client;
    client.maxbodysize(1 << 20);
    std::size_t handed = 0;
    Request request("GET", server.url());
    request.sink = [&](std::string_view piece) {
        handed += piece.size();
        return true;
    };
    const Response endless = client.send(request);
    EXPECT_EQ(endless.curlStatus, CURLE_FILESIZE_EXCEEDED) << endless.curlError;
    EXPECT_LE(handed, std::size_t{1} << 20);
    EXPECT_GT(handed, 0u);
    // Announced over the cap: not one byte reaches the sink.
    handed = 0;
    const Response announced = client.send(Request(request).maxbodysize(1000));
    EXPECT_EQ(announced.curlStatus, CURLE_FILESIZE_EXCEEDED) << announced.curlError;
    EXPECT_EQ(handed, 0u);
}

// In a batch each request has its own verdict: the capped one fails alone, the decoded one is decoded.
TEST(BodyCapBatch, FailsTheRequestOverItAlone) {
    if (const std::string why = missing(Needs::zlib); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedServer capped({httpResponse(200, "OK", thousand)});
    ScriptedServer encoded({responseOf(gzip(sample()), {"Content-Encoding: gzip"}, Framing::length)});
    ScriptedServer plain({httpResponse(200, "OK", thousand)});
    BoundedClient client;
    client.maxbodysize(999);
    std::vector<Request> requests = {Request("GET", capped.url()), Request("GET", encoded.url()),
                                     Request("GET", plain.url())};
    requests[1].decompress().maxbodysize(0);
    requests[2].maxbodysize(1000);
    const std::vector<Response> responses = client.sendall(requests);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].curlStatus, CURLE_FILESIZE_EXCEEDED) << responses[0].curlError;
    EXPECT_TRUE(responses[0].body.empty());
    EXPECT_EQ(responses[1].curlStatus, CURLE_OK) << responses[1].curlError;
    EXPECT_TRUE(responses[1].body == sample());
    EXPECT_EQ(responses[2].curlStatus, CURLE_OK) << responses[2].curlError;
    EXPECT_EQ(responses[2].body, thousand);
}

// ---- Bombs: 10 GiB of zeros ------------------------------------------------------------------------------------

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Raw deflate of zeros, a mebibyte at a time: a full flush after each starts the next afresh and byte-aligned, so
// every mebibyte compresses to the same bytes, and any number of them costs one deflate of one.
struct ZeroDeflate {
    std::string perMebibyte;
    std::string finish;  // the last, empty block
    bool ok = false;
};

const ZeroDeflate& zeroDeflate() {
    static const ZeroDeflate made = [] {
        ZeroDeflate d;
        z_stream z{};
        if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            return d;
        }
        std::string zeros(mebibyte, '\0');
        const auto run = [&](std::size_t size, int flush) {
            std::string out(deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
            z.next_in = reinterpret_cast<Bytef*>(zeros.data());
            z.avail_in = static_cast<uInt>(size);
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int result = deflate(&z, flush);
            out.resize(result == Z_OK || result == Z_STREAM_END ? out.size() - z.avail_out : 0);
            return out;
        };
        d.perMebibyte = run(mebibyte, Z_FULL_FLUSH);
        const std::string again = run(mebibyte, Z_FULL_FLUSH);
        d.finish = run(0, Z_FINISH);
        deflateEnd(&z);
        d.ok = !d.perMebibyte.empty() && again == d.perMebibyte && !d.finish.empty();
        return d;
    }();
    return made;
}

std::string littleEndian32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}

// A gzip member of this many mebibytes of zeros, as its head, the repeated part (perMebibyte, mebibytes times)
// and its tail: its CRC from one mebibyte's, combined.
struct GzipOfZeros {
    std::string head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    std::string repeated;
    std::size_t times = 0;
    std::string tail;

    [[nodiscard]] std::size_t size() const { return head.size() + repeated.size() * times + tail.size(); }
};

GzipOfZeros gzipOfZeros(std::size_t mebibytes) {
    GzipOfZeros g;
    g.repeated = zeroDeflate().perMebibyte;
    g.times = mebibytes;
    const std::string zeros(mebibyte, '\0');
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t i = 0; i < mebibytes; ++i) {
        crc = crc32_combine(crc, one, static_cast<z_off_t>(mebibyte));
    }
    const auto length = static_cast<std::uint32_t>((mebibytes * mebibyte) & 0xffffffffu);
    g.tail = zeroDeflate().finish + littleEndian32(static_cast<std::uint32_t>(crc)) + littleEndian32(length);
    return g;
}

// gzip over gzip, streamed: the inner member is fed in its repeated pieces, never whole.
class StreamingGzip {
public:
    StreamingGzip() { ok_ = deflateInit2(&z_, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~StreamingGzip() { deflateEnd(&z_); }
    StreamingGzip(const StreamingGzip&) = delete;
    StreamingGzip& operator=(const StreamingGzip&) = delete;
    void add(std::string_view in, int flush = Z_NO_FLUSH) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buffer[16384];
        int result = Z_OK;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof(buffer);
            result = deflate(&z_, flush);
            ok_ = ok_ && result != Z_STREAM_ERROR;
            sink_(std::string_view(buffer, sizeof(buffer) - z_.avail_out));
        } while (ok_ && (z_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END)));
    }
    std::function<void(std::string_view)> sink_;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    z_stream z_{};
    bool ok_ = false;
};

// gzip applied three times to mebibytes of zeros: 10 GiB of them in about 440 bytes.
std::string gzipOfZerosThreeTimes(std::size_t mebibytes) {
    const GzipOfZeros inner = gzipOfZeros(mebibytes);
    std::string outer;
    StreamingGzip third;
    third.sink_ = [&](std::string_view piece) { outer.append(piece); };
    StreamingGzip second;
    second.sink_ = [&](std::string_view piece) { third.add(piece); };
    second.add(inner.head);
    for (std::size_t i = 0; i < inner.times; ++i) {
        second.add(inner.repeated);
    }
    second.add(inner.tail, Z_FINISH);
    third.add({}, Z_FINISH);
    return second.ok() && third.ok() ? outer : std::string();
}

// zstd of mebibytes of zeros, by hand: a frame of RLE blocks of 128 KiB, each four bytes.
struct ZstdOfZeros {
    // Magic number; a frame header of no content size, no checksum, and a 1 MiB window.
    std::string head = std::string("\x28\xb5\x2f\xfd\x00\x50", 6);
    std::string block = std::string("\x02\x00\x10\x00", 4);  // RLE, 131,072 times the byte 0
    std::size_t times = 0;                                   // blocks before the last
    std::string last = std::string("\x03\x00\x10\x00", 4);   // the same, the frame's last block
    [[nodiscard]] std::size_t size() const { return head.size() + block.size() * times + last.size(); }
};

ZstdOfZeros zstdOfZeros(std::size_t mebibytes) {
    ZstdOfZeros z;
    z.times = mebibytes * 8 - 1;
    return z;
}

enum class Bomb { gzip, gzipThreeTimes, zstd };

struct BombCase {
    const char* name;
    Bomb bomb;
    Needs needs;
};

void PrintTo(const BombCase& row, std::ostream* out) {
    *out << row.name;
}

const char* const responseHead = "HTTP/1.1 200 OK\r\nContent-Encoding: ";

// A response of mebibytes of zeros, encoded; its size on the wire in *wire.
Script bombScript(Bomb bomb, std::size_t mebibytes, std::size_t* wire) {
    const auto headFor = [](const std::string& encoding, std::size_t length) {
        return responseHead + encoding + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    switch (bomb) {
    case Bomb::gzip: {
        const GzipOfZeros g = gzipOfZeros(mebibytes);
        *wire = g.size();
        return Script(headFor("gzip", g.size()) + g.head)
            .sendRepeated(g.repeated, g.repeated.size() * g.times)
            .send(g.tail);
    }
    case Bomb::gzipThreeTimes: {
        const std::string bytes = gzipOfZerosThreeTimes(mebibytes);
        *wire = bytes.size();
        return Script(headFor("gzip, gzip, gzip", bytes.size()) + bytes);
    }
    case Bomb::zstd: {
        const ZstdOfZeros z = zstdOfZeros(mebibytes);
        *wire = z.size();
        return Script(headFor("zstd", z.size()) + z.head).sendRepeated(z.block, z.block.size() * z.times).send(z.last);
    }
    }
    return Script();
}

const BombCase bombCases[] = {
    {"Gzip", Bomb::gzip, Needs::zlib},
    {"GzipThreeTimes", Bomb::gzipThreeTimes, Needs::zlib},
    {"Zstd", Bomb::zstd, Needs::zstd},
};

class BombBuilder : public ::testing::TestWithParam<BombCase> {};

// The bombs are what they claim, at a size that can be decoded whole: 3 MiB of zeros, nothing else.
TEST_P(BombBuilder, InflatesToItsLength) {
    const BombCase& row = GetParam();
    if (const std::string why = missing(row.needs); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(zeroDeflate().ok);
    std::size_t wire = 0;
    ScriptedServer server({bombScript(row.bomb, 3, &wire)});
    ASSERT_GT(wire, 0u);
    BoundedClient client;
    const Response response = client.decompress().fetch(server.url());
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body.size(), 3 * mebibyte);
    EXPECT_EQ(response.body.find_first_not_of('\0'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Decoding, BombBuilder, ::testing::ValuesIn(bombCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

using ostrel_test::statusBytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#else
constexpr bool underAddressSanitizer = false;
#endif

enum class Into { body, sink };

class DecompressionBomb : public ::testing::TestWithParam<std::tuple<BombCase, Into>> {};

// 10 GiB of zeros, stopped by a 16 MiB cap, in a forked child whose peak resident memory starts at what it has
// when forked: it may grow by the cap and libcurl's buffers, never towards the body.
TEST_P(DecompressionBomb, StopsAtTheCapInBoundedMemory) {
    const auto& [row, into] = GetParam();
    if (underAddressSanitizer) {
        // Its peak resident size is the sanitizer's shadow, not the library's, and one such forked child once ran
        // past ctest's limit there (cause not found): the plain and valgrind runs keep these rows.
        GTEST_SKIP() << "the resident size under AddressSanitizer is its own";
    }
    if (const std::string why = missing(row.needs); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(zeroDeflate().ok);
    constexpr std::size_t tenGibibytes = 10240;  // in mebibytes
    constexpr curl_off_t cap = 16 << 20;
    std::size_t wire = 0;
    ScriptedServer server({bombScript(row.bomb, tenGibibytes, &wire)});
    ASSERT_GT(wire, 0u);
    std::cout << row.name << ": 10 GiB of zeros in " << wire << " bytes on the wire" << std::endl;  // before the fork
    const std::string url = server.url();
    const Into where = into;
    const auto report = ostrel_test::inForkedChild(
        [] { return std::string(); },
        [&] {
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts afresh, where the kernel allows it
            const long long before = statusBytes("VmRSS");
            tavrin::Curl client;
            client.timeout(ostrel_test::scaledMs(120000)).decompress().maxbodysize(cap);
            Request request("GET", url);
            std::size_t handed = 0;
            if (where == Into::sink) {
                request.sink = [&](std::string_view piece) {
                    handed += piece.size();
                    return true;
                };
            }
            const Response response = client.send(request);
            const long long peak = statusBytes("VmHWM");
            std::ostringstream out;
            out << response.curlStatus << " " << response.body.size() << " " << handed << " " << (peak - before) << " "
                << before << " " << response.curlError;
            return out.str();
        },
        std::chrono::milliseconds(ostrel_test::scaledMs(180000)));
    ASSERT_TRUE(report.has_value());
    std::istringstream read(*report);
    int code = -1;
    std::size_t body = 0;
    std::size_t handed = 0;
    long long grown = -1;
    long long before = -1;
    read >> code >> body >> handed >> grown >> before;
    ASSERT_FALSE(read.fail()) << *report;
    std::cout << row.name << (into == Into::sink ? " into a sink" : " into the body") << ": resident grew by "
              << grown / 1024 << " KiB (from " << before / 1024 << " KiB)\n";
    EXPECT_EQ(code, CURLE_FILESIZE_EXCEEDED) << *report;
    EXPECT_EQ(body, 0u);
    EXPECT_LE(handed, static_cast<std::size_t>(cap));
    EXPECT_EQ(handed > 0, into == Into::sink);
    ASSERT_GT(before, 0) << "no /proc/self/status";
    EXPECT_LT(grown, 64LL << 20) << *report;
}

INSTANTIATE_TEST_SUITE_P(Decoding, DecompressionBomb,
                         ::testing::Combine(::testing::ValuesIn(bombCases), ::testing::Values(Into::body, Into::sink)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Into::body ? "_IntoTheBody" : "_IntoASink");
                         });

// ---- Names ---------------------------------------------------------------------------------------------------

TEST(Names, OfEveryErrorKind) {
    const std::pair<error_kind, std::string> names[] = {
        {error_kind::none, "none"},
        {error_kind::name_lookup, "name_lookup"},
        {error_kind::connect, "connect"},
        {error_kind::tls, "tls"},
        {error_kind::timeout, "timeout"},
        {error_kind::protocol, "protocol"},
        {error_kind::refused_setting, "refused_setting"},
        {error_kind::stopped, "stopped"},
        {error_kind::local, "local"},
        {error_kind::other, "other"},
        {static_cast<error_kind>(-1), "unknown"},
        {static_cast<error_kind>(10), "unknown"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(tavrin::errorkindname(kind), name) << static_cast<int>(kind);
    }
}

TEST(Names, OfEveryHttpVersion) {
    using tavrin::http_version;
    const std::pair<http_version, std::string> names[] = {
        {http_version::default_version, "default"},
        {http_version::http1_0, "HTTP/1.0"},
        {http_version::http1_1, "HTTP/1.1"},
        {http_version::http2, "HTTP/2"},
        {http_version::http2_tls, "HTTP/2 over TLS"},
        {http_version::http2_prior_knowledge, "HTTP/2 prior knowledge"},
        {http_version::http3, "HTTP/3"},
        {http_version::http3_only, "HTTP/3 only"},
        {static_cast<http_version>(-1), "unknown"},
        {static_cast<http_version>(99), "unknown"},
    };
    for (const auto& [version, name] : names) {
        EXPECT_EQ(tavrin::httpversionname(version), name) << static_cast<int>(version);
    }
}

// A response's version by name, as a caller prints it.
TEST(Names, OfAResponsesVersion) {
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    BoundedClient client;
    EXPECT_STREQ(tavrin::httpversionname(client.fetch(server.url()).httpVersion), "HTTP/1.1");
}

}  // namespace
