// SPDX-License-Identifier: MIT
// Property: for any header line, an entry exists exactly when the line holds ": "; its name is the bytes before
// the first one, its value the rest with each CR, LF or NUL before its terminator a space; a name already stored
// is never overwritten.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "ostrel.h"

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

// The input is a run of lines as libcurl would hand them over, each ending at a line feed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::map<std::string, std::string> headers;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
        const std::string_view line = input.substr(0, length);
        input.remove_prefix(length);

        const std::map<std::string, std::string> before = headers;
        tavrin::detail::addHeaderLine(headers, line);
        const std::size_t separator = line.find(": ");
        if (separator == std::string_view::npos || before.count(std::string(line.substr(0, separator))) != 0) {
            require(headers == before);
            continue;
        }
        const std::string name(line.substr(0, separator));
        std::string value(line.substr(separator + 2));
        const bool crlf = value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0;
        const std::size_t terminator = crlf ? 2 : !value.empty() && value.back() == '\n' ? 1 : 0;
        for (std::size_t i = 0; i + terminator < value.size(); ++i) {
            if (value[i] == '\r' || value[i] == '\n' || value[i] == '\0') {
                value[i] = ' ';
            }
        }
        require(headers.at(name) == value);
        std::map<std::string, std::string> others = headers;
        others.erase(name);
        require(others == before);
    }
    return 0;
}
