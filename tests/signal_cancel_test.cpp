// SPDX-License-Identifier: MIT
// cancel() from a signal handler, the way a Ctrl-C handler calls it: the signal interrupts the very thread that
// runs the call, in each phase a call can hang in, and the call still ends promptly as cancelled, errno as it
// was, and the client works on. Each case runs in a forked child: a cancel() that took a lock the interrupted
// thread holds would hang it for good, and the child is killed and named instead of the whole test program.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "black_hole.h"
#include "certificates.h"
#include "hung_lookup.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "paced_server.h"
#include "processes.h"

using ostrel_test::PacedServer;
using tavrin::Curl;
using tavrin::error_kind;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long callLimitMs = 30000;  // what a hung call would wait, unless cancelled
constexpr auto phaseHold = 60s;
constexpr auto readyLimit = 10s;             // for the call to reach its phase
constexpr auto signalDelay = 250ms;          // after it has
constexpr long promptlyMs = 5000;            // from the signal to the call's return, an upper bound
constexpr std::size_t partSize = 64 * 1024;  // what of a stalling body arrives
constexpr int errnoMark = EDOM;              // what the handler sets errno to before cancel()

// What the handler reaches: lock-free atomics, which a handler may touch.
std::atomic<Curl*> signalTarget{nullptr};
std::atomic<int> handled{0};
std::atomic<int> errnoChanged{0};
static_assert(std::atomic<Curl*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void cancelOnSignal(int) {
    const int saved = errno;
    errno = errnoMark;
    if (Curl* client = signalTarget.load()) {
        client->cancel();
    }
    if (errno != errnoMark) {
        errnoChanged.fetch_add(1);
    }
    handled.fetch_add(1);
    errno = saved;
}

// SIGUSR1 handled by cancelOnSignal for the life of this object, the disposition before put back after.
class CancelOnSignal {
public:
    CancelOnSignal() {
        struct sigaction action {};
        action.sa_handler = cancelOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: every slow system call the signal lands in fails with EINTR
        installed_ = ::sigaction(SIGUSR1, &action, &before_) == 0;
    }
    ~CancelOnSignal() {
        if (installed_) {
            ::sigaction(SIGUSR1, &before_, nullptr);
        }
    }
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;
    bool installed() const { return installed_; }

private:
    struct sigaction before_ {};
    bool installed_ = false;
};

enum class Phase { nameLookup, connect, tlsHandshake, waiting, midBody, batch };

struct SignalCase {
    const char* name;
    Phase phase;
};

void PrintTo(const SignalCase& row, std::ostream* out) {
    *out << row.name;
}

// Where the signal goes: at the thread in the call, or at the process while every thread but one of its own
// (neither the caller nor the servers) blocks it.
enum class Target { callingThread, anotherThread };

// What the child saw, one field a line.
struct SignalReport {
    std::vector<long> codes;  // of every response of the call (one but for the batch)
    std::string errors;       // their curlErrors, joined with " | "
    bool readyInTime = false;
    long sinceSignalMs = -1;
    long handlerRuns = 0;
    long errnoChanges = 0;
    bool restored = false;  // the disposition before the test is back
    long nextCode = -1;

    std::string text() const {
        std::ostringstream out;
        out << readyInTime << " " << sinceSignalMs << " " << handlerRuns << " " << errnoChanges << " " << restored
            << " " << nextCode << " " << codes.size();
        for (const long code : codes) {
            out << " " << code;
        }
        out << "\n" << errors;
        return out.str();
    }
    static SignalReport parse(const std::string& text) {
        std::istringstream in(text);
        SignalReport report;
        std::size_t count = 0;
        in >> report.readyInTime >> report.sinceSignalMs >> report.handlerRuns >> report.errnoChanges >>
            report.restored >> report.nextCode >> count;
        for (std::size_t i = 0; i < count && in; ++i) {
            long code = -1;
            in >> code;
            report.codes.push_back(code);
        }
        in.ignore(1);
        std::getline(in, report.errors);
        return report;
    }
};

bool dispositionIsDefault() {
    struct sigaction now {};
    return ::sigaction(SIGUSR1, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
}

// In this process (a forked child): the call in its phase, the signal, and the client's next call.
SignalReport cancelBySignal(Phase phase, bool keep, Target target, const std::string& caFile) {
    const bool defaultBefore = dispositionIsDefault();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (target == Target::anotherThread) {
        // Threads made from here on, servers included, block it too; only the catcher below takes it.
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    }
    std::atomic<std::size_t> bodyArrived{0};
    PacedServer::Options options;
    options.holdLimit = phaseHold;
    options.plan = [&](const std::string& path) {
        PacedServer::Plan plan;
        if (path == "/next" || path == "/fast") {
            plan.bodySize = 4;
        } else if (phase == Phase::midBody) {
            plan.bodySize = 1024 * 1024;
            plan.stallAfter = partSize;
        } else {
            plan.answer = false;
        }
        return plan;
    };
    PacedServer server(options);
    PacedServer fast(PacedServer::Options{});
    std::unique_ptr<ostrel_test::BlackHoleListener> blackHole;
    std::string url = server.url("/phase");
    if (phase == Phase::nameLookup) {
        url = "http://ostrel-hung-lookup.test/";
    } else if (phase == Phase::connect) {
        blackHole = std::make_unique<ostrel_test::BlackHoleListener>(ostrel_test::Hole::filteredSyns);
        url = blackHole->url();
    } else if (phase == Phase::tlsHandshake) {
        url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";  // a plain server never answers the hello
    }

    Curl client;
    client.timeout(callLimitMs).keepalive(keep).cainfo(caFile);
    std::atomic<bool> fastHanded{false};
    const auto ready = [&] {
        const PacedServer::Counts counts = server.counts();
        switch (phase) {
        case Phase::nameLookup:
        case Phase::connect: return true;  // nothing to see: the delay alone
        case Phase::tlsHandshake: return counts.receivedBytes > 0 && counts.requests == 0;
        case Phase::waiting: return counts.requests > 0;
        case Phase::midBody: return bodyArrived.load() >= partSize;
        case Phase::batch: return fastHanded.load() && counts.requests > 0;
        }
        return false;
    };

    SignalReport report;
    std::optional<CancelOnSignal> handler;
    handler.emplace();
    signalTarget.store(&client);
    handled.store(0);
    errnoChanged.store(0);
    const pthread_t caller = ::pthread_self();
    std::atomic<Clock::rep> signalledAt{0};
    std::atomic<bool> finished{false};
    std::thread catcher;
    if (target == Target::anotherThread) {
        catcher = std::thread([&] {
            pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
            while (!finished.load()) {
                std::this_thread::sleep_for(10ms);  // interrupted by the signal, whose handler runs here
            }
        });
    }
    std::thread signaller([&] {
        const auto giveUp = Clock::now() + readyLimit;
        while (!ready() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(2ms);
        }
        report.readyInTime = ready();
        std::this_thread::sleep_for(signalDelay);
        signalledAt.store(Clock::now().time_since_epoch().count());
        if (target == Target::callingThread) {
            ::pthread_kill(caller, SIGUSR1);
        } else {
            ::kill(::getpid(), SIGUSR1);
        }
    });

    std::vector<Response> responses;
    if (phase == Phase::batch) {
        std::vector<Request> requests(3);
        requests[0].url = fast.url("/fast");
        requests[1].url = server.url("/held/1");
        requests[2].url = server.url("/held/2");
        responses.resize(requests.size());
        client.sendall(requests, [&](std::size_t index, Response&& response) {
            if (index == 0) {
                fastHanded.store(true);
            }
            if (index < responses.size()) {
                responses[index] = std::move(response);
            }
            return true;
        });
    } else {
        Request request;
        request.url = url;
        request.sink = [&](std::string_view piece) {
            bodyArrived.fetch_add(piece.size());
            return true;
        };
        responses.push_back(client.send(request));
    }
    const auto returned = Clock::now();
    signaller.join();
    finished.store(true);
    if (catcher.joinable()) {
        catcher.join();
    }
    signalTarget.store(nullptr);
    report.sinceSignalMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 returned - Clock::time_point(Clock::duration(signalledAt.load())))
                                                 .count());
    report.handlerRuns = handled.load();
    report.errnoChanges = errnoChanged.load();
    for (std::size_t i = 0; i < responses.size(); ++i) {
        // The batch's first request was answered at once, before the signal: it keeps its result.
        report.codes.push_back(phase == Phase::batch && i == 0 && responses[i].ok() ? -2 : responses[i].curlStatus);
        report.errors += (i == 0 ? "" : " | ") + responses[i].curlError;
    }
    report.nextCode = client.fetch(fast.url("/next")).curlStatus;
    const bool installed = handler->installed();
    handler.reset();
    report.restored = installed && defaultBefore && dispositionIsDefault();
    if (target == Target::anotherThread) {
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    }
    return report;
}

// The CA file the https case trusts, made before any fork (a child ends with _exit and would leave it behind).
const std::string& caFile() {
    static const ostrel_test::TemporaryDirectory directory;
    static const std::string path = [] {
        const std::string made = directory.path() + "/ca.pem";
        std::ofstream(made) << ostrel_test::sharedCertificates().caPem;
        return made;
    }();
    return path;
}

std::optional<SignalReport> runInChild(Phase phase, bool keep, Target target, std::string* whyNot) {
    const std::string& trust = caFile();
    const auto body = [&] { return cancelBySignal(phase, keep, target, trust).text(); };
    if (phase == Phase::nameLookup) {
        const auto outcome = ostrel_test::withSilentNameServer(body, whyNot);
        return outcome ? std::optional<SignalReport>(SignalReport::parse(*outcome)) : std::nullopt;
    }
    const auto outcome = ostrel_test::inForkedChild([] { return std::string(); }, body, 90s, whyNot);
    return outcome ? std::optional<SignalReport>(SignalReport::parse(*outcome)) : std::nullopt;
}

void expectCancelledBySignal(const SignalReport& report, Phase phase) {
    EXPECT_TRUE(report.readyInTime) << "the call never reached the phase";
    EXPECT_GE(report.handlerRuns, 1) << "the handler never ran";
    EXPECT_EQ(report.errnoChanges, 0) << "cancel() changed errno inside the handler";
    EXPECT_GE(report.sinceSignalMs, 0);
    EXPECT_LT(report.sinceSignalMs, promptlyMs) << "the call went on after the signal";
    const std::vector<long> expected = phase == Phase::batch
                                           ? std::vector<long>{-2, CURLE_ABORTED_BY_CALLBACK, CURLE_ABORTED_BY_CALLBACK}
                                           : std::vector<long>{CURLE_ABORTED_BY_CALLBACK};
    EXPECT_EQ(report.codes, expected) << report.errors << " (-2: answered before the signal)";
    const std::string cancelled = "cancelled by cancel()";
    EXPECT_EQ(report.errors, phase == Phase::batch ? " | " + cancelled + " | " + cancelled : cancelled);
    EXPECT_EQ(report.nextCode, CURLE_OK) << "the client's next call failed";
    EXPECT_TRUE(report.restored) << "SIGUSR1's disposition was not put back";
}

class CancelFromASignalHandler : public ::testing::TestWithParam<std::tuple<SignalCase, bool>> {};

TEST_P(CancelFromASignalHandler, EndsTheCallPromptlyAndTheClientGoesOn) {
    const SignalCase& row = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    if (row.phase == Phase::nameLookup) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!ostrel_test::libcurl::boundsHungLookups()) {
            GTEST_SKIP() << "libcurl " << info->version
                         << " has no CURLOPT_QUICK_EXIT: there a hung name lookup holds the call until it ends";
        }
        if ((info->features & CURL_VERSION_ASYNCHDNS) == 0) {
            GTEST_SKIP() << "libcurl " << info->version << " resolves names synchronously";
        }
    }
    std::string whyNot;
    const std::optional<SignalReport> report = runInChild(row.phase, keep, Target::callingThread, &whyNot);
    if (!report) {
        GTEST_SKIP() << "this system does not allow the namespaces: " << whyNot;
    }
    expectCancelledBySignal(*report, row.phase);
}

const SignalCase signalCases[] = {
    {"NameLookup", Phase::nameLookup}, {"Connect", Phase::connect}, {"TlsHandshake", Phase::tlsHandshake},
    {"Waiting", Phase::waiting},       {"MidBody", Phase::midBody}, {"Batch", Phase::batch},
};
INSTANTIATE_TEST_SUITE_P(Signal, CancelFromASignalHandler,
                         ::testing::Combine(::testing::ValuesIn(signalCases), ::testing::Bool()), [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_KeptConnections" : "_OwnConnections");
                         });

// A signal sent to the process, as Ctrl-C is, lands on whichever thread does not block it: here one of the
// program's own, while the call waits on the caller's. cancel() from that handler wakes the call all the same.
TEST(CancelFromASignalHandlerOnAnotherThread, EndsTheCallPromptly) {
    for (const Phase phase : {Phase::waiting, Phase::batch}) {
        SCOPED_TRACE(phase == Phase::waiting ? "waiting" : "batch");
        std::string whyNot;
        const std::optional<SignalReport> report = runInChild(phase, false, Target::anotherThread, &whyNot);
        ASSERT_TRUE(report) << whyNot;
        expectCancelledBySignal(*report, phase);
    }
}

// A handler may interrupt the thread anywhere, in the middle of the library's own work too: here while it turns
// keep-alive on and off, which makes and drops the multi handle that cancel() wakes, and between and during
// calls. Signals come every 50 microseconds; a cancel() that waited for something the interrupted thread holds
// would hang the child for good. Every call ends done or cancelled, and the client works on.
TEST(CancelFromASignalStorm, NeverHangsTheInterruptedThread) {
    // Under valgrind (which sets OSTREL_TEST_LARGE_BODY_MIB) each call takes far longer: fewer rounds.
    const int rounds = std::getenv("OSTREL_TEST_LARGE_BODY_MIB") != nullptr ? 60 : 300;
    const auto body = [rounds] {
        PacedServer fast(PacedServer::Options{});
        Curl client;
        client.timeout(callLimitMs);
        std::optional<CancelOnSignal> handler;
        handler.emplace();
        signalTarget.store(&client);
        handled.store(0);
        errnoChanged.store(0);
        const pthread_t caller = ::pthread_self();
        std::atomic<bool> finished{false};
        std::thread signaller([&] {
            for (long sent = 0; !finished.load() && sent < 10 * 1000 * 1000; ++sent) {
                ::pthread_kill(caller, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        std::string unexpected;
        int done = 0;
        for (int round = 0; round < rounds; ++round) {
            client.keepalive(round % 3 != 0);
            const Response response = client.fetch(fast.url("/" + std::to_string(round)));
            if (response.curlStatus != CURLE_OK && response.curlStatus != CURLE_ABORTED_BY_CALLBACK) {
                unexpected += std::to_string(response.curlStatus) + " " + response.curlError + "; ";
            }
            client.keepalive(false);
            ++done;
        }
        finished.store(true);
        signaller.join();
        signalTarget.store(nullptr);
        handler.reset();
        const Response after = client.fetch(fast.url("/after"));
        std::ostringstream out;
        out << done << " " << (handled.load() > 0) << " " << errnoChanged.load() << " " << after.curlStatus << "\n"
            << unexpected;
        return out.str();
    };
    std::string whyNot;
    const auto outcome = ostrel_test::inForkedChild([] { return std::string(); }, body, 120s, &whyNot);
    ASSERT_TRUE(outcome) << whyNot;
    std::istringstream in(*outcome);
    int done = 0;
    bool ran = false;
    long errnoChanges = -1;
    long after = -1;
    in >> done >> ran >> errnoChanges >> after;
    in.ignore(1);
    std::string unexpected;
    std::getline(in, unexpected);
    EXPECT_EQ(done, rounds);
    EXPECT_TRUE(ran) << "the handler never ran";
    EXPECT_EQ(errnoChanges, 0) << "cancel() changed errno inside the handler";
    EXPECT_EQ(unexpected, "") << "calls that ended neither done nor cancelled";
    EXPECT_EQ(after, CURLE_OK);
}

}  // namespace
