// ostrel: a small blocking HTTP GET client on top of libcurl's easy interface.
//
//   tavrin::Curl client;
//   std::string body = client.header("Accept", "application/json").timeout(5000).get(url);
//   if (client.curlStatus == CURLE_OK && client.httpStatus == 200) { ... }
#ifndef OSTREL_H
#define OSTREL_H

#include <cstdint>
#include <map>
#include <string>

#include <curl/curl.h>

#include "ostrel_version.h"

// Symbols the shared library exports; everything else stays hidden.
#ifndef OSTREL_API
#define OSTREL_API __attribute__((visibility("default")))
#endif

namespace tavrin {

// HTTP versions a client may ask for; each value is libcurl's own CURL_HTTP_VERSION_* code.
enum class http_version : std::int32_t {
    default_version = CURL_HTTP_VERSION_NONE,  // let libcurl choose (HTTP/2 over TLS where the server offers it)
    http1_0 = CURL_HTTP_VERSION_1_0,
    http1_1 = CURL_HTTP_VERSION_1_1,
    http2 = CURL_HTTP_VERSION_2_0,            // HTTP/2; over cleartext, an upgrade from HTTP/1.1
    http2_tls = CURL_HTTP_VERSION_2TLS,       // HTTP/2 over TLS only, HTTP/1.1 over cleartext
    http2_prior_knowledge = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE,  // HTTP/2 straight away, no upgrade
    http3 = CURL_HTTP_VERSION_3,              // needs a libcurl built with HTTP/3
    http3_only = CURL_HTTP_VERSION_3ONLY,
};

// One client: settings that stay from one get() to the next, and the results of the last get().
// Not copyable; movable. Use it from one thread at a time.
class OSTREL_API Curl {
public:
    // No extra header lines, no user agent, no time limit, TLS verification on, libcurl's HTTP version.
    Curl() = default;
    // Releases the request header list.
    ~Curl();

    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    // The target takes over every setting and result; the source is left like a new client.
    Curl(Curl&& other) noexcept;
    Curl& operator=(Curl&& other) noexcept;

    // Appends the request line "key: value", sent after every line added before it.
    // A value of "" builds "key: ", which makes libcurl leave out its own header of that name.
    // A key or value holding CR, LF or NUL is not stored, and every get() fails with
    // CURLE_BAD_FUNCTION_ARGUMENT until clearheader(). Throws std::bad_alloc if the line cannot be stored;
    // the lines added before stay.
    Curl& header(const std::string& key, const std::string& value);
    // Appends one line per entry, in the map's ascending key order.
    Curl& header(const std::map<std::string, std::string>& headers);
    // Sends text as the User-Agent; "" sends none. Text holding CR, LF or NUL is not stored, and every get()
    // fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid useragent() or clearuseragent().
    Curl& useragent(const std::string& text);
    // Limits each whole transfer to this many milliseconds; 0 or less means no limit.
    Curl& timeout(long milliseconds);
    // Stops checking the server's TLS certificate and host name, for the rest of this client's life.
    Curl& sslverifyoff();
    // Asks for this HTTP version; default_version (or any value of 0 or less) leaves the choice to libcurl.
    Curl& httpv(http_version version);
    // Drops every extra header line, and any refused one with them.
    Curl& clearheader();
    // Sends no User-Agent from now on, and forgets a refused one.
    Curl& clearuseragent();

    // Performs one blocking GET of an http:// or https:// URL and returns the response body.
    // Sets curlStatus; sets httpStatus only when the transfer succeeded; adds response headers to
    // responseHeader. Redirects are not followed. Other schemes give CURLE_UNSUPPORTED_PROTOCOL and a URL
    // holding NUL gives CURLE_URL_MALFORMAT, with nothing sent. Throws std::bad_alloc if the body or a header
    // cannot be stored.
    std::string get(const std::string& url);

    // libcurl's result for the last get(); CURLE_OK is success, an HTTP error status included.
    CURLcode curlStatus = CURLE_OK;
    // HTTP response code of the last successful transfer; 0 until one succeeds.
    long httpStatus = 0;
    // Response header name to value, from every get() on this client: names as received and compared
    // byte for byte, first value per name kept, each value with its line terminator ("...\r\n").
    std::map<std::string, std::string> responseHeader;

private:
    CURL* curl = nullptr;
    curl_slist* headerList = nullptr;
    std::string agent;
    long timeoutMs = 0;
    bool skipSslVerify = false;
    http_version httpVersion = http_version::default_version;
    bool headerRefused = false;
    bool agentRefused = false;
    std::string body;

    void swap(Curl& other) noexcept;
};

}  // namespace tavrin

#endif  // OSTREL_H
