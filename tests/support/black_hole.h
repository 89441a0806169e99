// SPDX-License-Identifier: MIT
// A port on 127.0.0.1 whose SYNs are dropped without a word: a connect that never completes, on this machine alone.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel_test {

// How the port drops them.
enum class Hole {
    filteredSyns,     // a socket filter on the listener discards every packet before TCP sees it
    fullAcceptQueue,  // the listener's queue is full, so the kernel drops new SYNs
};

// A listener on 127.0.0.1 no connect reaches; closes its sockets on destruction.
class BlackHoleListener {
public:
    explicit BlackHoleListener(Hole hole) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error(std::string("black hole listener: ") + std::strerror(errno));
        }
        port_ = ntohs(address.sin_port);
        if (hole == Hole::filteredSyns) {
            sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
            const sock_fprog program{1, dropAll};
            if (::setsockopt(listener_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
                ::listen(listener_, 16) != 0) {
                throw std::runtime_error(std::string("black hole filter: ") + std::strerror(errno));
            }
            return;
        }
        // A backlog of 0 holds one connection; this one fills it and is never accepted.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::listen(listener_, 0) != 0 || filler_ < 0 ||
            ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("black hole queue: ") + std::strerror(errno));
        }
    }
    ~BlackHoleListener() {
        for (int socket : {filler_, listener_}) {
            if (socket >= 0) {
                ::close(socket);
            }
        }
    }
    BlackHoleListener(const BlackHoleListener&) = delete;
    BlackHoleListener& operator=(const BlackHoleListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

}  // namespace ostrel_test
