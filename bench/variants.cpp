// SPDX-License-Identifier: MIT
// The fetchers of the client and of its libcurl twins; the peers' are in peers.cpp.
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel.h"
#include "peers.h"
#include "twins.h"
#include "variants.h"

namespace bench {
namespace {

bool isPeer(Variant variant) {
    switch (variant) {
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused: return true;
    default: return false;
    }
}

#if defined(OSTREL_BENCH_PEERS)
constexpr bool peersBuilt = true;
#else
constexpr bool peersBuilt = false;
#endif

tavrin::Curl& configure(tavrin::Curl& client, bool verify, bool keepAlive) {
    client.header("API", "vornak");
    if (!verify) {
        client.sslverifyoff();
    }
    if (keepAlive) {
        client.keepalive(true);
    }
    return client;
}

}  // namespace

const VariantName& nameOf(Variant variant) {
    for (const VariantName& name : variantNames) {
        if (name.variant == variant) {
            return name;
        }
    }
    throw std::logic_error("unnamed variant");
}

bool available(Variant variant) {
    return peersBuilt || !isPeer(variant);
}

Fetcher makeFetcher(Variant variant, bool verify) {
    switch (variant) {
    case Variant::clientFresh:
        return [verify](const std::string& url) {
            tavrin::Curl client;
            return configure(client, verify, false).get(url);
        };
    case Variant::clientReused:
    case Variant::clientKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientKeepAlive);
        return [client](const std::string& url) { return client->get(url); };
    }
    case Variant::twinFresh:
    case Variant::twinFreshBefore:
    case Variant::twinFreshBuffer:
    case Variant::twinFreshStandard: {
        const Buffer buffer = variant == Variant::twinFreshBuffer     ? Buffer::large
                              : variant == Variant::twinFreshStandard ? Buffer::standard
                                                                      : Buffer::asClient;
        const Handles handles = variant == Variant::twinFreshBefore ? Handles::keptEasy : Handles::multi;
        return [verify, buffer, handles](const std::string& url) {
            LibcurlTwin twin(verify, false, buffer, handles);
            return twin.get(url);
        };
    }
    case Variant::twinKept:
    case Variant::twinKeepAlive:
    case Variant::twinKeptBefore:
    case Variant::twinKeepAliveBefore: {
        const bool keepAlive = variant == Variant::twinKeepAlive || variant == Variant::twinKeepAliveBefore;
        const Handles handles = variant == Variant::twinKeptBefore || variant == Variant::twinKeepAliveBefore
                                    ? Handles::keptEasy
                                    : Handles::multi;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, handles);
        return [twin](const std::string& url) { return twin->get(url); };
    }
    case Variant::libcurlCopying: return [verify](const std::string& url) { return copyingLibcurl(url, verify); };
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused: return makePeerFetcher(variant, verify);
    }
    throw std::logic_error(std::string("variant not built: ") + nameOf(variant).option);
}

}  // namespace bench
