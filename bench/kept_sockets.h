// SPDX-License-Identifier: MIT
// The client's watch over kept connections, as both libcurl twins (twins_kept.cpp, multi_twin.cpp) mirror it: the
// sockets of the connections libcurl keeps, what each had received when it went idle, the ports of those whose
// peer wrote to them since (an answer to no request, or a resend's cue), and the wait beside the twin's eventfd.
// It must change with ostrel.cpp's, and then for both twins at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <curl/curl.h>

namespace bench {

// The peer's bytes on a TCP connection so far, or -1 where the kernel does not say.
std::int64_t bytesReceived(curl_socket_t socket);
// A socket's local port, or 0.
long localPortOf(curl_socket_t socket);

class KeptSockets {
public:
    // A new call: no connection has answered in it yet.
    void beginCall() noexcept {
        answeredPorts_.clear();
        answeredUnnoted_ = false;
    }
    // Registers a connection as it opens; false where it could not be stored.
    bool opened(curl_socket_t socket) noexcept;
    // After a transfer, the connection it leaves: whether it is multiplexed, what its peer has sent so far, whether
    // its transfer timed out (then it is retired at the end of the call).
    void keep(CURL* handle, bool overTls, bool timedOut);
    // The same without the resend guard: only whether it is multiplexed.
    void keepUnguarded(CURL* handle);
    // Shuts down every idle HTTP/1 connection its peer wrote to or closed: libcurl must not reuse it.
    void retireDirty();
    // Shuts down the connections of transfers that timed out.
    void retireTimedOut();
    // As libcurl closes a connection: notes its port where its peer sent more than a FIN (and over TLS a closing
    // alert) since it went idle, and forgets it.
    void closing(curl_socket_t socket) noexcept;
    // Forgets a connection without looking at it.
    void forget(curl_socket_t socket) noexcept;
    // Whether a connection on this local port answered in this call (or one could not be noted).
    bool answered(long localPort) const noexcept;

private:
    struct Kept {
        curl_socket_t socket;
        bool multiplexed = false;
        bool spent = false;
        bool retire = false;
        bool overTls = false;
        std::int64_t receivedWhenIdle = -1;
    };
    Kept& entryFor(curl_socket_t socket);

    std::vector<Kept> kept_;
    std::vector<long> answeredPorts_;  // the client's AnsweredConnections, in this call
    bool answeredUnnoted_ = false;
};

// libcurl's sockets and the twin's eventfd (none where wakeFd is negative), at most until the next look and never
// more than a second, as the client waits; the eventfd's count is read off when it woke the wait.
CURLMcode waitBeside(CURLM* multi, int wakeFd, std::chrono::steady_clock::time_point nextTick);

}  // namespace bench
