// SPDX-License-Identifier: MIT
// The client's watch over kept connections, for both libcurl twins (see kept_sockets.h).
#include "kept_sockets.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

// What a connection's peer may send after its answer without having answered anything more: a FIN, and over TLS
// the closing alert's record.
constexpr std::int64_t closingAlertBytes = 31;

}  // namespace

std::int64_t bytesReceived(curl_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    // A kernel with a shorter tcp_info succeeds but fills in less, and returns the smaller length.
    // Without the length check the field's initial 0 would pass for a real count.
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.tcpi_bytes_received);
}

long localPortOf(curl_socket_t socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

bool KeptSockets::opened(curl_socket_t socket) noexcept {
    try {
        Kept added;
        added.socket = socket;
        kept_.push_back(added);
        return true;
    } catch (...) {
        // push_back may fail to allocate, and an exception leaving a noexcept function would end
        // the process.
        return false;
    }
}

// Finds the socket's entry or appends a default one. The reference is good only until kept_ next
// grows or loses an entry.
KeptSockets::Kept& KeptSockets::entryFor(curl_socket_t socket) {
    const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.socket == socket; });
    if (found != kept_.end()) {
        return *found;
    }
    Kept added;
    added.socket = socket;
    kept_.push_back(added);
    return kept_.back();
}

void KeptSockets::keep(CURL* handle, bool overTls, bool timedOut) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    Kept& kept = entryFor(socket);
    // libcurl's version constants rise with the protocol, so HTTP/1.x and an unknown version (0)
    // both count as not multiplexed.
    kept.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    kept.receivedWhenIdle = bytesReceived(socket);
    kept.overTls = overTls;
    // Once set, the mark stays: a later transfer that ends in time does not clear it.
    kept.retire = kept.retire || timedOut;
}

void KeptSockets::keepUnguarded(CURL* handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        return;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    // receivedWhenIdle stays -1 in a new entry, which closing() takes as answered for HTTP/1;
    // forget() drops the entry without that check.
    entryFor(socket).multiplexed = version >= CURL_HTTP_VERSION_2_0;
}

void KeptSockets::retireDirty() {
    for (Kept& kept : kept_) {
        if (kept.multiplexed || kept.spent) {
            continue;
        }
        pollfd readable{kept.socket, POLLIN, 0};
        // A zero timeout only looks. Pending bytes, the peer's FIN and a socket error all give a
        // nonzero result, so this must not run while an HTTP/1 transfer is under way.
        if (::poll(&readable, 1, 0) != 0) {
            ::shutdown(kept.socket, SHUT_RDWR);
            // The descriptor stays open for libcurl to close; spent keeps closing() from noting
            // this port then.
            kept.spent = true;
        }
    }
}

void KeptSockets::retireTimedOut() {
    for (Kept& kept : kept_) {
        if (kept.retire && !kept.spent) {
            ::shutdown(kept.socket, SHUT_RDWR);
            kept.spent = true;
        }
    }
}

void KeptSockets::closing(curl_socket_t socket) noexcept {
    const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.socket == socket; });
    if (found == kept_.end()) {
        return;
    }
    if (!found->multiplexed && !found->spent) {
        const std::int64_t received = bytesReceived(socket);
        const std::int64_t allowed = found->overTls ? 1 + closingAlertBytes : 1;
        // With 5000 bytes at idle, a plain connection may reach 5001 and a TLS one 5032; one byte
        // more notes the port. An unknown count is treated as an answer.
        if (received < 0 || found->receivedWhenIdle < 0 || received > found->receivedWhenIdle + allowed) {
            try {
                answeredPorts_.push_back(localPortOf(socket));
            } catch (...) {
                // With the port lost, answered() says true for every port until beginCall().
                answeredUnnoted_ = true;
            }
        }
    }
    // The system may give the same descriptor number to a later connection, which must not inherit
    // these flags.
    kept_.erase(found);
}

void KeptSockets::forget(curl_socket_t socket) noexcept {
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.socket == socket; }),
                kept_.end());
}

bool KeptSockets::answered(long localPort) const noexcept {
    // 0 stands for an unreadable port, so it must not match a stored 0.
    return answeredUnnoted_ || (localPort != 0 && std::find(answeredPorts_.begin(), answeredPorts_.end(), localPort) !=
                                                      answeredPorts_.end());
}

CURLMcode waitBeside(CURLM* multi, int wakeFd, std::chrono::steady_clock::time_point nextTick) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(nextTick - std::chrono::steady_clock::now());
    // The cast drops fractions, so 2.7 ms left becomes 2, and the added 1 avoids waking before the
    // tick. A tick already past clamps to 0.
    const int waitMs = static_cast<int>(std::clamp<milliseconds::rep>(left.count() + 1, 0, 1000));
    curl_waitfd wake{wakeFd, CURL_WAIT_POLLIN, 0};
    const CURLMcode code = curl_multi_poll(multi, &wake, wakeFd >= 0 ? 1 : 0, waitMs, nullptr);
    if ((wake.revents & CURL_WAIT_POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading resets the eventfd's counter; left unread, it would end the next wait at once.
        static_cast<void>(::read(wakeFd, &count, sizeof(count)));
    }
    return code;
}

}  // namespace bench
