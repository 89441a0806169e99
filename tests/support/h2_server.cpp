// SPDX-License-Identifier: MIT
#include "h2_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <poll.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace ostrel_test {
namespace {

// Serves HTTP/2 to test clients from one background thread, one connection at a time, and gives
// each request that arrives whole the same configured status, fields and body. handle() reads
// bytes and hands them to nghttp2, whose callbacks record the request and queue the response;
// flush() then sends whatever nghttp2 has ready. The callbacks run on the serving thread while a
// test may ask for counts from its own, so the request list and the counters are touched under
// mutex_. Destroying the server stops the listener first, which ends both the accept loop and a
// connection still open.
constexpr int idleLimitMs = 10000;  // a connection that sends nothing for this long is closed
constexpr std::size_t chunkSize = 16 * 1024;
constexpr std::size_t largestHeaderBlock = 16 * 1024 * 1024;

// Runs during the handshake when the client sends ALPN. A client whose list lacks h2 gets a fatal
// alert, so it can't go on with another protocol.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
             unsigned int offeredLength, void*) {
    // ALPN wire format: a length byte, here 2, before each name. It is static because the chosen
    // pointer may point into it and is used after this function returns.
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    // The return value decides, not chosen: without a common protocol OpenSSL may still fill
    // chosen with a fallback.
    if (SSL_select_next_proto(&chosen, outLength, h2, sizeof h2, offered, offeredLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// A null context passes through unchanged, and handle() then speaks cleartext HTTP/2.
ServerTlsContext makeH2TlsContext(const Certificates* certificates) {
    ServerTlsContext context = makeServerTlsContext(certificates);
    if (context != nullptr) {
        // HTTP/2 over TLS requires at least TLS 1.2.
        if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
            throw std::runtime_error("cannot set up the TLS context");
        }
        SSL_CTX_set_alpn_select_cb(context.get(), selectH2, nullptr);
    }
    return context;
}

// One connection's nghttp2 session and what its callbacks need.
struct H2Server::Session {
    Session(H2Server& owner, int socket) : server(owner), connection(socket, idleLimitMs) {}

    H2Server& server;
    // Bounds the TLS handshake; after it every read waits in poll() first.
    ServerConnection connection;
    nghttp2_session* session = nullptr;
    // Backs the :status value in fields, which holds bare pointers, so it must stay unchanged
    // while responses can be submitted.
    std::string status;
    std::vector<nghttp2_nv> fields;
    std::map<int32_t, std::size_t> bodyOffsets;  // per open stream, how much of the body has gone
    std::map<int32_t, std::size_t> streamAt;     // per stream, its place in the server's streams_

    // Sends everything nghttp2 has to send in one write, so that a large header block and the body after it
    // arrive together, as from a server that writes whole responses.
    bool flush() const {
        std::string pending;
        for (;;) {
            const uint8_t* data = nullptr;
            // The bytes belong to nghttp2 and last only until the next call, hence the copy into
            // pending. Zero means nothing can go now; a body held back by flow control resumes in
            // a later flush, after the client's WINDOW_UPDATE has been read.
            const ssize_t length = nghttp2_session_mem_send(session, &data);
            if (length < 0) {
                return false;
            }
            if (length == 0) {
                break;
            }
            pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        return connection.write(pending.data(), pending.size());
    }

    // Called by nghttp2 from within flush() whenever it can build a DATA frame. With a 40000-byte
    // body and a length of 16384 each time, it copies 16384, 16384 and 7232 bytes and sets EOF on
    // the third call. An empty body sets EOF at once.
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

    static int headersBegin(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Session*>(user);
        // Trailers have another category, so they open no second entry; their fields join the
        // request already recorded.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            std::lock_guard<std::mutex> lock(self->server.mutex_);
            // An index rather than a pointer, since streams_ may reallocate as it grows. Stream
            // ids start over on each connection while streams_ spans them all: after three earlier
            // requests, stream 1 of a new connection maps to place 3.
            self->streamAt[frame->hd.stream_id] = self->server.streams_.size();
            self->server.streams_.emplace_back();
        }
        return 0;
    }

    // The request a stream carries, or null for one whose headers never began.
    Request* requestOf(int32_t stream) const {
        // Callers hold mutex_ for as long as they use the result, and the next emplace_back on
        // streams_ may invalidate it.
        const auto at = streamAt.find(stream);
        return at == streamAt.end() ? nullptr : &server.streams_[at->second];
    }

    // Called once per field, pseudo-header fields such as :path included. Repeated names stay
    // separate entries in the order received.
    static int fieldReceived(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                             const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto* self = static_cast<Session*>(user);
        std::lock_guard<std::mutex> lock(self->server.mutex_);
        if (Request* request = self->requestOf(frame->hd.stream_id)) {
            request->fields.emplace_back(std::string(reinterpret_cast<const char*>(name), nameLength),
                                         std::string(reinterpret_cast<const char*>(value), valueLength));
        }
        return 0;
    }

    static int dataReceived(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* user) {
        auto* self = static_cast<Session*>(user);
        std::lock_guard<std::mutex> lock(self->server.mutex_);
        if (Request* request = self->requestOf(stream)) {
            // Counted even when the bytes are dropped, so large uploads can be checked without
            // keeping them.
            request->bodySize += length;
            if (self->server.options_.keepBodies) {
                request->body.append(reinterpret_cast<const char*>(data), length);
            }
        }
        return 0;
    }

    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Session*>(user);
        // A request without a body ends on its HEADERS, one with a body on its last DATA frame, or
        // on its trailers.
        const bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!requestEnds) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(self->server.mutex_);
            ++self->server.requests_;
            if (Request* request = self->requestOf(frame->hd.stream_id)) {
                request->complete = true;
            }
        }
        // Has to be set before the response is queued: readBody() continues from this offset, and
        // streamClosed() takes a missing entry to mean that no response was begun.
        self->bodyOffsets[frame->hd.stream_id] = 0;
        nghttp2_data_provider provider{};
        provider.read_callback = readBody;
        // This only queues; the flush() after nghttp2_session_mem_recv() sends it. nghttp2 copies
        // the fields and the provider, so the local may go. A failure makes mem_recv return a
        // negative value, which ends the connection.
        return nghttp2_submit_response(session, frame->hd.stream_id, self->fields.data(), self->fields.size(),
                                       &provider) == 0
                   ? 0
                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // Counts a response only if the stream closed without error and the whole body was handed
    // over, so one the client cancelled halfway is left out.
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

// Each field has a 13-byte name and a 7-byte value, up to index 99999: index 7 gives
// "x-field-00007", and 1000 fields make 20000 bytes before compression. Names are lower case, as
// HTTP/2 demands.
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

// tls_ is built from options_, so options_ must stay declared before it. The thread starts in the
// body, once every member exists.
H2Server::H2Server(Options options) : options_(std::move(options)), tls_(makeH2TlsContext(options_.tls)) {
    thread_ = std::thread([this] { serve(); });
}

H2Server::~H2Server() {
    // Must precede the join: serve() returns only when accept() gives a negative value, and
    // handle() watches stopFd() to leave an open connection.
    listener_.stop();
    thread_.join();
}

std::string H2Server::url(const std::string& path) const {
    return listener_.url(options_.tls != nullptr, path);
}

std::size_t H2Server::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::size_t H2Server::closedByClient() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedByClient_;
}

std::size_t H2Server::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t H2Server::responsesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
}

// Returns a copy, which includes requests still arriving; those don't have complete set yet.
std::vector<H2Server::Request> H2Server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

void H2Server::serve() {
    for (int socket; (socket = listener_.accept()) >= 0;) {
        {
            // The lock ends before handle(), whose callbacks take the same mutex and would
            // otherwise deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        handle(socket);
    }
}

void H2Server::handle(int socket) {
    Session state(*this, socket);
    // Returning here leaves the connection in connectionCount() but not in closedByClient().
    if (tls_ != nullptr && !state.connection.startTls(tls_.get())) {
        return;
    }
    static const char status[] = ":status";
    state.status = std::to_string(options_.status);
    // Goes in first because HTTP/2 requires pseudo-header fields before regular ones. The length
    // leaves out the terminating NUL.
    state.fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(status)),
                            reinterpret_cast<uint8_t*>(state.status.data()), sizeof status - 1, state.status.size(),
                            NGHTTP2_NV_FLAG_NONE});
    // By reference, since the entries point into the strings of options_; pointers into loop
    // copies would dangle.
    for (auto& [name, value] : options_.headers) {
        state.fields.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                                name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Session::headersBegin);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Session::fieldReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Session::dataReceived);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Session::frameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Session::streamClosed);
    // nghttp2 refuses to send a header block over 64 KiB unless told otherwise.
    nghttp2_option* sessionOptions = nullptr;
    nghttp2_option_new(&sessionOptions);
    nghttp2_option_set_max_send_header_block_length(sessionOptions, largestHeaderBlock);
    // Hands &state to every callback as user, so state must stay in place until the session is
    // deleted. The session keeps its own copy of the callbacks and options, which can be freed
    // right after.
    nghttp2_session_server_new2(&state.session, callbacks, &state, sessionOptions);
    nghttp2_option_del(sessionOptions);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // SETTINGS must be the first frame a server sends, so it goes out before anything is read.
    bool open = nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1) == 0 && state.flush();
    bool clientLeft = true;  // false where the idle limit or the server's stop ended the connection
    while (open && (nghttp2_session_want_read(state.session) != 0 || nghttp2_session_want_write(state.session) != 0)) {
        // OpenSSL may already hold decrypted bytes that poll() can't see on the socket; waiting
        // then could stall until the idle limit with a request in hand.
        if (state.connection.tls() == nullptr || SSL_pending(state.connection.tls()) == 0) {
            pollfd watched[2] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
            // A timeout, a poll error or a stop ends the connection here, a stop even when the
            // client has sent more.
            if (::poll(watched, 2, idleLimitMs) <= 0 || (watched[1].revents & POLLIN) != 0) {
                clientLeft = false;
                break;
            }
        }
        char buffer[chunkSize];
        const long got = state.connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        // Runs the callbacks for each frame these bytes complete, then sends the queued responses
        // along with nghttp2's own replies, such as SETTINGS acknowledgements.
        open = nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(buffer),
                                        static_cast<std::size_t>(got)) >= 0 &&
               state.flush();
    }
    nghttp2_session_del(state.session);
    if (state.connection.tls() != nullptr) {
        // Sends the close notify without waiting for the client's.
        SSL_shutdown(state.connection.tls());
    }
    if (clientLeft) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closedByClient_;
    }
}

}  // namespace ostrel_test
