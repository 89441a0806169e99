// SPDX-License-Identifier: MIT
// Connections, TLS handshakes and resumed sessions, counted at a loopback server: each get on its own by
// default, kept connections with keepalive().
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "ostrel.h"
#include "private_mounts.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::CountingServer;
using tavrin::Curl;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

using ostrel_test::getLimitMs;
constexpr auto waitLimit = 10s;

// A server certificate from a test CA, and that CA in a file for cainfo().
struct Trust {
    ostrel_test::CertificateAuthority ca{"ostrel keep-alive test CA"};
    ostrel_test::CertificateAuthority other{"ostrel keep-alive other CA"};
    ostrel_test::Certificates server = ca.issue();
    ostrel_test::TemporaryDirectory directory;
    std::string caFile = directory.path() + "/ca.pem";
    std::string otherCaFile = directory.path() + "/other.pem";
    Trust() {
        std::ofstream(caFile) << ca.pem();
        std::ofstream(otherCaFile) << other.pem();
    }
};

const Trust& trust() {
    static const Trust made;
    return made;
}

CountingServer::Options serverOptions(bool tls, std::chrono::milliseconds idleClose = 0ms) {
    CountingServer::Options options;
    options.tls = tls ? &trust().server : nullptr;
    options.idleClose = idleClose;
    return options;
}

Curl client(bool keep) {
    Curl made;
    made.cainfo(trust().caFile).timeout(getLimitMs).keepalive(keep);
    return made;
}

std::string served(std::size_t connection, std::size_t request) {
    return "connection " + std::to_string(connection) + " request " + std::to_string(request);
}

class OverEither : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(KeepAlive, OverEither, ::testing::Values(false, true),
                         [](const auto& testCase) { return std::string(testCase.param ? "Https" : "Http"); });

// ---------------------------------------------------------------------------------------------------------------
// Off, the default: every get its own connection and full handshake, and no connection outlives its get.

TEST_P(OverEither, OffEveryGetOpensAndClosesItsOwnConnection) {
    CountingServer server(serverOptions(tls()));
    Curl fresh = client(false);
    Curl defaulted;  // off without being asked
    defaulted.cainfo(trust().caFile).timeout(getLimitMs);
    std::size_t connection = 0;
    for (Curl* each : {&fresh, &defaulted}) {
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(each->get(server.url()), served(++connection, 1));
            EXPECT_EQ(each->curlStatus, CURLE_OK) << each->curlError;
            // The client ends the connection itself, before the get returns or just after.
            EXPECT_TRUE(
                server.waitFor([&](const auto& counts) { return counts.closedByClient == connection; }, waitLimit))
                << "connection " << connection << " outlived its get";
        }
    }
    const CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.connections, 6u);
    EXPECT_EQ(counts.requests, 6u);
    EXPECT_EQ(counts.open, 0u);
    EXPECT_EQ(counts.handshakes, tls() ? 6u : 0u);
    EXPECT_EQ(counts.resumed, 0u) << "a TLS session was resumed";
}

// With keep-alive off each get looks the name up afresh: a changed address is used by the next get. A private
// mount namespace lays a hosts file of our own over /etc/hosts, which the system's resolver reads at each lookup.
TEST(KeepAliveOff, EveryGetLooksTheNameUpAgain) {
    ostrel_test::TemporaryDirectory directory;
    const std::string hosts = directory.path() + "/hosts";
    const auto pointAt = [&](const std::string& address) {
        std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost\n" << address << " ostrel-renamed.test\n";
    };
    pointAt("127.0.0.1");
    trust();  // made here, so that its files belong to this process and are removed with it, not left by the child
    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(hosts, "/etc/hosts")) {
            return "cannot bind-mount over /etc/hosts";
        }
        CountingServer::Options options;
        options.banner = "first ";
        CountingServer first(options);
        options.banner = "second ";
        options.address = "127.0.0.2";
        options.port = first.port();
        CountingServer second(options);
        Curl fresh = client(false);
        const std::string url = "http://ostrel-renamed.test:" + std::to_string(first.port()) + "/";
        std::string bodies = fresh.get(url) + ", ";
        pointAt("127.0.0.2");
        bodies += fresh.get(url) + ", ";
        pointAt("127.0.0.1");
        bodies += fresh.get(url);
        return bodies;
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    EXPECT_EQ(*report, "first connection 1 request 1, second connection 1 request 1, first connection 2 request 1");
}

// The zero above means something only if this server lets a client resume: libcurl with its session cache on
// does, over connections it is told not to reuse.
TEST(KeepAliveServer, ResumesSessionsForAClientThatAsks) {
    CountingServer server(serverOptions(true));
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    curl_easy_setopt(handle, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, trust().caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, getLimitMs);
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
    }
    curl_easy_cleanup(handle);
    EXPECT_EQ(server.counts().connections, 3u);
    EXPECT_EQ(server.counts().resumed, 2u);
}

// ---------------------------------------------------------------------------------------------------------------
// On: one connection for every get while it lives.

TEST_P(OverEither, OnLaterGetsReuseTheConnection) {
    CountingServer server(serverOptions(tls()));
    Curl kept = client(true);
    for (std::size_t round = 1; round <= 4; ++round) {
        EXPECT_EQ(kept.get(server.url()), served(1, round));
        EXPECT_EQ(kept.curlStatus, CURLE_OK) << kept.curlError;
        EXPECT_EQ(kept.httpStatus, 200);
    }
    const CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.connections, 1u);
    EXPECT_EQ(counts.requests, 4u);
    EXPECT_EQ(counts.handshakes, tls() ? 1u : 0u);
    EXPECT_EQ(counts.open, 1u);
    EXPECT_EQ(counts.closedByClient, 0u);
}

// Connections to different servers are kept side by side.
TEST_P(OverEither, OnOneConnectionKeptPerServer) {
    CountingServer first(serverOptions(tls()));
    CountingServer second(serverOptions(tls()));
    Curl kept = client(true);
    for (std::size_t round = 1; round <= 3; ++round) {
        EXPECT_EQ(kept.get(first.url()), served(1, round));
        EXPECT_EQ(kept.get(second.url()), served(1, round));
    }
    EXPECT_EQ(first.counts().connections, 1u);
    EXPECT_EQ(second.counts().connections, 1u);
}

TEST_P(OverEither, OnServerClosingAnIdleConnectionIsReconnected) {
    CountingServer server(serverOptions(tls(), 100ms));
    Curl kept = client(true);
    EXPECT_EQ(kept.get(server.url()), served(1, 1));
    ASSERT_TRUE(server.waitFor([](const auto& counts) { return counts.open == 0; }, waitLimit));
    EXPECT_EQ(kept.get(server.url()), served(2, 1));
    EXPECT_EQ(kept.curlStatus, CURLE_OK) << kept.curlError;
    EXPECT_EQ(kept.get(server.url()), served(2, 2)) << "the new connection is kept in turn";
    const CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.connections, 2u);
    if (tls()) {
        EXPECT_EQ(counts.handshakes, 2u);
        EXPECT_EQ(counts.resumed, 1u) << "keep-alive reuses TLS sessions too";
    }
}

// The server closes while the client is between gets, without waiting to be idle long: a get that meets a closed
// kept connection still succeeds.
TEST(KeepAliveClosedUnderfoot, EveryGetSucceedsWhateverTheServerClosed) {
    CountingServer server(serverOptions(true, 1ms));
    Curl kept = client(true);
    for (int round = 0; round < 5; ++round) {
        kept.get(server.url());
        EXPECT_EQ(kept.curlStatus, CURLE_OK) << kept.curlError;
        EXPECT_EQ(kept.httpStatus, 200);
    }
    EXPECT_EQ(server.counts().requests, 5u);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings changed between gets apply to the next get, kept connection or not.

struct ChangeCase {
    const char* name;
    std::function<void(Curl&)> before;
    std::function<void(Curl&)> change;
    std::function<void(const std::string& secondHead)> check;
    CURLcode expected = CURLE_OK;
    std::size_t connections = 1;  // after both gets with keep-alive on; 0: whatever libcurl chooses
    const char* secondPath = "/second";
};

void PrintTo(const ChangeCase& change, std::ostream* out) {
    *out << change.name;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each case runs with keep-alive on (one connection kept) and off (each get its own): the handle is kept in both.
class ChangedSettings : public ::testing::TestWithParam<std::tuple<ChangeCase, bool>> {};

TEST_P(ChangedSettings, ApplyToTheNextGet) {
    const ChangeCase& change = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    CountingServer::Options options = serverOptions(true);
    // Longer than the limit that TimeoutRemoved takes away and the one TimeoutShortened sets, which are themselves
    // long enough for a get to connect and send under valgrind on a loaded machine.
    options.slowDelay = 8000ms;
    CountingServer server(options);
    Curl reused = client(keep);
    change.before(reused);
    EXPECT_EQ(reused.get(server.url("/first")), served(1, 1));
    EXPECT_EQ(reused.curlStatus, CURLE_OK) << reused.curlError;
    change.change(reused);
    const std::string body = reused.get(server.url(change.secondPath));
    EXPECT_EQ(reused.curlStatus, change.expected) << reused.curlError;
    const std::size_t connections = keep ? change.connections
                                         : (change.expected == CURLE_BAD_FUNCTION_ARGUMENT ? 1 : 2);
    if (connections != 0) {
        EXPECT_EQ(server.counts().connections, connections);
    }
    const std::vector<std::string> heads = server.requests();
    if (change.expected == CURLE_OK) {
        ASSERT_EQ(heads.size(), 2u);
        change.check(heads[1]);
    } else if (change.expected == CURLE_OPERATION_TIMEDOUT) {
        EXPECT_EQ(heads.size(), 2u);
    } else {
        EXPECT_EQ(heads.size(), 1u) << "nothing may be sent after the refusal";
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

const ChangeCase changeCases[] = {
    {"HeaderReplaced", [](Curl& c) { c.header("X-One", "1"); }, [](Curl& c) { c.clearheader().header("X-Two", "2"); },
     [](const std::string& head) {
         EXPECT_TRUE(holds(head, "\r\nX-Two: 2\r\n")) << head;
         EXPECT_FALSE(holds(head, "X-One")) << head;
     }},
    {"HeadersCleared", [](Curl& c) { c.header("X-One", "1"); }, [](Curl& c) { c.clearheader(); },
     [](const std::string& head) { EXPECT_FALSE(holds(head, "X-One")) << head; }},
    {"HeaderAdded", [](Curl&) {}, [](Curl& c) { c.header("X-Added", "yes"); },
     [](const std::string& head) { EXPECT_TRUE(holds(head, "\r\nX-Added: yes\r\n")) << head; }},
    {"UserAgentSet", [](Curl&) {}, [](Curl& c) { c.useragent("second/2"); },
     [](const std::string& head) { EXPECT_TRUE(holds(head, "\r\nUser-Agent: second/2\r\n")) << head; }},
    {"UserAgentCleared", [](Curl& c) { c.useragent("first/1"); }, [](Curl& c) { c.clearuseragent(); },
     [](const std::string& head) { EXPECT_FALSE(holds(head, "User-Agent")) << head; }},
    {"HttpVersion", [](Curl&) {}, [](Curl& c) { c.httpv(http_version::http1_0); },
     [](const std::string& head) { EXPECT_TRUE(startsWith(head, "GET /second HTTP/1.0\r\n")) << head; }, CURLE_OK, 0},
    {"HttpVersionBackToDefault", [](Curl& c) { c.httpv(http_version::http1_0); },
     [](Curl& c) { c.httpv(http_version::default_version); },
     [](const std::string& head) { EXPECT_TRUE(startsWith(head, "GET /second HTTP/1.1\r\n")) << head; }, CURLE_OK, 0},
    {"KeepAliveAskedAgain", [](Curl&) {}, [](Curl& c) { c.keepalive(true); },
     [](const std::string& head) { EXPECT_TRUE(startsWith(head, "GET /second HTTP/1.1\r\n")) << head; }},
    // A limit taken away is gone: the slow answer is waited for.
    {"TimeoutRemoved", [](Curl& c) { c.timeout(5000); }, [](Curl& c) { c.timeout(0); },
     [](const std::string& head) { EXPECT_TRUE(startsWith(head, "GET /slow HTTP/1.1\r\n")) << head; }, CURLE_OK, 1,
     "/slow"},
    {"TimeoutShortened", [](Curl&) {}, [](Curl& c) { c.timeout(3000); }, nullptr, CURLE_OPERATION_TIMEDOUT, 1, "/slow"},
    // A different trust is a different connection to libcurl: the new CA is checked, and it refuses this server.
    {"AnotherCa", [](Curl&) {}, [](Curl& c) { c.cainfo(trust().otherCaFile); }, nullptr, CURLE_PEER_FAILED_VERIFICATION,
     2},
    {"RefusedHeader", [](Curl&) {}, [](Curl& c) { c.header("X-Bad", "a\nb"); }, nullptr, CURLE_BAD_FUNCTION_ARGUMENT,
     1},
    {"KeepAliveTurnedOff", [](Curl&) {}, [](Curl& c) { c.keepalive(false); },
     [](const std::string& head) { EXPECT_TRUE(startsWith(head, "GET /second HTTP/1.1\r\n")) << head; }, CURLE_OK, 2},
};

INSTANTIATE_TEST_SUITE_P(KeepAlive, ChangedSettings,
                         ::testing::Combine(::testing::ValuesIn(changeCases), ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) ? "_KeptConnection" : "_OwnConnections");
                         });

// Back to the first CA after another one refused: verified again and accepted.
TEST(KeepAliveTrust, ReturningToTheRightCaIsAcceptedAgain) {
    CountingServer server(serverOptions(true));
    Curl kept = client(true);
    EXPECT_EQ(kept.get(server.url()), served(1, 1));
    kept.cainfo(trust().otherCaFile);
    kept.get(server.url());
    EXPECT_EQ(kept.curlStatus, CURLE_PEER_FAILED_VERIFICATION);
    kept.cainfo(trust().caFile);
    kept.get(server.url());
    EXPECT_EQ(kept.curlStatus, CURLE_OK) << kept.curlError;
    EXPECT_EQ(server.counts().requests, 2u);
}

// ---------------------------------------------------------------------------------------------------------------
// What becomes of a kept connection: moved with the client, closed by keepalive(false), by destruction, and by
// the target of a move assignment letting go of its own.

TEST_P(OverEither, TurningItOffClosesTheKeptConnectionAtOnce) {
    CountingServer server(serverOptions(tls()));
    Curl kept = client(true);
    EXPECT_EQ(kept.get(server.url()), served(1, 1));
    EXPECT_EQ(server.counts().open, 1u);
    kept.keepalive(false);
    EXPECT_TRUE(server.waitFor([](const auto& counts) { return counts.closedByClient == 1; }, waitLimit));
    EXPECT_EQ(kept.get(server.url()), served(2, 1));
    EXPECT_TRUE(server.waitFor([](const auto& counts) { return counts.closedByClient == 2; }, waitLimit));
}

TEST_P(OverEither, DestructionClosesTheKeptConnection) {
    CountingServer server(serverOptions(tls()));
    {
        Curl kept = client(true);
        EXPECT_EQ(kept.get(server.url()), served(1, 1));
        EXPECT_EQ(kept.get(server.url()), served(1, 2));
        EXPECT_EQ(server.counts().closedByClient, 0u);
    }
    EXPECT_TRUE(
        server.waitFor([](const auto& counts) { return counts.closedByClient == 1 && counts.open == 0; }, waitLimit));
}

TEST_P(OverEither, MovedClientKeepsItsConnection) {
    CountingServer server(serverOptions(tls()));
    Curl kept = client(true);
    EXPECT_EQ(kept.get(server.url()), served(1, 1));
    Curl moved(std::move(kept));
    EXPECT_EQ(moved.get(server.url()), served(1, 2));
    Curl assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(server.url()), served(1, 3));
    EXPECT_EQ(server.counts().connections, 1u);
    EXPECT_EQ(server.counts().closedByClient, 0u);

    // The sources are left like new clients: keep-alive off, their own connection for each get.
    kept.cainfo(trust().caFile).timeout(getLimitMs);
    EXPECT_EQ(kept.get(server.url()), served(2, 1));
    EXPECT_TRUE(server.waitFor([](const auto& counts) { return counts.closedByClient == 1; }, waitLimit));
    EXPECT_EQ(assigned.get(server.url()), served(1, 4)) << "the moved connection is still kept";
}

TEST_P(OverEither, MoveAssignmentClosesTheTargetsOwnConnection) {
    CountingServer first(serverOptions(tls()));
    CountingServer second(serverOptions(tls()));
    Curl target = client(true);
    Curl source = client(true);
    EXPECT_EQ(target.get(first.url()), served(1, 1));
    EXPECT_EQ(source.get(second.url()), served(1, 1));
    target = std::move(source);
    EXPECT_TRUE(first.waitFor([](const auto& counts) { return counts.closedByClient == 1; }, waitLimit))
        << "the target's own kept connection was not let go";
    EXPECT_EQ(target.get(second.url()), served(1, 2));
    EXPECT_EQ(second.counts().closedByClient, 0u);
}

TEST(KeepAliveMove, SelfMoveAssignmentKeepsEverything) {
    CountingServer server(serverOptions(true));
    Curl kept = client(true);
    EXPECT_EQ(kept.get(server.url()), served(1, 1));
    Curl& alias = kept;
    kept = std::move(alias);
    EXPECT_EQ(kept.get(server.url()), served(1, 2));
    EXPECT_EQ(kept.curlStatus, CURLE_OK) << kept.curlError;
}

}  // namespace
