// SPDX-License-Identifier: MIT
// What libcurl itself does that the tests pin, byte for byte or code for code: the request lines it writes, the
// HTTP/2 upgrade it asks for, the response lines it refuses. Kept here alone, each with why, so that a libcurl
// release that changes one of them changes one line; each follows the libcurl the test program runs with.
#pragma once

#include <string>

#include <curl/curl.h>

namespace ostrel_test {
namespace libcurl {

// The libcurl loaded at run time, which may be newer than the headers the test was built with.
inline unsigned int runningVersion() {
    return curl_version_info(CURLVERSION_NOW)->version_num;
}

// Debian's libcurl (7.74, 7.88) is built without HTTP/3; one with it may answer http3 requests differently.
inline bool hasHttp3() {
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP3) != 0;
}

inline std::string hostLine(const std::string& hostPort) {
    return "Host: " + hostPort + "\r\n";
}

// libcurl's own Accept line; a caller's "Accept" header takes its place, and "Accept: " (empty) drops it.
constexpr char acceptLine[] = "Accept: */*\r\n";

// The lines libcurl writes itself, in its order, before any of the caller's: Host, User-Agent when one is set,
// Accept.
inline std::string ownLines(const std::string& hostPort, const std::string& userAgent = "") {
    std::string lines = hostLine(hostPort);
    if (!userAgent.empty()) {
        lines += "User-Agent: " + userAgent + "\r\n";
    }
    return lines + acceptLine;
}

// What libcurl adds, after the caller's lines, to ask a cleartext server to switch to HTTP/2. The settings are
// nghttp2's encoding of libcurl's three (100 streams, a 32 MiB window, no server push), unchanged from 7.74 to 7.88.
constexpr char http2UpgradeLines[] =
    "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";

// The longest single response header line libcurl accepts; a longer one fails the transfer.
constexpr std::size_t headerLineLimit = CURL_MAX_HTTP_HEADER;

// From 7.83 libcurl fails a response (CURLE_WEIRD_SERVER_REPLY) at a header line with no colon or with a NUL
// byte; before, it hands such a line to the header callback like any other.
inline bool refusesMalformedHeaderLines() {
    return runningVersion() >= 0x075300;
}

// How libcurl writes a multipart part's name or file name between its quotes: from 7.81 as the HTML standard
// says (a quote, CR and LF as %22, %0D and %0A, nothing else changed), before with a backslash before a quote or
// a backslash. The quoting is libcurl's; the library hands it the names as given.
inline std::string multipartQuoted(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (runningVersion() >= 0x075100) {
            quoted += c == '"' ? "%22" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
        } else {
            quoted += c == '"' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
        }
    }
    return quoted;
}

}  // namespace libcurl

// "127.0.0.1:port" (or "[::1]:port") of a test server, as libcurl writes it in the Host line.
template <typename Server>
std::string hostPortOf(const Server& server) {
    const std::string url = server.url("");
    return url.substr(url.find("://") + 3);
}

// The request line and head of a GET for target: "GET target version", the given lines, then the blank line.
inline std::string request(const std::string& target, const std::string& lines,
                           const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + lines + "\r\n";
}

// Everything a client sends for a GET of target over HTTP/1.1: libcurl's own lines, then the caller's lines.
// A fresh client sends expectedRequest(hostPort, target).
inline std::string expectedRequest(const std::string& hostPort, const std::string& target = "/",
                                   const std::string& callerLines = "", const std::string& userAgent = "") {
    return request(target, libcurl::ownLines(hostPort, userAgent) + callerLines);
}

}  // namespace ostrel_test
