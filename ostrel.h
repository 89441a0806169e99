// SPDX-License-Identifier: MIT
// ostrel: a small blocking HTTP GET client on top of libcurl's easy interface.
//
//   tavrin::Curl client;
//   std::string body = client.header("Accept", "application/json").timeout(5000).get(url);
//   if (client.curlStatus == CURLE_OK && client.httpStatus == 200) { ... }
//   else if (client.curlStatus != CURLE_OK) { std::cerr << client.curlError << "\n"; }
//
// This header and ostrel.cpp are the whole library: build them with any C++17 compiler and link libcurl.
#ifndef OSTREL_H
#define OSTREL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

/// The library's version; OSTREL_VERSION_NUM is major * 10000 + minor * 100 + patch, for #if checks.
#define OSTREL_VERSION_MAJOR 2
#define OSTREL_VERSION_MINOR 0
#define OSTREL_VERSION_PATCH 0
#define OSTREL_VERSION_NUM 20000
#define OSTREL_VERSION "2.0.0"

#if LIBCURL_VERSION_NUM < 0x074a00
#error "ostrel needs libcurl 7.74.0 or newer"
#endif

// Symbols the shared library exports (defined by its build as OSTREL_EXPORTS); empty in every other build, so
// a copy of the sources inside a -fvisibility=hidden library exports nothing of ours.
#ifndef OSTREL_API
#if defined(OSTREL_EXPORTS)
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif
#endif

namespace tavrin {

/// HTTP versions a client may ask for; each value is libcurl's own CURL_HTTP_VERSION_* code, on every libcurl.
enum class http_version : std::int32_t {
    default_version = CURL_HTTP_VERSION_NONE,  ///< let libcurl choose (HTTP/2 over TLS where the server offers it)
    http1_0 = CURL_HTTP_VERSION_1_0,
    http1_1 = CURL_HTTP_VERSION_1_1,
    http2 = CURL_HTTP_VERSION_2_0,                                ///< HTTP/2; over cleartext, an upgrade from HTTP/1.1
    http2_tls = CURL_HTTP_VERSION_2TLS,                           ///< HTTP/2 over TLS only, HTTP/1.1 over cleartext
    http2_prior_knowledge = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE,  ///< HTTP/2 straight away, no upgrade
    http3 = CURL_HTTP_VERSION_3,  ///< HTTP/3 where libcurl has it; elsewhere libcurl's default is used
#if LIBCURL_VERSION_NUM >= 0x075800
    http3_only = CURL_HTTP_VERSION_3ONLY,  ///< HTTP/3 or nothing: get() fails where libcurl lacks it
#else
    http3_only = 31,  // libcurl's documented CURL_HTTP_VERSION_3ONLY, which headers before 7.88 lack
#endif
};

/// One client: settings that stay from one get() to the next, and the results of the last get().
///
/// Not copyable; movable. One thread at a time: different clients share nothing of the library's, but libcurl's
/// own first-use initialisation is not thread-safe, so a threaded program calls curl_global_init once itself
/// before its threads start (the library never calls it). The library prints nothing and changes no process-wide
/// state (signal dispositions included).
///
/// A client keeps one libcurl multi handle from one get() to the next, and gives every get() an easy handle of its
/// own that is released before get() returns. On libcurl 7.87+ with OpenSSL the multi handle keeps the parsed CA
/// bundle, so it is parsed once per client; a change of the bundle or CA directory on disk is seen at the next
/// https get(). Nothing else carries over unless keepalive() is on.
///
/// Names: setters are lowercase words run together and results camelCase fields, as callers already use them;
/// the private members are camelCase too.
class OSTREL_API Curl {
public:
    /// No extra header lines, no user agent, no time limit, TLS verification on against the system's CA bundle,
    /// libcurl's HTTP version, keep-alive off.
    Curl() = default;
    /// Releases the header list and the kept libcurl handles with their connections.
    ~Curl();

    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    /// The target takes over every setting, result and kept connection; the source is left like a new client.
    Curl(Curl&& other) noexcept;
    Curl& operator=(Curl&& other) noexcept;

    /// Appends the request line "key: value", sent after every line added before it; a key added twice goes out
    /// twice. A value of "" builds "key: ", which makes libcurl leave out its own header of that name. Keys go out
    /// as given: an empty key is not sent, and one starting with a space or holding a colon makes a line a server
    /// reads as something else, so keys should be HTTP tokens.
    /// A key or value holding CR, LF or NUL is not stored, and every get() fails with CURLE_BAD_FUNCTION_ARGUMENT
    /// until clearheader(). Throws std::bad_alloc if the line cannot be stored; the lines added before stay.
    Curl& header(const std::string& key, const std::string& value);
    /// Appends one line per entry, in the map's ascending key order (not the order the map was filled in).
    Curl& header(const std::map<std::string, std::string>& headers);
    /// Sends text as the User-Agent; "" sends none. Text holding CR, LF or NUL is not stored, and every get()
    /// fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid useragent() or clearuseragent().
    Curl& useragent(const std::string& text);
    /// Limits each whole transfer, name lookup included, to this many milliseconds; 0 or less means no limit.
    /// Against a server you do not trust this is your only bound on time and memory: without it an endless body
    /// grows until memory runs out. (libcurl before 7.87 may wait past the limit for a hung name lookup.) Reading
    /// the CA file is not covered: a very large bundle is parsed to its end, once per client.
    Curl& timeout(long milliseconds);
    /// Stops checking the server's TLS certificate and host name, for the rest of this client's life.
    /// To trust a private CA, prefer cainfo().
    Curl& sslverifyoff();
    /// Verifies servers against the CA certificates in this PEM file instead of the system's bundle, peer and host
    /// name both checked; "" returns to the system's bundle. An https get() with a missing or unreadable file fails
    /// with CURLE_SSL_CACERT_BADFILE and sends nothing; so does one naming a FIFO, a device or a directory, at once
    /// (with sslverifyoff() such a path is left out). A path holding CR, LF or NUL is not stored, and every get()
    /// fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid cainfo().
    Curl& cainfo(const std::string& path);
    /// Asks for this HTTP version; default_version (or any value of 0 or less) leaves the choice to libcurl.
    /// A version libcurl was built without falls back to its default, except http3_only, whose get() then fails.
    Curl& httpv(http_version version);
    /// Off (the default): every get() opens its own connection and makes a full TLS handshake, and no connection
    /// outlives it. On: later gets reuse this client's open connections and TLS sessions where libcurl can, so a
    /// changed certificate, DNS answer or server is not seen while a connection lives; a new connection always
    /// looks the name up afresh. An idle connection the server wrote to or closed is never reused (its bytes
    /// answer no request), and a GET that fails on a reused connection before any byte of an answer arrived is
    /// sent once more on a new one. http2_prior_knowledge over cleartext gets a connection of its own each time
    /// (libcurl 7.88 cannot reuse one). Turning it off closes them.
    Curl& keepalive(bool on = true);
    /// Drops every extra header line, and any refused one with them.
    Curl& clearheader();
    /// Sends no User-Agent from now on, and forgets a refused one.
    Curl& clearuseragent();

    /// Performs one blocking GET of an http:// or https:// URL and returns the response body, every byte as
    /// received. After a failure it returns the bytes that had arrived (a partial body, or nothing).
    /// Sets curlStatus and curlError; sets httpStatus only when the transfer succeeded; adds response headers to
    /// responseHeader. Redirects are not followed. Other schemes give CURLE_UNSUPPORTED_PROTOCOL and a URL holding
    /// NUL gives CURLE_URL_MALFORMAT, with nothing sent; a URL with no scheme is guessed by libcurl (http for most
    /// hosts). A setting libcurl refuses (a string over 8,000,000 bytes, say) fails the get with libcurl's code and
    /// sends nothing. Like the curl tool, libcurl honours http_proxy, https_proxy, HTTPS_PROXY, ALL_PROXY,
    /// NO_PROXY, SSLKEYLOGFILE and OPENSSL_CONF from the environment. A response with two different
    /// Content-Length values (two lines, or a list) fails with CURLE_WEIRD_SERVER_REPLY. Throws std::bad_alloc,
    /// once the transfer has been stopped and cleaned up and the body so far released, if the body or a header
    /// cannot be stored.
    std::string get(const std::string& url);

    /// libcurl's result for the last get(); CURLE_OK is success, an HTTP error status (404, 500) included.
    CURLcode curlStatus = CURLE_OK;
    /// Why the last get() failed, in one line: libcurl's own message (naming the host, port or certificate
    /// problem), or the library's for a failure it decided itself; empty after a success. Setters leave it alone.
    /// Safe to log: control bytes show as \xHH and the "user:password@" of a URL it quotes as "***@".
    std::string curlError;
    /// HTTP response code of the last successful transfer; 0 until one succeeds, and kept through a failure.
    long httpStatus = 0;
    /// Response header name to value, from every get() on this client; never emptied by the library (clear it
    /// yourself before a get() to see only that response's headers). Names are as received and compared byte for
    /// byte (HTTP/2 sends them in lower case), the first value per name is kept, and each value keeps its line
    /// terminator ("...\r\n"). Lines without ": " are not stored; interim 1xx responses and a proxy's CONNECT
    /// response are collected too.
    std::map<std::string, std::string> responseHeader;

private:
    // Every setting and everything kept between gets, in one place: a move hands it over whole, and a client
    // that has none (new, or moved from) behaves as a new one. Made at the first setter or get().
    struct State;
    struct StateRelease {
        void operator()(State* state) const noexcept;
    };
    std::unique_ptr<State, StateRelease> state;

    State& ownState();
};

namespace detail {
/// Not part of the API: the response header rule (split at the first ": ", first value per name kept), here
/// so the fuzzer can reach it.
void addHeaderLine(std::map<std::string, std::string>& headers, std::string_view line);
}  // namespace detail

}  // namespace tavrin

#endif  // OSTREL_H
