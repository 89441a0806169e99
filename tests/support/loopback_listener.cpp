// SPDX-License-Identifier: MIT
#include "loopback_listener.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace ostrel_test {
namespace {

// Larger writes are cut here and finished by the loop in write(): 2.5 MiB goes out as 1 MiB, 1 MiB
// and 0.5 MiB.
constexpr std::size_t tlsWriteLimit = 1024 * 1024;  // SSL_write takes an int
constexpr int handshakeReadLimitMs = 20000;         // as long as a test lets a get take

// Reads errno as it stands, so nothing that may change errno can run between the failing call and
// this one.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

LoopbackListener::LoopbackListener(const std::string& address, int port) {
    // A client that goes away mid-write must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Large enough for either family. v4 and v6 are two views of these same bytes, so just one of
    // them may be filled in.
    sockaddr_storage bound{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
    // inet_pton returns 1 for a valid literal alone and looks nothing up, so a name such as
    // "localhost" ends in the throw below.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
        host_ = address;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
        // The brackets keep the address's colons apart from the one before the port: "::1" on port
        // 8080 gives "[::1]:8080".
        host_ = "[" + address + "]";
    } else {
        throw std::runtime_error("not an IP address: " + address);
    }
    socket_ = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        fail("socket");
    }
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The order matters: getsockname has to follow bind, as it replaces a requested port 0 with
    // the port the kernel picked.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // A constructor that throws gets no destructor call, so the socket is closed here. close()
        // may overwrite errno, hence the copy for fail().
        const int saved = errno;
        ::close(socket_);
        errno = saved;
        fail("bind/listen");
    }
    port_ = ntohs(bound.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
}

LoopbackListener::~LoopbackListener() {
    ::close(socket_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string LoopbackListener::url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
}

// Polls the listening socket and the stop pipe together, without a time limit. The stop pipe is
// checked first, so a stop wins over a connection that is waiting as well. A failing poll also
// gives -1.
int LoopbackListener::accept() const {
    for (;;) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return -1;
        }
        // The client may have gone since poll reported it; a failed accept4 goes back to waiting.
        const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            return connection;
        }
    }
}

// accept() polls the byte but doesn't read it, so the pipe stays readable and one call ends every
// present and later wait on it.
void LoopbackListener::stop() {
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
}

void TlsContextFree::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

ServerTlsContext makeServerTlsContext(const Certificates* certificates) {
    if (certificates == nullptr) {
        return nullptr;
    }
    ServerTlsContext context(SSL_CTX_new(TLS_server_method()));
    BIO* certificateBio = BIO_new_mem_buf(certificates->serverCertificatePem.data(),
                                          static_cast<int>(certificates->serverCertificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(certificates->serverKeyPem.data(),
                                  static_cast<int>(certificates->serverKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The && chain stops at the first thing missing, so no null reaches the two SSL_CTX calls.
    // Both take references of their own, which is why the certificate and key are freed below
    // either way.
    bool ok = context != nullptr && certificate != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
              SSL_CTX_use_PrivateKey(context.get(), key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    // Intermediates go out after the server's own certificate.
    BIO* chainBio = BIO_new_mem_buf(certificates->chainPem.data(), static_cast<int>(certificates->chainPem.size()));
    // add0 hands the link over to the context when it succeeds, so it is freed here just on
    // failure. An empty chain ends the loop at once and leaves ok true.
    for (X509* link; ok && (link = PEM_read_bio_X509(chainBio, nullptr, nullptr, nullptr)) != nullptr;) {
        ok = SSL_CTX_add0_chain_cert(context.get(), link) == 1;
        if (!ok) {
            X509_free(link);
        }
    }
    ERR_clear_error();  // the end of the chain reads as an error
    BIO_free(chainBio);
    // Sessions may be resumed (TLS 1.2 by id, TLS 1.3 by ticket).
    static const unsigned char sessionContext[] = "ostrel-test";
    if (ok) {
        SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_SERVER);
        // The - 1 leaves out the terminating zero, so the id is 11 bytes long.
        ok = SSL_CTX_set_session_id_context(context.get(), sessionContext, sizeof sessionContext - 1) == 1;
    }
    if (!ok) {
        throw std::runtime_error("cannot set up the TLS context");
    }
    return context;
}

ServerConnection::ServerConnection(int socket, int readLimitMs) : socket_(socket), readLimitMs_(readLimitMs) {
    setReadLimit(readLimitMs_);
}

void ServerConnection::setReadLimit(int limitMs) const {
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Zero
    // would mean no limit at all.
    timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// tls_ is set before the handshake, so close() frees it after a failure too. The usual read limit
// is put back whatever the outcome.
bool ServerConnection::startTls(ssl_ctx_st* context) {
    tls_ = SSL_new(context);
    SSL_set_fd(tls_, socket_);
    setReadLimit(handshakeReadLimitMs);
    const bool shaken = SSL_accept(tls_) == 1;
    setReadLimit(readLimitMs_);
    if (!shaken) {
        ERR_clear_error();
    }
    return shaken;
}

long ServerConnection::read(char* buffer, std::size_t size) const {
    if (tls_ != nullptr) {
        const int got = SSL_read(tls_, buffer, static_cast<int>(size));
        // Only a close notify from the client counts as an orderly end (0); other failures, a
        // passed read limit among them, give -1.
        return got > 0 ? got : (SSL_get_error(tls_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(socket_, buffer, size, 0);
}

// Goes on after partial writes until nothing is left; size 0 succeeds without a call. MSG_NOSIGNAL
// covers the plain path alone, so the TLS path relies on LoopbackListener's constructor having set
// SIGPIPE to be ignored.
bool ServerConnection::write(const void* data, std::size_t size) const {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const long sent = tls_ != nullptr ? SSL_write(tls_, next, static_cast<int>(std::min(size, tlsWriteLimit)))
                                          : ::send(socket_, next, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// May be called twice, as the destructor calls it again: both members are reset once released.
// SSL_free leaves a descriptor given through SSL_set_fd open, so the socket is closed separately.
void ServerConnection::close() {
    if (tls_ != nullptr) {
        ERR_clear_error();
        SSL_free(tls_);
        tls_ = nullptr;
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

}  // namespace ostrel_test
