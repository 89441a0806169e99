// SPDX-License-Identifier: MIT
#include "ostrel.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#if defined(OSTREL_WITH_OPENSSL)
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
    std::exception_ptr failure;
};

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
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

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
    try {
        detail::addHeaderLine(sink->headers, std::string_view(data, length));
    } catch (...) {
        sink->failure = std::current_exception();
        return stopTransfer(length);
    }
    return length;
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) {
            return false;
        }
    }
    return true;
}

// libcurl's messages sometimes span lines (7.74's CA file message does); curlError is one line.
std::string oneLine(const char* text) {
    std::string line;
    bool lastWasSpace = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const bool space = *p == '\n' || *p == '\r' || *p == ' ' || *p == '\t';
        if (space && (lastWasSpace || line.empty())) {
            continue;
        }
        line += space ? ' ' : *p;
        lastWasSpace = space;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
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
    const bool cacheable = true;  // the directory is added back through the TLS context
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
// adds it here to the store libcurl built or took from its cache, the way libcurl adds it: OpenSSL then looks a
// certificate up there only when the bundle lacks the issuer.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the shape is libcurl's CURLOPT_SSL_CTX_FUNCTION
CURLcode addCaDirectory(CURL* /*handle*/, void* context, void* directory) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    X509_LOOKUP* lookup = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, static_cast<const char*>(directory), X509_FILETYPE_PEM) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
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

void Curl::HandleRelease::operator()(CURL* handle) const noexcept {
    curl_easy_cleanup(handle);
}

void Curl::ListRelease::operator()(curl_slist* list) const noexcept {
    curl_slist_free_all(list);
}

bool Curl::FileStamp::operator==(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

Curl::FileStamp Curl::stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return stamp;
    }
    stamp.present = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    return stamp;
}

Curl::~Curl() = default;

Curl::Curl(Curl&& other) noexcept : Curl() {
    swap(other);
}

Curl& Curl::operator=(Curl&& other) noexcept {
    Curl taken(std::move(other));
    swap(taken);
    return *this;
}

Curl& Curl::header(const std::string& key, const std::string& value) {
    const char* keyByte = unsafeByte(key);
    const char* valueByte = keyByte == nullptr ? unsafeByte(value) : nullptr;
    if (keyByte != nullptr || valueByte != nullptr) {
        // Never the text itself: a header value may be a secret.
        headerRefusal = std::string("header() refused a ") + (keyByte != nullptr ? "key" : "value") + " holding " +
                        (keyByte != nullptr ? keyByte : valueByte) + "; clearheader() lifts it";
        return *this;
    }
    const std::string line = key + ": " + value;
    // Handed the last entry, libcurl appends without walking the list. On failure it leaves the list as it was.
    curl_slist* appended = curl_slist_append(headerTail, line.c_str());
    if (appended == nullptr) {
        throw std::bad_alloc();
    }
    if (headerTail == nullptr) {
        headerList.reset(appended);
        headerTail = appended;
    } else {
        headerTail = headerTail->next;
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
    if (const char* byte = unsafeByte(text)) {
        agentRefusal = std::string("useragent() refused text holding ") + byte + "; clearuseragent() lifts it";
        return *this;
    }
    agent = text;
    agentRefusal.clear();
    return *this;
}

Curl& Curl::timeout(long milliseconds) {
    timeoutMs = milliseconds;
    return *this;
}

Curl& Curl::sslverifyoff() {
    skipSslVerify = true;
    return *this;
}

Curl& Curl::cainfo(const std::string& path) {
    if (const char* byte = unsafeByte(path)) {
        caFileRefusal = std::string("cainfo() refused a path holding ") + byte +
                        "; cainfo() with a valid path lifts it";
        return *this;
    }
    caFile = path;
    caFileRefusal.clear();
    return *this;
}

Curl& Curl::httpv(http_version version) {
    httpVersion = version;
    return *this;
}

Curl& Curl::keepalive(bool on) {
    if (keepConnections && !on) {
        curl.reset();  // closes what was kept
    }
    keepConnections = on;
    return *this;
}

Curl& Curl::clearheader() {
    headerList.reset();
    headerTail = nullptr;
    headerRefusal.clear();
    return *this;
}

Curl& Curl::clearuseragent() {
    agent.clear();
    agentRefusal.clear();
    return *this;
}

CURLcode Curl::prepareHandle(bool overTls) {
    // The CA file or directory the kept handle loaded changed on disk: start afresh so that the change is seen.
    // Only a get over TLS reads them (a TLS proxy's own store is never cached), so only such a get looks.
    const FileStamp fileNow = overTls ? stampOf(trustFile) : trustStamp;
    const FileStamp directoryNow = overTls ? stampOf(trustDirectory) : trustDirectoryStamp;
    if (curl && !(fileNow == trustStamp && directoryNow == trustDirectoryStamp)) {
        curl.reset();
    }
    if (curl) {
        // Nothing of an earlier get's options carries over.
        curl_easy_reset(curl.get());
    } else {
        curl.reset(curl_easy_init());
        if (!curl) {
            return CURLE_FAILED_INIT;
        }
    }
    const CachedTrust cached = skipSslVerify ? CachedTrust{} : cachedTrust(curl.get(), caFile);
    const std::string_view file = cached.file;
    const std::string_view directory = cached.directory;
    // The stamps just taken serve again when the files are the same ones.
    if (file != trustFile) {
        trustFile = file;
        trustStamp = stampOf(trustFile);
    } else {
        trustStamp = fileNow;
    }
    if (directory != trustDirectory) {
        trustDirectory = directory;
        trustDirectoryStamp = stampOf(trustDirectory);
    } else {
        trustDirectoryStamp = directoryNow;
    }
    return CURLE_OK;
}

CURLcode Curl::applySettings(const std::string& url, bool overTls, void* sink, char* errorBuffer) {
    CURL* handle = curl.get();
    CURLoption refused = CURLOPT_URL;
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
            refused = option;
        }
    };

    set(CURLOPT_ERRORBUFFER, errorBuffer);
    // libcurl would otherwise save and restore SIGPIPE's disposition around each transfer, process-wide; its
    // threaded resolver needs no signals and it sends with MSG_NOSIGNAL.
    set(CURLOPT_NOSIGNAL, 1L);
    // URLs may come from outside: nothing but HTTP may be reached through this client.
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_URL, url.c_str());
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
    if (!caFile.empty()) {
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
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory.data()));
    }
#endif
    // A libcurl without HTTP/3 falls back to its default for http3 (7.74 would accept it and then fail an http://
    // get); http3_only asks for no fallback, so libcurl's refusal stands.
    const bool fallBack = httpVersion == http_version::http3 && !libcurlFeatures().http3;
    if (static_cast<std::int32_t>(httpVersion) > 0 && !fallBack) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
    }
    if (!keepConnections) {
        // Each get on its own: a new connection, a full handshake, a fresh name lookup.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    }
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
    set(CURLOPT_WRITEDATA, sink);
    set(CURLOPT_HEADERFUNCTION, headerCallback);
    set(CURLOPT_HEADERDATA, sink);

    if (result != CURLE_OK) {
        const curl_easyoption* option = curl_easy_option_by_id(refused);
        curlError = std::string("libcurl refused CURLOPT_") + (option != nullptr ? option->name : "?") + ": " +
                    curl_easy_strerror(result);
    }
    return result;
}

std::string Curl::get(const std::string& url) {
    body.clear();
    curlError.clear();
    for (const std::string* refusal : {&headerRefusal, &agentRefusal, &caFileRefusal}) {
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
    const bool overTls = startsWithNoCase(url, "https:");
    if (prepareHandle(overTls) != CURLE_OK) {
        curlStatus = CURLE_FAILED_INIT;
        curlError = "curl_easy_init() gave no handle";
        return {};
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferSink sink{body, responseHeader, curl.get(), false, nullptr};
    curlStatus = applySettings(url, overTls, &sink, errorBuffer);
    if (curlStatus != CURLE_OK) {
        // Half-set options must not linger on the kept handle.
        curl_easy_reset(curl.get());
        return {};
    }
    curlStatus = curl_easy_perform(curl.get());
    if (curlStatus == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
    } else {
        curlError = oneLine(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(curlStatus));
    }
    // The buffer must not outlive this call in libcurl's hands.
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

    if (sink.failure) {
        std::rethrow_exception(sink.failure);
    }
    if (body.capacity() - body.size() > body.size() / 4 + 65536) {
        try {
            body.shrink_to_fit();
        } catch (...) {
            // Keeping the spare capacity is harmless.
        }
    }
    return std::move(body);
}

void Curl::swap(Curl& other) noexcept {
    using std::swap;
    swap(curlStatus, other.curlStatus);
    swap(curlError, other.curlError);
    swap(httpStatus, other.httpStatus);
    swap(responseHeader, other.responseHeader);
    swap(curl, other.curl);
    swap(headerList, other.headerList);
    swap(headerTail, other.headerTail);
    swap(agent, other.agent);
    swap(caFile, other.caFile);
    swap(timeoutMs, other.timeoutMs);
    swap(skipSslVerify, other.skipSslVerify);
    swap(keepConnections, other.keepConnections);
    swap(httpVersion, other.httpVersion);
    swap(headerRefusal, other.headerRefusal);
    swap(agentRefusal, other.agentRefusal);
    swap(caFileRefusal, other.caFileRefusal);
    swap(trustFile, other.trustFile);
    swap(trustStamp, other.trustStamp);
    swap(trustDirectory, other.trustDirectory);
    swap(trustDirectoryStamp, other.trustDirectoryStamp);
    swap(body, other.body);
}

}  // namespace tavrin
