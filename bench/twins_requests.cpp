// SPDX-License-Identifier: MIT
// The libcurl twin of send() with a Request of the client's own: a form encoded as form() encodes it, and the checks
// send() makes before anything is sent (see twins.h); the lines and the multipart body are in twins.cpp.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "twins.h"

namespace bench {
namespace {

void formEncode(std::string& out, std::string_view text) {
    constexpr std::string_view hexDigits = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xf];
        }
    }
}

}  // namespace

std::string twinForm(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string encoded;
    for (const auto& [name, value] : fields) {
        if (!encoded.empty()) {
            encoded += '&';
        }
        formEncode(encoded, name);
        encoded += '=';
        formEncode(encoded, value);
    }
    return encoded;
}

TwinResponse LibcurlTwin::request(const TwinRequest& asked) {
    // As send() does before any transfer: a file of a multipart body that cannot be read sends nothing.
    for (const TwinPart& part : asked.parts) {
        std::FILE* file = std::fopen(part.file.c_str(), "rb");
        if (file == nullptr) {
            TwinResponse refused;
            refused.curlStatus = CURLE_READ_ERROR;
            return refused;
        }
        std::fclose(file);
    }
    struct Forget {
        const TwinRequest*& own;
        ~Forget() { own = nullptr; }
    } forget{own_};
    own_ = &asked;
    return request(asked.method, asked.url, asked.body, asked.contentType);
}

}  // namespace bench
