// SPDX-License-Identifier: MIT
#include "proxy_server.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace ostrel_test {

// One side of a relay: a socket, and the TLS over it where the proxy speaks TLS to its client.
struct ProxyServer::Link {
    Link(int socket) : fd(socket) {}  // NOLINT: implicit on purpose, a plain socket is a link
    // A Link owns nothing and has no destructor: the socket is closed by whoever accepted or
    // connected it, and serve() frees the TLS object.
    int fd;
    // Null means a plain socket, and the helpers below choose between recv/send and
    // SSL_read/SSL_write by it.
    SSL* tls = nullptr;
};

namespace {

using Link = ProxyServer::Link;

constexpr int idleLimitMs = 30000;  // a connection silent this long is given up
// 262144 bytes; readHead gives up on a head that has not ended by then.
constexpr std::size_t headLimit = 256 * 1024;

// Up to size bytes once fd has some; 0 at its end, -1 on an error, a stop or a silence past the limit.
long readNow(const Link& link, char* buffer, std::size_t size) {
    if (link.tls != nullptr) {
        // SSL_read takes an int, so one call is capped at 1 MiB; callers loop for more.
        const int n = SSL_read(link.tls, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        // Only the peer's TLS close notification counts as an orderly end (0); every other failure
        // is -1.
        return n > 0 ? n : (SSL_get_error(link.tls, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return static_cast<long>(::recv(link.fd, buffer, size, 0));
}

// Whether decrypted bytes already wait inside the TLS object. poll sees only the socket, so it
// could sleep through its limit while these lie ready.
bool pending(const Link& link) {
    return link.tls != nullptr && SSL_pending(link.tls) > 0;
}

long readSome(const Link& link, int stopFd, char* buffer, std::size_t size) {
    if (pending(link)) {
        return readNow(link, buffer, size);
    }
    std::array<pollfd, 2> fds{{{link.fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
    // A stop wins over data that arrives at the same time, so a busy client cannot keep the
    // serving thread from ending.
    if (::poll(fds.data(), fds.size(), idleLimitMs) <= 0 || (fds[1].revents & POLLIN) != 0) {
        return -1;
    }
    return readNow(link, buffer, size);
}

// Loops over short reads; the end of the stream before size bytes is a failure. The idle limit
// applies to each wait, not to the whole. Size 0 succeeds without touching the socket, which
// serveSocks relies on for empty fields.
bool readExactly(const Link& fd, int stopFd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    for (std::size_t got = 0; got < size;) {
        const long n = readSome(fd, stopFd, bytes + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends to into without clearing it. The NUL is consumed but not stored, and the text may have
// at most 1023 characters, since the loop ends before it would read a NUL after the 1024th.
bool readUntilNul(const Link& fd, int stopFd, std::string& into) {
    for (char c = 0; into.size() < 1024;) {
        if (!readExactly(fd, stopFd, &c, 1)) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
        into += c;
    }
    return false;
}

// A request head, byte by byte so that nothing after it is taken.
bool readHead(const Link& fd, int stopFd, std::string& head) {
    head.clear();
    while (head.size() < headLimit) {
        char c = 0;
        if (!readExactly(fd, stopFd, &c, 1)) {
            return false;
        }
        head += c;
        // The blank line that ends a head shows as two line ends in a row. Bytes after it stay
        // unread, for the body or for relay().
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
            return true;
        }
    }
    return false;
}

bool writeAll(const Link& link, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const std::size_t left = std::min<std::size_t>(bytes.size() - sent, 1 << 20);
        // MSG_NOSIGNAL makes a send to a peer that has gone fail with an error instead of raising
        // SIGPIPE, which would end the test program.
        const long n = link.tls != nullptr
                           ? SSL_write(link.tls, bytes.data() + sent, static_cast<int>(left))
                           : static_cast<long>(::send(link.fd, bytes.data() + sent, left, MSG_NOSIGNAL));
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Copies both ways until either side ends.
void relay(const Link& a, const Link& b, int stopFd) {
    std::array<char, 16384> buffer{};
    const Link* links[2] = {&a, &b};
    for (;;) {
        std::array<pollfd, 3> fds{{{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        // With decrypted bytes waiting on either side poll is skipped, and all revents stay 0;
        // only the side that has such bytes is then read below.
        if (!pending(a) && !pending(b) &&
            (::poll(fds.data(), fds.size(), idleLimitMs) <= 0 || (fds[2].revents & POLLIN) != 0)) {
            return;
        }
        for (std::size_t side = 0; side < 2; ++side) {
            // Hangup and error count as readable, so that the read reports the end; otherwise poll
            // would return at once again and again.
            if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !pending(*links[side])) {
                continue;
            }
            const long n = readNow(*links[side], buffer.data(), buffer.size());
            // Each piece is written out in full before the next read, so a receiver that is slow
            // to take it holds up both directions.
            if (n <= 0 || !writeAll(*links[1 - side], std::string(buffer.data(), static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    // The size is checked first because std::equal reads as many characters from text as prefix
    // has. The casts are needed as tolower is undefined for negative char values.
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(t));
           });
}

// The value of a header line of this name in a head, or "" (names compared ignoring case).
std::string fieldOf(const std::string& head, const std::string& name) {
    // Starts at the first line end, so the request line is never taken for a field. The first
    // field of that name wins.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next - at - 2);
        // The colon is part of the comparison, so a longer name with the same beginning does not
        // match.
        if (startsWithNoCase(line, name + ":")) {
            std::string value = line.substr(name.size() + 1);
            // Only leading spaces go. In a value of nothing but spaces the search gives npos, and
            // erase then empties it.
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        at = next;
    }
    return "";
}

// host and port of "host:port" or "[v6]:port"; port 0 where there is none.
void splitAuthority(const std::string& authority, std::string& host, int& port) {
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    // A colon before the closing bracket belongs to the IPv6 address. "[::1]:443" has its last
    // colon at 5 and its bracket at 4, giving "[::1]" and 443; "[::1]" alone has its last colon at
    // 2 and so no port. The brackets stay in host.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        host = authority;
        port = 0;
        return;
    }
    host = authority.substr(0, colon);
    port = std::atoi(authority.c_str() + colon + 1);
}

}  // namespace

// The value of a Basic authorization header for "user:password", in Base64. "a:b" is the bytes 61
// 3a 62, which split into the six-bit groups 24, 19, 41 and 34 and give "Basic YTpi".
std::string basicCredentials(const std::string& text) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, text.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group = (group << 8) | (j < left ? static_cast<unsigned char>(text[i + j]) : 0U);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // n bytes fill n + 1 characters and the rest is padding: "a:" has two, so three
            // characters and one '=', "YTo=".
            out += j <= left ? alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
        }
    }
    return out;
}

ProxyServer::ProxyServer() : ProxyServer(Options{}) {}

ProxyServer::ProxyServer(Options options) : options_(std::move(options)), tls_(makeServerTlsContext(options_.tls)) {
    // Started in the body, when all members exist, because acceptLoop uses the listener, the mutex
    // and the thread list at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ProxyServer::~ProxyServer() {
    // The order matters: the stop ends the accept loop and the waits on stopFd, and the accept
    // thread is joined before threads_ is walked, since it is the one that adds to it. After that
    // the list needs no lock.
    listener_.stop();
    acceptThread_.join();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

std::string ProxyServer::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
}

std::vector<ProxyServer::Seen> ProxyServer::seen() const {
    // Returns a copy made under the lock, because serving threads may append while the test looks
    // at the result.
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::size_t ProxyServer::connectionCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void ProxyServer::note(const Seen& seen) {
    // Takes the mutex itself, so it must not be called with mutex_ held.
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(seen);
}

void ProxyServer::acceptLoop() {
    for (;;) {
        const int client = listener_.accept();
        if (client < 0) {
            return;
        }
        // Held while the thread is started, so a connection is counted before anything it notes
        // can appear in seen_. Ended threads stay in the list until the destructor joins them.
        const std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        threads_.emplace_back([this, client] {
            serve(client);
            ::close(client);
        });
    }
}

void ProxyServer::serve(int socket) {
    Link client(socket);
    if (tls_) {
        // 30000 / 1000 gives 30 seconds. The handshake, and an SSL_read waiting for the rest of a
        // record, block in the socket and not in poll, so the idle limit has to be set on the
        // socket as well.
        timeval limit{idleLimitMs / 1000, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        client.tls = SSL_new(tls_.get());
        if (client.tls == nullptr || SSL_set_fd(client.tls, socket) != 1 || SSL_accept(client.tls) != 1) {
            // Covers a failed SSL_new too, as SSL_free accepts null. The socket is closed by the
            // thread in acceptLoop.
            SSL_free(client.tls);
            return;
        }
    }
    if (options_.protocol == Protocol::http) {
        serveHttp(client);
    } else {
        serveSocks(client);
    }
    SSL_free(client.tls);
}

void ProxyServer::serveHttp(const Link& client) {
    const int stopFd = listener_.stopFd();
    // Handles one head after another on the same connection: a client refused with 407 may try
    // again here, and so may one that got a 502. A relay, or a request that makes no sense, ends
    // the connection.
    for (std::string head; readHead(client, stopFd, head);) {
        Seen seen;
        seen.head = head;
        // "CONNECT a.test:443 HTTP/1.1" has its spaces at 7 and 18, which gives the method and
        // "a.test:443".
        const std::size_t methodEnd = head.find(' ');
        const std::size_t targetEnd = head.find(' ', methodEnd + 1);
        if (methodEnd == std::string::npos || targetEnd == std::string::npos) {
            return;
        }
        const std::string method = head.substr(0, methodEnd);
        const std::string target = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
        // Empty credentials switch the check off. Otherwise the whole field value must match,
        // "Basic " included.
        if (!options_.credentials.empty() &&
            fieldOf(head, "Proxy-Authorization") != basicCredentials(options_.credentials)) {
            seen.refused = true;
            // Noted before the answer is written, so a test that has received the 407 finds the
            // request in seen(). Host and port are not filled in for a refused one.
            note(seen);
            if (!writeAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"ostrel test proxy\"\r\n"
                                  "Content-Length: 0\r\n\r\n")) {
                return;
            }
            continue;
        }
        if (method == "CONNECT") {
            splitAuthority(target, seen.host, seen.port);
            note(seen);
            const int origin = connectLoopback(seen.port);
            if (origin < 0) {
                writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            // From the blank line on, the bytes belong to the tunnel. Whatever the client sent
            // early is still unread, because readHead stops exactly at the end of the head.
            if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
                relay(client, origin, stopFd);
            }
            ::close(origin);
            return;
        }
        // Absolute form: http://authority/path, sent on in origin form without the proxy's own lines.
        const std::size_t authorityAt = target.find("://");
        if (authorityAt == std::string::npos) {
            note(seen);
            writeAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::size_t pathAt = target.find('/', authorityAt + 3);
        splitAuthority(target.substr(authorityAt + 3, pathAt - authorityAt - 3), seen.host, seen.port);
        // splitAuthority gives 0 when no port was named; plain http then means 80.
        if (seen.port == 0) {
            seen.port = 80;
        }
        note(seen);
        // The piece taken from targetEnd begins with the space before the version, so the line
        // becomes "GET /x HTTP/1.1".
        std::string forwarded = method + " " + (pathAt == std::string::npos ? "/" : target.substr(pathAt)) +
                                head.substr(targetEnd, head.find("\r\n") - targetEnd) + "\r\n";
        // Stops at the line end after the last field, where at + 4 is the size of the head; the
        // blank line is added below. The two fields left out are addressed to the proxy and not to
        // the origin.
        for (std::size_t at = head.find("\r\n"); at + 4 < head.size();) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next - at - 2);
            if (!startsWithNoCase(line, "Proxy-Authorization:") && !startsWithNoCase(line, "Proxy-Connection:")) {
                forwarded += line + "\r\n";
            }
            at = next;
        }
        forwarded += "\r\n";
        // A missing or unreadable length gives 0, and a negative one is raised to 0, so the size
        // is never negative.
        std::string body(static_cast<std::size_t>(std::max(0, std::atoi(fieldOf(head, "Content-Length").c_str()))),
                         '\0');
        // Read before connecting, so that after a 502 the connection stands at the next request
        // head and the loop can go on.
        if (!body.empty() && !readExactly(client, stopFd, body.data(), body.size())) {
            return;
        }
        const int origin = connectLoopback(seen.port);
        if (origin < 0) {
            writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        // The origin's answer, to its end (the test servers close after it), then this connection ends too.
        if (writeAll(origin, forwarded + body)) {
            relay(client, origin, stopFd);
        }
        ::close(origin);
        return;
    }
}

void ProxyServer::serveSocks(const Link& client) {
    const int stopFd = listener_.stopFd();
    Seen seen;
    unsigned char version = 0;
    // The first byte is the version and decides how the rest is read: 4 is one request with one
    // reply, 5 first agrees on a method. Each read takes exactly the bytes of its field, so data
    // sent early is left for relay().
    if (!readExactly(client, stopFd, &version, 1)) {
        return;
    }
    seen.socksVersion = version;
    if (version == 4) {
        std::array<unsigned char, 7> request{};  // command, port, IPv4 address
        if (!readExactly(client, stopFd, request.data(), request.size()) || !readUntilNul(client, stopFd, seen.user)) {
            return;
        }
        // The port comes high byte first: 0x01 0xbb is 1 * 256 + 187 = 443.
        seen.port = request[1] << 8 | request[2];
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, request.data() + 3, text, sizeof(text));
        seen.host = text;
        // An address of 0.0.0.x with x not 0 marks the name form, so the address text set above is
        // discarded for the name after the user's NUL.
        if (request[3] == 0 && request[4] == 0 && request[5] == 0 && request[6] != 0) {  // 4a: a name follows
            seen.host.clear();
            seen.hostIsName = true;
            if (!readUntilNul(client, stopFd, seen.host)) {
                return;
            }
        }
        note(seen);
        const int origin = connectLoopback(seen.port);
        // Eight bytes: a zero, 0x5a for granted or 0x5b for refused, and six the client ignores.
        // The braces build the string from single characters; a literal would end at its first
        // NUL.
        const std::string reply{'\0', static_cast<char>(origin >= 0 ? 0x5a : 0x5b), 0, 0, 0, 0, 0, 0};
        if (writeAll(client, reply) && origin >= 0) {
            relay(client, origin, stopFd);
        }
        if (origin >= 0) {
            ::close(origin);
        }
        return;
    }
    if (version != 5) {
        return;
    }
    unsigned char count = 0;
    std::string methods;
    if (!readExactly(client, stopFd, &count, 1)) {
        return;
    }
    // A count of 0 leaves the list empty, so the search below fails and the client is refused.
    methods.resize(count);
    if (!readExactly(client, stopFd, methods.data(), methods.size())) {
        return;
    }
    // Method 0 is no authentication, 2 is user and password. The client may offer others as well,
    // but this one must be among them.
    const char wanted = options_.credentials.empty() ? '\0' : '\2';
    if (methods.find(wanted) == std::string::npos) {
        seen.refused = true;
        note(seen);
        // 0xff tells the client that none of its methods will do.
        writeAll(client, std::string{'\5', '\xff'});
        return;
    }
    if (!writeAll(client, std::string{'\5', wanted})) {
        return;
    }
    if (wanted == '\2') {
        // The version of the login exchange and the length of the user name; the password follows
        // with a length byte of its own.
        unsigned char header[2] = {};
        unsigned char size = 0;
        if (!readExactly(client, stopFd, header, 2)) {
            return;
        }
        seen.user.resize(header[1]);
        if (!readExactly(client, stopFd, seen.user.data(), seen.user.size()) ||
            !readExactly(client, stopFd, &size, 1)) {
            return;
        }
        seen.password.resize(size);
        if (!readExactly(client, stopFd, seen.password.data(), seen.password.size())) {
            return;
        }
        // Compared as one "user:password" text, the same form basicCredentials takes.
        seen.refused = seen.user + ":" + seen.password != options_.credentials;
        // The answer has its own version 1, then 0 for accepted or anything else for refused. A
        // refused login is noted here, as no request will follow.
        if (!writeAll(client, std::string{'\1', seen.refused ? '\1' : '\0'}) || seen.refused) {
            note(seen);
            return;
        }
    }
    std::array<unsigned char, 4> request{};  // version, command, reserved, address type
    if (!readExactly(client, stopFd, request.data(), request.size())) {
        return;
    }
    // Type 3 is a name with a length byte in front, so at most 255 characters; it is kept as sent,
    // which lets a test see that the client left resolving to the proxy.
    if (request[3] == 3) {
        unsigned char size = 0;
        if (!readExactly(client, stopFd, &size, 1)) {
            return;
        }
        seen.host.resize(size);
        if (!readExactly(client, stopFd, seen.host.data(), seen.host.size())) {
            return;
        }
        seen.hostIsName = true;
    } else {
        // Type 4 is an IPv6 address of 16 bytes; any other type is read as the 4 bytes of IPv4.
        const bool v6 = request[3] == 4;
        std::array<unsigned char, 16> address{};
        if (!readExactly(client, stopFd, address.data(), v6 ? 16 : 4)) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), text, sizeof(text));
        seen.host = text;
    }
    unsigned char port[2] = {};
    if (!readExactly(client, stopFd, port, 2)) {
        return;
    }
    // High byte first again: 0x1f 0x90 is 31 * 256 + 144 = 8080.
    seen.port = port[0] << 8 | port[1];
    // Noted before the reply, so a client that has its answer, good or bad, already finds the
    // request in seen().
    note(seen);
    const int origin = connectLoopback(seen.port);
    // Succeeded, or 5: connection refused.
    const std::string reply{'\5', static_cast<char>(origin >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    // A failed connect is still answered, so the client learns the reason before the connection
    // ends.
    if (writeAll(client, reply) && origin >= 0) {
        relay(client, origin, stopFd);
    }
    if (origin >= 0) {
        ::close(origin);
    }
}

}  // namespace ostrel_test
