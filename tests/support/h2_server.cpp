// SPDX-License-Identifier: MIT
#include "h2_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace ostrel_test {
namespace {

constexpr int idleLimitMs = 10000;  // a connection that sends nothing for this long is closed
constexpr std::size_t chunkSize = 16 * 1024;
constexpr std::size_t writeLimit = 1024 * 1024;
constexpr std::size_t largestHeaderBlock = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
             unsigned int offeredLength, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, h2, sizeof h2, offered, offeredLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* makeTlsContext(const Certificates& certificates) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificateBio = BIO_new_mem_buf(certificates.serverCertificatePem.data(),
                                          static_cast<int>(certificates.serverCertificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPem.data(), static_cast<int>(certificates.serverKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = context != nullptr && certificate != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot set up the TLS context");
    }
    SSL_CTX_set_alpn_select_cb(context, selectH2, nullptr);
    return context;
}

}  // namespace

// One connection's nghttp2 session and what its callbacks need.
struct H2Server::Session {
    Session(H2Server& owner, int connection) : server(owner), socket(connection) {}

    H2Server& server;
    int socket;
    SSL* tls = nullptr;
    nghttp2_session* session = nullptr;
    std::vector<nghttp2_nv> fields;
    std::map<int32_t, std::size_t> bodyOffsets;  // per open stream, how much of the body has gone

    long read(char* buffer, std::size_t size) const {
        if (tls != nullptr) {
            const int got = SSL_read(tls, buffer, static_cast<int>(size));
            return got > 0 ? got : (SSL_get_error(tls, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ::recv(socket, buffer, size, 0);
    }

    bool write(const uint8_t* data, std::size_t size) const {
        while (size > 0) {
            long sent = 0;
            if (tls != nullptr) {
                sent = SSL_write(tls, data, static_cast<int>(std::min(size, writeLimit)));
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

    // Sends everything nghttp2 has to send in one write, so that a large header block and the body after it
    // arrive together, as from a server that writes whole responses.
    bool flush() const {
        std::string pending;
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session, &data);
            if (length < 0) {
                return false;
            }
            if (length == 0) {
                break;
            }
            pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        return write(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
    }

    static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
        auto* self = static_cast<Session*>(user);
        const std::string& body = self->server.options_.body;
        std::size_t& offset = self->bodyOffsets[stream];
        const std::size_t now = std::min(length, body.size() - offset);
        std::memcpy(buffer, body.data() + offset, now);
        offset += now;
        if (offset == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(now);
    }

    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Session*>(user);
        const bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!requestEnds) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(self->server.mutex_);
            ++self->server.requests_;
        }
        self->bodyOffsets[frame->hd.stream_id] = 0;
        nghttp2_data_provider provider{};
        provider.read_callback = readBody;
        return nghttp2_submit_response(session, frame->hd.stream_id, self->fields.data(), self->fields.size(),
                                       &provider) == 0
                   ? 0
                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int streamClosed(nghttp2_session*, int32_t stream, uint32_t errorCode, void* user) {
        auto* self = static_cast<Session*>(user);
        const auto sent = self->bodyOffsets.find(stream);
        if (sent != self->bodyOffsets.end() && errorCode == NGHTTP2_NO_ERROR &&
            sent->second == self->server.options_.body.size()) {
            std::lock_guard<std::mutex> lock(self->server.mutex_);
            ++self->server.responses_;
        }
        return 0;
    }
};

std::vector<std::pair<std::string, std::string>> numberedFields(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "x-field-%05zu", index);
        fields.emplace_back(name, "vvvvvvv");
    }
    return fields;
}

H2Server::H2Server(Options options) : options_(std::move(options)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-write must not end the test process
    if (options_.tls != nullptr) {
        tlsContext_ = makeTlsContext(*options_.tls);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    thread_ = std::thread([this] { serve(); });
}

H2Server::~H2Server() {
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string H2Server::url(const std::string& path) const {
    return std::string(options_.tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t H2Server::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::size_t H2Server::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t H2Server::responsesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
}

void H2Server::serve() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        handle(socket);
        ::close(socket);
    }
}

void H2Server::handle(int socket) {
    // Bounds the TLS handshake; after it every read waits in poll() first.
    timeval readLimit{idleLimitMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    Session state(*this, socket);
    if (tlsContext_ != nullptr) {
        state.tls = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
        SSL_set_fd(state.tls, socket);
        if (SSL_accept(state.tls) != 1) {
            ERR_clear_error();
            SSL_free(state.tls);
            return;
        }
    }
    static const char status[] = ":status";
    static const char ok[] = "200";
    state.fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(status)),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(ok)), sizeof status - 1, sizeof ok - 1,
                            NGHTTP2_NV_FLAG_NONE});
    for (auto& [name, value] : options_.headers) {
        state.fields.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                                name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Session::frameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Session::streamClosed);
    // nghttp2 refuses to send a header block over 64 KiB unless told otherwise.
    nghttp2_option* sessionOptions = nullptr;
    nghttp2_option_new(&sessionOptions);
    nghttp2_option_set_max_send_header_block_length(sessionOptions, largestHeaderBlock);
    nghttp2_session_server_new2(&state.session, callbacks, &state, sessionOptions);
    nghttp2_option_del(sessionOptions);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    bool open = nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1) == 0 && state.flush();
    while (open && (nghttp2_session_want_read(state.session) != 0 || nghttp2_session_want_write(state.session) != 0)) {
        if (state.tls == nullptr || SSL_pending(state.tls) == 0) {
            pollfd watched[2] = {{socket, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(watched, 2, idleLimitMs) <= 0 || (watched[1].revents & POLLIN) != 0) {
                break;
            }
        }
        char buffer[chunkSize];
        const long got = state.read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        open = nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(buffer),
                                        static_cast<std::size_t>(got)) >= 0 &&
               state.flush();
    }
    nghttp2_session_del(state.session);
    if (state.tls != nullptr) {
        SSL_shutdown(state.tls);
        SSL_free(state.tls);
    }
    ERR_clear_error();
}

}  // namespace ostrel_test
