// SPDX-License-Identifier: MIT
// How header() grows its list: curl_slist_append walks from whatever entry it is handed to the end, so the
// library must hand it the last entry (or nothing, for a new list), never the head. Watched at link time.
#include <cstddef>
#include <map>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ostrel.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;

namespace {

// What the wrapper saw since the last reset.
struct Appends {
    std::size_t calls = 0;
    std::size_t handedSomethingElse = 0;  // handed an entry that is not the last of its list
    std::size_t handedNothing = 0;
    const curl_slist* firstMade = nullptr;  // the entry the first append since the reset made
    bool failNext = false;
};
Appends seen;

void startWatching() {
    seen = Appends{};
}

}  // namespace

extern "C" {
curl_slist* __real_curl_slist_append(curl_slist* list, const char* text);

curl_slist* __wrap_curl_slist_append(curl_slist* list, const char* text) {
    ++seen.calls;
    if (list == nullptr) {
        ++seen.handedNothing;
    } else if (list->next != nullptr) {
        ++seen.handedSomethingElse;
    }
    if (seen.failNext) {
        seen.failNext = false;
        return nullptr;
    }
    curl_slist* result = __real_curl_slist_append(list, text);
    if (seen.firstMade == nullptr) {
        seen.firstMade = result;
    }
    return result;
}
}

namespace {

// Sends one get and returns the request head the server received.
std::string requestHead(Curl& client) {
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    client.timeout(ostrel_test::getLimitMs).get(server.url());
    EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
    return server.requests().empty() ? "" : server.requests()[0];
}

TEST(ListAppend, EachLineIsAppendedAtTheLastEntry) {
    startWatching();
    Curl client;
    client.header("A", "1").header("B", "2").header(std::map<std::string, std::string>{{"C", "3"}, {"D", "4"}});
    client.header("A", "again");
    EXPECT_EQ(seen.calls, 5u);
    EXPECT_EQ(seen.handedNothing, 1u);  // the first line starts the list
    EXPECT_EQ(seen.handedSomethingElse, 0u);
    EXPECT_NE(requestHead(client).find("\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nA: again\r\n"), std::string::npos);
}

// Walking the head's list on each append made 100,000 lines take seconds. The list built is the one libcurl
// is given: 100,000 entries, in order.
TEST(ListAppend, HundredThousandLinesNeverHandTheHead) {
    constexpr int lines = 100000;
    startWatching();
    Curl client;
    for (int index = 0; index < lines; ++index) {
        client.header("x", std::to_string(index));
    }
    EXPECT_EQ(seen.calls, static_cast<std::size_t>(lines));
    EXPECT_EQ(seen.handedNothing, 1u);
    EXPECT_EQ(seen.handedSomethingElse, 0u);
    int next = 0;
    bool inOrder = true;
    for (const curl_slist* entry = seen.firstMade; entry != nullptr; entry = entry->next) {
        inOrder = inOrder && std::string(entry->data) == "x: " + std::to_string(next);
        ++next;
    }
    EXPECT_EQ(next, lines);
    EXPECT_TRUE(inOrder);
}

// The kept tail must follow the list through everything that replaces or drops it.
TEST(ListAppend, TailFollowsClearMoveRefusalAndFailure) {
    startWatching();
    Curl client;
    client.header("Old", "1").clearheader();
    client.header("New", "1");  // a new list
    EXPECT_EQ(seen.handedNothing, 2u);

    client.header("Bad", "a\r\nb");  // refused before libcurl sees it
    EXPECT_EQ(seen.calls, 2u);
    client.clearheader().header("After-Refusal", "1").header("Second", "2");
    EXPECT_EQ(seen.handedNothing, 3u);

    seen.failNext = true;
    EXPECT_THROW(client.header("Fails", "1"), std::bad_alloc);
    client.header("After-Failure", "1");

    Curl moved(std::move(client));
    moved.header("In-Moved", "1");
    client.header("In-Source", "1");  // the source is like a new client: a list of its own
    EXPECT_EQ(seen.handedNothing, 4u);
    Curl assigned;
    assigned.header("Replaced", "1");
    assigned = std::move(moved);
    assigned.header("In-Assigned", "1");
    EXPECT_EQ(seen.handedNothing, 5u);
    EXPECT_EQ(seen.handedSomethingElse, 0u);

    const std::string head = requestHead(assigned);
    EXPECT_NE(head.find("\r\nAfter-Refusal: 1\r\nSecond: 2\r\nAfter-Failure: 1\r\nIn-Moved: 1\r\nIn-Assigned: 1\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Fails"), std::string::npos);
    EXPECT_EQ(head.find("Replaced"), std::string::npos);
    const std::string sourceHead = requestHead(client);
    EXPECT_NE(sourceHead.find("\r\nIn-Source: 1\r\n"), std::string::npos) << sourceHead;
    EXPECT_EQ(sourceHead.find("In-Moved"), std::string::npos);
}

}  // namespace
