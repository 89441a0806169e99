// SPDX-License-Identifier: MIT
// Debian's nginx, run as a child process of the test on loopback ports of its own, with its configuration, logs and
// prefix in a temporary directory: a real TLS server for what the scripted server does not do (asking for a client
// certificate, refusing a protocol version).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "processes.h"

namespace ostrel_test {

class NginxServer {
public:
    // One server block per body, each on a port of its own with "listen 127.0.0.1:PORT ssl;" put before the body;
    // "@DIR@" in a body stands for directory(). files are written into the directory first (name, contents).
    NginxServer(const std::vector<std::string>& serverBodies,
                const std::vector<std::pair<std::string, std::string>>& files);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // nginx is not installed: the tests skip, saying this.
    [[nodiscard]] bool absent() const { return absent_; }
    // Why it is not running ("" when it is): no nginx, or what its error log said.
    [[nodiscard]] const std::string& whyNot() const { return whyNot_; }
    // https://127.0.0.1:PORT/ of server block `index`.
    [[nodiscard]] std::string url(std::size_t index, const std::string& path = "/") const;
    [[nodiscard]] const std::string& directory() const { return directory_.path(); }

private:
    TemporaryDirectory directory_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<int> ports_;
    bool absent_ = false;
    std::string whyNot_;
};

}  // namespace ostrel_test
