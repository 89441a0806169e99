// SPDX-License-Identifier: MIT
// Moves, setting by setting: the target of a move acts as its source did, and the source acts as a new client,
// each seen where it shows (the request on the wire, the verdict of a TLS server, a time limit, a kept connection).
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "certificates.h"
#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::CountingServer;
using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;
using tavrin::http_version;
using namespace std::chrono_literals;

namespace {

// The server waits this long before it answers; a client limited to shortLimitMs has given up by then, and one
// with no limit gets the answer.
constexpr auto answerDelay = 600ms;
constexpr long shortLimitMs = 150;

// A file trusting the shared test server certificate, and one trusting a CA that signed nothing here.
struct CaFiles {
    ostrel_test::TemporaryDirectory directory;
    std::string trusted = directory.path() + "/trusted.pem";
    std::string other = directory.path() + "/other.pem";
    CaFiles() {
        std::ofstream(trusted) << ostrel_test::sharedCertificates().caPem;
        std::ofstream(other) << ostrel_test::CertificateAuthority("ostrel move test other CA").pem();
    }
};

const CaFiles& caFiles() {
    static const CaFiles made;
    return made;
}

// Where a setting shows.
enum class Probe {
    wire,        // one get at a cleartext server that keeps the request
    tls,         // one get at a TLS server whose certificate the system's bundle does not trust
    slowAnswer,  // one get at a server that answers after answerDelay
    secondGet,   // two gets at a server that keeps connections open and says which one served
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

template <typename Server>
std::string outcome(const Curl& client, const std::string& body, const Server& server) {
    return replaceAll("curlStatus " + std::to_string(client.curlStatus) + ", curlError \"" + client.curlError +
                          "\", body \"" + body + "\"",
                      ostrel_test::hostPortOf(server), "{host}");
}

// What the client does at a server of this kind, with the port left out so that two runs compare.
std::string behaviour(Curl& client, Probe probe) {
    switch (probe) {
    case Probe::wire: {
        ScriptedServer server({httpResponse(200, "OK", "ok")});
        client.timeout(ostrel_test::getLimitMs);
        const std::string body = client.get(server.url("/moved"));
        const auto requests = server.requests();
        return outcome(client, body, server) + ", sent " +
               (requests.empty() ? std::string("nothing")
                                 : replaceAll(requests[0], ostrel_test::hostPortOf(server), "{host}"));
    }
    case Probe::tls: {
        ScriptedServer::Options options;
        options.tls = &ostrel_test::sharedCertificates();
        ScriptedServer server({httpResponse(200, "OK", "secret")}, options);
        client.timeout(ostrel_test::getLimitMs);
        const std::string body = client.get(server.url());
        return outcome(client, body, server);
    }
    case Probe::slowAnswer: {
        // No limit of the test's own here: it is what is looked at. The server's answer ends the get.
        ScriptedServer server({ostrel_test::Script().pause(answerDelay).send(httpResponse(200, "OK", "late"))});
        const std::string body = client.get(server.url());
        // libcurl's message names the milliseconds that passed, which vary.
        return "curlStatus " + std::to_string(client.curlStatus) + ", body \"" + body + "\"";
    }
    case Probe::secondGet: {
        CountingServer server;
        client.timeout(ostrel_test::getLimitMs);
        std::string bodies = client.get(server.url());
        bodies += ", " + client.get(server.url());
        return "curlStatus " + std::to_string(client.curlStatus) + ", bodies \"" + bodies + "\"";
    }
    }
    return "";
}

struct MoveCase {
    const char* name;
    Probe probe;
    std::function<void(Curl&)> configure;
    // What the target of an assignment had set before, which must not outlive the assignment.
    std::function<void(Curl&)> targetsOwn;
};

void PrintTo(const MoveCase& move, std::ostream* out) {
    *out << move.name;
}

class Moves : public ::testing::TestWithParam<MoveCase> {
protected:
    // How a client configured by this case, and a new one, behave; the case means something only if they differ.
    void SetUp() override {
        Curl configured;
        GetParam().configure(configured);
        asConfigured = behaviour(configured, GetParam().probe);
        Curl fresh;
        asNew = behaviour(fresh, GetParam().probe);
        ASSERT_NE(asConfigured, asNew) << "the setting does not show at this server";
    }

    std::string asConfigured;
    std::string asNew;
};

TEST_P(Moves, ConstructionCarriesTheSettingAndLeavesTheSourceNew) {
    Curl source;
    GetParam().configure(source);
    Curl target(std::move(source));
    EXPECT_EQ(behaviour(target, GetParam().probe), asConfigured) << "the target";
    EXPECT_EQ(behaviour(source, GetParam().probe), asNew)
        << "the moved-from source";  // NOLINT(bugprone-use-after-move)
}

TEST_P(Moves, AssignmentCarriesTheSettingOverTheTargetsOwnAndLeavesTheSourceNew) {
    Curl source;
    GetParam().configure(source);
    Curl target;
    GetParam().targetsOwn(target);
    target = std::move(source);
    EXPECT_EQ(behaviour(target, GetParam().probe), asConfigured) << "the target";
    EXPECT_EQ(behaviour(source, GetParam().probe), asNew)
        << "the moved-from source";  // NOLINT(bugprone-use-after-move)
}

TEST_P(Moves, AssigningANewClientLeavesNothingOfTheSetting) {
    Curl target;
    GetParam().configure(target);
    target = Curl();
    EXPECT_EQ(behaviour(target, GetParam().probe), asNew);
}

const MoveCase moveCases[] = {
    {"HeaderLines", Probe::wire, [](Curl& c) { c.header("X-Moved", "source").header("X-Also", "2"); },
     [](Curl& c) { c.header("X-Target", "own"); }},
    {"RefusedHeader", Probe::wire, [](Curl& c) { c.header("X-Fine", "1").header("X-Bad", "line\nbreak"); },
     [](Curl& c) { c.header("X-Target", "own"); }},
    {"UserAgent", Probe::wire, [](Curl& c) { c.useragent("source-agent"); },
     [](Curl& c) { c.useragent("target-agent"); }},
    {"RefusedUserAgent", Probe::wire, [](Curl& c) { c.useragent("agent\r"); },
     [](Curl& c) { c.useragent("target-agent"); }},
    {"Timeout", Probe::slowAnswer, [](Curl& c) { c.timeout(shortLimitMs); },
     [](Curl& c) { c.timeout(ostrel_test::getLimitMs); }},
    {"VerificationOff", Probe::tls, [](Curl& c) { c.sslverifyoff(); }, [](Curl& c) { c.cainfo(caFiles().other); }},
    {"CaFile", Probe::tls, [](Curl& c) { c.cainfo(caFiles().trusted); }, [](Curl& c) { c.cainfo(caFiles().other); }},
    {"RefusedCaFile", Probe::tls, [](Curl& c) { c.cainfo(caFiles().trusted + "\n"); },
     [](Curl& c) { c.cainfo(caFiles().trusted); }},
    {"HttpVersion", Probe::wire, [](Curl& c) { c.httpv(http_version::http1_0); },
     [](Curl& c) { c.httpv(http_version::http2); }},
    {"KeepAlive", Probe::secondGet, [](Curl& c) { c.keepalive(); }, [](Curl& c) { c.useragent("target-agent"); }},
};

INSTANTIATE_TEST_SUITE_P(EachSetting, Moves, ::testing::ValuesIn(moveCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
