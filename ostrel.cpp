// SPDX-License-Identifier: MIT
// The library's one source file, in sections along a request's way. C++ wants each thing declared before its
// use, so what the client's state is made of comes first, then the state itself, then what is done with it:
//
//   Shared helpers                      text rules, RAII releases, redirect rules, the error line, libcurl features
//   Settings                            the plain Settings value a request copies and amends; a request's Options
//   Trust and pool: parsed once         the CA cache's checks, CA text parsed once a process, the idle-handle pool
//   Transfer: one exchange              the Exchange a running request is, and libcurl's callbacks into it
//   The client's state                  what the setters store, what is kept between transfers, the running call
//   Settings: the setters               every setter of Curl and Request
//   Request head and body               the checks before anything is sent; header lines, bodies, credentials
//   Transfer: the hops                  each hop's libcurl options; redirects, resends, retries; get()
//   Response                            what a finished exchange gives the caller; Headers and error kinds
//   Batch and engine                    the socket-driven engine, batches, getall/sendall, the caller's own loop
//   Trust and pool: kept                the kept handles, and the sockets libcurl opens and closes
//
// Each section opens with a line on what it owns.
#include "ostrel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(OSTREL_WITH_OPENSSL)
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace tavrin {

// ==== Shared helpers =================================================================================================
// Text rules, the RAII releases, the redirect rules and the error line every later section uses, and what the running
// libcurl can do.

namespace {

// libcurl's largest receive buffer. Its default (16 KiB) stalls an HTTP/2 transfer whose response header block
// is larger than that (libcurl 7.88 and 8.0; 7.87 and 8.1 read it whatever the buffer), so transfers that may
// speak HTTP/2 get the largest one.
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
bool isLineBreak(char c) {
    return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
}

const char* unsafeByte(std::string_view text) {
    // One pass: find_first_of with a set looks the set up for every byte, and a URL is checked for every request.
    const char* const end = text.data() + text.size();
    const char* const at = std::find_if(text.data(), end, isLineBreak);
    if (at == end) {
        return nullptr;
    }
    return *at == '\r' ? "CR" : *at == '\n' ? "LF" : "NUL";
}

// libcurl 8.13 and later leave out, unsent and without a word, a request header line whose name (the line up to its
// first colon) or value (the rest) is longer than limit.
bool overFieldLimit(std::string_view line, std::size_t limit) {
    const std::size_t nameSize = std::min(line.find(':'), line.size());
    return nameSize > limit || (nameSize < line.size() && line.size() - nameSize - 1 > limit);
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

// Header names compare ignoring ASCII case.
bool sameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Called for every header line: a plain compare, which the compiler keeps inline.
bool isStatusLine(std::string_view line) {
    return line.size() >= 5 && std::memcmp(line.data(), "HTTP/", 5) == 0;
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A CR, LF or NUL inside a field value ends or cuts a line for whoever reads it next: each becomes a space.
void blankControlBreaks(std::string& text, size_t begin, size_t end) {
    std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end),
                    isLineBreak, ' ');
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Called for every header line: a plain loop, where find_first_not_of would look the set up for every byte.
std::string_view trimmed(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && isBlank(*first)) {
        ++first;
    }
    while (last != first && isBlank(*(last - 1))) {
        --last;
    }
    return {first, static_cast<size_t>(last - first)};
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

struct EasyRelease {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct FileClose {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the unique_ptr's deleter; a failed close loses nothing read
    void operator()(std::FILE* file) const noexcept { static_cast<void>(std::fclose(file)); }
};
struct MimeRelease {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
struct ListRelease {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

bool followable(std::string_view target) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto startsWith = [&](std::string_view prefix) {
        return target.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), target.begin(), [&](char p, char t) { return p == lower(t); });
    };
    return startsWith("http://") || startsWith("https://");
}

// Whether a URL reference starts with a scheme (RFC 3986 3.1), rather than being relative to the current URL.
bool hasScheme(std::string_view reference) {
    const size_t colon = reference.find(':');
    if (colon == 0 || colon == std::string_view::npos || reference.find_first_of("/?#") < colon) {
        return false;
    }
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return isAlpha(reference[0]) &&
           std::all_of(reference.begin(), reference.begin() + static_cast<long>(colon), [&](char c) {
               return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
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
        masked.append(line, copied);  // the rest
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
            constexpr std::string_view hex = "0123456789abcdef";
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

// What the libcurl this process runs with can do; asked once, as it is fixed by libcurl's build. The version that
// runs counts, not only the headers built against: a library built on libcurl 7.x may run with 8.x.
struct LibcurlFeatures {
    // libcurl 7.87 keeps the parsed CA bundle on the handle (CURLOPT_CA_CACHE_TIMEOUT) when the OpenSSL backend
    // verifies against a CA file alone, so a kept handle loads it once.
    bool caCache = false;
    bool http3 = false;
    // From 7.80 a callback runs before each request libcurl sends, its own resends included.
    bool prerequest = false;
    // libcurl 7.88 (its first release with connection filters) reuses an idle connection holding bytes, and fails
    // every request after the first on a kept cleartext prior-knowledge HTTP/2 connection; 7.87 did neither, and
    // 8.0 mended both. The client works around them there alone.
    bool reusesUncleanConnections = LIBCURL_VERSION_NUM < 0x080000;
    bool breaksKeptPriorKnowledge = LIBCURL_VERSION_NUM < 0x080000;
    // libcurl 8.13 and later leave out, unsent and without a word, a request header line whose name or value is
    // longer than this (its own limit on a response's header block); 0 where nothing is left out.
    std::size_t requestFieldPartLimit = 0;
};

const LibcurlFeatures& libcurlFeatures() {
    static const LibcurlFeatures features = [] {
        LibcurlFeatures found;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info != nullptr) {
            found.caCache = info->version_num >= 0x075700 && info->ssl_version != nullptr &&
                            std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
            found.http3 = (info->features & CURL_VERSION_HTTP3) != 0;
            found.prerequest = info->version_num >= 0x075000;
            const bool filtersOf788 = info->version_num >= 0x075800 && info->version_num < 0x080000;
            found.reusesUncleanConnections = found.reusesUncleanConnections && filtersOf788;
            found.breaksKeptPriorKnowledge = found.breaksKeptPriorKnowledge && filtersOf788;
            found.requestFieldPartLimit = info->version_num >= 0x080d00 ? 300 * 1024 : 0;
        }
        return found;
    }();
    return features;
}

}  // namespace

// ==== Settings =======================================================================================================
// What a client and a request are set with: Settings, the plain value a request with settings of its own copies and
// amends; a request's own Options; the encodings the setters use.

namespace {

// Credentials, as a client or a request holds them.
struct Credentials {
    enum class Kind { none, basic, bearer, digest } kind = Kind::none;
    std::string user;
    std::string secret;  // the password or token
};

// What a request is made with: the client's settings, or a copy of them that a request's own amend.
struct Settings {
    long timeoutMs = 0;
    long connectTimeoutMs = 0;
    long stallBytesPerSecond = 0;
    long stallSeconds = 0;
    long redirectLimit = 0;
    Credentials credentials;
    bool decompress = false;     // Accept-Encoding of every encoding libcurl decodes, the body decoded
    curl_off_t maxBodySize = 0;  // a body (decoded) over this fails the request; 0 or less: no cap
    std::string proxy;           // proxy(): "" leaves it to the client's proxy settings (the environment, by default)
    // retries(): how many more tries at most (0: none), the first wait and the longest one.
    long retryMaximum = 0;
    long retryFirstDelayMs = 100;
    long retryMaxDelayMs = 30000;
};

// A line of a request's own: sent after the client's, in place of theirs of that name, or only removing them.
struct HeaderEdit {
    std::string name;
    std::string value;
    bool remove = false;
};

enum class BodyKind { bytes, form, multipart, file, source };

}  // namespace

// A request's own settings: only what its setters were given.
struct Request::Options {
    std::vector<HeaderEdit> headers;
    std::string query;  // encoded, "&"-joined
    std::optional<long> timeoutMs;
    std::optional<long> connectTimeoutMs;
    std::optional<std::pair<long, long>> stall;
    std::optional<long> redirectLimit;
    std::optional<Credentials> credentials;
    std::optional<bool> decompress;
    std::optional<curl_off_t> maxBodySize;
    std::optional<std::string> proxy;
    std::optional<std::array<long, 3>> retries;  // maximum, first delay, longest delay
    BodyKind bodyKind = BodyKind::bytes;
    std::vector<Part> parts;
    std::string file;
    BodySource source;
    curl_off_t sourceLength = -1;
    HeadCallback head;
    std::string refusal;  // why a setter stored nothing; the request fails with it

    // Whether anything of the client's settings is amended, so that a request's copy of them is needed.
    [[nodiscard]] bool amendsSettings() const {
        return timeoutMs || connectTimeoutMs || stall || redirectLimit || credentials || decompress || maxBodySize ||
               proxy || retries;
    }
};

struct detail::RequestAccess {
    using Options = Request::Options;
    static const Options* of(const Request& request) { return request.options_.get(); }
};

namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

void percentEncode(std::string& out, unsigned char byte) {
    out += '%';
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// application/x-www-form-urlencoded as browsers write it (the URL Standard's serializer).
void formEncode(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            percentEncode(out, byte);
        }
    }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a name and its value, in the order they are written
void appendPair(std::string& out, std::string_view name, std::string_view value) {
    if (!out.empty()) {
        out += '&';
    }
    formEncode(out, name);
    out += '=';
    formEncode(out, value);
}

// Checks a text bound for the request head; a refusal names the setting, never the text.
bool storable(std::string& refusal, std::string_view text, const char* what) {
    if (const char* byte = unsafeByte(text)) {
        if (refusal.empty()) {
            refusal = std::string(what) + " holds " + byte + "; nothing was sent";
        }
        return false;
    }
    return true;
}

}  // namespace

// ==== Trust and pool: parsed once ====================================================================================
// The CA cache's stamp checks, the CA directory beside a bundle, CA text parsed once a process, the pool of idle multi
// handles, and what the kernel says of a socket.

namespace {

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

#if defined(OSTREL_WITH_OPENSSL)
// Verifies given's chain once more against store, with given's parameters and callback, and hands the verdict, the
// error and the chain back to given as its own; verified says whether the second verification could be made at all.
int verifyAgain(X509_STORE_CTX* given, X509_STORE* store, bool& verified) {
    X509_STORE_CTX* again = X509_STORE_CTX_new();
    int result = 0;
    verified = again != nullptr && X509_STORE_CTX_init(again, store, X509_STORE_CTX_get0_cert(given),
                                                       X509_STORE_CTX_get0_untrusted(given)) == 1;
    if (verified) {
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
    return result;
}
#endif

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
        certificates = X509_STORE_CTX_get1_certs(search, name);  // const in OpenSSL 3, as name is, plain in 1.1.1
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
    int result = verdict;
    X509_LOOKUP* fromBundle = store != nullptr ? X509_STORE_add_lookup(store, bundleLookup()) : nullptr;
    X509_LOOKUP* fromDirectory = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (fromBundle != nullptr && fromDirectory != nullptr &&
        X509_LOOKUP_set_method_data(fromBundle, X509_STORE_CTX_get0_store(given)) == 1 &&
        X509_LOOKUP_add_dir(fromDirectory, static_cast<const char*>(directory), X509_FILETYPE_PEM) == 1) {
        bool verified = false;
        const int again = verifyAgain(given, store, verified);
        result = verified ? again : verdict;
    }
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

#if defined(OSTREL_WITH_OPENSSL)
// Whether the libcurl that runs hands its TLS callback an OpenSSL SSL_CTX (other backends pass their own type).
bool libcurlOnOpenssl() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
    }();
    return openssl;
}

struct StoreRelease {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using CaStore = std::unique_ptr<X509_STORE, StoreRelease>;

// The certificates of cabundle()'s PEM text in a store of their own; null where it holds none or a damaged one.
CaStore parseCaBundle(const std::string& pem) {
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    ERR_set_mark();  // a parse failure is not for libcurl to report later
    CaStore store(X509_STORE_new());
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int found = 0;
    bool damaged = store == nullptr || text == nullptr;
    while (!damaged) {
        X509* certificate = PEM_read_bio_X509_AUX(text, nullptr, nullptr, nullptr);
        if (certificate == nullptr) {
            // The end of the text, or a block that does not parse.
            const unsigned long error = ERR_peek_last_error();
            damaged = ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE;
            break;
        }
        // A certificate given twice is kept once (OpenSSL 1.1.0 calls the second an error, left out here).
        static_cast<void>(X509_STORE_add_cert(store.get(), certificate));
        ++found;
        X509_free(certificate);
    }
    BIO_free(text);
    ERR_pop_to_mark();
    if (damaged || found == 0) {
        return nullptr;
    }
    return store;
}

// One text's certificates, parsed once and then only read: OpenSSL (1.1.1 on) locks a store's lookups itself, and
// the verify callback below reads the store and changes nothing in it, so clients on any thread share one.
struct ParsedBundle {
    CaStore store;
};
using SharedBundle = std::shared_ptr<const ParsedBundle>;

constexpr std::size_t parsedBundleLimit = 4;

// The last few texts cabundle() parsed, by their exact text: a new client given the same text takes the same
// certificates, as libcurl's CA cache lets clients share a CA file's. An entry holds that text's certificates and
// nothing else; a client keeps its own reference, so dropping an entry changes no client's trust.
class BundleCache {
public:
    explicit BundleCache(pid_t owner) : owner_(owner) {}
    [[nodiscard]] pid_t owner() const { return owner_; }

    // The text's certificates, parsed here on a miss; null where the text holds none or a damaged one (not kept,
    // so a text that never parsed takes no room).
    SharedBundle find(const std::string& pem) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->pem == pem) {
                    SharedBundle found = entry->parsed;
                    std::rotate(entries_.begin(), entry, entry + 1);  // most recently used first
                    return found;
                }
            }
        }
        CaStore store = parseCaBundle(pem);  // outside the lock: a large bundle takes a while
        if (!store) {
            return nullptr;
        }
        auto parsed = std::make_shared<ParsedBundle>();
        parsed->store = std::move(store);
        Entry surplus;  // released outside the lock
        const std::lock_guard<std::mutex> lock(mutex_);
        ++parses_;
        for (const Entry& entry : entries_) {
            if (entry.pem == pem) {  // another thread parsed it meanwhile: one copy is kept
                return entry.parsed;
            }
        }
        if (entries_.size() == parsedBundleLimit) {
            surplus = std::move(entries_.back());
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), Entry{pem, parsed});
        return parsed;
    }
    std::size_t parses() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return parses_;
    }

private:
    struct Entry {
        std::string pem;
        SharedBundle parsed;
    };
    const pid_t owner_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t parses_ = 0;
};

// A forked child starts a cache of its own and never touches its parent's, whose lock another thread may have
// held at the fork; the parent's is let go with what it holds (clients copied over the fork keep their own
// references). Never destroyed, as the handle pool is not.
BundleCache& bundleCache() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's one cache
    static std::atomic<BundleCache*> current{nullptr};
    const pid_t self = ::getpid();
    BundleCache* cache = current.load(std::memory_order_acquire);
    if (cache != nullptr && cache->owner() == self) {
        return *cache;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never freed
    auto* fresh = new BundleCache(self);
    if (current.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) {
        return *fresh;
    }
    delete fresh;  // NOLINT(cppcoreguidelines-owning-memory): another thread of this process made one first
    return *cache;
}

// Verifies the server's chain against cabundle()'s certificates alone. The store libcurl built (empty: no CA file
// is named) or took from its cache is never consulted nor changed, so the trust stays this client's.
int verifyWithBundle(X509_STORE_CTX* given, void* bundle) {
    ERR_set_mark();
    bool verified = false;
    const int result = verifyAgain(given, static_cast<X509_STORE*>(bundle), verified);
    if (!verified) {
        X509_STORE_CTX_set_error(given, X509_V_ERR_OUT_OF_MEM);
    }
    ERR_pop_to_mark();
    return result > 0 ? 1 : 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the shape is libcurl's CURLOPT_SSL_CTX_FUNCTION
CURLcode useCaBundle(CURL* /*handle*/, void* context, void* bundle) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verifyWithBundle, bundle);
    return CURLE_OK;
}
#endif

// Identity of a CA file as loaded; a change on disk means loading it afresh.
struct FileStamp {
    bool present = false;
    bool regular = false;
    bool directory = false;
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
    stamp.directory = S_ISDIR(status.st_mode);
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    return stamp;
}

struct MultiRelease {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct ShareRelease {
    void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};

CURLcode fromMultiCode(CURLMcode code) {
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

// libcurl's connection cache keeps this many idle connections, as an easy handle of its own would.
constexpr long keptConnections = 5;

// libcurl's parsed CA store lives in a multi handle, and parsing the system's bundle costs a new client 35 times
// the rest of a verifying get. A multi handle that holds no connection (keep-alive off) and no session carries
// nothing of one client to the next but that store, so a client gives it back here when it ends and the next new
// client takes it, with the stamps of the CA file it holds. A few at most are kept.
struct IdleHandle {
    std::unique_ptr<CURLM, MultiRelease> multi;
    std::string trustFile;
    FileStamp trustStamp;
    std::string trustDirectory;
};

constexpr std::size_t idleHandleLimit = 4;

class HandlePool {
public:
    bool take(IdleHandle& into) {
        const std::lock_guard<std::mutex> lock(mutex_);
        forgetAfterFork();
        if (idle_.empty()) {
            return false;
        }
        into = std::move(idle_.back());
        idle_.pop_back();
        return true;
    }
    void give(IdleHandle&& handle) {
        IdleHandle surplus;  // released outside the lock
        const std::lock_guard<std::mutex> lock(mutex_);
        forgetAfterFork();
        if (idle_.size() < idleHandleLimit) {
            idle_.push_back(std::move(handle));
        } else {
            surplus = std::move(handle);
        }
    }
    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex_);
        forgetAfterFork();
        return idle_.size();
    }

private:
    // A forked child never uses its parent's handles: they are let go without a libcurl call.
    void forgetAfterFork() {
        if (::getpid() != owner_) {
            for (IdleHandle& handle : idle_) {
                static_cast<void>(handle.multi.release());
            }
            idle_.clear();
            owner_ = ::getpid();
        }
    }
    std::mutex mutex_;
    std::vector<IdleHandle> idle_;
    pid_t owner_ = ::getpid();
};

// Never destroyed: a handle given back while the process exits must not meet a libcurl already cleaned up, and
// what it holds is released with the process.
HandlePool& handlePool() {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables): never freed
    static auto* const pool = new HandlePool();
    return *pool;
}

#if defined(OSTREL_NO_SHARED_TRUST)
constexpr bool sharedTrustByDefault = false;
#else
constexpr bool sharedTrustByDefault = true;
#endif

// The socket of a connection libcurl keeps for reuse.
struct KeptSocket {
    curl_socket_t socket;
    bool multiplexed = false;  // HTTP/2: frames arrive between requests, and each answer names its stream
    bool spent = false;        // shut down; libcurl closes it when it next looks
    bool retire = false;       // a transfer on it timed out or stalled: shut down when the call ends
    bool overTls = false;
    std::int64_t receivedWhenIdle = -1;  // the peer's bytes so far when it last went idle; -1 before that
};

// The largest TLS record that holds a closing alert alone: a 5-byte header, an 8-byte explicit nonce (TLS 1.2's
// AES-GCM), the 2-byte alert and a 16-byte tag.
constexpr std::int64_t closingAlertBytes = 31;

// How many bytes the peer has sent on a TCP connection so far, or -1 where the kernel does not say.
std::int64_t bytesReceived(curl_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.tcpi_bytes_received);
}

long localPortOf(curl_socket_t socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API takes any address as sockaddr
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof(v4));
        return ntohs(v4.sin_port);
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof(v6));
        return ntohs(v6.sin6_port);
    }
    return 0;
}

}  // namespace

// ==== Transfer: one exchange =========================================================================================
// What one request is while it runs (the Exchange) and libcurl's callbacks into it: body, head, progress, uploads, the
// resend guard, retries.

namespace {

using RequestOptions = detail::RequestAccess::Options;

// What one call learns of its kept connections as they close: the local ports of those whose peer sent something
// after the request went out on them. A request on one may have been answered in part, and is not sent again.
struct AnsweredConnections {
    std::vector<long> ports;
    bool unnoted = false;  // a port could not be stored: nothing of this call is sent again

    [[nodiscard]] bool has(long port) const {
        return unnoted || (port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end());
    }
};

// One request from its first hop to its last: what was asked, where what arrives goes, and this hop's handle.
// libcurl is C, so an exception must not unwind through it: a callback that cannot store its bytes parks the
// exception here and stops the transfer, and it is rethrown once libcurl has let go.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): one a request, its fields grouped by use
struct Exchange {
    Exchange(std::string_view asked, std::string to, std::string& into)
        : method(asked), url(std::move(to)), bodyOut(into) {}

    // Asked for; method, body and contentType point at the caller's bytes, which outlive the call. Callers set body
    // and contentType by name: side by side in the constructor, the two views could be swapped unnoticed.
    std::string_view method;
    std::string url;  // this hop's
    std::string_view body;
    std::string_view contentType;
    bool sendsBody = false;
    const RequestOptions* own = nullptr;  // the request's own settings, where it has any
    const Settings* settings = nullptr;   // the client's, or ownSettings
    Settings ownSettings;                 // the client's amended by the request's own
    BodyKind bodyKind = BodyKind::bytes;
    std::unique_ptr<std::FILE, FileClose> uploadFile;  // upload(path): open for the whole request
    curl_off_t uploadSize = -1;                        // its length, or -1 where not known
    bool sourceStarted = false;                        // upload(source) handed over bytes: no second send
    std::unique_ptr<curl_mime, MimeRelease> mime;      // multipart(): this hop's
    const HeadCallback* head = nullptr;                // the request's, where it has one
    bool headShown = false;                            // the final response's head was shown to it
    bool foreignHop = false;                           // this hop leaves the origin the credentials are for
    bool digestChallenged = false;                     // libcurl is answering this hop's Digest challenge
    std::string origin;  // scheme, host and port the caller's credentials are for; set when redirects are followed

    // Where what arrives goes: get() fills the client's map, the other calls a Response's Headers.
    std::string& bodyOut;
    std::map<std::string, std::string>* documentHeaders = nullptr;
    Headers* fields = nullptr;
    const BodySink* sink = nullptr;                    // set: the body goes there instead of into bodyOut
    const ProgressCallback* progress = nullptr;        // the client's, where it has one
    Progress lastProgress;                             // what progress was last told
    std::chrono::steady_clock::time_point lastReport;  // when progress was last told
    bool idempotent = false;  // may be sent again when a reused connection died before any byte of an answer
    const AnsweredConnections* answered = nullptr;  // the client's, with keep-alive

    // This hop.
    bool overTls = false;
    bool caFileUsable = true;      // false: the CA file is no regular file, and an unverified hop leaves it out
    bool freshConnection = false;  // a retry: not on a kept connection
    char errorBuffer[CURL_ERROR_SIZE] = {};          // declared first: it outlives the handle that writes it
    std::unique_ptr<curl_slist, ListRelease> lines;  // the request's own header list, where it needs one
    bool ownLines = false;                           // lines (even empty) replaces the client's list
    std::string cookieText;  // the caller's Cookie lines' values, for libcurl's line beside the jar's cookies
    std::unique_ptr<CURL, EasyRelease> handle;
    bool sized = false;
    bool received = false;            // a byte of a response arrived: the request may have been acted on
    bool lengthConflict = false;      // the response named two different Content-Lengths
    bool locationSeen = false;        // the current response has a Location that can be followed
    bool discardBody = false;         // the current response is a redirect that will be followed
    curl_off_t announcedLength = -1;  // the current response's Content-Length, -1 before one is seen
    bool contentEncoded = false;      // the current response names a Content-Encoding: its length is not the body's
    curl_off_t bodyBytes = 0;         // of the current response's body, as handed over (decoded), for the cap
    std::exception_ptr failure;
    const char* stoppedBy = nullptr;  // why this side stopped the transfer, for curlError
    CURLcode stopCode = CURLE_OK;     // the code that stop gives, where libcurl's own would not say it
    std::string stopText;             // stoppedBy's text where it is made up on the spot
    int attempts = 0;                 // requests libcurl began on this hop's handle
    bool resendRefused = false;       // libcurl meant to send the request again, and was stopped
    long localPort = 0;               // the local port of this hop's connection, where known
    // The stall limit's count: bytes moved at the last whole second, and whole seconds in a row below the rate.
    bool stallCounting = false;
    curl_off_t stallMoved = 0;
    long slowSeconds = 0;

    // Across hops.
    long redirectsLeft = 0;
    long redirects = 0;
    bool retried = false;  // sent once more, by libcurl or by the library
    // retries(): tries of this hop so far, retries taken (every hop's), the answer's Retry-After, a retry decided
    // at the head of the answer (its body is then not kept), and when the next try may start.
    long hopTries = 0;
    long retriesTaken = 0;
    std::array<char, 64> retryAfter{};  // a longer value (no date is) counts as none
    std::size_t retryAfterSize = 0;
    std::optional<std::chrono::steady_clock::time_point> notBefore;
    curl_off_t totalMicros = 0;
    // When the first hop's transfer started: timeout() spans every hop after it, as libcurl's own redirects do.
    std::optional<std::chrono::steady_clock::time_point> started;

    void resetHop() {
        errorBuffer[0] = '\0';
        sized = received = lengthConflict = locationSeen = discardBody = headShown = digestChallenged = false;
        announcedLength = -1;
        contentEncoded = false;
        bodyBytes = 0;
        stoppedBy = nullptr;
        stopCode = CURLE_OK;
        attempts = 0;
        resendRefused = false;
        localPort = 0;
        stallCounting = false;
        stallMoved = slowSeconds = 0;
        retryAfterSize = 0;
        notBefore.reset();
        lastProgress = Progress{};
        lastReport = std::chrono::steady_clock::now();
    }
};

// maxbodysize(): true, the body so far let go, once the body (as decoded) would pass the cap, or at its first
// piece where an unencoded response's Content-Length already says it will. libcurl's CURLOPT_MAXFILESIZE is not
// used: it compares the Content-Length, which is the encoded size, fails a HEAD or a redirect that announces a
// length it never sends, and counts encoded bytes.
bool overBodyCap(Exchange& exchange, size_t length, curl_off_t cap) {
    const bool lengthIsBody = !exchange.contentEncoded || !exchange.settings->decompress;
    const bool announcedOver = exchange.bodyBytes == 0 && lengthIsBody && exchange.announcedLength > cap;
    if (!announcedOver && static_cast<curl_off_t>(length) <= cap - exchange.bodyBytes) {
        exchange.bodyBytes += static_cast<curl_off_t>(length);
        return false;
    }
    exchange.stopCode = CURLE_FILESIZE_EXCEEDED;
    exchange.stopText = "the response body is larger than maxbodysize() allows (" + std::to_string(cap) +
                        " bytes); nothing of it was kept";
    exchange.stoppedBy = exchange.stopText.c_str();
    std::string().swap(exchange.bodyOut);
    return true;
}

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* exchange = static_cast<Exchange*>(userdata);
    const size_t length = size * count;
    exchange->received = true;
    if (exchange->discardBody) {
        return length;  // a redirect's body answers nothing
    }
    if (const curl_off_t cap = exchange->settings->maxBodySize; cap > 0 && overBodyCap(*exchange, length, cap)) {
        return stopTransfer(length);
    }
    if (exchange->sink != nullptr) {
        try {
            if ((*exchange->sink)(std::string_view(data, length))) {
                return length;
            }
            exchange->stoppedBy = "the body's sink stopped the transfer";
        } catch (...) {
            exchange->failure = std::current_exception();
        }
        return stopTransfer(length);
    }
    std::string& body = exchange->bodyOut;
    // A decoded body's size is not announced: the Content-Length is the encoded one, and reserving it would only
    // make the body grow past its size.
    if (!exchange->sized && !(exchange->contentEncoded && exchange->settings->decompress)) {
        exchange->sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(exchange->handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            const curl_off_t cap = exchange->settings->maxBodySize;
            try {
                body.reserve(static_cast<size_t>(std::min({announced, largestReservation, cap > 0 ? cap : announced})));
            } catch (...) {
                // Only a hint: the bytes themselves may still fit as they come.
            }
        }
    }
    try {
        body.append(data, length);
    } catch (...) {
        exchange->failure = std::current_exception();
        return stopTransfer(length);
    }
    return length;
}

constexpr std::chrono::seconds reportInterval{1};

// libcurl's figures handed to the caller's callback, when they changed or a second passed without a report; a
// false or a throw stops the transfer.
int progressCallback(void* userdata, curl_off_t expected, curl_off_t received, curl_off_t toSend, curl_off_t sent) {
    auto* exchange = static_cast<Exchange*>(userdata);
    const Progress now{received, expected, sent, toSend};
    const auto clock = std::chrono::steady_clock::now();
    if (now.received == exchange->lastProgress.received && now.expected == exchange->lastProgress.expected &&
        now.sent == exchange->lastProgress.sent && now.toSend == exchange->lastProgress.toSend &&
        clock - exchange->lastReport < reportInterval) {
        return 0;  // libcurl calls often while nothing moves
    }
    exchange->lastProgress = now;
    exchange->lastReport = clock;
    try {
        if ((*exchange->progress)(now)) {
            return 0;
        }
        exchange->stoppedBy = "the progress callback stopped the transfer";
    } catch (...) {
        exchange->failure = std::current_exception();
    }
    return 1;
}

// libcurl is about to send this hop's request again by itself (a reused connection died before a whole header
// line arrived; it would do so whatever the method, up to five times, on any kept connection): once a byte of the
// request has gone out it never may. The library decides instead (worthRetrying), and sends an idempotent request
// once more on a new connection of its own. libcurl's answer to a Digest challenge is no resend: the server
// refused the first request.
bool refuseResend(Exchange& exchange) {
    if (exchange.received && exchange.settings->credentials.kind == Credentials::Kind::digest) {
        long status = 0;
        curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status == 401) {
            return true;
        }
    }
    exchange.resendRefused = true;
    return false;
}

// Runs before each request libcurl sends on this hop, its own resends included.
#if LIBCURL_VERSION_NUM >= 0x075000
int prerequestCallback(void* userdata, char* /*remoteAddress*/, char* /*localAddress*/, int /*remotePort*/,
                       int localPort) {
    auto* exchange = static_cast<Exchange*>(userdata);
    long written = 0;
    curl_easy_getinfo(exchange->handle.get(), CURLINFO_REQUEST_SIZE, &written);
    if (exchange->attempts++ > 0 && written > 0) {
        return refuseResend(*exchange) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
    }
    exchange->localPort = localPort;
    return CURL_PREREQFUNC_OK;
}
#endif

// An upload from a file, read as libcurl sends it; libcurl seeks back to the start for a second send.
size_t fileReadCallback(char* buffer, size_t size, size_t count, void* userdata) {
    std::FILE* file = static_cast<Exchange*>(userdata)->uploadFile.get();
    const size_t read = std::fread(buffer, 1, size * count, file);
    return read == 0 && std::ferror(file) != 0 ? CURL_READFUNC_ABORT : read;
}

int fileSeekCallback(void* userdata, curl_off_t offset, int origin) {
    std::FILE* file = static_cast<Exchange*>(userdata)->uploadFile.get();
    return ::fseeko(file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// An upload from the caller's source; it cannot seek, so libcurl refuses to send it twice.
size_t sourceReadCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto* exchange = static_cast<Exchange*>(userdata);
    const size_t capacity = size * count;
    std::size_t written = 0;
    try {
        if (!exchange->own->source(buffer, capacity, written) || written > capacity) {
            exchange->stoppedBy = "the upload's source stopped the transfer";
            return CURL_READFUNC_ABORT;
        }
    } catch (...) {
        exchange->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    exchange->sourceStarted = exchange->sourceStarted || written > 0;
    return written;
}

// A 401 that libcurl answers itself with Digest credentials, once: not the final response, whose head is yet to
// come.
bool answersDigestChallenge(Exchange& exchange, long status) {
    if (status != 401 || exchange.digestChallenged || exchange.foreignHop ||
        exchange.settings->credentials.kind != Credentials::Kind::digest) {
        return false;
    }
    long offered = 0;
    curl_easy_getinfo(exchange.handle.get(), CURLINFO_HTTPAUTH_AVAIL, &offered);
    exchange.digestChallenged = (offered & static_cast<long>(CURLAUTH_DIGEST)) != 0;
    return exchange.digestChallenged;
}

// A Content-Encoding field with a value: the response's Content-Length is not its decoded body's.
void noteEncoding(Exchange& exchange, std::string_view name, std::string_view line) {
    if (equalsNoCase(name, "content-encoding") && !trimmed(line.substr(name.size() + 1)).empty()) {
        exchange.contentEncoded = true;
    }
}

// retries(): the answers worth another try, a server saying it is busy or a gateway failing; a 500 says the
// request itself failed.
bool retriedStatus(long status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

// What a Retry-After value asks for, in milliseconds: a count of seconds, or an HTTP date (RFC 9110 10.2.3; a date
// passed asks for none); nullopt where it is neither.
std::optional<long long> retryAfterMs(std::string_view value) {
    value = trimmed(value);
    if (value.empty()) {
        return std::nullopt;
    }
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        if (value.size() > 12) {
            return std::numeric_limits<long long>::max();  // longer than any wait
        }
        long long seconds = 0;
        for (const char digit : value) {
            seconds = seconds * 10 + (digit - '0');
        }
        return seconds * 1000;
    }
    const std::time_t at = curl_getdate(std::string(value).c_str(), nullptr);
    if (at == -1) {
        return std::nullopt;
    }
    const std::time_t now = std::time(nullptr);
    return at <= now ? 0 : static_cast<long long>(at - now) * 1000;
}

// How long to wait before this request's next try, or nullopt where there is none: it may not be sent twice, no
// retry is left, Retry-After (where answered is true) asks for longer than the longest wait, or the wait would
// reach the time limit.
std::optional<std::chrono::milliseconds> retryDelay(const Exchange& exchange, bool answered) {
    const Settings& limits = *exchange.settings;
    if (limits.retryMaximum <= exchange.retriesTaken || !exchange.idempotent || exchange.failure ||
        exchange.stoppedBy != nullptr || (exchange.bodyKind == BodyKind::source && exchange.sourceStarted)) {
        return std::nullopt;
    }
    const long long longest = std::max(0L, limits.retryMaxDelayMs);
    long long wait = std::max(0L, limits.retryFirstDelayMs);
    for (long i = 0; i < exchange.retriesTaken && wait > 0 && wait < longest; ++i) {
        wait *= 2;
    }
    wait = std::min(wait, longest);
    if (answered && exchange.retryAfterSize > 0) {
        const std::string_view value(exchange.retryAfter.data(), exchange.retryAfterSize);
        if (const std::optional<long long> asked = retryAfterMs(value)) {
            if (*asked > longest) {
                return std::nullopt;
            }
            wait = *asked;
        }
    }
    if (limits.timeoutMs > 0 && exchange.started) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 *exchange.started);
        if (spent.count() + wait >= limits.timeoutMs) {
            return std::nullopt;  // the last answer is returned: a timeout would say less
        }
    }
    return std::chrono::milliseconds(wait);
}

// At the end of an answer's head: whether it is to be tried again, and so not the caller's.
bool retriesAnswer(const Exchange& exchange) {
    long status = 0;
    curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return retriedStatus(status) && retryDelay(exchange, true).has_value();
}

// retries(): notes a Retry-After line, and at the end of an answer's head whether it is tried again (its head and
// body are then not the caller's).
void noteForRetry(Exchange& exchange, std::string_view name, std::string_view line) {
    if (exchange.settings->retryMaximum <= 0) {
        return;
    }
    if (equalsNoCase(name, "retry-after")) {
        const std::string_view value = trimmed(line.substr(name.size() + 1));
        exchange.retryAfterSize = value.size() <= exchange.retryAfter.size() ? value.size() : 0;
        std::memcpy(exchange.retryAfter.data(), value.data(), exchange.retryAfterSize);
    } else if (trimmed(line).empty() && retriesAnswer(exchange)) {
        exchange.discardBody = true;
    }
}

// A failed try that sent nothing and reached no server: refused, unreachable, a proxy that would not connect, or a
// connect phase that ran out of connecttimeout(). A name that does not resolve will not resolve a moment later.
bool failedToConnect(const Exchange& exchange, CURLcode code) {
    if (exchange.resendRefused || exchange.stoppedBy != nullptr) {
        return false;  // libcurl's own resend refused, or the library's stop: no connect failed
    }
    CURL* handle = exchange.handle.get();
    long written = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &written);
    if (written > 0) {
        return false;
    }
    if (errorkind(code) == error_kind::connect) {
        return true;
    }
    curl_off_t connected = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    return code == CURLE_OPERATION_TIMEDOUT && connected == 0;
}

// Whether the end of a response's head matters to this exchange (a redirect to follow, or a head callback), so that
// only then is each line looked at for being the blank one.
bool waitsForHeadEnd(const Exchange& exchange) {
    return (exchange.redirectsLeft > 0 && exchange.locationSeen) || (exchange.head != nullptr && !exchange.headShown);
}

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* exchange = static_cast<Exchange*>(userdata);
    const size_t length = size * count;
    const std::string_view line(data, length);
    exchange->received = true;
    const size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    noteEncoding(*exchange, name, line);  // before a status line forgets it
    noteForRetry(*exchange, name, line);
    if (isStatusLine(line)) {
        // A new response: an interim or proxy answer's fields are its own.
        exchange->announcedLength = -1;
        exchange->locationSeen = false;
        exchange->contentEncoded = false;
        exchange->retryAfterSize = 0;
    } else if (equalsNoCase(name, "content-length") &&
               !lengthsAgree(line.substr(colon + 1), exchange->announcedLength)) {
        exchange->lengthConflict = true;
        return stopTransfer(length);
    } else if (equalsNoCase(name, "location")) {
        // Only a redirect that will be followed loses its body: libcurl ignores an empty Location, and a scheme
        // other than http or https is refused. (libcurl tells the target only once the transfer is over.)
        const std::string_view target = trimmed(line.substr(colon + 1));
        exchange->locationSeen = !target.empty() && (!hasScheme(target) || followable(target));
    } else if (waitsForHeadEnd(*exchange) && trimmed(line).empty()) {
        long status = 0;
        curl_easy_getinfo(exchange->handle.get(), CURLINFO_RESPONSE_CODE, &status);
        // |=: noteForRetry() may have found it an answer to try again.
        exchange->discardBody |= exchange->redirectsLeft > 0 && exchange->locationSeen && isRedirect(status);
        if (exchange->head != nullptr && !exchange->headShown && status >= 200 && !exchange->discardBody &&
            !answersDigestChallenge(*exchange, status)) {
            // The final response's head, before any byte of its body.
            exchange->headShown = true;
            try {
                if (!(*exchange->head)(status, *exchange->fields)) {
                    exchange->stoppedBy = "the head callback refused the body";
                    return stopTransfer(length);
                }
            } catch (...) {
                exchange->failure = std::current_exception();
                return stopTransfer(length);
            }
        }
    }
    try {
        if (exchange->documentHeaders != nullptr) {
            detail::addHeaderLine(*exchange->documentHeaders, line);
        }
        if (exchange->fields != nullptr) {
            exchange->fields->addline(line);
        }
    } catch (...) {
        exchange->failure = std::current_exception();
        return stopTransfer(length);
    }
    return length;
}

// The outcome of one request, before it is told to the caller.
struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;             // 0 when no response arrived
    CURL* lastHandle = nullptr;  // the last hop's, still open, for what else the caller reads off it
};

// Sets options on one easy handle until libcurl refuses one, and remembers which, for the error message.
class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : handle_(handle) {}
    template <typename Value>
    void operator()(CURLoption option, Value value) {
        if (result_ == CURLE_OK) {
            result_ = curl_easy_setopt(handle_, option, value);
            refused_ = option;
        }
    }
    [[nodiscard]] CURLcode result() const { return result_; }
    [[nodiscard]] CURLoption refused() const { return refused_; }

private:
    CURL* handle_;
    CURLoption refused_ = CURLOPT_URL;
    CURLcode result_ = CURLE_OK;
};

struct Flight;    // one request of a batch
struct HostSlot;  // a batch's requests to one host

}  // namespace

// ==== The client's state =============================================================================================
// Everything a client has, in three parts: what its setters store, what it keeps from one transfer to the next, and the
// running call.

// What the setters store: every setting of the client, and why one was refused. settings is the plain value a
// request with settings of its own copies and amends; the rest holds for every request of the client.
struct __attribute__((visibility("hidden"))) ClientSettings {
    std::unique_ptr<curl_slist, ListRelease> headerList;
    curl_slist* headerTail = nullptr;  // last entry of headerList, so appends do not walk the list
    std::string agent;
    std::string caFile;
    Settings settings;
    long maxInFlight = 0;         // 0 or less: defaultInFlight
    long maxHostConnections = 0;  // 0 or less: defaultHostConnections
    ProgressCallback progress;
    bool skipSslVerify = false;
    bool keepConnections = false;
    bool sharedTrust = sharedTrustByDefault;
    bool proxyFromEnvironment = true;  // without a proxy(), libcurl reads http_proxy and the rest
    http_version httpVersion = http_version::default_version;
    std::string headerRefusal;  // why header() refused a line; empty when none was refused
    std::string agentRefusal;
    std::string caFileRefusal;
    std::string authRefusal;
    std::string cookieRefusal;  // why importcookies() stored nothing
    bool cookieLine = false;    // the header lines hold a Cookie line, which goes out beside the jar's cookies
    // cabundle(): the text (for libcurl's blob where OpenSSL is not at hand) and, with OpenSSL, its certificates
    // parsed once; caBundleBroken where it held none that parse.
    std::string caBundlePem;
#if defined(OSTREL_WITH_OPENSSL)
    SharedBundle caBundleStore;  // shared with the process-wide cache and other clients given the same text
#endif
    bool caBundleBroken = false;
    std::string caBundleRefusal;
    // clientcert() / clientcertpem(): paths, or PEM text where identityInMemory.
    std::string identityCertificate;
    std::string identityKey;
    std::string identityPassword;
    bool identityInMemory = false;
    std::string identityRefusal;
    std::string pinnedKeys;
    std::string pinRefusal;
    long minimumTls = 0;  // a CURL_SSLVERSION_*; 0 leaves it to libcurl
    // The proxy settings but the URL, which is in settings: a request may name its own.
    std::string proxyUser;
    std::string proxyPassword;
    std::string noProxy;
    std::string proxyRefusal;
    bool idempotencyKey = false;  // the header lines name an Idempotency-Key
};

// What a client keeps from one transfer to the next: libcurl's handles (connections, TLS sessions, the cookie
// jar, the CA cache) and what the library knows of them.
struct __attribute__((visibility("hidden"))) KeptBetweenTransfers {
    // Released in this order, by the state's destructor: the multi handle first (its connections close through
    // closeSocket, into keptSockets), then the share handles its connections' sessions and cookies came from.
    std::vector<KeptSocket> keptSockets;             // the sockets of the connections kept for reuse
    std::unique_ptr<CURLSH, ShareRelease> jar;       // cookies(): the cookie engine's store, this client's alone
    std::unique_ptr<CURLSH, ShareRelease> sessions;  // TLS sessions, keep-alive only
    // Without keep-alive, what the transfers of one batch share (connections, TLS sessions) for that call alone:
    // made as the batch starts, released at its end, which closes every connection it holds.
    std::unique_ptr<CURLSH, ShareRelease> callShare;
    std::unique_ptr<CURLM, MultiRelease> multi;  // the CA cache and, with keep-alive, the connections
    // The CA file the multi handle's cache holds, with its stamp from when it was loaded, and the system's CA
    // directory consulted beside it (read afresh at each verification).
    std::string trustFile;
    FileStamp trustStamp;
    std::string trustDirectory;
    pid_t multiOwner = 0;  // the process the multi handle was made or taken in: a forked child pools none of it
};

// Hidden from the shared library's exports: the state is the library's own, whatever the map says of Curl. Its
// own members are the running call's: the engine, cancel()'s wake, the transfers in flight.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): one a client, its members grouped by use
struct __attribute__((visibility("hidden"))) Curl::State : ClientSettings, KeptBetweenTransfers {
    // cancel() may come from another thread or a signal handler: it raises the flag and writes to wakeFd, which
    // the engine waits on beside libcurl's sockets. Made at the first call and kept for the client's life.
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> wakeFd{-1};
    // The engine waits on one epoll set holding libcurl's sockets (watchSocket keeps it) and wakeFd, and beside
    // it on libcurl's timer. Made with wakeFd at the first call, remade in a forked child (the parent's set would
    // be shared with it), closed with the client.
    int epollFd = -1;
    pid_t engineOwner = 0;   // the process that made epollFd and wakeFd
    int watchError = 0;      // errno of an epoll_ctl that failed in watchSocket: the round fails with it
    bool engaged = false;    // a call (or a batch begun by start()) is running: another one is refused
    bool advancing = false;  // inside advance(), whose callbacks may not advance again
    std::optional<std::chrono::steady_clock::time_point> timerDue;  // when libcurl wants its timeout run
    // What libcurl watches each socket for (CURL_POLL_IN, CURL_POLL_OUT), by socket number; 0 for one it no
    // longer watches, which leaves the set when it next reports (libcurl 7.88 tells of many sockets only once it
    // closed them, when the number may already be another file's).
    std::vector<std::uint8_t> watching;
    struct Started;  // a batch begun by start(), driven by advance()
    struct StartedRelease {
        void operator()(Started* released) const noexcept;
    };
    std::unique_ptr<Started, StartedRelease> started;
    AnsweredConnections answered;      // in this call
    Exchange* soleExchange = nullptr;  // the one transfer in the multi handle, outside batches

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    State(State&&) = delete;  // libcurl's close-socket callback holds its address
    State& operator=(State&&) = delete;
    // A multi handle that holds no connection goes back to the pool for the next new client.
    ~State() {
        started.reset();  // its transfers leave the multi handle first
        if (multi) {
            unbindEngine(multi.get());  // pooled or not, nothing of it calls back here again
        }
        if (multi && sharedTrust && !keepConnections && multiOwner == ::getpid()) {
            IdleHandle idle{std::move(multi), std::move(trustFile), trustStamp, std::move(trustDirectory)};
            try {
                handlePool().give(std::move(idle));
            } catch (...) {
                // Not pooled: released here instead.
            }
        }
        // Released here, not in member order: its connections close through closeSocket, which writes into
        // members declared after it.
        dropKept();
        closeEngine();
    }
    // Takes a multi handle from the pool where this client has none yet.
    void adoptPooled() {
        if (multi || !sharedTrust) {
            return;
        }
        IdleHandle idle;
        if (handlePool().take(idle)) {
            // Limits a batch of the last owner set do not come along.
            curl_multi_setopt(idle.multi.get(), CURLMOPT_MAXCONNECTS, keptConnections);
            curl_multi_setopt(idle.multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
            curl_multi_setopt(idle.multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, 100L);
            multiOwner = ::getpid();
            multi = std::move(idle.multi);
            bindEngine(multi.get());
            trustFile = std::move(idle.trustFile);
            trustStamp = idle.trustStamp;
            trustDirectory = std::move(idle.trustDirectory);
        }
    }

    // Whether connections serve more than one transfer: always with keep-alive, within a batch's call without.
    [[nodiscard]] bool reusesConnections() const { return keepConnections || callShare != nullptr; }
    // The batch's end without keep-alive: every connection the call opened closes here.
    void endCallShare() noexcept { callShare.reset(); }
    // Everything kept between gets goes: connections, sessions, the CA cache.
    void dropKept() {
        multi.reset();
        sessions.reset();
    }
    // What a request is checked for before any transfer: the refusals, the method, the URL. False, with the
    // outcome filled in, where it ends there.
    bool admit(Exchange& exchange, Outcome& outcome);
    static bool admitBody(Exchange& exchange, Outcome& outcome);
    const char* prepareKept(const FileStamp& fileNow);
    void noteTrust(CURL* handle, const FileStamp& fileNow);
    // The trust and identity setters' common steps.
    void dropCaBundle();
    [[nodiscard]] bool caBundleParsed() const {
#if defined(OSTREL_WITH_OPENSSL)
        return caBundleStore != nullptr;
#else
        return false;
#endif
    }
    void trustChanged();
    void setIdentity(std::string certificate, std::string key, std::string password, bool inMemory, const char* setter);
    void retireDirtyConnections();
    void keepSocketOf(const Exchange& exchange, bool timedOut);
    // Shuts down the connections marked to retire, but those with these local ports (in use by other transfers).
    void retireTimedOut(const std::vector<long>& inUse = {});
    [[nodiscard]] bool mayUseHttp2(bool overTls) const;
    static curl_socket_t openSocket(void* state, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* state, curl_socket_t socket);
    // What a call does before its first transfer: a cancel while nothing ran is forgotten, and the engine is
    // ready. Why it is not, or null.
    const char* beginCall();
    // The once-a-second look at a transfer in flight: progress while nothing moves, and the stall limit. False
    // where the transfer is to stop (exchange.stoppedBy says why).
    static bool tick(Exchange& exchange);
    static bool pastWholeLimit(Exchange& exchange);
    // The engine, on libcurl's socket interface.
    const char* openEngine();        // makes (in a forked child, remakes) the epoll set and the wake; why not, or null
    void closeEngine() noexcept;     // releases both
    void bindEngine(CURLM* handle);  // points a multi handle's socket and timer callbacks here
    static void unbindEngine(CURLM* handle);  // and away again, before it is pooled or released
    static int watchSocket(CURL* easy, curl_socket_t socket, int what, void* state, void* socketp);
    static int setTimer(CURLM* handle, long milliseconds, void* state);
    // How long the engine may wait: until libcurl's timer or the next tick, whichever is first.
    [[nodiscard]] int waitMs(std::chrono::steady_clock::time_point nextTick) const;
    // One round: waits up to waitMs for a ready socket, the wake or the timer, and hands libcurl what is ready.
    CURLMcode pump(int waitMs);
    // Whether the one transfer in the multi handle is done, and with what.
    [[nodiscard]] bool doneAlone(CURL* handle, CURLcode& result) const;
    bool stoppedByTick(Exchange& exchange);
    void noteConnection(const Exchange& exchange, CURLcode result);
    // Makes this hop's easy handle; inBatch leaves the kept handles as the batch found them.
    CURLcode startHop(Exchange& exchange, std::string& error, bool inBatch = false);
    CURLcode applySettings(Exchange& exchange, std::string& error);
    CURLcode buildLines(Exchange& exchange, std::string& error) const;
    // With a jar, the caller's Cookie lines go into libcurl's own line, and the client's list cannot serve as it is.
    [[nodiscard]] bool movesCookieLines() const {
        return jar && cookieLine;
    }
    std::string* cookieTextOf(Exchange& exchange) const {
        return jar ? &exchange.cookieText : nullptr;
    }
    // Decides what a finished hop means: true when the exchange goes on with another hop, or a try of this one
    // again (where exchange.notBefore is set, not before then).
    bool nextHop(Exchange& exchange, CURLcode result, Outcome& outcome) const;
    bool hopOutcome(Exchange& exchange, CURLcode result, Outcome& outcome) const;
    static bool retryLater(Exchange& exchange, Outcome& outcome);
    // Waits in the call until exchange.notBefore; false, with the outcome, where cancel() or progress ends it.
    bool rest(Exchange& exchange, Outcome& outcome);
    // A second's look at a request waiting for its retry: progress only, no stall counted.
    static bool restTick(Exchange& exchange);
    static bool followRedirect(Exchange& exchange, Outcome& outcome);
    // Whether the connection of this hop's request closed after its peer had sent something.
    [[nodiscard]] bool answeredOn(const Exchange& exchange) const;
    // Whether the whole limit leaves time for another try.
    [[nodiscard]] static bool timeLeft(const Exchange& exchange);
    CURLcode perform(Exchange& exchange);
    // Runs the whole exchange, every hop, on the calling thread.
    void run(Exchange& exchange, Outcome& outcome);
    // Runs many at once; done is handed each response as it finishes and returns whether to go on.
    void runBatch(const std::vector<Request>& requests, const std::function<bool(std::size_t, Response&&)>& done);
    // The same, begun here and driven by advanceStarted() from the caller's loop.
    void startBatch(std::vector<Request> requests, std::function<bool(std::size_t, Response&&)> done);
    bool advanceStarted();
    [[nodiscard]] int startedWaitMs() const;

private:
    // applySettings, in groups, in the order libcurl is given them.
    void setRequest(OptionSetter& set, Exchange& exchange) const;
    static void setLimits(OptionSetter& set, const Exchange& exchange);
    void setTrust(OptionSetter& set, const Exchange& exchange);
    void presentIdentity(OptionSetter& set);
    void setConnection(OptionSetter& set, Exchange& exchange);
    static void setCallbacks(OptionSetter& set, Exchange& exchange);
    void setCookies(OptionSetter& set, const Exchange& exchange) const;
    void setProxy(OptionSetter& set, const Exchange& exchange) const;
    static void setBody(OptionSetter& set, Exchange& exchange);
    static CURLcode buildMime(Exchange& exchange, std::string& error);

    // runBatch's steps.
    struct Batch;
    [[nodiscard]] long inFlightCap() const;
    const char* prepareBatch(const std::vector<Request>& requests);
    void shareWithinCall();
    bool launch(Flight& flight, Outcome& outcome);
    void startRequest(Batch& batch, std::size_t index, HostSlot& host);
    void startFlights(Batch& batch);
    // One round of a running batch: false once it is over.
    bool stepBatch(Batch& batch, int waitMs);
    std::exception_ptr endStarted();
    [[nodiscard]] int batchWaitMs(const Batch& batch) const;
    // Flights waiting for a retry whose time has come go into the multi handle again, as the cap has room.
    void launchRested(Batch& batch);
    // A flight waiting for its retry that its progress callback stopped.
    static void endRest(Batch& batch, Flight& flight);
    std::size_t takeFinished(Batch& batch);
    void tickFlights(Batch& batch);
    void finishHop(Batch& batch, Flight& flight, CURLcode result);
    void cancelAll(Batch& batch) const;
    void failInFlight(Batch& batch, CURLMcode code) const;
};

void Curl::StateRelease::operator()(State* released) const noexcept {
    delete released;  // NOLINT(cppcoreguidelines-owning-memory): unique_ptr<State>'s deleter, which owns it
}

Curl::State& Curl::ownState() {
    if (!state) {
        state = std::unique_ptr<State, StateRelease>(new State());
    }
    return *state;
}

Curl::Curl() : state(new State()) {}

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

// ==== Settings: the setters ==========================================================================================
// Each setter of the client and of a request: it stores into the settings, or refuses and says why, and never touches a
// transfer.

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
    if (const std::size_t limit = libcurlFeatures().requestFieldPartLimit; limit > 0 && overFieldLimit(line, limit)) {
        // libcurl would send the request without this line: refused here, like a line libcurl refuses, so that
        // nothing is sent.
        s.headerRefusal = std::string("header() refused a ") + (key.size() > limit ? "key" : "value") +
                          " longer than the " + std::to_string(limit) + " bytes libcurl sends; clearheader() lifts it";
        return *this;
    }
    s.idempotencyKey = s.idempotencyKey || equalsNoCase(key, "idempotency-key");
    s.cookieLine = s.cookieLine || equalsNoCase(key, "cookie");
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
    ownState().settings.timeoutMs = milliseconds;
    return *this;
}

Curl& Curl::connecttimeout(long milliseconds) {
    ownState().settings.connectTimeoutMs = milliseconds;
    return *this;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the public API's shape; the names tell them apart
Curl& Curl::stalllimit(long bytesPerSecond, long seconds) {
    State& s = ownState();
    s.settings.stallBytesPerSecond = bytesPerSecond;
    s.settings.stallSeconds = seconds;
    return *this;
}

Curl& Curl::followredirects(long maximum) {
    ownState().settings.redirectLimit = maximum;
    return *this;
}

Curl& Curl::decompress(bool on) {
    ownState().settings.decompress = on;
    return *this;
}

Curl& Curl::maxbodysize(curl_off_t bytes) {
    ownState().settings.maxBodySize = bytes;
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
    s.dropCaBundle();
    return *this;
}

void Curl::State::dropCaBundle() {
    caBundleRefusal.clear();
    if (caBundlePem.empty() && !caBundleBroken) {
        return;
    }
    caBundlePem.clear();
#if defined(OSTREL_WITH_OPENSSL)
    caBundleStore.reset();
#endif
    caBundleBroken = false;
    trustChanged();
}

void Curl::State::trustChanged() {
    // A kept connection or TLS session was verified (or identified) under the settings before.
    if (keepConnections) {
        dropKept();
    }
}

Curl& Curl::cabundle(std::string pem) {
    State& s = ownState();
    s.dropCaBundle();
    s.caFile.clear();  // the later of cainfo() and cabundle() wins
    s.caFileRefusal.clear();
    if (pem.empty()) {
        return *this;
    }
    if (pem.find('\0') != std::string::npos) {
        s.caBundleRefusal = "cabundle() refused text holding NUL; cabundle() or cainfo() lifts it";
        return *this;
    }
#if defined(OSTREL_WITH_OPENSSL)
    if (libcurlOnOpenssl()) {
        s.caBundleStore = bundleCache().find(pem);
        s.caBundleBroken = !s.caBundleStore;
    }
#endif
    s.caBundlePem = std::move(pem);
    s.trustChanged();
    return *this;
}

Curl& Curl::mintls(tls_version version) {
    State& s = ownState();
    if (s.minimumTls != static_cast<long>(version)) {
        s.minimumTls = static_cast<long>(version);
        s.trustChanged();
    }
    return *this;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the public API's shape; the names tell them apart
void Curl::State::setIdentity(std::string certificate, std::string key, std::string password, bool inMemory,
                              const char* setter) {
    identityRefusal.clear();
    identityCertificate.clear();
    identityKey.clear();
    identityPassword.clear();
    trustChanged();
    // PEM text is lines; a path or a password is not.
    const char* byte = inMemory ? (certificate.find('\0') != std::string::npos || key.find('\0') != std::string::npos
                                       ? "NUL"
                                       : nullptr)
                                : unsafeByte(certificate);
    if (byte == nullptr && !inMemory) {
        byte = unsafeByte(key);
    }
    if (byte == nullptr) {
        byte = unsafeByte(password);
    }
    if (byte != nullptr) {
        identityRefusal = std::string(setter) + " refused a value holding " + byte + "; clientcert() lifts it";
        return;
    }
    if (certificate.empty()) {
        return;
    }
    identityCertificate = std::move(certificate);
    identityKey = std::move(key);
    identityPassword = std::move(password);
    identityInMemory = inMemory;
}

Curl& Curl::clientcert(const std::string& certFile, const std::string& keyFile, const std::string& keyPassword) {
    ownState().setIdentity(certFile, keyFile, keyPassword, false, "clientcert()");
    return *this;
}

Curl& Curl::clientcertpem(std::string certPem, std::string keyPem, std::string keyPassword) {
    ownState().setIdentity(std::move(certPem), std::move(keyPem), std::move(keyPassword), true, "clientcertpem()");
    return *this;
}

Curl& Curl::pinnedpublickey(const std::string& pins) {
    State& s = ownState();
    s.pinRefusal.clear();
    s.pinnedKeys.clear();
    s.trustChanged();
    if (const char* byte = unsafeByte(pins)) {
        s.pinRefusal = std::string("pinnedpublickey() refused pins holding ") + byte + "; pinnedpublickey() lifts it";
        return *this;
    }
    s.pinnedKeys = pins;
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
    s.idempotencyKey = false;
    s.cookieLine = false;
    return *this;
}

Curl& Curl::clearuseragent() {
    State& s = ownState();
    s.agent.clear();
    s.agentRefusal.clear();
    return *this;
}

Curl& Curl::proxy(const std::string& url) {
    State& s = ownState();
    if (const char* byte = unsafeByte(url)) {
        s.proxyRefusal = std::string("proxy() refused a URL holding ") + byte + "; proxy() with a valid URL lifts it";
        return *this;
    }
    s.settings.proxy = url;
    s.proxyRefusal.clear();
    return *this;
}

Curl& Curl::proxyauth(const std::string& user, const std::string& password) {
    State& s = ownState();
    s.proxyRefusal.clear();
    if (const char* byte = unsafeByte(user) != nullptr ? unsafeByte(user) : unsafeByte(password)) {
        s.proxyRefusal = std::string("proxyauth() refused credentials holding ") + byte +
                         "; proxyauth() with valid ones lifts it";
        return *this;
    }
    s.proxyUser = user;
    s.proxyPassword = password;
    return *this;
}

Curl& Curl::noproxy(const std::string& hosts) {
    State& s = ownState();
    if (const char* byte = unsafeByte(hosts)) {
        s.proxyRefusal = std::string("noproxy() refused hosts holding ") + byte +
                         "; noproxy() with valid ones lifts it";
        return *this;
    }
    s.noProxy = hosts;
    return *this;
}

Curl& Curl::proxyfromenvironment(bool on) {
    ownState().proxyFromEnvironment = on;
    return *this;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the public API's shape; the names tell them apart
Curl& Curl::retries(long maximum, long firstDelayMs, long maxDelayMs) {
    Settings& settings = ownState().settings;
    settings.retryMaximum = maximum;
    settings.retryFirstDelayMs = firstDelayMs;
    settings.retryMaxDelayMs = maxDelayMs;
    return *this;
}

Curl& Curl::progress(ProgressCallback callback) {
    ownState().progress = std::move(callback);
    return *this;
}

Curl& Curl::sharedtrust(bool on) {
    ownState().sharedTrust = on;
    return *this;
}

namespace {

// A jar of the cookie engine's own, in a share handle; null where libcurl could not make one.
std::unique_ptr<CURLSH, ShareRelease> newJar() {
    std::unique_ptr<CURLSH, ShareRelease> made(curl_share_init());
    if (made && curl_share_setopt(made.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        made.reset();
    }
    return made;
}

// An easy handle that reads or writes the jar outside any transfer (or its own, where jar is null).
std::unique_ptr<CURL, EasyRelease> jarHandle(CURLSH* jar) {
    std::unique_ptr<CURL, EasyRelease> handle(curl_easy_init());
    if (!handle || (jar != nullptr && curl_easy_setopt(handle.get(), CURLOPT_SHARE, jar) != CURLE_OK)) {
        throw std::bad_alloc();
    }
    return handle;
}

// Every cookie the handle's engine holds, as cookie-file lines (none: an empty list).
std::unique_ptr<curl_slist, ListRelease> cookieList(CURL* handle) {
    curl_slist* list = nullptr;
    curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list);
    return std::unique_ptr<curl_slist, ListRelease>(list);
}

bool blankLine(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Whether a cookie-file line's expiry (its fifth field; 0 for a session cookie) has passed.
bool expiredLine(std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        at = line.find('\t', at);
        if (at == std::string_view::npos) {
            return false;
        }
        ++at;
    }
    const std::string_view field = line.substr(at, line.find('\t', at) - at);
    long long expires = 0;
    for (const char c : field) {
        if (c < '0' || c > '9' || expires > 1000000000000LL) {
            return false;
        }
        expires = expires * 10 + (c - '0');
    }
    return expires > 0 && expires <= static_cast<long long>(std::time(nullptr));
}

// Splits cookie-file text into the lines to hand to libcurl, each tried first on an engine of its own. Returns why
// the text is refused, or "".
std::string cookieLines(const std::string& text, std::vector<std::string>& lines) {
    if (text.find('\0') != std::string::npos) {
        return "text holding NUL";
    }
    std::unique_ptr<CURL, EasyRelease> trial;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // a CRLF file
        }
        if (line.find('\r') != std::string_view::npos) {
            return "line " + std::to_string(number) + ", which holds a CR";
        }
        // Comments and blank lines are skipped, as libcurl skips them in a file; "#HttpOnly_" starts a cookie.
        if (blankLine(line) || (line.front() == '#' && line.rfind("#HttpOnly_", 0) != 0)) {
            continue;
        }
        if (expiredLine(line)) {
            continue;  // libcurl would take it and drop it at once
        }
        lines.emplace_back(line);
        if (!trial) {
            trial = jarHandle(nullptr);
        }
        // libcurl takes any text here without a word (a few words are commands: ALL, SESS, FLUSH, RELOAD): the
        // line counts as taken where the trial engine then holds exactly one cookie.
        curl_easy_setopt(trial.get(), CURLOPT_COOKIELIST, "ALL");
        const CURLcode added = curl_easy_setopt(trial.get(), CURLOPT_COOKIELIST, lines.back().c_str());
        if (added == CURLE_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        const auto held = cookieList(trial.get());
        if (added != CURLE_OK || !held || held->next != nullptr) {
            return "line " + std::to_string(number) + ", which libcurl does not take as a cookie";
        }
    }
    return {};
}

}  // namespace

Curl& Curl::cookies(bool on) {
    State& s = ownState();
    if (on && !s.jar) {
        s.jar = newJar();
        if (!s.jar) {
            throw std::bad_alloc();
        }
    } else if (!on) {
        s.jar.reset();
        s.cookieRefusal.clear();
    }
    return *this;
}

Curl& Curl::importcookies(const std::string& netscapeText) {
    State& s = ownState();
    std::vector<std::string> lines;
    const std::string why = cookieLines(netscapeText, lines);
    if (!why.empty()) {
        // Never the line itself: it holds a cookie's value.
        s.cookieRefusal = "importcookies() refused " + why + "; nothing of it was imported; clearcookies() lifts it";
        return *this;
    }
    cookies(true);
    const auto handle = jarHandle(s.jar.get());
    for (const std::string& line : lines) {
        if (curl_easy_setopt(handle.get(), CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
            throw std::bad_alloc();  // taken by the trial engine: only memory can fail it here
        }
    }
    return *this;
}

std::string Curl::exportcookies() {
    std::string text;
    if (!state || !state->jar) {
        return text;
    }
    const auto handle = jarHandle(state->jar.get());
    const auto list = cookieList(handle.get());
    if (!list) {
        return text;
    }
    text = "# Netscape HTTP Cookie File\n";
    for (const curl_slist* line = list.get(); line != nullptr; line = line->next) {
        text.append(line->data).append("\n");
    }
    return text;
}

Curl& Curl::clearcookies() {
    State& s = ownState();
    s.cookieRefusal.clear();
    if (s.jar) {
        curl_easy_setopt(jarHandle(s.jar.get()).get(), CURLOPT_COOKIELIST, "ALL");
    }
    return *this;
}

Curl& Curl::maxinflight(long transfers) {
    ownState().maxInFlight = transfers;
    return *this;
}

Curl& Curl::maxhostconnections(long connections) {
    ownState().maxHostConnections = connections;
    return *this;
}

std::string urlencode(std::string_view component) {
    std::string out;
    out.reserve(component.size());
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            percentEncode(out, byte);
        }
    }
    return out;
}

Part Part::field(std::string name, std::string value) {
    Part part;
    part.name = std::move(name);
    part.data = std::move(value);
    return part;
}

Part Part::fromfile(std::string name, std::string path, std::string contentType) {
    Part part;
    part.name = std::move(name);
    part.file = std::move(path);
    part.contentType = std::move(contentType);
    return part;
}

void Request::OptionsRelease::operator()(Options* released) const noexcept {
    delete released;  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter, which owns it
}

Request::Request() = default;
Request::Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}
Request::~Request() = default;
Request::Request(const Request& other)
    : method(other.method),
      url(other.url),
      body(other.body),
      contentType(other.contentType),
      sink(other.sink),
      options_(other.options_ ? new Options(*other.options_) : nullptr) {}
Request& Request::operator=(const Request& other) {
    if (this != &other) {
        Request copy(other);
        *this = std::move(copy);
    }
    return *this;
}
Request::Request(Request&& other) noexcept = default;
Request& Request::operator=(Request&& other) noexcept = default;

Request::Options& Request::ownOptions() {
    if (!options_) {
        options_.reset(new Options());  // NOLINT(cppcoreguidelines-owning-memory): owned by options_ from here on
    }
    return *options_;
}

Request& Request::header(const std::string& name, const std::string& value) {
    Options& own = ownOptions();
    if (storable(own.refusal, name, "a header name") && storable(own.refusal, value, "a header value")) {
        own.headers.push_back({name, value, false});
    }
    return *this;
}

Request& Request::removeheader(const std::string& name) {
    Options& own = ownOptions();
    if (storable(own.refusal, name, "a header name")) {
        own.headers.push_back({name, "", true});
    }
    return *this;
}

Request& Request::query(const std::string& name, const std::string& value) {
    appendPair(ownOptions().query, name, value);
    return *this;
}

Request& Request::timeout(long milliseconds) {
    ownOptions().timeoutMs = milliseconds;
    return *this;
}

Request& Request::connecttimeout(long milliseconds) {
    ownOptions().connectTimeoutMs = milliseconds;
    return *this;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the client's setter's shape
Request& Request::stalllimit(long bytesPerSecond, long seconds) {
    ownOptions().stall = std::make_pair(bytesPerSecond, seconds);
    return *this;
}

Request& Request::followredirects(long maximum) {
    ownOptions().redirectLimit = maximum;
    return *this;
}

Request& Request::decompress(bool on) {
    ownOptions().decompress = on;
    return *this;
}

Request& Request::maxbodysize(curl_off_t bytes) {
    ownOptions().maxBodySize = bytes;
    return *this;
}

namespace {

// Credentials of one kind, or none where a part of them would inject a line.
std::optional<Credentials> credentialsOf(std::string& refusal, Credentials::Kind kind, const std::string& user,
                                         const std::string& secret, const char* setter) {
    if (!storable(refusal, user, setter) || !storable(refusal, secret, setter)) {
        return std::nullopt;
    }
    return Credentials{kind, user, secret};
}

}  // namespace

Request& Request::basicauth(const std::string& user, const std::string& password) {
    Options& own = ownOptions();
    if (auto credentials = credentialsOf(own.refusal, Credentials::Kind::basic, user, password, "basicauth()")) {
        own.credentials = std::move(credentials);
    }
    return *this;
}

Request& Request::bearer(const std::string& token) {
    Options& own = ownOptions();
    if (auto credentials = credentialsOf(own.refusal, Credentials::Kind::bearer, "", token, "bearer()")) {
        own.credentials = std::move(credentials);
    }
    return *this;
}

Request& Request::digestauth(const std::string& user, const std::string& password) {
    Options& own = ownOptions();
    if (auto credentials = credentialsOf(own.refusal, Credentials::Kind::digest, user, password, "digestauth()")) {
        own.credentials = std::move(credentials);
    }
    return *this;
}

Request& Request::content(std::string bytes, std::string type) {
    ownOptions().bodyKind = BodyKind::bytes;
    body = std::move(bytes);
    contentType = std::move(type);
    return *this;
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string encoded;
    for (const auto& [name, value] : fields) {
        appendPair(encoded, name, value);
    }
    ownOptions().bodyKind = BodyKind::form;
    body = std::move(encoded);
    contentType = "application/x-www-form-urlencoded";
    return *this;
}

Request& Request::multipart(std::vector<Part> parts) {
    Options& own = ownOptions();
    for (const Part& part : parts) {
        // A part's head is lines of its own, and libcurl does not escape every byte of them on every version.
        if (!storable(own.refusal, part.name, "a multipart part's name") ||
            !storable(own.refusal, part.filename, "a multipart part's file name") ||
            !storable(own.refusal, part.contentType, "a multipart part's type") ||
            !storable(own.refusal, part.file, "a multipart part's file path")) {
            return *this;
        }
    }
    own.bodyKind = BodyKind::multipart;
    own.parts = std::move(parts);
    body.clear();
    contentType.clear();
    return *this;
}

Request& Request::upload(const std::string& path) {
    Options& own = ownOptions();
    own.bodyKind = BodyKind::file;
    own.file = path;
    body.clear();
    return *this;
}

Request& Request::upload(BodySource source, curl_off_t length) {
    Options& own = ownOptions();
    own.bodyKind = BodyKind::source;
    own.source = std::move(source);
    own.sourceLength = length;
    body.clear();
    return *this;
}

Request& Request::onhead(HeadCallback callback) {
    ownOptions().head = std::move(callback);
    return *this;
}

Request& Request::proxy(const std::string& proxyUrl) {
    Options& own = ownOptions();
    if (proxyUrl.empty()) {
        own.proxy.reset();  // the client's, as for a request that never named one
    } else if (storable(own.refusal, proxyUrl, "proxy()")) {
        own.proxy = proxyUrl;
    }
    return *this;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the client's setter's shape
Request& Request::retries(long maximum, long firstDelayMs, long maxDelayMs) {
    ownOptions().retries = std::array<long, 3>{maximum, firstDelayMs, maxDelayMs};
    return *this;
}

Curl& Curl::basicauth(const std::string& user, const std::string& password) {
    State& s = ownState();
    s.authRefusal.clear();
    if (auto credentials = credentialsOf(s.authRefusal, Credentials::Kind::basic, user, password, "basicauth()")) {
        s.settings.credentials = std::move(*credentials);
    }
    return *this;
}

Curl& Curl::bearer(const std::string& token) {
    State& s = ownState();
    s.authRefusal.clear();
    if (auto credentials = credentialsOf(s.authRefusal, Credentials::Kind::bearer, "", token, "bearer()")) {
        s.settings.credentials = std::move(*credentials);
    }
    return *this;
}

Curl& Curl::digestauth(const std::string& user, const std::string& password) {
    State& s = ownState();
    s.authRefusal.clear();
    if (auto credentials = credentialsOf(s.authRefusal, Credentials::Kind::digest, user, password, "digestauth()")) {
        s.settings.credentials = std::move(*credentials);
    }
    return *this;
}

Curl& Curl::clearauth() {
    State& s = ownState();
    s.settings.credentials = Credentials{};
    s.authRefusal.clear();
    return *this;
}

// ==== Request head and body ==========================================================================================
// What a request is checked for before anything is sent, and the header lines and the body it goes out with.

namespace {

// RFC 9110 9.2.2's idempotent methods (names are case-sensitive): sent twice, they do what they do once.
bool idempotentMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

// A request that failed on a reused connection before any byte of an answer arrived (the server had closed it,
// or refused or never processed the stream) may not have been acted on, and an idempotent one may be sent again,
// once, within what is left of the time limit. Any other request is never sent twice.
bool worthRetrying(const Exchange& exchange, CURLcode result, bool answered) {
    if (!exchange.idempotent || answered || exchange.received || exchange.failure || exchange.retried ||
        exchange.stoppedBy != nullptr || (exchange.bodyKind == BodyKind::source && exchange.sourceStarted)) {
        return false;
    }
    if (exchange.resendRefused) {
        return true;  // libcurl found the reused connection dead, and was kept from sending the request again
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
    return curl_easy_getinfo(exchange.handle.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

// An HTTP method is a token (RFC 9110 5.6.2).
bool isToken(std::string_view text) {
    constexpr std::string_view allowed = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               allowed.find(c) != std::string_view::npos;
    });
}

// "scheme://host:port" of a URL, lower case, the port always given; "" where libcurl cannot parse it.
std::string originOf(const std::string& url) {
    std::string origin;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return origin;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = std::string(scheme) + "://" + host + ":" + port;
        std::transform(origin.begin(), origin.end(), origin.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

void amendProxyAndRetries(Settings& amended, const RequestOptions& own) {
    amended.proxy = own.proxy.value_or(amended.proxy);
    if (own.retries) {
        amended.retryMaximum = (*own.retries)[0];
        amended.retryFirstDelayMs = (*own.retries)[1];
        amended.retryMaxDelayMs = (*own.retries)[2];
    }
}

// Whether a request's lines name an Idempotency-Key: one of its own, or the client's where it does not leave
// theirs out.
bool sendsIdempotencyKey(const RequestOptions* own, bool clientSends) {
    if (own == nullptr) {
        return clientSends;
    }
    bool edited = false;
    for (const HeaderEdit& edit : own->headers) {
        if (equalsNoCase(edit.name, "idempotency-key")) {
            if (!edit.remove) {
                return true;
            }
            edited = true;
        }
    }
    return clientSends && !edited;
}

bool isCredentialLine(std::string_view line) {
    const std::string_view name = line.substr(0, line.find(':'));
    return equalsNoCase(name, "authorization") || equalsNoCase(name, "cookie") ||
           equalsNoCase(name, "proxy-authorization");
}

// Appends already encoded name=value pairs to a URL's query, before any fragment.
void appendQuery(std::string& url, std::string_view pairs) {
    const size_t fragment = std::min(url.find('#'), url.size());
    const size_t question = url.find('?');
    std::string joined;
    joined.reserve(pairs.size() + 1);
    if (question == std::string::npos || question > fragment) {
        joined += '?';
    } else if (fragment > question + 1 && url[fragment - 1] != '&') {
        joined += '&';
    }
    joined += pairs;
    url.insert(fragment, joined);
}

std::string base64(std::string_view bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < left ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        }
        for (size_t j = 0; j < 4; ++j) {
            out += j <= left ? alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
        }
    }
    return out;
}

std::string authorizationLine(const Credentials& credentials) {
    if (credentials.kind == Credentials::Kind::bearer) {
        return "Authorization: Bearer " + credentials.secret;
    }
    return "Authorization: Basic " + base64(credentials.user + ":" + credentials.secret);
}

// Why a file cannot be read as a body, or "" where it can; it is opened and closed again, as a permission check
// says nothing true of root. A directory opens, and reads as nothing.
std::string unreadable(std::FILE* file) {
    struct stat status {};
    if (file == nullptr || ::fstat(::fileno(file), &status) != 0) {
        return std::generic_category().message(errno);
    }
    return S_ISDIR(status.st_mode) ? std::generic_category().message(EISDIR) : "";
}

std::string unreadable(const std::string& path) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): owned by the unique_ptr from here on
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    return unreadable(file.get());
}

}  // namespace

// A request's own body: the form encoded, the file opened, every file of a multipart body readable; false, with
// the outcome, where one cannot be.
bool Curl::State::admitBody(Exchange& exchange, Outcome& outcome) {
    const RequestOptions& own = *exchange.own;
    exchange.bodyKind = own.bodyKind;
    switch (own.bodyKind) {
    case BodyKind::bytes:
    case BodyKind::source:
    case BodyKind::form:  // encoded by form(), in the request's body, which the exchange views
        break;
    case BodyKind::multipart:
        for (const Part& part : own.parts) {
            if (part.file.empty()) {
                continue;
            }
            const std::string why = unreadable(part.file);
            if (!why.empty()) {
                outcome.code = CURLE_READ_ERROR;
                outcome.error = errorLine(("the file of multipart part \"" + part.name + "\" cannot be read (" + why +
                                           "): " + part.file + "; nothing was sent")
                                              .c_str());
                return false;
            }
        }
        break;
    case BodyKind::file: {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): owned by the unique_ptr from here on
        exchange.uploadFile.reset(std::fopen(own.file.c_str(), "rb"));
        const std::string why = unreadable(exchange.uploadFile.get());
        struct stat status {};
        if (!why.empty() || ::fstat(::fileno(exchange.uploadFile.get()), &status) != 0) {
            outcome.code = CURLE_READ_ERROR;
            outcome.error = errorLine(
                ("the file to upload cannot be read (" + why + "): " + own.file + "; nothing was sent").c_str());
            return false;
        }
        // A pipe or a device has no size: its bytes go chunked.
        exchange.uploadSize = S_ISREG(status.st_mode) ? static_cast<curl_off_t>(status.st_size) : -1;
        break;
    }
    }
    return true;
}

namespace {

// What a request's own settings change in its copy of the client's.
void amend(Settings& amended, const RequestOptions& own) {
    amended.timeoutMs = own.timeoutMs.value_or(amended.timeoutMs);
    amended.connectTimeoutMs = own.connectTimeoutMs.value_or(amended.connectTimeoutMs);
    if (own.stall) {
        amended.stallBytesPerSecond = own.stall->first;
        amended.stallSeconds = own.stall->second;
    }
    amended.redirectLimit = own.redirectLimit.value_or(amended.redirectLimit);
    if (own.credentials) {
        amended.credentials = *own.credentials;
    }
    amended.decompress = own.decompress.value_or(amended.decompress);
    amended.maxBodySize = own.maxBodySize.value_or(amended.maxBodySize);
    amendProxyAndRetries(amended, own);
}

}  // namespace

bool Curl::State::admit(Exchange& exchange, Outcome& outcome) {
    const RequestOptions* own = exchange.own;
    const std::string* const refusals[] = {
        &headerRefusal,   &agentRefusal, &caFileRefusal, &authRefusal,   &identityRefusal,
        &caBundleRefusal, &pinRefusal,   &proxyRefusal,  &cookieRefusal, own != nullptr ? &own->refusal : &authRefusal};
    for (const std::string* refusal : refusals) {
        if (!refusal->empty()) {
            outcome.code = CURLE_BAD_FUNCTION_ARGUMENT;
            outcome.error = *refusal;
            return false;
        }
    }
    exchange.settings = &settings;
    if (own != nullptr && own->amendsSettings()) {
        // The client's settings, copied and amended: one value either way.
        exchange.ownSettings = settings;
        amend(exchange.ownSettings, *own);
        exchange.settings = &exchange.ownSettings;
    }
    if (!isToken(exchange.method)) {
        // Never the text itself: it may hold bytes a log must not see.
        outcome.code = CURLE_BAD_FUNCTION_ARGUMENT;
        outcome.error = "the method is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)";
        return false;
    }
    if (const char* byte = unsafeByte(exchange.url)) {
        outcome.code = CURLE_URL_MALFORMAT;
        outcome.error = std::string("the URL holds a ") + byte + " byte";
        return false;
    }
    if (const char* byte = unsafeByte(exchange.contentType)) {
        // libcurl sends the type as it is: a CR or LF would add request lines of the caller's choosing.
        outcome.code = CURLE_BAD_FUNCTION_ARGUMENT;
        outcome.error = std::string("the content type holds ") + byte + "; nothing was sent";
        return false;
    }
    if (own != nullptr && !own->query.empty()) {
        appendQuery(exchange.url, own->query);
    }
    if (exchange.settings->redirectLimit > 0) {
        exchange.origin = originOf(exchange.url);
    }
    exchange.redirectsLeft = exchange.settings->redirectLimit;
    const std::string_view method = exchange.method;
    if (own != nullptr && !admitBody(exchange, outcome)) {
        return false;
    }
    // HEAD never carries a body: its answer has none to read either.
    exchange.sendsBody = method != "HEAD" && (!exchange.body.empty() || exchange.bodyKind != BodyKind::bytes ||
                                              method == "POST" || method == "PUT" || method == "PATCH");
    exchange.progress = progress ? &progress : nullptr;
    exchange.idempotent = idempotentMethod(method) || sendsIdempotencyKey(own, idempotencyKey);
    exchange.answered = &answered;
    exchange.head = own != nullptr && own->head ? &own->head : nullptr;
    return true;
}

// A list of header lines of the request's own: the client's (without credentials where this hop leaves their
// origin, without those the request names), the request's own lines, the credentials' Authorization line, then
// the content type of a body. Left empty where the client's own list serves as it is.

namespace {

// A header list being built: lines appended at its tail, the list owned by the exchange it is for.
class LineList {
public:
    explicit LineList(std::unique_ptr<curl_slist, ListRelease>& into) : list_(into) {}
    // False once a line could not be stored; later lines are then not even tried.
    bool add(const std::string& line) {
        if (!stored_) {
            return false;
        }
        curl_slist* appended = curl_slist_append(tail_, line.c_str());
        if (appended == nullptr) {
            stored_ = false;
        } else if (tail_ == nullptr) {
            list_.reset(appended);
            tail_ = appended;
        } else {
            tail_ = tail_->next;
        }
        return stored_;
    }
    [[nodiscard]] bool stored() const { return stored_; }

private:
    std::unique_ptr<curl_slist, ListRelease>& list_;
    curl_slist* tail_ = nullptr;
    bool stored_ = true;
};

bool named(std::string_view line, std::string_view name) {
    return sameName(line.substr(0, line.find(':')), name);
}

// A Cookie line's value joins the others for libcurl's one line, as RFC 6265 5.4 asks: one Cookie line.
void addCookieText(std::string& text, std::string_view value) {
    value = trimmed(value);
    if (!value.empty()) {
        text.append(text.empty() ? "" : "; ").append(value);
    }
}

// With a jar, the caller's Cookie lines go into libcurl's own line (see setCookies) instead of the list.
bool movedToCookieText(std::string* cookieText, std::string_view line) {
    if (cookieText == nullptr || !named(line, "cookie")) {
        return false;
    }
    addCookieText(*cookieText, line.substr(std::min(line.find(':') + 1, line.size())));
    return true;
}

bool editNames(const RequestOptions* own, std::string_view line) {
    return own != nullptr && std::any_of(own->headers.begin(), own->headers.end(),
                                         [&](const HeaderEdit& edit) { return named(line, edit.name); });
}

// A request's own lines. libcurl leaves out its own line of a name given as "name:", and sends "name;" as
// "name:" with no value.
void addEdits(LineList& lines, const RequestOptions& own, bool foreign, std::string* cookieText) {
    for (const HeaderEdit& edit : own.headers) {
        if (cookieText != nullptr && !foreign && named(edit.name, "cookie")) {
            if (!edit.remove) {
                addCookieText(*cookieText, edit.value);
            }
        } else if (!(foreign && isCredentialLine(edit.name))) {
            lines.add(edit.remove          ? edit.name + ":"
                      : edit.value.empty() ? edit.name + ";"
                                           : edit.name + ": " + edit.value);
        }
    }
}

// "Content-Type:" keeps libcurl's form type off a body whose type the caller did not name (a multipart body's
// comes from libcurl, with its boundary); "Expect:" sends the body at once instead of waiting a second for a 100
// Continue.
void addBodyLines(LineList& lines, const Exchange& exchange) {
    if (exchange.bodyKind != BodyKind::multipart) {
        lines.add("Content-Type:" + (exchange.contentType.empty() ? "" : " " + std::string(exchange.contentType)));
    }
    lines.add("Expect:");
}

}  // namespace

CURLcode Curl::State::buildLines(Exchange& exchange, std::string& error) const {
    exchange.lines.reset();
    exchange.ownLines = false;
    exchange.cookieText.clear();
    const RequestOptions* own = exchange.own != nullptr && !exchange.own->headers.empty() ? exchange.own : nullptr;
    const Credentials& credentials = exchange.settings->credentials;
    const bool authLine = credentials.kind == Credentials::Kind::basic || credentials.kind == Credentials::Kind::bearer;
    // A hop whose origin cannot be told is taken for a foreign one.
    const bool foreign = exchange.redirects > 0 &&
                         (headerList || own != nullptr || credentials.kind != Credentials::Kind::none) &&
                         (exchange.origin.empty() || originOf(exchange.url) != exchange.origin);
    exchange.foreignHop = foreign;
    // With a jar, a Cookie line of the caller's goes into libcurl's own line instead.
    std::string* const cookieText = cookieTextOf(exchange);
    if (!exchange.sendsBody && !foreign && own == nullptr && !authLine && !movesCookieLines()) {
        return CURLE_OK;
    }
    LineList lines(exchange.lines);
    for (const curl_slist* line = headerList.get(); line != nullptr; line = line->next) {
        const bool dropped = (foreign && isCredentialLine(line->data)) || editNames(own, line->data) ||
                             (authLine && named(line->data, "authorization")) ||
                             movedToCookieText(cookieText, line->data);  // kept, but not in the list
        if (!dropped) {
            lines.add(line->data);
        }
    }
    if (own != nullptr) {
        addEdits(lines, *own, foreign, cookieText);
    }
    if (authLine && !foreign && !editNames(own, "authorization")) {
        lines.add(authorizationLine(credentials));
    }
    if (exchange.sendsBody) {
        addBodyLines(lines, exchange);
    }
    if (!lines.stored()) {
        error = "curl_slist_append() could not store a header line";
        return CURLE_OUT_OF_MEMORY;
    }
    // The client's own lines were looked at by header(); the request's own, its credentials' and its content type
    // are looked at here, before anything is sent.
    if (const std::size_t limit = libcurlFeatures().requestFieldPartLimit; limit > 0) {
        for (const curl_slist* line = exchange.lines.get(); line != nullptr; line = line->next) {
            if (overFieldLimit(line->data, limit)) {
                error = "a header line is longer than the " + std::to_string(limit) +
                        " bytes libcurl sends; nothing was sent";
                return CURLE_BAD_FUNCTION_ARGUMENT;
            }
        }
    }
    exchange.ownLines = true;  // even empty: credentials may have been the client's only lines
    return CURLE_OK;
}

// ==== Transfer: the hops =============================================================================================
// The options each hop's easy handle is given, and a request's way through redirects, resends and retries to the end of
// its last transfer.

CURLcode Curl::State::applySettings(Exchange& exchange, std::string& error) {
    OptionSetter set(exchange.handle.get());
    setRequest(set, exchange);
    setLimits(set, exchange);
    setTrust(set, exchange);
    setConnection(set, exchange);
    setCallbacks(set, exchange);
    setCookies(set, exchange);
    setProxy(set, exchange);
    if (set.result() != CURLE_OK) {
        const curl_easyoption* option = curl_easy_option_by_id(set.refused());
        error = std::string("libcurl refused CURLOPT_") + (option != nullptr ? option->name : "?") + ": " +
                curl_easy_strerror(set.result());
    }
    return set.result();
}

// What is sent: the URL, the header lines, the method and the body.
void Curl::State::setRequest(OptionSetter& set, Exchange& exchange) const {
    set(CURLOPT_ERRORBUFFER, exchange.errorBuffer);
    // libcurl would otherwise save and restore SIGPIPE's disposition around each transfer, process-wide; its
    // threaded resolver needs no signals and it sends with MSG_NOSIGNAL.
    set(CURLOPT_NOSIGNAL, 1L);
    // URLs may come from outside: nothing but HTTP may be reached through this client.
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_URL, exchange.url.c_str());
    if (exchange.ownLines) {
        set(CURLOPT_HTTPHEADER, exchange.lines.get());
    } else if (headerList) {
        set(CURLOPT_HTTPHEADER, headerList.get());
    }
    if (exchange.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (exchange.method != "POST" && (exchange.method != "GET" || exchange.sendsBody)) {
        // A body alone would make libcurl send a POST.
        set(CURLOPT_CUSTOMREQUEST, std::string(exchange.method).c_str());
    }
    if (exchange.sendsBody) {
        setBody(set, exchange);
    }
    if (!agent.empty()) {
        set(CURLOPT_USERAGENT, agent.c_str());
    }
    if (exchange.settings->decompress) {
        set(CURLOPT_ACCEPT_ENCODING, "");  // "": every encoding this libcurl was built to decode
    }
    const Credentials& credentials = exchange.settings->credentials;
    if (credentials.kind == Credentials::Kind::digest && !exchange.foreignHop) {
        set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
        set(CURLOPT_USERNAME, credentials.user.c_str());
        set(CURLOPT_PASSWORD, credentials.secret.c_str());
    }
}

void Curl::State::setBody(OptionSetter& set, Exchange& exchange) {
    switch (exchange.bodyKind) {
    case BodyKind::bytes:
    case BodyKind::form:
        // From the caller's bytes, which outlive the call: libcurl copies nothing.
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        set(CURLOPT_POSTFIELDS, exchange.body.empty() ? "" : exchange.body.data());
        break;
    case BodyKind::multipart: set(CURLOPT_MIMEPOST, exchange.mime.get()); break;
    case BodyKind::file:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_READFUNCTION, fileReadCallback);
        set(CURLOPT_READDATA, static_cast<void*>(&exchange));
        set(CURLOPT_SEEKFUNCTION, fileSeekCallback);
        set(CURLOPT_SEEKDATA, static_cast<void*>(&exchange));
        set(CURLOPT_POSTFIELDSIZE_LARGE, exchange.uploadSize);
        break;
    case BodyKind::source:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_READFUNCTION, sourceReadCallback);
        set(CURLOPT_READDATA, static_cast<void*>(&exchange));
        set(CURLOPT_POSTFIELDSIZE_LARGE, exchange.own->sourceLength);
        break;
    }
}

// A multipart body for this hop's handle: libcurl's mime structure belongs to one easy handle.
CURLcode Curl::State::buildMime(Exchange& exchange, std::string& error) {
    exchange.mime.reset();
    if (!exchange.sendsBody || exchange.bodyKind != BodyKind::multipart) {
        return CURLE_OK;
    }
    exchange.mime.reset(curl_mime_init(exchange.handle.get()));
    CURLcode result = exchange.mime ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    for (auto part = exchange.own->parts.begin(); result == CURLE_OK && part != exchange.own->parts.end(); ++part) {
        curl_mimepart* added = curl_mime_addpart(exchange.mime.get());
        if (added == nullptr) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        result = curl_mime_name(added, part->name.c_str());
        if (result == CURLE_OK) {
            result = part->file.empty() ? curl_mime_data(added, part->data.data(), part->data.size())
                                        : curl_mime_filedata(added, part->file.c_str());
        }
        if (result == CURLE_OK && !part->filename.empty()) {
            result = curl_mime_filename(added, part->filename.c_str());
        }
        if (result == CURLE_OK && !part->contentType.empty()) {
            result = curl_mime_type(added, part->contentType.c_str());
        }
    }
    if (result != CURLE_OK) {
        error = std::string("the multipart body could not be built: ") + curl_easy_strerror(result);
    }
    return result;
}

void Curl::State::setLimits(OptionSetter& set, const Exchange& exchange) {
    const Settings& limits = *exchange.settings;
    if (limits.timeoutMs > 0) {
        // The first hop has the whole limit; redirects and a retry get what is left of it.
        const auto now = std::chrono::steady_clock::now();
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - exchange.started.value_or(now));
        set(CURLOPT_TIMEOUT_MS, std::max(1L, limits.timeoutMs - static_cast<long>(spent.count())));
    }
    if (limits.connectTimeoutMs > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    }
}

// Which certificates a TLS hop is verified against, if at all.
void Curl::State::setTrust(OptionSetter& set, const Exchange& exchange) {
    if (skipSslVerify) {
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!caFile.empty() && exchange.caFileUsable) {
        set(CURLOPT_CAINFO, caFile.c_str());
    }
    if (!caFile.empty() || !trustFile.empty()) {
        // A CA file of the caller's replaces the system's trust, its CA directory included; and libcurl caches the
        // parsed bundle only when no CA directory is set.
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    const bool ownBundle = !caBundlePem.empty() && exchange.overTls && !skipSslVerify;
#if defined(OSTREL_WITH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
    if (!trustDirectory.empty() && exchange.overTls && !skipSslVerify && !ownBundle) {
        set(CURLOPT_SSL_CTX_FUNCTION, addCaDirectory);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory.data()));
    }
#endif
    if (ownBundle) {
        // libcurl loads no CA file and keeps its cache as it was (the pool's handle may hold the system's bundle
        // for the next client); the bundle's certificates alone verify.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
        if (libcurlFeatures().caCache) {
            set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }
#endif
        [[maybe_unused]] const bool parsed = caBundleParsed();
#if defined(OSTREL_WITH_OPENSSL)
        if (parsed) {
            set(CURLOPT_SSL_CTX_FUNCTION, useCaBundle);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(caBundleStore->store.get()));
        }
#endif
#if LIBCURL_VERSION_NUM >= 0x074d00
        if (!parsed) {  // libcurl parses it at each handshake
            curl_blob blob{caBundlePem.data(), caBundlePem.size(), CURL_BLOB_NOCOPY};
            set(CURLOPT_CAINFO_BLOB, &blob);
        }
#endif
    }
    if (minimumTls > 0) {
        set(CURLOPT_SSLVERSION, minimumTls);
    }
    if (!pinnedKeys.empty()) {
        set(CURLOPT_PINNEDPUBLICKEY, pinnedKeys.c_str());
    }
    if (!identityCertificate.empty() && exchange.overTls) {
        presentIdentity(set);
    }
}

// The client certificate and key of clientcert() or clientcertpem().
void Curl::State::presentIdentity(OptionSetter& set) {
    if (identityInMemory) {
        curl_blob certificate{identityCertificate.data(), identityCertificate.size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_SSLCERT_BLOB, &certificate);
        set(CURLOPT_SSLCERTTYPE, "PEM");
        // A key inside the certificate's text is read from that text again: libcurl 7.74 would read on where
        // the certificates ended, and find nothing.
        std::string& keyText = identityKey.empty() ? identityCertificate : identityKey;
        curl_blob key{keyText.data(), keyText.size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_SSLKEY_BLOB, &key);
        set(CURLOPT_SSLKEYTYPE, "PEM");
    } else {
        set(CURLOPT_SSLCERT, identityCertificate.c_str());
        if (!identityKey.empty()) {
            set(CURLOPT_SSLKEY, identityKey.c_str());
        }
    }
    // Even "": without a password of its own, OpenSSL would ask for one on the terminal.
    set(CURLOPT_KEYPASSWD, identityPassword.c_str());
}

// The HTTP version, and whether the connection is a new one and is kept afterwards.
void Curl::State::setConnection(OptionSetter& set, Exchange& exchange) {
    const bool overTls = exchange.overTls;
    // A libcurl without HTTP/3 falls back to its default for http3 (7.74 would accept it and then fail an http://
    // get); http3_only asks for no fallback, so libcurl's refusal stands.
    const bool fallBack = httpVersion == http_version::http3 && !libcurlFeatures().http3;
    if (static_cast<std::int32_t>(httpVersion) > 0 && !fallBack) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
    }
    // libcurl 7.88 fails every get after the first on a kept cleartext prior-knowledge HTTP/2 connection, and
    // keeps the broken connection: there that mode gets a connection of its own each time.
    // Without the pre-request callback (libcurl before 7.80) nothing stops libcurl from sending a request again on
    // a new connection when a reused one dies: a request that may not be sent twice gets a connection of its own,
    // which libcurl never retries.
    const bool unkeptPriorKnowledge = !overTls && httpVersion == http_version::http2_prior_knowledge &&
                                      libcurlFeatures().breaksKeptPriorKnowledge;
    const bool reuse = reusesConnections();
    const bool ownConnection = !reuse || exchange.freshConnection || unkeptPriorKnowledge ||
                               (!exchange.idempotent && !libcurlFeatures().prerequest);
    if (ownConnection) {
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!reuse || unkeptPriorKnowledge) {
        // Each get on its own: a new connection, a full handshake, a fresh name lookup.
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else {
        // Connections stay in the multi handle (without keep-alive, in the call's share handle); TLS sessions
        // survive a reconnect through the share handle.
        set(CURLOPT_SHARE, keepConnections ? sessions.get() : callShare.get());
        set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }
#if LIBCURL_VERSION_NUM >= 0x075000
    // Without keep-alive too: from libcurl 8.4 a stream that an HTTP/2 GOAWAY says was never processed is sent
    // again by libcurl itself, up to five times, each on a new connection.
    if (libcurlFeatures().prerequest) {
        set(CURLOPT_PREREQFUNCTION, prerequestCallback);
        set(CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
    }
#endif
    // A new connection looks the name up afresh, keep-alive or not; a reused one needs no lookup.
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // Without it libcurl waits for a hung name lookup's thread, past the time limit.
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    if (mayUseHttp2(exchange.overTls)) {
        set(CURLOPT_BUFFERSIZE, http2BufferSize);
    }
}

// Which proxy, if any, and its credentials; nothing when none of the proxy setters was used, so libcurl reads the
// environment as it always has.
void Curl::State::setProxy(OptionSetter& set, const Exchange& exchange) const {
    const std::string& url = exchange.settings->proxy;
    if (!url.empty()) {
        set(CURLOPT_PROXY, url.c_str());
        if (startsWithNoCase(url, "https:")) {
            // The proxy's certificate is checked as a server's would be.
            if (!caFile.empty()) {
                set(CURLOPT_PROXY_CAINFO, caFile.c_str());
            }
            if (skipSslVerify) {
                set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
                set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
            }
        }
    } else if (!proxyFromEnvironment) {
        set(CURLOPT_PROXY, "");  // libcurl then reads none of the proxy variables
    }
    if (!noProxy.empty()) {
        set(CURLOPT_NOPROXY, noProxy.c_str());
    }
    if (!proxyUser.empty() || !proxyPassword.empty()) {
        // Basic, sent with the first request: libcurl answering a 407 would send the request a second time.
        set(CURLOPT_PROXYUSERNAME, proxyUser.c_str());
        set(CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    }
}

// Where what arrives goes, and the progress reports.
void Curl::State::setCallbacks(OptionSetter& set, Exchange& exchange) {
    if (exchange.progress != nullptr) {
        set(CURLOPT_XFERINFOFUNCTION, progressCallback);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    set(CURLOPT_WRITEFUNCTION, bodyCallback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    set(CURLOPT_HEADERFUNCTION, headerCallback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
}

// The client's cookie jar, where it has one: the engine runs on this handle (an empty cookie file name turns it on
// without reading a file), and the caller's own Cookie line goes in libcurl's line, after the jar's cookies.
void Curl::State::setCookies(OptionSetter& set, const Exchange& exchange) const {
    if (!jar) {
        return;
    }
    set(CURLOPT_SHARE, jar.get());  // in place of the sessions' share: an easy handle takes one
    set(CURLOPT_COOKIEFILE, "");
    if (!exchange.cookieText.empty()) {
        set(CURLOPT_COOKIE, exchange.cookieText.c_str());
    }
}

CURLcode Curl::State::startHop(Exchange& exchange, std::string& error, bool inBatch) {
    // Only a hop over TLS reads the CA file (a TLS proxy's own store is never cached), so only such a hop looks
    // whether it changed on disk.
    exchange.overTls = startsWithNoCase(exchange.url, "https:");
    if (!inBatch) {
        adoptPooled();
    }
    const FileStamp fileNow = exchange.overTls ? stampOf(trustFile) : trustStamp;
    exchange.caFileUsable = true;
    if (exchange.overTls && !caFile.empty()) {
        // libcurl would wait for a FIFO's writer, or read a device, past any time limit.
        const FileStamp own = caFile == trustFile ? fileNow : stampOf(caFile);
        exchange.caFileUsable = !own.present || own.regular ||
                                own.directory;  // libcurl refuses a directory itself, at once
        if (!exchange.caFileUsable && !skipSslVerify) {
            error = errorLine(("error setting certificate file: " + caFile).c_str());  // libcurl's words
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    if (exchange.overTls && !skipSslVerify && !caBundlePem.empty()) {
        if (caBundleBroken) {
            error = "cabundle() was given no certificate that parses; cabundle() or cainfo() lifts it";
            return CURLE_SSL_CACERT_BADFILE;
        }
        if (!caBundleParsed() && LIBCURL_VERSION_NUM < 0x074d00) {
            error = "cabundle() needs OpenSSL, or libcurl 7.77 or later";
            return CURLE_NOT_BUILT_IN;
        }
    }
    if (const char* failure = inBatch ? nullptr : prepareKept(fileNow)) {
        error = failure;
        return CURLE_FAILED_INIT;
    }
    // One easy handle per transfer: nothing of an earlier one's state can reach this one.
    exchange.handle.reset(curl_easy_init());
    if (!exchange.handle) {
        error = "curl_easy_init() gave no handle";
        return CURLE_FAILED_INIT;
    }
    ++exchange.hopTries;
    if (exchange.overTls && !skipSslVerify && caBundlePem.empty()) {
        // Only a verifying TLS hop makes libcurl load (and cache) a CA file: the stamps follow those alone (one
        // verified by cabundle() loads none).
        noteTrust(exchange.handle.get(), fileNow);
    }
    exchange.resetHop();
    if (exchange.uploadFile) {
        std::rewind(exchange.uploadFile.get());  // a redirect that keeps the body sends it whole again
    }
    CURLcode result = buildLines(exchange, error);
    if (result == CURLE_OK) {
        result = buildMime(exchange, error);
    }
    if (result == CURLE_OK) {
        result = applySettings(exchange, error);
    }
    if (!exchange.started) {
        exchange.started = std::chrono::steady_clock::now();  // the whole limit counts from here
    }
    return result;
}

bool Curl::State::nextHop(Exchange& exchange, CURLcode result, Outcome& outcome) const {
    return hopOutcome(exchange, result, outcome) || retryLater(exchange, outcome);
}

// retries(): a finished request's outcome that is worth another try makes it the next hop, not before the wait.
bool Curl::State::retryLater(Exchange& exchange, Outcome& outcome) {
    if (exchange.settings->retryMaximum <= 0) {
        return false;
    }
    const bool answered = outcome.code == CURLE_OK && retriedStatus(outcome.status);
    if (!answered && (outcome.code == CURLE_OK || !failedToConnect(exchange, outcome.code))) {
        return false;
    }
    const std::optional<std::chrono::milliseconds> wait = retryDelay(exchange, answered);
    if (!wait) {
        return false;
    }
    ++exchange.retriesTaken;
    exchange.notBefore = std::chrono::steady_clock::now() + *wait;
    exchange.bodyOut.clear();
    if (exchange.fields != nullptr) {
        *exchange.fields = Headers();
    }
    outcome = Outcome{};
    return true;
}

bool Curl::State::restTick(Exchange& exchange) {
    if (exchange.progress == nullptr) {
        return true;
    }
    const Progress& last = exchange.lastProgress;
    return progressCallback(&exchange, last.expected, last.received, last.toSend, last.sent) == 0;
}

bool Curl::State::rest(Exchange& exchange, Outcome& outcome) {
    using std::chrono::milliseconds;
    auto nextReport = std::chrono::steady_clock::now() + reportInterval;
    for (;;) {
        if (cancelRequested.load()) {
            outcome.code = CURLE_ABORTED_BY_CALLBACK;
            outcome.error = "cancelled by cancel()";
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= *exchange.notBefore) {
            return true;
        }
        if (now >= nextReport) {
            nextReport += reportInterval;
            if (!restTick(exchange)) {
                outcome.code = CURLE_ABORTED_BY_CALLBACK;
                outcome.error = exchange.stoppedBy != nullptr ? exchange.stoppedBy : "";
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<milliseconds>(std::min(*exchange.notBefore, nextReport) - now);
        pollfd wake{wakeFd.load(), POLLIN, 0};
        const int waitMs = static_cast<int>(std::clamp<milliseconds::rep>(left.count() + 1, 0, 1000));
        if (::poll(&wake, wake.fd >= 0 ? 1 : 0, waitMs) > 0 && (wake.revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            static_cast<void>(::read(wake.fd, &count, sizeof(count)));
        }
    }
}

bool Curl::State::hopOutcome(Exchange& exchange, CURLcode result, Outcome& outcome) const {
    CURL* handle = exchange.handle.get();
    curl_off_t micros = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros);
    exchange.totalMicros += micros;
    if (reusesConnections() && result != CURLE_OK && worthRetrying(exchange, result, answeredOn(exchange)) &&
        timeLeft(exchange)) {
        exchange.retried = exchange.freshConnection = true;
        return true;
    }
    exchange.freshConnection = false;
    outcome.code = result;
    outcome.status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (exchange.lengthConflict) {
        outcome.code = CURLE_WEIRD_SERVER_REPLY;
        outcome.error = "the response gave differing Content-Length values";
        return false;
    }
    if (exchange.resendRefused && !exchange.retried) {
        outcome.code = CURLE_GOT_NOTHING;
        outcome.error = "the reused connection closed before an answer arrived; the " + std::string(exchange.method) +
                        (exchange.idempotent ? " was not sent again"
                                             : " may have been acted on and was not sent again");
        return false;
    }
    if (exchange.stoppedBy != nullptr) {
        outcome.error = exchange.stoppedBy;
        if (exchange.stopCode != CURLE_OK) {
            outcome.code = exchange.stopCode;
        }
        return false;
    }
    if (result != CURLE_OK) {
        outcome.error = errorLine(exchange.errorBuffer);
        if (outcome.error.empty()) {
            outcome.error = errorLine(curl_easy_strerror(result));
        }
        return false;
    }
    if (exchange.progress != nullptr) {
        // The last word on a finished transfer, whatever libcurl last reported.
        Progress last;
        curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &last.received);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &last.expected);
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &last.sent);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &last.toSend);
        last.expected = std::max<curl_off_t>(last.expected, 0);
        last.toSend = std::max<curl_off_t>(last.toSend, 0);
        progressCallback(&exchange, last.expected, last.received, last.toSend, last.sent);
    }
    return followRedirect(exchange, outcome);
}

// A finished hop that is a redirect to follow becomes the next hop: true where the exchange goes on.
bool Curl::State::followRedirect(Exchange& exchange, Outcome& outcome) {
    CURL* handle = exchange.handle.get();
    const char* location = nullptr;
    if (exchange.settings->redirectLimit <= 0 || !isRedirect(outcome.status) ||
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
        return false;
    }
    if (exchange.redirectsLeft <= 0) {
        outcome.code = CURLE_TOO_MANY_REDIRECTS;
        outcome.error = "Maximum (" + std::to_string(exchange.settings->redirectLimit) + ") redirects followed";
        return false;
    }
    const std::string target = location;
    if (!followable(target)) {
        outcome.code = CURLE_UNSUPPORTED_PROTOCOL;
        outcome.error = "a redirect to a scheme other than http or https was refused";
        return false;
    }
    // 301 and 302 turn a POST into a GET, as every browser does; 303 asks for a GET of the new URL.
    const std::string_view method = exchange.method;
    if ((outcome.status == 303 && method != "HEAD") ||
        ((outcome.status == 301 || outcome.status == 302) && method == "POST")) {
        exchange.method = "GET";
        exchange.body = {};
        exchange.contentType = {};
        exchange.sendsBody = false;
        exchange.bodyKind = BodyKind::bytes;
    }
    if (exchange.sendsBody && exchange.bodyKind == BodyKind::source && exchange.sourceStarted) {
        outcome.code = CURLE_SEND_FAIL_REWIND;
        outcome.error = "the redirect keeps the body, which its source cannot give again";
        return false;
    }
    exchange.url = target;
    exchange.bodyOut.clear();
    if (exchange.fields != nullptr) {
        *exchange.fields = Headers();  // the next hop's answer, or none, is the one told
    }
    --exchange.redirectsLeft;
    ++exchange.redirects;
    exchange.hopTries = 0;
    return true;
}

bool Curl::State::answeredOn(const Exchange& exchange) const {
    long port = exchange.localPort;
    if (port == 0) {
        curl_easy_getinfo(exchange.handle.get(), CURLINFO_LOCAL_PORT, &port);
    }
    return answered.has(port);
}

bool Curl::State::timeLeft(const Exchange& exchange) {
    if (exchange.settings->timeoutMs <= 0 || !exchange.started) {
        return true;
    }
    return std::chrono::steady_clock::now() - *exchange.started <
           std::chrono::milliseconds(exchange.settings->timeoutMs);
}

namespace {

// The local port of the connection a transfer uses, where known.
long localPortOf(const Exchange& exchange) {
    long port = exchange.localPort;
    if (port == 0) {
        curl_easy_getinfo(exchange.handle.get(), CURLINFO_LOCAL_PORT, &port);
    }
    return port;
}

// The socket a transfer stopped by the library used, found by its local port, is not to serve again.
void retireConnectionOf(std::vector<KeptSocket>& kept, const Exchange& exchange) {
    const long port = localPortOf(exchange);
    for (KeptSocket& socket : kept) {
        if (port != 0 && localPortOf(socket.socket) == port) {
            socket.retire = true;
        }
    }
}

}  // namespace

// Whether the one transfer in the multi handle is done, with its result.
bool Curl::State::doneAlone(CURL* handle, CURLcode& result) const {
    bool done = false;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): CURLMsg's data is a C union
            result = message->data.result;
            done = true;
        }
    }
    return done;
}

// The tick's verdict on a transfer: true where it is to stop. A stall leaves its connection unfit to serve again.
bool Curl::State::stoppedByTick(Exchange& exchange) {
    if (tick(exchange)) {
        return false;
    }
    if (reusesConnections() && exchange.stopCode == CURLE_OPERATION_TIMEDOUT) {
        retireConnectionOf(keptSockets, exchange);
    }
    return true;
}

// Notes the connection a transfer that ended leaves kept, with keep-alive.
void Curl::State::noteConnection(const Exchange& exchange, CURLcode result) {
    if (!reusesConnections()) {
        return;
    }
    try {
        keepSocketOf(exchange, result == CURLE_OPERATION_TIMEDOUT);
    } catch (...) {
        // Unwatched, the connection is still libcurl's to check.
    }
}

// Runs one transfer to its end on the calling thread, and takes the handle out of the multi handle again.
CURLcode Curl::State::perform(Exchange& exchange) {
    CURL* handle = exchange.handle.get();
    CURLMcode code = curl_multi_add_handle(multi.get(), handle);
    if (code != CURLM_OK) {
        return fromMultiCode(code);
    }
    soleExchange = &exchange;
    CURLcode result = CURLE_OK;
    auto nextTick = std::chrono::steady_clock::now() + reportInterval;
    for (;;) {
        code = pump(waitMs(nextTick));
        if (code != CURLM_OK) {
            result = fromMultiCode(code);
            break;
        }
        if (doneAlone(handle, result)) {
            break;
        }
        if (cancelRequested.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            exchange.stoppedBy = "cancelled by cancel()";
            break;
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            nextTick += reportInterval;
            if (stoppedByTick(exchange)) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
    }
    noteConnection(exchange, result);  // while the handle still knows its multi handle's connections
    curl_multi_remove_handle(multi.get(), handle);
    soleExchange = nullptr;
    return result;
}

namespace {

// Why a call is refused while another runs on the same client (from one of its callbacks, or beside a batch
// begun by start()).
constexpr const char* busyText = "another call is running on this client; a call may not start until it ends";

// Marks a client busy for as long as a call runs.
class Engagement {
public:
    explicit Engagement(bool& flag) : flag_(flag) { flag = true; }
    Engagement(const Engagement&) = delete;
    Engagement& operator=(const Engagement&) = delete;
    Engagement(Engagement&&) = delete;
    Engagement& operator=(Engagement&&) = delete;
    ~Engagement() { flag_ = false; }

private:
    bool& flag_;
};

}  // namespace

void Curl::State::run(Exchange& exchange, Outcome& outcome) {
    if (engaged) {
        outcome.code = CURLE_RECURSIVE_API_CALL;
        outcome.error = busyText;
        return;
    }
    const Engagement engagement(engaged);
    if (const char* failure = beginCall()) {
        outcome.code = CURLE_FAILED_INIT;
        outcome.error = failure;
        return;
    }
    if (!admit(exchange, outcome)) {
        return;
    }
    if (keepConnections) {
        retireDirtyConnections();
    }
    for (;;) {
        outcome.code = startHop(exchange, outcome.error);
        if (outcome.code != CURLE_OK) {
            break;
        }
        const CURLcode result = perform(exchange);
        if (exchange.failure) {
            outcome.code = result;
            outcome.error = errorLine(curl_easy_strerror(result));
            break;  // the caller rethrows, and the body so far goes with its frame
        }
        if (!nextHop(exchange, result, outcome) || (exchange.notBefore && !rest(exchange, outcome))) {
            outcome.lastHandle = exchange.handle.get();
            break;
        }
    }
    retireTimedOut();
}

std::string Curl::get(const std::string& url) {
    State& s = ownState();
    std::string body;
    Exchange exchange("GET", url, body);
    exchange.documentHeaders = &responseHeader;
    Outcome outcome;
    curlError.clear();
    s.run(exchange, outcome);
    curlStatus = outcome.code;
    curlError = std::move(outcome.error);
    if (exchange.failure) {
        std::rethrow_exception(exchange.failure);
    }
    if (outcome.code == CURLE_OK) {
        httpStatus = outcome.status;
    }
    // Capacity a growing body never wrote is never resident, so it is not trimmed: that would copy it again.
    return body;
}

// ==== Response =======================================================================================================
// What a finished exchange gives the caller, and the calls that return it.

namespace {

std::chrono::microseconds timeOf(CURL* handle, CURLINFO item) {
    curl_off_t micros = 0;
    curl_easy_getinfo(handle, item, &micros);
    return std::chrono::microseconds(micros);
}

http_version versionOf(long version) {
    switch (version) {
    case CURL_HTTP_VERSION_1_0: return http_version::http1_0;
    case CURL_HTTP_VERSION_1_1: return http_version::http1_1;
    case CURL_HTTP_VERSION_2_0: return http_version::http2;
    case CURL_HTTP_VERSION_3: return http_version::http3;
    default: return http_version::default_version;
    }
}

// What a finished exchange tells its Response beyond the body and headers, which went there as they came.
void complete(Response& response, Exchange& exchange, Outcome& outcome) {
    response.curlStatus = outcome.code;
    response.errorKind = errorkind(outcome.code);
    if (outcome.code == CURLE_UNSUPPORTED_PROTOCOL && outcome.lastHandle != nullptr &&
        timeOf(outcome.lastHandle, CURLINFO_CONNECT_TIME_T).count() > 0) {
        response.errorKind = error_kind::protocol;  // libcurl's word for a reply that is not HTTP at all
    }
    response.curlError = std::move(outcome.error);
    response.httpStatus = outcome.status;
    response.redirectCount = exchange.redirects;
    response.attempts = outcome.lastHandle == nullptr ? 0 : exchange.hopTries;
    if (CURL* handle = outcome.lastHandle) {
        const char* effective = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            if (exchange.url != effective) {
                response.effectiveUrl = effective;  // the usual case, the same URL, is moved below instead
            }
        }
        long version = 0;
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
        response.httpVersion = versionOf(version);
        response.times.nameLookup = timeOf(handle, CURLINFO_NAMELOOKUP_TIME_T);
        response.times.connect = timeOf(handle, CURLINFO_CONNECT_TIME_T);
        response.times.tls = timeOf(handle, CURLINFO_APPCONNECT_TIME_T);
        response.times.firstByte = timeOf(handle, CURLINFO_STARTTRANSFER_TIME_T);
    }
    response.times.total = std::chrono::microseconds(exchange.totalMicros);
    if (response.effectiveUrl.empty()) {
        response.effectiveUrl = std::move(exchange.url);
    }
}

}  // namespace

Response Curl::send(const Request& request) {
    State& s = ownState();
    Response response;
    Exchange exchange(request.method, request.url, response.body);
    exchange.body = request.body;
    exchange.contentType = request.contentType;
    exchange.own = detail::RequestAccess::of(request);
    exchange.fields = &response.headers;
    if (request.sink) {
        exchange.sink = &request.sink;
    }
    Outcome outcome;
    s.run(exchange, outcome);
    if (exchange.failure) {
        std::rethrow_exception(exchange.failure);
    }
    complete(response, exchange, outcome);
    return response;
}

Response Curl::request(std::string_view method, const std::string& url, std::string_view body,
                       const std::string& contentType) {
    State& s = ownState();
    Response response;
    Exchange exchange(method, url, response.body);
    exchange.body = body;
    exchange.contentType = contentType;
    exchange.fields = &response.headers;
    Outcome outcome;
    s.run(exchange, outcome);
    if (exchange.failure) {
        std::rethrow_exception(exchange.failure);
    }
    complete(response, exchange, outcome);
    return response;
}

Response Curl::fetch(const std::string& url, const BodySink& sink) {
    Request request;
    request.url = url;
    request.sink = sink;
    return send(request);
}

Response Curl::fetch(const std::string& url) {
    return request("GET", url);
}

Response Curl::head(const std::string& url) {
    return request("HEAD", url);
}

Response Curl::options(const std::string& url) {
    return request("OPTIONS", url);
}

Response Curl::post(const std::string& url, std::string_view body, const std::string& contentType) {
    return request("POST", url, body, contentType);
}

Response Curl::put(const std::string& url, std::string_view body, const std::string& contentType) {
    return request("PUT", url, body, contentType);
}

Response Curl::patch(const std::string& url, std::string_view body, const std::string& contentType) {
    return request("PATCH", url, body, contentType);
}

Response Curl::del(const std::string& url, std::string_view body, const std::string& contentType) {
    return request("DELETE", url, body, contentType);
}

void detail::addHeaderLine(std::map<std::string, std::string>& headers, std::string_view line) {
    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
        return;
    }
    // try_emplace keeps the first value stored under a name; the value keeps its terminator, and a CR, LF or NUL
    // before it becomes a space (RFC 9110 5.5), so no value reads as a line of its own.
    const auto [stored, added] = headers.try_emplace(std::string(line.substr(0, separator)),
                                                     line.substr(separator + 2));
    if (added) {
        std::string& value = stored->second;
        const size_t end = value.size() - (endsWith(value, "\r\n") ? 2 : endsWith(value, "\n") ? 1 : 0);
        blankControlBreaks(value, 0, end);
    }
}

void Headers::addline(std::string_view line) {
    if (isStatusLine(line)) {
        // A new response: only the final one's fields are kept.
        text_.clear();
        entries_.clear();
        return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // An obsolete folded line continues the value before it, which is the last thing in the buffer.
        const std::string_view more = trimmed(line);
        if (!entries_.empty() && !more.empty()) {
            Entry& last = entries_.back();
            if (last.valueSize > 0) {
                text_ += ' ';
                ++last.valueSize;
            }
            text_ += more;
            blankControlBreaks(text_, text_.size() - more.size(), text_.size());
            last.valueSize += more.size();
        }
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return;
    }
    if (entries_.empty()) {
        // Room for a usual response at once, instead of growing and moving it several times.
        entries_.reserve(16);
        text_.reserve(512);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    const Entry entry{text_.size(), name.size(), text_.size() + name.size(), value.size()};
    text_ += name;
    text_ += value;
    blankControlBreaks(text_, entry.valueAt, text_.size());
    entries_.push_back(entry);
}

Headers::Field Headers::at(std::size_t position) const noexcept {
    const Entry& entry = entries_[position];
    const std::string_view text = text_;
    return {text.substr(entry.nameAt, entry.nameSize), text.substr(entry.valueAt, entry.valueSize)};
}

bool Headers::has(std::string_view name) const noexcept {
    return std::any_of(begin(), end(), [&](const Field& field) { return sameName(field.name, name); });
}

std::string Headers::value(std::string_view name) const {
    for (const Field field : *this) {
        if (sameName(field.name, name)) {
            return std::string(field.value);
        }
    }
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const Field field : *this) {
        if (sameName(field.name, name)) {
            found.emplace_back(field.value);
        }
    }
    return found;
}

error_kind errorkind(CURLcode code) noexcept {
    switch (code) {
    case CURLE_OK: return error_kind::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return error_kind::name_lookup;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return error_kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return error_kind::tls;
    case CURLE_OPERATION_TIMEDOUT: return error_kind::timeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:  // a body over maxbodysize(): refused for its size, as CURLE_TOO_LARGE is
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:  // libcurl 8.6 and later: a response larger than libcurl takes (before: out of memory)
#endif
    case CURLE_RANGE_ERROR: return error_kind::protocol;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION: return error_kind::refused_setting;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return error_kind::stopped;
    case CURLE_READ_ERROR:  // a file to send that cannot be read
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return error_kind::local;
    default: return error_kind::other;
    }
}

const char* errorkindname(error_kind kind) noexcept {
    switch (kind) {
    case error_kind::none: return "none";
    case error_kind::name_lookup: return "name_lookup";
    case error_kind::connect: return "connect";
    case error_kind::tls: return "tls";
    case error_kind::timeout: return "timeout";
    case error_kind::protocol: return "protocol";
    case error_kind::refused_setting: return "refused_setting";
    case error_kind::stopped: return "stopped";
    case error_kind::local: return "local";
    case error_kind::other: return "other";
    }
    return "unknown";
}

const char* httpversionname(http_version version) noexcept {
    switch (version) {
    case http_version::default_version: return "default";
    case http_version::http1_0: return "HTTP/1.0";
    case http_version::http1_1: return "HTTP/1.1";
    case http_version::http2: return "HTTP/2";
    case http_version::http2_tls: return "HTTP/2 over TLS";
    case http_version::http2_prior_knowledge: return "HTTP/2 prior knowledge";
    case http_version::http3: return "HTTP/3";
    case http_version::http3_only: return "HTTP/3 only";
    }
    return "unknown";
}

// ==== Batch and engine ===============================================================================================
// The engine on libcurl's socket interface (one epoll set, libcurl's timer, the once-a-second tick) and the batch on
// it: host slots, flights, getall, sendall and the caller's own loop.

const char* Curl::State::beginCall() {
    cancelRequested.store(false);
    answered.ports.clear();
    answered.unnoted = false;
    return openEngine();
}

namespace {

// What an epoll entry carries: the socket's number, or the wake's own tag.
constexpr std::uint64_t wakeTag = ~std::uint64_t{0};

// What libcurl's own wait would report for these events (its Curl_socket_check): a hang-up or error wakes a
// reader, and is an error to a writer.
int readinessOf(int what, std::uint32_t events) {
    int ready = 0;
    if ((what & CURL_POLL_IN) != 0 && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
        ready |= CURL_CSELECT_IN;
    }
    if ((what & CURL_POLL_OUT) != 0) {
        ready |= (events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0;
        ready |= (events & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0;
    }
    return ready;
}

}  // namespace

const char* Curl::State::openEngine() {
    const pid_t self = ::getpid();
    if (engineOwner != self) {
        // A forked child: the parent's epoll set and wake would be shared with it, registrations and wakes both.
        if (epollFd >= 0) {
            ::close(epollFd);
            epollFd = -1;
        }
        const int inherited = wakeFd.exchange(-1);
        if (inherited >= 0) {
            ::close(inherited);
        }
        engineOwner = self;
    }
    if (epollFd >= 0) {
        return nullptr;
    }
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        return "no epoll descriptor could be made (out of descriptors or memory)";
    }
    timerDue.reset();
    watching.clear();
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without one, cancel() is seen within a tick
    }
    if (wakeFd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = wakeTag;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    }
    return nullptr;
}

void Curl::State::closeEngine() noexcept {
    if (epollFd >= 0) {
        ::close(epollFd);
        epollFd = -1;
    }
    const int wake = wakeFd.exchange(-1);
    if (wake >= 0) {
        ::close(wake);
    }
}

void Curl::State::bindEngine(CURLM* handle) {
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &State::watchSocket);
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &State::setTimer);
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    timerDue.reset();
}

void Curl::State::unbindEngine(CURLM* handle) {
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, static_cast<void*>(nullptr));
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, static_cast<void*>(nullptr));
}

// libcurl says which sockets to watch for what; the epoll set follows. A socket it no longer watches is only
// noted: it leaves the set when it next reports (a closed one has left it already). socketp marks one libcurl
// has told of before (a forked child's new set, or a socket still in the set, is caught by trying the other way).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the shape is libcurl's CURLMOPT_SOCKETFUNCTION
int Curl::State::watchSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* state, void* socketp) {
    auto* owner = static_cast<State*>(state);
    if (socket < 0) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(socket);
    if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE) {
        if (at < owner->watching.size()) {
            owner->watching[at] = 0;
        }
        return 0;
    }
    if (at >= owner->watching.size()) {
        try {
            owner->watching.resize(at + 1, 0);
        } catch (...) {
            owner->watchError = ENOMEM;
            return 0;
        }
    }
    owner->watching[at] = static_cast<std::uint8_t>(what & CURL_POLL_INOUT);
    epoll_event event{};
    event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    event.data.u64 = static_cast<std::uint64_t>(at);
    const bool known = socketp != nullptr;
    if (::epoll_ctl(owner->epollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0 &&
        ((errno != ENOENT && errno != EEXIST) ||
         ::epoll_ctl(owner->epollFd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) != 0)) {
        owner->watchError = errno;
        return 0;
    }
    if (!known) {
        curl_multi_assign(owner->multi.get(), socket, owner);
    }
    return 0;
}

int Curl::State::setTimer(CURLM* /*handle*/, long milliseconds, void* state) {
    auto* owner = static_cast<State*>(state);
    if (milliseconds < 0) {
        owner->timerDue.reset();
    } else {
        owner->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
    return 0;
}

// libcurl before 7.80 sends a request again by itself on a new connection when a reused one dies, and then
// sets its timer for the whole limit afresh; driven by its sockets and timer alone it would look at the transfer
// only then. The whole limit is kept here too, at the tick: in libcurl's words, where libcurl has not ended it.
bool Curl::State::pastWholeLimit(Exchange& exchange) {
    const long limitMs = exchange.settings->timeoutMs;
    if (limitMs <= 0 || !exchange.started) {
        return false;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             *exchange.started);
    if (spent.count() < limitMs) {
        return false;
    }
    curl_off_t received = 0;
    curl_easy_getinfo(exchange.handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    exchange.stopCode = CURLE_OPERATION_TIMEDOUT;
    exchange.stopText = "Operation timed out after " + std::to_string(spent.count()) + " milliseconds with " +
                        std::to_string(received) + " bytes received";
    exchange.stoppedBy = exchange.stopText.c_str();
    return true;
}

bool Curl::State::tick(Exchange& exchange) {
    const Settings& limits = *exchange.settings;
    if (pastWholeLimit(exchange)) {
        return false;
    }
    const bool stallLimit = limits.stallBytesPerSecond > 0 && limits.stallSeconds > 0;
    if (exchange.progress == nullptr && !stallLimit) {
        return true;
    }
    CURL* handle = exchange.handle.get();
    curl_off_t received = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (exchange.progress != nullptr) {
        curl_off_t expected = 0;
        curl_off_t toSend = 0;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &toSend);
        if (progressCallback(&exchange, std::max<curl_off_t>(expected, 0), received, std::max<curl_off_t>(toSend, 0),
                             sent) != 0) {
            return false;
        }
    }
    // Seconds in a row below the rate, counted from when the request went out (libcurl's own check compares an
    // average of up to five seconds, and so fails a cut link several seconds late).
    curl_off_t requestSent = 0;
    long headerBytes = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &requestSent);
    curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes);
    if (!stallLimit || requestSent == 0) {
        return true;
    }
    const curl_off_t moved = received + sent + headerBytes;
    if (!exchange.stallCounting) {
        exchange.stallCounting = true;  // the first, partial second is not counted
    } else if (moved - exchange.stallMoved < limits.stallBytesPerSecond) {
        ++exchange.slowSeconds;
    } else {
        exchange.slowSeconds = 0;
    }
    exchange.stallMoved = moved;
    if (exchange.slowSeconds < limits.stallSeconds) {
        return true;
    }
    exchange.stopCode = CURLE_OPERATION_TIMEDOUT;
    exchange.stopText = "the transfer moved fewer than " + std::to_string(limits.stallBytesPerSecond) +
                        " bytes a second for " + std::to_string(limits.stallSeconds) + " seconds in a row";
    exchange.stoppedBy = exchange.stopText.c_str();
    return false;
}

int Curl::State::waitMs(std::chrono::steady_clock::time_point nextTick) const {
    const auto due = timerDue && *timerDue < nextTick ? *timerDue : nextTick;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
}

CURLMcode Curl::State::pump(int waitMs) {
    // Not zeroed: epoll_wait fills what it reports. More stay ready for the next round (the set is level-triggered).
    std::array<epoll_event, 256> ready;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const int count = epollFd < 0 ? 0 : ::epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), waitMs);
    CURLMcode code = CURLM_OK;
    int running = 0;
    for (int i = 0; i < count && code == CURLM_OK; ++i) {
        const epoll_event& event = ready.at(static_cast<std::size_t>(i));
        if (event.data.u64 == wakeTag) {
            std::uint64_t wakes = 0;
            static_cast<void>(::read(wakeFd.load(), &wakes, sizeof(wakes)));
            continue;
        }
        const auto at = static_cast<std::size_t>(event.data.u64);
        const auto socket = static_cast<curl_socket_t>(at);
        const int what = at < watching.size() ? watching[at] : 0;
        if (what == 0) {
            // Reported, so still open and still this file: one libcurl keeps (an idle connection) but no longer
            // watches.
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, socket, nullptr);
            continue;
        }
        code = curl_multi_socket_action(multi.get(), socket, readinessOf(what, event.events), &running);
    }
    if (code == CURLM_OK && timerDue && std::chrono::steady_clock::now() >= *timerDue) {
        timerDue.reset();  // libcurl sets it again, even to the same time (an early run is allowed)
        code = curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (code == CURLM_OK && watchError != 0) {
        code = watchError == ENOMEM || watchError == ENOSPC ? CURLM_OUT_OF_MEMORY : CURLM_INTERNAL_ERROR;
        watchError = 0;
    }
    return code;
}

namespace {

// The requests of a batch to one scheme, host and port: how many are in flight, and those held until one ends.
// The library holds them rather than libcurl, whose queue would run their clocks while they wait.
struct HostSlot {
    long inFlight = 0;
    bool multiplexed = false;  // its answers came over HTTP/2: streams share a connection, and the cap is off
    // It may answer over HTTP/2 and its version is not known yet: one request goes first, alone, to learn it, so
    // that no request waits in libcurl's queue (its clock running) to learn whether it may share a connection.
    bool probing = false;
    std::deque<std::size_t> held;
};

// "scheme://host:port" of a URL, lower case, the port always given: what the per-host cap counts by. A cheap
// reading, not a parse: it only groups requests.
std::string hostKeyOf(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const std::string_view scheme = schemeEnd == std::string_view::npos ? "http" : url.substr(0, schemeEnd);
    std::string_view authority = schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string key;
    key.reserve(scheme.size() + authority.size() + 8);
    key.append(scheme).append("://").append(authority);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const size_t colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        key += equalsNoCase(scheme, "https") ? ":443" : ":80";
    }
    return key;
}

// One request of a batch while it runs: its response fills as it arrives.
struct Flight {
    Flight(std::size_t position, const Request& request)
        : index(position), exchange(request.method, request.url, response.body) {
        exchange.body = request.body;
        exchange.contentType = request.contentType;
        exchange.own = detail::RequestAccess::of(request);
        exchange.fields = &response.headers;
        if (request.sink) {
            exchange.sink = &request.sink;
        }
    }
    std::size_t index;
    Response response;  // before exchange, which writes into it
    Exchange exchange;
    HostSlot* host = nullptr;  // counted in its host's inFlight while it runs
    std::size_t slot = 0;      // its place in the batch's flights, so it leaves them at no cost of the rest
};

// A call while another runs on this client: every request is handed over refused, in order.
void refuseBusy(const std::vector<Request>& requests, const std::function<bool(std::size_t, Response&&)>& done) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Flight flight(i, requests[i]);
        Outcome outcome;
        outcome.code = CURLE_RECURSIVE_API_CALL;
        outcome.error = busyText;
        complete(flight.response, flight.exchange, outcome);
        if (!done(i, std::move(flight.response))) {
            return;
        }
    }
}

constexpr long defaultInFlight = 16;
constexpr long defaultHostConnections = 8;

}  // namespace

// One runBatch call as it goes: requests from next on are not looked at yet, those held wait for room at their
// host, flights are in the multi handle. However the batch ends (done may throw too), what is still in flight leaves
// the multi handle unreported, and what the batch allowed ends with it: later calls keep as many connections as
// before.
struct Curl::State::Batch {
    Batch(State& owner, const std::vector<Request>& all, const std::function<bool(std::size_t, Response&&)>& onDone,
          const char* setup)
        : state(owner),
          requests(all),
          done(onDone),
          cap(static_cast<std::size_t>(owner.inFlightCap())),
          hostCap(owner.maxHostConnections > 0 ? owner.maxHostConnections : defaultHostConnections),
          setupFailure(setup) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&&) = delete;
    Batch& operator=(Batch&&) = delete;
    ~Batch() {
        for (const auto& flight : flights) {
            curl_multi_remove_handle(state.multi.get(), flight->exchange.handle.get());
        }
        flights.clear();  // their easy handles go, and with them the last users of the call's share handle
        state.endCallShare();
        if (state.multi) {
            curl_multi_setopt(state.multi.get(), CURLMOPT_MAXCONNECTS, keptConnections);
        }
    }

    void handOver(Flight& flight, Outcome& outcome) {
        complete(flight.response, flight.exchange, outcome);
        if (!done(flight.index, std::move(flight.response))) {
            stopping = true;
        }
    }
    void add(std::unique_ptr<Flight> flight) {
        flight->slot = flights.size();
        flights.push_back(std::move(flight));
    }
    void erase(const Flight& flight) {
        if (HostSlot* host = flight.host) {
            --host->inFlight;
            if (!host->held.empty()) {
                roomAt.push_back(host);
            }
        }
        const std::size_t at = flight.slot;  // the last one takes its place
        if (at + 1 != flights.size()) {
            flights[at] = std::move(flights.back());
            flights[at]->slot = at;
        }
        flights.pop_back();
    }
    [[nodiscard]] bool over() const { return stopping || failure; }
    [[nodiscard]] bool running() const { return !flights.empty() && !over(); }
    // A flight waiting for its retry keeps its host's slot but not one of the cap: the others go on meanwhile.
    [[nodiscard]] bool roomForMore() const { return !stopping && flights.size() - restingFlights < cap; }
    [[nodiscard]] bool hasRoom(const HostSlot& host) const {
        return host.multiplexed || host.inFlight < (host.probing ? 1 : hostCap);
    }
    // The earliest of the next tick and the time a flight waiting for its retry may start; whether one waits.
    // (One already due waits for room in the cap, which a transfer ending makes: it does not shorten the wait.)
    [[nodiscard]] bool resting(std::chrono::steady_clock::time_point& until) const {
        const auto now = std::chrono::steady_clock::now();
        bool any = false;
        for (const auto& flight : flights) {
            if (const auto& notBefore = flight->exchange.notBefore; notBefore && *notBefore > now) {
                until = std::min(until, *notBefore);
                any = true;
            }
        }
        return any;
    }

    State& state;
    const std::vector<Request>& requests;
    const std::function<bool(std::size_t, Response&&)>& done;
    const std::size_t cap;
    const long hostCap;
    const char* setupFailure;  // why the multi handle could not be set up, or nullptr: every request fails with it
    std::vector<std::unique_ptr<Flight>> flights;  // in flight, at most cap
    std::size_t next = 0;                          // the first request not looked at yet
    std::unordered_map<std::string, HostSlot> hosts;
    std::vector<HostSlot*> roomAt;   // hosts that may have room again for a request they hold
    std::size_t restingFlights = 0;  // flights out of the multi handle until their retry's time
    bool stopping = false;           // done said stop: nothing more is started or handed over
    std::exception_ptr failure;      // a callback's, rethrown once the batch has ended
    std::chrono::steady_clock::time_point nextTick = std::chrono::steady_clock::now() + reportInterval;
};

// A batch begun by start(): what it was given, kept for as long as it runs, since the batch reads both.
struct Curl::State::Started {
    Started(std::vector<Request> all, std::function<bool(std::size_t, Response&&)> onDone)
        : requests(std::move(all)), done(std::move(onDone)) {}
    std::vector<Request> requests;
    std::function<bool(std::size_t, Response&&)> done;
    std::unique_ptr<Batch> batch;
};

void Curl::State::StartedRelease::operator()(Started* released) const noexcept {
    delete released;  // NOLINT(cppcoreguidelines-owning-memory): unique_ptr<Started>'s deleter, which owns it
}

long Curl::State::inFlightCap() const {
    return maxInFlight > 0 ? maxInFlight : defaultInFlight;
}

// Readies the multi handle for a batch; why it could not be, or nullptr.
const char* Curl::State::prepareBatch(const std::vector<Request>& requests) {
    const bool anyOverTls = std::any_of(requests.begin(), requests.end(),
                                        [](const Request& r) { return startsWithNoCase(r.url, "https:"); });
    adoptPooled();
    const FileStamp fileNow = anyOverTls ? stampOf(trustFile) : trustStamp;
    const char* failure = prepareKept(fileNow);
    if (failure == nullptr) {
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, std::max(keptConnections, inFlightCap()));
        // libcurl's own cap of 100 streams a connection would open a connection per request over it (and one for
        // each request added during its handshake); the server's SETTINGS still bound it.
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, std::max(100L, inFlightCap()));
        if (keepConnections) {
            retireDirtyConnections();
        } else {
            shareWithinCall();
        }
    }
    return failure;
}

// Without keep-alive the transfers of a batch share connections and TLS sessions as keep-alive would, through a
// share handle of the call's own rather than the multi handle, whose connections would outlive the call. Without
// one (libcurl could not make it, or a cookie jar takes the one share handle an easy handle has) each transfer has
// a connection of its own, as before.
void Curl::State::shareWithinCall() {
    if (jar) {
        return;
    }
    callShare.reset(curl_share_init());
    if (callShare && (curl_share_setopt(callShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
                      curl_share_setopt(callShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
        callShare.reset();
    }
}

// Starts a hop of a flight in the multi handle; false, with the outcome, where it cannot start.
bool Curl::State::launch(Flight& flight, Outcome& outcome) {
    outcome.code = startHop(flight.exchange, outcome.error, true);
    if (outcome.code != CURLE_OK) {
        return false;
    }
    CURL* handle = flight.exchange.handle.get();
    curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(&flight));
    if (reusesConnections() && (flight.host == nullptr || flight.host->multiplexed || flight.host->probing) &&
        mayUseHttp2(flight.exchange.overTls)) {
        // Wait to share an HTTP/2 connection; over HTTP/1 the wait would hold requests in libcurl's queue.
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    }
    const CURLMcode added = curl_multi_add_handle(multi.get(), handle);
    if (added != CURLM_OK) {
        outcome.code = fromMultiCode(added);
        outcome.error = curl_multi_strerror(added);
        return false;
    }
    return true;
}

// Starts one request; one that cannot start is handed over at once.
void Curl::State::startRequest(Batch& batch, std::size_t index, HostSlot& host) {
    auto flight = std::make_unique<Flight>(index, batch.requests[index]);
    Outcome outcome;
    if (batch.setupFailure != nullptr) {
        outcome.code = CURLE_FAILED_INIT;
        outcome.error = batch.setupFailure;
    } else if (admit(flight->exchange, outcome) && launch(*flight, outcome)) {
        flight->host = &host;
        ++host.inFlight;
        batch.add(std::move(flight));
        return;
    }
    batch.handOver(*flight, outcome);
}

// Starts requests until cap are in flight: first those held for a host that has room again, then those not looked
// at yet, each held where its host has none.
void Curl::State::startFlights(Batch& batch) {
    while (!batch.over() && batch.roomForMore() && !batch.roomAt.empty()) {
        HostSlot& host = *batch.roomAt.back();
        if (host.held.empty() || !batch.hasRoom(host)) {
            batch.roomAt.pop_back();
            continue;
        }
        const std::size_t index = host.held.front();
        host.held.pop_front();
        startRequest(batch, index, host);
    }
    while (!batch.over() && batch.roomForMore() && batch.next < batch.requests.size()) {
        const std::size_t index = batch.next++;
        const Request& request = batch.requests[index];
        const auto [found, added] = batch.hosts.try_emplace(hostKeyOf(request.url));
        HostSlot& host = found->second;
        if (added) {
            host.probing = reusesConnections() && mayUseHttp2(startsWithNoCase(request.url, "https:"));
        }
        if (host.held.empty() && batch.hasRoom(host)) {
            startRequest(batch, index, host);
        } else {
            host.held.push_back(index);
        }
    }
}

void Curl::State::launchRested(Batch& batch) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < batch.flights.size() && batch.restingFlights > 0 && batch.roomForMore();) {
        Flight& flight = *batch.flights[i];
        if (!flight.exchange.notBefore || *flight.exchange.notBefore > now) {
            ++i;
            continue;
        }
        --batch.restingFlights;
        Outcome outcome;
        if (launch(flight, outcome)) {  // its hop starts afresh: notBefore is gone
            ++i;
            continue;
        }
        batch.handOver(flight, outcome);
        batch.erase(flight);
    }
}

void Curl::State::endRest(Batch& batch, Flight& flight) {
    --batch.restingFlights;
    if (flight.exchange.failure) {
        batch.failure = flight.exchange.failure;  // thrown by the caller's progress callback at the end
        batch.erase(flight);
        return;
    }
    Outcome outcome;
    outcome.code = CURLE_ABORTED_BY_CALLBACK;
    outcome.error = flight.exchange.stoppedBy != nullptr ? flight.exchange.stoppedBy : "";
    outcome.lastHandle = flight.exchange.handle.get();
    batch.handOver(flight, outcome);
    batch.erase(flight);
}

// Takes the transfers libcurl reports finished; how many.
std::size_t Curl::State::takeFinished(Batch& batch) {
    std::size_t finished = 0;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE || batch.over()) {
            continue;  // after a stop nothing more is handed over: the batch's end removes the rest
        }
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        ++finished;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): CURLMsg's data is a C union
        finishHop(batch, *static_cast<Flight*>(owner), message->data.result);
    }
    return finished;
}

// The once-a-second look at every flight; those the library stops end as if libcurl had ended them.
void Curl::State::tickFlights(Batch& batch) {
    std::vector<Flight*> stopped;
    for (const auto& flight : batch.flights) {
        if (flight->exchange.notBefore ? !restTick(flight->exchange) : stoppedByTick(flight->exchange)) {
            stopped.push_back(flight.get());
        }
    }
    for (Flight* flight : stopped) {
        if (batch.over()) {
            break;
        }
        if (flight->exchange.notBefore) {
            endRest(batch, *flight);
        } else {
            finishHop(batch, *flight, CURLE_ABORTED_BY_CALLBACK);
        }
    }
}

// A hop of a flight ended: the flight goes on with its next hop, or is handed over and leaves the batch.
void Curl::State::finishHop(Batch& batch, Flight& flight, CURLcode result) {
    CURL* handle = flight.exchange.handle.get();
    noteConnection(flight.exchange, result);
    if (reusesConnections() && flight.host != nullptr && !flight.host->multiplexed) {
        long version = CURL_HTTP_VERSION_NONE;
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
        flight.host->multiplexed = version >= CURL_HTTP_VERSION_2_0;
        if (flight.host->multiplexed || flight.host->probing) {
            flight.host->probing = false;  // learnt, or as good as: an answer that never came says nothing more
            batch.roomAt.push_back(flight.host);
        }
    }
    curl_multi_remove_handle(multi.get(), handle);
    if (reusesConnections() &&
        (result == CURLE_OPERATION_TIMEDOUT || flight.exchange.stopCode == CURLE_OPERATION_TIMEDOUT)) {
        // Not to serve the batch's next request either, unless another transfer still shares it as HTTP/2 streams.
        std::vector<long> inUse;
        for (const auto& other : batch.flights) {
            if (other.get() != &flight) {
                inUse.push_back(localPortOf(other->exchange));
            }
        }
        retireTimedOut(inUse);
    }
    if (flight.exchange.failure) {
        batch.failure = flight.exchange.failure;
        batch.erase(flight);
        return;
    }
    Outcome outcome;
    const bool again = nextHop(flight.exchange, result, outcome);
    if (flight.exchange.failure) {
        batch.failure = flight.exchange.failure;  // thrown by the caller's progress callback at the end
        batch.erase(flight);
        return;
    }
    if (again) {
        if (flight.exchange.notBefore) {
            ++batch.restingFlights;  // a retry rests in the batch, out of the multi handle, until launchRested
            return;
        }
        if (launch(flight, outcome)) {
            return;
        }
    } else {
        outcome.lastHandle = flight.exchange.handle.get();
    }
    batch.handOver(flight, outcome);
    batch.erase(flight);
}

// After cancel(): every unfinished transfer ends now, those not started too, in order; finished ones keep their
// results.
void Curl::State::cancelAll(Batch& batch) const {
    const auto handOverCancelled = [&](Flight& flight) {
        Outcome outcome;
        outcome.code = CURLE_ABORTED_BY_CALLBACK;
        outcome.error = "cancelled by cancel()";
        batch.handOver(flight, outcome);
    };
    std::sort(batch.flights.begin(), batch.flights.end(),
              [](const auto& a, const auto& b) { return a->index < b->index; });
    for (std::size_t i = 0; i < batch.flights.size() && !batch.stopping; ++i) {
        Flight& flight = *batch.flights[i];
        curl_multi_remove_handle(multi.get(), flight.exchange.handle.get());
        handOverCancelled(flight);
    }
    batch.flights.clear();
    std::vector<std::size_t> waiting;
    for (auto& entry : batch.hosts) {
        waiting.insert(waiting.end(), entry.second.held.begin(), entry.second.held.end());
        entry.second.held.clear();
    }
    std::sort(waiting.begin(), waiting.end());
    for (std::size_t i = 0; i < waiting.size() && !batch.stopping; ++i) {
        Flight flight(waiting[i], batch.requests[waiting[i]]);
        handOverCancelled(flight);
    }
    while (!batch.stopping && batch.next < batch.requests.size()) {
        Flight flight(batch.next, batch.requests[batch.next]);
        ++batch.next;
        handOverCancelled(flight);
    }
}

// The multi handle itself failed: every transfer in flight ends with that.
void Curl::State::failInFlight(Batch& batch, CURLMcode code) const {
    for (const auto& flight : batch.flights) {
        curl_multi_remove_handle(multi.get(), flight->exchange.handle.get());
        if (flight->host != nullptr) {
            --flight->host->inFlight;
            batch.roomAt.push_back(flight->host);
        }
        Outcome outcome;
        outcome.code = fromMultiCode(code);
        outcome.error = curl_multi_strerror(code);
        if (!batch.stopping) {
            batch.handOver(*flight, outcome);
        }
    }
    batch.flights.clear();
}

// One round: what is ready goes to libcurl, finished hops are taken, cancel() and the tick are seen, and the
// room made is filled. False once nothing is left to run.
bool Curl::State::stepBatch(Batch& batch, int waitMs) {
    const CURLMcode code = pump(waitMs);
    takeFinished(batch);
    if (cancelRequested.load() && !batch.over()) {
        cancelAll(batch);
        return false;
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= batch.nextTick && !batch.over()) {
        batch.nextTick = now + reportInterval;
        tickFlights(batch);
    }
    if (code != CURLM_OK) {
        failInFlight(batch, code);
    }
    launchRested(batch);
    startFlights(batch);
    return batch.running();
}

// How long a round may wait: until the tick, libcurl's timer or a flight's retry, whichever comes first.
int Curl::State::batchWaitMs(const Batch& batch) const {
    auto until = batch.nextTick;
    static_cast<void>(batch.resting(until));
    return waitMs(until);
}

void Curl::State::runBatch(const std::vector<Request>& requests,
                           const std::function<bool(std::size_t, Response&&)>& done) {
    if (engaged) {
        refuseBusy(requests, done);
        return;
    }
    const Engagement engagement(engaged);
    const char* failure = beginCall();
    Batch batch(*this, requests, done, failure != nullptr ? failure : prepareBatch(requests));
    startFlights(batch);
    for (bool more = batch.running(); more;) {
        more = stepBatch(batch, batchWaitMs(batch));
    }
    retireTimedOut();
    if (batch.failure) {
        std::rethrow_exception(batch.failure);
    }
}

// Begins a batch that advanceStarted() drives; one that ends at once (every request refused, or done said stop)
// is over before this returns.
void Curl::State::startBatch(std::vector<Request> requests, std::function<bool(std::size_t, Response&&)> done) {
    if (engaged) {
        refuseBusy(requests, done);
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): owned by started from here on
    started.reset(new Started(std::move(requests), std::move(done)));
    engaged = true;
    try {
        const Engagement engagement(advancing);  // done, called from here, may not advance it yet
        const char* failure = beginCall();
        started->batch = std::make_unique<Batch>(*this, started->requests, started->done,
                                                 failure != nullptr ? failure : prepareBatch(started->requests));
        startFlights(*started->batch);
    } catch (...) {
        static_cast<void>(endStarted());
        throw;
    }
    if (!started->batch->running()) {
        if (const std::exception_ptr thrown = endStarted()) {
            std::rethrow_exception(thrown);
        }
    }
}

// One round of the batch begun by start(), without waiting; false once it is over (and put away).
bool Curl::State::advanceStarted() {
    if (!started) {
        if (!engaged && multi) {
            static_cast<void>(pump(0));  // what libcurl still watches between calls (connections closing)
        }
        return false;
    }
    if (advancing) {
        return true;  // from one of the batch's own callbacks: the round under way goes on
    }
    bool more = false;
    try {
        const Engagement engagement(advancing);
        more = stepBatch(*started->batch, 0);
    } catch (...) {
        static_cast<void>(endStarted());
        throw;
    }
    if (!more) {
        if (const std::exception_ptr thrown = endStarted()) {
            std::rethrow_exception(thrown);
        }
    }
    return more;
}

int Curl::State::startedWaitMs() const {
    return started && started->batch ? batchWaitMs(*started->batch) : -1;
}

// Puts away a batch begun by start(): its transfers leave the multi handle, and what it allowed ends with it.
// The exception a callback threw, to be rethrown, or null.
std::exception_ptr Curl::State::endStarted() {
    std::exception_ptr thrown = started && started->batch ? started->batch->failure : nullptr;
    started.reset();
    engaged = false;
    retireTimedOut();
    return thrown;
}

std::vector<Response> Curl::sendall(const std::vector<Request>& requests) {
    std::vector<Response> responses(requests.size());
    ownState().runBatch(requests, [&](std::size_t index, Response&& response) {
        responses[index] = std::move(response);
        return true;
    });
    return responses;
}

void Curl::sendall(const std::vector<Request>& requests, const std::function<bool(std::size_t, Response&&)>& done) {
    ownState().runBatch(requests, done);
}

void Curl::start(std::vector<Request> requests, std::function<bool(std::size_t, Response&&)> done) {
    ownState().startBatch(std::move(requests), std::move(done));
}

int Curl::descriptor() {
    State& s = ownState();
    return s.openEngine() == nullptr ? s.epollFd : -1;
}

int Curl::waitmilliseconds() const {
    return state ? state->startedWaitMs() : -1;
}

bool Curl::advance() {
    return state ? state->advanceStarted() : false;
}

std::vector<Response> Curl::getall(const std::vector<std::string>& urls) {
    std::vector<Request> requests(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        requests[i].url = urls[i];
    }
    return sendall(requests);
}

// Async-signal-safe: an atomic store and a write(), no lock and no allocation, errno kept.
void Curl::cancel() noexcept {
    State* const running = state.get();
    if (running == nullptr) {
        return;
    }
    running->cancelRequested.store(true);
    const int fd = running->wakeFd.load();
    if (fd >= 0) {
        const int saved = errno;
        const std::uint64_t one = 1;
        static_cast<void>(::write(fd, &one, sizeof(one)));
        errno = saved;
    }
}

// ==== Trust and pool: kept ===========================================================================================
// The kept handles checked before each call, the CA file's stamp, connections retired or watched, and libcurl's opening
// and closing of sockets.

// Makes sure the handles kept between gets are there and the CA cache still holds the file on disk. Returns why
// not, or null.
const char* Curl::State::prepareKept(const FileStamp& fileNow) {
    if (multi && fileNow != trustStamp) {
        dropKept();
    }
    if (!multi) {
        std::unique_ptr<CURLM, MultiRelease> made(curl_multi_init());
        if (!made || curl_multi_setopt(made.get(), CURLMOPT_MAXCONNECTS, keptConnections) != CURLM_OK) {
            return "curl_multi_init() gave no handle";
        }
        multiOwner = ::getpid();
        multi = std::move(made);
        bindEngine(multi.get());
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
    const CachedTrust cached = cachedTrust(handle, caFile);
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
// request before. libcurl 7.88 reuses such a connection, so there the client shuts it down first; libcurl then
// finds it dead and closes it. Every kept connection is looked at, not only the one used last. Other libcurl
// releases take a connection with input pending for dead themselves, and the client leaves it to them.
void Curl::State::retireDirtyConnections() {
    if (!libcurlFeatures().reusesUncleanConnections) {
        return;  // libcurl sees the bytes itself and closes the connection
    }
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

// Notes the socket of the connection a finished transfer leaves in the cache, with what its peer has sent so far:
// anything more arrives during the next request on it. One whose transfer timed out is not to serve again.
void Curl::State::keepSocketOf(const Exchange& exchange, bool timedOut) {
    CURL* handle = exchange.handle.get();
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    auto kept = std::find_if(keptSockets.begin(), keptSockets.end(),
                             [&](const KeptSocket& k) { return k.socket == socket; });
    if (kept == keptSockets.end()) {
        keptSockets.push_back({socket});
        kept = std::prev(keptSockets.end());
    }
    kept->multiplexed = version >= CURL_HTTP_VERSION_2_0;
    kept->receivedWhenIdle = bytesReceived(socket);
    kept->overTls = exchange.overTls;
    kept->retire = kept->retire || timedOut;
}

// A connection whose transfer timed out or stalled may be dead (a partition) or may be left with an HTTP/2
// stream's backlog: it is shut down once the call is over, and libcurl closes it when it next looks.
void Curl::State::retireTimedOut(const std::vector<long>& inUse) {
    for (KeptSocket& kept : keptSockets) {
        if (kept.retire && !kept.spent &&
            (inUse.empty() || std::find(inUse.begin(), inUse.end(), localPortOf(kept.socket)) == inUse.end())) {
            ::shutdown(kept.socket, SHUT_RDWR);
            kept.spent = true;
        }
    }
}

bool Curl::State::mayUseHttp2(bool overTls) const {
    return overTls ? httpVersion != http_version::http1_0 && httpVersion != http_version::http1_1
                   : httpVersion == http_version::http2 || httpVersion == http_version::http2_prior_knowledge;
}

// Every connection of a keep-alive client opens here, so that one in use by a transfer that stops early can be
// found by its local port.
curl_socket_t Curl::State::openSocket(void* state, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* owner = static_cast<State*>(state);
    if (Exchange* alone = owner->soleExchange) {
        // A new connection once the request went out is libcurl's resend: refused here, no connection is made.
        long written = 0;
        curl_easy_getinfo(alone->handle.get(), CURLINFO_REQUEST_SIZE, &written);
        if (written > 0 && !refuseResend(*alone)) {
            return CURL_SOCKET_BAD;
        }
    }
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        try {
            owner->keptSockets.push_back({socket});
        } catch (...) {
            ::close(socket);
            return CURL_SOCKET_BAD;
        }
    }
    return socket;
}

// Every socket of a kept connection closes here, so a socket number is forgotten before it can be reused. One that
// its peer wrote to since it last went idle may have carried part of an answer (a status line cut short, say):
// libcurl counts only whole lines, so the library notes it to send nothing again after such a request. Records
// are not looked into: over TLS, a few bytes of an answer in one record cannot be told from a closing alert, and
// (over cleartext) a lone byte and a reset from a FIN.
int Curl::State::closeSocket(void* state, curl_socket_t socket) {
    auto* owner = static_cast<State*>(state);
    auto& kept = owner->keptSockets;
    const auto closing = std::find_if(kept.begin(), kept.end(),
                                      [&](const KeptSocket& k) { return k.socket == socket; });
    if (closing != kept.end()) {
        if (!closing->multiplexed && !closing->spent) {
            const std::int64_t received = bytesReceived(socket);
            // The kernel counts a FIN as one byte of sequence space; over TLS the peer may also have sent its
            // closing alert, one record of at most 31 bytes.
            const std::int64_t allowed = closing->overTls ? 1 + closingAlertBytes : 1;
            if (received < 0 || closing->receivedWhenIdle < 0 || received > closing->receivedWhenIdle + allowed) {
                try {
                    owner->answered.ports.push_back(localPortOf(socket));
                } catch (...) {
                    owner->answered.unnoted = true;
                }
            }
        }
        kept.erase(closing);
    }
    return ::close(socket);
}

std::size_t detail::idleHandleCount() {
    return handlePool().size();
}

std::size_t detail::parsedBundleCount() {
#if defined(OSTREL_WITH_OPENSSL)
    return bundleCache().parses();
#else
    return 0;
#endif
}

}  // namespace tavrin
