// SPDX-License-Identifier: MIT
// Property: for any header line, an entry exists exactly when the line holds ": "; its name is the bytes before
// the first one, its value the rest; a name already stored is never overwritten.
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
        require(headers.at(name) == line.substr(separator + 2));
        std::map<std::string, std::string> others = headers;
        others.erase(name);
        require(others == before);
    }
    return 0;
}
