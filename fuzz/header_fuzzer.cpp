// Property: for any header line, an entry exists exactly when the line holds ": "; its name is the bytes before
// the first one, its value the rest; a name already stored is never overwritten; every byte is taken.
#include "ostrel.cpp"

#include <cstdint>
#include <cstdlib>

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

// The input is a run of lines as libcurl would hand them over, each ending at a line feed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body;
    std::map<std::string, std::string> headers;
    tavrin::TransferSink sink{body, headers, nullptr};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
        std::string line(input.substr(0, length));
        input.remove_prefix(length);

        const std::map<std::string, std::string> before = headers;
        require(tavrin::headerCallback(line.data(), 1, line.size(), &sink) == line.size());
        const std::size_t separator = line.find(": ");
        if (separator == std::string::npos || before.count(line.substr(0, separator)) != 0) {
            require(headers == before);
            continue;
        }
        const std::string name = line.substr(0, separator);
        require(headers.size() == before.size() + 1);
        require(headers.at(name) == line.substr(separator + 2));
    }
    require(!sink.failure);
    require(body.empty());
    return 0;
}
