// The client beside plain libcurl doing the identical work, measured side by side against a local server.
//
//   ostrel_benchmark compare --http URL --https URL [--rounds N] [--small N] [--tls N] [--headers N] [--large-mib N]
//   ostrel_benchmark sweep --http URL --csv FILE [--rounds N] [--max-mib N]
//   ostrel_benchmark instructions --url URL --variant client|plain [--requests N]   (run under callgrind)
//
// The server must serve /small.json, /large.bin, /headers100, /body/BYTES.bin and /headers/COUNT.
// Every measurement runs in a child process of its own, so that its peak resident memory is its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "ostrel.h"

// Counts every operator new, so the report can say what a request allocates.
namespace {
std::atomic<unsigned long> allocationCount{0};
}  // namespace

void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

// ---- Plain libcurl, doing by hand what the client does -------------------------------------------------

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

size_t storeHeader(char* data, size_t size, size_t count, void* userdata) {
    const std::string_view line(data, size * count);
    const size_t separator = line.find(": ");
    if (separator != std::string_view::npos) {
        static_cast<Headers*>(userdata)->try_emplace(std::string(line.substr(0, separator)),
                                                     line.substr(separator + 2));
    }
    return size * count;
}

void setOptions(CURL* handle, const std::string& url, curl_slist* headerLines, bool tls, std::string& body,
                Headers& headers) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerLines);
    if (tls) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, storeHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
}

bool isTls(const std::string& url) {
    return url.rfind("https:", 0) == 0;
}

// A fresh handle per request, with the body string, header map and header list either new each time or kept.
class PlainLibcurl {
public:
    explicit PlainLibcurl(bool keep) : keep_(keep) {
        if (keep_) {
            keptLines_ = curl_slist_append(nullptr, "API: vornak");
        }
    }
    ~PlainLibcurl() { curl_slist_free_all(keptLines_); }
    PlainLibcurl(const PlainLibcurl&) = delete;
    PlainLibcurl& operator=(const PlainLibcurl&) = delete;

    std::string get(const std::string& url) {
        if (!keep_) {
            std::string body;
            Headers headers;
            curl_slist* lines = curl_slist_append(nullptr, "API: vornak");
            std::string result = perform(url, lines, body, headers);
            curl_slist_free_all(lines);
            return result;
        }
        keptBody_.clear();
        return perform(url, keptLines_, keptBody_, keptHeaders_);
    }

private:
    static std::string perform(const std::string& url, curl_slist* lines, std::string& body, Headers& headers) {
        CURL* handle = curl_easy_init();
        setOptions(handle, url, lines, isTls(url), body, headers);
        long status = 0;
        if (curl_easy_perform(handle) == CURLE_OK) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        }
        curl_easy_cleanup(handle);
        return body;
    }

    bool keep_;
    curl_slist* keptLines_ = nullptr;
    std::string keptBody_;
    Headers keptHeaders_;
};

// One handle for every request, so connections are kept alive.
class KeepAliveLibcurl {
public:
    KeepAliveLibcurl() : handle_(curl_easy_init()), lines_(curl_slist_append(nullptr, "API: vornak")) {}
    ~KeepAliveLibcurl() {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(lines_);
    }
    KeepAliveLibcurl(const KeepAliveLibcurl&) = delete;
    KeepAliveLibcurl& operator=(const KeepAliveLibcurl&) = delete;

    std::string get(const std::string& url) {
        body_.clear();
        setOptions(handle_, url, lines_, isTls(url), body_, headers_);
        curl_easy_perform(handle_);
        return body_;
    }

private:
    CURL* handle_;
    curl_slist* lines_;
    std::string body_;
    Headers headers_;
};

// ---- The variants ------------------------------------------------------------------------------------------

enum class Variant { clientFresh, plainFresh, clientReused, plainKept, plainKeepAlive };

const Variant allVariants[] = {Variant::clientFresh, Variant::plainFresh, Variant::clientReused, Variant::plainKept,
                               Variant::plainKeepAlive};

const char* nameOf(Variant variant) {
    switch (variant) {
    case Variant::clientFresh: return "client, fresh per request";
    case Variant::plainFresh: return "libcurl, new string+map";
    case Variant::clientReused: return "client, reused";
    case Variant::plainKept: return "libcurl, kept string+map";
    case Variant::plainKeepAlive: return "libcurl, one handle";
    }
    return "?";
}

// Makes a fetcher for the variant; whatever it keeps between requests is built here, outside the timing.
std::function<std::string(const std::string&)> makeFetcher(Variant variant, bool tls) {
    switch (variant) {
    case Variant::clientFresh:
        return [tls](const std::string& url) {
            tavrin::Curl client;
            client.header("API", "vornak");
            if (tls) {
                client.sslverifyoff();
            }
            return client.get(url);
        };
    case Variant::clientReused: {
        auto client = std::make_shared<tavrin::Curl>();
        client->header("API", "vornak");
        if (tls) {
            client->sslverifyoff();
        }
        return [client](const std::string& url) { return client->get(url); };
    }
    case Variant::plainFresh: {
        auto plain = std::make_shared<PlainLibcurl>(false);
        return [plain](const std::string& url) { return plain->get(url); };
    }
    case Variant::plainKept: {
        auto plain = std::make_shared<PlainLibcurl>(true);
        return [plain](const std::string& url) { return plain->get(url); };
    }
    case Variant::plainKeepAlive: {
        auto plain = std::make_shared<KeepAliveLibcurl>();
        return [plain](const std::string& url) { return plain->get(url); };
    }
    }
    return {};
}

// ---- Measuring in a child process --------------------------------------------------------------------------

struct Sample {
    double seconds = 0;      // for all requests of the sample
    double peakBytes = 0;    // peak resident memory of the child while it worked
    double bytesFetched = 0;
    double allocations = 0;  // operator new calls, for all requests of the sample
};

long statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::char_traits<char>::length(field)) * 1024;
        }
    }
    return 0;
}

Sample measure(Variant variant, const std::string& url, int requests) {
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        auto fetch = makeFetcher(variant, isTls(url));
        fetch(url);  // warm up: the page cache, libcurl's and OpenSSL's own first-use work
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from what is resident now
        Sample sample;
        const unsigned long allocationsBefore = allocationCount.load();
        const auto started = Clock::now();
        for (int request = 0; request < requests; ++request) {
            sample.bytesFetched += static_cast<double>(fetch(url).size());
        }
        sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        sample.allocations = static_cast<double>(allocationCount.load() - allocationsBefore);
        sample.peakBytes = static_cast<double>(statusField("VmHWM:"));
        const bool written = write(channel[1], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    Sample sample;
    const bool complete = read(channel[0], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!complete || sample.bytesFetched == 0) {
        std::cerr << "measurement failed for " << nameOf(variant) << " on " << url << "\n";
        std::exit(1);
    }
    return sample;
}

struct Summary {
    double median = 0, minimum = 0, maximum = 0;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    const double median = values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

// ---- compare -----------------------------------------------------------------------------------------------

struct Workload {
    std::string title;
    std::string url;
    int requests;
    enum class Figure { requestsPerSecond, megabytesPerSecond, microsecondsPerRequest } figure;
    bool showMemory;
};

double figureOf(const Workload& workload, const Sample& sample) {
    switch (workload.figure) {
    case Workload::Figure::requestsPerSecond: return workload.requests / sample.seconds;
    case Workload::Figure::megabytesPerSecond: return sample.bytesFetched / sample.seconds / 1e6;
    case Workload::Figure::microsecondsPerRequest: return sample.seconds / workload.requests * 1e6;
    }
    return 0;
}

const char* unitOf(Workload::Figure figure) {
    switch (figure) {
    case Workload::Figure::requestsPerSecond: return "req/s";
    case Workload::Figure::megabytesPerSecond: return "MB/s";
    case Workload::Figure::microsecondsPerRequest: return "us/req";
    }
    return "";
}

void compare(const std::string& http, const std::string& https, int rounds, int small, int tls, int headerRequests,
             long largeMebibytes) {
    const std::vector<Workload> workloads = {
        {"(a) small GET, ~250-byte JSON", http + "/small.json", small, Workload::Figure::requestsPerSecond, false},
        {"(b) large body, " + std::to_string(largeMebibytes) + " MiB", http + "/large.bin", 1,
         Workload::Figure::megabytesPerSecond, true},
        {"(c) 100 response header lines", http + "/headers100", headerRequests,
         Workload::Figure::microsecondsPerRequest, false},
        {"(d) small GET over HTTPS", https + "/small.json", tls, Workload::Figure::requestsPerSecond, false},
    };
    std::printf("%d interleaved rounds; median [min, max]. Ratios: client variant / its plain libcurl twin, "
                "higher is better for rates, lower for times.\n",
                rounds);
    std::map<std::string, std::map<Variant, double>> allocationsByWorkload;
    for (const Workload& workload : workloads) {
        std::map<Variant, std::vector<double>> figures, peaks, allocations;
        for (int round = 0; round < rounds; ++round) {
            // Each round starts at another variant, so that no variant always follows the same one.
            for (std::size_t step = 0; step < std::size(allVariants); ++step) {
                const Variant variant = allVariants[(step + static_cast<std::size_t>(round)) % std::size(allVariants)];
                const Sample sample = measure(variant, workload.url, workload.requests);
                figures[variant].push_back(figureOf(workload, sample));
                peaks[variant].push_back(sample.peakBytes / (sample.bytesFetched / workload.requests));
                allocations[variant].push_back(sample.allocations / workload.requests);
            }
        }
        std::printf("\n%s, %d request%s per sample\n", workload.title.c_str(), workload.requests,
                    workload.requests == 1 ? "" : "s");
        for (Variant variant : allVariants) {
            const Summary figure = summarise(figures[variant]);
            std::printf("  %-28s %12.1f %-6s [%.1f, %.1f]", nameOf(variant), figure.median,
                        unitOf(workload.figure), figure.minimum, figure.maximum);
            if (workload.showMemory) {
                std::printf("   peak memory %.3f x body", summarise(peaks[variant]).median);
            }
            std::printf("   %.1f allocations/req\n", summarise(allocations[variant]).median);
            allocationsByWorkload[workload.url][variant] = summarise(allocations[variant]).median;
        }
        // Ratios of samples taken in the same round, so that the machine's slow drifts cancel out.
        const auto ratio = [&](Variant client, Variant plain) {
            std::vector<double> perRound;
            for (int round = 0; round < rounds; ++round) {
                perRound.push_back(figures[client][static_cast<std::size_t>(round)] /
                                   figures[plain][static_cast<std::size_t>(round)]);
            }
            const Summary summary = summarise(perRound);
            char text[64];
            std::snprintf(text, sizeof text, "%.3f [%.3f, %.3f]", summary.median, summary.minimum, summary.maximum);
            return std::string(text);
        };
        std::printf("  ratio client fresh / libcurl new: %s   client reused / libcurl kept: %s\n"
                    "  ratio client fresh / libcurl one handle: %s\n",
                    ratio(Variant::clientFresh, Variant::plainFresh).c_str(),
                    ratio(Variant::clientReused, Variant::plainKept).c_str(),
                    ratio(Variant::clientFresh, Variant::plainKeepAlive).c_str());
    }
    // (c) stores 100 more header lines per request than (a), each with a short name and value.
    const auto perHeader = [&](Variant variant) {
        return (allocationsByWorkload[workloads[2].url][variant] - allocationsByWorkload[workloads[0].url][variant]) /
               100.0;
    };
    std::printf("\nheader callback: %.2f allocations per stored header line (client, fresh), %.2f (libcurl, new map)\n",
                perHeader(Variant::clientFresh), perHeader(Variant::plainFresh));
}

// ---- sweep ---------------------------------------------------------------------------------------------------

void sweep(const std::string& http, const std::string& csvPath, int rounds, long maxMebibytes) {
    std::ofstream csv(csvPath);
    csv << "kind,size,variant,seconds_per_request,peak_bytes\n";
    std::vector<std::pair<std::string, long>> points;
    for (long bytes = 1024; bytes <= (maxMebibytes << 20); bytes *= 8) {
        points.emplace_back("body", bytes);
    }
    if (points.back().second != (maxMebibytes << 20)) {
        points.emplace_back("body", maxMebibytes << 20);
    }
    for (long count : {1L, 10L, 100L, 1000L, 10000L}) {
        points.emplace_back("headers", count);
    }
    for (const auto& [kind, size] : points) {
        const std::string url =
            kind == "body" ? http + "/body/" + std::to_string(size) + ".bin" : http + "/headers/" + std::to_string(size);
        const int requests = kind == "body" ? static_cast<int>(std::clamp(64L * 1024 * 1024 / size, 1L, 200L))
                                            : static_cast<int>(std::clamp(20000L / size, 5L, 200L));
        for (Variant variant : {Variant::clientFresh, Variant::plainFresh}) {
            std::vector<double> times, peaks;
            for (int round = 0; round < rounds; ++round) {
                const Sample sample = measure(variant, url, requests);
                times.push_back(sample.seconds / requests);
                peaks.push_back(sample.peakBytes);
            }
            const char* name = variant == Variant::clientFresh ? "client" : "libcurl";
            csv << kind << "," << size << "," << name << "," << summarise(times).median << ","
                << summarise(peaks).median << "\n";
            std::printf("  %-8s %10ld  %-8s %12.1f us/req  peak %8.1f MiB\n", kind.c_str(), size, name,
                        summarise(times).median * 1e6, summarise(peaks).median / (1 << 20));
        }
    }
}

// ---- instructions (under callgrind) ----------------------------------------------------------------------

void instructions(const std::string& url, const std::string& variantName, int requests) {
    const Variant variant = variantName == "client" ? Variant::clientFresh : Variant::plainFresh;
    auto fetch = makeFetcher(variant, isTls(url));
    fetch(url);  // the first request pays for one-time set-up; it is not counted
    CALLGRIND_TOGGLE_COLLECT;
    for (int request = 0; request < requests; ++request) {
        fetch(url);
    }
    CALLGRIND_TOGGLE_COLLECT;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int index = 2; index + 1 < argc; ++index) {
        if (argv[index] == "--" + name) {
            return argv[index + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (mode == "compare") {
        compare(option(argc, argv, "http", ""), option(argc, argv, "https", ""),
                std::stoi(option(argc, argv, "rounds", "5")), std::stoi(option(argc, argv, "small", "2000")),
                std::stoi(option(argc, argv, "tls", "500")), std::stoi(option(argc, argv, "headers", "1000")),
                std::stol(option(argc, argv, "large-mib", "512")));
    } else if (mode == "sweep") {
        sweep(option(argc, argv, "http", ""), option(argc, argv, "csv", "sweep.csv"),
              std::stoi(option(argc, argv, "rounds", "3")), std::stol(option(argc, argv, "max-mib", "512")));
    } else if (mode == "instructions") {
        instructions(option(argc, argv, "url", ""), option(argc, argv, "variant", "client"),
                     std::stoi(option(argc, argv, "requests", "100")));
    } else {
        std::cerr << "usage: ostrel_benchmark compare|sweep|instructions ... (see the top of benchmark.cpp)\n";
        return 2;
    }
    curl_global_cleanup();
    return 0;
}
