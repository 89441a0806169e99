// SPDX-License-Identifier: MIT
// The libcurl twin before: one easy handle kept and reset between gets, as the client held libcurl until it kept a
// multi handle (see twins.h). It stays as it was, for comparison in one run.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "twins.h"

namespace bench {
namespace {

// Runs each get on one easy handle that outlives the call, so its connections and caches stay
// while its options are set anew. getOnKeptHandle() has prepareHandle() reset or replace handle_,
// depending on whether the stamps of the CA file and directory still match, then lays the options
// on it and performs the transfer, whose callbacks fill body_ and headers_. noteTrustBefore() has
// to run before setOptionsBefore(), which reads trustFile_ and trustDirectory_. A failed transfer
// is told through status_ and error_, while an exception caught in a callback is thrown again from
// here.
constexpr long largeBuffer = 512L * 1024L;

}  // namespace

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
    TwinSinkBefore sink{body_, headers_, handle_, false, nullptr};
    status_ = setOptionsBefore(handle_, url, &sink, errorBuffer);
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
    // The buffer is a local of this call and the handle is not, so the pointer must be gone before
    // any way out, the rethrow below included.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (sink.failure) {
        std::rethrow_exception(sink.failure);
    }
    shrink(body_);
    // body_ is a member, so a plain return would copy it; the clear() at the start of the next get
    // gives the moved-from string a known state again.
    return std::move(body_);
}

bool LibcurlTwin::prepareHandle(bool overTls) {
    // Plain HTTP reads no CA files, so the saved stamps stand in for new ones: they compare equal,
    // and the handle is kept without a stat().
    const TwinStamp fileNow = overTls ? twinStampOf(trustFile_) : trustStamp_;
    const TwinStamp directoryNow = overTls ? twinStampOf(trustDirectory_) : directoryStamp_;
    if (handle_ != nullptr && !(fileNow == trustStamp_ && directoryNow == directoryStamp_)) {
        // A reset would leave the parsed CA store cached, so changed trust needs a new handle; the
        // kept connections go with the old one.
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
    noteTrustBefore(handle_, fileNow, directoryNow);
    return true;
}

void LibcurlTwin::shrink(std::string& body) {
    // Spare room up to a quarter of the size plus 64 KiB is tolerated: a body of 1,000,000 bytes
    // may keep 315,536 unused. Shrinking only saves memory, so its failure is ignored.
    if (body.capacity() - body.size() > body.size() / 4 + 65536) {
        try {
            body.shrink_to_fit();
        } catch (...) {
        }
    }
}

void LibcurlTwin::noteTrustBefore([[maybe_unused]] CURL* handle, const TwinStamp& fileNow,
                                  const TwinStamp& directoryNow) {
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
        // The stamp taken before the transfer is kept, so a file changed after it differs at the
        // next get; a new path needs its own, as fileNow belongs to the old one.
        trustStamp_ = fileNow;
    }
    if (directory != trustDirectory_) {
        trustDirectory_ = directory;
        directoryStamp_ = twinStampOf(trustDirectory_);
    } else {
        directoryStamp_ = directoryNow;
    }
}

CURLcode LibcurlTwin::setOptionsBefore(CURL* handle, const std::string& url, TwinSinkBefore* sink, char* errorBuffer) {
    CURLcode result = CURLE_OK;
    // The first failure sticks and later options are skipped. Values go through varargs, hence the
    // long literals and the typed null pointers.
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
    // libcurl does not cache the parsed CA store while a CA path is set, so the path is cleared
    // here, and a noted directory comes in through the callback below.
    if (!trustFile_.empty()) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
    if (!trustDirectory_.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, twinAddCaDirectory);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory_.data()));
    }
#endif
    // Without keep-alive each get pays for lookup, connect and full TLS handshake, although the
    // handle itself is kept.
    if (!keepAlive_) {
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
    set(CURLOPT_WRITEFUNCTION, twinBodyBefore);
    set(CURLOPT_WRITEDATA, sink);
    set(CURLOPT_HEADERFUNCTION, twinHeaderBefore);
    set(CURLOPT_HEADERDATA, sink);
    return result;
}

}  // namespace bench
