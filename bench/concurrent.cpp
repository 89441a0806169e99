// SPDX-License-Identifier: MIT
// Many small GETs at once from one thread: one client's getall() beside the libcurl multi twin doing the same and
// beside N threads with a client each; many URLs with a few in flight; HTTP/2 streams over one TLS connection.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
// Without the valgrind header the three requests turn into nothing, so batchInstructions still
// builds and runs its batches but leaves no dumps. The cast uses the name, which keeps the macro a
// valid statement.
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#endif

#include <curl/curl.h>

#include "concurrency.h"
#include "multi_twin.h"
#include "ostrel.h"
#include "scale.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a fraction, from a clock that never steps back, so a change of the system's time
// during a batch cannot bend a rate. Callers divide by it only after the work is done.
double since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

std::vector<std::string> copies(const std::string& url, size_t count) {
    return std::vector<std::string>(count, url);
}

// Sets up client and twin alike: the limits passed here are the same numbers that MultiTwin's
// constructor gets. The returned reference is the caller's own client, so a call can be chained on
// it while that client lives.
tavrin::Curl& configure(tavrin::Curl& client, bool keepAlive, long inFlight, long hostConnections) {
    client.header("API", "vornak").keepalive(keepAlive).maxinflight(inFlight).maxhostconnections(hostConnections);
    return client;
}

// Works on any range whose elements have ok(), so the client's and the twin's responses are judged
// by the same loop. The count is a double because it is added to Figures values, which are
// doubles.
template <typename Responses>
double failures(const Responses& responses) {
    double failed = 0;
    for (const auto& response : responses) {
        failed += response.ok() ? 0 : 1;
    }
    return failed;
}

// One batch after a warm-up batch that opens the connections: its rate and the child's peak memory.
Figures clientBatch(const std::string& url, long inFlight, size_t requests) {
    tavrin::Curl client;
    // The limit per host equals the number in flight, so every transfer of the batch may have a
    // connection to itself; with 8 in flight, up to 8 connections to the one server.
    configure(client, true, inFlight, inFlight);
    Figures figures;
    figures["warm-failed"] = failures(client.getall(copies(url, static_cast<size_t>(inFlight))));
    const std::vector<std::string> urls = copies(url, requests);
    // The peak starts again after the warm-up and after the URL list is built. The list is still
    // resident and so is in the figure, but what the warm-up held only for a moment is not.
    restartPeak();
    const auto started = Clock::now();
    const auto responses = client.getall(urls);
    figures["rate"] = static_cast<double>(requests) / since(started);
    // Read while responses is still in scope, so the peak covers all the bodies held at once. The
    // responses are checked for failures only after the clock and the memory have been read.
    figures["peak"] = peakResident();
    if (failures(responses) + figures["warm-failed"] > 0) {
        figures["failed"] = 1;
    }
    return figures;
}

// Keep this step for step the same as clientBatch: same warm-up size, same limits, same points
// where peak and clock start. concurrentGets divides one rate by the other, so work added to one
// side alone would shift the ratio.
Figures twinBatch(const std::string& url, long inFlight, size_t requests) {
    MultiTwin twin(true, inFlight, inFlight);
    Figures figures;
    figures["warm-failed"] = failures(twin.getall(copies(url, static_cast<size_t>(inFlight))));
    const std::vector<std::string> urls = copies(url, requests);
    restartPeak();
    const auto started = Clock::now();
    const auto responses = twin.getall(urls);
    figures["rate"] = static_cast<double>(requests) / since(started);
    figures["peak"] = peakResident();
    if (failures(responses) + figures["warm-failed"] > 0) {
        figures["failed"] = 1;
    }
    return figures;
}

}  // namespace

// The baseline for the batches: one client, one get at a time. The first get opens the connection
// and is neither timed nor counted in requests, though its failure still marks the whole sample as
// failed.
Figures sequentialGets(const std::string& url, size_t requests) {
    tavrin::Curl client;
    client.header("API", "vornak").keepalive(true);
    double failed = client.get(url).empty() ? 1 : 0;
    restartPeak();
    const auto started = Clock::now();
    for (size_t i = 0; i < requests; ++i) {
        // An empty body counts as a failure as well as any status but 200, so an error page that
        // arrives quickly cannot pass for a good sample.
        failed += client.get(url).empty() || client.httpStatus != 200 ? 1 : 0;
    }
    Figures figures{{"rate", static_cast<double>(requests) / since(started)}, {"peak", peakResident()}};
    if (failed > 0) {
        figures["failed"] = 1;
    }
    return figures;
}

namespace {

// N threads, each with a keep-alive client of its own doing sequential gets; timed from when all are connected.
Figures threadedGets(const std::string& url, long threads, size_t requests) {
    std::mutex lock;
    std::condition_variable changed;
    long ready = 0;
    bool go = false;
    std::vector<double> failed(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;
    // The division rounds down and the rest is dropped: 4000 requests over 64 threads are 62 each,
    // 3968 in all. The rate below is worked out from that product, not from requests.
    const size_t each = requests / static_cast<size_t>(threads);
    for (long t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads start. Everything
        // else is captured by reference and stays valid, since all workers are joined before this
        // function returns.
        workers.emplace_back([&, t] {
            tavrin::Curl client;
            client.header("API", "vornak").keepalive(true);
            // Each thread writes only its own element, and the vector is never resized, so no lock
            // is needed here; the main thread reads the elements after the joins.
            double& mine = failed[static_cast<size_t>(t)];
            mine += client.get(url).empty() ? 1 : 0;
            {
                std::unique_lock<std::mutex> held(lock);
                ++ready;
                // The main thread and the workers wait on the same condition variable for
                // different things. Waking just one could wake another worker, which would go back
                // to sleep and leave the main thread waiting for good.
                changed.notify_all();
                changed.wait(held, [&] { return go; });
            }
            for (size_t i = 0; i < each; ++i) {
                mine += client.get(url).empty() || client.httpStatus != 200 ? 1 : 0;
            }
        });
    }
    Clock::time_point started;
    {
        std::unique_lock<std::mutex> held(lock);
        // Waits until each worker has made its first get. The clock and the peak are then set
        // under the lock and before go, so no worker can begin its timed gets before they are
        // started.
        changed.wait(held, [&] { return ready == threads; });
        restartPeak();
        started = Clock::now();
        go = true;
        changed.notify_all();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The clock is read after the last join, so the rate is that of the slowest thread's finish,
    // with the ending of the threads included.
    Figures figures{{"rate", static_cast<double>(each * static_cast<size_t>(threads)) / since(started)},
                    {"peak", peakResident()}};
    for (const double f : failed) {
        if (f > 0) {
            figures["failed"] = 1;
        }
    }
    return figures;
}

// Two overloads, because the client reports the version as its own enum and the twin as libcurl's
// constant. They let the generic lambda in http2Streams count either kind of response.
bool overHttp2(const tavrin::Response& response) {
    return response.httpVersion == tavrin::http_version::http2;
}
bool overHttp2(const MultiTwinResponse& response) {
    return response.version == CURL_HTTP_VERSION_2_0;
}

const char* met(bool yes) {
    return yes ? "yes" : "NO";
}

// nginx's count of accepted connections, from its stub_status page (read on a connection of its own).
double acceptedConnections(const std::string& statusUrl) {
    std::string page;
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, statusUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The connection is closed after the read instead of being kept, so every call adds exactly
    // one accepted connection to the server's count. http2Streams relies on this when it subtracts
    // 1.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments, so nothing would convert a lambda object to the callback libcurl
    // expects.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* into) {
            static_cast<std::string*>(into)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&page));
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    const size_t numbers = page.find("requests\n");
    if (result != CURLE_OK || numbers == std::string::npos) {
        throw std::runtime_error("no stub_status page at " + statusUrl);
    }
    // The 9 is the length of "requests\n", which ends the page's heading line. The numbers follow
    // as accepts, handled, requests; stod skips the leading space and stops after the first, so "
    // 16 16 31" gives 16.
    return std::stod(page.substr(numbers + 9));
}

}  // namespace

void concurrentGets(const Args& args) {
    const std::string url = args.text("http") + "/small.json";
    const int rounds = static_cast<int>(args.whole("rounds", "5"));
    const auto requests = static_cast<size_t>(args.whole("requests", "4000"));
    const std::string figuresPath = args.text("figures", "");
    // One count alone (--inflight) for a shorter run; the targets need all three.
    std::vector<long> counts = {1, 8, 64};
    if (!args.text("inflight", "").empty()) {
        counts = {args.whole("inflight", "8")};
    }
    const size_t kinds = counts.size();
    std::vector<double> sequential, over64;
    std::vector<std::vector<double>> client(kinds), twin(kinds), threads(kinds), versusTwin(kinds),
        versusThreads(kinds);
    for (int round = 0; round < rounds; ++round) {
        // Run once per round, before the batches, and shared by all the counts of that round; only
        // the ratio for 64 in flight uses it.
        const double alone = inChild("sequential gets", [&] { return sequentialGets(url, requests); })["rate"];
        sequential.push_back(alone);
        for (size_t n = 0; n < kinds; ++n) {
            const long count = counts[n];
            const double c = inChild("client getall", [&] { return clientBatch(url, count, requests); })["rate"];
            const double t = inChild("twin getall", [&] { return twinBatch(url, count, requests); })["rate"];
            const double h = inChild("threads", [&] { return threadedGets(url, count, requests); })["rate"];
            client[n].push_back(c);
            twin[n].push_back(t);
            threads[n].push_back(h);
            // The ratio is taken from two samples of the same round, run close together, so that a
            // slow spell of the machine hits both. A client at 19000 and a twin at 20000 req/s
            // give 0.95.
            versusTwin[n].push_back(c / t);
            versusThreads[n].push_back(c / h);
            if (count == 64) {
                over64.push_back(c / alone);
            }
        }
    }
    std::printf("(a) small GETs (~250-byte JSON, HTTP/1.1 on loopback, keep-alive on), %zu requests per sample, %d "
                "rounds,\n    each sample in a child process of its own; req/s median [min, max], ratios within a "
                "round\n",
                requests, rounds);
    std::printf("  one client, get() in a loop (its sequential keep-alive rate): %s req/s\n",
                spread(sequential, 0).c_str());
    std::printf("  %3s  %-30s %-30s %-30s %-24s %s\n", "N", "one client, getall(), N in flight",
                "libcurl multi twin, N in flight", "N threads, a client each", "client / twin", "client / threads");
    for (size_t n = 0; n < kinds; ++n) {
        std::printf("  %3ld  %-30s %-30s %-30s %-24s %s\n", counts[n], spread(client[n], 0).c_str(),
                    spread(twin[n], 0).c_str(), spread(threads[n], 0).c_str(), spread(versusTwin[n], 3).c_str(),
                    spread(versusThreads[n], 3).c_str());
    }
    // Appended, so that several runs can gather in one file. A value line holds a key and its
    // median; a ratio line holds the key, then median, least and greatest in that order.
    if (!figuresPath.empty()) {
        std::ofstream figures(figuresPath, std::ios::app);
        for (size_t n = 0; n < kinds; ++n) {
            const std::string key = "batch" + std::to_string(counts[n]);
            const auto least = std::min_element(versusTwin[n].begin(), versusTwin[n].end());
            const auto most = std::max_element(versusTwin[n].begin(), versusTwin[n].end());
            figures << "value." << key << ".client " << median(client[n]) << "\n"
                    << "value." << key << ".twin " << median(twin[n]) << "\n"
                    << "ratio." << key << ".client/twin " << median(versusTwin[n]) << " " << *least << " " << *most
                    << "\n";
        }
    }
    // The target covers all three counts, so it is left out for a run with --inflight. Even
    // --inflight 64, which does fill over64, stops here because kinds is then 1.
    if (over64.empty() || kinds != 3) {
        return;
    }
    // One count below the bound is enough to miss: medians of 0.97, 0.96 and 0.94 print NO.
    bool twinMet = true;
    for (size_t n = 0; n < kinds; ++n) {
        twinMet = twinMet && median(versusTwin[n]) >= 0.95;
    }
    std::printf("  target: client >= 0.95x the twin at every N: %s; 64 in flight >= 5x its sequential keep-alive "
                "rate: %.2fx [%.2f, %.2f]: %s\n",
                met(twinMet), median(over64), *std::min_element(over64.begin(), over64.end()),
                *std::max_element(over64.begin(), over64.end()), met(median(over64) >= 5));
}

// Under callgrind, two dumps: "first", a new client's (or twin's) first batch of N, which opens its connections,
// and "later", a batch of the given number of requests after it, N in flight; a throwaway batch before both, so
// that the process's first use of libcurl is in neither.
void batchInstructions(const Args& args) {
    const std::string url = args.text("url");
    const std::string variant = args.text("variant");
    const long inFlight = args.whole("inflight", "8");
    const auto requests = static_cast<size_t>(args.whole("requests", "400"));
    // Takes whatever has a getall() whose responses have ok(), so client, twin and reference go
    // through the same toggles. Collection has to be off on entry (callgrind's
    // --collect-atstart=no), since the first toggle is meant to switch it on.
    const auto measure = [&](auto& batcher) {
        // Built before collection starts, so that making the long list of URLs is in neither dump.
        const std::vector<std::string> urls = copies(url, requests);
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        const double first = failures(batcher.getall(copies(url, static_cast<size_t>(inFlight))));
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("first");
        // A dump also sets callgrind's counters back to zero, so "later" holds the second batch
        // alone. The toggles around the dump keep the writing of it out of the counts.
        CALLGRIND_TOGGLE_COLLECT;
        const double later = failures(batcher.getall(urls));
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("later");
        return first + later;
    };
    double failed = 0;
    // client-unkept and twin-unkept: without keep-alive, each batch's connections its own.
    const bool keepAlive = variant.find("-unkept") == std::string::npos;
    if (variant == "client" || variant == "client-unkept") {
        {
            // The inner block destroys this client before the measured one is made, so what is
            // counted starts with a client that has no connections. One URL is enough, as the
            // point is the libraries' first use in the process.
            tavrin::Curl warm;
            failed += failures(configure(warm, keepAlive, inFlight, inFlight).getall(copies(url, 1)));
        }
        tavrin::Curl client;
        failed += measure(configure(client, keepAlive, inFlight, inFlight));
    } else if (variant == "twin" || variant == "twin-unkept") {
        {
            MultiTwin warm(keepAlive, inFlight, inFlight);
            failed += failures(warm.getall(copies(url, 1)));
        }
        MultiTwin twin(keepAlive, inFlight, inFlight);
        failed += measure(twin);
    } else if (variant == "reference" || variant == "plain") {
        {
            MultiReference warm(inFlight, inFlight);
            failed += failures(warm.getall(copies(url, 1)));
        }
        MultiReference reference(inFlight, inFlight);
        failed += measure(reference);
    } else if (variant == "socket-reference") {
        {
            MultiReference warm(inFlight, inFlight, true);
            failed += failures(warm.getall(copies(url, 1)));
        }
        MultiReference reference(inFlight, inFlight, true);
        failed += measure(reference);
    } else {
        throw std::invalid_argument(
            "option '--variant' is client, twin, reference (or plain), socket-reference, client-unkept or twin-unkept");
    }
    // Checked after both dumps are written. The throwaway get counts too, so a wrong URL ends in
    // an error instead of in instruction counts for failed transfers.
    if (failed > 0) {
        throw std::runtime_error("a get of the batch failed for " + variant);
    }
}

void manyUrls(const Args& args) {
    const std::string base = args.text("http") + "/small.json?n=";
    const int rounds = static_cast<int>(args.whole("rounds", "5"));
    const auto count = static_cast<size_t>(args.whole("urls", "1000"));
    const long inFlight = args.whole("inflight", "50");
    std::vector<std::string> urls;
    // The same addresses in two forms: getall() and the twin take the strings, sendall() takes
    // Request objects. The differing n makes each URL distinct while the path stays the same.
    std::vector<tavrin::Request> requests(count);
    for (size_t i = 0; i < count; ++i) {
        urls.push_back(base + std::to_string(i));
        requests[i].url = urls.back();
    }
    std::printf("(b) %zu URLs (/small.json?n=...) with maxinflight(%ld), %d rounds: req/s, open descriptors "
                "(/proc/self/fd,\n    counted in every done callback of sendall(requests, done)), peak RSS of the "
                "child (getall holds every\n    response; sendall with done only those in flight)\n",
                count, inFlight, rounds);
    // Keep-alive off and on, each with a limit of 8 connections per host and with one as high as
    // the number in flight. With the default of 50, the first pair shows transfers waiting for a
    // connection, the second does not.
    const std::pair<bool, long> settings[] = {{false, 8L}, {false, inFlight}, {true, 8L}, {true, inFlight}};
    for (const auto& setting : settings) {
        const bool keepAlive = setting.first;
        const long hostConnections = setting.second;
        std::vector<double> rate, twinRate, before, peakFds, rssAll, rssDone;
        for (int round = 0; round < rounds; ++round) {
            Figures f = inChild("many URLs", [&] {
                tavrin::Curl client;
                configure(client, keepAlive, inFlight, hostConnections);
                Figures out;
                out["failed-warm"] = client.get(urls[0]).empty() ? 1 : 0;
                restartPeak();
                const auto started = Clock::now();
                // The responses are a temporary that is gone by the end of this statement. The
                // peak read below still includes them, because it is the highest point since
                // restartPeak(), not the present size.
                const double failedAll = failures(client.getall(urls));
                out["rate"] = static_cast<double>(count) / since(started);
                out["rss-all"] = peakResident();
                // Started again so that rss-done does not carry over the peak of getall(), which
                // held all the responses at once.
                restartPeak();
                out["fds-before"] = openDescriptors();
                double peak = 0;
                double failedDone = 0;
                // Descriptors are counted inside the callback because that is when other transfers
                // are still open; after sendall() returns the peak would be missed. The response
                // is not stored, so its memory does not pile up over the run.
                client.sendall(requests, [&](size_t, tavrin::Response&& response) {
                    peak = std::max(peak, openDescriptors());
                    failedDone += response.ok() ? 0 : 1;
                    return true;
                });
                out["fds-peak"] = peak;
                out["rss-done"] = peakResident();
                if (failedAll + failedDone + out["failed-warm"] > 0) {
                    out["failed"] = 1;
                }
                return out;
            });
            rate.push_back(f["rate"]);
            before.push_back(f["fds-before"]);
            peakFds.push_back(f["fds-peak"]);
            rssAll.push_back(f["rss-all"] / 1048576);
            rssDone.push_back(f["rss-done"] / 1048576);
            twinRate.push_back(inChild("twin, many URLs", [&] {
                MultiTwin twin(keepAlive, inFlight, hostConnections);
                twin.getall({urls[0]});
                const auto started = Clock::now();
                const auto responses = twin.getall(urls);
                Figures out{{"rate", static_cast<double>(count) / since(started)}};
                if (failures(responses) > 0) {
                    out["failed"] = 1;
                }
                return out;
            })["rate"]);
        }
        std::printf("  keep-alive %-3s maxhostconnections(%2ld)  client %s req/s (libcurl multi twin %s); descriptors "
                    "%s before, peak %s; "
                    "peak RSS %s MiB (getall), %s MiB (sendall, done)\n",
                    keepAlive ? "on" : "off", hostConnections, spread(rate, 0).c_str(), spread(twinRate, 0).c_str(),
                    spread(before, 0).c_str(), spread(peakFds, 0).c_str(), spread(rssAll, 1).c_str(),
                    spread(rssDone, 1).c_str());
    }
}

// Kind 0 is the client and kind 1 the twin, and each sample gets a child to itself. A first batch
// opens the connections, a second is timed, and the server's count of accepted connections is read
// before, between and after them.
void http2Streams(const Args& args) {
    const std::string url = args.text("https") + "/small.json";
    const std::string status = args.text("status");
    const int rounds = static_cast<int>(args.whole("rounds", "5"));
    const auto requests = static_cast<size_t>(args.whole("requests", "3000"));
    const long streams = args.whole("streams", "100");
    std::vector<double> rate[2], first[2], run[2], h2[2], counted;
    for (int round = 0; round < rounds; ++round) {
        for (size_t kind = 0; kind < 2; ++kind) {
            Figures f = inChild("HTTP/2 streams", [&] {
                Figures out;
                double failed = 0;
                double second = 0;
                const double a0 = acceptedConnections(status);
                // Does two jobs in one pass: adds failed transfers to failed and returns how many
                // responses came over HTTP/2. For the warm-up the returned count is dropped but
                // the failures still count.
                const auto countH2 = [&](const auto& responses) {
                    double n = 0;
                    for (const auto& r : responses) {
                        failed += r.ok() ? 0 : 1;
                        n += overHttp2(r) ? 1 : 0;
                    }
                    return n;
                };
                const std::vector<std::string> warm = copies(url, static_cast<size_t>(streams));
                const std::vector<std::string> urls = copies(url, requests);
                tavrin::Curl client;
                // Up to 8 connections to the host are allowed, not 1, so the connection figures
                // show what the client and the twin did by themselves and not what a limit forced
                // on them.
                configure(client, true, streams, 8);
                MultiTwin twin(true, streams, 8);
                if (kind == 0) {
                    countH2(client.getall(warm));
                } else {
                    countH2(twin.getall(warm));
                }
                const double a1 = acceptedConnections(status);
                const auto started = Clock::now();
                second = kind == 0 ? countH2(client.getall(urls)) : countH2(twin.getall(urls));
                out["rate"] = static_cast<double>(requests) / since(started);
                const double a2 = acceptedConnections(status);
                // With a0 = 10, a batch that opens one connection and the next status read bring
                // a1 to 12, and 12 - 10 - 1 is 1. If the second batch reuses that connection, a2
                // is 13 and run is 0.
                out["first"] = a1 - a0 - 1;  // each status read is a connection of its own
                out["run"] = a2 - a1 - 1;
                out["h2"] = second / static_cast<double>(requests);
                out["counted"] = static_cast<double>(twin.connects());
                if (failed > 0) {
                    out["failed"] = 1;
                }
                return out;
            });
            rate[kind].push_back(f["rate"]);
            first[kind].push_back(f["first"]);
            run[kind].push_back(f["run"]);
            h2[kind].push_back(f["h2"]);
            // Both children construct a twin, but only the one for kind 1 sends anything through
            // it, so its connects() says something only there.
            if (kind == 1) {
                counted.push_back(f["counted"]);
            }
        }
    }
    std::printf("(d) HTTP/2 over verifying TLS, %ld streams at once through one client with keep-alive on "
                "(maxinflight(%ld)),\n    %zu requests per sample after a first batch of %ld on a new client, %d "
                "rounds; connections from nginx's\n    stub_status (accepted, the status reads left out)\n",
                streams, streams, requests, streams, rounds);
    const char* names[] = {"client getall()", "libcurl multi twin"};
    for (size_t kind = 0; kind < 2; ++kind) {
        std::printf("  %-20s %s req/s; connections: first batch %s, the %zu after %s; share over HTTP/2 %s\n",
                    names[kind], spread(rate[kind], 0).c_str(), spread(first[kind], 0).c_str(), requests,
                    spread(run[kind], 0).c_str(), spread(h2[kind], 3).c_str());
    }
    std::printf("  the twin's CURLINFO_NUM_CONNECTS, summed over both batches: %s\n", spread(counted, 0).c_str());
}

}  // namespace bench
