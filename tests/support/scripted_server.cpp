// SPDX-License-Identifier: MIT
#include "scripted_server.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace ostrel_test {
namespace {

constexpr int readLimitMs = 2000;  // no single read waits longer than this
constexpr int drainLimitMs = 1000;
constexpr std::size_t chunkSize = 64 * 1024;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

SSL_CTX* makeTlsContext(const Certificates& certificates) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificateBio = BIO_new_mem_buf(certificates.serverCertificatePem.data(),
                                          static_cast<int>(certificates.serverCertificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPem.data(),
                                  static_cast<int>(certificates.serverKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    bool ok = context != nullptr && certificate != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    // Intermediates go out after the server's own certificate.
    BIO* chainBio = BIO_new_mem_buf(certificates.chainPem.data(), static_cast<int>(certificates.chainPem.size()));
    for (X509* link; ok && (link = PEM_read_bio_X509(chainBio, nullptr, nullptr, nullptr)) != nullptr;) {
        ok = SSL_CTX_add0_chain_cert(context, link) == 1;
        if (!ok) {
            X509_free(link);
        }
    }
    ERR_clear_error();  // the end of the chain reads as an error
    BIO_free(chainBio);
    // Sessions may be resumed (TLS 1.2 by id, TLS 1.3 by ticket), so a test can tell whether a client did.
    static const unsigned char sessionContext[] = "ostrel-test";
    if (ok) {
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
        ok = SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1) == 1;
    }
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot set up the TLS context");
    }
    return context;
}

}  // namespace

Script& Script::send(std::string bytes) {
    steps_.push_back({Step::Kind::send, std::move(bytes), 0, {}});
    return *this;
}

Script& Script::sendRepeated(std::string pattern, std::size_t totalBytes) {
    steps_.push_back({Step::Kind::sendRepeated, std::move(pattern), totalBytes, {}});
    return *this;
}

Script& Script::pause(std::chrono::milliseconds duration) {
    steps_.push_back({Step::Kind::pause, {}, 0, duration});
    return *this;
}

Script& Script::holdOpen(std::chrono::milliseconds limit) {
    steps_.push_back({Step::Kind::holdOpen, {}, 0, limit});
    return *this;
}

Script& Script::reset() {
    steps_.push_back({Step::Kind::reset, {}, 0, {}});
    return *this;
}

std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headerLines) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : headerLines) {
        response += line + "\r\n";
    }
    response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return response + body;
}

// One accepted connection, plain or TLS, with reads bounded in time.
struct ScriptedServer::Connection {
    int socket;
    SSL* tls = nullptr;

    long read(char* buffer, std::size_t size) const {
        if (tls != nullptr) {
            const int got = SSL_read(tls, buffer, static_cast<int>(size));
            return got > 0 ? got : (SSL_get_error(tls, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ::recv(socket, buffer, size, 0);
    }

    bool write(const char* data, std::size_t size) const {
        while (size > 0) {
            long sent = 0;
            if (tls != nullptr) {
                const int chunk = static_cast<int>(std::min(size, chunkSize));
                sent = SSL_write(tls, data, chunk);
            } else {
                sent = ::send(socket, data, size, MSG_NOSIGNAL);
            }
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Waits until the client sends something, leaves, or the limit passes; false once it has left.
    bool clientStillThere(int stopFd, int limitMs) const {
        if (tls != nullptr && SSL_pending(tls) > 0) {
            char scratch[chunkSize];
            return read(scratch, sizeof scratch) > 0;
        }
        pollfd watched[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, 2, limitMs) <= 0 || (watched[1].revents & POLLIN) != 0) {
            return watched[1].revents == 0;  // time passed: still there; stop asked: treat as gone
        }
        char scratch[chunkSize];
        return read(scratch, sizeof scratch) > 0;
    }
};

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : ScriptedServer(std::move(scripts), Options{}) {}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, Options options)
    : scripts_(std::move(scripts)), options_(options) {
    // A client that goes away mid-write must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls != nullptr) {
        tlsContext_ = makeTlsContext(*options_.tls);
    }
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        fail("socket");
    }
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (options_.ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(static_cast<uint16_t>(options_.port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<uint16_t>(options_.port));
        length = sizeof(sockaddr_in);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) {
        const int saved = errno;
        ::close(listener_);
        errno = saved;
        fail("bind/listen");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string ScriptedServer::url(const std::string& path) const {
    const std::string scheme = options_.tls != nullptr ? "https" : "http";
    const std::string host = options_.ipv6 ? "[::1]" : "127.0.0.1";
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::size_t ScriptedServer::handshakeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
}

std::size_t ScriptedServer::resumedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumed_;
}

bool ScriptedServer::waitUntilServed(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return servedChanged_.wait_for(lock, limit, [&] { return served_ >= count; });
}

void ScriptedServer::serve() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = connections_++;
        }
        if (index < scripts_.size()) {
            handle(socket, scripts_[index]);
        } else {
            ::close(socket);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++served_;
        }
        servedChanged_.notify_all();
    }
}

void ScriptedServer::handle(int socket, const Script& script) {
    timeval readLimit{readLimitMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    Connection connection{socket};
    if (tlsContext_ != nullptr) {
        connection.tls = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
        SSL_set_fd(connection.tls, socket);
        if (SSL_accept(connection.tls) != 1) {
            ERR_clear_error();
            SSL_free(connection.tls);
            ::close(socket);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++handshakes_;
        resumed_ += SSL_session_reused(connection.tls) == 1 ? 1 : 0;
    }

    std::string request;
    char buffer[chunkSize];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }

    bool reset = false;
    for (const Script::Step& step : script.steps()) {
        bool ok = true;
        switch (step.kind) {
        case Script::Step::Kind::send:
            ok = connection.write(step.bytes.data(), step.bytes.size());
            break;
        case Script::Step::Kind::sendRepeated: {
            std::string block;
            while (block.size() < chunkSize) {
                block += step.bytes;
            }
            for (std::size_t left = step.totalBytes; ok && left > 0;) {
                const std::size_t now = std::min(left, block.size());
                ok = connection.write(block.data(), now);
                left -= now;
            }
            break;
        }
        case Script::Step::Kind::pause:
            std::this_thread::sleep_for(step.duration);
            break;
        case Script::Step::Kind::holdOpen: {
            const auto deadline = std::chrono::steady_clock::now() + step.duration;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (!connection.clientStillThere(stopPipe_[0], static_cast<int>(left.count()) + 1)) {
                    break;
                }
            }
            break;
        }
        case Script::Step::Kind::reset:
            reset = true;
            break;
        }
        if (!ok || reset) {
            break;
        }
    }

    if (reset) {
        const linger abortive{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    } else {
        if (connection.tls != nullptr) {
            SSL_shutdown(connection.tls);
        }
        // Let the client read everything before the socket goes: closing with unread input would reset it.
        ::shutdown(socket, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs);
        while (std::chrono::steady_clock::now() < deadline && connection.clientStillThere(stopPipe_[0], drainLimitMs)) {
        }
    }
    if (connection.tls != nullptr) {
        SSL_free(connection.tls);
    }
    ::close(socket);
}

namespace {

constexpr int countingIdleLimitMs = 15000;  // a connection nobody uses is ended after this, whatever the options

// Why a connection ended.
enum class Ending { client, server };

}  // namespace

CountingServer::CountingServer() : CountingServer(Options{}) {}

CountingServer::CountingServer(Options options) : options_(options) {
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls != nullptr) {
        tlsContext_ = makeTlsContext(*options_.tls);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        fail("socket");
    }
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
        ::close(listener_);
        throw std::runtime_error("not an IPv4 address: " + options_.address);
    }
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int saved = errno;
        ::close(listener_);
        errno = saved;
        fail("bind/listen");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CountingServer::~CountingServer() {
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
    acceptThread_.join();
    // No thread is added once the accept loop has ended.
    for (std::thread& thread : connectionThreads_) {
        thread.join();
    }
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string CountingServer::url(const std::string& path) const {
    return std::string(options_.tls != nullptr ? "https" : "http") + "://" + options_.address + ":" +
           std::to_string(port_) + path;
}

CountingServer::Counts CountingServer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::vector<std::string> CountingServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool CountingServer::waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(counts_); });
}

void CountingServer::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        std::size_t connection = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection = ++counts_.connections;
            ++counts_.open;
        }
        changed_.notify_all();
        connectionThreads_.emplace_back([this, socket, connection] { handle(socket, connection); });
    }
}

void CountingServer::handle(int socket, std::size_t connection) {
    timeval readLimit{readLimitMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    // Session tickets and the response are separate small writes: Nagle would hold the second for the client's
    // delayed acknowledgement.
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SSL* tls = nullptr;
    Ending ending = Ending::server;
    bool shaken = true;
    if (tlsContext_ != nullptr) {
        tls = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
        SSL_set_fd(tls, socket);
        shaken = SSL_accept(tls) == 1;
        if (shaken) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.handshakes;
            counts_.resumed += SSL_session_reused(tls) == 1 ? 1 : 0;
        } else {
            ERR_clear_error();
            ending = Ending::client;
        }
        changed_.notify_all();
    }

    std::string pending;
    std::size_t served = 0;
    char buffer[16 * 1024];
    bool open = shaken;
    while (open) {
        const std::size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            if (tls == nullptr || SSL_pending(tls) == 0) {
                const bool idle = pending.empty() && served > 0;
                const int limit = idle && options_.idleClose.count() > 0 ? static_cast<int>(options_.idleClose.count())
                                                                         : countingIdleLimitMs;
                pollfd watched[2] = {{socket, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
                if (::poll(watched, 2, limit) <= 0 || watched[1].revents != 0) {
                    break;  // idle too long, or the server is stopping
                }
            }
            const long got = tls != nullptr ? SSL_read(tls, buffer, static_cast<int>(sizeof buffer))
                                            : ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ending = Ending::client;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        const std::string head = pending.substr(0, headEnd + 4);
        pending.erase(0, headEnd + 4);
        ++served;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(head);
            ++counts_.requests;
        }
        changed_.notify_all();
        if (options_.slowDelay.count() > 0 && head.rfind("GET /slow", 0) == 0) {
            pollfd stopping{stopPipe_[0], POLLIN, 0};
            ::poll(&stopping, 1, static_cast<int>(options_.slowDelay.count()));
        }
        const std::string body =
            options_.banner + "connection " + std::to_string(connection) + " request " + std::to_string(served);
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t sent = 0; open && sent < response.size();) {
            const long now = tls != nullptr
                                 ? SSL_write(tls, response.data() + sent, static_cast<int>(response.size() - sent))
                                 : ::send(socket, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (now <= 0) {
                ending = Ending::client;
                open = false;
            } else {
                sent += static_cast<std::size_t>(now);
            }
        }
    }

    if (tls != nullptr) {
        if (ending == Ending::server && shaken) {
            SSL_shutdown(tls);
        }
        ERR_clear_error();
        SSL_free(tls);
    }
    ::close(socket);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --counts_.open;
        counts_.closedByClient += ending == Ending::client ? 1 : 0;
    }
    changed_.notify_all();
}

int unusedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("probe port");
    }
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace ostrel_test
