// SPDX-License-Identifier: MIT
// ostrel: a C++17 HTTP client library on libcurl. One client (tavrin::Curl) keeps its settings and a libcurl multi
// handle from one call to the next; each call sends one request of any method, or many at once from the calling
// thread, and returns what came back as a tavrin::Response value of its own.
//
//   tavrin::Curl client;
//   client.header("Accept", "application/json").timeout(5000);
//   tavrin::Response r = client.fetch(url);  // or post(), put(), send(Request), getall(), ...
//   if (r.ok()) { use(r.body, r.headers.value("content-type")); }  // the transfer worked, the status is 2xx
//   else if (r.curlStatus != CURLE_OK) { std::cerr << r.curlError << "\n"; }  // why it failed, safe to log
//   else { std::cerr << "HTTP " << r.httpStatus << "\n"; }  // an answer, but not a 2xx one
//
//   tavrin::Request request("POST", url);  // whatever differs from one request to the next
//   request.query("page", "2").form({{"name", "Ana"}}).timeout(2000);
//   tavrin::Response posted = client.send(request);
//
// get(url) is the older, compatible form: it returns the body and leaves its results on the client (curlStatus,
// curlError, httpStatus, responseHeader), with two rules a Response does not have: after a failed get()
// httpStatus keeps the status of the last one that succeeded, and responseHeader keeps the first value per name
// across every get() and is never emptied by the library. New code uses fetch(); get() stays for code written
// against it.
//
// This header and ostrel.cpp are the whole library: build them with any C++17 compiler and link libcurl.
#ifndef OSTREL_H
#define OSTREL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

/// The library's version; OSTREL_VERSION_NUM is major * 10000 + minor * 100 + patch, for #if checks.
#define OSTREL_VERSION_MAJOR 3
#define OSTREL_VERSION_MINOR 0
#define OSTREL_VERSION_PATCH 0
#define OSTREL_VERSION_NUM 30000
#define OSTREL_VERSION "3.0.0"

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

/// The oldest TLS version a client accepts (mintls()); each value is libcurl's own CURL_SSLVERSION_* code.
enum class tls_version : std::int32_t {
    default_version = CURL_SSLVERSION_DEFAULT,  ///< libcurl's and the TLS library's own minimum
    tls1_0 = CURL_SSLVERSION_TLSv1_0,
    tls1_1 = CURL_SSLVERSION_TLSv1_1,
    tls1_2 = CURL_SSLVERSION_TLSv1_2,
    tls1_3 = CURL_SSLVERSION_TLSv1_3,
};

/// What kind of failure a libcurl result code is, for callers who branch on it rather than on the code itself.
enum class error_kind : std::int32_t {
    none,             ///< CURLE_OK: the transfer worked (whatever the HTTP status)
    name_lookup,      ///< the host (or proxy) name could not be resolved
    connect,          ///< no connection: refused, unreachable, or a proxy that would not connect
    tls,              ///< the TLS handshake failed or the server's certificate was not trusted
    timeout,          ///< a time limit passed: the whole transfer, the connect phase, or the stall limit
    protocol,         ///< the server's reply was refused: malformed, cut short, against HTTP's rules, or larger
                      ///< than libcurl takes (CURLE_TOO_LARGE, libcurl 8.6 and later) or than maxbodysize()
                      ///< allows (CURLE_FILESIZE_EXCEEDED); an encoding libcurl cannot decode too
    refused_setting,  ///< the request was refused before anything was sent: a bad URL, method or setting
    stopped,          ///< the caller stopped the transfer (a callback said so, or cancel())
    local,            ///< this side failed: out of memory, a file that could not be read or written
    other,            ///< anything else libcurl reports
};

/// The kind of failure libcurl's code stands for; the one table the library keeps of them.
OSTREL_API error_kind errorkind(CURLcode code) noexcept;
/// The enumerator's name as text ("none", "name_lookup", ... "other"); "unknown" for a value that is none of them.
OSTREL_API const char* errorkindname(error_kind kind) noexcept;
/// The version as text: "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"; "default" for default_version, and for the
/// modes only asked for "HTTP/2 over TLS", "HTTP/2 prior knowledge", "HTTP/3 only"; "unknown" for any other value.
OSTREL_API const char* httpversionname(http_version version) noexcept;

/// The header fields of one response, as HTTP means them: every field line of the final response, in the order it
/// arrived, duplicates kept. Names are looked up ignoring ASCII case; values hold no line terminator and no leading
/// or trailing spaces or tabs, and a CR, LF or NUL inside a value becomes a space; an obsolete folded line is
/// joined to the value before it with one space. Lines without a colon and the status line are not stored.
///
/// libcurl refuses a response larger than it takes, and the request then fails with the fields before the one
/// refused kept: a header line over 100 KiB (CURLE_OUT_OF_MEMORY, from libcurl 8.6 CURLE_TOO_LARGE), a header
/// block over 300 KiB (CURLE_RECV_ERROR; libcurl 8.3 and later, and Debian 12's 7.88.1) and, from libcurl 8.14,
/// more than 5,000 fields (CURLE_TOO_LARGE). libcurl 7.84 to 8.2 also refuse a response whose first field line is
/// folded (CURLE_BAD_FUNCTION_ARGUMENT); 8.3 takes it without its leading blanks.
class OSTREL_API Headers {
public:
    /// One field line; views into the Headers it came from, valid while that lives and takes no more lines.
    struct Field {
        std::string_view name;   ///< as received (HTTP/2 sends lower case)
        std::string_view value;  ///< trimmed; may be empty ("X-Empty:")
    };
    /// Walks the fields in the order they arrived, giving each as a Field.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        const_iterator() = default;
        Field operator*() const noexcept { return headers_->at(index_); }
        const_iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const noexcept { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const noexcept { return index_ != other.index_; }

    private:
        friend class Headers;
        const_iterator(const Headers* headers, std::size_t index) : headers_(headers), index_(index) {}
        const Headers* headers_ = nullptr;
        std::size_t index_ = 0;
    };

    /// Whether a field of this name arrived.
    [[nodiscard]] bool has(std::string_view name) const noexcept;
    /// The first value under this name, or "" when there is none (has() tells the two apart).
    [[nodiscard]] std::string value(std::string_view name) const;
    /// Every value under this name, in the order they arrived (two Set-Cookie lines give two).
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
    /// The field at this position (0 is the first that arrived); position must be below size().
    [[nodiscard]] Field at(std::size_t position) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
    [[nodiscard]] const_iterator end() const noexcept { return {this, entries_.size()}; }

    /// Takes one header line as libcurl delivers it: a status line starts a new response and forgets the fields
    /// of an interim or proxy answer before it.
    void addline(std::string_view line);

private:
    // Every name and value lies in one buffer, so a response's fields cost two allocations, not two each.
    struct Entry {
        std::size_t nameAt;
        std::size_t nameSize;
        std::size_t valueAt;
        std::size_t valueSize;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

/// How long the phases of a transfer took, as libcurl reports them, each counted from the start of the request's
/// last hop (without redirects, its only one); zero for a phase that did not happen.
struct PhaseTimes {
    std::chrono::microseconds nameLookup{0};  ///< the name resolved
    std::chrono::microseconds connect{0};     ///< TCP connected (to the proxy, where there is one)
    std::chrono::microseconds tls{0};         ///< TLS handshake done
    std::chrono::microseconds firstByte{0};   ///< the first byte of the response arrived
    std::chrono::microseconds total{0};       ///< the whole request, every hop and retry included
};

/// Everything one request gave, returned by value: nothing in it is shared with any other call.
struct Response {
    CURLcode curlStatus = CURLE_OK;           ///< libcurl's result; CURLE_OK also for an HTTP error status
    error_kind errorKind = error_kind::none;  ///< errorkind(curlStatus), but protocol where the server's reply
                                              ///< was refused as another protocol (not HTTP at all, or a
                                              ///< redirect to another scheme)
    std::string curlError;                    ///< why it failed, one line, safe to log; empty on success
    long httpStatus = 0;                      ///< the final response's status; 0 when no response arrived
    std::string body;  ///< the final response's body, every byte as received or as decoded with decompress()
                       ///< (partial on failure; empty once maxbodysize() stopped it)
    /// The final response's header fields; empty when no response arrived (a redirect's fields are not kept
    /// when its next hop fails). A CR, LF or NUL inside a value arrives as a space (RFC 9110 5.5).
    Headers headers;
    std::string effectiveUrl;  ///< the URL the final response came from, or the last hop asked for when none did
    long redirectCount = 0;    ///< how many redirects were followed
    /// How many times the last hop's request was tried: 1, one more after a resend (see keepalive()) and after
    /// each retry (see retries()), a connect that failed included; 0 when it was refused before any transfer began.
    long attempts = 0;
    http_version httpVersion = http_version::default_version;  ///< the version the final response used
    PhaseTimes times;

    /// The request succeeded at the HTTP level: the transfer worked and the status is 2xx.
    [[nodiscard]] bool ok() const noexcept { return curlStatus == CURLE_OK && httpStatus >= 200 && httpStatus < 300; }

private:
    std::shared_ptr<const void> reserved_;  // room for what later versions add, keeping this layout
};

/// How far a transfer has come, in bytes, as libcurl counts them; 0 for what is not known yet.
struct Progress {
    curl_off_t received = 0;  ///< body bytes received so far
    curl_off_t expected = 0;  ///< body bytes announced (Content-Length), 0 while unknown
    curl_off_t sent = 0;      ///< request body bytes sent so far
    curl_off_t toSend = 0;    ///< request body bytes to send
};

/// Given each piece of a response body as it arrives (valid only during the call); returns whether to go on.
using BodySink = std::function<bool(std::string_view piece)>;
/// Called as a transfer moves on; returns whether to go on.
using ProgressCallback = std::function<bool(const Progress& progress)>;

/// Fills buffer with up to capacity bytes of an upload and sets written to how many; written 0 ends the upload.
/// Returning false (or throwing) stops the transfer: CURLE_ABORTED_BY_CALLBACK, or the exception rethrown.
using BodySource = std::function<bool(char* buffer, std::size_t capacity, std::size_t& written)>;
/// Sees the final response's status and header fields before the first byte of its body (interim 1xx answers and
/// redirects that are followed are not shown); returning false refuses the body: nothing of it reaches the sink or
/// the Response, and the request fails with CURLE_WRITE_ERROR (error_kind stopped).
using HeadCallback = std::function<bool(long status, const Headers& headers)>;

/// One part of a multipart/form-data body.
struct Part {
    std::string name;         ///< the form field's name
    std::string data;         ///< the part's bytes, unless file is set
    std::string file;         ///< a path: the part's bytes are read from this file as they are sent, never held
    std::string filename;     ///< the filename= the part announces; "" announces none (a file part: its base name)
    std::string contentType;  ///< "" leaves it to libcurl (none for data; for a file, from its name's extension)

    /// A plain field.
    static Part field(std::string name, std::string value);
    /// A file's bytes, streamed from disk.
    static Part fromfile(std::string name, std::string path, std::string contentType = "");
};

/// Percent-encodes one URL component (a path segment, a query name or value): every byte but RFC 3986's
/// unreserved ones (letters, digits, "-", ".", "_", "~") as %XX, a space as %20.
OSTREL_API std::string urlencode(std::string_view component);

namespace detail {
struct RequestAccess;  // the library's way into a Request's own settings
}  // namespace detail

/// One request, for send() and the batch calls: a value that carries whatever may differ from one request to
/// the next. What it does not set comes from the client; what it sets holds for it alone. Copies are independent.
///
///   Request request("POST", url);
///   request.header("X-Trace", id).query("page", "2").form({{"name", "Ana María"}}).timeout(2000);
///   Response response = client.send(request);
///
/// A setter given a value holding CR, LF or NUL stores nothing and makes the request fail with
/// CURLE_BAD_FUNCTION_ARGUMENT, sending nothing, naming the setting (never the value).
struct OSTREL_API Request {
    std::string method = "GET";  ///< any HTTP token
    std::string url;
    std::string body;         ///< sent whenever not empty, and always for POST, PUT and PATCH
    std::string contentType;  ///< "" sends no Content-Type (form() and multipart() name their own)
    BodySink sink;            ///< set: the body goes here piece by piece, and the Response holds none

    Request();
    /// A request with this method and URL.
    Request(std::string method, std::string url);
    ~Request();
    Request(const Request& other);
    Request& operator=(const Request& other);
    Request(Request&& other) noexcept;
    Request& operator=(Request&& other) noexcept;

    /// Sends the line "name: value" after the client's lines; the client's lines of that name (ASCII case
    /// ignored) are left out, so this replaces them. Given twice, both go out. A value of "" sends "name:" with
    /// nothing, which makes libcurl leave out its own line of that name too. From libcurl 8.13, a line whose name or
    /// value is longer than 300 KiB (which libcurl would leave out unsent) fails the request with
    /// CURLE_BAD_FUNCTION_ARGUMENT before anything is sent, as does such a content type or credentials line.
    Request& header(const std::string& name, const std::string& value);
    /// Leaves out the client's lines of this name, and libcurl's own (Accept, User-Agent, ...), for this request.
    Request& removeheader(const std::string& name);
    /// Appends name=value to the URL's query, both form-encoded as browsers do (a space as "+", every byte but
    /// letters, digits and "*-._" as %XX), after the URL's own query and in the order given, before any fragment.
    Request& query(const std::string& name, const std::string& value);
    /// This request's time limits and redirect limit, as the client's setters of the same names describe them.
    Request& timeout(long milliseconds);
    Request& connecttimeout(long milliseconds);
    Request& stalllimit(long bytesPerSecond, long seconds);
    Request& followredirects(long maximum);
    /// This request's decoding and body cap, in place of the client's, as the client's setters describe them.
    Request& decompress(bool on = true);
    Request& maxbodysize(curl_off_t bytes);
    /// Credentials for this request, in place of the client's; like an Authorization line they go only to the
    /// scheme, host and port asked for, never to a redirect's other origin, and never into curlError.
    Request& basicauth(const std::string& user, const std::string& password);
    Request& bearer(const std::string& token);
    /// HTTP Digest, through libcurl (it asks, is challenged, and asks again in one request).
    Request& digestauth(const std::string& user, const std::string& password);
    /// The body as these bytes, with this Content-Type ("" sends none).
    Request& content(std::string bytes, std::string type = "");
    /// The body as an application/x-www-form-urlencoded form of these fields, encoded as query() encodes.
    Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
    /// The body as multipart/form-data of these parts, file parts streamed from disk. A file that cannot be read
    /// fails the request with CURLE_READ_ERROR before anything is sent.
    Request& multipart(std::vector<Part> parts);
    /// The body streamed from this file as it is sent, its size as Content-Length; a 4 GiB file costs no more
    /// memory than a small one. A file that cannot be read fails the request with CURLE_READ_ERROR, nothing sent.
    Request& upload(const std::string& path);
    /// The body streamed from source; length -1 (unknown) sends it chunked over HTTP/1.1, without a length over
    /// HTTP/2. Such a body cannot be sent twice: a redirect that keeps the body fails (CURLE_SEND_FAIL_REWIND).
    Request& upload(BodySource source, curl_off_t length = -1);
    /// Shows the final response's status and fields before its body, which the callback may refuse.
    Request& onhead(HeadCallback callback);
    /// This request through this proxy (or, for "", by the client's proxy settings), as Curl::proxy() describes.
    Request& proxy(const std::string& proxyUrl);
    /// This request's retries, as Curl::retries() describes; maximum 0 turns the client's off for it.
    Request& retries(long maximum, long firstDelayMs = 100, long maxDelayMs = 30000);

private:
    friend struct detail::RequestAccess;
    struct Options;
    struct OptionsRelease {
        void operator()(Options* released) const noexcept;
    };
    std::unique_ptr<Options, OptionsRelease> options_;  // made by the first setter: a plain request costs nothing
    Options& ownOptions();
};

/// One client: settings that stay from one get() to the next, and the results of the last get().
///
/// Not copyable; movable. One thread at a time, but for cancel(), and the library starts no thread of its own.
/// Every transfer in flight holds a socket, and the client one epoll and one event descriptor: a batch of N in
/// flight needs N descriptors more than the process uses otherwise, under RLIMIT_NOFILE (often 1,024 soft; raise
/// it with setrlimit or ulimit -n before a batch of thousands: the library never changes it). A transfer that
/// finds no descriptor left fails with CURLE_COULDNT_CONNECT. Each in flight holds some 18 KiB over HTTP/1.1
/// (libcurl's easy handle, connection and buffers), more over TLS, and its response as it grows.
/// libcurl's own first-use initialisation is not thread-safe, so a threaded program calls curl_global_init once
/// itself before its threads start (the library never calls it, and never calls curl_global_cleanup either). The
/// library prints nothing and changes no process-wide state (signal dispositions included) but its own pool below.
///
/// A client keeps one libcurl multi handle from one call to the next, and gives every transfer an easy handle of
/// its own that is released before the call returns. On libcurl 7.87+ with OpenSSL the multi handle keeps the
/// parsed CA bundle; a change of the bundle on disk is seen at the next https request. Nothing else carries over
/// unless keepalive() is on.
///
/// What clients share: when a client without keep-alive is destroyed, its multi handle goes to a process-wide pool
/// (at most 4, guarded by a lock; each idle handle holds about 810 KiB, the parsed system bundle of 144 certificates),
/// and the next new client takes it. Such a handle carries libcurl's parsed CA certificates and nothing else: no
/// connection, TLS session, DNS answer or cookie. A forked child never uses its parent's pooled handles. The pool
/// lives until the process ends (its handles are then still reachable, not leaked); sharedtrust(false) keeps a
/// client out of it, and building with OSTREL_NO_SHARED_TRUST (CMake: OSTREL_SHARED_TRUST=OFF) turns it off.
///
/// Names: setters are lowercase words run together and results camelCase fields, as callers already use them;
/// the private members are camelCase too.
class OSTREL_API Curl {
public:
    /// No extra header lines, no user agent, no time limit, TLS verification on against the system's CA bundle,
    /// libcurl's HTTP version, keep-alive off, no decoding, no body cap. Throws std::bad_alloc if its state cannot be
    /// made.
    Curl();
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
    /// until clearheader(). So is a line libcurl would leave out unsent, without a word: from libcurl 8.13, one whose
    /// key (up to its first colon) or value is longer than 300 KiB. Throws std::bad_alloc if the line cannot be
    /// stored; the lines added before stay.
    Curl& header(const std::string& key, const std::string& value);
    /// Appends one line per entry, in the map's ascending key order (not the order the map was filled in).
    Curl& header(const std::map<std::string, std::string>& headers);
    /// Sends text as the User-Agent; "" sends none. Text holding CR, LF or NUL is not stored, and every get()
    /// fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid useragent() or clearuseragent().
    Curl& useragent(const std::string& text);
    /// Credentials for every request from now on, to the scheme, host and port each asks for only (never to a
    /// redirect's other origin) and never into curlError; a request's own take their place. basicauth and bearer
    /// send an Authorization line built from them; digestauth lets libcurl answer a Digest challenge.
    Curl& basicauth(const std::string& user, const std::string& password);
    Curl& bearer(const std::string& token);
    Curl& digestauth(const std::string& user, const std::string& password);
    /// Sends no credentials from now on, and forgets refused ones. (A user, password or token holding CR, LF or
    /// NUL is not stored, and every request fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid one or this.)
    Curl& clearauth();
    /// Limits each whole request (one call, or one request of a batch from its start: a request waiting for room
    /// under maxinflight() or maxhostconnections() has not started), name lookup, redirects and a resend included,
    /// to this many milliseconds; 0 or less means no limit.
    /// Against a server you do not trust this is your only bound on time and memory: without it an endless body
    /// grows until memory runs out. (libcurl before 7.87 may wait past the limit for a hung name lookup.) Reading
    /// the CA file is not covered: a very large bundle is parsed to its end, once per client.
    Curl& timeout(long milliseconds);
    Curl& timeout(std::chrono::milliseconds limit) { return timeout(static_cast<long>(limit.count())); }
    /// Limits the connect phase of each connection (name lookup, TCP and TLS handshake) to this many
    /// milliseconds; 0 or less leaves libcurl's own (300 s). A connect that takes longer fails with
    /// CURLE_OPERATION_TIMEDOUT.
    Curl& connecttimeout(long milliseconds);
    Curl& connecttimeout(std::chrono::milliseconds limit) { return connecttimeout(static_cast<long>(limit.count())); }
    /// Fails a transfer with CURLE_OPERATION_TIMEDOUT once it has moved fewer than bytesPerSecond bytes (sent and
    /// received, headers included) in each of this many whole seconds in a row, counted from when the request
    /// goes out, so the wait for an answer counts (a server that trickles or stalls, a link cut mid-body: it ends
    /// within a second after the limit); 0 or less in either turns it off. The library counts, not libcurl, whose
    /// own check averages over several seconds.
    Curl& stalllimit(long bytesPerSecond, long seconds);
    Curl& stalllimit(long bytesPerSecond, std::chrono::seconds limit) {
        return stalllimit(bytesPerSecond, static_cast<long>(limit.count()));
    }
    /// Follows up to this many redirects (301, 302, 303, 307 or 308 with a Location) in every call, get() included; 0
    /// or less (the default) follows none. Every hop must be http or https. Header lines named Authorization, Cookie or
    /// Proxy-Authorization go only to the scheme, host and port of the URL asked for. 301, 302 and 303 turn a POST
    /// into a GET without its body (303 any method but HEAD); 307 and 308 keep method and body. One redirect more
    /// than allowed fails with CURLE_TOO_MANY_REDIRECTS, that last response kept.
    Curl& followredirects(long maximum);
    /// On: sends libcurl's Accept-Encoding line naming every encoding this libcurl decodes, and hands over the body
    /// decoded; Headers and responseHeader keep the fields as sent (Content-Encoding, and a Content-Length that is
    /// the encoded size). Debian 11's libcurl 7.74 decodes gzip, deflate and br; Debian 12's 7.88 and 13's 8.14
    /// add zstd. A header() line of the caller's own named Accept-Encoding goes out instead of libcurl's (on or
    /// off); on, whatever comes back in an encoding libcurl decodes is decoded, and one it does not decode fails
    /// the request with CURLE_BAD_CONTENT_ENCODING. Off (the default): nothing is asked for or decoded, the body
    /// is every byte as sent, as before. libcurl ends an encoded stream cut short without a word where the
    /// message itself is whole (a Content-Length that matches the cut bytes): the body is then what was decoded
    /// so far, with CURLE_OK; a message cut short fails as without decoding (CURLE_PARTIAL_FILE).
    Curl& decompress(bool on = true);
    /// A response body over this many bytes, counted as handed over (decoded; to a sink too), fails the request at
    /// once with CURLE_FILESIZE_EXCEEDED (error_kind protocol) and a curlError saying so; the body so far is let go
    /// (a sink keeps the pieces it was given before). An unencoded response whose Content-Length is over it fails at
    /// its first piece, nothing of it kept or handed to a sink. Not counted: a redirect's body, a HEAD answer's
    /// length. Bounds memory against a decompression bomb or an endless body without a time limit. 0 or less (the
    /// default): no cap.
    Curl& maxbodysize(curl_off_t bytes);
    /// Calls back with every transfer's progress as it moves, and at least once a second in every phase while
    /// nothing moves (name lookup, connect, TLS handshake, the wait for an answer, the body), and at the end;
    /// returning false stops that transfer in any phase with CURLE_ABORTED_BY_CALLBACK. An empty callback turns it
    /// off. It runs on the calling thread, inside the call.
    Curl& progress(ProgressCallback callback);
    /// On (the default, unless built with OSTREL_NO_SHARED_TRUST): a new client takes libcurl's already parsed CA
    /// store from a process-wide pool of idle handles, and gives its own back when it is destroyed, so only the
    /// first client in a process pays for parsing the bundle. Off: this client neither takes nor gives one.
    Curl& sharedtrust(bool on = true);
    /// At most this many transfers of a batch run at once (the rest wait their turn); 0 or less: 16.
    Curl& maxinflight(long transfers);
    /// At most this many connections to one scheme, host and port at once, for batches; 0 or less: 8. Requests
    /// over it wait in the library, their time limits not yet running; with keep-alive, to a host that may answer
    /// over HTTP/2, one request goes first to learn whether it does, and once it has, its requests share a
    /// connection as streams and only maxinflight() bounds them. (libcurl 8.10 and later hold a keep-alive client's
    /// further HTTP/1.1 requests to one host over TLS until its first connection is free, their clocks running.)
    Curl& maxhostconnections(long connections);
    /// Stops checking the server's TLS certificate and host name, for the rest of this client's life.
    /// To trust a private CA, prefer cainfo() or cabundle().
    Curl& sslverifyoff();
    /// Verifies servers against the CA certificates in this PEM file instead of the system's bundle (or a
    /// cabundle(): the later of the two wins), peer and host name both checked; "" returns to the system's bundle. An
    /// https get() with a missing or unreadable file fails with CURLE_SSL_CACERT_BADFILE and sends nothing; so does one
    /// naming a FIFO, a device or a directory, at once (with sslverifyoff() such a path is left out). A path holding
    /// CR, LF or NUL is not stored, and every get() fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid cainfo().
    Curl& cainfo(const std::string& path);
    /// Verifies servers against the CA certificates in this PEM text alone instead of the system's bundle or a
    /// cainfo() file: the later of cainfo() and cabundle() wins, and "" returns to the system's bundle. The text is
    /// parsed here, once for the client's life (with OpenSSL; elsewhere libcurl 7.77 and later parse it at each
    /// handshake, and earlier ones fail with CURLE_NOT_BUILT_IN), never into libcurl's CA cache, so neither the
    /// process-wide handle pool nor another client ever trusts it. The process keeps the certificates of the last
    /// four texts that parsed, each by its exact text (any changed byte makes another entry), until newer texts push
    /// it out: a client given one of them again takes them without parsing, and a client holds its own certificates
    /// for as long as it uses them. Text holding no certificate or a damaged one makes
    /// every verifying https request fail with CURLE_SSL_CACERT_BADFILE, sending nothing, until the next cabundle()
    /// or cainfo(); text holding a NUL is not stored, and every request fails with CURLE_BAD_FUNCTION_ARGUMENT until
    /// then. sslverifyoff() leaves it unused. An https:// proxy is verified against it too (libcurl
    /// hands both handshakes to the one TLS callback). A keep-alive client closes its connections.
    Curl& cabundle(std::string pem);
    /// The oldest TLS version a handshake may settle on; a server offering only older ones fails with
    /// CURLE_SSL_CONNECT_ERROR. default_version (the default) leaves it to libcurl.
    Curl& mintls(tls_version version);
    /// Presents this client certificate (PEM file, its chain after it) with this private key (PEM file; "" for a key
    /// in certFile) and the key's password ("" for none) to servers that ask for one. "" certFile drops the identity.
    /// A key that is unreadable, encrypted under another password or not the certificate's fails the request with
    /// CURLE_SSL_CERTPROBLEM before the TLS handshake begins; the password never reaches curlError. A path or password
    /// holding CR, LF or NUL stores nothing, and every request fails with CURLE_BAD_FUNCTION_ARGUMENT until the next
    /// clientcert() or clientcertpem(). A keep-alive client closes its connections.
    Curl& clientcert(const std::string& certFile, const std::string& keyFile, const std::string& keyPassword = "");
    /// The same from memory: the certificate and key as PEM text (keyPem "" for a key in certPem). Text holding a
    /// NUL, or a password holding CR, LF or NUL, is refused as for clientcert().
    Curl& clientcertpem(std::string certPem, std::string keyPem, std::string keyPassword = "");
    /// Accepts a server only when its public key is one of these: libcurl's CURLOPT_PINNEDPUBLICKEY form,
    /// "sha256//BASE64;sha256//BASE64..." or the path of a PEM or DER public key. Another key fails with
    /// CURLE_SSL_PINNEDPUBKEYNOTMATCH. Checked beside the certificate, not instead of it; "" drops it. Pins holding
    /// CR, LF or NUL are refused as for clientcert().
    Curl& pinnedpublickey(const std::string& pins);
    /// Asks for this HTTP version; default_version (or any value of 0 or less) leaves the choice to libcurl.
    /// A version libcurl was built without falls back to its default, except http3_only, whose get() then fails.
    Curl& httpv(http_version version);
    /// Off (the default): every get() opens its own connection and makes a full TLS handshake, and no connection
    /// outlives it; the requests of one getall()/sendall() share connections, TLS sessions and HTTP/2 streams as
    /// with keep-alive (and under the same resend rules), and every connection closes before the call returns
    /// (with cookies() on, each of them has a connection of its own instead: the jar takes libcurl's share handle).
    /// On: later gets reuse this client's open connections and TLS sessions where libcurl can, so a
    /// changed certificate, DNS answer or server is not seen while a connection lives; a new connection always
    /// looks the name up afresh. An idle connection the server wrote to or closed is never reused (its bytes
    /// answer no request), nor, once the call is over, one whose transfer timed out or stalled (other
    /// requests of the same batch may still be sharing it as HTTP/2 streams).
    /// A request is sent no more often than its method allows (RFC 9110 9.2.2). One that is idempotent (GET, HEAD,
    /// OPTIONS, TRACE, PUT, DELETE, or any request while a header() line names an Idempotency-Key) and fails on a
    /// reused connection before any byte of an answer arrived is sent once more, on a new connection (never on
    /// another kept one, which may be as dead), within what is left of timeout(); never twice, never after a byte
    /// of an answer. (Over TLS an answer cut short after ten bytes or fewer in one record cannot be told from the
    /// server's closing alert, nor over HTTP/2 a frame cut short from the connection's other frames: each counts
    /// as no answer.) Any other request (POST, PATCH, LOCK, ...) is never sent again: on a reused connection that
    /// closes before the answer it fails with CURLE_GOT_NOTHING (or libcurl's connection error), since the server
    /// may have acted on it. With libcurl before 7.80, which would send any request again by itself and cannot be
    /// told otherwise, a request that is not idempotent gets a new connection of its own each time, and an
    /// idempotent one may go out again once per dead kept connection (in a batch, even after part of an answer).
    /// On libcurl 7.88, which cannot reuse one, http2_prior_knowledge over cleartext gets a connection of its own
    /// each time; on any other such a connection is kept as any other. Turning it off closes them.
    Curl& keepalive(bool on = true);
    /// On: a cookie jar of this client's own, in libcurl's cookie engine. Cookies a response sets (a redirect hop's
    /// too) go back on later requests they match by RFC 6265: domain (host-only without Domain=), path, Secure,
    /// expiry (Max-Age=0 or a past Expires deletes). A domain libpsl lists as a public suffix is refused; Debian's
    /// libcurl links libpsl on 11 (7.74), 12 (7.88) and 13 (8.14). From libcurl 7.79 localhost, 127.0.0.1 and ::1
    /// count as secure: Secure cookies are kept from them and sent to them over http.
    /// The jar is never shared with another client, and a pooled handle carries none of it. A Cookie line of the
    /// caller's (header(), Request::header()) goes out in the same line, after the jar's cookies, and still only to
    /// the origin asked for; removeheader("Cookie") leaves out the client's line, not the jar's cookies.
    /// Off (the default): no cookie engine at all; turning it off forgets the jar. With keepalive() on, libcurl
    /// before 8.12 then resumes no TLS session on a new connection (an easy handle takes one share: the jar's).
    /// Throws std::bad_alloc if the jar cannot be made.
    Curl& cookies(bool on = true);
    /// Adds the cookies in this text, in the Netscape cookie-file format libcurl reads and exportcookies() writes
    /// (tab-separated fields, a line each; "#HttpOnly_" lines too; other "#" lines and blank lines skipped, a CR before
    /// LF dropped, a line expired already left out), and turns the jar on. A NUL, a CR inside a line, or a line
    /// libcurl would not take (too few fields, a bad domain or name, a libcurl command word such as "ALL") stores
    /// nothing of the text, and every request then fails with CURLE_BAD_FUNCTION_ARGUMENT, naming the line's number,
    /// until clearcookies() or cookies(false).
    Curl& importcookies(const std::string& netscapeText);
    /// The jar as Netscape cookie-file text: "# Netscape HTTP Cookie File", then a line per cookie; "" when off or
    /// empty. It holds every cookie's value: treat it as a secret.
    std::string exportcookies();
    /// Empties the jar, keeping it on (a client without one stays without), and forgets a refused import. (These
    /// three throw std::bad_alloc where libcurl cannot make the handle that reads or writes the jar.)
    Curl& clearcookies();
    /// Drops every extra header line, and any refused one with them.
    Curl& clearheader();
    /// Sends no User-Agent from now on, and forgets a refused one.
    Curl& clearuseragent();
    /// Every request goes through this proxy: http://, https://, socks4://, socks4a://, socks5:// or socks5h://
    /// (socks4a and socks5h have the proxy look the host name up; the others look it up here), and the environment's
    /// proxy variables are then not read. An https URL goes through an HTTP proxy in a CONNECT tunnel, whose request
    /// carries no header() line and no credentials of the server's. cainfo() and sslverifyoff() apply to the
    /// certificate of an https:// proxy named here too (one from the environment is checked against the system's). ""
    /// returns to the default (proxyfromenvironment()). A URL holding CR, LF or NUL is not stored, and every request
    /// fails with CURLE_BAD_FUNCTION_ARGUMENT until a valid proxy().
    Curl& proxy(const std::string& url);
    /// Credentials for the proxy (Basic, on every request to it, a CONNECT included), never sent to a server and
    /// never in curlError; a user and password in the proxy's URL do the same. "" for both drops them.
    Curl& proxyauth(const std::string& user, const std::string& password);
    /// Comma-separated hosts that go direct, each also naming its subdomains ("example.com" covers
    /// "www.example.com"), "*" every host; in place of the environment's NO_PROXY. "" returns to NO_PROXY.
    Curl& noproxy(const std::string& hosts);
    /// On (the default, as libcurl does): without a proxy(), http_proxy, https_proxy, ALL_PROXY and NO_PROXY are
    /// read from the environment at each request. Off: no proxy unless proxy() names one. The environment itself
    /// is never changed.
    Curl& proxyfromenvironment(bool on = true);
    /// Opt-in (maximum 0, the default: none): an idempotent request (as keepalive() says: GET, HEAD, OPTIONS, TRACE,
    /// PUT, DELETE, or one with an Idempotency-Key line) that fails to connect (error_kind connect: refused,
    /// unreachable, or a SOCKS proxy that could not reach the server; also a connect phase that ran out of
    /// connecttimeout()) or is answered 429, 502, 503 or 504 (by the server, or by an HTTP proxy for a request it
    /// forwards; a CONNECT the proxy refuses is not tried again) is sent again, up to maximum more times. Before each
    /// it waits firstDelayMs, doubling each time up to maxDelayMs, or what the answer's Retry-After says (seconds or an
    /// HTTP date) where it says no more than maxDelayMs; where it says more, the answer is returned. A name that does
    /// not resolve is not retried. Every attempt and wait is inside timeout(): a wait that would reach it is not taken,
    /// and the last answer (or failure) is returned. The wait happens inside the call (cancel() ends it; in a batch the
    /// other requests go on meanwhile); an answer that is retried is not kept, its body not given to a sink nor its
    /// head to onhead(). Response::attempts counts every attempt.
    Curl& retries(long maximum, long firstDelayMs = 100, long maxDelayMs = 30000);

    /// The compatible form of fetch(): performs one blocking GET of an http:// or https:// URL and returns the
    /// response body, every byte as received. After a failure it returns the bytes that had arrived (a partial
    /// body, or nothing). Its results stay on the client, with two rules to know: it sets curlStatus and curlError
    /// always, but httpStatus only when the transfer succeeded (after a failed get() it still holds the status of
    /// the last one that succeeded); and it adds the response's header lines to responseHeader, which keeps the
    /// first value per name across calls and is never emptied by the library (clear it yourself before a get()).
    /// fetch() returns a Response of its own and has neither rule. Redirects are followed only as
    /// followredirects() says (none by default); the body and httpStatus are then the final response's, and
    /// responseHeader gathers every hop's lines, so a redirect's Location, Content-Type and Content-Length come
    /// first there. Other schemes give CURLE_UNSUPPORTED_PROTOCOL and a URL holding
    /// NUL gives CURLE_URL_MALFORMAT, with nothing sent; a URL with no scheme is guessed by libcurl (http for most
    /// hosts); a URL holding CR or LF fails like one holding NUL. A setting libcurl refuses (a string over 8,000,000
    /// bytes, say) fails the get with libcurl's code and sends nothing. Like the curl tool, libcurl honours http_proxy,
    /// https_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY (unless proxy(), noproxy() or proxyfromenvironment(false) say
    /// otherwise), SSLKEYLOGFILE and OPENSSL_CONF from the environment. A response
    /// with two different Content-Length values (two lines, or a list) fails with CURLE_WEIRD_SERVER_REPLY. Throws
    /// std::bad_alloc, once the transfer has been stopped and cleaned up and the body so far released, if the body or a
    /// header cannot be stored. A request head longer than libcurl builds (1 MiB; 128 KiB before libcurl 7.76) fails
    /// once connected, with nothing sent: CURLE_OUT_OF_MEMORY, from libcurl 8.6 CURLE_TOO_LARGE.
    std::string get(const std::string& url);

    /// One GET as a Response value; the client's fields (curlStatus, responseHeader, ...) are left alone.
    Response fetch(const std::string& url);
    /// One HEAD: the status and headers, and no body read even where the server sends one.
    Response head(const std::string& url);
    /// One OPTIONS.
    Response options(const std::string& url);
    /// One POST of these bytes (NUL included), sent from the caller's memory without a copy. contentType goes
    /// out as the Content-Type line; "" sends none (libcurl's form type is not added). A contentType holding CR,
    /// LF or NUL fails with CURLE_BAD_FUNCTION_ARGUMENT and sends nothing, in every call that takes one; so does one
    /// longer than 300 KiB from libcurl 8.13, which would leave its line out (see header()).
    Response post(const std::string& url, std::string_view body, const std::string& contentType = "");
    /// One PUT, the body as for post().
    Response put(const std::string& url, std::string_view body, const std::string& contentType = "");
    /// One PATCH, the body as for post().
    Response patch(const std::string& url, std::string_view body, const std::string& contentType = "");
    /// One DELETE, with a body only when one is given.
    Response del(const std::string& url, std::string_view body = {}, const std::string& contentType = "");
    /// One request with any method, named as it goes out ("GET", "PROPFIND", ...). A name that is not an HTTP
    /// token (empty, or holding a space, CR, LF, NUL, ':' ...) fails with CURLE_BAD_FUNCTION_ARGUMENT and sends
    /// nothing. A body is sent with Content-Length whenever one is given, and always for POST, PUT and PATCH; HEAD
    /// sends none.
    Response request(std::string_view method, const std::string& url, std::string_view body = {},
                     const std::string& contentType = "");
    /// One request as described, the client's settings for whatever it leaves unset; with a sink the body is
    /// streamed to it in bounded memory. A sink that returns false stops the transfer with CURLE_WRITE_ERROR.
    Response send(const Request& request);
    /// One GET whose body is streamed to sink.
    Response fetch(const std::string& url, const BodySink& sink);

    /// GETs every URL at once from this thread (up to maxinflight() in flight), and returns the responses in the
    /// order of the URLs, each with its own outcome. The client's settings apply to every one; with keepalive()
    /// connections are reused and HTTP/2 streams share a connection; without it they are shared within the call
    /// alone, and none outlives it.
    std::vector<Response> getall(const std::vector<std::string>& urls);
    /// The same for a list of requests of any method.
    std::vector<Response> sendall(const std::vector<Request>& requests);
    /// The same, handing each response to done as it finishes (its index, and the response), so that only the
    /// transfers in flight are held in memory. done returning false stops the rest: those in flight are ended
    /// and not handed over, and those not started never start.
    void sendall(const std::vector<Request>& requests, const std::function<bool(std::size_t, Response&&)>& done);

    /// The same batch run from the caller's own event loop (epoll, asio, libuv...), on the caller's thread and
    /// no thread of the library's: start() begins it without waiting, and the caller then watches descriptor()
    /// for reading and calls advance() whenever it is readable, and at the latest after waitmilliseconds().
    ///
    ///   client.start(requests, [&](std::size_t index, Response&& response) { ...; return true; });
    ///   while (client.advance()) { wait until client.descriptor() is readable or client.waitmilliseconds() passed }
    ///
    /// done is called as sendall()'s is, from within advance() (or from start() itself, for a request refused at
    /// once), and the requests are copied: the caller's vector may go. Limits, progress, sinks, the once-a-second
    /// tick and cancel() work as in sendall(), ticking as often as advance() is called (waitmilliseconds() is
    /// never more than 1000 while a batch runs). A batch that ends (or that start() could not begin) is put away
    /// by the advance() that returns false, which rethrows an exception a callback threw.
    /// While it runs, any other call that transfers on this client (get(), send(), sendall(), start(), from a
    /// callback or between advance() calls) does nothing but fail each of its requests with
    /// CURLE_RECURSIVE_API_CALL and a curlError saying so; so does such a call from a callback of any running
    /// call. No setter may be called meanwhile (header lines and connections in use by transfers would go).
    /// cancel(), descriptor(), waitmilliseconds(), advance() and the results fields may. Destroying or moving
    /// the client ends the batch (moved, it goes on in the target), without calling done again.
    void start(std::vector<Request> requests, std::function<bool(std::size_t, Response&&)> done);
    /// The client's one epoll descriptor, to watch for reading in any loop (it is readable when advance() has
    /// something to do): libcurl's sockets and cancel()'s wake are in it. Made at the first call (or here),
    /// kept for the client's life, handed over by a move and closed by the destructor; -1 where none could be
    /// made. A forked child that calls the client gets one of its own, and closes its copy of the parent's.
    /// Leave it to the client: read nothing from it, close nothing of it.
    [[nodiscard]] int descriptor();
    /// How long the caller may wait, in milliseconds, before advance() is due even without the descriptor
    /// becoming readable: 0 to 1000 while a batch begun by start() runs, -1 when none does.
    [[nodiscard]] int waitmilliseconds() const;
    /// Does what is ready of the batch begun by start(), without waiting: hands libcurl the sockets that are
    /// ready and the timeouts that are due, ticks once a second, starts what there is room for, and hands over
    /// what finished. Returns whether transfers remain (false once the batch is over, or when none runs).
    /// Called from one of the batch's own callbacks it does nothing and returns true.
    bool advance();

    /// The one member another thread may call while a call runs on this client: it ends every transfer of that
    /// call promptly, in any phase (name lookup, connect, TLS handshake, waiting, mid-body), each with
    /// CURLE_ABORTED_BY_CALLBACK and a curlError saying it was cancelled; finished ones keep their results. The
    /// client stays usable, and a cancel while nothing runs is forgotten. Async-signal-safe: a signal handler may
    /// call it (it stores a flag and writes to a descriptor of the client's own, made at its first call; no lock,
    /// no allocation, errno kept).
    void cancel() noexcept;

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
    /// terminator ("...\r\n"); a CR, LF or NUL before it becomes a space. Lines without ": " are not stored; interim
    /// 1xx responses and a proxy's CONNECT response are collected too. A response larger than libcurl takes fails
    /// the get (see Headers), the lines before the refused one stored.
    std::map<std::string, std::string> responseHeader;

private:
    // Every setting and everything kept between gets, in one place: a move hands it over whole, and a client
    // that has none (new, or moved from) behaves as a new one. Made at the first setter or get().
    struct State;
    struct StateRelease {
        void operator()(State* released) const noexcept;
    };
    std::unique_ptr<State, StateRelease> state;

    State& ownState();
};

namespace detail {
/// Not part of the API: how many idle handles the process-wide pool holds, for the tests.
OSTREL_API std::size_t idleHandleCount();
/// Not part of the API: how many cabundle() texts this process has parsed (a text the process-wide cache held
/// is not parsed again), for the tests; 0 where the library is built without OpenSSL.
OSTREL_API std::size_t parsedBundleCount();
/// Not part of the API: the response header rule (split at the first ": ", first value per name kept), here
/// so the fuzzer can reach it.
void addHeaderLine(std::map<std::string, std::string>& headers, std::string_view line);
}  // namespace detail

}  // namespace tavrin

#endif  // OSTREL_H
