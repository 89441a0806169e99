// SPDX-License-Identifier: MIT
// A gzip body decoded on the way in: the client with decompress() beside plain libcurl with CURLOPT_ACCEPT_ENCODING
// "" (its twin: one easy handle, curl_easy_perform), each handing every decoded byte to a callback that counts
// them, and each into memory; and the client with a cap set that the body stays under, to show what the count
// costs. The body is text-like (about 4:1 under gzip, nginx's default level 1), made and compressed once, and
// served with its Content-Length from a loopback server thread of this program.
//
//   ostrel_benchmark decode [--mib N] [--rounds N]      (N MiB decoded, 256 by default; 7 rounds)
//   ostrel_benchmark decode-instructions --url URL --mib N --variant K   one transfer (K from 1), under callgrind
//
// Each transfer runs in a child of its own, for its seconds and its peak resident memory; then one transfer of each
// under callgrind, all at once, for its instructions (decode-instructions, the transfer alone counted).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <curl/curl.h>
#include <zlib.h>

#include "concurrency.h"
#include "ostrel.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Lines of words from a small vocabulary, numbers among them: gzip makes about a quarter of it.
std::string textBody(std::size_t size) {
    // Each step of the generator turns one non-zero 32-bit state into another, so the fixed seed
    // gives the same body on every run and never gets stuck at zero. About one word in 11 ends a
    // line, and about one in 7 is followed by a number below 100000.
    static const char* const words[] = {"the",     "client",   "decodes",  "a",          "body",    "of",
                                        "text",    "over",     "loopback", "while",      "libcurl", "counts",
                                        "every",   "byte",     "gzip",     "stream",     "header",  "value",
                                        "request", "response", "status",   "connection", "kept",    "alive"};
    std::string body;
    // The 64 spare bytes cover the last round of the loop, which adds at most 17: a word of 10
    // letters, a separator, five digits and a space. The string therefore does not need to grow,
    // and resize cuts it to the exact size.
    body.reserve(size + 64);
    std::uint32_t state = 2463534242u;
    while (body.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body += words[state % (sizeof(words) / sizeof(words[0]))];
        body += (state >> 8) % 11 == 0 ? "\n" : " ";
        if ((state >> 12) % 7 == 0) {
            body += std::to_string(state % 100000);
            body += ' ';
        }
    }
    body.resize(size);
    return body;
}

// Compresses in one call and returns an empty string on failure, which serveBody takes as the end
// of the run.
std::string gzipOf(const std::string& in, int level) {
    z_stream z{};
    // 31 is zlib's largest window, 15, plus 16 to ask for a gzip header and trailer in place of
    // zlib's own, as the Content-Encoding: gzip in the response requires.
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    // Asked for after deflateInit2, so the bound takes the level and the gzip wrapper into
    // account. With that much room a single deflate with Z_FINISH can complete, and no loop is
    // needed.
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes really written. Any result but Z_STREAM_END
    // means the stream is incomplete, and nothing of it is kept.
    out.resize(result == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// Serves the one response to every connection, until the program ends; returns the port.
int serveForever(const std::string& response) {
    // Close-on-exec keeps the listener, and below it each connection, out of the shell and
    // valgrind processes that callgrindCounts starts.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // The port is left at 0, so the system picks a free one. getsockname then writes it into
    // address, from which the return value is read.
    if (listener < 0 || bind(listener, generic, sizeof(address)) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, generic, &length) != 0) {
        std::perror("decode: listen");
        std::exit(1);
    }
    // The thread holds a reference to the response, not a copy, so the caller must keep that
    // string alive and unchanged as long as requests may come. It serves one connection at a time;
    // the five transfers under callgrind wait their turn in the listen queue.
    std::thread([listener, &response] {
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string head;
            char buffer[4096];
            // The whole head is read first, because closing a socket with unread input can reset
            // the connection and lose the end of the response. Searching the gathered head finds
            // the blank line even when it is split between two reads.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(connection, buffer, sizeof(buffer));
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < response.size();) {
                // send may take only part of the data, so the loop goes on from what was taken.
                // MSG_NOSIGNAL turns a peer that has hung up into an error return, where SIGPIPE
                // would end the whole benchmark.
                const ssize_t wrote = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(wrote);
            }
            close(connection);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// The order matters: at() turns these values into array indexes from 0 to 4, and the command
// line's --variant is the same number plus 1.
enum class Variant { clientSink, twinSink, clientMemory, twinMemory, clientSinkCapped };

const char* nameOf(Variant variant) {
    switch (variant) {
    case Variant::clientSink: return "client, to a sink";
    case Variant::twinSink: return "libcurl, to a callback";
    case Variant::clientMemory: return "client, into memory";
    case Variant::twinMemory: return "libcurl, into a string";
    case Variant::clientSinkCapped: return "client, to a sink, capped";
    }
    return "?";
}

// libcurl takes any return value other than the number of bytes offered as a write error and stops
// the transfer, so this and appendBytes return the full size.
size_t countBytes(char*, size_t size, size_t count, void* userdata) {
    *static_cast<double*>(userdata) += static_cast<double>(size * count);
    return size * count;
}

size_t appendBytes(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

// Runs one transfer and returns its bytes, seconds and peak. Handle or client, body and response
// are created and destroyed between the two clock readings, so setting up and tearing down are
// timed for both sides.
Figures measure(Variant variant, const std::string& url, std::size_t decoded) {
    restartPeak();
    CALLGRIND_TOGGLE_COLLECT;  // under callgrind with --collect-atstart=no: the transfer alone is counted
    const auto started = Clock::now();
    double bytes = 0;
    bool ok = false;
    if (variant == Variant::twinSink || variant == Variant::twinMemory) {
        std::string body;
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
        if (variant == Variant::twinSink) {
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, countBytes);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&bytes));
        } else {
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBytes);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body));
        }
        long status = 0;
        ok = curl_easy_perform(handle) == CURLE_OK &&
             curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_easy_cleanup(handle);
        // For the sink variant body is empty and bytes was filled by the callback; for the memory
        // variant it is the other way round. Adding the two serves both, and the client's branch
        // does the same with response.body.
        bytes += static_cast<double>(body.size());
    } else {
        tavrin::Curl client;
        client.decompress();
        if (variant == Variant::clientSinkCapped) {
            // One byte more than the body decodes to, so the limit is in force but not reached:
            // for 256 MiB it is 268435457 against 268435456 bytes.
            client.maxbodysize(static_cast<curl_off_t>(decoded) + 1);
        }
        tavrin::Request request("GET", url);
        // Without a sink the body is gathered in response.body, which is what the memory variant
        // measures.
        if (variant != Variant::clientMemory) {
            request.sink = [&bytes](std::string_view piece) {
                bytes += static_cast<double>(piece.size());
                return true;
            };
        }
        const tavrin::Response response = client.send(request);
        ok = response.ok();
        bytes += static_cast<double>(response.body.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    CALLGRIND_TOGGLE_COLLECT;
    Figures figures{{"bytes", bytes}, {"seconds", seconds}, {"peak", peakResident()}};
    // The decoded size must match to the byte. A short body, or one both passed to the sink and
    // kept in memory, fails the sample even when the status is fine.
    if (!ok || bytes != static_cast<double>(decoded)) {
        figures["failed"] = 1;
    }
    return figures;
}

}  // namespace

namespace {

// The one body of a run, made once and served from this process.
struct Served {
    std::size_t decoded = 0;
    std::string response;
    std::string url;
    double encodedMebibytes = 0;
};

Served serveBody(long mebibytes) {
    Served served;
    served.decoded = static_cast<std::size_t>(mebibytes) << 20;
    // The plain text is a temporary, freed at the end of this statement. Only the compressed
    // response stays in the parent, so the children's peaks do not start from the full decoded
    // size.
    const std::string encoded = gzipOf(textBody(served.decoded), 1);
    if (encoded.empty()) {
        std::fprintf(stderr, "decode: gzip failed\n");
        std::exit(1);
    }
    served.encodedMebibytes = static_cast<double>(encoded.size()) / 1048576;
    served.response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(encoded.size()) + "\r\nConnection: close\r\n\r\n" + encoded;
    // url is still empty here, because the port is known only once decodeBody has started the
    // server.
    return served;
}

// The order in which transfers run and are printed, with the capped one next to the other sinks.
// It differs from the enum's order, so arrays are indexed with at(variant) and not by position
// here: the third entry, clientSinkCapped, has index 4.
const Variant variants[] = {Variant::clientSink, Variant::twinSink, Variant::clientSinkCapped, Variant::clientMemory,
                            Variant::twinMemory};

std::size_t at(Variant variant) {
    return static_cast<std::size_t>(variant);
}

// Each variant's instructions for one transfer under callgrind (its --collect-atstart=no and the toggles in
// measure() leave out starting up), all at once: a count does not depend on timing. Empty where there is no
// valgrind.
std::vector<double> callgrindCounts(const std::string& url, long mebibytes) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        return {};
    }
    char self[4096] = {};
    // readlink adds no terminating zero. The buffer starts zeroed and its last byte is held back,
    // so self is a proper string whatever the length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return {};
    }
    char directory[] = "/tmp/ostrel-decode-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        return {};
    }
    // Builds one shell line that starts every variant in the background and then waits for all.
    // Each runs this same program as decode-instructions against the server thread here, which
    // keeps answering while std::system blocks.
    std::string command = "(";
    for (const Variant variant : variants) {
        command += " valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + std::string(directory) +
                   "/" + std::to_string(at(variant)) + ".out " + self + " decode-instructions --url " + url +
                   " --mib " + std::to_string(mebibytes) + " --variant " + std::to_string(at(variant) + 1) +
                   " >/dev/null 2>&1 &";
    }
    command += " wait )";
    std::vector<double> counts(5, 0);
    // A wait without arguments returns 0 whatever the jobs returned, so this does not tell whether
    // each valgrind run worked. A variant whose file is missing or has no totals line keeps its 0,
    // which decodeBody prints as "-".
    if (std::system(command.c_str()) == 0) {
        for (const Variant variant : variants) {
            const std::string file = std::string(directory) + "/" + std::to_string(at(variant)) + ".out";
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("totals:", 0) == 0) {
                    // Skips the 7 characters of "totals:"; atof passes over the space after it.
                    // The files are removed one by one because rmdir works only on an empty
                    // directory.
                    counts[at(variant)] = std::atof(line.c_str() + 7);
                }
            }
            std::remove(file.c_str());
        }
    }
    rmdir(directory);
    return counts;
}

}  // namespace

void decodeInstructions(const Args& args) {
    const auto decoded = static_cast<std::size_t>(args.whole("mib", "256")) << 20;
    // Must undo the + 1 in callgrindCounts: --variant 5 becomes 4, clientSinkCapped.
    const auto variant = static_cast<Variant>(args.whole("variant", "1") - 1);  // 1 for the first
    const Figures f = measure(variant, args.text("url"), decoded);
    if (f.count("failed") != 0) {
        std::fprintf(stderr, "decode-instructions: %s failed\n", nameOf(variant));
        std::exit(1);
    }
}

void decodeBody(const Args& args) {
    const long mebibytes = args.whole("mib", "256");
    const int rounds = static_cast<int>(args.whole("rounds", "7"));
    Served served = serveBody(mebibytes);
    // served must not be moved or changed in its response from here on, as the server thread reads
    // it in place. Only url is set, and the thread does not touch that.
    served.url = "http://127.0.0.1:" + std::to_string(serveForever(served.response)) + "/text.gz";
    const std::size_t decoded = served.decoded;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::printf("(g) a %ld MiB text body sent as %.1f MiB of gzip (level 1, Content-Length), decoded on the way in:\n"
                "    the client with decompress() beside plain libcurl with CURLOPT_ACCEPT_ENCODING \"\" (one easy\n"
                "    handle, curl_easy_perform), over HTTP/1.1 on loopback, libcurl %s, zlib %s; %d interleaved\n"
                "    rounds, each transfer in a child of its own: decoded MB/s and the child's peak RSS (which\n"
                "    counts the %.1f MiB response it shares with the parent that serves it); and one transfer of\n"
                "    each under callgrind: instructions per decoded byte\n",
                mebibytes, served.encodedMebibytes, info->version,
                info->libz_version != nullptr ? info->libz_version : "?", rounds,
                static_cast<double>(served.response.size()) / 1048576);
    // Written out before the first child is made, so that no child starts with a copy of this text
    // still in its buffer, and the heading shows while the rounds run.
    std::fflush(stdout);
    std::vector<double> rate[5], peak[5];
    std::vector<double> sinkRatio, cappedRatio, memoryRatio;
    for (int round = 0; round < rounds; ++round) {
        double seconds[5] = {};
        for (const Variant variant : variants) {
            const Figures f = inChild(nameOf(variant), [&] { return measure(variant, served.url, decoded); });
            seconds[at(variant)] = f.at("seconds");
            // Decimal megabytes of decoded text, while memory is in binary MiB: 268435456 bytes in
            // 0.5 seconds are about 537 MB/s.
            rate[at(variant)].push_back(static_cast<double>(decoded) / seconds[at(variant)] / 1e6);
            peak[at(variant)].push_back(f.at("peak") / 1048576);
        }
        // Both transfers decode the same number of bytes, so the libcurl time over the client's
        // time is the client's rate over libcurl's: 0.50 s against 0.40 s gives 1.25. The capped
        // client is compared with the same uncapped libcurl run.
        sinkRatio.push_back(seconds[at(Variant::twinSink)] / seconds[at(Variant::clientSink)]);
        cappedRatio.push_back(seconds[at(Variant::twinSink)] / seconds[at(Variant::clientSinkCapped)]);
        memoryRatio.push_back(seconds[at(Variant::twinMemory)] / seconds[at(Variant::clientMemory)]);
    }
    const std::vector<double> counts = callgrindCounts(served.url, mebibytes);
    for (const Variant variant : variants) {
        std::string perByte = "-";
        if (!counts.empty() && counts[at(variant)] > 0) {
            char text[64];
            std::snprintf(text, sizeof(text), "%.0f instructions, %.3f a byte", counts[at(variant)],
                          counts[at(variant)] / static_cast<double>(decoded));
            perByte = text;
        }
        std::printf("  %-26s %s MB/s, peak %s MiB; %s\n", nameOf(variant), spread(rate[at(variant)], 0).c_str(),
                    spread(peak[at(variant)], 1).c_str(), perByte.c_str());
    }
    // Twin over client: above 1, the client does better.
    const auto counted = [&](Variant client, Variant twin) {
        // 0 stands for no count, either because valgrind is absent or because the client's run
        // left none; the line lambda below prints it as a dash.
        return counts.empty() || counts[at(client)] <= 0 ? 0.0 : counts[at(twin)] / counts[at(client)];
    };
    const double sinkCount = counted(Variant::clientSink, Variant::twinSink);
    const double cappedCount = counted(Variant::clientSinkCapped, Variant::twinSink);
    const double memoryCount = counted(Variant::clientMemory, Variant::twinMemory);
    const auto line = [](const char* what, const std::vector<double>& rates, double count) {
        // to_string gives six decimals and substr keeps the first six characters, so 1.034512
        // prints as 1.0345. The temporary string lives until printf has returned.
        std::printf("  %-32s rate %s; instructions %s\n", what, spread(rates, 3).c_str(),
                    count > 0 ? std::to_string(count).substr(0, 6).c_str() : "- (no valgrind)");
    };
    std::printf("  the client's rate over libcurl's, per round, and libcurl's instructions over the client's (above 1: "
                "the client does better):\n");
    line("to a sink:", sinkRatio, sinkCount);
    line("to a sink, with maxbodysize():", cappedRatio, cappedCount);
    line("into memory:", memoryRatio, memoryCount);
    // The capped variant is shown but has no part in the target. Without valgrind the two rates
    // decide alone; where counts exist, a missing one is 0 and so misses the target.
    const bool met = median(sinkRatio) >= 0.95 && median(memoryRatio) >= 0.95 &&
                     (counts.empty() || (sinkCount >= 0.95 && memoryCount >= 0.95));
    std::printf("  target: client >= 0.95x libcurl's rate and instructions, to a sink and into memory: %s\n",
                met ? "yes" : "NO");
}

}  // namespace bench
