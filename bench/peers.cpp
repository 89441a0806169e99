// SPDX-License-Identifier: MIT
// The peers, through their public API as their users write it; built only where their packages were found.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#if defined(OSTREL_BENCH_PEERS)
#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>
#include <httplib.h>
#endif

#include "peers.h"
#include "twins.h"
#include "variants.h"

namespace bench {

#if defined(OSTREL_BENCH_PEERS)
namespace {

// Turns a peer variant into a function that takes a URL and returns the response body, or an empty
// string when the request failed. makePeerFetcher chooses the library and what lives from one call
// to the next: a fresh variant builds its client inside the call, the others capture a shared one.
// The cpp-httplib paths split the URL first, because its client is bound to a server and takes
// only the path; the curlpp paths pass the URL whole. A variant that was not built ends in an
// exception.
std::pair<std::string, std::string> splitUrl(const std::string& url) {
    const size_t path = url.find('/', url.find("://") + 3);
    return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

std::string httplibGet(httplib::Client& client, const std::string& path) {
    const httplib::Headers headers = {{"API", "vornak"}};
    auto result = client.Get(path, headers);
    // The result is false when no response came at all, so it is tested before the status is read.
    if (!result || result->status != 200) {
        return {};
    }
    return std::move(result->body);
}

std::unique_ptr<httplib::Client> httplibClient(const std::string& base, bool verify, bool keepAlive) {
    auto client = std::make_unique<httplib::Client>(base);
    client->enable_server_certificate_verification(verify);
    client->set_keep_alive(keepAlive);
    return client;
}

std::string curlppGet(curlpp::Easy& request, const std::string& url, bool verify) {
    std::string body;
    Headers headers;
    try {
        request.setOpt(curlpp::options::Url(url));
        request.setOpt(curlpp::options::HttpHeader({"API: vornak"}));
        if (!verify) {
            request.setOpt(curlpp::options::SslVerifyPeer(false));
            request.setOpt(curlpp::options::SslVerifyHost(0L));
        }
        // The callbacks capture this call's locals by reference. A reused request still holds
        // those of the call before, so both must be set again before perform().
        request.setOpt(curlpp::options::WriteFunction([&body](char* data, size_t size, size_t count) {
            body.append(data, size * count);
            return size * count;
        }));
        request.setOpt(curlpp::options::HeaderFunction([&headers](char* data, size_t size, size_t count) {
            storeHeader(headers, std::string_view(data, size * count));
            return size * count;
        }));
        request.perform();
    } catch (const curlpp::RuntimeError&) {
        return {};
    } catch (const curlpp::LogicError&) {
        return {};
    }
    return body;
}

}  // namespace
#endif

Fetcher makePeerFetcher(Variant variant, [[maybe_unused]] bool verify) {
#if defined(OSTREL_BENCH_PEERS)
    switch (variant) {
    case Variant::httplibFresh:
        // The client is a temporary that lives until the full expression ends, so it outlasts the
        // request and is then destroyed with its connection.
        return [verify](const std::string& url) {
            const auto [base, path] = splitUrl(url);
            return httplibGet(*httplibClient(base, verify, false), path);
        };
    case Variant::httplibReused:
    case Variant::httplibKeepAlive: {
        // One Client serves one server; it is made at the first request and kept.
        auto client = std::make_shared<std::unique_ptr<httplib::Client>>();
        // The client sits behind a shared_ptr so that the lambda can be copied, and the copies use
        // the same client. Only this flag separates the two variants: one reuses the object, the
        // other its connection too.
        const bool keepAlive = variant == Variant::httplibKeepAlive;
        return [client, verify, keepAlive](const std::string& url) {
            // base matters only until the client exists; later calls use the path alone.
            const auto [base, path] = splitUrl(url);
            if (!*client) {
                *client = httplibClient(base, verify, keepAlive);
            }
            return httplibGet(**client, path);
        };
    }
    case Variant::httplibUpload: {
        auto client = std::make_shared<std::unique_ptr<httplib::Client>>();
        return [client, verify](const std::string& url) {
            const auto [base, path] = splitUrl(url);
            if (!*client) {
                *client = httplibClient(base, verify, false);
            }
            const Upload upload = uploadOf(url);
            const httplib::Headers headers = {{"API", "vornak"}};
            const std::string& body = *upload.body;
            auto result = upload.method == std::string_view("POST")
                              ? (*client)->Post(path, headers, body.data(), body.size(), upload.contentType)
                              : (*client)->Put(path, headers, body.data(), body.size(), upload.contentType);
            // Integer division accepts the whole 2xx range: 201 / 100 and 204 / 100 are both 2,
            // while 302 / 100 is 3.
            if (!result || result->status / 100 != 2) {
                return std::string();
            }
            return std::move(result->body);
        };
    }
    case Variant::curlppFresh:
        return [verify](const std::string& url) {
            curlpp::Easy request;
            return curlppGet(request, url, verify);
        };
    case Variant::curlppReused: {
        auto request = std::make_shared<curlpp::Easy>();
        return [request, verify](const std::string& url) { return curlppGet(*request, url, verify); };
    }
    default: break;
    }
#endif
    // Reached through the default case, or for any variant when the peers were not compiled in.
    throw std::logic_error(std::string("variant not built: ") + nameOf(variant).option);
}

}  // namespace bench
