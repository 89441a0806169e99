// SPDX-License-Identifier: MIT
// The client beside plain libcurl doing the identical work, and beside peers, measured against a local server.
//
//   ostrel_benchmark compare --http URL --https URL --figures FILE [--rounds N] [--seconds S] [--large-mib N]
//                            [--only LETTERS]   (the workloads to run, such as "bd"; all by default)
//   ostrel_benchmark sweep --http URL --csv FILE [--rounds N] [--max-mib N]
//   ostrel_benchmark instructions --url URL --variant NAME [--verify on|off] [--requests N]  (under callgrind)
//   ostrel_benchmark probe --url URL --variant NAME [--verify on|off]   exits 0 when the get returns a body
//   ostrel_benchmark targets --figures FILE                            the targets table from recorded figures
//   ostrel_benchmark variants                                          the variant names
//
// The server must serve /small.json, /large.bin, /headers100, /body/BYTES.bin and /headers/COUNT. HTTPS runs verify
// the server against the system's CA bundle unless --verify off says otherwise, so bench/run starts them where the
// bundle trusts the test CA. Every measurement runs in a child process of its own, so that its peak resident memory
// is its own. An unknown option or a missing value is an error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#endif

#if defined(OSTREL_BENCH_OPENSSL)
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#if defined(OSTREL_BENCH_PEERS)
#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>
#include <httplib.h>
#endif

#include "ostrel.h"

// Counts every operator new, so the report can say what a request allocates.
namespace {
std::atomic<unsigned long> allocationCount{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free with a new it cannot see as malloc.
__attribute__((noinline)) void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

// ---- The libcurl twins ---------------------------------------------------------------------------------------
// The twin mirrors ostrel.cpp and must change with it: it does by hand, option for option and in the same order,
// what one client does for a get with one extra header line (a fresh client per request, one reused, keepalive()).
// Its "before" variants hold libcurl as the client did until it kept a multi handle, for comparison in one run.

// The client's header rule: split at the first ": ", the first value per name kept.
void storeHeader(Headers& headers, std::string_view line) {
    const size_t separator = line.find(": ");
    if (separator != std::string_view::npos) {
        headers.try_emplace(std::string(line.substr(0, separator)), line.substr(separator + 2));
    }
}

size_t copyBody(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

size_t copyHeader(char* data, size_t size, size_t count, void* userdata) {
    storeHeader(*static_cast<Headers*>(userdata), std::string_view(data, size * count));
    return size * count;
}

struct TwinSink {
    std::string& body;
    Headers& headers;
    CURL* handle;
    bool sized = false;
    std::exception_ptr failure;
};

constexpr curl_off_t largestReservation = curl_off_t{1} << 30;

size_t twinStop(size_t length) {
#ifdef CURL_WRITEFUNC_ERROR
    (void)length;
    return CURL_WRITEFUNC_ERROR;
#else
    return length == 0 ? 1 : 0;
#endif
}

size_t twinBody(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TwinSink*>(userdata);
    const size_t length = size * count;
    if (!sink->sized) {
        sink->sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            try {
                sink->body.reserve(static_cast<size_t>(std::min(announced, largestReservation)));
            } catch (...) {
            }
        }
    }
    try {
        sink->body.append(data, length);
    } catch (...) {
        sink->failure = std::current_exception();
        return twinStop(length);
    }
    return length;
}

size_t twinHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TwinSink*>(userdata);
    const size_t length = size * count;
    try {
        storeHeader(sink->headers, std::string_view(data, length));
    } catch (...) {
        sink->failure = std::current_exception();
        return twinStop(length);
    }
    return length;
}

#if LIBCURL_VERSION_NUM >= 0x075700
// As the client asks once: libcurl 7.87+ on OpenSSL caches the parsed CA file on a handle.
bool twinCaCache() {
    static const bool cached = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->version_num >= 0x075700 && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
    }();
    return cached;
}
#endif

#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
// The system's CA directory, added back to the store libcurl built or took from its cache.
CURLcode twinAddCaDirectory(CURL* /*handle*/, void* context, void* directory) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    X509_LOOKUP* lookup = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, static_cast<const char*>(directory), X509_FILETYPE_PEM) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}
#endif

struct TwinStamp {
    bool present = false;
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

TwinStamp twinStampOf(const std::string& path) {
    TwinStamp stamp;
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

// How the twin sizes libcurl's receive buffer: as the client does (512 KiB where HTTP/2 may be spoken, that is
// over TLS), or always 512 KiB, or never set (libcurl's 16 KiB), to show what the larger buffer costs.
enum class Buffer { asClient, large, standard };
constexpr long largeBuffer = 512L * 1024L;

// How the twin holds libcurl: as the client does (a multi handle kept for the client's life, an easy handle of its
// own per get, and with keep-alive a share handle for TLS sessions), or as the client did before (one easy handle
// kept and reset between gets), so that one run measures both.
enum class Handles { multi, keptEasy };

// As the client's multi handle keeps idle connections: as many as an easy handle of its own would.
constexpr long twinKeptConnections = 5;

struct TwinEasyRelease {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

class LibcurlTwin {
public:
    LibcurlTwin(bool verify, bool keepAlive, Buffer buffer, Handles handles = Handles::multi)
        : verify_(verify), keepAlive_(keepAlive), buffer_(buffer), handles_(handles) {
        curl_slist* line = curl_slist_append(nullptr, "API: vornak");
        if (line == nullptr) {
            throw std::bad_alloc();
        }
        lines_ = line;
    }
    ~LibcurlTwin() {
        curl_easy_cleanup(handle_);
        dropKept();
        curl_slist_free_all(lines_);
    }
    LibcurlTwin(const LibcurlTwin&) = delete;
    LibcurlTwin& operator=(const LibcurlTwin&) = delete;

    std::string get(const std::string& url) {
        return handles_ == Handles::keptEasy ? getOnKeptHandle(url) : getOnMulti(url);
    }

private:
    // ---- as the client does now: a multi handle kept, an easy handle per get ----
    std::string getOnMulti(const std::string& url) {
        error_.clear();
        if (url.find('\0') != std::string::npos) {
            status_ = CURLE_URL_MALFORMAT;
            return {};
        }
        const bool overTls = url.rfind("https:", 0) == 0;
        if (!prepareKept(overTls)) {
            status_ = CURLE_FAILED_INIT;
            return {};
        }
        const TwinStamp fileNow = overTls ? twinStampOf(trustFile_) : trustStamp_;
        const TwinStamp directoryNow = overTls ? twinStampOf(trustDirectory_) : directoryStamp_;
        const std::unique_ptr<CURL, TwinEasyRelease> handle(curl_easy_init());
        if (!handle) {
            status_ = CURLE_FAILED_INIT;
            return {};
        }
        noteTrust(handle.get(), fileNow, directoryNow);

        std::string body;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        TwinSink sink{body, headers_, handle.get(), false, nullptr};
        status_ = setOptions(handle.get(), url, &sink, errorBuffer);
        if (status_ != CURLE_OK) {
            return {};
        }
        status_ = perform(handle.get());
        if (status_ == CURLE_OK) {
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpStatus_);
        } else {
            error_ = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(status_);
        }
        if (sink.failure) {
            std::rethrow_exception(sink.failure);
        }
        shrink(body);
        return body;
    }

    void dropKept() {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        curl_share_cleanup(share_);
        share_ = nullptr;
    }

    bool prepareKept(bool overTls) {
        if (multi_ != nullptr && overTls &&
            (!(twinStampOf(trustFile_) == trustStamp_) || !(twinStampOf(trustDirectory_) == directoryStamp_))) {
            dropKept();
        }
        if (multi_ == nullptr) {
            multi_ = curl_multi_init();
            if (multi_ == nullptr || curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, twinKeptConnections) != CURLM_OK) {
                curl_multi_cleanup(multi_);
                multi_ = nullptr;
                return false;
            }
        }
        if (keepAlive_ && share_ == nullptr) {
            share_ = curl_share_init();
            if (share_ == nullptr ||
                curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
                curl_share_cleanup(share_);
                share_ = nullptr;
                return false;
            }
        }
        return true;
    }

    CURLcode perform(CURL* handle) {
        CURLMcode code = curl_multi_add_handle(multi_, handle);
        if (code != CURLM_OK) {
            return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        }
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            code = curl_multi_perform(multi_, &running);
            if (code == CURLM_OK && running > 0) {
                code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            }
            if (code != CURLM_OK) {
                result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (const CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                        result = message->data.result;
                    }
                }
                break;
            }
        }
        curl_multi_remove_handle(multi_, handle);
        return result;
    }

    // ---- as the client did before: one easy handle kept and reset between gets ----
    std::string getOnKeptHandle(const std::string& url) {
        body_.clear();
        error_.clear();
        if (url.find('\0') != std::string::npos) {
            status_ = CURLE_URL_MALFORMAT;
            return {};
        }
        const bool overTls = url.rfind("https:", 0) == 0;
        if (!prepareHandle(overTls)) {
            return {};
        }
        char errorBuffer[CURL_ERROR_SIZE] = {};
        TwinSink sink{body_, headers_, handle_, false, nullptr};
        status_ = setOptions(handle_, url, &sink, errorBuffer);
        if (status_ != CURLE_OK) {
            curl_easy_reset(handle_);
            return {};
        }
        status_ = curl_easy_perform(handle_);
        if (status_ == CURLE_OK) {
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &httpStatus_);
        } else {
            error_ = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(status_);
        }
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        if (sink.failure) {
            std::rethrow_exception(sink.failure);
        }
        shrink(body_);
        return std::move(body_);
    }

    bool prepareHandle(bool overTls) {
        const TwinStamp fileNow = overTls ? twinStampOf(trustFile_) : trustStamp_;
        const TwinStamp directoryNow = overTls ? twinStampOf(trustDirectory_) : directoryStamp_;
        if (handle_ != nullptr && !(fileNow == trustStamp_ && directoryNow == directoryStamp_)) {
            curl_easy_cleanup(handle_);
            handle_ = nullptr;
        }
        if (handle_ != nullptr) {
            curl_easy_reset(handle_);
        } else {
            handle_ = curl_easy_init();
            if (handle_ == nullptr) {
                return false;
            }
        }
        noteTrust(handle_, fileNow, directoryNow);
        return true;
    }

    // ---- both ----
    static void shrink(std::string& body) {
        if (body.capacity() - body.size() > body.size() / 4 + 65536) {
            try {
                body.shrink_to_fit();
            } catch (...) {
            }
        }
    }

    void noteTrust([[maybe_unused]] CURL* handle, const TwinStamp& fileNow, const TwinStamp& directoryNow) {
        std::string_view file;
        std::string_view directory;
#if LIBCURL_VERSION_NUM >= 0x075700
        if (verify_ && twinCaCache()) {
            const char* defaultFile = nullptr;
            const char* defaultDirectory = nullptr;
            curl_easy_getinfo(handle, CURLINFO_CAINFO, &defaultFile);
            curl_easy_getinfo(handle, CURLINFO_CAPATH, &defaultDirectory);
            const bool hasDirectory = defaultDirectory != nullptr && *defaultDirectory != '\0';
#if defined(OSTREL_BENCH_OPENSSL)
            const bool cacheable = true;
#else
            const bool cacheable = !hasDirectory;
#endif
            if (cacheable && defaultFile != nullptr && *defaultFile != '\0') {
                file = defaultFile;
                directory = hasDirectory ? defaultDirectory : "";
            }
        }
#endif
        if (file != trustFile_) {
            trustFile_ = file;
            trustStamp_ = twinStampOf(trustFile_);
        } else {
            trustStamp_ = fileNow;
        }
        if (directory != trustDirectory_) {
            trustDirectory_ = directory;
            directoryStamp_ = twinStampOf(trustDirectory_);
        } else {
            directoryStamp_ = directoryNow;
        }
    }

    CURLcode setOptions(CURL* handle, const std::string& url, TwinSink* sink, char* errorBuffer) {
        CURLcode result = CURLE_OK;
        const auto set = [&](CURLoption option, auto value) {
            if (result == CURLE_OK) {
                result = curl_easy_setopt(handle, option, value);
            }
        };
        set(CURLOPT_ERRORBUFFER, errorBuffer);
        set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
        set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
        set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, lines_);
        if (!verify_) {
            set(CURLOPT_SSL_VERIFYPEER, 0L);
            set(CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (!trustFile_.empty()) {
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
        if (!trustDirectory_.empty()) {
            set(CURLOPT_SSL_CTX_FUNCTION, twinAddCaDirectory);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory_.data()));
        }
#endif
        if (keepAlive_ && handles_ == Handles::multi) {
            set(CURLOPT_SHARE, share_);
        } else if (!keepAlive_) {
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
            set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
            set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        }
#if LIBCURL_VERSION_NUM >= 0x075700
        set(CURLOPT_QUICK_EXIT, 1L);
#endif
        const bool mayUseHttp2 = url.rfind("https:", 0) == 0;
        if (buffer_ == Buffer::large || (buffer_ == Buffer::asClient && mayUseHttp2)) {
            set(CURLOPT_BUFFERSIZE, largeBuffer);
        }
        set(CURLOPT_WRITEFUNCTION, twinBody);
        set(CURLOPT_WRITEDATA, sink);
        set(CURLOPT_HEADERFUNCTION, twinHeader);
        set(CURLOPT_HEADERDATA, sink);
        return result;
    }

    bool verify_;
    bool keepAlive_;
    Buffer buffer_;
    Handles handles_;
    CURLM* multi_ = nullptr;   // Handles::multi: the CA cache and the connections
    CURLSH* share_ = nullptr;  // Handles::multi with keep-alive: TLS sessions across reconnects
    CURL* handle_ = nullptr;   // Handles::keptEasy: the one easy handle
    curl_slist* lines_ = nullptr;
    std::string body_;  // Handles::keptEasy: the body, kept as the client kept it then
    Headers headers_;
    CURLcode status_ = CURLE_OK;
    long httpStatus_ = 0;
    std::string error_;
    std::string trustFile_;
    TwinStamp trustStamp_;
    std::string trustDirectory_;
    TwinStamp directoryStamp_;
};

// What the client did before it kept its handle: a new handle, string and map per request, the body copied out.
std::string copyingLibcurl(const std::string& url, bool verify) {
    std::string body;
    Headers headers;
    curl_slist* lines = curl_slist_append(nullptr, "API: vornak");
    CURL* handle = curl_easy_init();
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines);
    if (!verify) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, copyBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, copyHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    long status = 0;
    if (curl_easy_perform(handle) == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(handle);
    curl_slist_free_all(lines);
    const std::string& stored = body;
    return stored;  // a copy, as the client made then
}

// ---- Peers, through their public API as their users write it -----------------------------------------------

#if defined(OSTREL_BENCH_PEERS)
std::pair<std::string, std::string> splitUrl(const std::string& url) {
    const size_t path = url.find('/', url.find("://") + 3);
    return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

std::string httplibGet(httplib::Client& client, const std::string& path) {
    const httplib::Headers headers = {{"API", "vornak"}};
    auto result = client.Get(path, headers);
    if (!result || result->status != 200) {
        return {};
    }
    return std::move(result->body);
}

std::unique_ptr<httplib::Client> httplibClient(const std::string& base, bool verify, bool keepAlive) {
    auto client = std::make_unique<httplib::Client>(base);
    client->enable_server_certificate_verification(verify);
    client->set_keep_alive(keepAlive);
    return client;
}

std::string curlppGet(curlpp::Easy& request, const std::string& url, bool verify) {
    std::string body;
    Headers headers;
    try {
        request.setOpt(curlpp::options::Url(url));
        request.setOpt(curlpp::options::HttpHeader({"API: vornak"}));
        if (!verify) {
            request.setOpt(curlpp::options::SslVerifyPeer(false));
            request.setOpt(curlpp::options::SslVerifyHost(0L));
        }
        request.setOpt(curlpp::options::WriteFunction([&body](char* data, size_t size, size_t count) {
            body.append(data, size * count);
            return size * count;
        }));
        request.setOpt(curlpp::options::HeaderFunction([&headers](char* data, size_t size, size_t count) {
            storeHeader(headers, std::string_view(data, size * count));
            return size * count;
        }));
        request.perform();
    } catch (const curlpp::RuntimeError&) {
        return {};
    } catch (const curlpp::LogicError&) {
        return {};
    }
    return body;
}
#endif

// ---- The variants ------------------------------------------------------------------------------------------

enum class Variant {
    clientFresh,
    clientReused,
    clientKeepAlive,
    twinFresh,
    twinKept,
    twinKeepAlive,
    twinFreshBefore,
    twinKeptBefore,
    twinKeepAliveBefore,
    twinFreshBuffer,
    twinFreshStandard,
    libcurlCopying,
    httplibFresh,
    httplibReused,
    httplibKeepAlive,
    curlppFresh,
    curlppReused,
};

struct VariantName {
    Variant variant;
    const char* option;  // for --variant
    const char* title;   // for the report
};

const VariantName variantNames[] = {
    {Variant::clientFresh, "client-fresh", "client, fresh per request"},
    {Variant::clientReused, "client-reused", "client, reused"},
    {Variant::clientKeepAlive, "client-keepalive", "client, reused, keepalive()"},
    {Variant::twinFresh, "twin-fresh", "libcurl twin, fresh"},
    {Variant::twinKept, "twin-kept", "libcurl twin, kept handle"},
    {Variant::twinKeepAlive, "twin-keepalive", "libcurl twin, keep-alive"},
    {Variant::twinFreshBefore, "twin-fresh-before", "libcurl twin before, fresh"},
    {Variant::twinKeptBefore, "twin-kept-before", "libcurl twin before, kept handle"},
    {Variant::twinKeepAliveBefore, "twin-keepalive-before", "libcurl twin before, keep-alive"},
    {Variant::twinFreshBuffer, "twin-fresh-buffer", "libcurl twin, fresh, 512 KiB buffer"},
    {Variant::twinFreshStandard, "twin-fresh-16k", "libcurl twin, fresh, 16 KiB buffer"},
    {Variant::libcurlCopying, "libcurl-copying", "libcurl, new handle, copy out"},
    {Variant::httplibFresh, "httplib-fresh", "cpp-httplib, fresh Client"},
    {Variant::httplibReused, "httplib-reused", "cpp-httplib, reused Client"},
    {Variant::httplibKeepAlive, "httplib-keepalive", "cpp-httplib, keep-alive"},
    {Variant::curlppFresh, "curlpp-fresh", "curlpp, fresh Easy"},
    {Variant::curlppReused, "curlpp-reused", "curlpp, one Easy"},
};

const VariantName& nameOf(Variant variant) {
    for (const VariantName& name : variantNames) {
        if (name.variant == variant) {
            return name;
        }
    }
    throw std::logic_error("unnamed variant");
}

bool isPeer(Variant variant) {
    switch (variant) {
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused: return true;
    default: return false;
    }
}

#if defined(OSTREL_BENCH_PEERS)
constexpr bool peersBuilt = true;
#else
constexpr bool peersBuilt = false;
#endif

bool available(Variant variant) {
    return peersBuilt || !isPeer(variant);
}

using Fetcher = std::function<std::string(const std::string&)>;

tavrin::Curl& configure(tavrin::Curl& client, bool verify, bool keepAlive) {
    client.header("API", "vornak");
    if (!verify) {
        client.sslverifyoff();
    }
    if (keepAlive) {
        client.keepalive(true);
    }
    return client;
}

// Makes a fetcher for the variant; whatever it keeps between requests is built here, outside the timing.
// verify applies to https URLs only.
Fetcher makeFetcher(Variant variant, bool verify) {
    switch (variant) {
    case Variant::clientFresh:
        return [verify](const std::string& url) {
            tavrin::Curl client;
            return configure(client, verify, false).get(url);
        };
    case Variant::clientReused:
    case Variant::clientKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientKeepAlive);
        return [client](const std::string& url) { return client->get(url); };
    }
    case Variant::twinFresh:
    case Variant::twinFreshBefore:
    case Variant::twinFreshBuffer:
    case Variant::twinFreshStandard: {
        const Buffer buffer = variant == Variant::twinFreshBuffer     ? Buffer::large
                              : variant == Variant::twinFreshStandard ? Buffer::standard
                                                                      : Buffer::asClient;
        const Handles handles = variant == Variant::twinFreshBefore ? Handles::keptEasy : Handles::multi;
        return [verify, buffer, handles](const std::string& url) {
            LibcurlTwin twin(verify, false, buffer, handles);
            return twin.get(url);
        };
    }
    case Variant::twinKept:
    case Variant::twinKeepAlive:
    case Variant::twinKeptBefore:
    case Variant::twinKeepAliveBefore: {
        const bool keepAlive = variant == Variant::twinKeepAlive || variant == Variant::twinKeepAliveBefore;
        const Handles handles = variant == Variant::twinKeptBefore || variant == Variant::twinKeepAliveBefore
                                    ? Handles::keptEasy
                                    : Handles::multi;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, handles);
        return [twin](const std::string& url) { return twin->get(url); };
    }
    case Variant::libcurlCopying: return [verify](const std::string& url) { return copyingLibcurl(url, verify); };
#if defined(OSTREL_BENCH_PEERS)
    case Variant::httplibFresh:
        return [verify](const std::string& url) {
            const auto [base, path] = splitUrl(url);
            return httplibGet(*httplibClient(base, verify, false), path);
        };
    case Variant::httplibReused:
    case Variant::httplibKeepAlive: {
        // One Client serves one server; it is made at the first request and kept.
        auto client = std::make_shared<std::unique_ptr<httplib::Client>>();
        const bool keepAlive = variant == Variant::httplibKeepAlive;
        return [client, verify, keepAlive](const std::string& url) {
            const auto [base, path] = splitUrl(url);
            if (!*client) {
                *client = httplibClient(base, verify, keepAlive);
            }
            return httplibGet(**client, path);
        };
    }
    case Variant::curlppFresh:
        return [verify](const std::string& url) {
            curlpp::Easy request;
            return curlppGet(request, url, verify);
        };
    case Variant::curlppReused: {
        auto request = std::make_shared<curlpp::Easy>();
        return [request, verify](const std::string& url) { return curlppGet(*request, url, verify); };
    }
#else
    default: break;
#endif
    }
    throw std::logic_error(std::string("variant not built: ") + nameOf(variant).option);
}

// ---- Measuring in a child process --------------------------------------------------------------------------

struct Sample {
    double seconds = 0;  // for all requests of the sample
    double requests = 0;
    double peakBytes = 0;  // peak resident memory of the child while it worked
    double bytesFetched = 0;
    double allocations = 0;  // operator new calls, for all requests of the sample
};

long statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::char_traits<char>::length(field)) * 1024;
        }
    }
    return 0;
}

// Runs maxRequests requests, or withoutReusedPeers once `seconds` have passed (at least minRequests), after one warm-up
// request to warmUrl that is not counted.
Sample measure(Variant variant, bool verify, const std::string& url, const std::string& warmUrl, int maxRequests,
               int minRequests, double seconds) {
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        auto fetch = makeFetcher(variant, verify);
        fetch(warmUrl);  // warm up: the page cache, libcurl's and OpenSSL's own first-use work, a kept handle
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from what is resident now
        Sample sample;
        const unsigned long allocationsBefore = allocationCount.load();
        const auto started = Clock::now();
        bool complete = true;
        while (sample.requests < maxRequests) {
            const size_t bytes = fetch(url).size();
            complete = complete && bytes > 0;
            sample.bytesFetched += static_cast<double>(bytes);
            sample.requests += 1;
            sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            if (sample.requests >= minRequests && sample.seconds >= seconds) {
                break;
            }
        }
        sample.allocations = static_cast<double>(allocationCount.load() - allocationsBefore);
        sample.peakBytes = static_cast<double>(statusField("VmHWM:"));
        if (!complete) {
            sample.bytesFetched = 0;  // a failed request makes the whole sample worthless
        }
        const bool written = write(channel[1], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    Sample sample;
    const bool complete = read(channel[0], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!complete || sample.bytesFetched == 0) {
        std::cerr << "measurement failed for " << nameOf(variant).title << " on " << url
                  << (verify ? "" : " (verification off)") << "\n";
        std::exit(1);
    }
    return sample;
}

struct Summary {
    double median = 0, minimum = 0, maximum = 0;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    const double median = values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

// ---- compare -----------------------------------------------------------------------------------------------

enum class Figure { requestsPerSecond, megabytesPerSecond, microsecondsPerRequest };

struct Workload {
    std::string key;  // names its figures in the figures file
    std::string title;
    std::string url;
    std::string warmUrl;
    bool verify;
    int maxRequests;
    Figure figure;
    bool showMemory;
    std::vector<Variant> variants;
    std::vector<std::pair<Variant, Variant>> ratios;  // numerator, denominator; same-round samples
};

double figureOf(Figure figure, const Sample& sample) {
    switch (figure) {
    case Figure::requestsPerSecond: return sample.requests / sample.seconds;
    case Figure::megabytesPerSecond: return sample.bytesFetched / sample.seconds / 1e6;
    case Figure::microsecondsPerRequest: return sample.seconds / sample.requests * 1e6;
    }
    return 0;
}

const char* unitOf(Figure figure) {
    switch (figure) {
    case Figure::requestsPerSecond: return "req/s";
    case Figure::megabytesPerSecond: return "MB/s";
    case Figure::microsecondsPerRequest: return "us/req";
    }
    return "";
}

std::string formatSummary(const Summary& summary, const char* format) {
    char text[96];
    std::snprintf(text, sizeof text, format, summary.median, summary.minimum, summary.maximum);
    return text;
}

void compare(const std::string& http, const std::string& https, const std::string& figuresPath, int rounds,
             double seconds, long largeMebibytes, const std::string& only) {
    using V = Variant;
    const std::vector<V> everyone = {
        V::clientFresh,   V::clientReused,    V::clientKeepAlive,  V::twinFresh,           V::twinKept,
        V::twinKeepAlive, V::twinFreshBefore, V::twinKeptBefore,   V::twinKeepAliveBefore, V::libcurlCopying,
        V::httplibFresh,  V::httplibReused,   V::httplibKeepAlive, V::curlppFresh,         V::curlppReused};
    // The client beside its twin, and beside the twin of how it held libcurl before (one easy handle kept).
    const std::vector<std::pair<V, V>> twinRatios = {{V::clientFresh, V::twinFresh},
                                                     {V::clientReused, V::twinKept},
                                                     {V::clientKeepAlive, V::twinKeepAlive},
                                                     {V::clientFresh, V::twinFreshBefore},
                                                     {V::clientReused, V::twinKeptBefore},
                                                     {V::clientKeepAlive, V::twinKeepAliveBefore},
                                                     {V::twinFresh, V::twinFreshBefore},
                                                     {V::twinKept, V::twinKeptBefore},
                                                     {V::twinKeepAlive, V::twinKeepAliveBefore}};
    const auto with = [&](std::vector<V> variants, std::vector<std::pair<V, V>> extra) {
        std::vector<std::pair<V, V>> ratios = twinRatios;
        ratios.insert(ratios.end(), extra.begin(), extra.end());
        return std::make_pair(variants, ratios);
    };
    // Small gets, plain and verifying, also show what the larger receive buffer costs; the large body and
    // verification off leave the peers' reused modes out.
    std::vector<V> withBuffers = everyone;
    withBuffers.push_back(V::twinFreshBuffer);
    withBuffers.push_back(V::twinFreshStandard);
    const std::vector<V> withoutReusedPeers = {V::clientFresh,     V::clientReused,   V::clientKeepAlive,
                                               V::twinFresh,       V::twinKept,       V::twinKeepAlive,
                                               V::twinFreshBefore, V::twinKeptBefore, V::twinKeepAliveBefore,
                                               V::libcurlCopying,  V::httplibFresh,   V::curlppFresh};
    const auto [smallVariants, smallRatios] = with(withBuffers, {{V::clientKeepAlive, V::clientReused},
                                                                 {V::clientKeepAlive, V::clientFresh},
                                                                 {V::twinFreshBuffer, V::twinFreshStandard}});
    const auto [largeVariants, largeRatios] = with(withoutReusedPeers, {{V::clientFresh, V::libcurlCopying}});
    const auto [headerVariants, headerRatios] = with(everyone, {});
    const auto [tlsVariants, tlsRatios] = with(withBuffers, {{V::clientReused, V::libcurlCopying},
                                                             {V::clientKeepAlive, V::libcurlCopying},
                                                             {V::clientKeepAlive, V::clientReused},
                                                             {V::twinFreshBuffer, V::twinFreshStandard}});
    const auto [offVariants, offRatios] = with(withoutReusedPeers, {{V::clientReused, V::libcurlCopying}});

    const std::string small = http + "/small.json";
    const std::string tlsSmall = https + "/small.json";
    const std::vector<Workload> workloads = {
        {"a", "(a) small GET, ~250-byte JSON", small, small, true, 100000, Figure::requestsPerSecond, false,
         smallVariants, smallRatios},
        {"b", "(b) large body, " + std::to_string(largeMebibytes) + " MiB", http + "/large.bin", small, true, 1,
         Figure::megabytesPerSecond, true, largeVariants, largeRatios},
        {"c", "(c) 100 response header lines", http + "/headers100", small, true, 100000,
         Figure::microsecondsPerRequest, false, headerVariants, headerRatios},
        {"d", "(d) small GET over HTTPS, verifying against the system bundle (the default)", tlsSmall, tlsSmall, true,
         100000, Figure::requestsPerSecond, false, tlsVariants, tlsRatios},
        {"e", "(e) small GET over HTTPS, verification off", tlsSmall, tlsSmall, false, 100000,
         Figure::requestsPerSecond, false, offVariants, offRatios},
    };
    std::ofstream figures(figuresPath, std::ios::app);
    figures << "large-mib " << largeMebibytes << "\n";
    std::printf("%d interleaved rounds of samples of about %.2f s each; median [min, max]. Ratios from samples of\n"
                "the same round; higher is better for rates, lower for times.\n",
                rounds, seconds);
    std::map<std::string, std::map<Variant, double>> allocationsByWorkload;
    for (const Workload& workload : workloads) {
        if (!only.empty() && only.find(workload.key) == std::string::npos) {
            continue;
        }
        std::vector<Variant> variants;
        std::copy_if(workload.variants.begin(), workload.variants.end(), std::back_inserter(variants), available);
        std::map<Variant, std::vector<double>> values, peaks, allocations, requests;
        for (int round = 0; round < rounds; ++round) {
            // Each round starts at another variant, so that no variant always follows the same one.
            for (std::size_t step = 0; step < variants.size(); ++step) {
                const Variant variant = variants[(step + static_cast<std::size_t>(round)) % variants.size()];
                const int minRequests = std::min(workload.maxRequests, 5);
                const Sample sample = measure(variant, workload.verify, workload.url, workload.warmUrl,
                                              workload.maxRequests, minRequests, seconds);
                values[variant].push_back(figureOf(workload.figure, sample));
                peaks[variant].push_back(sample.peakBytes / (sample.bytesFetched / sample.requests));
                allocations[variant].push_back(sample.allocations / sample.requests);
                requests[variant].push_back(sample.requests);
            }
        }
        std::printf("\n%s\n", workload.title.c_str());
        for (Variant variant : variants) {
            const Summary figure = summarise(values[variant]);
            const char* key = nameOf(variant).option;
            std::printf("  %-33s %10.1f %-6s [%.1f, %.1f]", nameOf(variant).title, figure.median,
                        unitOf(workload.figure), figure.minimum, figure.maximum);
            if (workload.showMemory) {
                const double peak = summarise(peaks[variant]).median;
                std::printf("  peak %.3f x body", peak);
                figures << "peak." << workload.key << "." << key << " " << peak << "\n";
            }
            const double perRequest = summarise(allocations[variant]).median;
            std::printf("  %.1f allocs/req  n=%.0f\n", perRequest, summarise(requests[variant]).median);
            allocationsByWorkload[workload.key][variant] = perRequest;
            figures << "value." << workload.key << "." << key << " " << figure.median << "\n";
        }
        for (const auto& [numerator, denominator] : workload.ratios) {
            if (!available(numerator) || !available(denominator)) {
                continue;
            }
            std::vector<double> perRound;
            for (std::size_t round = 0; round < static_cast<std::size_t>(rounds); ++round) {
                perRound.push_back(values[numerator][round] / values[denominator][round]);
            }
            const Summary ratio = summarise(perRound);
            std::printf("  ratio %s / %s: %s\n", nameOf(numerator).title, nameOf(denominator).title,
                        formatSummary(ratio, "%.3f [%.3f, %.3f]").c_str());
            figures << "ratio." << workload.key << "." << nameOf(numerator).option << "/" << nameOf(denominator).option
                    << " " << ratio.median << " " << ratio.minimum << " " << ratio.maximum << "\n";
        }
    }
    if (allocationsByWorkload.count("a") == 0 || allocationsByWorkload.count("c") == 0) {
        return;
    }
    // (c) stores 100 more header lines per request than (a), each with a short name and value.
    const auto perHeader = [&](Variant variant) {
        return (allocationsByWorkload["c"][variant] - allocationsByWorkload["a"][variant]) / 100.0;
    };
    std::printf("\nheader callback: %.2f allocations per stored header line (client, fresh), %.2f (libcurl twin)\n",
                perHeader(Variant::clientFresh), perHeader(Variant::twinFresh));
    figures << "allocs-per-header.client-fresh " << perHeader(Variant::clientFresh) << "\n"
            << "allocs-per-header.twin-fresh " << perHeader(Variant::twinFresh) << "\n";
}

// ---- sweep ---------------------------------------------------------------------------------------------------

void sweep(const std::string& http, const std::string& csvPath, int rounds, long maxMebibytes) {
    std::ofstream csv(csvPath);
    csv << "kind,size,variant,seconds_per_request,peak_bytes\n";
    std::vector<std::pair<std::string, long>> points;
    for (long bytes = 1024; bytes <= (maxMebibytes << 20); bytes *= 8) {
        points.emplace_back("body", bytes);
    }
    if (points.back().second != (maxMebibytes << 20)) {
        points.emplace_back("body", maxMebibytes << 20);
    }
    for (long count : {1L, 10L, 100L, 1000L, 10000L}) {
        points.emplace_back("headers", count);
    }
    const std::string small = http + "/small.json";
    for (const auto& [kind, size] : points) {
        const std::string url = kind == "body" ? http + "/body/" + std::to_string(size) + ".bin"
                                               : http + "/headers/" + std::to_string(size);
        const int requests = kind == "body" ? static_cast<int>(std::clamp(64L * 1024 * 1024 / size, 1L, 200L))
                                            : static_cast<int>(std::clamp(20000L / size, 5L, 200L));
        for (Variant variant : {Variant::clientFresh, Variant::libcurlCopying}) {
            std::vector<double> times, peaks;
            for (int round = 0; round < rounds; ++round) {
                const Sample sample = measure(variant, true, url, small, requests, requests, 0);
                times.push_back(sample.seconds / requests);
                peaks.push_back(sample.peakBytes);
            }
            const char* name = variant == Variant::clientFresh ? "client" : "libcurl";
            csv << kind << "," << size << "," << name << "," << summarise(times).median << ","
                << summarise(peaks).median << "\n";
            std::printf("  %-8s %10ld  %-8s %12.1f us/req  peak %8.1f MiB\n", kind.c_str(), size, name,
                        summarise(times).median * 1e6, summarise(peaks).median / (1 << 20));
        }
    }
}

// ---- instructions (under callgrind) ----------------------------------------------------------------------

// Two dumps: "first", the first get of a new fetcher, and "later", the requests after it. A throwaway fetcher's
// get comes before, so that neither pays for the process's own first use of libcurl and OpenSSL.
void instructions(const std::string& url, Variant variant, bool verify, int requests) {
    {
        auto warm = makeFetcher(variant, verify);
        warm(url);
    }
    auto fetch = makeFetcher(variant, verify);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const bool first = !fetch(url).empty();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("first");
    bool later = true;
    CALLGRIND_TOGGLE_COLLECT;
    for (int request = 0; request < requests; ++request) {
        later = !fetch(url).empty() && later;
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("later");
    if (!first || !later) {
        std::cerr << "instructions: a get failed for " << nameOf(variant).title << " on " << url << "\n";
        std::exit(1);
    }
}

// ---- targets -----------------------------------------------------------------------------------------------

struct Figures {
    std::map<std::string, std::vector<double>> values;

    double at(const std::string& key, std::size_t index = 0) const {
        const auto found = values.find(key);
        if (found == values.end() || found->second.size() <= index) {
            throw std::runtime_error("no figure " + key);
        }
        return found->second[index];
    }
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

Figures readFigures(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    Figures figures;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        for (double value; fields >> value;) {
            figures.values[key].push_back(value);
        }
    }
    return figures;
}

std::string number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string millions(double instructions) {
    return number(instructions / 1e6, "%.2f M");
}

void targets(const std::string& path) {
    const Figures f = readFigures(path);
    struct Row {
        std::string figure, today, measured, target;
        bool met;
    };
    std::vector<Row> rows;
    const auto instr = [&](const std::string& mode, const std::string& variant, const char* phase) {
        return f.at("instr." + mode + "." + variant + "." + phase);
    };
    // A same-round ratio with its spread over the rounds.
    const auto ratio = [&](const std::string& key, const char* format) {
        return number(f.at(key), format) + " [" + number(f.at(key, 1), "%.2f") + ", " + number(f.at(key, 2), "%.2f") +
               "]";
    };
    const double off = instr("https-off", "client-reused", "later");
    {
        const double on = instr("https-verify", "client-reused", "later");
        const double before = instr("https-verify", "libcurl-copying", "later");
        rows.push_back({"instructions per verifying HTTPS GET, reused client, after the first",
                        millions(before) + " = " + number(before / off, "%.1fx") + " verification off",
                        millions(on) + " = " + number(on / off, "%.2fx") + " verification off (" + millions(off) +
                            "); its first get " + millions(instr("https-verify", "client-reused", "first")),
                        "<= 1.25x verification off", on <= 1.25 * off});
    }
    rows.push_back({"verifying HTTPS GETs per second, reused client", number(f.at("value.d.libcurl-copying"), "%.1f/s"),
                    number(f.at("value.d.client-reused"), "%.0f/s") + " = " +
                        ratio("ratio.d.client-reused/libcurl-copying", "%.1fx") + " today",
                    ">= 10x today", f.at("ratio.d.client-reused/libcurl-copying") >= 10});
    rows.push_back({"peak memory for a " + number(f.at("large-mib"), "%.0f") + " MiB body, fresh client",
                    number(f.at("peak.b.libcurl-copying"), "%.3fx the body"),
                    number(f.at("peak.b.client-fresh"), "%.3fx the body"), "<= 1.10x",
                    f.at("peak.b.client-fresh") <= 1.10});
    rows.push_back({number(f.at("large-mib"), "%.0f") + " MiB throughput, fresh client",
                    number(f.at("value.b.libcurl-copying"), "%.0f MB/s"),
                    number(f.at("value.b.client-fresh"), "%.0f MB/s") + " = " +
                        ratio("ratio.b.client-fresh/libcurl-copying", "%.2fx") + " the copying twin",
                    ">= 1.3x the copying twin", f.at("ratio.b.client-fresh/libcurl-copying") >= 1.3});
    rows.push_back({"small HTTP GETs with keep-alive on", number(f.at("value.a.libcurl-copying"), "%.0f/s"),
                    number(f.at("value.a.client-keepalive"), "%.0f/s") + " = " +
                        ratio("ratio.a.client-keepalive/client-reused", "%.2fx") + " keep-alive off (reused, " +
                        number(f.at("value.a.client-reused"), "%.0f/s") + "), " +
                        ratio("ratio.a.client-keepalive/client-fresh", "%.2fx") + " a fresh client",
                    ">= 2.2x keep-alive off", f.at("ratio.a.client-keepalive/client-reused") >= 2.2});
    rows.push_back({"verifying HTTPS GETs with keep-alive on", number(f.at("value.d.libcurl-copying"), "%.1f/s"),
                    number(f.at("value.d.client-keepalive"), "%.0f/s") + " = " +
                        ratio("ratio.d.client-keepalive/libcurl-copying", "%.0fx") + " today",
                    ">= 100x today's default", f.at("ratio.d.client-keepalive/libcurl-copying") >= 100});
    double worst = 0;
    std::string worstMode, all;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        for (const auto& [client, twin] :
             {std::pair{"client-fresh", "twin-fresh"}, std::pair{"client-reused", "twin-kept"},
              std::pair{"client-keepalive", "twin-keepalive"}}) {
            if (!f.has(std::string("instr.") + mode + "." + client + ".later")) {
                continue;
            }
            const double each = instr(mode, client, "later") / instr(mode, twin, "later");
            all += std::string(all.empty() ? "" : ", ") + mode + " " + (client + 7) + " " + number(each, "%.4f");
            if (each > worst) {
                worst = each;
                worstMode = std::string(mode) + ", " + (client + 7);
            }
        }
    }
    rows.push_back({"instructions per GET, client / its libcurl twin, every mode", "1.009 (HTTP, the previous report)",
                    "at most " + number(worst, "%.4f") + " (" + worstMode + ")", "<= 1.02", worst <= 1.02});

    // Against how the client held libcurl before: one easy handle kept and reset, where it now keeps a multi handle
    // and gives every get an easy handle of its own.
    const auto beforeOf = [](const std::string& variant) {
        return variant == "client-fresh"    ? "twin-fresh-before"
               : variant == "client-reused" ? "twin-kept-before"
                                            : "twin-keepalive-before";
    };
    double worstDefault = 0;
    std::string worstDefaultMode, defaultBefore, defaultMeasured;
    for (const char* mode : {"http", "https-verify"}) {
        for (const std::string client : {"client-fresh", "client-reused"}) {
            const std::string before = beforeOf(client);
            if (!f.has("instr." + std::string(mode) + "." + before + ".later")) {
                continue;
            }
            const double each = instr(mode, client, "later") / instr(mode, before, "later");
            const std::string where = std::string(mode) + " " + client.substr(7);
            defaultBefore += (defaultBefore.empty() ? "" : ", ") + where + " " +
                             number(instr(mode, before, "later"), "%.0f");
            defaultMeasured += (defaultMeasured.empty() ? "" : ", ") + where + " " + number(each, "%.4fx");
            if (each > worstDefault) {
                worstDefault = each;
                worstDefaultMode = where;
            }
        }
    }
    if (!worstDefaultMode.empty()) {
        rows.push_back({"instructions per GET, keep-alive off (a new connection per get), client / the twin before",
                        defaultBefore,
                        "at most " + number(worstDefault, "%.4fx") + " (" + worstDefaultMode + "): " + defaultMeasured,
                        "<= 1.02x the twin before", worstDefault <= 1.02});
    }
    if (f.has("ratio.a.client-keepalive/twin-keepalive-before")) {
        rows.push_back({"small HTTP GETs with keep-alive on, client / the twin before",
                        number(f.at("value.a.twin-keepalive-before"), "%.0f/s"),
                        number(f.at("value.a.client-keepalive"), "%.0f/s") + " = " +
                            ratio("ratio.a.client-keepalive/twin-keepalive-before", "%.3fx") + " the twin before",
                        ">= 0.95x the twin before", f.at("ratio.a.client-keepalive/twin-keepalive-before") >= 0.95});
    }
    if (f.has("instr.http.twin-keepalive-before.later")) {
        const double now = instr("http", "client-keepalive", "later");
        const double before = instr("http", "twin-keepalive-before", "later");
        rows.push_back({"instructions per small HTTP GET with keep-alive on, client / the twin before",
                        number(before, "%.0f"),
                        number(now, "%.0f") + " = " + number(now / before, "%.4fx") + " the twin before (its twin " +
                            number(instr("http", "twin-keepalive", "later"), "%.0f") + ")",
                        "<= 1.20x the twin before", now <= 1.20 * before});
    }

    std::printf("| figure | today (the client before: a new handle per get, body copied) | measured | target | met |\n"
                "|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.today.c_str(), row.measured.c_str(),
                    row.target.c_str(), row.met ? "yes" : "NO");
    }
    std::printf("Ratios are medians over the rounds [min, max] of ratios taken within a round. Client / twin "
                "instructions, every mode:\n  %s\n",
                all.c_str());
    std::string againstBefore;
    for (const char* mode : {"http", "https-verify", "https-off"}) {
        for (const std::string client : {"client-fresh", "client-reused", "client-keepalive"}) {
            const std::string before = beforeOf(client);
            const std::string twin = client == "client-fresh"    ? "twin-fresh"
                                     : client == "client-reused" ? "twin-kept"
                                                                 : "twin-keepalive";
            if (!f.has("instr." + std::string(mode) + "." + before + ".later")) {
                continue;
            }
            const double was = instr(mode, before, "later");
            againstBefore += std::string(againstBefore.empty() ? "" : "\n  ") + mode + " " + client.substr(7) +
                             ": client " + number(instr(mode, client, "later") / was, "%.4f") + ", twin " +
                             number(instr(mode, twin, "later") / was, "%.4f");
        }
    }
    if (!againstBefore.empty()) {
        std::printf("Instructions after the first get, client and its twin / the twin before (one easy handle kept "
                    "and reset):\n  %s\n",
                    againstBefore.c_str());
    }
    // The cost of libcurl's 512 KiB receive buffer on a small GET, beside its default 16 KiB.
    std::printf("\nA 512 KiB receive buffer (CURLOPT_BUFFERSIZE) on a small GET, libcurl twin with a fresh handle:\n");
    for (const auto& [workload, mode, title] :
         {std::tuple{"a", "http", "HTTP"}, std::tuple{"d", "https-verify", "HTTPS, verifying"}}) {
        const std::string ratioKey = std::string("ratio.") + workload + ".twin-fresh-buffer/twin-fresh-16k";
        std::string line = std::string("  ") + title + ": rate " +
                           (f.has(ratioKey)
                                ? number(f.at(ratioKey), "%.3fx") + " [" + number(f.at(ratioKey, 1), "%.3f") + ", " +
                                      number(f.at(ratioKey, 2), "%.3f") + "]"
                                : std::string("-"));
        const std::string buffered = std::string("instr.") + mode + ".twin-fresh-buffer.later";
        if (f.has(buffered)) {
            const double with = f.at(buffered);
            const double without = instr(mode, "twin-fresh-16k", "later");
            line += ", instructions " + number(with, "%.0f") + " / " + number(without, "%.0f") + " = " +
                    number(with / without, "%.4fx");
        }
        std::printf("%s\n", line.c_str());
    }
}

// ---- options -----------------------------------------------------------------------------------------------

class Options {
public:
    Options(int argc, char** argv, std::set<std::string> known) {
        for (int index = 2; index < argc; ++index) {
            const std::string word = argv[index];
            if (word.rfind("--", 0) != 0 || known.count(word.substr(2)) == 0) {
                throw std::invalid_argument("unknown option '" + word + "'");
            }
            if (index + 1 >= argc) {
                throw std::invalid_argument("option '" + word + "' needs a value");
            }
            values_[word.substr(2)] = argv[++index];
        }
    }
    std::string text(const std::string& name, const char* fallback = nullptr) const {
        const auto found = values_.find(name);
        if (found != values_.end()) {
            return found->second;
        }
        if (fallback == nullptr) {
            throw std::invalid_argument("option '--" + name + "' is required");
        }
        return fallback;
    }
    long whole(const std::string& name, const char* fallback) const {
        const std::string value = text(name, fallback);
        size_t used = 0;
        long parsed = 0;
        try {
            parsed = std::stol(value, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != value.size() || parsed <= 0) {
            throw std::invalid_argument("option '--" + name + "' needs a positive whole number, not '" + value + "'");
        }
        return parsed;
    }
    double real(const std::string& name, const char* fallback) const {
        const std::string value = text(name, fallback);
        size_t used = 0;
        double parsed = 0;
        try {
            parsed = std::stod(value, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != value.size() || !(parsed > 0)) {
            throw std::invalid_argument("option '--" + name + "' needs a positive number, not '" + value + "'");
        }
        return parsed;
    }
    bool onOff(const std::string& name, const char* fallback) const {
        const std::string value = text(name, fallback);
        if (value != "on" && value != "off") {
            throw std::invalid_argument("option '--" + name + "' is on or off, not '" + value + "'");
        }
        return value == "on";
    }
    Variant variant() const {
        const std::string value = text("variant");
        for (const VariantName& name : variantNames) {
            if (value == name.option) {
                if (!available(name.variant)) {
                    throw std::invalid_argument("variant '" + value + "' was not built (peers not found)");
                }
                return name.variant;
            }
        }
        throw std::invalid_argument("unknown variant '" + value + "'");
    }

private:
    std::map<std::string, std::string> values_;
};

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare") {
        const Options options(argc, argv, {"http", "https", "figures", "rounds", "seconds", "large-mib", "only"});
        compare(options.text("http"), options.text("https"), options.text("figures"),
                static_cast<int>(options.whole("rounds", "5")), options.real("seconds", "0.25"),
                options.whole("large-mib", "512"), options.text("only", ""));
    } else if (mode == "sweep") {
        const Options options(argc, argv, {"http", "csv", "rounds", "max-mib"});
        sweep(options.text("http"), options.text("csv"), static_cast<int>(options.whole("rounds", "3")),
              options.whole("max-mib", "512"));
    } else if (mode == "instructions") {
        const Options options(argc, argv, {"url", "variant", "verify", "requests"});
        instructions(options.text("url"), options.variant(), options.onOff("verify", "on"),
                     static_cast<int>(options.whole("requests", "100")));
    } else if (mode == "probe") {
        const Options options(argc, argv, {"url", "variant", "verify"});
        const std::string body = makeFetcher(options.variant(), options.onOff("verify", "on"))(options.text("url"));
        return body.empty() ? 1 : 0;
    } else if (mode == "targets") {
        const Options options(argc, argv, {"figures"});
        targets(options.text("figures"));
    } else if (mode == "variants") {
        for (const VariantName& name : variantNames) {
            if (available(name.variant)) {
                std::printf("%s\n", name.option);
            }
        }
    } else {
        throw std::invalid_argument(mode.empty() ? "no mode given" : "unknown mode '" + mode + "'");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (const std::invalid_argument& error) {
        std::cerr << "ostrel_benchmark: " << error.what()
                  << "\nusage: ostrel_benchmark compare|sweep|instructions|probe|targets|variants ... "
                     "(see the top of benchmark.cpp)\n";
        status = 2;
    } catch (const std::exception& error) {
        std::cerr << "ostrel_benchmark: " << error.what() << "\n";
        status = 1;
    }
    curl_global_cleanup();
    return status;
}
