// SPDX-License-Identifier: MIT
// Failures that cannot be provoked from outside: libcurl out of handles or list entries (wrapped at link
// time), and the standard library out of memory while a callback stores what arrived.
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libcurl_expectations.h"
#include "ostrel.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::ScriptedServer;
using tavrin::Curl;

namespace {

std::atomic<bool> failEasyInit{false};
std::atomic<int> appendsBeforeFailure{-1};  // -1: never fail

// Allocations of at least this size fail on the armed thread (the server's own thread is spared); 0 disarms.
std::atomic<std::size_t> failAllocationsFrom{0};
std::thread::id armedThread;

}  // namespace

extern "C" {
CURL* __real_curl_easy_init();
curl_slist* __real_curl_slist_append(curl_slist* list, const char* text);

CURL* __wrap_curl_easy_init() {
    return failEasyInit ? nullptr : __real_curl_easy_init();
}

curl_slist* __wrap_curl_slist_append(curl_slist* list, const char* text) {
    if (appendsBeforeFailure == 0) {
        return nullptr;
    }
    if (appendsBeforeFailure > 0) {
        --appendsBeforeFailure;
    }
    return __real_curl_slist_append(list, text);
}
}

// The whole operator new family, so that a large allocation can be made to fail on demand.
void* operator new(std::size_t size) {
    if (failAllocationsFrom != 0 && size >= failAllocationsFrom && std::this_thread::get_id() == armedThread) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace {

class FaultInjection : public ::testing::Test {
protected:
    // Arms the failure, and proves it takes effect: some tools (valgrind among them) put their own operator new
    // in place of this file's. False, and disarmed, when failures cannot be injected here.
    static bool armAllocationFailures(std::size_t fromSize) {
        armedThread = std::this_thread::get_id();
        failAllocationsFrom = fromSize;
        try {
            delete[] new char[fromSize];
        } catch (const std::bad_alloc&) {
            return true;
        }
        failAllocationsFrom = 0;
        return false;
    }

    void TearDown() override {
        failEasyInit = false;
        appendsBeforeFailure = -1;
        failAllocationsFrom = 0;
    }
};

TEST_F(FaultInjection, EasyInitFailureIsReportedAndKeepsEarlierResults) {
    ScriptedServer server({httpResponse(200, "OK", "first", {"X-Earlier: 1"}), httpResponse(200, "OK", "later")});
    BoundedClient client;
    client.get(server.url());
    // The handle is kept between gets; dropping it makes the next get ask libcurl for a new one.
    client.keepalive(true).keepalive(false);

    failEasyInit = true;
    EXPECT_EQ(client.get(server.url()), "");
    EXPECT_EQ(client.curlStatus, CURLE_FAILED_INIT);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(client.responseHeader.count("X-Earlier"), 1u);
    EXPECT_EQ(server.connectionCount(), 1u);

    failEasyInit = false;
    EXPECT_EQ(client.get(server.url()), "later");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
}

TEST_F(FaultInjection, FreshClientReportsEasyInitFailureToo) {
    failEasyInit = true;
    BoundedClient client;
    EXPECT_EQ(client.get("http://127.0.0.1:1/"), "");
    EXPECT_EQ(client.curlStatus, CURLE_FAILED_INIT);
    EXPECT_EQ(client.httpStatus, 0);
}

// For each position of a map, the failing append throws and every line before it stays, whole and usable.
TEST_F(FaultInjection, AppendFailureAtEachPositionOfAMapKeepsTheLinesBefore) {
    const std::map<std::string, std::string> headers = {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}};
    const std::string lines[] = {"X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n"};
    for (int failing = 0; failing < 3; ++failing) {
        ScriptedServer server({httpResponse(200, "OK", "ok")});
        BoundedClient client;
        client.header("Before", "0");
        appendsBeforeFailure = failing;
        EXPECT_THROW(client.header(headers), std::bad_alloc) << failing;
        appendsBeforeFailure = -1;

        EXPECT_EQ(client.get(server.url()), "ok") << failing;
        std::string callerLines = "Before: 0\r\n";
        for (int kept = 0; kept < failing; ++kept) {
            callerLines += lines[kept];
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], ostrel_test::expectedRequest(ostrel_test::hostPortOf(server), "/", callerLines))
            << failing;
    }
}

TEST_F(FaultInjection, FirstAppendFailureLeavesNoList) {
    ScriptedServer server({httpResponse(200, "OK", "ok")});
    BoundedClient client;
    appendsBeforeFailure = 0;
    EXPECT_THROW(client.header("X-A", "1"), std::bad_alloc);
    appendsBeforeFailure = -1;
    client.get(server.url());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], ostrel_test::expectedRequest(ostrel_test::hostPortOf(server)));
}

// Out of memory inside a callback stops the transfer cleanly and reaches the caller as std::bad_alloc.
TEST_F(FaultInjection, BodyThatCannotBeStoredThrowsAfterTheTransferEnds) {
    const std::size_t largeBody = 4u << 20;
    ScriptedServer server({ostrel_test::Script()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(largeBody) + "\r\n\r\n")
                               .sendRepeated("x", largeBody),
                           httpResponse(200, "OK", "small")});
    BoundedClient client;
    if (!armAllocationFailures(1u << 20)) {
        GTEST_SKIP() << "operator new is replaced by the tool running this test";
    }
    EXPECT_THROW(client.get(server.url()), std::bad_alloc);
    EXPECT_EQ(client.curlStatus, CURLE_WRITE_ERROR);
    failAllocationsFrom = 0;

    EXPECT_EQ(client.get(server.url()), "small");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
}

TEST_F(FaultInjection, HeaderThatCannotBeStoredThrowsAfterTheTransferEnds) {
    const std::string longValue(64u << 10, 'v');
    ScriptedServer server({httpResponse(200, "OK", "ok", {"X-Long: " + longValue}), httpResponse(200, "OK", "ok")});
    BoundedClient client;
    if (!armAllocationFailures(32u << 10)) {
        GTEST_SKIP() << "operator new is replaced by the tool running this test";
    }
    EXPECT_THROW(client.get(server.url()), std::bad_alloc);
    failAllocationsFrom = 0;
    EXPECT_EQ(client.responseHeader.count("X-Long"), 0u);

    EXPECT_EQ(client.get(server.url()), "ok");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
}

}  // namespace
