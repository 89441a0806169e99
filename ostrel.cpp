// SPDX-License-Identifier: MIT
#include "ostrel.h"

#include <sys/stat.h>
#include <sys/types.h>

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

namespace {

// Identity of a CA file or directory as loaded; a change on disk means loading it afresh.
struct FileStamp {
    bool present = false;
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

    // What outlives a transfer. The share handle (TLS sessions, keep-alive only) is declared first so that it
    // outlives the multi handle, whose connections may still refer to it while they close.
    std::unique_ptr<CURLSH, ShareRelease> sessions;
    std::unique_ptr<CURLM, MultiRelease> multi;  // the CA cache and, with keep-alive, the connections
    // The CA file (and the system's CA directory beside it) the multi handle's cache holds, with their stamps
    // from when they were loaded.
    std::string trustFile;
    FileStamp trustStamp;
    std::string trustDirectory;
    FileStamp trustDirectoryStamp;

    // Everything kept between gets goes: connections, sessions, the CA cache.
    void dropKept() {
        multi.reset();
        sessions.reset();
    }
    const char* prepareKept(bool overTls);
    void noteTrust(CURL* handle, const FileStamp& fileNow, const FileStamp& directoryNow);
    CURLcode applySettings(CURL* handle, const std::string& url, bool overTls, void* sink, char* errorBuffer,
                           std::string& error) const;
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

// Makes sure the handles kept between gets are there and still hold the trust on disk. Returns why not, or null.
const char* Curl::State::prepareKept(bool overTls) {
    // The CA file or directory the cache holds changed on disk: start afresh so that the change is seen. Only a
    // get over TLS reads them (a TLS proxy's own store is never cached), so only such a get looks.
    if (multi && overTls && (stampOf(trustFile) != trustStamp || stampOf(trustDirectory) != trustDirectoryStamp)) {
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

// Records which CA file and directory the cache holds for this get, with their stamps.
void Curl::State::noteTrust(CURL* handle, const FileStamp& fileNow, const FileStamp& directoryNow) {
    const CachedTrust cached = skipSslVerify ? CachedTrust{} : cachedTrust(handle, caFile);
    // The stamps just taken serve again when the files are the same ones.
    if (cached.file != trustFile) {
        trustFile = cached.file;
        trustStamp = stampOf(trustFile);
    } else {
        trustStamp = fileNow;
    }
    if (cached.directory != trustDirectory) {
        trustDirectory = cached.directory;
        trustDirectoryStamp = stampOf(trustDirectory);
    } else {
        trustDirectoryStamp = directoryNow;
    }
}

CURLcode Curl::State::applySettings(CURL* handle, const std::string& url, bool overTls, void* sink, char* errorBuffer,
                                    std::string& error) const {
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
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(trustDirectory.data())));
    }
#endif
    // A libcurl without HTTP/3 falls back to its default for http3 (7.74 would accept it and then fail an http://
    // get); http3_only asks for no fallback, so libcurl's refusal stands.
    const bool fallBack = httpVersion == http_version::http3 && !libcurlFeatures().http3;
    if (static_cast<std::int32_t>(httpVersion) > 0 && !fallBack) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
    }
    if (keepConnections) {
        // Connections stay in the multi handle; TLS sessions survive a reconnect through the share handle.
        set(CURLOPT_SHARE, sessions.get());
    } else {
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
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}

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
    const bool overTls = startsWithNoCase(url, "https:");
    if (const char* failure = s.prepareKept(overTls)) {
        curlStatus = CURLE_FAILED_INIT;
        curlError = failure;
        return {};
    }
    // Stamps taken now serve noteTrust when the files stay the same.
    const FileStamp fileNow = overTls ? stampOf(s.trustFile) : s.trustStamp;
    const FileStamp directoryNow = overTls ? stampOf(s.trustDirectory) : s.trustDirectoryStamp;

    // One easy handle per transfer: nothing of an earlier get's state can reach this one.
    const std::unique_ptr<CURL, EasyRelease> handle(curl_easy_init());
    if (!handle) {
        curlStatus = CURLE_FAILED_INIT;
        curlError = "curl_easy_init() gave no handle";
        return {};
    }
    s.noteTrust(handle.get(), fileNow, directoryNow);

    std::string body;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferSink sink{body, responseHeader, handle.get(), false, nullptr};
    curlStatus = s.applySettings(handle.get(), url, overTls, &sink, errorBuffer, curlError);
    if (curlStatus != CURLE_OK) {
        return {};
    }
    curlStatus = s.perform(handle.get());
    if (curlStatus == CURLE_OK) {
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
    } else {
        curlError = oneLine(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(curlStatus));
    }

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
    return body;
}

}  // namespace tavrin
