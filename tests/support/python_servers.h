// SPDX-License-Identifier: MIT
// Real servers from Debian's Python packages, run on loopback for the life of one object: httpbin under gunicorn
// (python3-httpbin, gunicorn), which echoes what a request carried as JSON, and python's own http.server.
// Each listens on sockets this process bound itself to free ports and hands over, so no port can be taken
// between choosing it and listening on it; each is ended by its pid.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "processes.h"

namespace ostrel_test {

class PythonServer {
public:
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    // httpbin under gunicorn, one sync worker, on this many loopback ports (each its own origin). nullptr, with
    // why in whyNot, where gunicorn or httpbin is not installed; throws std::runtime_error, its log's tail in
    // the message, when they are installed and the server does not answer within the limit.
    static std::unique_ptr<PythonServer> httpbin(std::string& whyNot, int ports = 1);
    // python3 -m http.server's handler serving the files in directory, on one loopback port; nullptr, with why,
    // where python3 is not installed.
    static std::unique_ptr<PythonServer> files(const std::string& directory, std::string& whyNot);

    // http://127.0.0.1:port followed by path, for the listener of this index.
    std::string url(const std::string& path, std::size_t listener = 0) const;
    int port(std::size_t listener = 0) const { return listener < ports_.size() ? ports_[listener] : -1; }
    // What the server has printed so far.
    std::string log() const;

private:
    PythonServer() = default;
    // Starts arguments with the bound sockets as descriptors 3, 4, ..., then waits for an answer at readyPath.
    void start(const std::vector<std::string>& arguments, int listeners, const std::string& readyPath);

    TemporaryDirectory directory_;
    std::string logPath_ = directory_.path() + "/server.log";
    std::vector<int> ports_;
    std::unique_ptr<ChildProcess> process_;
};

// The httpbin of this process, on two ports: started at the first call, ended by its pid when the process exits
// (or, where util-linux's setpriv is there, when the process dies). server is null where it could not start:
// whyNot says why this machine cannot run it (a case skips), failure why it did not start though installed (a
// case fails).
struct SharedHttpbin {
    std::unique_ptr<PythonServer> server;
    std::string whyNot;
    std::string failure;
};
const SharedHttpbin& processHttpbin();

// How long a server from the packages may take to start: Python imports Flask and httpbin first, which on a
// loaded machine takes seconds.
constexpr std::chrono::seconds pythonServerStartLimit{90};

}  // namespace ostrel_test
