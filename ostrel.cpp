// SPDX-License-Identifier: MIT
#include "ostrel.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(OSTREL_WITH_OPENSSL)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace tavrin {
namespace {

// libcurl's largest receive buffer. Its default (16 KiB) stalls an HTTP/2 transfer whose response header block
// is larger than that (seen on 7.88), so transfers that may speak HTTP/2 get the largest one.
constexpr long http2BufferSize = 512L * 1024L;

// A Content-Length up to this is reserved for at once, so a large body is never copied while it grows; a server
// lying about the length costs address space only (pages never written are never made resident), and what is
// left unused is given back at the end.
constexpr curl_off_t largestReservation = curl_off_t{1} << 30;

// A write or header callback result that libcurl reads as "stop the transfer".
size_t stopTransfer(size_t length) {
#ifdef CURL_WRITEFUNC_ERROR
    (void)length;
    return CURL_WRITEFUNC_ERROR;
#else
    return length == 0 ? 1 : 0;  // any count other than the one handed over
#endif
}

// libcurl sends header and user-agent text verbatim: CR or LF would add request lines of the caller's choosing,
// and NUL would cut the line short without a word. Returns the name of the first such byte, or null.
const char* unsafeByte(const std::string& text) {
    const size_t at = text.find_first_of(std::string_view("\r\n\0", 3));
    if (at == std::string::npos) {
        return nullptr;
    }
    return text[at] == '\r' ? "CR" : text[at] == '\n' ? "LF" : "NUL";
}

// What the callbacks write into during one transfer. libcurl is C, so an exception must not unwind through it:
// a callback that cannot store its bytes parks the exception here and stops the transfer, and get() rethrows it
// once libcurl has returned.
struct TransferSink {
    std::string& body;
    std::map<std::string, std::string>& headers;
    CURL* handle;
    bool sized = false;
    bool received = false;            // a byte of a response arrived: the request may have been acted on
    bool lengthConflict = false;      // the response named two different Content-Lengths
    curl_off_t announcedLength = -1;  // the current response's Content-Length, -1 before one is seen
    std::exception_ptr failure;
};

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
    sink->received = true;
    if (!sink->sized) {
        sink->sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            try {
                sink->body.reserve(static_cast<size_t>(std::min(announced, largestReservation)));
            } catch (...) {
                // Only a hint: the bytes themselves may still fit as they come.
            }
        }
    }
    try {
        sink->body.append(data, length);
    } catch (...) {
        sink->failure = std::current_exception();
        return stopTransfer(length);
    }
    return length;
}

bool equalsNoCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < lower.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Two different lengths for one message (two lines, or a list) leave its end in doubt: a kept connection would
// read the rest as the next answer. Equal repeats are allowed. False where the lengths disagree; values that are
// not numbers are left to libcurl.
bool lengthsAgree(std::string_view value, curl_off_t& seen) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view element = trimmed(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (element.empty() || element.size() > 18 ||
            element.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        curl_off_t length = 0;
        for (const char digit : element) {
            length = length * 10 + (digit - '0');
        }
        if (seen >= 0 && length != seen) {
            return false;
        }
        seen = length;
    }
    return true;
}

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
    const std::string_view line(data, length);
    sink->received = true;
    if (line.substr(0, 5) == "HTTP/") {
        sink->announcedLength = -1;  // a new response: an interim or proxy answer's length is its own
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos &&
                                                    equalsNoCase(line.substr(0, colon), "content-length") &&
                                                    !lengthsAgree(line.substr(colon + 1), sink->announcedLength)) {
        sink->lengthConflict = true;
        return stopTransfer(length);
    }
    try {
        detail::addHeaderLine(sink->headers, std::string_view(data, length));
    } catch (...) {
        sink->failure = std::current_exception();
        return stopTransfer(length);
    }
    return length;
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// libcurl's messages quote what they were given: a proxy URL from the environment with its password, a server
// certificate's name with whatever bytes it holds. A URL's "user:password@" becomes "***@".
void maskCredentials(std::string& line) {
    // An authority starts after "://", or where a quoted or spaced token starts (a proxy named without a scheme);
    // it ends at the path, a quote or a space. Its userinfo runs to the last '@', which may itself hold any of
    // RFC 3986's sub-delimiters, ':' and '%'.
    constexpr std::string_view ends = "/?# \t'\"<>";
    std::string masked;
    size_t copied = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const bool tokenStart = i == 0 || std::string_view(" \t'\"<(").find(line[i - 1]) != std::string_view::npos ||
                                (i >= 3 && line.compare(i - 3, 3, "://") == 0);
        if (!tokenStart) {
            continue;
        }
        const size_t end = std::min(line.find_first_of(ends, i), line.size());
        const size_t at = line.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at <= i || at >= end) {  // no userinfo, or an empty one
            continue;
        }
        masked.append(line, copied, i - copied);
        masked += "***";
        copied = at;
        i = at;
    }
    if (copied > 0) {
        masked.append(line, copied, std::string::npos);
        line = std::move(masked);
    }
}

// curlError is one line of plain text: libcurl's messages sometimes span lines (7.74's CA file message does), and
// no control byte from a server or a setting reaches a caller's terminal or log; those show as \xHH.
std::string errorLine(const char* text) {
    std::string line;
    bool lastWasSpace = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        const bool space = *p == '\n' || *p == '\r' || *p == ' ' || *p == '\t';
        if (space && (lastWasSpace || line.empty())) {
            continue;
        }
        lastWasSpace = space;
        if (space) {
            line += ' ';
        } else if (byte < 0x20 || byte == 0x7f) {
            constexpr char hex[] = "0123456789abcdef";
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 0xf];
        } else {
            line += *p;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    maskCredentials(line);
    return line;
}

// What the libcurl this process runs with can do; asked once, as it is fixed by libcurl's build.
struct LibcurlFeatures {
    // libcurl 7.87 keeps the parsed CA bundle on the handle (CURLOPT_CA_CACHE_TIMEOUT) when the OpenSSL backend
    // verifies against a CA file alone, so a kept handle loads it once.
    bool caCache = false;
    bool http3 = false;
};

const LibcurlFeatures& libcurlFeatures() {
    static const LibcurlFeatures features = [] {
        LibcurlFeatures found;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info != nullptr) {
            found.caCache = info->version_num >= 0x075700 && info->ssl_version != nullptr &&
                            std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
            found.http3 = (info->features & CURL_VERSION_HTTP3) != 0;
        }
        return found;
    }();
    return features;
}

// The CA file, and the CA directory beside it, that libcurl's CA cache holds for a verifying get on this handle;
// both empty where the cache does not apply and libcurl reads its trust afresh each time.
struct CachedTrust {
    std::string_view file;
    std::string_view directory;
};

CachedTrust cachedTrust([[maybe_unused]] CURL* handle, [[maybe_unused]] const std::string& caFile) {
    CachedTrust trust;
#if LIBCURL_VERSION_NUM >= 0x075700
    if (!libcurlFeatures().caCache) {
        return trust;
    }
    if (!caFile.empty()) {
        trust.file = caFile;
        return trust;
    }
    const char* defaultFile = nullptr;
    const char* defaultDirectory = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &defaultFile);
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &defaultDirectory);
    const bool hasDirectory = defaultDirectory != nullptr && *defaultDirectory != '\0';
#if defined(OSTREL_WITH_OPENSSL)
    const bool cacheable = true;  // the directory is consulted at each verification
#else
    // Without OpenSSL at hand the directory cannot be added back, so libcurl loads both at every get.
    const bool cacheable = !hasDirectory;
#endif
    if (cacheable && defaultFile != nullptr && *defaultFile != '\0') {
        trust.file = defaultFile;
        trust.directory = hasDirectory ? defaultDirectory : "";
    }
#endif
    return trust;
}

#if defined(OSTREL_WITH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
// libcurl caches the parsed bundle only when no CA directory is set, so the client leaves the directory out and
// consults it itself, as OpenSSL consults a CA directory: only where the bundle lacks the issuer. That second
// verification reads the directory afresh into a store of its own, so a CA added, removed or rewritten there is
// seen at the next handshake, and the store libcurl caches stays the bundle's alone, whatever setting used it.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
using LookupName = const X509_NAME;
#else
using LookupName = X509_NAME;
#endif

// A lookup that finds certificates in the bundle's store (its method data) for a store of one verification.
int lookupInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, LookupName* name, X509_OBJECT* found) {
    auto* bundle = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || bundle == nullptr) {
        return 0;
    }
    X509_STORE_CTX* search = X509_STORE_CTX_new();
    STACK_OF(X509)* certificates = nullptr;
    if (search != nullptr && X509_STORE_CTX_init(search, bundle, nullptr, nullptr) == 1) {
        certificates = X509_STORE_CTX_get1_certs(search, const_cast<X509_NAME*>(name));
    }
    X509_STORE_CTX_free(search);
    int result = 0;
    // All of them, so that OpenSSL can pick the one that issued, as it would from the bundle's own store.
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), certificate) == 1 && result == 0) {
            result = X509_OBJECT_set1_X509(found, certificate);
        }
    }
    sk_X509_pop_free(certificates, X509_free);
    return result;
}

X509_LOOKUP_METHOD* bundleLookup() {
    struct MethodRelease {
        void operator()(X509_LOOKUP_METHOD* method) const noexcept { X509_LOOKUP_meth_free(method); }
    };
    static const std::unique_ptr<X509_LOOKUP_METHOD, MethodRelease> method = [] {
        std::unique_ptr<X509_LOOKUP_METHOD, MethodRelease> made(X509_LOOKUP_meth_new("ostrel bundle"));
        if (made && X509_LOOKUP_meth_set_get_by_subject(made.get(), lookupInBundle) != 1) {
            made.reset();
        }
        return made;
    }();
    return method.get();
}

bool issuerMissing(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Verifies with the bundle and, where it lacks the issuer, again with the directory beside it; the second
// verdict and chain are handed back to OpenSSL as if they were the first.
int verifyWithDirectory(X509_STORE_CTX* given, void* directory) {
    const int verdict = X509_verify_cert(given);
    if (verdict > 0 || !issuerMissing(X509_STORE_CTX_get_error(given)) || bundleLookup() == nullptr) {
        return verdict;
    }
    ERR_set_mark();  // what the search leaves behind is not libcurl's to report
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* again = X509_STORE_CTX_new();
    int result = verdict;
    X509_LOOKUP* fromBundle = store != nullptr ? X509_STORE_add_lookup(store, bundleLookup()) : nullptr;
    X509_LOOKUP* fromDirectory = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (again != nullptr && fromBundle != nullptr && fromDirectory != nullptr &&
        X509_LOOKUP_set_method_data(fromBundle, X509_STORE_CTX_get0_store(given)) == 1 &&
        X509_LOOKUP_add_dir(fromDirectory, static_cast<const char*>(directory), X509_FILETYPE_PEM) == 1 &&
        X509_STORE_CTX_init(again, store, X509_STORE_CTX_get0_cert(given), X509_STORE_CTX_get0_untrusted(given)) == 1) {
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(again);
        X509_VERIFY_PARAM_set_inh_flags(parameters, X509_VP_FLAG_OVERWRITE);
        X509_VERIFY_PARAM_inherit(parameters, X509_STORE_CTX_get0_param(given));
        X509_STORE_CTX_set_verify_cb(again, X509_STORE_CTX_get_verify_cb(given));
        const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
        X509_STORE_CTX_set_ex_data(again, sslIndex, X509_STORE_CTX_get_ex_data(given, sslIndex));
        result = X509_verify_cert(again);
        X509_STORE_CTX_set_error(given, X509_STORE_CTX_get_error(again));
        X509_STORE_CTX_set_error_depth(given, X509_STORE_CTX_get_error_depth(again));
        X509_STORE_CTX_set_current_cert(given, X509_STORE_CTX_get_current_cert(again));
        X509_STORE_CTX_set0_verified_chain(given, X509_STORE_CTX_get1_chain(again));
    }
    X509_STORE_CTX_free(again);
    X509_STORE_free(store);
    ERR_pop_to_mark();
    return result;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the shape is libcurl's CURLOPT_SSL_CTX_FUNCTION
CURLcode addCaDirectory(CURL* /*handle*/, void* context, void* directory) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verifyWithDirectory, directory);
    return CURLE_OK;
}
#endif

}  // namespace

void detail::addHeaderLine(std::map<std::string, std::string>& headers, std::string_view line) {
    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
        return;
    }
    // try_emplace keeps the first value stored under a name.
    headers.try_emplace(std::string(line.substr(0, separator)), line.substr(separator + 2));
}

namespace {

// Identity of a CA file as loaded; a change on disk means loading it afresh.
struct FileStamp {
    bool present = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileStamp& other) const {
        return present == other.present && device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// An empty stamp for "" or a file that is not there.
FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return stamp;
    }
    stamp.present = true;
    stamp.regular = S_ISREG(status.st_mode);
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    return stamp;
}

struct EasyRelease {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiRelease {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct ShareRelease {
    void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};
struct ListRelease {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

CURLcode fromMultiCode(CURLMcode code) {
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// libcurl's connection cache keeps this many idle connections, as an easy handle of its own would.
constexpr long keptConnections = 5;

}  // namespace

struct Curl::State {
    std::unique_ptr<curl_slist, ListRelease> headerList;
    curl_slist* headerTail = nullptr;  // last entry of headerList, so appends do not walk the list
    std::string agent;
    std::string caFile;
    long timeoutMs = 0;
    bool skipSslVerify = false;
    bool keepConnections = false;
    http_version httpVersion = http_version::default_version;
    std::string headerRefusal;  // why header() refused a line; empty when none was refused
    std::string agentRefusal;
    std::string caFileRefusal;

    // What outlives a transfer, in the order it is released: the multi handle first (its connections close
    // through closeSocket, into keptSockets), then the share handle its connections' sessions came from.
    struct KeptSocket {
        curl_socket_t socket;
        bool multiplexed;  // HTTP/2: frames arrive between requests, and each answer names its stream
        bool spent;        // shut down; libcurl closes it when it next looks
    };
    std::vector<KeptSocket> keptSockets;             // the sockets of the connections kept for reuse
    std::unique_ptr<CURLSH, ShareRelease> sessions;  // TLS sessions, keep-alive only
    std::unique_ptr<CURLM, MultiRelease> multi;      // the CA cache and, with keep-alive, the connections
    // The CA file the multi handle's cache holds, with its stamp from when it was loaded, and the system's CA
    // directory consulted beside it (read afresh at each verification).
    std::string trustFile;
    FileStamp trustStamp;
    std::string trustDirectory;

    // Everything kept between gets goes: connections, sessions, the CA cache.
    void dropKept() {
        multi.reset();
        sessions.reset();
    }
    const char* prepareKept(const FileStamp& fileNow);
    void noteTrust(CURL* handle, const FileStamp& fileNow);
    void retireDirtyConnections();
    void keepSocketOf(CURL* handle);
    static int closeSocket(void* state, curl_socket_t socket);
    // What one transfer needs beyond the settings.
    struct Transfer {
        const std::string& url;
        bool overTls;
        bool freshConnection;  // a retry: not on a kept connection
        bool caFileUsable;     // false: caFile is no regular file, and unverified gets leave it out
        void* sink;
        char* errorBuffer;
    };
    CURLcode applySettings(CURL* handle, const Transfer& transfer, std::string& error);
    CURLcode perform(CURL* handle);
};

void Curl::StateRelease::operator()(State* released) const noexcept {
    delete released;
}

Curl::State& Curl::ownState() {
    if (!state) {
        state.reset(new State());
    }
    return *state;
}

Curl::~Curl() = default;

Curl::Curl(Curl&& other) noexcept
    : curlStatus(std::exchange(other.curlStatus, CURLE_OK)),
      curlError(std::move(other.curlError)),
      httpStatus(std::exchange(other.httpStatus, 0)),
      responseHeader(std::move(other.responseHeader)),
      state(std::move(other.state)) {
    // Moved-from strings and maps are valid but unspecified: the source is to be like a new client.
    other.curlError.clear();
    other.responseHeader.clear();
}

Curl& Curl::operator=(Curl&& other) noexcept {
    Curl taken(std::move(other));
    std::swap(curlStatus, taken.curlStatus);
    curlError.swap(taken.curlError);
    std::swap(httpStatus, taken.httpStatus);
    responseHeader.swap(taken.responseHeader);
    state.swap(taken.state);
    return *this;
}

Curl& Curl::header(const std::string& key, const std::string& value) {
    State& s = ownState();
    const char* keyByte = unsafeByte(key);
    const char* valueByte = keyByte == nullptr ? unsafeByte(value) : nullptr;
    if (keyByte != nullptr || valueByte != nullptr) {
        // Never the text itself: a header value may be a secret.
        s.headerRefusal = std::string("header() refused a ") + (keyByte != nullptr ? "key" : "value") + " holding " +
                          (keyByte != nullptr ? keyByte : valueByte) + "; clearheader() lifts it";
        return *this;
    }
    const std::string line = key + ": " + value;
    // Handed the last entry, libcurl appends without walking the list. On failure it leaves the list as it was.
    curl_slist* appended = curl_slist_append(s.headerTail, line.c_str());
    if (appended == nullptr) {
        throw std::bad_alloc();
    }
    if (s.headerTail == nullptr) {
        s.headerList.reset(appended);
        s.headerTail = appended;
    } else {
        s.headerTail = s.headerTail->next;
    }
    return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers) {
    for (const auto& [key, value] : headers) {
        header(key, value);
    }
    return *this;
}

Curl& Curl::useragent(const std::string& text) {
    State& s = ownState();
    if (const char* byte = unsafeByte(text)) {
        s.agentRefusal = std::string("useragent() refused text holding ") + byte + "; clearuseragent() lifts it";
        return *this;
    }
    s.agent = text;
    s.agentRefusal.clear();
    return *this;
}

Curl& Curl::timeout(long milliseconds) {
    ownState().timeoutMs = milliseconds;
    return *this;
}

Curl& Curl::sslverifyoff() {
    ownState().skipSslVerify = true;
    return *this;
}

Curl& Curl::cainfo(const std::string& path) {
    State& s = ownState();
    if (const char* byte = unsafeByte(path)) {
        s.caFileRefusal = std::string("cainfo() refused a path holding ") + byte +
                          "; cainfo() with a valid path lifts it";
        return *this;
    }
    s.caFile = path;
    s.caFileRefusal.clear();
    return *this;
}

Curl& Curl::httpv(http_version version) {
    ownState().httpVersion = version;
    return *this;
}

Curl& Curl::keepalive(bool on) {
    State& s = ownState();
    if (s.keepConnections && !on) {
        s.dropKept();  // closes what was kept
    }
    s.keepConnections = on;
    return *this;
}

Curl& Curl::clearheader() {
    State& s = ownState();
    s.headerList.reset();
    s.headerTail = nullptr;
    s.headerRefusal.clear();
    return *this;
}

Curl& Curl::clearuseragent() {
    State& s = ownState();
    s.agent.clear();
    s.agentRefusal.clear();
    return *this;
}

// Makes sure the handles kept between gets are there and the CA cache still holds the file on disk. Returns why
// not, or null.
const char* Curl::State::prepareKept(const FileStamp& fileNow) {
    if (multi && fileNow != trustStamp) {
        dropKept();
    }
    if (!multi) {
        multi.reset(curl_multi_init());
        if (!multi || curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, keptConnections) != CURLM_OK) {
            multi.reset();
            return "curl_multi_init() gave no handle";
        }
    }
    if (keepConnections && !sessions) {
        sessions.reset(curl_share_init());
        if (!sessions || curl_share_setopt(sessions.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            sessions.reset();
            return "curl_share_init() gave no handle";
        }
    }
    return nullptr;
}

// Records which CA file the cache holds for this get, with its stamp, and the CA directory beside it.
void Curl::State::noteTrust(CURL* handle, const FileStamp& fileNow) {
    const CachedTrust cached = skipSslVerify ? CachedTrust{} : cachedTrust(handle, caFile);
    // The stamp just taken serves again when the file is the same one.
    if (cached.file != trustFile) {
        trustFile = cached.file;
        trustStamp = stampOf(trustFile);
    } else {
        trustStamp = fileNow;
    }
    if (cached.directory != trustDirectory) {
        trustDirectory = cached.directory;
    }
}

// An idle HTTP/1 connection with something to read holds bytes that answer no request of ours (or the peer's
// close): reused, it would hand them to the next request as its answer, and every answer after that to the
// request before. libcurl before 8.0 reuses such a connection, so the client shuts it down first; libcurl then
// finds it dead and closes it. Every kept connection is looked at, not only the one used last.
void Curl::State::retireDirtyConnections() {
    for (KeptSocket& kept : keptSockets) {
        if (kept.multiplexed || kept.spent) {
            continue;
        }
        pollfd readable{kept.socket, POLLIN, 0};
        if (::poll(&readable, 1, 0) != 0) {
            ::shutdown(kept.socket, SHUT_RDWR);
            kept.spent = true;
        }
    }
}

// Notes the socket of the connection a finished transfer leaves in the cache.
void Curl::State::keepSocketOf(CURL* handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    const bool multiplexed = version >= CURL_HTTP_VERSION_2_0;
    for (KeptSocket& kept : keptSockets) {
        if (kept.socket == socket) {
            kept.multiplexed = multiplexed;
            return;
        }
    }
    keptSockets.push_back({socket, multiplexed, false});
}

// Every socket of a kept connection closes here, so a socket number is forgotten before it can be reused.
int Curl::State::closeSocket(void* state, curl_socket_t socket) {
    auto& kept = static_cast<State*>(state)->keptSockets;
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const KeptSocket& k) { return k.socket == socket; }),
               kept.end());
    return ::close(socket);
}

CURLcode Curl::State::applySettings(CURL* handle, const Transfer& transfer, std::string& error) {
    const bool overTls = transfer.overTls;
    CURLoption refused = CURLOPT_URL;
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
            refused = option;
        }
    };

    set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    // libcurl would otherwise save and restore SIGPIPE's disposition around each transfer, process-wide; its
    // threaded resolver needs no signals and it sends with MSG_NOSIGNAL.
    set(CURLOPT_NOSIGNAL, 1L);
    // URLs may come from outside: nothing but HTTP may be reached through this client.
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_URL, transfer.url.c_str());
    if (headerList) {
        set(CURLOPT_HTTPHEADER, headerList.get());
    }
    if (!agent.empty()) {
        set(CURLOPT_USERAGENT, agent.c_str());
    }
    if (timeoutMs > 0) {
        set(CURLOPT_TIMEOUT_MS, timeoutMs);
    }
    if (skipSslVerify) {
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!caFile.empty() && transfer.caFileUsable) {
        set(CURLOPT_CAINFO, caFile.c_str());
    }
    if (!caFile.empty() || !trustFile.empty()) {
        // A CA file of the caller's replaces the system's trust, its CA directory included; and libcurl caches the
        // parsed bundle only when no CA directory is set.
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
#if defined(OSTREL_WITH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
    if (!trustDirectory.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, addCaDirectory);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(trustDirectory.data())));
    }
#endif
    // A libcurl without HTTP/3 falls back to its default for http3 (7.74 would accept it and then fail an http://
    // get); http3_only asks for no fallback, so libcurl's refusal stands.
    const bool fallBack = httpVersion == http_version::http3 && !libcurlFeatures().http3;
    if (static_cast<std::int32_t>(httpVersion) > 0 && !fallBack) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
    }
    // libcurl 7.88 fails every get after the first on a kept cleartext prior-knowledge HTTP/2 connection, and
    // keeps the broken connection: that mode gets a connection of its own each time.
    const bool ownConnection = !keepConnections || transfer.freshConnection ||
                               (!overTls && httpVersion == http_version::http2_prior_knowledge);
    if (ownConnection) {
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!keepConnections || (!overTls && httpVersion == http_version::http2_prior_knowledge)) {
        // Each get on its own: a new connection, a full handshake, a fresh name lookup.
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else {
        // Connections stay in the multi handle; TLS sessions survive a reconnect through the share handle.
        set(CURLOPT_SHARE, sessions.get());
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }
    // A new connection looks the name up afresh, keep-alive or not; a reused one needs no lookup.
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // Without it libcurl waits for a hung name lookup's thread, past the time limit.
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    const bool mayUseHttp2 = overTls ? httpVersion != http_version::http1_0 && httpVersion != http_version::http1_1
                                     : httpVersion == http_version::http2 ||
                                           httpVersion == http_version::http2_prior_knowledge;
    if (mayUseHttp2) {
        set(CURLOPT_BUFFERSIZE, http2BufferSize);
    }
    set(CURLOPT_WRITEFUNCTION, bodyCallback);
    set(CURLOPT_WRITEDATA, transfer.sink);
    set(CURLOPT_HEADERFUNCTION, headerCallback);
    set(CURLOPT_HEADERDATA, transfer.sink);

    if (result != CURLE_OK) {
        const curl_easyoption* option = curl_easy_option_by_id(refused);
        error = std::string("libcurl refused CURLOPT_") + (option != nullptr ? option->name : "?") + ": " +
                curl_easy_strerror(result);
    }
    return result;
}

// Runs one transfer to its end on the calling thread, and takes the handle out of the multi handle again.
CURLcode Curl::State::perform(CURL* handle) {
    CURLMcode code = curl_multi_add_handle(multi.get(), handle);
    if (code != CURLM_OK) {
        return fromMultiCode(code);
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        code = curl_multi_perform(multi.get(), &running);
        if (code == CURLM_OK && running > 0) {
            code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        if (code != CURLM_OK) {
            result = fromMultiCode(code);
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                }
            }
            break;
        }
    }
    if (keepConnections) {
        try {
            keepSocketOf(handle);  // while the handle still knows its multi handle's connections
        } catch (...) {
            // Unwatched, the connection is still libcurl's to check.
        }
    }
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}

namespace {

// A request that failed on a reused connection before any byte of an answer arrived (the server had closed it,
// or refused or never processed the stream) was not acted on, and a GET may be sent again (RFC 9110 9.2.2).
bool worthRetrying(CURL* handle, CURLcode result, const TransferSink& sink) {
    if (sink.received || sink.failure) {
        return false;
    }
    switch (result) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:         // a GOAWAY for a stream the server never processed
    case CURLE_PARTIAL_FILE:  // an HTTP/2 connection closed before any frame of the stream
        break;
    default: return false;
    }
    long connects = -1;
    return curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

}  // namespace

std::string Curl::get(const std::string& url) {
    State& s = ownState();
    curlError.clear();
    for (const std::string* refusal : {&s.headerRefusal, &s.agentRefusal, &s.caFileRefusal}) {
        if (!refusal->empty()) {
            curlStatus = CURLE_BAD_FUNCTION_ARGUMENT;
            curlError = *refusal;
            return {};
        }
    }
    if (url.find('\0') != std::string::npos) {
        curlStatus = CURLE_URL_MALFORMAT;
        curlError = "the URL holds a NUL byte";
        return {};
    }
    // Only a get over TLS reads the CA file (a TLS proxy's own store is never cached), so only such a get looks
    // whether it changed on disk.
    const bool overTls = startsWithNoCase(url, "https:");
    const FileStamp fileNow = overTls ? stampOf(s.trustFile) : s.trustStamp;
    bool caFileUsable = true;
    if (overTls && !s.caFile.empty()) {
        // libcurl would wait for a FIFO's writer, or read a device, past any time limit.
        const FileStamp own = s.caFile == s.trustFile ? fileNow : stampOf(s.caFile);
        caFileUsable = !own.present || own.regular;
        if (!caFileUsable && !s.skipSslVerify) {
            curlStatus = CURLE_SSL_CACERT_BADFILE;
            curlError = errorLine(("error setting certificate file: " + s.caFile).c_str());  // libcurl's words
            return {};
        }
    }
    if (const char* failure = s.prepareKept(fileNow)) {
        curlStatus = CURLE_FAILED_INIT;
        curlError = failure;
        return {};
    }
    if (s.keepConnections) {
        s.retireDirtyConnections();
    }

    std::string body;
    for (bool retry = false;; retry = true) {
        // One easy handle per transfer: nothing of an earlier get's state can reach this one.
        const std::unique_ptr<CURL, EasyRelease> handle(curl_easy_init());
        if (!handle) {
            curlStatus = CURLE_FAILED_INIT;
            curlError = "curl_easy_init() gave no handle";
            return {};
        }
        s.noteTrust(handle.get(), fileNow);

        char errorBuffer[CURL_ERROR_SIZE] = {};
        TransferSink sink{body, responseHeader, handle.get(), false, false, false, -1, nullptr};
        const State::Transfer transfer{url, overTls, retry, caFileUsable, &sink, errorBuffer};
        curlStatus = s.applySettings(handle.get(), transfer, curlError);
        if (curlStatus != CURLE_OK) {
            return {};
        }
        curlStatus = s.perform(handle.get());
        if (!retry && s.keepConnections && curlStatus != CURLE_OK && worthRetrying(handle.get(), curlStatus, sink)) {
            continue;  // on a new connection
        }
        if (sink.lengthConflict) {
            curlStatus = CURLE_WEIRD_SERVER_REPLY;
            curlError = "the response gave differing Content-Length values";
        } else if (curlStatus == CURLE_OK) {
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
        } else {
            curlError = errorLine(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(curlStatus));
        }
        if (sink.failure) {
            std::rethrow_exception(sink.failure);  // the body so far goes with this frame
        }
        // Capacity a growing body never wrote is never resident, so it is not trimmed: that would copy it again.
        return body;
    }
}

}  // namespace tavrin
