// SPDX-License-Identifier: MIT
// The client beside plain libcurl doing the identical work, and beside peers, measured against a local server.
//
//   ostrel_benchmark compare --http URL --https URL --local URL --figures FILE [--rounds N] [--seconds S]
//                            [--large-mib N]
//                            [--only LETTERS]   (the workloads to run, such as "bd"; all by default)
//                            [--upload-mib N]   (the multipart upload's file, made in a temporary directory; 1024)
//   ostrel_benchmark sweep --http URL --csv FILE [--rounds N] [--max-mib N]
//   ostrel_benchmark instructions --url URL --variant NAME [--verify on|off] [--requests N]  (under callgrind)
//   ostrel_benchmark probe --url URL --variant NAME [--verify on|off]   prints the body; exits 0 when there is one
//   ostrel_benchmark targets --figures FILE                            the targets table from recorded figures
//   ostrel_benchmark variants                                          the variant names
//   ostrel_benchmark serve --port-file FILE      a loopback server for chunked bodies and uploads (server.h)
//
// The server must serve /small.json, /large.bin, /headers100, /body/BYTES.bin and /headers/COUNT; --local is the
// server of `serve` (server.h), for the chunked body and the uploads. HTTPS runs verify
// the server against the system's CA bundle unless --verify off says otherwise, so bench/run starts them where the
// bundle trusts the test CA. Every measurement runs in a child process of its own, so that its peak resident memory
// is its own. An unknown option or a missing value is an error.
//
// Here the subcommands (args.cpp reads their options); twins.cpp holds the libcurl twins, peers.cpp the peers,
// variants.cpp the fetcher of each variant, measure.cpp the measuring, compare.cpp and targets.cpp what is reported.
#include <cstdio>
#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

#include "args.h"
#include "concurrency.h"
#include "measure.h"
#include "report.h"
#include "server.h"
#include "variants.h"

namespace bench {
namespace {

// The variant --variant names, among those this build has.
Variant variantOf(const Args& options) {
    const std::string value = options.text("variant");
    for (const VariantName& name : variantNames) {
        if (value == name.option) {
            if (!available(name.variant)) {
                throw std::invalid_argument("variant '" + value + "' was not built (peers not found)");
            }
            return name.variant;
        }
    }
    throw std::invalid_argument("unknown variant '" + value + "'");
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare") {
        const Args options(
            argc, argv, {"http", "https", "local", "figures", "rounds", "seconds", "large-mib", "only", "upload-mib"});
        compare(options.text("http"), options.text("https"), options.text("local"), options.text("figures"),
                static_cast<int>(options.whole("rounds", "5")), options.real("seconds", "0.25"),
                options.whole("large-mib", "512"), options.text("only", ""), options.whole("upload-mib", "1024"));
    } else if (mode == "sweep") {
        const Args options(argc, argv, {"http", "csv", "rounds", "max-mib"});
        sweep(options.text("http"), options.text("csv"), static_cast<int>(options.whole("rounds", "3")),
              options.whole("max-mib", "512"));
    } else if (mode == "instructions") {
        const Args options(argc, argv, {"url", "variant", "verify", "requests"});
        instructions(options.text("url"), variantOf(options), options.onOff("verify", "on"),
                     static_cast<int>(options.whole("requests", "100")));
    } else if (mode == "probe") {
        const Args options(argc, argv, {"url", "variant", "verify"});
        const std::string body = makeFetcher(variantOf(options), options.onOff("verify", "on"))(options.text("url"));
        std::cout << body;
        return body.empty() ? 1 : 0;
    } else if (mode == "targets") {
        const Args options(argc, argv, {"figures"});
        targets(options.text("figures"));
    } else if (mode == "serve") {
        const Args options(argc, argv, {"port-file"});
        serve(options.text("port-file"));
    } else if (mode == "variants") {
        for (const VariantName& name : variantNames) {
            if (available(name.variant)) {
                std::printf("%s\n", name.option);
            }
        }
    } else if (isConcurrencyMode(mode)) {
        return concurrencyMain(argc, argv);
    } else {
        throw std::invalid_argument(mode.empty() ? "no mode given" : "unknown mode '" + mode + "'");
    }
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    try {
        status = bench::run(argc, argv);
    } catch (const std::invalid_argument& error) {
        std::cerr << "ostrel_benchmark: " << error.what()
                  << "\nusage: ostrel_benchmark compare|sweep|instructions|probe|targets|variants|serve ... "
                     "(see the top of benchmark.cpp)\n";
        status = 2;
    } catch (const std::exception& error) {
        std::cerr << "ostrel_benchmark: " << error.what() << "\n";
        status = 1;
    }
    curl_global_cleanup();
    return status;
}
