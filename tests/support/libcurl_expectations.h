// SPDX-License-Identifier: MIT
// What libcurl itself does that the tests pin, byte for byte or code for code: the request lines it writes, the
// HTTP/2 upgrade it asks for, the response lines it refuses, and where that changed from one libcurl release to
// the next. Kept here alone, each with why, so that a libcurl release that changes one of them changes one line;
// each follows the libcurl the test program runs with (CONTRIBUTING.md has them as a table).
#pragma once

#include <cstddef>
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

// From libcurl 7.79 localhost, 127.0.0.1 and ::1 count as secure for cookies: a Secure cookie is kept from them
// and sent to them over http. Before, only https was.
inline bool loopbackIsSecureForCookies() {
    return runningVersion() >= 0x074f00;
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
// libcurl's own and change with it (the stream window: 32 MiB to 8.0, 512 KiB in 8.1, 10 MiB from 8.2, 64 KiB
// from 8.10), so "{settings}" stands for any well-formed value: see withUpgradeSettingsMasked.
constexpr char http2UpgradeLines[] =
    "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: {settings}\r\n";

// The request with its HTTP2-Settings value replaced by "{settings}" when that value is a SETTINGS payload in
// base64url without padding (RFC 9113 3.2.1): whole six-byte entries, at least one. Anything else stays as it
// came, and so fails the comparison.
inline std::string withUpgradeSettingsMasked(std::string request) {
    const std::string name = "\r\nHTTP2-Settings: ";
    const std::size_t start = request.find(name);
    if (start == std::string::npos) {
        return request;
    }
    const std::size_t valueAt = start + name.size();
    const std::size_t end = request.find("\r\n", valueAt);
    if (end == std::string::npos) {
        return request;
    }
    const std::string value = request.substr(valueAt, end - valueAt);
    const bool alphabet = value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                          std::string::npos;
    // Six bytes are eight base64 characters exactly.
    if (!alphabet || value.empty() || value.size() % 8 != 0) {
        return request;
    }
    return request.replace(valueAt, value.size(), "{settings}");
}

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

// A response whose first header line is folded (starts with a space or tab, with no field before it to continue):
// libcurl 7.84 to 8.2 fail it with CURLE_BAD_FUNCTION_ARGUMENT ("can't unfold without a previous header"); 8.3
// drops the leading blanks and takes the rest as a field of its own. Before 7.84 libcurl kept no fields of its
// own and handed the line on as it came.
inline bool refusesFoldedFirstHeaderLine() {
    const unsigned int version = runningVersion();
    return version >= 0x075400 && version < 0x080300;
}

// The code libcurl fails a response header line over headerLineLimit with, and a request head over its limit:
// CURLE_OUT_OF_MEMORY, and from 8.6 CURLE_TOO_LARGE, which 8.6 made for whatever outgrows a limit of libcurl's.
// (Built against older headers, which lack the name, the older code is expected.)
inline CURLcode tooLargeCode() {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (runningVersion() >= 0x080600) {
        return CURLE_TOO_LARGE;
    }
#endif
    return CURLE_OUT_OF_MEMORY;
}

// How many header fields libcurl takes in one response: from 8.14, 5,000 (the next fails the transfer with
// CURLE_TOO_LARGE, the fields before it handed on); before, any number. 0: no limit.
inline std::size_t responseFieldLimit() {
    return runningVersion() >= 0x080e00 ? 5000 : 0;
}

// Whether libcurl fails a response whose header block passes 300 KiB (CURLE_RECV_ERROR, the fix of
// CVE-2023-38039): from 8.3, and Debian 12's 7.88.1, whose security updates carry the fix. Debian 11's 7.74.0
// has no such limit, nor have libcurl 7.88 to 8.2 as released, which the version number cannot tell from Debian's.
inline bool limitsResponseHeaderBlock() {
    const unsigned int version = runningVersion();
    return version >= 0x080300 || version == 0x075801;
}

// The longest request head libcurl builds (its own lines, the caller's, the blank line): 128 KiB before 7.76,
// 1 MiB from it. A longer one fails with tooLargeCode() once connected, before a byte is sent.
inline std::size_t requestHeadLimit() {
    return runningVersion() >= 0x074c00 ? 1024 * 1024 : 128 * 1024;
}

// From 8.13 libcurl leaves out, without a word, a request header line whose name (up to its first colon) or value
// (the rest, after that colon) is longer than 300 KiB; the client refuses such a line itself there (header()).
// 0: no limit of that kind.
inline std::size_t requestFieldPartLimit() {
    return runningVersion() >= 0x080d00 ? 300 * 1024 : 0;
}

// Three faults of libcurl 7.88, its first release with connection filters, that 7.87 did not have: it reuses an
// idle kept connection holding bytes that answer no request (mended in 8.0, which takes such a connection for
// dead, as 7.87 did), it fails every request after the first on a kept cleartext prior-knowledge HTTP/2
// connection (mended in 8.0), and it stalls on an HTTP/2 header block that decodes to more than its receive buffer
// (16 KiB by default; mended in 8.1). The client works around the first two there alone, and gives every transfer
// that may speak HTTP/2 a larger buffer on every libcurl.
inline bool reusesUncleanConnections() {
    const unsigned int version = runningVersion();
    return version >= 0x075800 && version < 0x080000;
}
inline bool breaksKeptPriorKnowledge() {
    return reusesUncleanConnections();
}
inline bool stallsOnLargeHttp2HeaderBlocks() {
    const unsigned int version = runningVersion();
    return version >= 0x075800 && version < 0x080100;
}

// CURLOPT_PREREQFUNCTION (7.80): before it the client cannot tell libcurl's own resends of a request apart, and
// the header says what a request may then go through (a connection of its own for one that is not idempotent).
inline bool runsPreRequestCallbacks() {
    return runningVersion() >= 0x075000;
}

// From 8.10 (its new connection pool) libcurl holds a keep-alive client's further HTTP/1.1 requests to one host over
// TLS in its queue until the first connection is free, their time limits running; before, each had a connection
// of its own at once.
inline bool holdsFurtherTlsRequestsBehindTheFirst() {
    return runningVersion() >= 0x080a00;
}

// CURLOPT_QUICK_EXIT (7.87): without it a time limit cannot end a hung name lookup, whose thread libcurl waits for.
// Built and running with it, both.
inline bool boundsHungLookups() {
    return LIBCURL_VERSION_NUM >= 0x075700 && runningVersion() >= 0x075700;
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
