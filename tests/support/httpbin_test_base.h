// SPDX-License-Identifier: MIT
// A fixture for cases against the process's httpbin: each fails where httpbin is installed and did not start, and
// skips, saying why, where it is not installed.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "python_servers.h"

namespace ostrel_test {

class HttpbinTest : public ::testing::Test {
protected:
    void SetUp() override {
        const SharedHttpbin& shared = processHttpbin();
        if (!shared.failure.empty()) {
            FAIL() << shared.failure;
        }
        if (!shared.server) {
            GTEST_SKIP() << shared.whyNot;
        }
    }
    static std::string url(const std::string& path, std::size_t listener = 0) {
        return processHttpbin().server->url(path, listener);
    }
};

}  // namespace ostrel_test
