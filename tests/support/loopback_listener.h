// SPDX-License-Identifier: MIT
// What the loopback servers of the tests share: a listening socket with a way to stop the thread serving it,
// a TLS server context for made certificates, and one accepted connection, plain or TLS.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "certificates.h"

// OpenSSL's SSL_CTX and SSL, so that the servers' headers need no OpenSSL header.
struct ssl_ctx_st;
struct ssl_st;

namespace ostrel_test {

// A TCP socket listening on a loopback address until destroyed.
class LoopbackListener {
public:
    // address: an IPv4 or IPv6 literal ("127.0.0.1", "::1"); port 0: any free port.
    explicit LoopbackListener(const std::string& address = "127.0.0.1", int port = 0);
    ~LoopbackListener();

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // http(s)://address:port followed by path, an IPv6 address in brackets.
    std::string url(bool tls, const std::string& path) const;
    // Waits for the next connection; -1 once stop() has been called.
    int accept() const;
    // Makes accept() return -1 and stopFd() readable, for the threads serving this listener to end.
    void stop();
    int stopFd() const { return stopPipe_[0]; }

private:
    std::string host_;
    int socket_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
};

struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
};
using ServerTlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A TLS server context serving certificates (its chain after the server certificate), whose sessions may be
// resumed so that a test can tell whether a client did; null when certificates is null.
ServerTlsContext makeServerTlsContext(const Certificates* certificates);

// One accepted connection, plain or TLS after startTls; closed on destruction.
class ServerConnection {
public:
    // Makes no single read wait longer than readLimitMs, except during the TLS handshake (see startTls).
    ServerConnection(int socket, int readLimitMs);
    ~ServerConnection() { close(); }

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    int socket() const { return socket_; }
    ssl_st* tls() const { return tls_; }
    // The TLS handshake as the server; false, with OpenSSL's error queue cleared, when it fails. Its reads wait
    // far longer than later ones: a client reads its CA bundle between connecting and saying hello, and a whole
    // system bundle under valgrind on a loaded machine takes seconds.
    bool startTls(ssl_ctx_st* context);
    // What arrived, up to size bytes; 0 once the client has closed, -1 on an error or when the read limit passed.
    long read(char* buffer, std::size_t size) const;
    // All size bytes, or false once the client is gone.
    bool write(const void* data, std::size_t size) const;
    // Frees the TLS state and closes the socket (without a TLS close notify).
    void close();

private:
    void setReadLimit(int limitMs) const;

    int socket_;
    int readLimitMs_;
    ssl_st* tls_ = nullptr;
};

}  // namespace ostrel_test
