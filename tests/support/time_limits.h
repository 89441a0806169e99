// SPDX-License-Identifier: MIT
// Time limits a test puts on the client, so that a broken library fails the case by name instead of hanging it.
// Every get that could wait on a broken library has one: a BoundedClient, or a timeout() of the test's own.
#pragma once

#include "ostrel.h"

namespace ostrel_test {

// For a get a healthy library finishes at once: far beyond that on loopback, under valgrind and a loaded machine.
constexpr long getLimitMs = 20000;

// For a get that must fail before anything is sent: a library that sent something waits for an answer that never
// comes, and fails in a moment instead.
constexpr long refusedGetLimitMs = 2000;

// A client like any other, but each get is limited to getLimitMs unless the test sets its own timeout().
class BoundedClient : public tavrin::Curl {
public:
    BoundedClient() { timeout(getLimitMs); }
};

}  // namespace ostrel_test
