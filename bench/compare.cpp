// SPDX-License-Identifier: MIT
// compare and sweep: interleaved rounds of samples, their medians and same-round ratios.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "measure.h"
#include "report.h"
#include "variants.h"

namespace bench {
namespace {

// Runs the variants of each workload in interleaved rounds and reduces the samples to median,
// minimum and maximum, printed for people and written to a file for later use. compare builds its
// table of workloads first, then measures, summarises and reports one workload at a time, and at
// the end derives the allocations per header line from two of them. sweep does the same on a
// smaller scale over a range of body sizes and header counts, for two variants. Both get their
// samples from measure and reduce them with summarise.
struct Summary {
    double median = 0, minimum = 0, maximum = 0;
};

// Takes its own copy because it sorts, which leaves the caller's samples in round order. Needs at
// least one value, since it reads the front and the back. An even count averages the two middle
// values: 4, 1, 3, 2 gives a median of 2.5, a minimum of 1 and a maximum of 4.
Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    const double median = values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

enum class Figure { requestsPerSecond, megabytesPerSecond, microsecondsPerRequest };

// One row of compare's table. Rows are filled by position, so a new field belongs at the end with
// a default, as sentBytes has, or each row must change. A ratio may only name variants that are
// also in variants, because the report looks up the samples of both by round.
struct Workload {
    // A single letter, since --only is searched for it; it is also the middle part of names such
    // as value.a.NAME.
    std::string key;  // names its figures in the figures file
    std::string title;
    std::string url;
    std::string warmUrl;
    bool verify;
    int maxRequests;
    Figure figure;
    bool showMemory;
    std::vector<Variant> variants;
    std::vector<std::pair<Variant, Variant>> ratios;  // numerator, denominator; same-round samples
    double sentBytes = 0;  // an upload's body: its rate is of these, its peak memory beyond what was held before
};

// Megabytes here are decimal while body sizes are given in MiB: 512 MiB fetched in 0.5 s is
// 536870912 / 0.5 / 1e6, about 1073.7 MB/s. Uploads don't come through here, as their rate is of
// bytes sent, not fetched.
double figureOf(Figure figure, const Sample& sample) {
    switch (figure) {
    case Figure::requestsPerSecond: return sample.requests / sample.seconds;
    case Figure::megabytesPerSecond: return sample.bytesFetched / sample.seconds / 1e6;
    case Figure::microsecondsPerRequest: return sample.seconds / sample.requests * 1e6;
    }
    return 0;
}

// Must stay in step with figureOf: the unit is printed beside the number computed there, and also
// beside upload rates, whose rows therefore use megabytesPerSecond when they set sentBytes.
const char* unitOf(Figure figure) {
    switch (figure) {
    case Figure::requestsPerSecond: return "req/s";
    case Figure::megabytesPerSecond: return "MB/s";
    case Figure::microsecondsPerRequest: return "us/req";
    }
    return "";
}

// The format must take exactly three doubles, in the order median, minimum, maximum. Text beyond
// 95 characters is cut off by snprintf.
std::string formatSummary(const Summary& summary, const char* format) {
    char text[96];
    std::snprintf(text, sizeof text, format, summary.median, summary.minimum, summary.maximum);
    return text;
}

}  // namespace

void compare(const std::string& http, const std::string& https, const std::string& local,
             const std::string& figuresPath, int rounds, double seconds, long largeMebibytes, const std::string& only,
             long uploadMebibytes) {
    using V = Variant;
    // The order in these lists matters twice: it is the order in which the variants are reported,
    // and the rotation of the rounds starts from it.
    const std::vector<V> everyone = {
        V::clientFresh,   V::clientReused,    V::clientKeepAlive,  V::twinFresh,           V::twinKept,
        V::twinKeepAlive, V::twinFreshBefore, V::twinKeptBefore,   V::twinKeepAliveBefore, V::libcurlCopying,
        V::httplibFresh,  V::httplibReused,   V::httplibKeepAlive, V::curlppFresh,         V::curlppReused};
    // The client beside its twin, and beside the twin of how it held libcurl before (one easy handle kept).
    const std::vector<std::pair<V, V>> twinRatios = {{V::clientFresh, V::twinFresh},
                                                     {V::clientReused, V::twinKept},
                                                     {V::clientKeepAlive, V::twinKeepAlive},
                                                     {V::clientFresh, V::twinFreshBefore},
                                                     {V::clientReused, V::twinKeptBefore},
                                                     {V::clientKeepAlive, V::twinKeepAliveBefore},
                                                     {V::twinFresh, V::twinFreshBefore},
                                                     {V::twinKept, V::twinKeptBefore},
                                                     {V::twinKeepAlive, V::twinKeepAliveBefore}};
    // Pairs a list of variants with the shared twin ratios followed by the workload's own. A list
    // passed here must hold each client and twin variant named in twinRatios, or its ratios would
    // have no samples to divide.
    const auto with = [&](std::vector<V> variants, std::vector<std::pair<V, V>> extra) {
        std::vector<std::pair<V, V>> ratios = twinRatios;
        ratios.insert(ratios.end(), extra.begin(), extra.end());
        return std::make_pair(variants, ratios);
    };
    // Small gets, plain and verifying, also show what the larger receive buffer costs; the large body and
    // verification off leave the peers' reused modes out.
    std::vector<V> withBuffers = everyone;
    // The two buffer variants are added as a pair because their ratio to each other is what shows
    // the buffer's cost.
    withBuffers.push_back(V::twinFreshBuffer);
    withBuffers.push_back(V::twinFreshStandard);
    std::vector<V> withFetch = withBuffers;
    withFetch.push_back(V::clientFetch);
    withFetch.push_back(V::clientFetchKeepAlive);
    const std::vector<V> withoutReusedPeers = {V::clientFresh,     V::clientReused,   V::clientKeepAlive,
                                               V::twinFresh,       V::twinKept,       V::twinKeepAlive,
                                               V::twinFreshBefore, V::twinKeptBefore, V::twinKeepAliveBefore,
                                               V::libcurlCopying,  V::httplibFresh,   V::curlppFresh};
    const auto [smallVariants, smallRatios] = with(withFetch, {{V::clientKeepAlive, V::clientReused},
                                                               {V::clientKeepAlive, V::clientFresh},
                                                               {V::twinFreshBuffer, V::twinFreshStandard},
                                                               {V::clientFetch, V::clientReused},
                                                               {V::clientFetchKeepAlive, V::clientKeepAlive}});
    const auto [largeVariants, largeRatios] = with(withoutReusedPeers, {{V::clientFresh, V::libcurlCopying}});
    const auto [headerVariants, headerRatios] = with(everyone, {});
    const auto [tlsVariants, tlsRatios] = with(withBuffers, {{V::clientReused, V::libcurlCopying},
                                                             {V::clientKeepAlive, V::libcurlCopying},
                                                             {V::clientKeepAlive, V::clientReused},
                                                             {V::twinFreshBuffer, V::twinFreshStandard}});
    const auto [offVariants, offRatios] = with(withoutReusedPeers, {{V::clientReused, V::libcurlCopying}});

    const std::string small = http + "/small.json";
    const std::string tlsSmall = https + "/small.json";
    // The shift turns MiB into bytes, so 512 becomes "536870912"; the size travels to the server
    // as the last part of the path.
    const std::string large = std::to_string(largeMebibytes << 20);
    const std::string put = local + "/put/" + large;
    const std::vector<V> uploads = {V::clientUpload, V::twinUpload, V::httplibUpload};
    const std::vector<std::pair<V, V>> uploadRatios = {{V::clientUpload, V::twinUpload},
                                                       {V::clientUpload, V::httplibUpload}};
    // A POST on a kept connection: the client decides libcurl's own resends (twins.h's Guard); a new connection
    // per POST, keep-alive off, beside it.
    const std::vector<V> keptPosts = {V::clientUploadKeepAlive, V::twinUploadKeepAlive, V::twinUploadKeepAliveUnguarded,
                                      V::clientUpload, V::twinUpload};
    const std::vector<std::pair<V, V>> keptPostRatios = {{V::clientUploadKeepAlive, V::twinUploadKeepAlive},
                                                         {V::clientUploadKeepAlive, V::twinUploadKeepAliveUnguarded},
                                                         {V::twinUploadKeepAlive, V::twinUploadKeepAliveUnguarded},
                                                         {V::clientUploadKeepAlive, V::clientUpload},
                                                         {V::clientUpload, V::twinUpload}};
    // Large bodies allow a single request per sample, while small ones may run up to 100000 within
    // the time given. Rows are measured in this order, whatever order the letters of --only have.
    const std::vector<Workload> workloads = {
        {"a", "(a) small GET, ~250-byte JSON", small, small, true, 100000, Figure::requestsPerSecond, false,
         smallVariants, smallRatios},
        {"b", "(b) large body, " + std::to_string(largeMebibytes) + " MiB", http + "/large.bin", small, true, 1,
         Figure::megabytesPerSecond, true, largeVariants, largeRatios},
        {"c", "(c) 100 response header lines", http + "/headers100", small, true, 100000,
         Figure::microsecondsPerRequest, false, headerVariants, headerRatios},
        {"d", "(d) small GET over HTTPS, verifying against the system bundle (the default)", tlsSmall, tlsSmall, true,
         100000, Figure::requestsPerSecond, false, tlsVariants, tlsRatios},
        {"e", "(e) small GET over HTTPS, verification off", tlsSmall, tlsSmall, false, 100000,
         Figure::requestsPerSecond, false, offVariants, offRatios},
        {"f",
         "(f) chunked body (no Content-Length), " + std::to_string(largeMebibytes) + " MiB",
         local + "/chunked/" + large,
         small,
         true,
         1,
         Figure::megabytesPerSecond,
         true,
         {V::clientFresh, V::clientReused, V::twinFresh, V::libcurlAppending},
         {{V::clientFresh, V::libcurlAppending}, {V::clientFresh, V::twinFresh}}},
        // A Request built for each request (variants.h): a file part, a form, a line of its own; and none of these.
        {"m",
         "(m) multipart upload of a " + std::to_string(uploadMebibytes) + " MiB file, one part streamed from disk",
         local + "/multipart/" + std::to_string(uploadMebibytes << 20),
         local + "/multipart/65536",
         true,
         1,
         Figure::megabytesPerSecond,
         true,
         {V::clientMultipart, V::twinMultipart},
         {{V::clientMultipart, V::twinMultipart}},
         static_cast<double>(uploadMebibytes << 20)},
        {"p",
         "(p) form POST, 4 fields (86 bytes encoded), keep-alive",
         local + "/post/form",
         local + "/post/form",
         true,
         100000,
         Figure::requestsPerSecond,
         false,
         {V::clientFormKeepAlive, V::twinFormKeepAlive},
         {{V::clientFormKeepAlive, V::twinFormKeepAlive}}},
        {"r",
         "(r) small GET with one header line of its own, keep-alive",
         small,
         small,
         true,
         100000,
         Figure::requestsPerSecond,
         false,
         {V::clientHeaderKeepAlive, V::twinHeaderKeepAlive, V::clientKeepAlive, V::twinKeepAlive},
         {{V::clientHeaderKeepAlive, V::twinHeaderKeepAlive},
          {V::clientKeepAlive, V::twinKeepAlive},
          {V::clientHeaderKeepAlive, V::clientKeepAlive}}},
        {"s",
         "(s) small GET through send() of a Request with nothing set, beside get()",
         small,
         small,
         true,
         100000,
         Figure::requestsPerSecond,
         false,
         {V::clientSend, V::clientReused, V::twinKept, V::clientSendKeepAlive, V::clientKeepAlive, V::twinKeepAlive},
         {{V::clientSend, V::clientReused},
          {V::clientSend, V::twinKept},
          {V::clientSendKeepAlive, V::clientKeepAlive},
          {V::clientSendKeepAlive, V::twinKeepAlive}}},
        {"g", "(g) POST of a small JSON body (about 60 bytes)", local + "/post/json", local + "/post/json", true,
         100000, Figure::requestsPerSecond, false, uploads, uploadRatios},
        {"h", "(h) PUT of a " + std::to_string(largeMebibytes) + " MiB body", put, put, true, 1,
         Figure::megabytesPerSecond, true, uploads, uploadRatios, static_cast<double>(largeMebibytes << 20)},
        {"i", "(i) POST of a small JSON body (about 60 bytes) to nginx, keep-alive", http + "/post/json",
         http + "/post/json", true, 100000, Figure::requestsPerSecond, false, keptPosts, keptPostRatios},
    };
    // Opened for appending, so the lines of several runs gather in one file and earlier ones stay.
    // Each line is a name, a space and one or three numbers; the two sizes come first, to tell
    // which bodies the later figures belong to.
    std::ofstream figures(figuresPath, std::ios::app);
    figures << "large-mib " << largeMebibytes << "\n";
    figures << "upload-mib " << uploadMebibytes << "\n";
    std::printf("%d interleaved rounds of samples of about %.2f s each; median [min, max]. Ratios from samples of\n"
                "the same round; higher is better for rates, lower for times.\n",
                rounds, seconds);
    // Outlives the loop because the figure per header line needs the results of two workloads, (a)
    // and (c).
    std::map<std::string, std::map<Variant, double>> allocationsByWorkload;
    for (const Workload& workload : workloads) {
        // An empty string selects everything; otherwise the letter has to occur somewhere in it,
        // so "bd" runs (b) and (d).
        if (!only.empty() && only.find(workload.key) == std::string::npos) {
            continue;
        }
        if (workload.url.find("/multipart/") != std::string::npos) {
            uploadFileOf(workload.url);  // made here, before the children that send it
            uploadFileOf(workload.warmUrl);
        }
        std::map<Variant, std::vector<double>> resident;  // the peak resident memory of the whole child
        std::vector<Variant> variants;
        // Variants this build doesn't have are dropped here and the rest keep their order. If none
        // remain, the rounds below do nothing.
        std::copy_if(workload.variants.begin(), workload.variants.end(), std::back_inserter(variants), available);
        // Each vector gets one entry per round, in round order. The ratios further down index two
        // of them with the same round number, so a sample must never be skipped or added out of
        // turn.
        std::map<Variant, std::vector<double>> values, peaks, allocations, requests, cpu;
        for (int round = 0; round < rounds; ++round) {
            // Each round starts at another variant, so that no variant always follows the same one.
            for (std::size_t step = 0; step < variants.size(); ++step) {
                // With three variants, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs
                // 2, 0, 1; the modulo wraps the index when there are more rounds than variants.
                const Variant variant = variants[(step + static_cast<std::size_t>(round)) % variants.size()];
                // Five for the small workloads, one for those limited to a single request, so the
                // minimum can't exceed the maximum.
                const int minRequests = std::min(workload.maxRequests, 5);
                const Sample sample = measure(variant, workload.verify, workload.url, workload.warmUrl,
                                              workload.maxRequests, minRequests, seconds);
                resident[variant].push_back(sample.peakBytes / (1 << 20));
                if (workload.sentBytes > 0) {
                    // bytesFetched would count only the server's answer, so the rate is built from
                    // the known body size times the requests made.
                    values[variant].push_back(workload.sentBytes * sample.requests / sample.seconds / 1e6);
                    // What the process held at the start is subtracted first, leaving the growth
                    // as a share of the body: 8 MiB more for a 1024 MiB body is shown as 0.008.
                    peaks[variant].push_back((sample.peakBytes - sample.startBytes) / workload.sentBytes);
                } else {
                    values[variant].push_back(figureOf(workload.figure, sample));
                    // bytesFetched covers all requests of the sample, so it is divided down to one
                    // body first. A peak of 1024 MiB for a 512 MiB body gives 2.0, which still
                    // includes the memory the process held before.
                    peaks[variant].push_back(sample.peakBytes / (sample.bytesFetched / sample.requests));
                }
                // Samples differ in how many requests they fit in, so allocations and processor
                // time are only comparable per request; the latter is in microseconds.
                allocations[variant].push_back(sample.allocations / sample.requests);
                cpu[variant].push_back(sample.cpuSeconds / sample.requests * 1e6);
                requests[variant].push_back(sample.requests);
            }
        }
        std::printf("\n%s\n", workload.title.c_str());
        for (Variant variant : variants) {
            const Summary figure = summarise(values[variant]);
            const char* key = nameOf(variant).option;
            std::printf("  %-33s %10.1f %-6s [%.1f, %.1f]", nameOf(variant).title, figure.median,
                        unitOf(workload.figure), figure.minimum, figure.maximum);
            // The peaks are gathered for every workload but reported only here, where the body is
            // large enough for the share to mean something.
            if (workload.showMemory) {
                const double peak = summarise(peaks[variant]).median;
                std::printf(workload.sentBytes > 0 ? "  peak %.3f x body beyond it" : "  peak %.3f x body", peak);
                figures << "peak." << workload.key << "." << key << " " << peak << "\n";
                // The absolute figure goes beside the share with its whole range, and takes three
                // numbers in the file where the share takes one.
                const Summary mebibytes = summarise(resident[variant]);
                std::printf("  resident %.1f MiB [%.1f, %.1f]", mebibytes.median, mebibytes.minimum, mebibytes.maximum);
                figures << "resident-mib." << workload.key << "." << key << " " << mebibytes.median << " "
                        << mebibytes.minimum << " " << mebibytes.maximum << "\n";
            }
            const double perRequest = summarise(allocations[variant]).median;
            std::printf("  %.1f allocs/req  n=%.0f\n", perRequest, summarise(requests[variant]).median);
            allocationsByWorkload[workload.key][variant] = perRequest;
            // Unlike the printed line, the file gets the median alone; the spread is kept only for
            // ratios and resident memory.
            figures << "value." << workload.key << "." << key << " " << figure.median << "\n";
            figures << "cpu-us." << workload.key << "." << key << " " << summarise(cpu[variant]).median << "\n";
        }
        for (const auto& [numerator, denominator] : workload.ratios) {
            // Without this check a variant that was not built would have an empty vector, and
            // indexing it by round would read past its end.
            if (!available(numerator) || !available(denominator)) {
                continue;
            }
            std::vector<double> perRound;
            for (std::size_t round = 0; round < static_cast<std::size_t>(rounds); ++round) {
                // Dividing within a round cancels slowness that hit both samples, and the median
                // is taken of the quotients, not of the rates. Rates of 100, 120, 90 against 60,
                // 50, 40 give 1.67, 2.4 and 2.25, so 2.25 is reported, where the medians alone
                // would give 100 / 50 = 2.
                perRound.push_back(values[numerator][round] / values[denominator][round]);
            }
            const Summary ratio = summarise(perRound);
            std::printf("  ratio %s / %s: %s\n", nameOf(numerator).title, nameOf(denominator).title,
                        formatSummary(ratio, "%.3f [%.3f, %.3f]").c_str());
            figures << "ratio." << workload.key << "." << nameOf(numerator).option << "/" << nameOf(denominator).option
                    << " " << ratio.median << " " << ratio.minimum << " " << ratio.maximum << "\n";
        }
    }
    // A run limited by --only may lack either workload. The check uses count because the square
    // brackets below would insert an empty entry and report zeros as if measured.
    if (allocationsByWorkload.count("a") == 0 || allocationsByWorkload.count("c") == 0) {
        return;
    }
    // (c) stores 100 more header lines per request than (a), each with a short name and value.
    const auto perHeader = [&](Variant variant) {
        // The cost of the request itself is in both terms and drops out: 250 allocations in (c)
        // and 50 in (a) leave 200 for 100 lines, so 2.00 each.
        return (allocationsByWorkload["c"][variant] - allocationsByWorkload["a"][variant]) / 100.0;
    };
    std::printf("\nheader callback: %.2f allocations per stored header line (client, fresh), %.2f (libcurl twin)\n",
                perHeader(Variant::clientFresh), perHeader(Variant::twinFresh));
    figures << "allocs-per-header.client-fresh " << perHeader(Variant::clientFresh) << "\n"
            << "allocs-per-header.twin-fresh " << perHeader(Variant::twinFresh) << "\n";
}

// ---- sweep ---------------------------------------------------------------------------------------------------

void sweep(const std::string& http, const std::string& csvPath, int rounds, long maxMebibytes) {
    // Opened without append, so each sweep replaces the earlier file, unlike compare's figures.
    std::ofstream csv(csvPath);
    csv << "kind,size,variant,seconds_per_request,peak_bytes\n";
    std::vector<std::pair<std::string, long>> points;
    // Steps by a factor of eight from 1 KiB. For a limit of 512 MiB the last step inside it is 256
    // MiB, since the next would be 2 GiB.
    for (long bytes = 1024; bytes <= (maxMebibytes << 20); bytes *= 8) {
        points.emplace_back("body", bytes);
    }
    // Adds the limit itself unless a step landed on it: 512 MiB is added after 256 MiB, while a
    // limit of 32 MiB is already there. Reading the last point relies on a limit of at least 1
    // MiB, which guarantees the first step.
    if (points.back().second != (maxMebibytes << 20)) {
        points.emplace_back("body", maxMebibytes << 20);
    }
    for (long count : {1L, 10L, 100L, 1000L, 10000L}) {
        points.emplace_back("headers", count);
    }
    const std::string small = http + "/small.json";
    for (const auto& [kind, size] : points) {
        const std::string url = kind == "body" ? http + "/body/" + std::to_string(size) + ".bin"
                                               : http + "/headers/" + std::to_string(size);
        // Aims at about 64 MiB in total per sample, within 1 to 200 requests: 1 KiB bodies are
        // held to 200, 512 KiB gives 128, and 256 MiB divides to 0 and is raised to 1. For headers
        // it aims at 20000 lines, so 1000 lines give 20 requests and 10000 lines are raised from 2
        // to 5.
        const int requests = kind == "body" ? static_cast<int>(std::clamp(64L * 1024 * 1024 / size, 1L, 200L))
                                            : static_cast<int>(std::clamp(20000L / size, 5L, 200L));
        for (Variant variant : {Variant::clientFresh, Variant::libcurlCopying}) {
            std::vector<double> times, peaks;
            for (int round = 0; round < rounds; ++round) {
                // Minimum and maximum are the same and the time is zero, so the count is fixed
                // beforehand and the next line can divide by it.
                const Sample sample = measure(variant, true, url, small, requests, requests, 0);
                times.push_back(sample.seconds / requests);
                peaks.push_back(sample.peakBytes);
            }
            // Only two labels exist; a third variant in the loop above would be written as
            // "libcurl" unless this changes with it.
            const char* name = variant == Variant::clientFresh ? "client" : "libcurl";
            // The file keeps seconds and bytes, while the printed line converts the same medians
            // to microseconds and MiB.
            csv << kind << "," << size << "," << name << "," << summarise(times).median << ","
                << summarise(peaks).median << "\n";
            std::printf("  %-8s %10ld  %-8s %12.1f us/req  peak %8.1f MiB\n", kind.c_str(), size, name,
                        summarise(times).median * 1e6, summarise(peaks).median / (1 << 20));
        }
    }
}

}  // namespace bench
