// SPDX-License-Identifier: MIT
// The process-wide pool of idle handles: what a borrowed handle carries from one client to the next (the parsed CA
// store, and nothing of connections, TLS sessions or DNS answers), how often a CA file is read with it and without
// it, bundle changes seen by the next client whatever the one before did, many threads at once, and fork().
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "open_counter.h"
#include "ostrel.h"
#include "plain_libcurl.h"
#include "private_mounts.h"
#include "processes.h"
#include "scripted_server.h"

using ostrel_test::CertificateAuthority;
using ostrel_test::Certificates;
using ostrel_test::CountingServer;
using tavrin::Curl;
using namespace std::chrono_literals;

using ostrel_test::OpenCounter;

namespace {

// Generous: valgrind makes a handshake slow.
constexpr long getLimitMs = 60000;
constexpr auto waitLimit = 10s;

struct Trust {
    CertificateAuthority ca{"ostrel shared-trust test CA"};
    CertificateAuthority other{"ostrel shared-trust other CA"};
    Certificates server = ca.issue();
    ostrel_test::TemporaryDirectory directory;
    std::string caFile = directory.path() + "/ca.pem";
    Trust() { std::ofstream(caFile) << ca.pem(); }
};

const Trust& trust() {
    static const Trust made;
    return made;
}

CountingServer::Options tlsOptions() {
    CountingServer::Options options;
    options.tls = &trust().server;
    return options;
}

CountingServer::Options serverOptions(bool tls) {
    return tls ? tlsOptions() : CountingServer::Options{};
}

// Pooling asked for explicitly, so that the cases hold in a build where it is off by default too.
Curl client(const std::string& caFile = trust().caFile, bool keep = false) {
    Curl made;
    made.sharedtrust().cainfo(caFile).timeout(getLimitMs).keepalive(keep);
    return made;
}

std::size_t pooled() {
    return tavrin::detail::idleHandleCount();
}

std::string served(std::size_t connection, std::size_t request) {
    return "connection " + std::to_string(connection) + " request " + std::to_string(request);
}

// Takes every idle handle out of the pool (a keep-alive client never gives its handle back), so that a case starts
// from an empty pool whatever ran before it in this process.
void emptyPool() {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    for (std::size_t left = pooled(); left > 0; --left) {
        Curl taker;
        taker.sharedtrust().keepalive().timeout(getLimitMs).get(nowhere);
    }
    ASSERT_EQ(pooled(), 0u);
}

void writeInPlace(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Puts a new file in its place, as package tools do.
void replaceByRename(const std::string& path, const std::string& contents) {
    writeInPlace(path + ".new", contents);
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename onto " + path);
    }
}

// File times advance once per kernel tick; a change is made a tick or more after the last look at the file.
void letTheClockTick() {
    std::this_thread::sleep_for(20ms);
}

// ---------------------------------------------------------------------------------------------------------------
// A borrowed handle carries the CA store alone: the borrower (keep-alive on, so that it would reuse any connection
// it found) opens a connection of its own and makes a full handshake, whatever the client before it did.

struct LenderCase {
    const char* name;
    // What the clients before did at this server; the returned client, if any, is still alive during the borrow.
    std::function<std::unique_ptr<Curl>(const CountingServer&)> lend;
    std::size_t pooledAfter;  // idle handles once the lender is gone
    std::size_t requests;     // the lenders' gets
};

void PrintTo(const LenderCase& lender, std::ostream* out) {
    *out << lender.name;
}

std::unique_ptr<Curl> offTwice(const CountingServer& server) {
    Curl lender = client();
    lender.get(server.url("/lender"));
    lender.get(server.url("/lender"));
    return nullptr;
}

const LenderCase lenderCases[] = {
    {"KeepAliveOff", offTwice, 1, 2},
    {"KeepAliveOn",  // holds connections: gives nothing back
     [](const CountingServer& server) {
         Curl lender = client(trust().caFile, true);
         lender.get(server.url("/lender"));
         lender.get(server.url("/lender"));
         return std::unique_ptr<Curl>();
     },
     0, 2},
    {"KeepAliveTurnedOff",  // its connections closed with its handle; the one after holds none
     [](const CountingServer& server) {
         Curl lender = client(trust().caFile, true);
         lender.get(server.url("/lender"));
         lender.get(server.url("/lender"));
         lender.keepalive(false);
         lender.get(server.url("/lender"));
         return std::unique_ptr<Curl>();
     },
     1, 3},
    {"KeepAliveClientStillOpen",  // one client gave its handle back, another still holds its open connection
     [](const CountingServer& server) {
         auto holder = std::make_unique<Curl>(client(trust().caFile, true));
         holder->get(server.url("/holder"));
         offTwice(server);
         return holder;
     },
     1, 3},
};

class Borrowed : public ::testing::TestWithParam<std::tuple<LenderCase, bool>> {
protected:
    const LenderCase& lender() const { return std::get<0>(GetParam()); }
    bool tls() const { return std::get<1>(GetParam()); }
};

TEST_P(Borrowed, CarriesNoConnectionAndNoSession) {
    emptyPool();
    CountingServer server(serverOptions(tls()));
    const std::unique_ptr<Curl> stillOpen = lender().lend(server);
    ASSERT_EQ(pooled(), lender().pooledAfter);
    const CountingServer::Counts before = server.counts();
    ASSERT_EQ(before.requests, lender().requests);
    // A keep-alive-off client leaves no connection behind, nor one ended with its keep-alive.
    const std::size_t lingering = stillOpen ? 1 : 0;
    EXPECT_TRUE(server.waitFor([&](const auto& counts) { return counts.open == lingering; }, waitLimit))
        << server.counts().open << " connections still open";

    Curl borrower = client(trust().caFile, true);
    EXPECT_EQ(borrower.get(server.url("/borrower")), served(before.connections + 1, 1));
    EXPECT_EQ(borrower.curlStatus, CURLE_OK) << borrower.curlError;
    EXPECT_EQ(pooled(), lender().pooledAfter > 0 ? lender().pooledAfter - 1 : 0) << "the handle was not borrowed";
    // Its own connection it keeps, as any keep-alive client does.
    EXPECT_EQ(borrower.get(server.url("/borrower")), served(before.connections + 1, 2));
    const CountingServer::Counts after = server.counts();
    EXPECT_EQ(after.connections, before.connections + 1);
    EXPECT_EQ(after.handshakes, tls() ? after.connections : 0u);
    EXPECT_EQ(after.resumed, 0u) << "a TLS session was resumed";
}

INSTANTIATE_TEST_SUITE_P(SharedTrust, Borrowed, ::testing::Combine(::testing::ValuesIn(lenderCases), ::testing::Bool()),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) ? "Https" : "Http");
                         });

// No DNS answer crosses from one client to the next: a private mount namespace lays a hosts file of our own over
// /etc/hosts, and the name moves between two clients' gets, the second on the first one's handle.
TEST(SharedTrust, NoDnsAnswerReusedAcrossClients) {
    ostrel_test::TemporaryDirectory directory;
    const std::string hosts = directory.path() + "/hosts";
    const auto pointAt = [&](const std::string& address) {
        std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost\n" << address << " ostrel-pooled.test\n";
    };
    pointAt("127.0.0.1");
    trust();  // made here: the child ends with _exit, which would leave its directory behind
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
        const std::string url = "http://ostrel-pooled.test:" + std::to_string(first.port()) + "/";
        std::string steps;
        const auto step = [&](bool keep) {
            Curl each = client(trust().caFile, keep);
            steps += each.get(url);
            steps += " (pool " + std::to_string(pooled()) + "), ";
        };
        step(false);
        pointAt("127.0.0.2");
        step(false);
        pointAt("127.0.0.1");
        step(true);
        return steps + "pool " + std::to_string(pooled());
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    EXPECT_EQ(*report, "first connection 1 request 1 (pool 0), second connection 1 request 1 (pool 0), "
                       "first connection 2 request 1 (pool 0), pool 0");
}

// A keep-alive client on a borrowed handle keeps as many idle connections as one on a handle of its own, whatever
// the client before it ran (a batch widens its handle's connection cache to its number in flight).
TEST(SharedTrust, BorrowerKeepsAsManyConnectionsAsAFreshClient) {
    constexpr std::size_t serverCount = 8;
    constexpr std::size_t keptByAFreshClient = 5;  // libcurl's own for a lone easy handle, which the client keeps
    // One get at each server in turn; how many of their connections are left open after. libcurl ends the
    // longest idle beyond its limit before a get returns (which one, where gets finish within the same millisecond,
    // is its choice), and the server sees it a moment later.
    const auto leftOpen = [&](Curl& keeper) {
        std::vector<std::unique_ptr<CountingServer>> servers;
        for (std::size_t i = 0; i < serverCount; ++i) {
            servers.push_back(std::make_unique<CountingServer>());
            keeper.get(servers.back()->url());
            EXPECT_EQ(keeper.curlStatus, CURLE_OK) << keeper.curlError;
        }
        const auto closedCount = [&] {
            std::size_t closed = 0;
            for (const auto& server : servers) {
                closed += server->counts().closedByClient;
            }
            return closed;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimit);
        while (closedCount() < serverCount - keptByAFreshClient && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(50ms);  // one more closing would show by now
        return serverCount - closedCount();
    };
    const std::size_t expected = keptByAFreshClient;
    emptyPool();
    Curl own = client(trust().caFile, true);
    own.sharedtrust(false);
    ASSERT_EQ(leftOpen(own), expected) << "on a handle of its own";

    CountingServer server;
    {
        Curl lender = client();
        const std::vector<tavrin::Response> responses = lender.getall({server.url("/a"), server.url("/b")});
        ASSERT_EQ(responses.size(), 2u);
        EXPECT_EQ(responses[0].curlStatus, CURLE_OK) << responses[0].curlError;
    }
    ASSERT_EQ(pooled(), 1u);
    Curl borrower = client(trust().caFile, true);
    EXPECT_EQ(leftOpen(borrower), expected) << "on the handle of a client that ran a batch";
    EXPECT_EQ(pooled(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// How often the CA file is read: once per process where libcurl caches it, whatever the number of clients; once
// per client with sharedtrust(false); once per client alive at the same time beyond what the pool holds.

TEST(SharedTrust, CaFileIsReadOncePerProcessWhereLibcurlCachesIt) {
    const bool cached = ostrel_test::caCacheAvailable();
    emptyPool();
    CountingServer server(tlsOptions());
    ostrel_test::TemporaryDirectory directory;
    const std::string bundle = directory.path() + "/bundle.pem";
    writeInPlace(bundle, trust().ca.pem());
    OpenCounter opens(bundle);
    const auto gets = [&](Curl& each, std::size_t count) {
        std::size_t seen = 0;
        for (std::size_t round = 0; round < count; ++round) {
            each.get(server.url());
            EXPECT_EQ(each.curlStatus, CURLE_OK) << each.curlError;
            seen += opens.take();
        }
        return seen;
    };

    std::size_t shared = 0;
    for (int round = 0; round < 5; ++round) {
        Curl each = client(bundle);
        shared += gets(each, 2);
    }
    EXPECT_EQ(shared, cached ? 1u : 10u) << "five clients one after another, two gets each";
    EXPECT_EQ(pooled(), 1u);

    std::size_t own = 0;
    for (int round = 0; round < 2; ++round) {
        Curl each = client(bundle);
        each.sharedtrust(false);
        own += gets(each, 2);
        EXPECT_EQ(pooled(), 1u) << "an opted-out client took the pooled handle";
    }
    EXPECT_EQ(own, cached ? 2u : 4u) << "two opted-out clients, two gets each";

    {
        // Three at once: one takes the pooled handle, the others read the file for themselves.
        Curl a = client(bundle);
        Curl b = client(bundle);
        Curl c = client(bundle);
        EXPECT_EQ(gets(a, 1) + gets(b, 1) + gets(c, 1), cached ? 2u : 3u) << "three clients at once";
    }
    EXPECT_EQ(pooled(), 3u);
    std::size_t later = 0;
    for (int round = 0; round < 3; ++round) {
        Curl each = client(bundle);
        later += gets(each, 1);
    }
    EXPECT_EQ(later, cached ? 0u : 3u) << "three more one after another";
    EXPECT_EQ(server.counts().resumed, 0u);
}

// A change of the client's own CA file on disk is seen by the next new client on a borrowed handle, whatever the
// lender's last get was. The file first trusts the server's CA, then only another CA, then the server's again.

struct LastGetCase {
    const char* name;
    // What the lender did after one verified get against bundle, its last act; cleartext is a plain http server.
    std::function<void(Curl&, const CountingServer& server, const CountingServer& cleartext,
                       const std::string& otherFile)>
        then;
};

const LastGetCase lastGetCases[] = {
    {"Verified", [](Curl&, const CountingServer&, const CountingServer&, const std::string&) {}},
    {"VerificationOff",  // reads no CA file
     [](Curl& lender, const CountingServer& server, const CountingServer&, const std::string&) {
         lender.sslverifyoff().get(server.url("/lender"));
     }},
    {"CleartextWithAnotherCaFile",  // names another file, which no handshake loads
     [](Curl& lender, const CountingServer&, const CountingServer& cleartext, const std::string& otherFile) {
         lender.cainfo(otherFile).get(cleartext.url());
     }},
};

void PrintTo(const LastGetCase& lastGet, std::ostream* out) {
    *out << lastGet.name;
}

enum class Change { inPlace, byRename };

void PrintTo(Change change, std::ostream* out) {
    *out << (change == Change::inPlace ? "rewritten in place" : "replaced by rename");
}

class BundleChange : public ::testing::TestWithParam<std::tuple<LastGetCase, Change>> {};

TEST_P(BundleChange, SeenByTheNextClient) {
    const LastGetCase& lastGet = std::get<0>(GetParam());
    const auto change = [&](const std::string& path, const std::string& contents) {
        letTheClockTick();
        if (std::get<1>(GetParam()) == Change::inPlace) {
            writeInPlace(path, contents);
        } else {
            replaceByRename(path, contents);
        }
    };
    emptyPool();
    CountingServer server(tlsOptions());
    CountingServer cleartext;
    ostrel_test::TemporaryDirectory directory;
    const std::string bundle = directory.path() + "/bundle.pem";
    const std::string otherFile = directory.path() + "/other.pem";
    writeInPlace(bundle, trust().ca.pem());
    writeInPlace(otherFile, trust().other.pem());
    ostrel_test::PlainOptions twinOptions;
    twinOptions.caFile = bundle.c_str();

    {
        Curl lender = client(bundle);
        lender.get(server.url("/lender"));
        ASSERT_EQ(lender.curlStatus, CURLE_OK) << lender.curlError;
        lastGet.then(lender, server, cleartext, otherFile);
    }
    ASSERT_EQ(pooled(), 1u);
    std::string verdicts;
    const auto nextClient = [&](const char* name) {
        Curl each = client(bundle);
        each.get(server.url("/next"));
        verdicts += std::string(name) + "=" + std::to_string(each.curlStatus) + " (libcurl " +
                    std::to_string(ostrel_test::plainGet(server.url("/twin"), twinOptions).code) + ") ";
        EXPECT_EQ(pooled(), 0u) << name << ": the handle was not borrowed";
    };
    change(bundle, trust().other.pem());
    nextClient("other-ca-only");
    change(bundle, trust().other.pem() + trust().ca.pem());
    nextClient("both");
    const std::string ok = std::to_string(CURLE_OK);
    const std::string refused = std::to_string(CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(verdicts,
              "other-ca-only=" + refused + " (libcurl " + refused + ") both=" + ok + " (libcurl " + ok + ") ");
}

INSTANTIATE_TEST_SUITE_P(SharedTrust, BundleChange,
                         ::testing::Combine(::testing::ValuesIn(lastGetCases),
                                            ::testing::Values(Change::inPlace, Change::byRename)),
                         [](const auto& testCase) {
                             return std::string(std::get<0>(testCase.param).name) +
                                    (std::get<1>(testCase.param) == Change::inPlace ? "RewrittenInPlace"
                                                                                    : "ReplacedByRename");
                         });

// ---------------------------------------------------------------------------------------------------------------
// Who takes and who gives: with one idle handle in the pool, each kind of client's get and end.

struct TakerCase {
    const char* name;
    // Makes a client, runs its gets at url and ends it; afterGets is the pool's count just before the end.
    std::function<void(const std::string& url, std::size_t& afterGets)> run;
    std::size_t afterGets;
    std::size_t afterEnd;
};

void expectOk(const Curl& each) {
    EXPECT_EQ(each.curlStatus, CURLE_OK) << each.curlError;
}

const TakerCase takerCases[] = {
    {"SharedTrustOn",
     [](const std::string& url, std::size_t& afterGets) {
         Curl each = client();
         each.get(url);
         expectOk(each);
         afterGets = pooled();
     },
     0, 1},
    {"SharedTrustOff",
     [](const std::string& url, std::size_t& afterGets) {
         Curl each = client();
         each.sharedtrust(false).get(url);
         expectOk(each);
         each.get(url);
         afterGets = pooled();
     },
     1, 1},
    {"OffAfterItsFirstGet",  // took one, gives nothing back
     [](const std::string& url, std::size_t& afterGets) {
         Curl each = client();
         each.get(url);
         each.sharedtrust(false).get(url);
         expectOk(each);
         afterGets = pooled();
     },
     0, 0},
    {"KeepAlive",  // takes one, and keeps it for its connections
     [](const std::string& url, std::size_t& afterGets) {
         Curl each = client(trust().caFile, true);
         each.get(url);
         expectOk(each);
         afterGets = pooled();
     },
     0, 0},
    {"NoGet",  // takes one at its first get only
     [](const std::string&, std::size_t& afterGets) {
         Curl each = client();
         each.header("X-Test", "1");
         afterGets = pooled();
     },
     1, 1},
    {"MovedToAnother",  // the handle is given back once, by the client that ends holding it
     [](const std::string& url, std::size_t& afterGets) {
         auto first = std::make_unique<Curl>(client());
         first->get(url);
         Curl second(std::move(*first));
         first.reset();
         afterGets = pooled();
         second.get(url);
         expectOk(second);
     },
     0, 1},
};

void PrintTo(const TakerCase& taker, std::ostream* out) {
    *out << taker.name;
}

class Taker : public ::testing::TestWithParam<TakerCase> {};

TEST_P(Taker, TakesAndGivesAsItsSettingSays) {
    emptyPool();
    CountingServer server(tlsOptions());
    client().get(server.url("/seed"));
    ASSERT_EQ(pooled(), 1u);
    std::size_t afterGets = 99;
    GetParam().run(server.url(), afterGets);
    EXPECT_EQ(afterGets, GetParam().afterGets) << "idle handles after its gets";
    EXPECT_EQ(pooled(), GetParam().afterEnd) << "idle handles after its end";
}

INSTANTIATE_TEST_SUITE_P(SharedTrust, Taker, ::testing::ValuesIn(takerCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The pool keeps a few idle handles; clients ending beyond that release theirs.
TEST(SharedTrust, PoolKeepsAtMostFour) {
    emptyPool();
    CountingServer server(tlsOptions());
    for (int round = 0; round < 2; ++round) {
        std::vector<Curl> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(client());
            clients.back().get(server.url());
            expectOk(clients.back());
        }
        EXPECT_EQ(pooled(), 0u) << "round " << round << ": six alive took every idle one";
        clients.clear();
        EXPECT_EQ(pooled(), 4u) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Many threads making and dropping clients at once, each client an https get; some keep-alive (they keep their
// handle) and some opted out (they neither take nor give).
TEST(SharedTrust, ManyThreadsMakeAndDropClients) {
    // libcurl's first-use initialisation is not thread-safe: done once before any thread starts.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    constexpr int threadCount = 8;
    constexpr int clientsEach = 20;
    CountingServer server(tlsOptions());
    std::atomic<int> succeeded{0};
    std::atomic<std::size_t> most{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < clientsEach; ++i) {
                {
                    Curl each = client();
                    if ((t + i) % 5 == 0) {
                        each.keepalive();
                    } else if ((t + i) % 7 == 3) {
                        each.sharedtrust(false);
                    }
                    const std::string body = each.get(server.url("/thread"));
                    if (each.curlStatus == CURLE_OK && each.httpStatus == 200 && body.rfind("connection ", 0) == 0) {
                        ++succeeded;
                    } else {
                        const std::lock_guard<std::mutex> lock(failuresLock);
                        failures.push_back(std::to_string(each.curlStatus) + " " + each.curlError);
                    }
                }
                const std::size_t now = pooled();
                for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), threadCount * clientsEach) << (failures.empty() ? "" : failures.front());
    EXPECT_LE(most.load(), 4u);
    EXPECT_GE(most.load(), 1u) << "no client gave its handle back";
    EXPECT_LE(pooled(), 4u);
    const CountingServer::Counts counts = server.counts();
    EXPECT_EQ(counts.requests, static_cast<std::size_t>(threadCount * clientsEach));
    EXPECT_EQ(counts.resumed, 0u);
    // And afterwards, one at a time, as ever.
    for (int round = 0; round < 3; ++round) {
        Curl each = client();
        each.get(server.url("/after"));
        expectOk(each);
    }
    EXPECT_LE(pooled(), 4u);
}

// ---------------------------------------------------------------------------------------------------------------
// A forked child never uses its parent's idle handles: its first client reads the CA file for itself, on a handle of
// its own, and works; the parent's handles stay as they were and serve the parent.
TEST(SharedTrust, ForkedChildStartsWithAnEmptyPool) {
    const bool cached = ostrel_test::caCacheAvailable();
    emptyPool();
    CountingServer server(tlsOptions());
    {
        Curl a = client();
        Curl b = client();
        a.get(server.url("/parent"));
        b.get(server.url("/parent"));
    }
    ASSERT_EQ(pooled(), 2u);
    const auto report = ostrel_test::inForkedChild([] { return std::string(); },
                                                   [&]() -> std::string {
                                                       std::string seen = "before=" + std::to_string(pooled());
                                                       OpenCounter opens(trust().caFile);
                                                       {
                                                           Curl each = client();
                                                           const std::string body = each.get(server.url("/child"));
                                                           seen += " get=" + std::to_string(each.curlStatus) + " " +
                                                                   body + " opens=" + std::to_string(opens.take()) +
                                                                   " during=" + std::to_string(pooled());
                                                       }
                                                       return seen + " after=" + std::to_string(pooled());
                                                   },
                                                   std::chrono::seconds(300));
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "before=0 get=0 " + served(3, 1) + " opens=1 during=0 after=1");
    EXPECT_EQ(pooled(), 2u) << "the child's clients changed the parent's pool";
    OpenCounter opens(trust().caFile);
    Curl each = client();
    EXPECT_EQ(each.get(server.url("/parent")), served(4, 1));
    expectOk(each);
    EXPECT_EQ(opens.take(), cached ? 0u : 1u) << "the parent's pooled handle lost its CA store";
    EXPECT_EQ(pooled(), 1u);
}

// A client made in the parent and destroyed in a forked child gives its handle to no pool: the child's next client
// reads the CA file for itself on a handle of its own, rather than on a copy of one the parent still uses (its
// wakeup pipe and all).
TEST(SharedTrust, ForkedChildPoolsNoHandleOfItsParents) {
    emptyPool();
    CountingServer server(tlsOptions());
    auto parents = std::make_unique<Curl>(client());
    parents->get(server.url("/parent"));
    expectOk(*parents);
    ASSERT_EQ(pooled(), 0u);
    const auto report = ostrel_test::inForkedChild([] { return std::string(); },
                                                   [&]() -> std::string {
                                                       parents.reset();
                                                       std::string seen = "after=" + std::to_string(pooled());
                                                       OpenCounter opens(trust().caFile);
                                                       Curl each = client();
                                                       const std::string body = each.get(server.url("/child"));
                                                       return seen + " get=" + std::to_string(each.curlStatus) + " " +
                                                              body + " opens=" + std::to_string(opens.take());
                                                   },
                                                   std::chrono::seconds(300));
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "after=0 get=0 " + served(2, 1) + " opens=1");
    // The parent's client is whole.
    parents->get(server.url("/parent"));
    expectOk(*parents);
    parents.reset();
    EXPECT_EQ(pooled(), 1u);
}

}  // namespace
