// SPDX-License-Identifier: MIT
// What the twins hand libcurl to call back (the body, the header lines, the CA directory), and plain libcurl as
// the client used it before it kept a handle.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include <curl/curl.h>

#if defined(OSTREL_BENCH_OPENSSL)
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#include "twins.h"

namespace bench {
namespace {

size_t copyBody(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

size_t copyHeader(char* data, size_t size, size_t count, void* userdata) {
    storeHeader(*static_cast<Headers*>(userdata), std::string_view(data, size * count));
    return size * count;
}

constexpr curl_off_t largestReservation = curl_off_t{1} << 30;

size_t twinStop(size_t length) {
#ifdef CURL_WRITEFUNC_ERROR
    (void)length;
    return CURL_WRITEFUNC_ERROR;
#else
    return length == 0 ? 1 : 0;
#endif
}

}  // namespace

void storeHeader(Headers& headers, std::string_view line) {
    const size_t separator = line.find(": ");
    if (separator != std::string_view::npos) {
        headers.try_emplace(std::string(line.substr(0, separator)), line.substr(separator + 2));
    }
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

}  // namespace bench
