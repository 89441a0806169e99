// SPDX-License-Identifier: MIT
// Measuring in a child process, counting allocations, and the callgrind hooks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#endif

#include "measure.h"
#include "variants.h"

// Counts every operator new, so the report can say what a request allocates.
namespace {
std::atomic<unsigned long> allocationCount{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free with a new it cannot see as malloc.
__attribute__((noinline)) void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

long statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::char_traits<char>::length(field)) * 1024;
        }
    }
    return 0;
}

}  // namespace

double cpuSecondsSoFar() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Sample measure(Variant variant, bool verify, const std::string& url, const std::string& warmUrl, int maxRequests,
               int minRequests, double seconds) {
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        auto fetch = makeFetcher(variant, verify);
        fetch(warmUrl);  // warm up: the page cache, libcurl's and OpenSSL's own first-use work, a kept handle
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from what is resident now
        Sample sample;
        sample.startBytes = static_cast<double>(statusField("VmRSS:"));
        const unsigned long allocationsBefore = allocationCount.load();
        const double cpuBefore = cpuSecondsSoFar();
        const auto started = Clock::now();
        bool complete = true;
        while (sample.requests < maxRequests) {
            const size_t bytes = fetch(url).size();
            complete = complete && bytes > 0;
            sample.bytesFetched += static_cast<double>(bytes);
            sample.requests += 1;
            sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            if (sample.requests >= minRequests && sample.seconds >= seconds) {
                break;
            }
        }
        sample.cpuSeconds = cpuSecondsSoFar() - cpuBefore;
        sample.allocations = static_cast<double>(allocationCount.load() - allocationsBefore);
        sample.peakBytes = static_cast<double>(statusField("VmHWM:"));
        if (!complete) {
            sample.bytesFetched = 0;  // a failed request makes the whole sample worthless
        }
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
        std::cerr << "measurement failed for " << nameOf(variant).title << " on " << url
                  << (verify ? "" : " (verification off)") << "\n";
        std::exit(1);
    }
    return sample;
}

// Two dumps: "first", the first get of a new fetcher, and "later", the requests after it. A throwaway fetcher's
// get comes before, so that neither pays for the process's own first use of libcurl and OpenSSL.
void instructions(const std::string& url, Variant variant, bool verify, int requests) {
    {
        auto warm = makeFetcher(variant, verify);
        warm(url);
    }
    auto fetch = makeFetcher(variant, verify);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const bool first = !fetch(url).empty();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("first");
    bool later = true;
    CALLGRIND_TOGGLE_COLLECT;
    for (int request = 0; request < requests; ++request) {
        later = !fetch(url).empty() && later;
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("later");
    if (!first || !later) {
        std::cerr << "instructions: a get failed for " << nameOf(variant).title << " on " << url << "\n";
        std::exit(1);
    }
}

}  // namespace bench
