// SPDX-License-Identifier: MIT
#include "json.h"

#include <algorithm>
#include <cstdint>

namespace ostrel_test {
namespace {

// Parses, compares and prints JSON, and decodes base64. parseJson makes a Parser over the text,
// whose recursive parseValue and its helpers share one position, at_, and one failure reason,
// why_; a step that fails returns nullopt, which its caller passes up. Comparing and dumping both
// go through sortedMembers, so the order of differently named members affects neither.
constexpr int deepest = 64;  // nesting a server's answer never needs; deeper is refused, not recursed into

// Serves one document: nothing resets at_ or why_ for a second.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Json> document(std::string* error) {
        std::optional<Json> value = parseValue(0);
        skipSpace();
        // parseValue stops right after its value, so "1 2" gets here with at_ on the 2 and is
        // refused.
        if (value && at_ != text_.size()) {
            fail("text after the value");
            value.reset();
        }
        if (!value && error != nullptr) {
            *error = why_ + " at byte " + std::to_string(at_);
        }
        return value;
    }

private:
    void fail(const char* why) {
        // The first reason wins. The innermost step fails first, so the more general message a
        // caller adds while unwinding does not replace it.
        if (why_.empty()) {
            why_ = why;
        }
    }

    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(std::string_view word) {
        // substr cuts the length at the end of the text, so a word longer than what is left
        // compares unequal. at_ moves only on a match, which lets callers try one word after
        // another.
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Reads the value at at_, skipping space before it but not after it. Arrays and objects call
    // this again with depth + 1 for what they hold.
    std::optional<Json> parseValue(int depth) {
        skipSpace();
        // The outermost value has depth 0, so depth 64 is still read and a value inside 65 open
        // brackets is refused. This bounds the call stack whatever the input.
        if (depth > deepest) {
            fail("nested too deeply");
            return std::nullopt;
        }
        if (at_ >= text_.size()) {
            fail("the text ended where a value was expected");
            return std::nullopt;
        }
        Json value;
        const char first = text_[at_];
        if (first == '{') {
            value.kind = Json::Kind::object;
            ++at_;
            skipSpace();
            // The empty object is settled before the loop, because inside it a name must follow.
            // So the trailing comma in {"a":1,} is refused: parseString meets '}' instead of a
            // quote.
            if (take("}")) {
                return value;
            }
            while (true) {
                skipSpace();
                std::optional<std::string> name = parseString();
                skipSpace();
                if (!name || !take(":")) {
                    fail("an object member without a name and colon");
                    return std::nullopt;
                }
                std::optional<Json> member = parseValue(depth + 1);
                if (!member) {
                    return std::nullopt;
                }
                // Members are appended without looking for the name, so duplicates are all kept,
                // in the order written.
                value.members.emplace_back(std::move(*name), std::move(*member));
                skipSpace();
                if (take("}")) {
                    return value;
                }
                if (!take(",")) {
                    fail("an object member followed by neither ',' nor '}'");
                    return std::nullopt;
                }
            }
        }
        if (first == '[') {
            value.kind = Json::Kind::array;
            ++at_;
            skipSpace();
            // As with objects, only an empty array may close here; in [1,] the loop asks for
            // another value, finds ']' and fails with "no value here".
            if (take("]")) {
                return value;
            }
            while (true) {
                std::optional<Json> item = parseValue(depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                value.items.push_back(std::move(*item));
                skipSpace();
                if (take("]")) {
                    return value;
                }
                if (!take(",")) {
                    fail("an array item followed by neither ',' nor ']'");
                    return std::nullopt;
                }
            }
        }
        if (first == '"') {
            std::optional<std::string> text = parseString();
            if (!text) {
                return std::nullopt;
            }
            value.kind = Json::Kind::string;
            value.text = std::move(*text);
            return value;
        }
        if (take("true") || take("false")) {
            value.kind = Json::Kind::boolean;
            // take has already moved at_ past the word, so the saved first character tells which
            // of the two it was.
            value.boolean = first == 't';
            return value;
        }
        if (take("null")) {
            // A fresh Json already has kind null.
            return value;
        }
        const std::size_t start = at_;
        // Takes the longest run of characters a number can contain, without checking their
        // arrangement or converting them, so no digits are lost to rounding.
        while (at_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[at_]) != std::string_view::npos) {
            ++at_;
        }
        if (at_ == start) {
            fail("no value here");
            return std::nullopt;
        }
        value.kind = Json::Kind::number;
        value.text = std::string(text_.substr(start, at_ - start));
        return value;
    }

    // Reads four hex digits, in either case, as one number: "00e9" gives 0xe9. On a bad digit at_
    // has already moved past it; no reason is set here, since parseString reports the failure.
    std::optional<unsigned> hex4() {
        if (at_ + 4 > text_.size()) {
            return std::nullopt;
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return code;
    }

    // Appends code as one to four UTF-8 bytes: the first carries the length mark and the top bits,
    // each later one 0x80 and six more bits. For 0x20ac that is 0xe2, 0x82, 0xac.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    std::optional<std::string> parseString() {
        if (!take("\"")) {
            fail("a string without its opening quote");
            return std::nullopt;
        }
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                // A backslash as the last character leaves the loop and is reported as a missing
                // closing quote.
                break;
            }
            const char escaped = text_[at_++];
            // The two strings run in parallel: the letter at an index in simple stands for the
            // character at that index in meant, so 'n' at index 5 gives a line feed.
            const std::string_view simple = "\"\\/bfnrt";
            const std::string_view meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t which = simple.find(escaped); which != std::string_view::npos) {
                out += meant[which];
                continue;
            }
            if (escaped != 'u') {
                fail("an unknown escape");
                return std::nullopt;
            }
            std::optional<unsigned> code = hex4();
            if (code && *code >= 0xd800 && *code < 0xdc00 && take("\\u")) {
                const std::optional<unsigned> low = hex4();
                code = low && *low >= 0xdc00 && *low < 0xe000
                           ? std::optional<unsigned>(0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00))
                           : std::nullopt;
            }
            if (!code) {
                fail("a bad \\u escape");
                return std::nullopt;
            }
            appendUtf8(out, *code);
        }
        fail("a string without its closing quote");
        return std::nullopt;
    }

    // A view, not a copy: the text must outlive the Parser. The Json values own their strings and
    // do not depend on it.
    std::string_view text_;
    // Stays at or below text_.size(), which substr in take relies on: it throws beyond that.
    std::size_t at_ = 0;
    std::string why_;
};

std::vector<std::pair<std::string, Json>> sortedMembers(const Json& value) {
    std::vector<std::pair<std::string, Json>> members = value.members;
    // Stable, so members that share a name keep their written order and the result is the same on
    // each run.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

void quote(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // char may be signed; without the cast the bytes of a UTF-8 sequence could be negative and
        // fall under the control character test below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            constexpr std::string_view hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Appends to out instead of returning strings, so nested values build one text. Numbers go out
// exactly as they were read.
void dumpInto(std::string& out, const Json& value) {
    switch (value.kind) {
    case Json::Kind::null: out += "null"; break;
    case Json::Kind::boolean: out += value.boolean ? "true" : "false"; break;
    case Json::Kind::number: out += value.text; break;
    case Json::Kind::string: quote(out, value.text); break;
    case Json::Kind::array:
        out += '[';
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            out += i == 0 ? "" : ",";
            dumpInto(out, value.items[i]);
        }
        out += ']';
        break;
    case Json::Kind::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : sortedMembers(value)) {
            out += first ? "" : ",";
            first = false;
            quote(out, name);
            out += ':';
            dumpInto(out, member);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

const Json* Json::find(std::string_view name) const {
    if (kind != Kind::object) {
        return nullptr;
    }
    // With duplicate names the first one written is returned. The pointer leads into members, so
    // it holds only while this object lives and its members are not changed.
    for (const auto& [memberName, member] : members) {
        if (memberName == name) {
            return &member;
        }
    }
    return nullptr;
}

bool Json::operator==(const Json& other) const {
    if (kind != other.kind) {
        return false;
    }
    switch (kind) {
    case Kind::null: return true;
    case Kind::boolean: return boolean == other.boolean;
    case Kind::number:
    // Numbers are compared as written, so 1 and 1.0 are different.
    case Kind::string: return text == other.text;
    case Kind::array: return items == other.items;
    // Comparing the pairs calls this operator again for each member value, so nested objects
    // ignore order too. Array items must match in order.
    case Kind::object: return sortedMembers(*this) == sortedMembers(other);
    }
    return false;
}

std::string Json::dump() const {
    std::string out;
    dumpInto(out, *this);
    return out;
}

Json Json::string(std::string value) {
    Json json;
    json.kind = Kind::string;
    json.text = std::move(value);
    return json;
}

Json Json::object(std::vector<std::pair<std::string, Json>> members) {
    Json json;
    json.kind = Kind::object;
    json.members = std::move(members);
    return json;
}

std::optional<Json> parseJson(std::string_view text, std::string* error) {
    // The result is moved out before the Parser goes; *error is written only on failure.
    return Parser(text).document(error);
}

std::optional<std::string> base64Decoded(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Padding is required: text whose length is no multiple of four is refused, while empty text
    // gives an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            // '=' may stand only in the last two places.
            if (i + 2 < text.size() || ++padding > 2) {
                return std::nullopt;
            }
            continue;
        }
        const std::size_t value = alphabet.find(text[i]);
        // Once padding has begun only more '=' may follow, so "AB=C" is refused.
        if (value == std::string_view::npos || padding > 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        // Each character adds six bits and a byte leaves once eight are held. In "TWE=", T and W
        // (19, 22) make 12 bits: 'M' goes out and 4 stay; E (4) makes 10: 'a' goes out and 2 stay.
        // Older bits remain in the upper part of bits, which the 0xff mask cuts off.
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    return out;
}

}  // namespace ostrel_test
