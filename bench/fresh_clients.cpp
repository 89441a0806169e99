// SPDX-License-Identifier: MIT
// A verifying HTTPS GET on a new client per request: per second and in instructions, beside a reused client,
// cpp-httplib with a new Client per request and plain libcurl with a new easy handle per request; a process's
// first verifying GET with and without the pool of idle handles; and the memory one pooled handle holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#endif

#include <curl/curl.h>

#if defined(OSTREL_BENCH_PEERS)
#include <httplib.h>
#endif

#include "concurrency.h"
#include "ostrel.h"

namespace bench {
namespace {

using Get = std::function<bool(const std::string&)>;

bool clientGet(tavrin::Curl& client, const std::string& url) {
    return !client.header("API", "vornak").get(url).empty() && client.httpStatus == 200;
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

// Plain libcurl as its users write it: a new easy handle per request, verification on by default.
bool libcurlGet(const std::string& url) {
    std::string body;
    CURL* handle = curl_easy_init();
    curl_slist* lines = curl_slist_append(nullptr, "API: vornak");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    curl_slist_free_all(lines);
    return result == CURLE_OK && status == 200 && !body.empty();
}

struct FreshVariant {
    const char* name;
    const char* title;
};

constexpr FreshVariant freshVariants[] = {
    {"client-fresh", "client, a new one per request"},
    {"client-fresh-nopool", "client, a new one per request, sharedtrust(false)"},
    {"client-reused", "client, reused (keep-alive off)"},
    {"httplib-fresh", "cpp-httplib, a new Client per request"},
    {"libcurl-fresh", "plain libcurl, a new easy handle per request"},
};

Get makeGet(const std::string& variant) {
    if (variant == "client-fresh" || variant == "client-fresh-nopool") {
        const bool shared = variant == "client-fresh";
        return [shared](const std::string& url) {
            tavrin::Curl client;
            client.sharedtrust(shared);
            return clientGet(client, url);
        };
    }
    if (variant == "client-reused") {
        auto client = std::make_shared<tavrin::Curl>();
        return [client](const std::string& url) { return clientGet(*client, url); };
    }
    if (variant == "libcurl-fresh") {
        return libcurlGet;
    }
#if defined(OSTREL_BENCH_PEERS)
    if (variant == "httplib-fresh") {
        return [](const std::string& url) {
            const size_t path = url.find('/', url.find("://") + 3);
            httplib::Client client(url.substr(0, path));
            client.enable_server_certificate_verification(true);
            const auto result = client.Get(url.substr(path), httplib::Headers{{"API", "vornak"}});
            return result && result->status == 200 && !result->body.empty();
        };
    }
#endif
    throw std::invalid_argument("unknown or unbuilt variant '" + variant + "'");
}

// Bytes malloc has handed out; glibc before 2.33 (Debian 11) has only the int-sized mallinfo.
double inUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
#else
    const struct mallinfo info = mallinfo();
#endif
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

}  // namespace

void freshTiming(const Args& args) {
    const std::string url = args.text("https") + "/small.json";
    const int rounds = static_cast<int>(args.whole("rounds", "5"));
    const double seconds = args.real("seconds", "0.5");
    std::vector<std::vector<double>> rates(std::size(freshVariants)), ratios(std::size(freshVariants));
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> thisRound;
        for (const FreshVariant& variant : freshVariants) {
            thisRound.push_back(inChild(variant.name, [&] {
                {
                    // The process's first use of libcurl and OpenSSL, and a pooled handle where there is a pool.
                    const Get warm = makeGet(variant.name);
                    warm(url);
                }
                const Get get = makeGet(variant.name);
                const auto started = std::chrono::steady_clock::now();
                double done = 0;
                double failed = 0;
                double spent = 0;
                while (done < 3 || spent < seconds) {
                    failed += get(url) ? 0 : 1;
                    done += 1;
                    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                }
                Figures out{{"rate", done / spent}};
                if (failed > 0) {
                    out["failed"] = 1;
                }
                return out;
            })["rate"]);
        }
        for (size_t i = 0; i < thisRound.size(); ++i) {
            rates[i].push_back(thisRound[i]);
            ratios[i].push_back(thisRound[i] / thisRound[0]);
        }
    }
    std::printf("Verifying HTTPS GETs of /small.json (the system bundle, with the test CA), after a first one in the "
                "same process;\n    %d interleaved rounds of about %.2f s each, in children of their own; req/s "
                "median [min, max]\n",
                rounds, seconds);
    for (size_t i = 0; i < std::size(freshVariants); ++i) {
        std::printf("  %-52s %22s req/s   / client fresh %s\n", freshVariants[i].title, spread(rates[i], 1).c_str(),
                    spread(ratios[i], 3).c_str());
    }
}

// Two dumps: "first", the first get of a new fetcher after a throwaway fetcher's get, and "later", the mean after.
void freshInstructions(const Args& args) {
    const std::string url = args.text("url");
    const std::string variant = args.text("variant");
    const long requests = args.whole("requests", "20");
    {
        const Get warm = makeGet(variant);
        warm(url);
    }
    const Get get = makeGet(variant);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    bool ok = get(url);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("first");
    CALLGRIND_TOGGLE_COLLECT;
    for (long request = 0; request < requests; ++request) {
        ok = get(url) && ok;
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("later");
    if (!ok) {
        throw std::runtime_error("a get failed for " + variant);
    }
}

// The process's very first verifying get, as a program that makes one client and one request pays for it (the
// client's making and ending left out).
void firstGet(const Args& args) {
    const std::string url = args.text("url");
    const bool shared = args.onOff("shared", nullptr);
    tavrin::Curl client;
    client.sharedtrust(shared);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const bool ok = clientGet(client, url);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("first");
    if (!ok) {
        throw std::runtime_error("the first get failed");
    }
}

// malloc's bytes in use before and after clients that did one verifying get are destroyed and their handles
// pooled; a client that pools nothing first, so that the process's own first-use state is there already.
void pooledMemory(const Args& args) {
    const std::string url = args.text("url");
    bool ok = true;
    {
        tavrin::Curl warm;
        warm.sharedtrust(false);
        ok = clientGet(warm, url);
    }
    const double start = inUse();
    double alive = 0;
    {
        tavrin::Curl client;
        ok = clientGet(client, url) && ok;
        alive = inUse();
    }
    const double oneHeld = inUse();
    const size_t afterOne = tavrin::detail::idleHandleCount();
    {
        std::vector<tavrin::Curl> clients(4);  // the first takes the pooled handle, three make their own
        for (tavrin::Curl& client : clients) {
            ok = clientGet(client, url) && ok;
        }
    }
    const double fourHeld = inUse();
    const size_t afterFour = tavrin::detail::idleHandleCount();
    const double before = inUse();
    {
        tavrin::Curl client;
        client.sharedtrust(false);
        ok = clientGet(client, url) && ok;
    }
    const double notPooled = inUse() - before;
    if (!ok || afterOne != 1 || afterFour != 4) {
        throw std::runtime_error("pooled-memory: a get failed or the pool did not hold the handles");
    }
    std::printf("Memory an idle pooled handle holds (glibc mallinfo2: uordblks + hblkhd, bytes in use), after a "
                "verifying HTTPS GET\n    against the system bundle (%s):\n",
                url.c_str());
    std::printf("  in use before: %.0f; client alive after its get: %+.0f; destroyed, its handle pooled (1 idle): "
                "%+.0f = %.0f KiB\n",
                start, alive - start, oneHeld - start, (oneHeld - start) / 1024);
    std::printf("  four clients' handles pooled (4 idle): %+.0f = %.0f KiB each; a sharedtrust(false) client's get "
                "and destruction: %+.0f\n",
                fourHeld - start, (fourHeld - start) / 4 / 1024, notPooled);
}

}  // namespace bench
