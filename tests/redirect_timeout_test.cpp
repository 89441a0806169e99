// SPDX-License-Identifier: MIT
// Redirects the client follows itself, one transfer per hop, seen from loopback servers that keep every request
// whole; and the limits on a transfer's time: the connect phase against an address that never answers, a server
// that trickles, the whole transfer.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "certificates.h"
#include "loopback_listener.h"
#include "ostrel.h"
#include "private_mounts.h"
#include "processes.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::CountingServer;
using ostrel_test::fieldOf;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

// A call that returns after this long was not ended by the limit under test (each is a second or two).
constexpr auto returnedByLimit = 15s;
// No single read of the recording server's waits longer: a client under valgrind on a loaded machine may take
// seconds between connecting and sending.
constexpr int readLimitMs = 10000;

// ---------------------------------------------------------------------------------------------------------------
// A server that keeps each request whole: the head and the body its Content-Length announced. It serves one reply
// per connection, in the order they were added, each over plain TCP or TLS, so that one port can redirect
// from http to https.

class RecordingServer {
public:
    explicit RecordingServer(const ostrel_test::Certificates* tls = nullptr)
        : tls_(ostrel_test::makeServerTlsContext(tls)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        listener_.stop();
        thread_.join();
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // What the next connection not yet given a reply is sent; overTls: that connection speaks TLS first.
    RecordingServer& reply(std::string bytes, bool overTls = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back({std::move(bytes), overTls});
        return *this;
    }
    int port() const { return listener_.port(); }
    std::string url(const std::string& path, bool overTls = false) const { return listener_.url(overTls, path); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    struct Reply {
        std::string bytes;
        bool overTls;
    };

    void serve() {
        for (int socket; (socket = listener_.accept()) >= 0;) {
            std::optional<Reply> next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (served_ < replies_.size()) {
                    next = replies_[served_++];
                }
            }
            if (next) {
                handle(socket, *next);
            } else {
                ::close(socket);
            }
        }
    }

    void handle(int socket, const Reply& reply) {
        ostrel_test::ServerConnection connection(socket, readLimitMs);
        if (reply.overTls && (tls_ == nullptr || !connection.startTls(tls_.get()))) {
            return;
        }
        std::string request;
        char buffer[16 * 1024];
        std::size_t wanted = std::string::npos;  // the whole request's size, once its head has arrived
        while (request.size() < wanted) {
            const long got = connection.read(buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos) {
                wanted = headEnd + 4 + announcedLength(request.substr(0, headEnd + 2));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        if (!connection.write(reply.bytes.data(), reply.bytes.size())) {
            return;
        }
        if (connection.tls() != nullptr) {
            SSL_shutdown(connection.tls());
        }
        // The client reads everything before the socket goes: closing with unread input would reset it.
        ::shutdown(socket, SHUT_WR);
        pollfd watched[2] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
        while (::poll(watched, 2, 1000) > 0 && watched[1].revents == 0 && connection.read(buffer, sizeof buffer) > 0) {
        }
    }

    static std::size_t announcedLength(const std::string& head) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }

    ostrel_test::ServerTlsContext tls_;
    ostrel_test::LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::vector<Reply> replies_;
    std::size_t served_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Pieces of one captured request.
std::string requestLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

std::string bodyOf(const std::string& request) {
    const std::size_t headEnd = request.find("\r\n\r\n");
    return headEnd == std::string::npos ? "" : request.substr(headEnd + 4);
}

const char* reasonOf(int status) {
    switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
    }
}

std::string redirect(int status, const std::string& location, const std::string& body = "",
                     std::vector<std::string> lines = {}) {
    lines.insert(lines.begin(), "Location: " + location);
    return httpResponse(status, reasonOf(status), body, lines);
}

// A CA file for clients of the TLS servers here.
struct Trust {
    ostrel_test::TemporaryDirectory directory;
    std::string caFile = directory.path() + "/ca.pem";
    Trust() { std::ofstream(caFile) << ostrel_test::sharedCertificates().caPem; }
};

const Trust& trust() {
    static const Trust made;
    return made;
}

// ---------------------------------------------------------------------------------------------------------------
// Following a chain: hops counted, the final URL, the limit, and the last response kept when it is exceeded.

struct ChainCase {
    const char* name;
    std::optional<long> limit;  // nullopt: followredirects() never called
    std::vector<int> statuses;  // one redirect per hop, then a 200
    CURLcode expected;
};

void PrintTo(const ChainCase& chain, std::ostream* out) {
    *out << chain.name;
}

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, FollowsUpToTheLimit) {
    const ChainCase& chain = GetParam();
    RecordingServer server;
    const std::size_t hops = chain.statuses.size();
    for (std::size_t hop = 0; hop < hops; ++hop) {
        const std::string next = "/hop" + std::to_string(hop + 1);
        server.reply(redirect(chain.statuses[hop], next, "moved " + std::to_string(hop),
                              {"X-Hop: " + std::to_string(hop), "Content-Type: text/html"}));
    }
    server.reply(httpResponse(200, "OK", "final", {"X-Final: yes", "Content-Type: text/plain"}));
    BoundedClient client;
    if (chain.limit) {
        client.followredirects(*chain.limit);
    }
    const Response response = client.fetch(server.url("/hop0"));

    const long allowed = std::max(chain.limit.value_or(0), 0L);
    const bool following = allowed > 0;
    // The hop whose answer is returned: the final 200, the first redirect when none is followed, or the one
    // redirect more than allowed.
    const std::size_t last = !following ? 0 : std::min(hops, static_cast<std::size_t>(allowed));
    EXPECT_EQ(response.curlStatus, chain.expected) << response.curlError;
    EXPECT_EQ(response.errorKind, tavrin::errorkind(chain.expected));
    EXPECT_EQ(response.redirectCount, static_cast<long>(last));
    EXPECT_EQ(response.effectiveUrl, server.url("/hop" + std::to_string(last)));
    ASSERT_EQ(server.requests().size(), last + 1);  // nothing asked beyond the answer returned
    for (std::size_t hop = 0; hop <= last; ++hop) {
        EXPECT_EQ(requestLine(server.requests()[hop]), "GET /hop" + std::to_string(hop) + " HTTP/1.1") << hop;
    }
    if (last == hops) {
        EXPECT_EQ(response.httpStatus, 200);
        EXPECT_EQ(response.body, "final");
        EXPECT_TRUE(response.ok());
        EXPECT_EQ(response.headers.values("Content-Type"), std::vector<std::string>{"text/plain"});
        EXPECT_FALSE(response.headers.has("X-Hop"));
        EXPECT_FALSE(response.headers.has("Location"));
    } else {
        // The redirect not followed, whole: status, headers and body.
        EXPECT_EQ(response.httpStatus, chain.statuses[last]);
        EXPECT_EQ(response.body, "moved " + std::to_string(last));
        EXPECT_EQ(response.headers.values("Location"), std::vector<std::string>{"/hop" + std::to_string(last + 1)});
        EXPECT_EQ(response.headers.values("X-Hop"), std::vector<std::string>{std::to_string(last)});
        EXPECT_FALSE(response.ok());
    }
}

const ChainCase chainCases[] = {
    {"OffByDefault", std::nullopt, {302}, CURLE_OK},
    {"ZeroFollowsNone", 0, {301}, CURLE_OK},
    {"NegativeFollowsNone", -1, {307}, CURLE_OK},
    {"NoRedirectAtAll", 3, {}, CURLE_OK},
    {"OneOfOne", 1, {302}, CURLE_OK},
    {"EveryStatusInOneChain", 5, {301, 302, 303, 307, 308}, CURLE_OK},
    {"FewerThanAllowed", 10, {308, 302}, CURLE_OK},
    {"OneOverTheLimit", 2, {302, 307, 301}, CURLE_TOO_MANY_REDIRECTS},
    {"LimitOfOneAgainstFour", 1, {308, 308, 308, 308}, CURLE_TOO_MANY_REDIRECTS},
};
INSTANTIATE_TEST_SUITE_P(Redirects, Chain, ::testing::ValuesIn(chainCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The fields of a hop left behind never reach the final response's Headers, even where both carry the same
// names.
TEST(Redirects, HeadersHoldOnlyTheFinalResponse) {
    RecordingServer server;
    server.reply(
        redirect(302, "/b", "first hop body",
                 {"Set-Cookie: hop=1", "Cache-Control: no-store", "X-Seen: first", "Content-Type: text/html"}));
    server.reply(redirect(307, "/c", "", {"X-Seen: second"}));
    server.reply(httpResponse(200, "OK", "{}", {"Content-Type: application/json", "X-Seen: final"}));
    BoundedClient client;
    const Response response = client.followredirects(5).fetch(server.url("/a"));
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.redirectCount, 2);
    EXPECT_EQ(response.body, "{}");
    std::vector<std::string> names;
    for (const tavrin::Headers::Field& field : response.headers) {
        names.push_back(std::string(field.name) + ": " + std::string(field.value));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: application/json", "X-Seen: final", "Content-Length: 2",
                                               "Connection: close"}));
}

// The original document form follows too: the final body, the final status, and the final response's fields in
// responseHeader.
TEST(Redirects, GetReturnsTheFinalBody) {
    RecordingServer server;
    server.reply(redirect(301, "/two", "not this"));
    server.reply(redirect(302, "/three", "nor this"));
    server.reply(httpResponse(200, "OK", "the document", {"X-Final: yes"}));
    BoundedClient client;
    EXPECT_EQ(client.followredirects(2).get(server.url("/one")), "the document");
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(client.curlError, "");
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(client.responseHeader["X-Final"], "yes\r\n");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Redirects, GetWithoutFollowingReturnsTheRedirect) {
    RecordingServer server;
    server.reply(redirect(302, "/elsewhere", "see elsewhere"));
    BoundedClient client;
    EXPECT_EQ(client.get(server.url("/here")), "see elsewhere");
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    EXPECT_EQ(client.httpStatus, 302);
    EXPECT_EQ(client.responseHeader["Location"], "/elsewhere\r\n");
    EXPECT_EQ(server.requests().size(), 1u);
}

// One more than allowed: get() fails, returns that redirect's body, and keeps the earlier status.
TEST(Redirects, GetOverTheLimitFails) {
    RecordingServer server;
    server.reply(httpResponse(200, "OK", "earlier"));
    server.reply(redirect(302, "/b", "first"));
    server.reply(redirect(302, "/c", "second"));
    BoundedClient client;
    client.followredirects(1);
    ASSERT_EQ(client.get(server.url("/earlier")), "earlier");
    EXPECT_EQ(client.get(server.url("/a")), "second");
    EXPECT_EQ(client.curlStatus, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_NE(client.curlError, "");
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(server.requests().size(), 3u);
}

// A 3xx the client cannot follow is the final response: its body is the caller's, as for any other status.
struct UnfollowableCase {
    const char* name;
    std::vector<std::string> lines;
};

void PrintTo(const UnfollowableCase& unfollowable, std::ostream* out) {
    *out << unfollowable.name;
}

class Unfollowable : public ::testing::TestWithParam<UnfollowableCase> {};

TEST_P(Unfollowable, IsReturnedWithItsBody) {
    RecordingServer server;
    server.reply(httpResponse(302, "Found", "nowhere to go", GetParam().lines));
    BoundedClient client;
    const Response response = client.followredirects(3).fetch(server.url("/a"));
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 302);
    EXPECT_EQ(response.redirectCount, 0);
    EXPECT_EQ(response.body, "nowhere to go");
    EXPECT_EQ(server.requests().size(), 1u);
}

const UnfollowableCase unfollowableCases[] = {
    {"NoLocation", {}},
    {"EmptyLocation", {"Location:"}},
    {"BlankLocation", {"Location:   "}},
};
INSTANTIATE_TEST_SUITE_P(Redirects, Unfollowable, ::testing::ValuesIn(unfollowableCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Where a Location leads: relative ones resolved against the URL of the hop that sent them.

struct RelativeCase {
    const char* name;
    const char* from;      // the path asked for
    std::string location;  // "{port}" stands for the server's
    const char* reached;   // the path of the second request
};

void PrintTo(const RelativeCase& relative, std::ostream* out) {
    *out << relative.name;
}

class Relative : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(Relative, ResolvesAgainstTheCurrentUrl) {
    const RelativeCase& relative = GetParam();
    RecordingServer server;
    std::string location = relative.location;
    if (const std::size_t at = location.find("{port}"); at != std::string::npos) {
        location.replace(at, 6, std::to_string(server.port()));
    }
    server.reply(redirect(302, location));
    server.reply(httpResponse(200, "OK", "there"));
    BoundedClient client;
    const Response response = client.followredirects(1).fetch(server.url(relative.from));
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "there");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(requestLine(server.requests()[1]), std::string("GET ") + relative.reached + " HTTP/1.1");
    EXPECT_EQ(response.effectiveUrl, server.url(relative.reached));
}

const RelativeCase relativeCases[] = {
    {"AbsolutePath", "/a/b/c", "/x/y", "/x/y"},
    {"SiblingPath", "/a/b/c", "d", "/a/b/d"},
    {"ParentPath", "/a/b/c", "../d", "/a/d"},
    {"QueryOnly", "/a/b/c", "?page=2", "/a/b/c?page=2"},
    {"QueryReplaced", "/a/b?old=1", "c?new=2", "/a/c?new=2"},
    {"SchemeRelative", "/a", "//127.0.0.1:{port}/elsewhere", "/elsewhere"},
    {"FullUrl", "/a", "http://127.0.0.1:{port}/full", "/full"},
    {"UpperCaseScheme", "/a", "HTTP://127.0.0.1:{port}/upper", "/upper"},
};
INSTANTIATE_TEST_SUITE_P(Redirects, Relative, ::testing::ValuesIn(relativeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Nothing but http and https, at every hop: the client never connects to the other scheme's server.
class OtherScheme : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherScheme, IsRefused) {
    CountingServer target;
    std::string location = GetParam();
    if (const std::size_t at = location.find("{port}"); at != std::string::npos) {
        location.replace(at, 6, std::to_string(target.port()));
    }
    RecordingServer server;
    server.reply(redirect(302, location));
    server.reply(redirect(302, location));
    BoundedClient client;
    client.followredirects(3);
    const Response response = client.fetch(server.url("/a"));
    EXPECT_EQ(response.curlStatus, CURLE_UNSUPPORTED_PROTOCOL) << location;
    EXPECT_NE(response.errorKind, tavrin::error_kind::none);
    EXPECT_NE(response.curlError, "");
    EXPECT_EQ(response.redirectCount, 0);

    client.get(server.url("/b"));
    EXPECT_EQ(client.curlStatus, CURLE_UNSUPPORTED_PROTOCOL) << location;
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(target.counts().connections, 0u);
}

INSTANTIATE_TEST_SUITE_P(Redirects, OtherScheme,
                         ::testing::Values("ftp://127.0.0.1:{port}/file", "FTP://127.0.0.1:{port}/file",
                                           "file:///etc/hostname", "file:/etc/hostname", "dict://127.0.0.1:{port}/d",
                                           "gopher://127.0.0.1:{port}/"),
                         [](const auto& row) { return "Case" + std::to_string(row.index); });

// ---------------------------------------------------------------------------------------------------------------
// What the second request carries, per status and method.

struct MethodCase {
    int status;
    const char* method;
    const char* followedWith;
    bool bodyKept;
};

void PrintTo(const MethodCase& rule, std::ostream* out) {
    *out << rule.status << " after " << rule.method;
}

class MethodRule : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodRule, DecidesTheSecondRequest) {
    const MethodCase& rule = GetParam();
    const std::string payload("name=value&nul=\0&end", 20);
    const std::string type = "application/x-www-form-urlencoded";
    const bool head = std::string(rule.method) == "HEAD";
    RecordingServer server;
    server.reply(redirect(rule.status, "/second", "redirected"));
    server.reply(httpResponse(200, "OK", "done"));
    BoundedClient client;
    client.followredirects(1);
    const Response response = head ? client.head(server.url("/first"))
                                   : client.request(rule.method, server.url("/first"), payload, type);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.redirectCount, 1);
    EXPECT_EQ(response.body, head ? "" : "done");
    ASSERT_EQ(server.requests().size(), 2u);

    const std::string first = server.requests()[0];
    EXPECT_EQ(requestLine(first), std::string(rule.method) + " /first HTTP/1.1");
    if (!head) {
        EXPECT_EQ(bodyOf(first), payload);
        EXPECT_EQ(fieldOf(first, "Content-Length"), std::to_string(payload.size()));
        EXPECT_EQ(fieldOf(first, "Content-Type"), type);
    }

    const std::string second = server.requests()[1];
    EXPECT_EQ(requestLine(second), std::string(rule.followedWith) + " /second HTTP/1.1");
    if (rule.bodyKept) {
        EXPECT_EQ(bodyOf(second), payload);
        EXPECT_EQ(fieldOf(second, "Content-Length"), std::to_string(payload.size()));
        EXPECT_EQ(fieldOf(second, "Content-Type"), type);
    } else {
        EXPECT_EQ(bodyOf(second), "");
        EXPECT_EQ(fieldOf(second, "Content-Length"), std::nullopt);
        EXPECT_EQ(fieldOf(second, "Content-Type"), std::nullopt);
        EXPECT_EQ(fieldOf(second, "Transfer-Encoding"), std::nullopt);
    }
}

const MethodCase methodCases[] = {
    {301, "POST", "GET", false},   {302, "POST", "GET", false},     {303, "POST", "GET", false},
    {307, "POST", "POST", true},   {308, "POST", "POST", true},     {301, "PUT", "PUT", true},
    {302, "PUT", "PUT", true},     {303, "PUT", "GET", false},      {307, "PUT", "PUT", true},
    {308, "PUT", "PUT", true},     {301, "PATCH", "PATCH", true},   {303, "PATCH", "GET", false},
    {303, "DELETE", "GET", false}, {307, "DELETE", "DELETE", true}, {303, "HEAD", "HEAD", false},
    {302, "HEAD", "HEAD", false},
};
INSTANTIATE_TEST_SUITE_P(Redirects, MethodRule, ::testing::ValuesIn(methodCases),
                         [](const auto& row) { return std::to_string(row.param.status) + "After" + row.param.method; });

// ---------------------------------------------------------------------------------------------------------------
// Credentials the caller added go to the origin asked for and nowhere else.

// A name the private /etc/hosts maps to 127.0.0.1, so that one server answers under two host names.
constexpr char otherName[] = "ostrel-other-origin.test";

enum class Hop {
    samePathRelative,       // Location "/next" on the same server
    sameOriginAbsolute,     // the same scheme, host and port, spelled out
    sameOriginUpperCase,    // HTTP://127.0.0.1:port: scheme and host compare without case
    sameHostNameRelative,   // asked by host name, a relative Location
    sameHostNameUpperCase,  // asked by host name, the Location spells it in capitals
    otherPort,              // another server on 127.0.0.1
    otherSchemeUp,          // http to https on the same host and port
    otherSchemeDown,        // https to http on the same host and port
    otherHostName,          // 127.0.0.1 to the name mapped to it, the same port
    otherHostAddress,       // the name to 127.0.0.1, the same port
    askedWithoutScheme,     // a URL without "http://" (libcurl guesses it) redirected to another port
};

struct CredentialCase {
    const char* name;
    Hop hop;
    bool sent;
};

void PrintTo(const CredentialCase& credential, std::ostream* out) {
    *out << credential.name;
}

bool needsHostName(Hop hop) {
    return hop == Hop::sameHostNameRelative || hop == Hop::sameHostNameUpperCase || hop == Hop::otherHostName ||
           hop == Hop::otherHostAddress;
}

// Runs the redirect of one case; returns the request that reached the second hop, or why the case failed.
std::string secondRequest(Hop hop) {
    const ostrel_test::Certificates* tls = &ostrel_test::sharedCertificates();
    RecordingServer server(tls);
    RecordingServer other;
    const std::string port = std::to_string(server.port());
    const std::string byName = "http://" + std::string(otherName) + ":" + port;
    std::string asked = server.url("/first");
    std::string location;
    bool firstOverTls = false;
    bool secondOverTls = false;
    RecordingServer* second = &server;
    switch (hop) {
    case Hop::samePathRelative: location = "/next"; break;
    case Hop::sameOriginAbsolute: location = server.url("/next"); break;
    case Hop::sameOriginUpperCase: location = "HTTP://127.0.0.1:" + port + "/next"; break;
    case Hop::sameHostNameRelative:
        asked = byName + "/first";
        location = "/next";
        break;
    case Hop::sameHostNameUpperCase:
        asked = byName + "/first";
        location = "http://OSTREL-Other-Origin.TEST:" + port + "/next";
        break;
    case Hop::otherPort:
        location = other.url("/next");
        second = &other;
        break;
    case Hop::otherSchemeUp:
        location = server.url("/next", true);
        secondOverTls = true;
        break;
    case Hop::otherSchemeDown:
        asked = server.url("/first", true);
        firstOverTls = true;
        location = server.url("/next");
        break;
    case Hop::otherHostName: location = byName + "/next"; break;
    case Hop::otherHostAddress:
        asked = byName + "/first";
        location = server.url("/next");
        break;
    case Hop::askedWithoutScheme:
        asked = "127.0.0.1:" + port + "/first";
        location = other.url("/next");
        second = &other;
        break;
    }
    server.reply(redirect(302, location), firstOverTls);
    second->reply(httpResponse(200, "OK", "reached"), secondOverTls);

    BoundedClient client;
    client.cainfo(trust().caFile).followredirects(1);
    client.header("Authorization", "Bearer t0ken").header("cookie", "session=s3cret");
    client.header("Proxy-Authorization", "Basic cHJveHk6cHc=").header("X-Trace", "trace-1");
    const Response response = client.fetch(asked);
    if (response.curlStatus != CURLE_OK || response.body != "reached" || response.redirectCount != 1) {
        return "the redirect was not followed: " + std::to_string(response.curlStatus) + " " + response.curlError;
    }
    const std::vector<std::string> firstRequests = server.requests();
    const std::vector<std::string> secondRequests = second->requests();
    const std::size_t secondAt = second == &server ? 1 : 0;
    if (firstRequests.empty() || secondRequests.size() <= secondAt) {
        return "the servers kept " + std::to_string(firstRequests.size()) + " and " +
               std::to_string(secondRequests.size()) + " requests";
    }
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization", "X-Trace"}) {
        if (!fieldOf(firstRequests[0], name)) {
            return std::string("the first request lacks ") + name;
        }
    }
    return secondRequests[secondAt];
}

class Credentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, GoOnlyToTheOriginAskedFor) {
    const CredentialCase& credential = GetParam();
    std::string request;
    if (needsHostName(credential.hop)) {
        trust();  // made here: the child ends with _exit, which would leave its directory behind
        ostrel_test::TemporaryDirectory directory;
        const std::string hosts = directory.path() + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << otherName << "\n";
        const std::optional<std::string> inChild = ostrel_test::inPrivateMounts([&]() -> std::string {
            if (!ostrel_test::bindMount(hosts, "/etc/hosts")) {
                return "cannot bind-mount over /etc/hosts";
            }
            return secondRequest(credential.hop);
        });
        if (!inChild) {
            GTEST_SKIP() << "this system does not allow a private mount namespace";
        }
        request = *inChild;
    } else {
        request = secondRequest(credential.hop);
    }
    ASSERT_EQ(request.find("/next HTTP/1.1"), request.find(' ') + 1) << request;
    EXPECT_EQ(fieldOf(request, "X-Trace"), "trace-1") << request;
    const auto expected = [&](const char* value) {
        return credential.sent ? std::optional<std::string>(value) : std::nullopt;
    };
    EXPECT_EQ(fieldOf(request, "Authorization"), expected("Bearer t0ken")) << request;
    EXPECT_EQ(fieldOf(request, "Cookie"), expected("session=s3cret")) << request;
    EXPECT_EQ(fieldOf(request, "Proxy-Authorization"), expected("Basic cHJveHk6cHc=")) << request;
}

const CredentialCase credentialCases[] = {
    {"SamePathRelative", Hop::samePathRelative, true},
    {"SameOriginAbsolute", Hop::sameOriginAbsolute, true},
    {"SameOriginUpperCase", Hop::sameOriginUpperCase, true},
    {"SameHostNameRelative", Hop::sameHostNameRelative, true},
    {"SameHostNameUpperCase", Hop::sameHostNameUpperCase, true},
    {"OtherPort", Hop::otherPort, false},
    {"HttpToHttpsSamePort", Hop::otherSchemeUp, false},
    {"HttpsToHttpSamePort", Hop::otherSchemeDown, false},
    {"OtherHostName", Hop::otherHostName, false},
    {"HostNameToAddress", Hop::otherHostAddress, false},
    {"AskedWithoutSchemeOtherPort", Hop::askedWithoutScheme, false},
};
INSTANTIATE_TEST_SUITE_P(Redirects, Credentials, ::testing::ValuesIn(credentialCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Time limits. Each case sets the limit one way with a long and the other with std::chrono, against servers that
// behave the same, and both must end alike.

struct LimitCase {
    const char* name;
    std::function<void(Curl&)> withLong;
    std::function<void(Curl&)> withChrono;
    std::function<Script()> script;
    CURLcode expected;
    bool overTls = false;  // asked over https, of a server that never answers the handshake
};

void PrintTo(const LimitCase& limit, std::ostream* out) {
    *out << limit.name;
}

// The head of a 200 whose body is announced as length bytes, then those bytes one at a time, this far apart.
Script trickle(std::size_t length, std::chrono::milliseconds apart) {
    Script script;
    script.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n");
    for (std::size_t sent = 0; sent < length; ++sent) {
        script.pause(apart).send("x");
    }
    return script;
}

struct Ending {
    CURLcode code;
    long status;
    std::string body;
    std::chrono::steady_clock::duration took;
};

Ending endingOf(const LimitCase& limit, const std::function<void(Curl&)>& configure) {
    ScriptedServer server({limit.script()});
    Curl client;
    configure(client);
    // https to a server that speaks no TLS: the handshake never gets an answer.
    const std::string url = limit.overTls ? "https://127.0.0.1:" + std::to_string(server.port()) + "/limited"
                                          : server.url("/limited");
    const auto started = std::chrono::steady_clock::now();
    const Response response = client.fetch(url);
    return {response.curlStatus, response.httpStatus, response.body, std::chrono::steady_clock::now() - started};
}

class Limit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limit, EndsTheTransferEitherWayItIsSet) {
    const LimitCase& limit = GetParam();
    const Ending byLong = endingOf(limit, limit.withLong);
    const Ending byChrono = endingOf(limit, limit.withChrono);
    EXPECT_EQ(byLong.code, limit.expected);
    EXPECT_EQ(byChrono.code, limit.expected);
    EXPECT_EQ(byLong.status, byChrono.status);
    if (limit.expected == CURLE_OK) {
        EXPECT_EQ(byLong.body, byChrono.body);
    } else {
        EXPECT_LT(byLong.took, returnedByLimit);
        EXPECT_LT(byChrono.took, returnedByLimit);
    }
}

const LimitCase limitCases[] = {
    // The whole transfer: a server that answers part and then nothing.
    {"WholeTransfer", [](Curl& c) { c.timeout(1500); }, [](Curl& c) { c.timeout(1500ms); },
     [] { return Script().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart").holdOpen(20s); },
     CURLE_OPERATION_TIMEDOUT},
    {"WholeTransferOff", [](Curl& c) { c.timeout(0); }, [](Curl& c) { c.timeout(0ms); },
     [] { return Script().pause(500ms).send(httpResponse(200, "OK", "late")); }, CURLE_OK},
    // The connect phase: a server that takes the connection and never finishes the TLS handshake.
    {"ConnectTlsHandshake", [](Curl& c) { c.connecttimeout(1500).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.connecttimeout(1500ms).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return Script().holdOpen(20s); }, CURLE_OPERATION_TIMEDOUT, true},
    // Only the connect phase: an answer slower than the connect limit, on a connection made at once. The limit is
    // wide for a connect over loopback: a loaded machine and valgrind take a while to get there too.
    {"ConnectLimitLeavesTheAnswerAlone", [](Curl& c) { c.connecttimeout(2500).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.connecttimeout(2500ms).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return Script().pause(3000ms).send(httpResponse(200, "OK", "slow answer")); }, CURLE_OK},
    // The stall limit: a byte every half second against 100 bytes a second, and a server that falls silent.
    {"StallTrickle", [](Curl& c) { c.stalllimit(100, 2).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.stalllimit(100, 2s).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return trickle(40, 500ms); }, CURLE_OPERATION_TIMEDOUT},
    {"StallSilent", [](Curl& c) { c.stalllimit(1, 2).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.stalllimit(1, 2s).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return Script().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n").holdOpen(20s); },
     CURLE_OPERATION_TIMEDOUT},
    // A healthy transfer is never a stall, and a stall limit with a zero in it is off.
    {"StallFastTransfer", [](Curl& c) { c.stalllimit(100, 2).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.stalllimit(100, 2s).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] {
         return Script()
             .send("HTTP/1.1 200 OK\r\nContent-Length: 262144\r\nConnection: close\r\n\r\n")
             .sendRepeated("0123456789abcdef", 262144);
     },
     CURLE_OK},
    {"StallOffWithZeroSeconds", [](Curl& c) { c.stalllimit(1000, 0).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.stalllimit(1000, 0s).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return trickle(3, 700ms); }, CURLE_OK},
    {"StallOffWithZeroBytes", [](Curl& c) { c.stalllimit(0, 1).timeout(ostrel_test::getLimitMs); },
     [](Curl& c) { c.stalllimit(0, 1s).timeout(std::chrono::milliseconds(ostrel_test::getLimitMs)); },
     [] { return trickle(3, 700ms); }, CURLE_OK},
    // Negative values are off too, never handed to libcurl (which refuses them).
    {"StallOffWhenNegative", [](Curl& c) { c.stalllimit(-1, 1).stalllimit(1000, -1); },
     [](Curl& c) { c.stalllimit(-1, 1s).stalllimit(1000, -1s); }, [] { return trickle(3, 700ms); }, CURLE_OK},
    {"NegativeLimitsAreOff", [](Curl& c) { c.connecttimeout(-1).timeout(-1); },
     [](Curl& c) { c.connecttimeout(-1ms).timeout(-1ms); }, [] { return Script(httpResponse(200, "OK", "unlimited")); },
     CURLE_OK},
};
INSTANTIATE_TEST_SUITE_P(TimeLimits, Limit, ::testing::ValuesIn(limitCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The whole limit is the caller's bound on the call, redirects followed included: hops that each stay under it but
// together pass it end the call at the limit, counted from the call's start, not from the hop before. Each hop
// but the last redirects to the next after its delay; the delays before the last hop sum to more than the
// limit, so a request for the last hop shows a call that ran past its limit, however slow the machine.

struct HopsCase {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;  // each hop's, before it answers
    std::size_t mostRequests;                       // the hops the limit lets be asked for
};

void PrintTo(const HopsCase& hops, std::ostream* out) {
    *out << hops.name;
}

class WholeLimit : public ::testing::TestWithParam<HopsCase> {};

TEST_P(WholeLimit, CoversEveryHop) {
    constexpr long limitMs = 2000;
    const std::vector<std::chrono::milliseconds>& delays = GetParam().delays;
    std::vector<Script> scripts;
    for (std::size_t hop = 0; hop < delays.size(); ++hop) {
        const bool last = hop + 1 == delays.size();
        scripts.push_back(
            Script()
                .pause(delays[hop])
                .send(last ? httpResponse(200, "OK", "too late") : redirect(302, "/hop" + std::to_string(hop + 1))));
    }
    ScriptedServer server(scripts);  // one connection a hop, in order
    Curl client;
    client.timeout(limitMs).followredirects(static_cast<long>(delays.size()));
    const auto started = std::chrono::steady_clock::now();
    const Response response = client.fetch(server.url("/hop0"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, returnedByLimit);
    EXPECT_EQ(response.curlStatus, CURLE_OPERATION_TIMEDOUT)
        << "status " << response.httpStatus << " after " << response.redirectCount << " redirect(s), "
        << std::chrono::duration_cast<std::chrono::milliseconds>(response.times.total).count() << " ms in all";
    EXPECT_LE(server.requests().size(), GetParam().mostRequests) << "a hop was asked for after the limit had passed";
}

const HopsCase hopsCases[] = {
    {"TwoSlowHops", {1500ms, 1500ms}, 2},
    // Each slow hop stays under the limit, and so does each pair of neighbours.
    {"SlowHopsWithQuickOnesBetween", {1200ms, 0ms, 1200ms, 0ms}, 3},
};
INSTANTIATE_TEST_SUITE_P(TimeLimits, WholeLimit, ::testing::ValuesIn(hopsCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An address the private network drops: its route leads out through lo, and what comes back in is addressed to
// no local address while forwarding is off, so a SYN is never answered (neither refused nor unreachable).
constexpr char blackHole[] = "192.0.2.1";

std::string enterBlackHoleNetwork() {
    if (std::string why = ostrel_test::enterNamespaces(CLONE_NEWNET); !why.empty()) {
        return why;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    done = done && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.0", &destination->sin_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xffffff00U);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    done = done && ::ioctl(control, SIOCADDRT, &route) == 0;
    const std::string error = done ? "" : std::string("bringing lo up and routing through it: ") + std::strerror(errno);
    ::close(control);
    return error;
}

// The connect limit against a connection that is never accepted; the whole limit, far longer, stays out of it.
TEST(TimeLimits, ConnectLimitEndsAConnectNeverAnswered) {
    const std::vector<std::pair<const char*, std::function<void(Curl&)>>> forms = {
        {"long", [](Curl& c) { c.connecttimeout(1500); }},
        {"chrono", [](Curl& c) { c.connecttimeout(1500ms); }},
    };
    std::string whyNot;
    const std::optional<std::string> report = ostrel_test::inForkedChild(
        enterBlackHoleNetwork,
        [&] {
            std::string outcome;
            for (const auto& [form, configure] : forms) {
                Curl client;
                client.timeout(ostrel_test::getLimitMs);
                configure(client);
                const auto started = std::chrono::steady_clock::now();
                const Response response = client.fetch("http://" + std::string(blackHole) + ":8080/");
                const bool inTime = std::chrono::steady_clock::now() - started < returnedByLimit;
                client.get("http://" + std::string(blackHole) + ":8080/");
                outcome += std::string(form) + ": " + std::to_string(response.curlStatus) + " " +
                           std::to_string(static_cast<int>(response.errorKind)) + (inTime ? " in time" : " late") +
                           ", get " + std::to_string(client.curlStatus) + "\n";
            }
            return outcome;
        },
        std::chrono::seconds(120), &whyNot);
    if (!report) {
        GTEST_SKIP() << "no private network here: " << whyNot;
    }
    std::string expected;
    for (const char* form : {"long", "chrono"}) {
        expected += std::string(form) + ": " + std::to_string(CURLE_OPERATION_TIMEDOUT) + " " +
                    std::to_string(static_cast<int>(tavrin::error_kind::timeout)) + " in time, get " +
                    std::to_string(CURLE_OPERATION_TIMEDOUT) + "\n";
    }
    EXPECT_EQ(*report, expected);
}

// Without a connect limit of its own the black hole holds the connect until the whole limit: the address really
// is silent, so the case above shows the connect limit at work rather than a refusal.
TEST(TimeLimits, BlackHoleHoldsAConnectUntilTheWholeLimit) {
    std::string whyNot;
    const std::optional<std::string> report = ostrel_test::inForkedChild(
        enterBlackHoleNetwork,
        [] {
            Curl client;
            client.timeout(1500);
            return std::to_string(client.fetch("http://" + std::string(blackHole) + ":8080/").curlStatus);
        },
        std::chrono::seconds(120), &whyNot);
    if (!report) {
        GTEST_SKIP() << "no private network here: " << whyNot;
    }
    EXPECT_EQ(*report, std::to_string(CURLE_OPERATION_TIMEDOUT));
}

}  // namespace
