// SPDX-License-Identifier: MIT
#include "python_servers.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plain_libcurl.h"

namespace ostrel_test {
namespace {

// A socket listening on 127.0.0.1 at a free port the kernel chose; -1 when none could be made.
int listenOnLoopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

std::string tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen <= lines;) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            return text;
        }
        ++seen;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

// python's http.server as `python3 -m http.server` runs it, but on the socket handed over as descriptor 3.
constexpr const char* fileServerScript = R"(
import functools, http.server, socket, sys
listener = socket.socket(fileno=3)
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(listener.getsockname(), handler, bind_and_activate=False)
server.socket.close()
server.socket = listener
server.server_name, server.server_port = listener.getsockname()
server.serve_forever()
)";

}  // namespace

PythonServer::~PythonServer() = default;

std::unique_ptr<PythonServer> PythonServer::httpbin(std::string& whyNot, int ports) {
    if (findProgram("gunicorn").empty()) {
        whyNot =
            "gunicorn is not installed (scripts/install-packages test installs it and python3-httpbin where it can)";
        return nullptr;
    }
    std::unique_ptr<PythonServer> server(new PythonServer);
    std::vector<std::string> arguments = {"gunicorn"};
    for (int i = 0; i < ports; ++i) {
        arguments.insert(arguments.end(), {"--bind", "fd://" + std::to_string(3 + i)});
    }
    // One sync worker answers one request at a time, as the tests send them; a short graceful stop, so that
    // the end by pid below is quick; the access log, to show in a failure what arrived.
    arguments.insert(arguments.end(),
                     {"--workers", "1", "--worker-class", "sync", "--timeout", "300", "--graceful-timeout", "2",
                      "--access-logfile", "-", "--chdir", server->directory_.path(), "httpbin:app"});
    try {
        server->start(arguments, ports, "/get");
    } catch (const std::runtime_error&) {
        const std::string log = server->log();
        if (log.find("No module named 'httpbin'") != std::string::npos ||
            log.find("No module named httpbin") != std::string::npos) {
            whyNot = "python3-httpbin is not installed (scripts/install-packages test installs it where it can)";
            return nullptr;
        }
        throw;
    }
    return server;
}

std::unique_ptr<PythonServer> PythonServer::files(const std::string& directory, std::string& whyNot) {
    if (findProgram("python3").empty()) {
        whyNot = "python3 is not installed";
        return nullptr;
    }
    std::unique_ptr<PythonServer> server(new PythonServer);
    server->start({"python3", "-c", fileServerScript, directory}, 1, "/");
    return server;
}

void PythonServer::start(const std::vector<std::string>& arguments, int listeners, const std::string& readyPath) {
    std::vector<int> sockets;
    for (int i = 0; i < listeners; ++i) {
        int port = 0;
        const int listener = listenOnLoopback(port);
        if (listener < 0) {
            break;
        }
        sockets.push_back(listener);
        ports_.push_back(port);
    }
    if (static_cast<int>(sockets.size()) == listeners) {
        // setpriv asks the kernel to end the server should this process die without ending it (a crash, or
        // ctest's kill of a case that ran too long), then runs it in its own place: the pid stays the server's.
        std::vector<std::string> command = arguments;
        if (!findProgram("setpriv").empty()) {
            command.insert(command.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
        }
        process_ = std::make_unique<ChildProcess>(command, logPath_, sockets);
    }
    // The server holds them now: once it has gone, a connection is refused at once instead of waiting.
    for (const int listener : sockets) {
        ::close(listener);
    }
    if (!process_) {
        throw std::runtime_error("no loopback socket for " + arguments[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + pythonServerStartLimit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        if (!process_->running()) {
            throw std::runtime_error(arguments[0] + " ended before it answered; its log ends:\n" + tail(log(), 20));
        }
        PlainOptions options;
        options.timeoutMs = std::max(
            1L, std::min(5000L, static_cast<long>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())));
        const PlainResult answer = plainGet(url(readyPath), options);
        if (answer.code == CURLE_OK && answer.status == 200) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(arguments[0] + " did not answer within " + std::to_string(pythonServerStartLimit.count()) +
                             " s; its log ends:\n" + tail(log(), 20));
}

std::string PythonServer::url(const std::string& path, std::size_t listener) const {
    return "http://127.0.0.1:" + std::to_string(port(listener)) + path;
}

const SharedHttpbin& processHttpbin() {
    static const SharedHttpbin shared = [] {
        SharedHttpbin made;
        try {
            made.server = PythonServer::httpbin(made.whyNot, 2);
        } catch (const std::exception& error) {
            made.failure = error.what();
        }
        return made;
    }();
    return shared;
}

std::string PythonServer::log() const {
    std::ifstream file(logPath_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace ostrel_test
