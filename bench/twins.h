// SPDX-License-Identifier: MIT
// The libcurl twins: plain libcurl doing by hand what the client does, and what the client did before.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <curl/curl.h>

#include "kept_sockets.h"

namespace bench {

using Headers = std::map<std::string, std::string>;

// The client's header rule for get(): split at the first ": ", the first value per name kept; blankBreaks, as the
// client does now, makes a CR, LF or NUL before the value's line end a space.
void storeHeader(Headers& headers, std::string_view line, bool blankBreaks = false);

// The client's header rule for a response's fields: every field in order, the final response's only.
struct TwinFields {
    struct Field {
        std::string name, value;
    };
    std::vector<Field> fields;
    bool blankBreaks = true;  // a CR, LF or NUL inside a value becomes a space, as the client does now
    void addline(std::string_view line);
};

// What a twin's get hands libcurl's body and header callbacks, as the client's exchange does.
struct TwinSink {
    explicit TwinSink(std::string& into) : body(into) {}
    std::string& body;
    Headers* headers = nullptr;    // get(): the client's map
    TwinFields* fields = nullptr;  // request(): a response's fields
    CURL* handle = nullptr;
    bool sized = false;
    bool received = false;
    bool lengthConflict = false;
    bool locationSeen = false;
    bool discardBody = false;
    bool blankBreaks = true;  // for headers: see storeHeader
    curl_off_t announcedLength = -1;
    long redirectsLeft = 0;
    std::exception_ptr failure;
};

size_t twinBody(char* data, size_t size, size_t count, void* userdata);
size_t twinHeader(char* data, size_t size, size_t count, void* userdata);

// What the twin before hands its callbacks: the body and the client's map, no length check.
struct TwinSinkBefore {
    std::string& body;
    Headers& headers;
    CURL* handle;
    bool sized = false;
    std::exception_ptr failure;
};

size_t twinBodyBefore(char* data, size_t size, size_t count, void* userdata);
size_t twinHeaderBefore(char* data, size_t size, size_t count, void* userdata);

#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
// The client's CA directory: consulted in a cert-verify callback where the bundle lacks the issuer (now), or
// added to the store libcurl caches (before).
CURLcode twinCheckCaDirectory(CURL* handle, void* context, void* directory);
CURLcode twinAddCaDirectory(CURL* handle, void* context, void* directory);
#endif

// What the client notes of a CA file or directory to see that it changed.
struct TwinStamp {
    bool present = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const TwinStamp& other) const {
        return present == other.present && device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};

TwinStamp twinStampOf(const std::string& path);

// As the client asks once: libcurl 7.87+ on OpenSSL caches the parsed CA file on a handle.
bool twinCaCache();

// How the twin sizes libcurl's receive buffer: as the client does (512 KiB where HTTP/2 may be spoken, that is
// over TLS), or always 512 KiB, or never set (libcurl's 16 KiB), to show what the larger buffer costs.
enum class Buffer { asClient, large, standard };

// How the twin holds libcurl: as the client does (a multi handle kept for the client's life, an easy handle of its
// own per get, and with keep-alive a share handle for TLS sessions), or as the client did before (one easy handle
// kept and reset between gets), so that one run measures both.
enum class Handles { multi, keptEasy };

// What the twin does around each transfer beyond its options: as the client does now (a keep-alive twin's every
// connection registered as it opens, a pre-request callback deciding libcurl's own resends, the kernel's count of
// the peer's bytes read as a connection goes idle and as it closes, the wait beside an eventfd of its own and a look
// once a second), or as the client did at 0e909b7, before it decided libcurl's resends (a close-socket callback
// alone, a plain curl_multi_poll), to show what that work costs.
enum class Guard { asClient, none };

// What the twin's request() hands back, as the client's Response holds it.
struct TwinResponse {
    CURLcode curlStatus = CURLE_OK;
    std::string curlError;
    long httpStatus = 0;
    std::string body;
    TwinFields headers;
    std::string effectiveUrl;
    long version = 0;
    curl_off_t times[5] = {};
    curl_off_t totalMicros = 0;
};

// What a tavrin::Request of the client's carries beyond what request() takes, for the twin to do by hand: header
// lines of its own (after the client's, in place of the client's lines of the same name) and a multipart body of
// parts from files, streamed from disk (libcurl's mime API, as Request::multipart() with Part::fromfile).
struct TwinPart {
    std::string name;
    std::string file;
    std::string contentType;
};
struct TwinRequest {
    std::string method = "GET";
    std::string url;
    std::string body;  // a form's, as twinForm() encodes it
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<TwinPart> parts;  // not empty: the body is multipart/form-data of these
};

// A form's body as Request::form() encodes it (application/x-www-form-urlencoded as browsers write it).
std::string twinForm(const std::vector<std::pair<std::string, std::string>>& fields);

// The twin mirrors ostrel.cpp and must change with it: it does by hand, option for option and in the same order,
// what one client does for a get with one extra header line (a fresh client per request, one reused, keepalive()),
// and for post() and put(). Its "before" variants hold libcurl as the client did until it kept a multi handle, for
// comparison in one run. caDirectory false leaves the system's CA directory unconsulted, to show what it costs;
// Guard::none leaves out the work around each transfer that the client took on at 5ca2d84.
class LibcurlTwin {
public:
    LibcurlTwin(bool verify, bool keepAlive, Buffer buffer, Handles handles = Handles::multi, bool caDirectory = true,
                Guard guard = Guard::asClient);
    ~LibcurlTwin();
    LibcurlTwin(const LibcurlTwin&) = delete;
    LibcurlTwin& operator=(const LibcurlTwin&) = delete;

    std::string get(const std::string& url);
    TwinResponse request(std::string_view method, const std::string& url, std::string_view body,
                         std::string_view contentType);
    // What send() does with such a Request: its files checked first (each opened and closed), then as request().
    TwinResponse request(const TwinRequest& asked);

private:
    struct Exchange;
    // as the client does now: a multi handle kept, an easy handle per get
    void run(Exchange& exchange);
    static curl_socket_t openSocket(void* twin, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* twin, curl_socket_t socket);
    static int closeSocketUnguarded(void* twin, curl_socket_t socket);
#if LIBCURL_VERSION_NUM >= 0x075000
    static int prerequest(void* exchange, char* remoteAddress, char* localAddress, int remotePort, int localPort);
#endif
    static bool resendAllowed(Exchange& exchange);
    bool answeredOnPort(long port) const;
    bool answeredOn(const Exchange& exchange) const;
    CURLcode startHop(Exchange& exchange);
    CURLcode buildLines(Exchange& exchange);
    CURLcode applySettings(Exchange& exchange);
    bool nextHop(Exchange& exchange, CURLcode result);
    void dropKept();
    bool prepareKept(const TwinStamp& fileNow);
    void noteTrust(CURL* handle, const TwinStamp& fileNow);
    CURLcode perform(CURL* handle, bool overTls);
    // as the client did before: one easy handle kept and reset between gets
    std::string getOnKeptHandle(const std::string& url);
    bool prepareHandle(bool overTls);
    static void shrink(std::string& body);
    void noteTrustBefore(CURL* handle, const TwinStamp& fileNow, const TwinStamp& directoryNow);
    CURLcode setOptionsBefore(CURL* handle, const std::string& url, TwinSinkBefore* sink, char* errorBuffer);

    bool verify_;
    bool keepAlive_;
    Buffer buffer_;
    Handles handles_;
    bool caDirectory_;
    Guard guard_;
    KeptSockets kept_;  // Handles::multi with keep-alive: the kept connections, and which answered in this call
    Exchange* soleExchange_ = nullptr;  // the one transfer in the multi handle
    int wakeFd_ = -1;                   // as the client's cancel() wakes its wait
    CURLSH* share_ = nullptr;           // Handles::multi with keep-alive: TLS sessions across reconnects
    CURLM* multi_ = nullptr;            // Handles::multi: the CA cache and the connections
    CURL* handle_ = nullptr;            // Handles::keptEasy: the one easy handle
    curl_slist* lines_ = nullptr;
    std::string body_;  // Handles::keptEasy: the body, kept as the client kept it then
    Headers headers_;
    CURLcode status_ = CURLE_OK;
    long httpStatus_ = 0;
    std::string error_;
    std::string trustFile_;
    TwinStamp trustStamp_;
    std::string trustDirectory_;
    TwinStamp directoryStamp_;  // Handles::keptEasy only
    // request(const TwinRequest&): the call's own lines and parts
    const TwinRequest* own_ = nullptr;
};

// What the client did before it kept its handle: a new handle, string and map per request, the body copied out.
std::string copyingLibcurl(const std::string& url, bool verify);

// Plain libcurl as a user writes it: a new handle, its write callback appending to a std::string, moved out.
std::string appendingLibcurl(const std::string& url, bool verify);

}  // namespace bench
