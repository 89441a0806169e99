// SPDX-License-Identifier: MIT
// What the twins hand libcurl to call back (the body, the header lines), and plain libcurl as a user writes it and
// as the client used it before it kept a handle.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include <curl/curl.h>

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

// What both plain baselines below set, as a user of libcurl writes it: the URL, one header line, trust, and
// callbacks that copy the body and the header lines out.
void setPlainOptions(CURL* handle, const std::string& url, curl_slist* lines, bool verify, std::string& body,
                     Headers& headers) {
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

// Every callback's end, as the client's: what it stores, or the failure to store it kept for rethrowing and the
// transfer stopped.
template <typename Store>
size_t storedOrStopped(std::exception_ptr& failure, size_t length, Store&& store) {
    try {
        store();
    } catch (...) {
        failure = std::current_exception();
        return twinStop(length);
    }
    return length;
}

// Both body callbacks, now and before: the body reserved once from its Content-Length, then appended to.
template <typename Sink>
size_t appendBody(Sink& sink, const char* data, size_t length) {
    if (!sink.sized) {
        sink.sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            try {
                sink.body.reserve(static_cast<size_t>(std::min(announced, largestReservation)));
            } catch (...) {
            }
        }
    }
    return storedOrStopped(sink.failure, length, [&] { sink.body.append(data, length); });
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

// As the client's: false where one message names two different lengths.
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

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

void blankControlBreaks(std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') {
            text[i] = ' ';
        }
    }
}

}  // namespace

void storeHeader(Headers& headers, std::string_view line, bool blankBreaks) {
    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
        return;
    }
    const auto [stored, added] = headers.try_emplace(std::string(line.substr(0, separator)),
                                                     line.substr(separator + 2));
    if (added && blankBreaks) {
        std::string& value = stored->second;
        const size_t end = value.size() - (endsWith(value, "\r\n") ? 2 : endsWith(value, "\n") ? 1 : 0);
        blankControlBreaks(value, 0, end);
    }
}

void TwinFields::addline(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        fields.clear();
        return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        const std::string_view more = trimmed(line);
        if (!fields.empty() && !more.empty()) {
            std::string& value = fields.back().value;
            value += value.empty() ? "" : " ";
            value += more;
            if (blankBreaks) {
                blankControlBreaks(value, value.size() - more.size(), value.size());
            }
        }
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return;
    }
    fields.push_back({std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
    if (blankBreaks) {
        std::string& value = fields.back().value;
        blankControlBreaks(value, 0, value.size());
    }
}

size_t twinBody(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TwinSink*>(userdata);
    const size_t length = size * count;
    sink->received = true;
    if (sink->discardBody) {
        return length;
    }
    return appendBody(*sink, data, length);
}

// As the client's header callback where no redirect is followed.
size_t twinHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TwinSink*>(userdata);
    const size_t length = size * count;
    const std::string_view line(data, length);
    sink->received = true;
    const size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (line.substr(0, 5) == "HTTP/") {
        sink->announcedLength = -1;
        sink->locationSeen = false;
    } else if (equalsNoCase(name, "content-length") && !lengthsAgree(line.substr(colon + 1), sink->announcedLength)) {
        sink->lengthConflict = true;
        return twinStop(length);
    } else if (equalsNoCase(name, "location")) {
        sink->locationSeen = true;
    } else if (trimmed(line).empty() && sink->redirectsLeft > 0 && sink->locationSeen) {
        sink->discardBody = true;  // never here: the twin follows no redirect
    }
    return storedOrStopped(sink->failure, length, [&] {
        if (sink->headers != nullptr) {
            storeHeader(*sink->headers, line, sink->blankBreaks);
        }
        if (sink->fields != nullptr) {
            sink->fields->addline(line);
        }
    });
}

size_t twinBodyBefore(char* data, size_t size, size_t count, void* userdata) {
    return appendBody(*static_cast<TwinSinkBefore*>(userdata), data, size * count);
}

size_t twinHeaderBefore(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<TwinSinkBefore*>(userdata);
    const size_t length = size * count;
    return storedOrStopped(sink->failure, length, [&] { storeHeader(sink->headers, std::string_view(data, length)); });
}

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
    setPlainOptions(handle, url, lines, verify, body, headers);
    long status = 0;
    if (curl_easy_perform(handle) == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(handle);
    curl_slist_free_all(lines);
    const std::string& stored = body;
    return stored;  // a copy, as the client made then
}

// Plain libcurl as a user writes it: a new handle, its write callback appending to a std::string, moved out.
std::string appendingLibcurl(const std::string& url, bool verify) {
    std::string body;
    Headers headers;
    curl_slist* lines = curl_slist_append(nullptr, "API: vornak");
    CURL* handle = curl_easy_init();
    setPlainOptions(handle, url, lines, verify, body, headers);
    const bool done = curl_easy_perform(handle) == CURLE_OK;
    curl_easy_cleanup(handle);
    curl_slist_free_all(lines);
    if (!done) {
        body.clear();
    }
    return body;
}

}  // namespace bench
