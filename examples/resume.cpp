// SPDX-License-Identifier: MIT
// Finishes a download that stopped part way: FILE holds the first N bytes of URL, and only the rest is asked
// for, with "Range: bytes=N-". The answer is looked at before any byte of it is written:
//   - 206 whose Content-Range starts at byte N: the rest is appended to FILE. Should the transfer stop again,
//     what arrived stays, and running this again goes on from there.
//   - 200: the server ignored the range and sends the whole file (python's http.server does). Appended, it
//     would make a corrupt file, so the download starts over: the whole body goes to FILE.part, which replaces
//     FILE once all of it has arrived; until then FILE stays as it was.
//   - 416 whose Content-Range gives the length as N: FILE is whole already.
//   - anything else (a 206 for another range, an error status): nothing is written, FILE stays as it was.
// A FILE that is missing or empty is downloaded whole, straight into FILE, so that a stop leaves it to resume.
// Nothing tells whether the file on the server changed since FILE was begun; where that matters, keep the first
// answer's ETag and send it as If-Range.
//   resume URL FILE
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <ostrel.h>

namespace {

// A Content-Range value: "bytes FIRST-LAST/LENGTH", or "bytes */LENGTH"; a length of "*" is not known (-1).
struct ContentRange {
    long long first = -1;  // -1 for "*/LENGTH"
    long long last = -1;
    long long length = -1;
};

std::optional<long long> number(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value > (9'000'000'000'000'000'000LL - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (text[at] - '0');
    }
    return at > start ? std::optional<long long>(value) : std::nullopt;
}

std::optional<ContentRange> parseContentRange(const std::string& text) {
    if (text.compare(0, 6, "bytes ") != 0) {
        return std::nullopt;
    }
    ContentRange range;
    std::size_t at = 6;
    if (text.compare(at, 1, "*") == 0) {
        ++at;
    } else {
        const auto first = number(text, at);
        if (!first || text.compare(at, 1, "-") != 0) {
            return std::nullopt;
        }
        const auto last = number(text, ++at);
        if (!last || *last < *first) {
            return std::nullopt;
        }
        range.first = *first;
        range.last = *last;
    }
    if (text.compare(at, 1, "/") != 0) {
        return std::nullopt;
    }
    if (text.compare(++at, std::string::npos, "*") == 0) {
        return range;
    }
    const auto length = number(text, at);
    if (!length || at != text.size() || (range.last >= 0 && range.last >= *length)) {
        return std::nullopt;
    }
    range.length = *length;
    return range;
}

enum class Plan { refuse, append, restart, whole, complete };

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: resume URL FILE\n";
        return 2;
    }
    const std::string target = argv[2];
    const std::string fresh = target + ".part";
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0 && errno != ENOENT) {
        std::perror(("cannot read " + target).c_str());
        return 1;
    }
    const long long have = status.st_size;  // 0 when there is no file yet

    tavrin::Curl client;
    client.followredirects(5).stalllimit(1, 30);  // give up on a server that sends nothing for 30 s
    tavrin::Request request("GET", argv[1]);
    if (have > 0) {
        request.header("Range", "bytes=" + std::to_string(have) + "-");
    }

    Plan plan = Plan::refuse;
    std::string why;          // why nothing was written
    long long expected = -1;  // FILE's length once done, where the answer tells it
    std::ofstream file;
    request.onhead([&](long code, const tavrin::Headers& headers) {
        const auto range = parseContentRange(headers.value("Content-Range"));
        if (have > 0 && code == 206 && range && range->first == have) {
            plan = Plan::append;
            expected = range->length;
            file.open(target, std::ios::binary | std::ios::app);
        } else if (code == 200) {
            plan = have > 0 ? Plan::restart : Plan::whole;
            file.open(plan == Plan::restart ? fresh : target, std::ios::binary | std::ios::trunc);
        } else if (have > 0 && code == 416 && range && range->first < 0 && range->length == have) {
            plan = Plan::complete;
            return false;  // its body is an error page
        } else {
            why = code == 206 ? "the server sent " +
                                    (headers.has("Content-Range") ? headers.value("Content-Range")
                                                                  : std::string("a 206 without Content-Range")) +
                                    ", not the rest from byte " + std::to_string(have)
                              : "HTTP status " + std::to_string(code);
            return false;
        }
        if (!file) {
            why = "cannot write " + (plan == Plan::restart ? fresh : target);
            plan = Plan::refuse;
            return false;
        }
        return true;
    });
    request.sink = [&](std::string_view piece) {
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(file);  // a full disk stops the transfer
    };
    const tavrin::Response response = client.send(request);
    if (file.is_open()) {
        file.close();  // flushes: a write that fails here fails the download too
    }

    if (plan == Plan::complete) {
        std::cout << target << " is complete already (" << have << " bytes)\n";
        return 0;
    }
    if (plan == Plan::refuse) {
        std::cerr << "nothing written to " << target << ": "
                  << (!why.empty()                 ? why
                      : response.curlError.empty() ? "no answer"
                                                   : response.curlError)
                  << "\n";
        return 1;
    }
    if (!response.ok() || !file) {
        const std::string reason = !file ? "cannot write" : response.curlError;
        if (plan == Plan::restart) {
            std::remove(fresh.c_str());
            std::cerr << "download failed, " << target << " left as it was: " << reason << "\n";
        } else {
            std::cerr << "download stopped, run this again to go on: " << reason << "\n";
        }
        return 1;
    }
    if (plan == Plan::restart && std::rename(fresh.c_str(), target.c_str()) != 0) {
        std::perror(("cannot rename " + fresh + " to " + target).c_str());
        std::remove(fresh.c_str());
        return 1;
    }
    struct stat done {};
    const long long size = ::stat(target.c_str(), &done) == 0 ? static_cast<long long>(done.st_size) : -1;
    if (expected >= 0 && size != expected) {
        std::cerr << target << " holds " << size << " of " << expected << " bytes: run this again to go on\n";
        return 1;
    }
    std::cout << "saved " << target << " (" << size << " bytes"
              << (plan == Plan::append    ? ", resumed at byte " + std::to_string(have)
                  : plan == Plan::restart ? ", downloaded whole again: the server ignored the range"
                                          : "")
              << ")\n";
    return 0;
}
