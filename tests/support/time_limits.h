// SPDX-License-Identifier: MIT
// Time limits a test puts on the client, so that a broken library fails the case by name instead of hanging it.
// Every get that could wait on a broken library has one: a BoundedClient, or a timeout() of the test's own.
// A limit a healthy transfer must finish within, and a wait that must outlast it, is stretched under valgrind.
#pragma once

#include <chrono>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OSTREL_TEST_ASKS_VALGRIND 1
#endif
#endif

#include "ostrel.h"

namespace ostrel_test {

// For a get a healthy library finishes at once: far beyond that on loopback, under valgrind and a loaded machine.
constexpr long getLimitMs = 20000;

// For a get that must fail before anything is sent: a library that sent something waits for an answer that never
// comes, and fails in a moment instead.
constexpr long refusedGetLimitMs = 2000;

// How many times longer a healthy transfer may take in this run than natively: memcheck runs code some forty
// times slower, and translates each piece of it the first time it runs (the first get of a process takes it a
// second or more), while a wait on a socket takes as long as ever.
inline long slowdown() {
#if defined(OSTREL_TEST_ASKS_VALGRIND)
    return RUNNING_ON_VALGRIND != 0 ? 10 : 1;
#else
    return 1;
#endif
}

// A limit or a server's delay chosen for a native run, stretched for this one.
inline long scaledMs(long milliseconds) {
    return milliseconds * slowdown();
}
inline std::chrono::milliseconds scaled(std::chrono::milliseconds duration) {
    return duration * slowdown();
}

// A client like any other, but each get is limited to getLimitMs unless the test sets its own timeout().
class BoundedClient : public tavrin::Curl {
public:
    BoundedClient() { timeout(getLimitMs); }
};

}  // namespace ostrel_test
