// SPDX-License-Identifier: MIT
// The libcurl twin: what the client does for a get, done by hand on plain libcurl (see twins.h).
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include <curl/curl.h>

#include "twins.h"

namespace bench {
namespace {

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

// The receive buffer the twin asks for in place of libcurl's 16 KiB (see Buffer).
constexpr long largeBuffer = 512L * 1024L;

// As the client's multi handle keeps idle connections: as many as an easy handle of its own would.
constexpr long twinKeptConnections = 5;

struct TwinEasyRelease {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

}  // namespace

LibcurlTwin::LibcurlTwin(bool verify, bool keepAlive, Buffer buffer, Handles handles)
    : verify_(verify), keepAlive_(keepAlive), buffer_(buffer), handles_(handles) {
    curl_slist* line = curl_slist_append(nullptr, "API: vornak");
    if (line == nullptr) {
        throw std::bad_alloc();
    }
    lines_ = line;
}

LibcurlTwin::~LibcurlTwin() {
    curl_easy_cleanup(handle_);
    dropKept();
    curl_slist_free_all(lines_);
}

std::string LibcurlTwin::get(const std::string& url) {
    return handles_ == Handles::keptEasy ? getOnKeptHandle(url) : getOnMulti(url);
}

// ---- as the client does now: a multi handle kept, an easy handle per get ----
std::string LibcurlTwin::getOnMulti(const std::string& url) {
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

void LibcurlTwin::dropKept() {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_share_cleanup(share_);
    share_ = nullptr;
}

bool LibcurlTwin::prepareKept(bool overTls) {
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
        if (share_ == nullptr || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
            return false;
        }
    }
    return true;
}

CURLcode LibcurlTwin::perform(CURL* handle) {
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
std::string LibcurlTwin::getOnKeptHandle(const std::string& url) {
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

bool LibcurlTwin::prepareHandle(bool overTls) {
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
void LibcurlTwin::shrink(std::string& body) {
    if (body.capacity() - body.size() > body.size() / 4 + 65536) {
        try {
            body.shrink_to_fit();
        } catch (...) {
        }
    }
}

void LibcurlTwin::noteTrust([[maybe_unused]] CURL* handle, const TwinStamp& fileNow, const TwinStamp& directoryNow) {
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

CURLcode LibcurlTwin::setOptions(CURL* handle, const std::string& url, TwinSink* sink, char* errorBuffer) {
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

}  // namespace bench
