// SPDX-License-Identifier: MIT
// Response fields as RFC 9110 5.5 says: a CR (and where libcurl hands them on, a NUL) inside a field value arrives
// as a space, in Response::headers and in responseHeader alike, and never splits a field in two; and a response's
// fields, status and URL describe the same final response: a redirect followed to a port where nothing listens
// leaves no fields of the redirect behind.
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "fault_server.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::FaultServer;
using Protocol = FaultServer::Protocol;

namespace {

const std::string& caFile() {
    static const ostrel_test::TemporaryDirectory directory;
    static const std::string path = [] {
        std::string made = directory.path() + "/ca.pem";
        std::ofstream(made) << ostrel_test::sharedCertificates().caPem;
        return made;
    }();
    return path;
}

BoundedClient clientFor(Protocol protocol) {
    BoundedClient client;
    if (protocol == Protocol::http2) {
        client.cainfo(caFile()).httpv(tavrin::http_version::http2);
    }
    return client;
}

bool holdsLineBytes(std::string_view text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------------------------
// Bytes inside a value. An LF inside a value cannot be shown over HTTP/1.1: it ends the line there, for libcurl as
// for any reader; over HTTP/2 libcurl's nghttp2 refuses a field holding CR, LF or NUL, and the request fails.

struct FieldCase {
    const char* name;
    std::string value;     // as the server sends it after "X-Field: "
    std::string expected;  // Response::headers' value
    std::string kept;      // responseHeader's value, its terminator included
};

void PrintTo(const FieldCase& field, std::ostream* out) {
    *out << field.name;
}

const FieldCase fieldCases[] = {
    {"BareCrInside", "a\rb", "a b", "a b\r\n"},
    {"TwoCrsInside", "a\r\rb", "a  b", "a  b\r\n"},
    // A bare CR is no line end: what follows it is part of the value, not a field of its own.
    {"CrBeforeWhatLooksLikeAField", "a\rX-Smuggled: yes", "a X-Smuggled: yes", "a X-Smuggled: yes\r\n"},
    {"CrAtTheEndOfTheValue", "ab\r", "ab", "ab \r\n"},
    {"NulInside", std::string("a\0b", 3), "a b", "a b\r\n"},
};

class FieldBytes : public ::testing::TestWithParam<std::tuple<FieldCase, Protocol>> {};

TEST_P(FieldBytes, BecomeASpace) {
    const auto& [row, protocol] = GetParam();
    const std::string value = row.value;
    FaultServer server(protocol, [&value](const FaultServer::Arrival&) {
        FaultServer::Action action;
        action.fields = {{"x-before", "one"}, {"x-field", value}, {"x-after", "two"}};
        return action;
    });
    BoundedClient client = clientFor(protocol);
    // libcurl 7.83 and newer refuse a response line holding NUL; nghttp2 refuses any of these bytes in HTTP/2.
    const bool refused = protocol == Protocol::http2 || (row.value.find('\0') != std::string::npos &&
                                                         ostrel_test::libcurl::refusesMalformedHeaderLines());

    const tavrin::Response fetched = client.fetch(server.url());
    const std::vector<tavrin::Response> batch = client.getall({server.url(), server.url()});
    ASSERT_EQ(batch.size(), 2u);
    client.responseHeader.clear();
    const std::string body = client.get(server.url());

    for (const tavrin::Response* response : {&fetched, &batch[0], &batch[1]}) {
        for (const tavrin::Headers::Field field : response->headers) {
            EXPECT_FALSE(holdsLineBytes(field.value)) << field.name;
        }
        EXPECT_FALSE(response->headers.has("X-Smuggled"));
        if (refused) {
            EXPECT_NE(response->curlStatus, CURLE_OK);
            continue;
        }
        EXPECT_EQ(response->curlStatus, CURLE_OK) << response->curlError;
        EXPECT_EQ(response->headers.value("X-Field"), row.expected);
        EXPECT_EQ(response->headers.value("X-Before"), "one");
        EXPECT_EQ(response->headers.value("X-After"), "two");
    }
    for (const auto& [name, kept] : client.responseHeader) {
        EXPECT_FALSE(holdsLineBytes(std::string_view(kept).substr(0, kept.size() < 2 ? 0 : kept.size() - 2))) << name;
    }
    EXPECT_EQ(client.responseHeader.count("X-Smuggled"), 0u);
    if (refused) {
        EXPECT_NE(client.curlStatus, CURLE_OK);
    } else {
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        const auto found = client.responseHeader.find("x-field");
        ASSERT_NE(found, client.responseHeader.end());
        EXPECT_EQ(found->second, row.kept);
    }
}

INSTANTIATE_TEST_SUITE_P(ResponseFields, FieldBytes,
                         ::testing::Combine(::testing::ValuesIn(fieldCases),
                                            ::testing::Values(Protocol::http1, Protocol::http2)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Protocol::http1 ? "_Http1" : "_Http2");
                         });

// ---------------------------------------------------------------------------------------------------------------
// A redirect followed to a closed port: the call fails to connect, and nothing of the redirect's answer is left
// as if it were the final response. The URL is that of the hop that failed.

enum class RedirectCall { fetch, post, send, sendall, getall };

struct RedirectCase {
    const char* name;
    RedirectCall call;
};

void PrintTo(const RedirectCase& redirect, std::ostream* out) {
    *out << redirect.name;
}

const RedirectCase redirectCases[] = {
    {"Fetch", RedirectCall::fetch},     {"Post", RedirectCall::post},     {"Send", RedirectCall::send},
    {"Sendall", RedirectCall::sendall}, {"Getall", RedirectCall::getall},
};

tavrin::Response callFor(tavrin::Curl& client, RedirectCall call, const std::string& url) {
    switch (call) {
    case RedirectCall::fetch: return client.fetch(url);
    case RedirectCall::post: return client.post(url, "order=1", "text/plain");
    case RedirectCall::send: {
        tavrin::Request request;
        request.url = url;
        return client.send(request);
    }
    case RedirectCall::sendall:
    case RedirectCall::getall: {
        tavrin::Request request;
        request.url = url;
        std::vector<tavrin::Response> responses = call == RedirectCall::getall ? client.getall({url})
                                                                               : client.sendall({request});
        if (responses.size() == 1) {
            return std::move(responses.front());
        }
        tavrin::Response wrong;
        wrong.curlStatus = CURLE_FAILED_INIT;
        wrong.curlError = "a batch of one gave " + std::to_string(responses.size()) + " responses";
        return wrong;
    }
    }
    return {};
}

class RedirectToClosedPort : public ::testing::TestWithParam<std::tuple<RedirectCase, Protocol, int>> {};

TEST_P(RedirectToClosedPort, LeavesNoFieldsOfTheRedirect) {
    const auto& [row, protocol, hops] = GetParam();
    const std::string closed = std::string(protocol == Protocol::http2 ? "https" : "http") +
                               "://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/next";
    FaultServer server(protocol, [&closed](const FaultServer::Arrival& arrival) {
        FaultServer::Action action;
        action.status = 302;
        action.fields = {{"location", arrival.target == "/first" ? "/second" : closed}, {"x-hop", arrival.target}};
        return action;
    });
    BoundedClient client = clientFor(protocol);
    client.followredirects(5);
    const tavrin::Response response = callFor(client, row.call, server.url(hops == 2 ? "/first" : "/second"));

    EXPECT_EQ(response.curlStatus, CURLE_COULDNT_CONNECT) << response.curlError;
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_TRUE(response.headers.empty()) << response.headers.size() << " fields, the first "
                                          << (response.headers.empty() ? "" : response.headers.at(0).name);
    EXPECT_FALSE(response.headers.has("x-hop"));
    EXPECT_EQ(response.effectiveUrl, closed);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(server.arrivals().size(), static_cast<std::size_t>(hops));
}

INSTANTIATE_TEST_SUITE_P(ResponseFields, RedirectToClosedPort,
                         ::testing::Combine(::testing::ValuesIn(redirectCases),
                                            ::testing::Values(Protocol::http1, Protocol::http2),
                                            ::testing::Values(1, 2)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Protocol::http1 ? "_Http1" : "_Http2") + "_" +
                                    std::to_string(std::get<2>(testCase.param)) + "Hops";
                         });

}  // namespace
