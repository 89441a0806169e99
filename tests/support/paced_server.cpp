// SPDX-License-Identifier: MIT
#include "paced_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "h2_server.h"

namespace ostrel_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int readLimitMs = 2000;   // a read never waits longer, once poll() said something is there
constexpr int writeLimitMs = 5000;  // nor does a write to a client that stopped reading
constexpr std::size_t chunkSize = 16 * 1024;

// A moment already past gives 0, not a negative number, which poll() would take as no limit.
// Fractions are dropped: 0.9 ms left gives 0.
int millisecondsUntil(Clock::time_point then) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // may be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The Content-Length of a request head, 0 when it has none.
std::size_t announcedLength(const std::string& head) {
    const std::string lower = lowerCase(head);
    // The line break in front makes the name match from the start of a line, so "X-Content-Length"
    // is not taken for it.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    try {
        // 17 is the length of the text searched for: 2 for the line break, 14 for the name, 1 for
        // the colon. stoul skips the blank after it and stops at the line end, so " 42\r\n" gives
        // 42.
        return std::stoul(lower.substr(at + 17));
    } catch (const std::exception&) {
        // A value that is no number, or too large for one, counts as no body.
        return 0;
    }
}

}  // namespace

// Built from the same bodyByte() as the responses, so a test can compare what it received with
// this.
std::string PacedServer::bodyOf(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
        body[at] = bodyByte(at);
    }
    return body;
}

// tls_ and listener_ are made from options_, so options_ has to stay declared before them in the
// class.
PacedServer::PacedServer(Options options)
    : options_(std::move(options)),
      tls_(options_.http2 ? makeH2TlsContext(options_.tls) : makeServerTlsContext(options_.tls)),
      listener_(options_.address) {
    // Started in the body, when the members named above are ready, because the new thread uses
    // them at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The stop also wakes the connection threads, since their waits poll stopFd(). The accept thread
// is joined first because it is the one that adds to connectionThreads_.
PacedServer::~PacedServer() {
    listener_.stop();
    acceptThread_.join();
    // No thread is added once the accept loop has ended.
    for (std::thread& thread : connectionThreads_) {
        thread.join();
    }
}

std::string PacedServer::url(const std::string& path) const {
    return listener_.url(options_.tls != nullptr, path);
}

PacedServer::Counts PacedServer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// done runs with mutex_ held, so it must look at the counts it is given and not call counts(),
// which would lock again. False means it still didn't hold when the limit passed.
bool PacedServer::waitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(counts_); });
}

// Changes the counts under the lock and notifies after releasing it, so a thread woken in
// waitFor() need not wait for this one.
void PacedServer::count(const std::function<void(Counts&)>& change) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(counts_);
    }
    changed_.notify_all();
}

PacedServer::Plan PacedServer::planFor(const std::string& path) const {
    return options_.plan ? options_.plan(path) : Plan{};
}

// A sleep that a stop cuts short: poll returns 0 when the whole duration passed, which is the one
// case that gives true. Callers give up the connection on false.
bool PacedServer::pause(std::chrono::milliseconds duration) const {
    pollfd stopping{listener_.stopFd(), POLLIN, 0};
    return ::poll(&stopping, 1, static_cast<int>(duration.count())) == 0;
}

// True when a read has something to fetch, be it data or the client's close. False when the limit
// passed, poll failed or the server is stopping, even if data came at the same time.
bool PacedServer::waitForClient(const ServerConnection& connection, std::chrono::milliseconds limit) const {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll() alone could wait
    // for data that is here.
    if (connection.tls() != nullptr && SSL_pending(connection.tls()) > 0) {
        return true;
    }
    pollfd watched[2] = {{connection.socket(), POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
    return ::poll(watched, 2, static_cast<int>(limit.count())) > 0 && watched[1].revents == 0;
}

// Keeps a connection open without answering: what arrives is counted and dropped until the client
// leaves, the server stops or holdLimit is over. The deadline is set once, so a client that keeps
// sending does not extend it.
void PacedServer::hold(const ServerConnection& connection) const {
    const auto deadline = Clock::now() + options_.holdLimit;
    char buffer[chunkSize];
    // The extra millisecond makes up for the dropped fraction: with 0.4 ms left the wait would
    // otherwise be 0 and the hold would end early.
    while (Clock::now() < deadline &&
           waitForClient(connection, std::chrono::milliseconds(millisecondsUntil(deadline) + 1))) {
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        count([&](Counts& counts) { counts.receivedBytes += static_cast<std::size_t>(got); });
    }
}

void PacedServer::acceptLoop() {
    for (int socket; (socket = listener_.accept()) >= 0;) {
        // Counted before the thread exists, so its --counts.open cannot come first.
        count([](Counts& counts) {
            ++counts.connections;
            ++counts.open;
        });
        // socket is captured by value because the loop variable is overwritten by the next accept.
        // From here on the thread's ServerConnection owns the descriptor.
        connectionThreads_.emplace_back([this, socket] {
            ServerConnection connection(socket, readLimitMs);
            // Without this, Nagle's algorithm could hold back a small piece until the one before
            // is acknowledged, and blur the planned gaps.
            const int yes = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // A send that waits longer fails, so write() returns false and the thread can end
            // rather than block the destructor's join.
            const timeval writeLimit{writeLimitMs / 1000, (writeLimitMs % 1000) * 1000};
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof writeLimit);
            // A failed handshake skips the serving but still goes through the close and the count
            // below.
            if (tls_ == nullptr || connection.startTls(tls_.get())) {
                if (options_.http2) {
                    serveHttp2(connection);
                } else {
                    serveHttp1(connection);
                }
            }
            // Closed before it is counted, so a test that sees open drop to 0 knows the socket is
            // closed already.
            connection.close();
            count([](Counts& counts) { --counts.open; });
        });
    }
}

// Serves one request after another on the connection. pending carries over what was read beyond
// the current request, so pipelined requests are not lost; each return leaves the closing to the
// connection's thread.
void PacedServer::serveHttp1(ServerConnection& connection) {
    std::string pending;
    char buffer[chunkSize];
    for (;;) {
        // Looked for before any wait, because an earlier read may have brought this whole head
        // along.
        std::size_t headEnd = pending.find("\r\n\r\n");
        while (headEnd == std::string::npos) {
            if (!waitForClient(connection, options_.holdLimit)) {
                return;
            }
            const long got = connection.read(buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            count([&](Counts& counts) { counts.receivedBytes += static_cast<std::size_t>(got); });
            pending.append(buffer, static_cast<std::size_t>(got));
            headEnd = pending.find("\r\n\r\n");
        }
        // The head keeps the line break of its last line, and the blank line is dropped. For "GET
        // /a HTTP/1.1\r\nHost: x\r\n\r\n" headEnd is 24, the head has 26 bytes and 28 are erased.
        const std::string head = pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);
        // A request body is read and dropped before the answer, as a server that reads whole requests would.
        for (std::size_t wanted = announcedLength(head); pending.size() < wanted;) {
            if (!waitForClient(connection, options_.holdLimit)) {
                return;
            }
            const long got = connection.read(buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            count([&](Counts& counts) { counts.receivedBytes += static_cast<std::size_t>(got); });
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        // Removes the body alone: with 15 bytes pending and 10 announced, 5 stay as the start of
        // the next request.
        pending.erase(0, std::min(pending.size(), announcedLength(head)));
        count([](Counts& counts) { ++counts.requests; });

        // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6,
        // which gives "/a". With a space missing, the plan is asked for an empty path.
        const std::size_t start = head.find(' ');
        const std::size_t end = head.find(' ', start + 1);
        const Plan plan = planFor(
            start == std::string::npos || end == std::string::npos ? "" : head.substr(start + 1, end - start - 1));
        if (!plan.answer) {
            hold(connection);
            return;
        }
        if (plan.headAfter.count() > 0 && !pause(plan.headAfter)) {
            return;
        }
        const std::string responseHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(plan.bodySize) +
                                         "\r\n\r\n";
        if (!connection.write(responseHead.data(), responseHead.size())) {
            return;
        }
        // What is really sent, while the head has announced the full bodySize: a body of 100 with
        // stallAfter 40 stops after 40 bytes and leaves the client waiting for 60.
        const std::size_t limit = std::min(plan.bodySize, plan.stallAfter);
        std::string piece;
        for (std::size_t sent = 0; sent < limit;) {
            // At least 1, or a pieceSize of 0 would loop without progress. The last piece is what
            // remains: 2500 bytes in pieces of 1000 go out as 1000, 1000 and 500.
            const std::size_t now = std::min(std::max<std::size_t>(plan.pieceSize, 1), limit - sent);
            piece.resize(now);
            for (std::size_t at = 0; at < now; ++at) {
                piece[at] = bodyByte(sent + at);
            }
            if (!connection.write(piece.data(), piece.size())) {
                return;
            }
            sent += now;
            // No gap after the last piece, so a complete body is counted as answered without
            // delay.
            if (sent < limit && plan.pieceGap.count() > 0 && !pause(plan.pieceGap)) {
                return;
            }
        }
        if (limit < plan.bodySize) {
            // Called on this connection's thread after the last byte before the stall was written,
            // and before the hold begins.
            if (options_.onStall) {
                options_.onStall();
            }
            hold(connection);
            return;
        }
        // Reached by complete responses alone; stalled or broken ones have returned above.
        count([](Counts& counts) { ++counts.answered; });
    }
}

// One connection's nghttp2 session: every stream's plan, and how far its response has come.
struct PacedServer::Http2Session {
    // Made by beginHeaders(), completed by frameReceived(), moved on by advance() and readBody(),
    // and erased by streamClosed(). All of that runs on the connection's thread, so no lock guards
    // it.
    struct Stream {
        std::string path;
        bool requested = false;  // the whole request arrived
        Plan plan;
        Clock::time_point headDue;
        bool headSent = false;
        std::size_t sent = 0;       // body bytes handed to nghttp2
        std::size_t pieceLeft = 0;  // of the piece being sent, with a gap between pieces
        Clock::time_point pieceDue;
        bool deferred = false;  // nghttp2 waits for resume_data
        bool stalled = false;
    };

    Http2Session(PacedServer& owner, ServerConnection& stream) : server(owner), connection(stream) {}

    PacedServer& server;
    ServerConnection& connection;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
    // Set by readBody() in the middle of a flush; serveHttp2() reports it later, when the bytes
    // before the stall have been written.
    bool stallToReport = false;

    // Gathers all the frames nghttp2 has ready and writes them in one go. Each block is copied
    // because nghttp2 keeps it valid only until the next mem_send call. That call is also what
    // runs readBody().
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
        return pending.empty() || connection.write(pending.data(), pending.size());
    }

    // nghttp2 asks here for the next body bytes of a stream. The answer is either some bytes or a
    // deferral, after which nghttp2 doesn't ask again until resume_data. advance() resumes a
    // stream that waits for its next piece, but not a stalled one.
    static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        const auto found = self->streams.find(id);
        if (found == self->streams.end()) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        Stream& stream = found->second;
        const Plan& plan = stream.plan;
        const std::size_t limit = std::min(plan.bodySize, plan.stallAfter);
        // The planned bytes are out but the body is longer. The stalled flag makes sure that one
        // stream is reported once.
        if (stream.sent >= limit && limit < plan.bodySize) {
            if (!stream.stalled) {
                stream.stalled = true;
                self->stallToReport = true;
            }
            stream.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        const bool paced = plan.pieceGap.count() > 0;
        // A new piece starts when the last one is used up and its gap is over. pieceDue starts out
        // at the clock's epoch, so the first piece doesn't wait.
        if (paced && stream.pieceLeft == 0) {
            if (Clock::now() < stream.pieceDue) {
                stream.deferred = true;
                return NGHTTP2_ERR_DEFERRED;
            }
            stream.pieceLeft = std::max<std::size_t>(plan.pieceSize, 1);
        }
        // A piece may take several calls, as nghttp2 sets length. With length 16384 and a piece of
        // 20000, the calls give 16384 and 3616 bytes, and the gap is counted from the second.
        std::size_t now = std::min(length, limit - stream.sent);
        if (paced) {
            now = std::min(now, stream.pieceLeft);
            stream.pieceLeft -= now;
            if (stream.pieceLeft == 0) {
                stream.pieceDue = Clock::now() + plan.pieceGap;
            }
        }
        for (std::size_t at = 0; at < now; ++at) {
            buffer[at] = static_cast<uint8_t>(bodyByte(stream.sent + at));
        }
        stream.sent += now;
        // The end is flagged along with the last bytes, so no further call is needed to close the
        // stream.
        if (stream.sent == plan.bodySize) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(now);
    }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // The lookup itself creates the entry, which header() and frameReceived() then fill
            // in.
            static_cast<Http2Session*>(user)->streams[frame->hd.stream_id];
        }
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        static const char path[] = ":path";
        // Names come with a length, so that is compared first; - 1 leaves out the terminating zero
        // of the array.
        if (nameLength == sizeof path - 1 && std::memcmp(name, path, nameLength) == 0) {
            self->streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), valueLength);
        }
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        // The type has to be checked with the flag, because the same bit means ACK on a SETTINGS
        // frame.
        const bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        const auto found = self->streams.find(frame->hd.stream_id);
        if (!requestEnds || found == self->streams.end()) {
            return 0;
        }
        Stream& stream = found->second;
        stream.requested = true;
        // The plan is asked for once the whole request is here, so headAfter counts from the
        // request's end and not from its first header.
        stream.plan = self->server.planFor(stream.path);
        stream.headDue = Clock::now() + stream.plan.headAfter;
        self->server.count([](Counts& counts) { ++counts.requests; });
        return 0;
    }

    static int streamClosed(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        const auto found = self->streams.find(id);
        if (found == self->streams.end()) {
            return 0;
        }
        // Answered means closed without an error and with the whole body handed over. A stream the
        // client reset, or one that stalled, is erased without being counted.
        if (errorCode == NGHTTP2_NO_ERROR && found->second.headSent &&
            found->second.sent == found->second.plan.bodySize) {
            self->server.count([](Counts& counts) { ++counts.answered; });
        }
        self->streams.erase(found);
        return 0;
    }

    // Sends the heads that are due and resumes the bodies whose next piece is.
    void advance() {
        const Clock::time_point now = Clock::now();
        for (auto& [id, stream] : streams) {
            if (!stream.requested || !stream.plan.answer) {
                continue;
            }
            if (!stream.headSent && now >= stream.headDue) {
                stream.headSent = true;
                const std::string length = std::to_string(stream.plan.bodySize);
                static const char status[] = ":status";
                static const char ok[] = "200";
                static const char lengthName[] = "content-length";
                // nghttp2 copies names and values under NGHTTP2_NV_FLAG_NONE, so the local length
                // string may go away after the call. The casts are there because nghttp2_nv holds
                // pointers to non-const.
                const nghttp2_nv fields[] = {
                    {reinterpret_cast<uint8_t*>(const_cast<char*>(status)),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(ok)), sizeof status - 1, sizeof ok - 1,
                     NGHTTP2_NV_FLAG_NONE},
                    {reinterpret_cast<uint8_t*>(const_cast<char*>(lengthName)),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(length.c_str())), sizeof lengthName - 1,
                     length.size(), NGHTTP2_NV_FLAG_NONE},
                };
                nghttp2_data_provider provider{};
                provider.read_callback = readBody;
                // Without a provider the headers frame itself ends the stream, as an empty body
                // needs. Otherwise readBody() is first called by the flush that follows.
                nghttp2_submit_response(session, id, fields, 2, stream.plan.bodySize > 0 ? &provider : nullptr);
            } else if (stream.headSent && stream.deferred && !stream.stalled && now >= stream.pieceDue) {
                // Cleared before the resume; readBody() sets it again if it has to wait once more.
                stream.deferred = false;
                nghttp2_session_resume_data(session, id);
            }
        }
    }

    // How long until advance() has something to do; nothing when no stream waits for a moment.
    bool untilDue(std::chrono::milliseconds* wait) const {
        // Finds the earliest moment among the streams. When none waits for one, the wait becomes
        // holdLimit and the result false, so the caller can tell an idle connection from a pause.
        bool due = false;
        Clock::time_point next{};
        for (const auto& [id, stream] : streams) {
            if (!stream.requested || !stream.plan.answer) {
                continue;
            }
            // A head not yet sent waits for headDue, a body between two pieces for pieceDue. A
            // stalled body waits for nothing, so it must not shorten the wait.
            const bool waits = !stream.headSent || (stream.deferred && !stream.stalled);
            const Clock::time_point at = stream.headSent ? stream.pieceDue : stream.headDue;
            if (waits && (!due || at < next)) {
                next = at;
                due = true;
            }
        }
        *wait = due ? std::chrono::milliseconds(millisecondsUntil(next)) : server.options_.holdLimit;
        return due;
    }
};

// Each pass queues what is due, writes it, works out how long it may sleep, and then reads what
// the client sent. The callbacks run inside the nghttp2 calls made here, with state as their user
// pointer.
void PacedServer::serveHttp2(ServerConnection& connection) {
    Http2Session state(*this, connection);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Http2Session::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Session::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Session::frameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Session::streamClosed);
    // The session keeps its own copy of the callbacks, so the set can be deleted right after.
    nghttp2_session_server_new(&state.session, callbacks, &state);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // HTTP/2 wants the server's SETTINGS frame first, so it is written before any request is
    // looked at.
    bool open = nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, 1) == 0 && state.flush();
    // nghttp2 wanting neither to read nor to write means the session is over, as after a GOAWAY.
    while (open && (nghttp2_session_want_read(state.session) != 0 || nghttp2_session_want_write(state.session) != 0)) {
        state.advance();
        open = state.flush();
        std::chrono::milliseconds wait{0};
        // Asked after the flush, because it is during the flush that readBody() defers a stream
        // and sets its pieceDue.
        const bool due = state.untilDue(&wait);
        if (state.stallToReport) {
            // Reset before the callback, so that each stall noted by a flush is reported in the
            // same pass.
            state.stallToReport = false;
            if (options_.onStall) {
                options_.onStall();
            }
        }
        if (!open) {
            break;
        }
        if (!waitForClient(connection, wait)) {
            pollfd stopping{listener_.stopFd(), POLLIN, 0};
            // waitForClient() gives false for a passed limit and for a stop alike, so the stop
            // pipe is asked again, with a timeout of 0 so as not to wait.
            if (!due || ::poll(&stopping, 1, 0) != 0) {
                break;  // idle for the whole limit, or stopping
            }
            continue;  // something is due
        }
        char buffer[chunkSize];
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        count([&](Counts& counts) { counts.receivedBytes += static_cast<std::size_t>(got); });
        // Runs the request callbacks for the frames received. What they make ready goes out in the
        // next pass; a negative result is an error that ends the connection.
        open = nghttp2_session_mem_recv(state.session, reinterpret_cast<const uint8_t*>(buffer),
                                        static_cast<std::size_t>(got)) >= 0;
    }
    nghttp2_session_del(state.session);
}

}  // namespace ostrel_test
