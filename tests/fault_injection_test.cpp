// SPDX-License-Identifier: MIT
// Failures that cannot be provoked from outside: libcurl out of handles or list entries (wrapped at link
// time), and the standard library out of memory while a callback stores what arrived. Also what cannot be seen
// from outside: the largest allocation a get makes, the error buffer each libcurl handle holds, and what
// becomes of a message libcurl writes over several lines.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include <malloc.h>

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

// Bytes held through operator new right now, on every thread.
std::atomic<long long> liveBytes{0};

// While on, the largest single allocation asked for on the armed thread, failed or not.
std::atomic<bool> watchAllocations{false};
std::atomic<std::size_t> largestAllocation{0};

// The error buffer each live libcurl handle holds, as set through curl_easy_setopt; and every buffer handed to
// libcurl since the test last emptied the set.
std::mutex handlesMutex;
std::map<CURL*, char*> heldErrorBuffers;
std::set<char*> errorBuffersSet;

// Written into a failed transfer's error buffer once libcurl reports the result, as a libcurl whose message
// spans lines would leave it; null writes nothing.
std::atomic<const char*> messageToWrite{nullptr};
std::atomic<int> messagesWritten{0};

void writeMessageInto(CURL* handle) {
    const char* message = messageToWrite;
    if (message == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(handlesMutex);
    const auto held = heldErrorBuffers.find(handle);
    if (held != heldErrorBuffers.end() && held->second != nullptr) {
        std::snprintf(held->second, CURL_ERROR_SIZE, "%s", message);
        ++messagesWritten;
    }
}

}  // namespace

extern "C" {
CURL* __real_curl_easy_init();
curl_slist* __real_curl_slist_append(curl_slist* list, const char* text);
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
void __real_curl_easy_reset(CURL* handle);
void __real_curl_easy_cleanup(CURL* handle);
CURLcode __real_curl_easy_perform(CURL* handle);
CURLMsg* __real_curl_multi_info_read(CURLM* multi, int* queued);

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

// The value is read as the type its option takes, by the option's number range (as libcurl's headers number
// them), and handed on as that type.
CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    using AnyFunction = void (*)();
    va_list arguments;
    // libcurl declares the option as its enum, so the wrapper must too; clang warns of the enum's promotion.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(arguments, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    const int number = static_cast<int>(option);
    CURLcode result = CURLE_OK;
    if (number < CURLOPTTYPE_OBJECTPOINT) {
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, long));
    } else if (number < CURLOPTTYPE_FUNCTIONPOINT) {
        void* const pointer = va_arg(arguments, void*);
        result = __real_curl_easy_setopt(handle, option, pointer);
        if (option == CURLOPT_ERRORBUFFER && result == CURLE_OK) {
            const std::lock_guard<std::mutex> lock(handlesMutex);
            heldErrorBuffers[handle] = static_cast<char*>(pointer);
            if (pointer != nullptr) {
                errorBuffersSet.insert(static_cast<char*>(pointer));
            }
        }
    } else if (number < CURLOPTTYPE_OFF_T) {
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, AnyFunction));
    } else if (number < CURLOPTTYPE_BLOB) {
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        result = __real_curl_easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

// Both drop the handle's error buffer along with its other options.
void __wrap_curl_easy_reset(CURL* handle) {
    {
        const std::lock_guard<std::mutex> lock(handlesMutex);
        heldErrorBuffers.erase(handle);
    }
    __real_curl_easy_reset(handle);
}

void __wrap_curl_easy_cleanup(CURL* handle) {
    {
        const std::lock_guard<std::mutex> lock(handlesMutex);
        heldErrorBuffers.erase(handle);
    }
    __real_curl_easy_cleanup(handle);
}

// A transfer's result reaches the library one of these two ways, as it drives libcurl's easy or multi interface.
CURLcode __wrap_curl_easy_perform(CURL* handle) {
    const CURLcode result = __real_curl_easy_perform(handle);
    if (result != CURLE_OK) {
        writeMessageInto(handle);
    }
    return result;
}

CURLMsg* __wrap_curl_multi_info_read(CURLM* multi, int* queued) {
    CURLMsg* const message = __real_curl_multi_info_read(multi, queued);
    if (message != nullptr && message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
        writeMessageInto(message->easy_handle);
    }
    return message;
}
}

// The whole operator new family, so that a large allocation can be made to fail on demand.
void* operator new(std::size_t size) {
    if (watchAllocations && std::this_thread::get_id() == armedThread) {
        std::size_t largest = largestAllocation;
        while (size > largest && !largestAllocation.compare_exchange_weak(largest, size)) {
        }
    }
    if (failAllocationsFrom != 0 && size >= failAllocationsFrom && std::this_thread::get_id() == armedThread) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        liveBytes += static_cast<long long>(::malloc_usable_size(memory));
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
namespace {
void release(void* memory) noexcept {
    if (memory != nullptr) {
        liveBytes -= static_cast<long long>(::malloc_usable_size(memory));
    }
    std::free(memory);
}
}  // namespace
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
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

    // Starts watching allocations on this thread, and proves the watch sees them (see above). False, and not
    // watching, when it cannot.
    static bool watchLargestAllocation() {
        armedThread = std::this_thread::get_id();
        largestAllocation = 0;
        watchAllocations = true;
        constexpr std::size_t probe = 12345;
        ::operator delete(::operator new(probe));
        if (largestAllocation != probe) {
            watchAllocations = false;
            return false;
        }
        largestAllocation = 0;
        return true;
    }

    void TearDown() override {
        failEasyInit = false;
        appendsBeforeFailure = -1;
        failAllocationsFrom = 0;
        watchAllocations = false;
        messageToWrite = nullptr;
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

// The body so far goes when std::bad_alloc leaves the get, not at the client's next get: a client that ran out of
// memory must not keep holding what it could not finish.
TEST_F(FaultInjection, BodyThatCannotBeStoredIsReleasedBeforeTheThrow) {
    const std::size_t sent = 16u << 20;
    // No Content-Length: the body grows by doubling, so a large allocation fails with megabytes already stored.
    ScriptedServer server(
        {ostrel_test::Script().send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").sendRepeated("x", sent)});
    BoundedClient client;
    if (!armAllocationFailures(4u << 20)) {
        GTEST_SKIP() << "operator new is replaced by the tool running this test";
    }
    const long long before = liveBytes;
    EXPECT_THROW(client.get(server.url()), std::bad_alloc);
    failAllocationsFrom = 0;
    EXPECT_EQ(client.curlStatus, CURLE_WRITE_ERROR);
    EXPECT_LT(liveBytes - before, 1LL << 20) << "bytes still held after the throw";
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

// The body is reserved for from Content-Length up to a cap of a GiB: a server's lie costs at most that much address
// space, never the length it names, and an honest small length costs little.
struct ReservationCase {
    const char* name;
    const char* contentLength;
    const char* sent;  // before the server closes
    CURLcode expected;
    std::size_t largestAllowed;
};

constexpr std::size_t gib = std::size_t{1} << 30;

TEST_F(FaultInjection, LargestAllocationOfAGetFollowsContentLengthUpToTheCap) {
    const ReservationCase cases[] = {
        {"lying: 8 GiB", "8589934592", "only this", CURLE_PARTIAL_FILE, gib + 1},  // + 1: the string's terminator
        {"lying: just over the cap", "1073741825", "only this", CURLE_PARTIAL_FILE, gib + 1},
        {"honest: 2 bytes", "2", "ok", CURLE_OK, (std::size_t{1} << 20) - 1},
    };
    for (const ReservationCase& reservation : cases) {
        SCOPED_TRACE(reservation.name);
        ScriptedServer server({std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + reservation.contentLength +
                               "\r\nConnection: close\r\n\r\n" + reservation.sent});
        BoundedClient client;
        if (!watchLargestAllocation()) {
            GTEST_SKIP() << "operator new is replaced by the tool running this test";
        }
        const std::string body = client.get(server.url());
        watchAllocations = false;
        EXPECT_EQ(body, reservation.sent);
        EXPECT_EQ(client.curlStatus, reservation.expected) << client.curlError;
        EXPECT_LE(largestAllocation.load(), reservation.largestAllowed);
    }
}

// libcurl writes into a handle's error buffer whenever a transfer on it fails, and the library's buffer lives no
// longer than its get: once get returns, no live handle may still point at one handed over during that get.
class ErrorBuffers : public FaultInjection {
protected:
    void SetUp() override {
        const std::lock_guard<std::mutex> lock(handlesMutex);
        errorBuffersSet.clear();
    }

    // handedOver: whether the get must have given libcurl an error buffer at all (one that fails at a setting
    // libcurl refuses need not).
    static void getAndCheck(Curl& client, const std::string& url, CURLcode expected, bool handedOver = true) {
        {
            const std::lock_guard<std::mutex> lock(handlesMutex);
            errorBuffersSet.clear();
        }
        client.get(url);
        EXPECT_EQ(client.curlStatus, expected) << client.curlError;
        expectNoneHeld(handedOver);
    }

    static void expectNoneHeld(bool handedOver) {
        const std::lock_guard<std::mutex> lock(handlesMutex);
        if (handedOver) {
            EXPECT_FALSE(errorBuffersSet.empty()) << "libcurl was given no error buffer";
        }
        for (const auto& [handle, buffer] : heldErrorBuffers) {
            EXPECT_EQ(errorBuffersSet.count(buffer), 0u)
                << "a live handle still holds the buffer of a get that returned";
        }
    }
};

TEST_F(ErrorBuffers, NoHandleHoldsAGetsBufferOnceItReturns) {
    {
        SCOPED_TRACE("success");
        ScriptedServer server({httpResponse(200, "OK", "ok")});
        BoundedClient client;
        getAndCheck(client, server.url(), CURLE_OK);
    }
    {
        SCOPED_TRACE("connection refused, twice on one client");
        BoundedClient client;
        const std::string url = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
        getAndCheck(client, url, CURLE_COULDNT_CONNECT);
        getAndCheck(client, url, CURLE_COULDNT_CONNECT);
    }
    {
        SCOPED_TRACE("certificate refused");
        ScriptedServer::Options options;
        options.tls = &ostrel_test::sharedCertificates();
        ScriptedServer server({httpResponse(200, "OK", "secret")}, options);
        BoundedClient client;
        getAndCheck(client, server.url(), CURLE_PEER_FAILED_VERIFICATION);
    }
    {
        SCOPED_TRACE("a setting libcurl refuses");
        ScriptedServer server({httpResponse(200, "OK", "never")});
        BoundedClient client;
        client.useragent(std::string(8000001, 'a'));  // over libcurl's limit on a string option
        getAndCheck(client, server.url(), CURLE_BAD_FUNCTION_ARGUMENT, false);
    }
    {
        SCOPED_TRACE("keep-alive on, the connection kept between gets");
        ostrel_test::CountingServer server;
        BoundedClient client;
        client.keepalive();
        getAndCheck(client, server.url(), CURLE_OK);
        getAndCheck(client, server.url(), CURLE_OK);
        EXPECT_EQ(server.counts().connections, 1u);
    }
}

TEST_F(ErrorBuffers, NoHandleHoldsTheBufferOfAGetThatThrew) {
    const std::size_t largeBody = 4u << 20;
    ScriptedServer server({ostrel_test::Script()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(largeBody) + "\r\n\r\n")
                               .sendRepeated("x", largeBody)});
    BoundedClient client;
    if (!armAllocationFailures(1u << 20)) {
        GTEST_SKIP() << "operator new is replaced by the tool running this test";
    }
    EXPECT_THROW(client.get(server.url()), std::bad_alloc);
    failAllocationsFrom = 0;
    EXPECT_EQ(client.curlStatus, CURLE_WRITE_ERROR);
    expectNoneHeld(true);
}

// libcurl's messages sometimes span lines (7.74's CA file message does); curlError holds one line: line breaks,
// tabs and runs of spaces become one space, none at either end.
struct FoldingCase {
    const char* name;
    const char* written;
    const char* curlError;
};

TEST_F(FaultInjection, MessageOverSeveralLinesBecomesOneLine) {
    const FoldingCase cases[] = {
        {"CR LF, tab and two spaces", "first line\r\n\tsecond  line\n", "first line second line"},
        {"space at both ends", " \t\r\npadded message \r\n", "padded message"},
        {"a lone CR", "before\rafter", "before after"},
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    for (const FoldingCase& folding : cases) {
        SCOPED_TRACE(folding.name);
        BoundedClient client;
        messagesWritten = 0;
        messageToWrite = folding.written;
        client.get(url);
        messageToWrite = nullptr;
        EXPECT_EQ(client.curlStatus, CURLE_COULDNT_CONNECT);
        ASSERT_EQ(messagesWritten.load(), 1) << "the failed transfer's error buffer was not found";
        EXPECT_EQ(client.curlError, folding.curlError);
    }
}

}  // namespace
