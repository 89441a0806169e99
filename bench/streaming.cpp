// SPDX-License-Identifier: MIT
// A large body streamed to a sink: the client's fetch(url, sink) beside plain libcurl with a write callback that
// does nothing, with a Content-Length and chunked.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "concurrency.h"
#include "ostrel.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// userdata is the double that viaLibcurl hands over through CURLOPT_WRITEDATA, so it must outlive
// the transfer. A double counts whole bytes exactly up to 2^53.
size_t countBytes(char*, size_t size, size_t count, void* userdata) {
    *static_cast<double*>(userdata) += static_cast<double>(size * count);
    // libcurl takes a return value other than the number of bytes it offered as a failed write and
    // ends the transfer.
    return size * count;
}

Figures viaClient(const std::string& url) {
    restartPeak();
    // The clock starts before the client is made, so its setup counts in the time, as
    // curl_easy_init does in viaLibcurl.
    const auto started = Clock::now();
    double bytes = 0;
    tavrin::Curl client;
    const tavrin::Response response = client.fetch(url, [&bytes](std::string_view piece) {
        bytes += static_cast<double>(piece.size());
        return true;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Figures figures{{"bytes", bytes}, {"seconds", seconds}, {"peak", peakResident()}};
    // A response without a Content-Length is taken as chunked; streamBody adds these marks up to
    // check that the server sent the kind of body being measured.
    figures["chunked"] = response.headers.has("Content-Length") ? 0 : 1;
    // The sink is to take the whole body, so bytes left in response.body count as a failure just
    // as a bad status does.
    if (!response.ok() || !response.body.empty()) {
        figures["failed"] = 1;
    }
    return figures;
}

Figures viaLibcurl(const std::string& url) {
    restartPeak();
    const auto started = Clock::now();
    double bytes = 0;
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&bytes));
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Figures figures{{"bytes", bytes}, {"seconds", seconds}, {"peak", peakResident()}};
    // curl_easy_perform gives CURLE_OK for an HTTP error status too, as CURLOPT_FAILONERROR is not
    // set, so the status needs its own check.
    if (result != CURLE_OK || status != 200) {
        figures["failed"] = 1;
    }
    return figures;
}

}  // namespace

void streamBody(const Args& args) {
    const long mebibytes = args.whole("mib", "4096");
    const int rounds = static_cast<int>(args.whole("rounds", "3"));
    // The default of 4096 MiB makes 4294967296 bytes, which a double holds exactly, so the byte
    // counts can be compared with != below.
    const double expected = static_cast<double>(mebibytes) * 1048576;
    std::printf("(c) a %ld MiB body streamed to a sink that only counts its bytes (fetch(url, sink)), beside plain "
                "libcurl\n    with a write callback that does the same (one easy handle, curl_easy_perform), over "
                "HTTP/1.1 on loopback;\n    %d interleaved rounds, each transfer in a child of its own; MB/s and the "
                "child's peak RSS\n",
                mebibytes, rounds);
    bool allMet = true;
    for (const bool chunked : {false, true}) {
        const std::string url = args.text(chunked ? "chunked" : "url");
        std::vector<double> client, plain, ratio, clientPeak, plainPeak;
        double sawChunked = 0;
        for (int round = 0; round < rounds; ++round) {
            const Figures c = inChild("client stream", [&] { return viaClient(url); });
            const Figures p = inChild("libcurl stream", [&] { return viaLibcurl(url); });
            // The rates below divide the expected size, not the received one, so they hold only if
            // both transfers brought exactly that many bytes.
            if (c.at("bytes") != expected || p.at("bytes") != expected) {
                std::fprintf(stderr, "stream: %.0f and %.0f bytes, not %.0f\n", c.at("bytes"), p.at("bytes"), expected);
                std::exit(1);
            }
            client.push_back(expected / c.at("seconds") / 1e6);
            plain.push_back(expected / p.at("seconds") / 1e6);
            // The ratio is taken within the round, so a machine that slows down between rounds
            // weighs on both sides of it alike.
            ratio.push_back(client.back() / plain.back());
            clientPeak.push_back(c.at("peak") / 1048576);
            plainPeak.push_back(p.at("peak") / 1048576);
            sawChunked += c.at("chunked");
        }
        // A single response without a Content-Length fails the plain pass, while the chunked pass
        // fails only if no round saw one.
        if ((sawChunked > 0) != chunked) {
            std::fprintf(stderr, "stream: %s was%s chunked\n", url.c_str(), sawChunked > 0 ? "" : " not");
            std::exit(1);
        }
        // Both limits are on medians, so one slow round out of three does not miss the target. A
        // miss prints NO and leaves the exit status alone.
        const bool met = median(ratio) >= 0.95 && median(clientPeak) < 64;
        allMet = allMet && met;
        std::printf("  %-22s client %s MB/s, peak %s MiB; libcurl %s MB/s, peak %s MiB; client / libcurl %s\n",
                    chunked ? "chunked" : "with Content-Length", spread(client, 0).c_str(),
                    spread(clientPeak, 1).c_str(), spread(plain, 0).c_str(), spread(plainPeak, 1).c_str(),
                    spread(ratio, 3).c_str());
    }
    std::printf("  target: client >= 0.95x libcurl and peak RSS < 64 MiB, both bodies: %s\n", allMet ? "yes" : "NO");
}

}  // namespace bench
