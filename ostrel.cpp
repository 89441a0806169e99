#include "ostrel.h"

#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace tavrin {
namespace {

// libcurl sends header and user-agent text verbatim: CR or LF would add request lines of the caller's
// choosing, and NUL would cut the line short without a word.
bool unsafeInRequestLine(const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// What the callbacks write into during one transfer. libcurl is C, so an exception must not unwind
// through it: a callback that cannot store its bytes parks the exception here and stops the transfer,
// and get() rethrows it once the handle is released.
struct TransferSink {
    std::string& body;
    std::map<std::string, std::string>& headers;
    std::exception_ptr failure;
};

}  // namespace

Curl::~Curl() {
    curl_slist_free_all(headerList);
}

Curl::Curl(Curl&& other) noexcept : Curl() {
    swap(other);
}

Curl& Curl::operator=(Curl&& other) noexcept {
    Curl taken(std::move(other));
    swap(taken);
    return *this;
}

Curl& Curl::header(const std::string& key, const std::string& value) {
    if (unsafeInRequestLine(key) || unsafeInRequestLine(value)) {
        headerRefused = true;
        return *this;
    }
    const std::string line = key + ": " + value;
    // On failure libcurl leaves the list as it was, so it is still ours to keep.
    curl_slist* grown = curl_slist_append(headerList, line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    headerList = grown;
    return *this;
}

Curl& Curl::header(const std::map<std::string, std::string>& headers) {
    for (const auto& [key, value] : headers) {
        header(key, value);
    }
    return *this;
}

Curl& Curl::useragent(const std::string& text) {
    if (unsafeInRequestLine(text)) {
        agentRefused = true;
        return *this;
    }
    agent = text;
    agentRefused = false;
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

Curl& Curl::httpv(http_version version) {
    httpVersion = version;
    return *this;
}

Curl& Curl::clearheader() {
    curl_slist_free_all(headerList);
    headerList = nullptr;
    headerRefused = false;
    return *this;
}

Curl& Curl::clearuseragent() {
    agent.clear();
    agentRefused = false;
    return *this;
}

namespace {

size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
    try {
        sink->body.append(data, length);
    } catch (...) {
        sink->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TransferSink*>(userdata);
    const size_t length = size * count;
    const std::string_view line(data, length);
    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
        return length;
    }
    try {
        // try_emplace keeps the first value stored under a name.
        sink->headers.try_emplace(std::string(line.substr(0, separator)), line.substr(separator + 2));
    } catch (...) {
        sink->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

}  // namespace

std::string Curl::get(const std::string& url) {
    body.clear();
    if (headerRefused || agentRefused) {
        curlStatus = CURLE_BAD_FUNCTION_ARGUMENT;
        return {};
    }
    if (url.find('\0') != std::string::npos) {
        curlStatus = CURLE_URL_MALFORMAT;
        return {};
    }
    curl = curl_easy_init();
    if (curl == nullptr) {
        curlStatus = CURLE_FAILED_INIT;
        return {};
    }

    // URLs may come from outside: nothing but HTTP may be reached through this client.
    const CURLcode restricted = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (restricted != CURLE_OK) {
        curl_easy_cleanup(curl);
        curl = nullptr;
        curlStatus = restricted;
        return {};
    }

    TransferSink sink{body, responseHeader, nullptr};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (headerList != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    }
    if (!agent.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    }
    if (timeoutMs > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    }
    if (skipSslVerify) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (static_cast<std::int32_t>(httpVersion) > 0) {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(httpVersion));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bodyCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);

    curlStatus = curl_easy_perform(curl);
    if (curlStatus == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
    }
    curl_easy_cleanup(curl);
    curl = nullptr;

    if (sink.failure) {
        std::rethrow_exception(sink.failure);
    }
    return body;
}

void Curl::swap(Curl& other) noexcept {
    using std::swap;
    swap(curlStatus, other.curlStatus);
    swap(httpStatus, other.httpStatus);
    swap(responseHeader, other.responseHeader);
    swap(curl, other.curl);
    swap(headerList, other.headerList);
    swap(agent, other.agent);
    swap(timeoutMs, other.timeoutMs);
    swap(skipSslVerify, other.skipSslVerify);
    swap(httpVersion, other.httpVersion);
    swap(headerRefused, other.headerRefused);
    swap(agentRefused, other.agentRefused);
    swap(body, other.body);
}

}  // namespace tavrin
