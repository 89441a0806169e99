// SPDX-License-Identifier: MIT
// No text a caller passes becomes a request line of its own: a content type, method or URL holding CR, LF or NUL
// is refused before anything is sent, through every call that takes it, with a message that names the setting
// and not the text; the next request on the same client goes out as usual, and in a batch only the bad request
// fails.
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fault_server.h"
#include "ostrel.h"
#include "report_table.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::FaultServer;
using namespace std::chrono_literals;

namespace {

constexpr auto settleLimit = 10s;

ostrel_test::ReportTable& table = ostrel_test::ReportTable::make(
    "Caller text holding CR, LF or NUL",
    {"text", "call", "byte", "keep-alive", "code", "curlError", "requests at the server", "next request"});

enum class Setting { contentType, method, url };

const char* settingName(Setting setting) {
    switch (setting) {
    case Setting::contentType: return "content type";
    case Setting::method: return "method";
    case Setting::url: return "URL";
    }
    return "?";
}

// What a call is given; each entry point takes what it can of it.
struct Texts {
    std::string url;
    std::string method = "POST";
    std::string contentType = "text/plain";
};

// One call's outcome, from its Response or, for get(), from the client's fields.
struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    std::string body;
};

Outcome of(const tavrin::Response& response) {
    return {response.curlStatus, response.curlError, response.httpStatus, response.body};
}

tavrin::Request requestOf(const Texts& texts) {
    tavrin::Request request;
    request.method = texts.method;
    request.url = texts.url;
    request.body = "order=1";
    request.contentType = texts.contentType;
    return request;
}

// A batch puts the request between two good ones: they must go through, and this one fail alone.
using Batch = std::function<std::vector<tavrin::Response>(tavrin::Curl&, const Texts& good, const Texts& tried)>;

struct Entry {
    const char* name;
    Setting setting;
    std::function<Outcome(tavrin::Curl&, const Texts&)> call;  // set for a call of one request
    Batch batch;                                               // set for a batch
};

std::vector<tavrin::Response> sendallAround(tavrin::Curl& client, const Texts& good, const Texts& tried) {
    return client.sendall({requestOf(good), requestOf(tried), requestOf(good)});
}

const std::string orderBody = "order=1";

std::vector<Entry> entries() {
    std::vector<Entry> made;
    // The content type, through every call that takes one.
    made.push_back({"Post",
                    Setting::contentType,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.post(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Put",
                    Setting::contentType,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.put(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Patch",
                    Setting::contentType,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.patch(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Del",
                    Setting::contentType,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.del(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back(
        {"Request",
         Setting::contentType,
         [](tavrin::Curl& c, const Texts& t) { return of(c.request(t.method, t.url, orderBody, t.contentType)); },
         {}});
    made.push_back(
        {"Send", Setting::contentType, [](tavrin::Curl& c, const Texts& t) { return of(c.send(requestOf(t))); }, {}});
    made.push_back({"Sendall", Setting::contentType, {}, sendallAround});
    // The method.
    made.push_back(
        {"Request",
         Setting::method,
         [](tavrin::Curl& c, const Texts& t) { return of(c.request(t.method, t.url, orderBody, t.contentType)); },
         {}});
    made.push_back(
        {"Send", Setting::method, [](tavrin::Curl& c, const Texts& t) { return of(c.send(requestOf(t))); }, {}});
    made.push_back({"Sendall", Setting::method, {}, sendallAround});
    // The URL, through every call.
    made.push_back({"Get",
                    Setting::url,
                    [](tavrin::Curl& c, const Texts& t) {
                        Outcome outcome;
                        outcome.body = c.get(t.url);
                        outcome.code = c.curlStatus;
                        outcome.error = c.curlError;
                        outcome.status = outcome.code == CURLE_OK ? c.httpStatus : 0;
                        return outcome;
                    },
                    {}});
    made.push_back({"Fetch", Setting::url, [](tavrin::Curl& c, const Texts& t) { return of(c.fetch(t.url)); }, {}});
    made.push_back({"FetchToSink",
                    Setting::url,
                    [](tavrin::Curl& c, const Texts& t) {
                        std::string body;
                        Outcome outcome = of(c.fetch(t.url, [&](std::string_view piece) {
                            body.append(piece);
                            return true;
                        }));
                        outcome.body = body;
                        return outcome;
                    },
                    {}});
    made.push_back({"Head", Setting::url, [](tavrin::Curl& c, const Texts& t) { return of(c.head(t.url)); }, {}});
    made.push_back({"Options", Setting::url, [](tavrin::Curl& c, const Texts& t) { return of(c.options(t.url)); }, {}});
    made.push_back({"Post",
                    Setting::url,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.post(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Put",
                    Setting::url,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.put(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Patch",
                    Setting::url,
                    [](tavrin::Curl& c, const Texts& t) { return of(c.patch(t.url, orderBody, t.contentType)); },
                    {}});
    made.push_back({"Del", Setting::url, [](tavrin::Curl& c, const Texts& t) { return of(c.del(t.url)); }, {}});
    made.push_back(
        {"Request",
         Setting::url,
         [](tavrin::Curl& c, const Texts& t) { return of(c.request(t.method, t.url, orderBody, t.contentType)); },
         {}});
    made.push_back(
        {"Send", Setting::url, [](tavrin::Curl& c, const Texts& t) { return of(c.send(requestOf(t))); }, {}});
    made.push_back({"Getall", Setting::url, {}, [](tavrin::Curl& c, const Texts& good, const Texts& tried) {
                        return c.getall({good.url, tried.url, good.url});
                    }});
    made.push_back({"Sendall", Setting::url, {}, sendallAround});
    return made;
}

struct Byte {
    const char* name;  // as a message names it
    char value;
};

const Byte bytes[] = {{"CR", '\r'}, {"LF", '\n'}, {"NUL", '\0'}};

// The setting with the byte inside, a line a server would read as its own after it where the byte is CR or LF.
Texts spoiled(Texts texts, Setting setting, const FaultServer& server, char byte) {
    const std::string inside(1, byte);
    switch (setting) {
    case Setting::contentType: texts.contentType = "text/plain" + inside + "X-Injected: yes"; break;
    case Setting::method: texts.method = "PO" + inside + "ST"; break;
    case Setting::url: texts.url = server.url("/bad" + inside + "X-Injected:yes"); break;
    }
    return texts;
}

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << settingName(entry.setting) << " through " << entry.name;
}

void PrintTo(const Byte& byte, std::ostream* out) {
    *out << byte.name;
}

using Param = std::tuple<Entry, Byte, bool>;

std::string paramName(const Param& param) {
    const auto& [entry, byte, keepAlive] = param;
    const char* setting = entry.setting == Setting::contentType ? "ContentType"
                          : entry.setting == Setting::method    ? "Method"
                                                                : "Url";
    return std::string(setting) + "Through" + entry.name + "_" + byte.name + (keepAlive ? "_KeepAlive" : "");
}

class Injection : public ::testing::TestWithParam<Param> {};

TEST_P(Injection, IsRefusedBeforeAnythingIsSent) {
    const auto& [entry, byte, keepAlive] = GetParam();
    FaultServer server(FaultServer::Protocol::http1, [](const FaultServer::Arrival&) { return FaultServer::Action{}; });
    BoundedClient client;
    client.keepalive(keepAlive);
    Texts good;
    good.url = server.url("/good");
    const Texts tried = spoiled(good, entry.setting, server, byte.value);
    const CURLcode refusal = entry.setting == Setting::url ? CURLE_URL_MALFORMAT : CURLE_BAD_FUNCTION_ARGUMENT;

    Outcome bad;
    std::size_t goodRequests = 0;
    bool nextFine = true;
    if (entry.batch) {
        std::vector<tavrin::Response> responses = entry.batch(client, good, tried);
        ASSERT_EQ(responses.size(), 3u);
        bad = of(responses[1]);
        for (const std::size_t index : {0u, 2u}) {
            EXPECT_EQ(responses[index].curlStatus, CURLE_OK)
                << "request " << index << ": " << responses[index].curlError;
            EXPECT_EQ(responses[index].httpStatus, 200) << "request " << index;
            nextFine = nextFine && responses[index].ok();
        }
        goodRequests = 2;
    } else {
        // A good request first, so that with keep-alive a kept connection waits for the bad one.
        const Outcome before = entry.call(client, good);
        EXPECT_EQ(before.code, CURLE_OK) << before.error;
        bad = entry.call(client, tried);
        const Outcome after = entry.call(client, good);
        EXPECT_EQ(after.code, CURLE_OK) << "the next request: " << after.error;
        EXPECT_EQ(after.status, 200) << "the next request";
        nextFine = after.code == CURLE_OK && after.status == 200;
        goodRequests = 2;
    }
    ASSERT_TRUE(server.settle(settleLimit));
    const std::vector<FaultServer::Arrival> arrivals = server.arrivals();
    table.add({settingName(entry.setting), entry.name, byte.name, keepAlive ? "on" : "off", std::to_string(bad.code),
               bad.error, std::to_string(arrivals.size()), nextFine ? "fine" : "failed"});

    EXPECT_EQ(bad.code, refusal) << bad.error;
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.body, "");
    // The message names the setting (and for a content type or URL the byte), never the text.
    EXPECT_NE(bad.error.find(settingName(entry.setting)), std::string::npos) << bad.error;
    if (entry.setting != Setting::method) {
        EXPECT_NE(bad.error.find(byte.name), std::string::npos) << bad.error;
    }
    EXPECT_EQ(bad.error.find("Injected"), std::string::npos) << bad.error;
    EXPECT_EQ(bad.error.find(tried.method), std::string::npos) << bad.error;

    // Nothing of the bad request reached the server: no connection of its own, no request on a kept one.
    EXPECT_EQ(arrivals.size(), goodRequests);
    for (const FaultServer::Arrival& arrival : arrivals) {
        EXPECT_EQ(arrival.target, "/good");
        EXPECT_EQ(arrival.head.find("Injected"), std::string::npos) << arrival.head;
    }
    if (keepAlive) {
        EXPECT_LE(server.connectionCount(), goodRequests);
    } else {
        EXPECT_EQ(server.connectionCount(), goodRequests);
    }
}

INSTANTIATE_TEST_SUITE_P(Injection, Injection,
                         ::testing::Combine(::testing::ValuesIn(entries()), ::testing::ValuesIn(bytes),
                                            ::testing::Bool()),
                         [](const auto& testCase) { return paramName(testCase.param); });

}  // namespace
