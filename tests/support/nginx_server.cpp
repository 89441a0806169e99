// SPDX-License-Identifier: MIT
#include "nginx_server.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel_test {
namespace {

// Free loopback ports, as the kernel hands them out; another process may take one before nginx does, so a start
// that fails is tried again on new ones.
std::vector<int> freePorts(std::size_t count) {
    // The sockets stay open until all ports are chosen; closing each one at once would let the
    // kernel hand out the same port twice.
    std::vector<int> sockets;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A failure ends the search with fewer ports than asked for, which the caller notices by
        // comparing sizes.
        if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (socket >= 0) {
                ::close(socket);
            }
            break;
        }
        sockets.push_back(socket);
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int socket : sockets) {
        ::close(socket);
    }
    return ports;
}

// The search goes on behind the inserted text, so a replacement that itself contains what is not
// replaced again. what must not be empty, since an empty string is found everywhere and the loop
// would not end.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// A file that cannot be opened reads as an empty string.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// A start that fails is left in whyNot_ rather than thrown, so a test can report it. Up to five
// attempts are made, each with new ports and a new configuration.
NginxServer::NginxServer(const std::vector<std::string>& serverBodies,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string nginx = findProgram("nginx");
    if (nginx.empty()) {
        absent_ = true;
        whyNot_ = "nginx is not installed (Debian's nginx-light)";
        return;
    }
    const std::string& dir = directory_.path();
    for (const auto& [name, contents] : files) {
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << contents;
    }
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ports_ = freePorts(serverBodies.size());
        if (ports_.size() != serverBodies.size()) {
            whyNot_ = "no free loopback port";
            return;
        }
        // One process, no workers: nothing changes user, and the test's end of it ends it all.
        std::ostringstream config;
        config << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
               << "/error.log info;\nevents { worker_connections 64; }\nhttp {\n    access_log " << dir
               << "/access.log;\n";
        // Without these lines nginx would use the temporary paths it was built with, which may lie
        // outside the directory or be closed to the test's user.
        for (const char* temporary : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            config << "    " << temporary << "_temp_path " << dir << "/" << temporary << ";\n";
        }
        for (std::size_t i = 0; i < serverBodies.size(); ++i) {
            config << "    server {\n        listen 127.0.0.1:" << ports_[i] << " ssl;\n"
                   << replaced(serverBodies[i], "@DIR@", dir) << "\n    }\n";
        }
        config << "}\n";
        // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
        // closed before nginx starts and reads it.
        std::ofstream(dir + "/nginx.conf", std::ios::trunc) << config.str();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{nginx, "-p", dir + "/", "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
        bool listening = true;
        for (const int port : ports_) {
            // After the first failure && skips the remaining ports, so a dead nginx doesn't cost
            // 30 seconds for each of them.
            listening = listening && process_->running() && waitUntilListening(port, std::chrono::seconds(30));
        }
        // Asks again whether nginx runs: the port may be answering because another process took
        // it, with nginx gone since.
        if (listening && process_->running()) {
            whyNot_.clear();
            return;
        }
        // Ends the failed process before its output is read and the next attempt writes the same
        // files.
        process_.reset();
        whyNot_ = "nginx did not start: " + contentsOf(dir + "/nginx.out") + contentsOf(dir + "/error.log");
    }
}

NginxServer::~NginxServer() = default;

std::string NginxServer::url(std::size_t index, const std::string& path) const {
    // An index without a port, as when nginx is absent, gives port 1, so the result is still a
    // well-formed URL.
    return "https://127.0.0.1:" + std::to_string(index < ports_.size() ? ports_[index] : 1) + path;
}

}  // namespace ostrel_test
