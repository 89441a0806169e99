// SPDX-License-Identifier: MIT
// A forward proxy on loopback that records what each client asked of it: HTTP (requests in absolute form, and
// CONNECT tunnels) or SOCKS (4, 4a, 5, with an address or a name for the proxy to look up). Whatever host a client
// names, the proxy connects to 127.0.0.1 at the port asked, so a test can name hosts no resolver knows.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace ostrel_test {

class ProxyServer {
public:
    enum class Protocol { http, socks };
    struct Options {
        Protocol protocol = Protocol::http;
        // "user:password" set: an HTTP request or CONNECT without Proxy-Authorization: Basic of it is answered 407
        // (and the connection kept); SOCKS5 asks for username/password and refuses others. SOCKS4 is not checked.
        std::string credentials;
        const Certificates* tls = nullptr;  // set: the proxy speaks TLS to its clients (an https:// proxy)
    };
    // One request (HTTP) or one connection's handshake (SOCKS), in the order they arrived.
    struct Seen {
        std::string head;         // HTTP: the request head as it arrived
        int socksVersion = 0;     // 4 or 5 for SOCKS
        std::string host;         // the host asked for: a name, or an address as text
        int port = 0;             // the port asked for
        bool hostIsName = false;  // SOCKS: the client left the name to the proxy to look up (4a, 5 with a name)
        std::string user;         // SOCKS4's user id, SOCKS5's user name
        std::string password;     // SOCKS5's
        bool refused = false;     // answered 407, or SOCKS credentials refused
    };

    ProxyServer();
    explicit ProxyServer(Options options);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    int port() const { return listener_.port(); }
    // scheme://127.0.0.1:port, for proxy(); the https:// proxy's certificate names 127.0.0.1.
    std::string url(const std::string& scheme) const;
    std::vector<Seen> seen() const;
    std::size_t connectionCount() const;

    struct Link;  // a socket, and TLS over it

private:
    void acceptLoop();
    void serve(int socket);
    void serveHttp(const Link& client);
    void serveSocks(const Link& client);
    void note(const Seen& seen);

    Options options_;
    ServerTlsContext tls_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::size_t connections_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// "Basic " and the base64 of text, as a Proxy-Authorization or Authorization value.
std::string basicCredentials(const std::string& text);

}  // namespace ostrel_test
