// SPDX-License-Identifier: MIT
// What the concurrency, streaming and new-client subcommands share, and their dispatch (see concurrency.h).
//
//   ostrel_benchmark concurrent --http URL [--rounds N] [--requests N] [--inflight N] [--figures FILE]
//                                           (a) N = 1, 8, 64 in flight, or N alone; FILE gets the medians
//   ostrel_benchmark batch-instructions --url URL --variant client|twin [--inflight N] [--requests N]
//                                           (a) under callgrind: a first batch of N, then one of the requests
//   ostrel_benchmark many --http URL [--rounds N] [--urls N] [--inflight N]   (b) many URLs, few in flight
//   ostrel_benchmark streams --https URL --status URL [--rounds N] [--requests N] [--streams N]   (d)
//   ostrel_benchmark stream --url URL --chunked URL [--rounds N] [--mib N]   (c) the body to a sink
//   ostrel_benchmark decode [--rounds N] [--mib N]           (g) a gzip body decoded, from a server of its own
//   ostrel_benchmark fresh --https URL [--rounds N] [--seconds S]            gets/s, a new client per get
//   ostrel_benchmark fresh-instructions --url URL --variant NAME [--requests N]   (under callgrind)
//   ostrel_benchmark first-get --url URL --shared on|off                     (under callgrind)
//   ostrel_benchmark pooled-memory --url URL
//
// Every URL is on a server bench/run starts on loopback; HTTPS verifies against the system's CA bundle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "concurrency.h"

namespace bench {

Figures inChild(const std::string& what, const std::function<Figures()>& work) {
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        close(channel[0]);
        std::ostringstream out;
        out.precision(17);
        try {
            for (const auto& [name, value] : work()) {
                out << name << ' ' << value << '\n';
            }
        } catch (const std::exception& error) {
            out << "failed 1\n";
            std::cerr << what << ": " << error.what() << "\n";
        }
        const std::string text = out.str();
        const bool written = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Figures figures;
    std::istringstream in(text);
    std::string name;
    for (double value = 0; in >> name >> value;) {
        figures[name] = value;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty() || figures.count("failed") != 0) {
        std::cerr << "measurement failed: " << what << "\n";
        std::exit(1);
    }
    return figures;
}

void restartPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) * 1024;
        }
    }
    return 0;
}

double openDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return 0;
    }
    double count = 0;
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count - 1;  // the directory's own
}

double median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

std::string spread(const std::vector<double>& samples, int decimals) {
    if (samples.empty()) {
        return "-";
    }
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    char text[128];
    std::snprintf(text, sizeof text, "%.*f [%.*f, %.*f]", decimals, median(samples), decimals, *low, decimals, *high);
    return text;
}

namespace {

struct Mode {
    const char* name;
    std::set<std::string> options;
    void (*run)(const Args&);
};

const std::vector<Mode>& modes() {
    static const std::vector<Mode> all = {
        {"concurrent", {"http", "rounds", "requests", "inflight", "figures"}, concurrentGets},
        {"batch-instructions", {"url", "variant", "inflight", "requests"}, batchInstructions},
        {"many", {"http", "rounds", "urls", "inflight"}, manyUrls},
        {"streams", {"https", "status", "rounds", "requests", "streams"}, http2Streams},
        {"stream", {"url", "chunked", "rounds", "mib"}, streamBody},
        {"decode", {"rounds", "mib"}, decodeBody},
        {"decode-instructions", {"url", "mib", "variant"}, decodeInstructions},
        {"fresh", {"https", "rounds", "seconds"}, freshTiming},
        {"fresh-instructions", {"url", "variant", "requests"}, freshInstructions},
        {"first-get", {"url", "shared"}, firstGet},
        {"pooled-memory", {"url"}, pooledMemory},
    };
    return all;
}

}  // namespace

bool isConcurrencyMode(const std::string& mode) {
    return std::any_of(modes().begin(), modes().end(), [&](const Mode& m) { return mode == m.name; });
}

int concurrencyMain(int argc, char** argv) {
    for (const Mode& mode : modes()) {
        if (argv[1] == std::string(mode.name)) {
            mode.run(Args(argc, argv, mode.options));
        }
    }
    return 0;
}

}  // namespace bench
