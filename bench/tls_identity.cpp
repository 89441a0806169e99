// SPDX-License-Identifier: MIT
// A verifying HTTPS GET with a client certificate, and with a CA from memory, on a new client per request beside a
// reused client and beside its libcurl twin (one easy handle, kept), in instructions and per second. bench/tls-run
// starts nginx and runs it.
//   ostrel_bench_tls instructions --variant NAME --url URL --requests N --cert F --key F --ca F [--bundle F]
//                                                                                          (under callgrind)
//   ostrel_bench_tls rate --variant NAME --url URL --seconds S --cert F --key F --ca F
//   ostrel_bench_tls variants
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) static_cast<void>(name)
#endif

#include <curl/curl.h>

#include "ostrel.h"

namespace {

struct Inputs {
    std::string url;
    std::string certFile;
    std::string keyFile;
    std::string caFile;
    // The same, held in memory as a caller holds them (read once, before anything is measured).
    std::string certPem;
    std::string keyPem;
    std::string caPem;
    std::string bundlePem;  // --bundle: a large one (the system's bundle and the test CA), where given
};

// One GET; true where it gave 200.
using Fetch = std::function<bool()>;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What each client variant sets: the trust and the identity.
enum class Setting { certFiles, certMemory, caMemory, caFile, allMemory, bundleMemory };

void apply(tavrin::Curl& client, Setting setting, const Inputs& in) {
    switch (setting) {
    case Setting::certFiles: client.clientcert(in.certFile, in.keyFile); break;
    case Setting::certMemory: client.clientcertpem(in.certPem, in.keyPem); break;
    case Setting::caMemory: client.cabundle(in.caPem); break;
    case Setting::caFile: client.cainfo(in.caFile); break;
    case Setting::allMemory: client.clientcertpem(in.certPem, in.keyPem).cabundle(in.caPem); break;
    case Setting::bundleMemory: client.cabundle(in.bundlePem); break;
    }
}

bool clientGet(tavrin::Curl& client, const std::string& url) {
    const tavrin::Response response = client.fetch(url);
    return response.curlStatus == CURLE_OK && response.httpStatus == 200 && !response.body.empty();
}

size_t keep(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The twin: plain libcurl on one kept easy handle, each GET on a new connection with a full handshake, as the
// client without keep-alive does.
Fetch twin(Setting setting, const Inputs& in) {
    struct Handle {
        CURL* easy = curl_easy_init();
        std::string body;
        ~Handle() { curl_easy_cleanup(easy); }
    };
    auto handle = std::make_shared<Handle>();
    CURL* easy = handle->easy;
    curl_easy_setopt(easy, CURLOPT_URL, in.url.c_str());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &handle->body);
    const auto blob = [](const std::string& text) {
        return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
    };
    // As the client does, the system's CA directory is left out so that libcurl keeps the parsed bundle on the
    // handle (the client consults the directory itself only where the bundle lacks the issuer).
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (setting == Setting::certFiles) {
        curl_easy_setopt(easy, CURLOPT_SSLCERT, in.certFile.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLKEY, in.keyFile.c_str());
    }
    if (setting == Setting::certMemory || setting == Setting::allMemory) {
        curl_blob certificate = blob(in.certPem);
        curl_blob key = blob(in.keyPem);
        curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certificate);
        curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    }
    if (setting == Setting::caFile) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, in.caFile.c_str());
    }
    if (setting == Setting::caMemory || setting == Setting::allMemory || setting == Setting::bundleMemory) {
#if LIBCURL_VERSION_NUM >= 0x074d00
        curl_blob ca = blob(setting == Setting::bundleMemory ? in.bundlePem : in.caPem);
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
#else
        return nullptr;  // no CA from memory in plain libcurl before 7.77
#endif
    }
    return [handle]() {
        handle->body.clear();
        long status = 0;
        const bool done = curl_easy_perform(handle->easy) == CURLE_OK;
        curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
        return done && status == 200;
    };
}

struct Variant {
    const char* name;
    const char* mode;  // client-fresh, client-reused or twin-kept
    Setting setting;
};

const Variant variants[] = {
    {"client-fresh-certfiles", "client-fresh", Setting::certFiles},
    {"client-reused-certfiles", "client-reused", Setting::certFiles},
    {"twin-kept-certfiles", "twin-kept", Setting::certFiles},
    {"client-fresh-certmemory", "client-fresh", Setting::certMemory},
    {"client-reused-certmemory", "client-reused", Setting::certMemory},
    {"twin-kept-certmemory", "twin-kept", Setting::certMemory},
    {"client-fresh-camemory", "client-fresh", Setting::caMemory},
    {"client-reused-camemory", "client-reused", Setting::caMemory},
    {"twin-kept-camemory", "twin-kept", Setting::caMemory},
    {"client-fresh-cafile", "client-fresh", Setting::caFile},
    {"client-reused-cafile", "client-reused", Setting::caFile},
    {"twin-kept-cafile", "twin-kept", Setting::caFile},
    {"client-fresh-allmemory", "client-fresh", Setting::allMemory},
    {"client-reused-allmemory", "client-reused", Setting::allMemory},
    {"twin-kept-allmemory", "twin-kept", Setting::allMemory},
    {"client-fresh-bundlememory", "client-fresh", Setting::bundleMemory},
    {"client-reused-bundlememory", "client-reused", Setting::bundleMemory},
    {"twin-kept-bundlememory", "twin-kept", Setting::bundleMemory},
};

Fetch makeFetch(const Variant& variant, const Inputs& in) {
    const std::string mode = variant.mode;
    const Setting setting = variant.setting;
    if (mode == "client-fresh") {
        // A new client per request, set up as a caller sets one up each time.
        return [setting, &in]() {
            tavrin::Curl client;
            apply(client, setting, in);
            return clientGet(client, in.url);
        };
    }
    if (mode == "client-reused") {
        auto client = std::make_shared<tavrin::Curl>();
        apply(*client, setting, in);
        return [client, &in]() { return clientGet(*client, in.url); };
    }
    return twin(setting, in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "variants") == 0) {
        for (const Variant& variant : variants) {
            std::cout << variant.name << "\n";
        }
        return 0;
    }
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    const std::string command = argc >= 2 ? argv[1] : "";
    const Variant* chosen = nullptr;
    for (const Variant& variant : variants) {
        if (options["--variant"] == variant.name) {
            chosen = &variant;
        }
    }
    if ((command != "instructions" && command != "rate") || chosen == nullptr) {
        std::cerr << "usage: ostrel_bench_tls instructions|rate --variant NAME --url URL --cert F --key F --ca F "
                     "[--requests N] [--seconds S]\n";
        return 2;
    }
    Inputs in{options["--url"], options["--cert"], options["--key"], options["--ca"], "", "", "", ""};
    in.certPem = readFile(in.certFile);
    in.keyPem = readFile(in.keyFile);
    in.caPem = readFile(in.caFile);
    if (chosen->setting == Setting::bundleMemory) {
        in.bundlePem = readFile(options["--bundle"]);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        // A first client's GET (and its handle, pooled): the process's first use of libcurl and OpenSSL is not
        // measured.
        const Fetch warm = makeFetch(*chosen, in);
        if (!warm || !warm()) {
            std::cerr << chosen->name << ": the warm-up GET failed on " << in.url << "\n";
            return warm ? 1 : 3;
        }
    }
    const Fetch fetch = makeFetch(*chosen, in);
    if (command == "instructions") {
        const int requests = std::max(1, std::atoi(options["--requests"].c_str()));
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        const bool first = fetch();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("first");
        bool later = true;
        CALLGRIND_TOGGLE_COLLECT;
        for (int request = 0; request < requests; ++request) {
            later = fetch() && later;
        }
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("later");
        if (!first || !later) {
            std::cerr << chosen->name << ": a GET failed\n";
            return 1;
        }
        return 0;
    }
    const double seconds = std::max(0.1, std::atof(options["--seconds"].c_str()));
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    double elapsed = 0;
    while (elapsed < seconds && done < 1000000) {
        if (!fetch()) {
            std::cerr << chosen->name << ": a GET failed\n";
            return 1;
        }
        ++done;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%s %.1f\n", chosen->name, static_cast<double>(done) / elapsed);
    return 0;
}
