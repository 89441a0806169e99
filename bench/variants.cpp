// SPDX-License-Identifier: MIT
// The fetchers of the client and of its libcurl twins; the peers' are in peers.cpp.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
    case Variant::curlppReused:
    case Variant::httplibUpload: return true;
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

Upload uploadOf(const std::string& url) {
    static std::map<std::string, std::string> bodies;  // by the path's last part
    const size_t path = url.find('/', url.find("://") + 3);
    const std::string where = path == std::string::npos ? "" : url.substr(path);
    const bool post = where == "/post/json";
    if (!post && where.rfind("/put/", 0) != 0) {
        throw std::invalid_argument("an upload goes to /post/json or /put/BYTES, not " + url);
    }
    auto found = bodies.find(where);
    if (found == bodies.end()) {
        std::string body = post ? R"({"name":"Janet Weaver","job":"leader","id":2,"active":true})"
                                : std::string(std::stoul(where.substr(5)), 'x');
        found = bodies.emplace(where, std::move(body)).first;
    }
    return {post ? "POST" : "PUT", &found->second, post ? "application/json" : "application/octet-stream"};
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
    case Variant::twinKeptNoDirectory:
    case Variant::twinKeepAliveNoDirectory: {
        const bool keepAlive = variant == Variant::twinKeepAliveNoDirectory;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, Handles::multi, false);
        return [twin](const std::string& url) { return twin->get(url); };
    }
    case Variant::clientFetch:
    case Variant::clientFetchKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientFetchKeepAlive);
        return [client](const std::string& url) {
            tavrin::Response response = client->fetch(url);
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
    case Variant::clientUpload:
    case Variant::clientUploadKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientUploadKeepAlive);
        return [client](const std::string& url) {
            const Upload upload = uploadOf(url);
            tavrin::Response response = upload.method == std::string_view("POST")
                                            ? client->post(url, *upload.body, upload.contentType)
                                            : client->put(url, *upload.body, upload.contentType);
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
    case Variant::twinUpload:
    case Variant::twinUploadKeepAlive:
    case Variant::twinUploadKeepAliveUnguarded: {
        const bool keepAlive = variant != Variant::twinUpload;
        const Guard guard = variant == Variant::twinUploadKeepAliveUnguarded ? Guard::none : Guard::asClient;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, Handles::multi, true, guard);
        return [twin](const std::string& url) {
            const Upload upload = uploadOf(url);
            TwinResponse response = twin->request(upload.method, url, *upload.body, upload.contentType);
            const bool ok = response.curlStatus == CURLE_OK && response.httpStatus / 100 == 2;
            return ok ? std::move(response.body) : std::string();
        };
    }
    case Variant::libcurlAppending: return [verify](const std::string& url) { return appendingLibcurl(url, verify); };
    case Variant::libcurlCopying: return [verify](const std::string& url) { return copyingLibcurl(url, verify); };
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused:
    case Variant::httplibUpload: return makePeerFetcher(variant, verify);
    }
    throw std::logic_error(std::string("variant not built: ") + nameOf(variant).option);
}

}  // namespace bench
