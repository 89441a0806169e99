// SPDX-License-Identifier: MIT
// What the request-value tests read off the wire: a request head's lines, an HTTP/2 request's fields, every byte
// value, files made at test time, and error kinds by name so that a failure reads as one.
#pragma once

#include <cctype>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"
#include "h2_server.h"
#include "ostrel.h"

namespace ostrel_test {

inline std::string kindName(tavrin::error_kind kind) {
    switch (kind) {
    case tavrin::error_kind::none: return "none";
    case tavrin::error_kind::name_lookup: return "name_lookup";
    case tavrin::error_kind::connect: return "connect";
    case tavrin::error_kind::tls: return "tls";
    case tavrin::error_kind::timeout: return "timeout";
    case tavrin::error_kind::protocol: return "protocol";
    case tavrin::error_kind::refused_setting: return "refused_setting";
    case tavrin::error_kind::stopped: return "stopped";
    case tavrin::error_kind::local: return "local";
    case tavrin::error_kind::other: return "other";
    }
    return "unknown " + std::to_string(static_cast<int>(kind));
}

// Every byte value, NUL first.
inline const std::string& everyByte() {
    static const std::string bytes = [] {
        std::string all;
        for (int value = 0; value < 256; ++value) {
            all += static_cast<char>(value);
        }
        return all;
    }();
    return bytes;
}

inline bool sameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The request line of an HTTP/1 head.
inline std::string requestLineOf(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
}

// The target of an HTTP/1 request line ("/path?query").
inline std::string targetOf(const std::string& head) {
    const std::string line = requestLineOf(head);
    const std::size_t start = line.find(' ');
    const std::size_t end = line.rfind(' ');
    return start == std::string::npos || end <= start ? std::string() : line.substr(start + 1, end - start - 1);
}

// The field lines of an HTTP/1 head, after the request line and before the blank line, each without its CRLF.
inline std::vector<std::string> fieldLinesOf(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) {
            break;
        }
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The value of the first field line of this name (ASCII case ignored), leading blanks dropped; nullopt when none.
inline std::optional<std::string> fieldOf(const std::string& head, std::string_view name) {
    for (const std::string& line : fieldLinesOf(head)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && sameNameNoCase(std::string_view(line).substr(0, colon), name)) {
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return std::nullopt;
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

// An HTTP/2 request's fields without the pseudo-fields (":method", ":path", ...), in the order they arrived.
inline FieldList regularFieldsOf(const H2Server::Request& request) {
    FieldList fields;
    for (const auto& field : request.fields) {
        if (field.first.empty() || field.first[0] != ':') {
            fields.push_back(field);
        }
    }
    return fields;
}

inline std::optional<std::string> pseudoFieldOf(const H2Server::Request& request, const std::string& name) {
    for (const auto& field : request.fields) {
        if (field.first == name) {
            return field.second;
        }
    }
    return std::nullopt;
}

}  // namespace ostrel_test
