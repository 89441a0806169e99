// SPDX-License-Identifier: MIT
// Just enough JSON to read what a real server echoes back (httpbin's answers), and compare two such answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel_test {

struct Json {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;  // a string's value as UTF-8 (escapes decoded), or a number as written
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;  // in the order written

    // The member of this name; null when this is no object or has none.
    const Json* find(std::string_view name) const;
    // Objects are equal whatever the order of their members, as JSON means them.
    bool operator==(const Json& other) const;
    bool operator!=(const Json& other) const { return !(*this == other); }
    // Compact text, members sorted by name, for messages.
    std::string dump() const;

    static Json string(std::string value);
    static Json object(std::vector<std::pair<std::string, Json>> members);
};

// The value text holds, whitespace around it allowed; nullopt, with why in *error when given, if it is not
// exactly one JSON value.
std::optional<Json> parseJson(std::string_view text, std::string* error = nullptr);

// The bytes base64 text stands for; nullopt if it is not base64.
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace ostrel_test
