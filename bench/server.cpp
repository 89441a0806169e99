// SPDX-License-Identifier: MIT
// The loopback server (see server.h): a chunked body source and a request body sink, written so that it is never
// what limits the client: large writes from one buffer, large reads into one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "server.h"

namespace bench {
namespace {

// Accepts loopback connections and serves each from a detached thread that loops over its requests
// in order. Each turn collects a head in the connection's buffer, shifts what follows it to the
// front, and picks the answer by method and path. Those shifted bytes are the start of a body or
// of the next request, and carry over between turns. The threads share only one block of zeros,
// which they read and don't write. A failed read or write ends that connection alone.
constexpr size_t chunkBytes = size_t{1} << 20;

// A stream socket may take only part of the data, so this loops until all is handed over; false
// means the connection is unusable. MSG_NOSIGNAL matters because a client hanging up would
// otherwise raise SIGPIPE and end the whole process.
bool sendAll(int socket, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// One chunk: its size line, its bytes and its CRLF in one call where the socket takes them.
bool sendChunk(int socket, const char* data, size_t length) {
    // Room for the longest case: 16 hex digits, CRLF and the terminating null. For a full chunk
    // the text is "100000" and CRLF, so lineLength is 8.
    char sizeLine[32];
    const int lineLength = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", length);
    iovec parts[3] = {
        {sizeLine, static_cast<size_t>(lineLength)}, {const_cast<char*>(data), length}, {const_cast<char*>("\r\n"), 2}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    while (message.msg_iovlen > 0) {
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        // Drops the parts sent whole, then trims the one cut short. If a full chunk's first call
        // takes 1000 bytes, the 8-byte size line goes, sent falls to 992, and the data part
        // resumes at offset 992 with 1047584 bytes left.
        while (message.msg_iovlen > 0 && static_cast<size_t>(sent) >= message.msg_iov->iov_len) {
            sent -= static_cast<ssize_t>(message.msg_iov->iov_len);
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        // Once everything is sent, msg_iov points past the array and must not be touched.
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= static_cast<size_t>(sent);
        }
    }
    return true;
}

// The value of a header field in a request head, lower-case name given; empty where it is absent.
std::string_view fieldOf(std::string_view head, std::string_view lowerName) {
    // Starting at the first CRLF skips the request line.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        const size_t colon = line.find(':');
        // Comparing lengths first keeps lowerName[i] in range below; a line without a colon gives
        // npos and cannot match.
        if (colon == lowerName.size()) {
            bool same = true;
            for (size_t i = 0; i < colon && same; ++i) {
                const char c = line[i];
                same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lowerName[i];
            }
            if (same) {
                const std::string_view value = line.substr(colon + 1);
                const size_t first = value.find_first_not_of(' ');
                return first == std::string_view::npos ? std::string_view() : value.substr(first);
            }
        }
        at = end;
    }
    return {};
}

// Owns the socket: each return closes it first.
void serveConnection(int socket) {
    static const std::vector<char> zeros(chunkBytes, 0);
    std::vector<char> buffer(chunkBytes);
    size_t held = 0;  // bytes of the next request already read
    for (;;) {
        size_t headEnd = std::string_view::npos;
        // Searches before reading, since the bytes carried over may already hold a complete head.
        // Each search covers all held bytes, so a terminator split across two reads is found.
        while ((headEnd = std::string_view(buffer.data(), held).find("\r\n\r\n")) == std::string_view::npos) {
            // A head that fills the buffer unfinished ends the connection; there is no room left
            // to read into.
            if (held == buffer.size()) {
                ::close(socket);
                return;
            }
            const ssize_t got = ::recv(socket, buffer.data() + held, buffer.size() - held, 0);
            if (got <= 0) {
                ::close(socket);
                return;
            }
            held += static_cast<size_t>(got);
        }
        // A copy, because the buffer is reused for the body while fields are still looked up. The
        // +2 keeps the CRLF of the last field line.
        const std::string head(buffer.data(), headEnd + 2);
        // With held 150 and headEnd 96, the head and its blank line take 100 bytes, and the
        // remaining 50 move to the front.
        size_t rest = held - (headEnd + 4);
        std::copy(buffer.begin() + static_cast<long>(headEnd + 4), buffer.begin() + static_cast<long>(held),
                  buffer.begin());
        held = rest;
        const std::string_view method = std::string_view(head).substr(0, head.find(' '));
        const size_t pathStart = head.find(' ') + 1;
        const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
        bool ok = true;
        if (method == "GET" && path.rfind("/chunked/", 0) == 0) {
            // 9 is the length of "/chunked/". Without digits the count is 0 and the body is empty.
            unsigned long long left = std::strtoull(path.c_str() + 9, nullptr, 10);
            constexpr std::string_view start = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                               "Transfer-Encoding: chunked\r\n\r\n";
            ok = sendAll(socket, start.data(), start.size());
            while (ok && left > 0) {
                // 2500000 bytes go out as two chunks of 1048576 and one of 402848.
                const size_t length = left < chunkBytes ? static_cast<size_t>(left) : chunkBytes;
                ok = sendChunk(socket, zeros.data(), length);
                left -= length;
            }
            // The zero-size chunk ends the body; after a failed send it is left out.
            ok = ok && sendAll(socket, "0\r\n\r\n", 5);
        } else if (method == "POST" || method == "PUT") {
            const std::string length(fieldOf(head, "content-length"));
            unsigned long long left = std::strtoull(length.c_str(), nullptr, 10);
            // The body may have arrived partly or wholly with the head. With 300 bytes held and a
            // length of 100, 200 stay for the next request; with a length of 1000, none stay and
            // 700 are still to be read.
            const size_t fromHeld = held < left ? held : static_cast<size_t>(left);
            std::copy(buffer.begin() + static_cast<long>(fromHeld), buffer.begin() + static_cast<long>(held),
                      buffer.begin());
            held -= fromHeld;
            left -= fromHeld;
            while (left > 0) {
                // Never asks for more than the body has left, so a following request stays in the
                // socket. Overwriting the buffer is fine here: held is 0 whenever left is not.
                const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
                const ssize_t got = ::recv(socket, buffer.data(), want, 0);
                if (got <= 0) {
                    ::close(socket);
                    return;
                }
                left -= static_cast<unsigned long long>(got);
            }
            constexpr std::string_view answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
            ok = sendAll(socket, answer.data(), answer.size());
        } else {
            constexpr std::string_view answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            ok = sendAll(socket, answer.data(), answer.size());
        }
        const std::string_view connection = fieldOf(head, "connection");
        // An absent field gives an empty value and keeps the connection open, as HTTP/1.1 does by
        // default.
        if (!ok || connection == "close" || connection == "Close") {
            ::close(socket);
            return;
        }
    }
}

}  // namespace

void serve(const std::string& portFile) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still zero at bind, which makes the system choose one; getsockname then writes
    // the chosen port into address.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("serve");
        std::exit(1);
    }
    {
        // The inner block closes the stream, and so flushes it, before the rename. Whoever waits
        // for portFile thus finds the whole number, and the socket is already listening by then.
        std::ofstream out(portFile + ".part");
        out << ntohs(address.sin_port) << "\n";
    }
    std::rename((portFile + ".part").c_str(), portFile.c_str());
    for (;;) {
        const int socket = ::accept(listener, nullptr, nullptr);
        if (socket < 0) {
            continue;
        }
        // Without this, small writes such as the final chunk could be held back until earlier data
        // is acknowledged.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serveConnection, socket).detach();
    }
}

}  // namespace bench
