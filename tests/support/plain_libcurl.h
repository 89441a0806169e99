// SPDX-License-Identifier: MIT
// What libcurl on its own does with the same request: the yardstick the client's verdicts are held against.
#pragma once

#include <string>

#include <curl/curl.h>

namespace ostrel_test {

struct PlainResult {
    CURLcode code = CURLE_OK;
    std::string error;  // libcurl's error buffer
    std::string body;
    long status = 0;
};

struct PlainOptions {
    const char* caFile = nullptr;  // null: libcurl's default bundle and directory
    bool verify = true;
    long timeoutMs = 20000;
};

namespace plain_detail {
inline size_t collect(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}
}  // namespace plain_detail

// One GET on a fresh easy handle with libcurl's default verification, as a caller of libcurl would write it.
// A CA file replaces the system's trust entirely (bundle and directory), as the client's cainfo() promises.
inline PlainResult plainGet(const std::string& url, const PlainOptions& options = {}) {
    PlainResult result;
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, plain_detail::collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    if (options.caFile != nullptr) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile);
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!options.verify) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    result.code = curl_easy_perform(handle);
    result.error = errorBuffer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(handle);
    return result;
}

#if LIBCURL_VERSION_NUM >= 0x075400
// What this libcurl reports for CURLINFO_CAINFO or CURLINFO_CAPATH ("" when it has none).
inline std::string reportedCaSetting(CURLINFO which) {
    std::string path;
    if (CURL* handle = curl_easy_init()) {
        const char* value = nullptr;
        if (curl_easy_getinfo(handle, which, &value) == CURLE_OK && value != nullptr) {
            path = value;
        }
        curl_easy_cleanup(handle);
    }
    return path;
}

// libcurl's default CA file and directory, as this libcurl was built ("" when it has none or cannot say).
inline std::string defaultCaFile() {
    return reportedCaSetting(CURLINFO_CAINFO);
}
inline std::string defaultCaPath() {
    return reportedCaSetting(CURLINFO_CAPATH);
}
#else
// Debian's, which libcurl before 7.84 cannot report.
inline std::string defaultCaFile() {
    return "/etc/ssl/certs/ca-certificates.crt";
}
inline std::string defaultCaPath() {
    return "/etc/ssl/certs";
}
#endif

// Whether this libcurl keeps a parsed CA file between transfers of one handle (7.87+, OpenSSL backend): the
// client then reads a bundle once; elsewhere libcurl reads it for every get.
inline bool caCacheAvailable() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->version_num >= 0x075700 && info->ssl_version != nullptr &&
           std::string(info->ssl_version).rfind("OpenSSL/", 0) == 0;
}

inline std::string libcurlDescription() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("libcurl ") + info->version + " with " +
           (info->ssl_version != nullptr ? info->ssl_version : "no TLS");
}

}  // namespace ostrel_test
