// SPDX-License-Identifier: MIT
#include "fault_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "certificates.h"

namespace ostrel_test {
namespace {

constexpr int readLimitMs = 2000;   // no single read waits longer, once poll() said there is something
constexpr int idleLimitMs = 15000;  // a connection nobody uses is ended after this
constexpr int drainLimitMs = 3000;  // how long a hang-up waits for the client to leave
constexpr auto awaitLimit = std::chrono::seconds(10);
constexpr std::size_t chunkSize = 16 * 1024;

// A client that does not offer h2 gets a fatal alert, so its handshake fails instead of going on
// without HTTP/2. chosen points into one of the two lists rather than at a copy, so h2 is static
// and outlives the call.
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

bool sameNameNoCase(const std::string& text, const char* lowerName) {
    const std::size_t size = std::strlen(lowerName);
    return text.size() == size && std::equal(text.begin(), text.end(), lowerName, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The Content-Length of a request head; 0 where it names none.
std::size_t contentLengthOf(const std::string& head) {
    // Starting at the first line end skips the request line. For "GET /
    // HTTP/1.1\r\nContent-Length: 5\r\n\r\n" the search finds 14, the next line runs from 16 to
    // 33, and strtoull() passes over the space and returns 5. The first such field counts; a value
    // that is no number gives 0.
    for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && sameNameNoCase(line.substr(0, colon), "content-length")) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + colon + 1, nullptr, 10));
        }
        start = end;
    }
    return 0;
}

std::string servedBody(std::size_t connection, std::size_t request) {
    return "connection " + std::to_string(connection) + " request " + std::to_string(request);
}

// The result points into name and value and copies nothing, so both must live until the field list
// has been submitted, when nghttp2 makes its own copies.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Lingering for zero seconds makes the later close() drop unsent data and send RST instead of FIN.
// Nothing reaches the client until that close.
void setAbortiveClose(int socket) {
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace

FaultServer::FaultServer(Protocol protocol, Plan plan)
    : protocol_(protocol),
      plan_(std::move(plan)),
      tls_(makeServerTlsContext(protocol == Protocol::http2 ? &sharedCertificates() : nullptr)) {
    if (tls_ != nullptr) {
        SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION);
        SSL_CTX_set_alpn_select_cb(tls_.get(), selectH2, nullptr);
    }
    // A client that goes away mid-write must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port; getsockname() writes it back into bound,
    // from where port_ takes it.
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    // Non-blocking, so that accept() after poll() never waits for a client that already left.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // errno is kept before close() can change it. The listener is closed by hand, as the
        // destructor does not run for a constructor that throws.
        const int saved = errno;
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::system_error(saved, std::generic_category(), "fault server: bind/listen");
    }
    port_ = ntohs(bound.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Two signals are needed: stopping_ with changed_ wakes threads in awaitOthers(), and the byte in
// the pipe wakes those in poll(). No thread here reads that byte, so it stays readable and ends
// one poll() after another. The accept thread is joined first because it adds to threads_; after
// that the list no longer grows and the loop can go through it.
FaultServer::~FaultServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
    acceptThread_.join();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string FaultServer::url(const std::string& path) const {
    return std::string(protocol_ == Protocol::http2 ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           path;
}

std::vector<FaultServer::Arrival> FaultServer::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::size_t FaultServer::arrivalsFor(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(),
                                                  [&](const Arrival& arrival) { return arrival.target == target; }));
}

std::size_t FaultServer::answeredFor(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& arrival) {
        return arrival.target == target && arrival.answered;
    }));
}

// done runs with mutex_ held, so it must look at the list it is given and not call arrivals() or
// another locking method, which would deadlock. The result is false if done still says no when
// limit has passed.
bool FaultServer::waitFor(const std::function<bool(const std::vector<Arrival>&)>& done,
                          std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(arrivals_); });
}

// Closed connections keep their entry in watches_, so this counts those ever accepted, not those
// open now.
std::size_t FaultServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watches_.size();
}

// Waits until the server has taken in what clients sent so far: no connection in the backlog or
// between accept4() and watches_, none being read, no request half arrived and no unread bytes on
// a waiting socket. A connection that is acting on a request, even in a long delay, counts as
// quiet. Nothing signals this state, so it is looked up again about 2 ms later, with the lock free
// in between.
bool FaultServer::settle(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pollfd listening{listener_, POLLIN, 0};
            bool quiet = !accepting_ && ::poll(&listening, 1, 0) == 0;
            // A connection's socket is closed only after it is marked closed, under this lock.
            for (const Watch& watch : watches_) {
                if (!quiet) {
                    break;
                }
                if (watch.state == State::reading || watch.partial) {
                    quiet = false;
                } else if (watch.state == State::waiting) {
                    pollfd socket{watch.socket, POLLIN, 0};
                    quiet = ::poll(&socket, 1, 0) == 0;
                }
            }
            if (quiet) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void FaultServer::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        {
            // accepting_ covers the gap in which a connection has left the backlog but has no
            // entry in watches_ yet; settle() would otherwise see it in neither place.
            std::lock_guard<std::mutex> lock(mutex_);
            accepting_ = true;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::size_t connection = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepting_ = false;
            if (socket >= 0) {
                // The entry starts as reading, so settle() does not report quiet before the new
                // thread has looked at its socket. Connection numbers are the size after the push
                // and thus start at 1; record() and setState() subtract 1 to index, which works
                // because entries are not removed.
                watches_.push_back({socket, State::reading, false});
                connection = watches_.size();
            }
        }
        if (socket >= 0) {
            threads_.emplace_back([this, socket, connection] { handle(socket, connection); });
        }
    }
}

void FaultServer::handle(int socket, std::size_t connection) {
    ServerConnection stream(socket, readLimitMs);
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (protocol_ == Protocol::http1) {
        serveHttp1(stream, connection);
    } else if (stream.startTls(tls_.get())) {
        serveHttp2(stream, connection);
    }
    // Marked closed first: once the descriptor is closed, its number may go to another connection,
    // and settle() would poll the wrong socket.
    setState(connection, State::closed, false);
    stream.close();
}

// The state change and the new arrival go in under one lock, so settle() cannot report quiet while
// a request read to its end is still missing from arrivals_. The index returned stays valid
// because the list only grows; markAnswered() and markLeft() take it.
std::size_t FaultServer::record(Arrival arrival, bool partialLeft) {
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Watch& watch = watches_[arrival.connection - 1];
        watch.state = State::acting;
        watch.partial = partialLeft;
        index = arrivals_.size();
        arrivals_.push_back(std::move(arrival));
    }
    changed_.notify_all();
    return index;
}

void FaultServer::setState(std::size_t connection, State state, bool partial) {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_[connection - 1].state = state;
    watches_[connection - 1].partial = partial;
}

void FaultServer::markAnswered(std::size_t index, bool answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_[index].answered = answered;
}

void FaultServer::markLeft(std::size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_[index].clientLeftFirst = true;
    }
    changed_.notify_all();
}

// The caller's own arrival is already recorded and counts. With awaitArrivals 2, the first request
// for a target is held until a second one for it arrives, and then both go on. False means the
// server is stopping and the connection should end; running into awaitLimit still gives true.
bool FaultServer::awaitOthers(const Action& action, const std::string& target) {
    if (action.awaitArrivals == 0) {
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, awaitLimit, [&] {
        return stopping_ ||
               static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& other) {
                   return other.target == target;
               })) >= action.awaitArrivals;
    });
    return !stopping_;
}

// Ends the sending side, then reads and throws away what the client still sends until it closes,
// time runs out or the server stops. Closing with unread bytes would make the kernel send RST, and
// the client would see a reset in place of an orderly end. The shutdown is on the bare socket, so
// under TLS no close_notify goes before it.
void FaultServer::hangUp(int socket) const {
    ::shutdown(socket, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs);
    char scratch[chunkSize];
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd watched[2] = {{socket, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // duration_cast cuts to whole milliseconds, so 1 is added to keep poll() from giving up
        // before the deadline: 49.6 ms left becomes 49, then 50.
        if (::poll(watched, 2, static_cast<int>(left.count()) + 1) <= 0 || watched[1].revents != 0 ||
            ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

void FaultServer::serveHttp1(ServerConnection& stream, std::size_t connection) {
    std::string pending;
    std::size_t served = 0;
    char buffer[chunkSize];
    for (;;) {
        // Requests are taken from pending as long as it holds a whole one, and the socket is read
        // only when it does not, so pipelined requests are answered in order.
        const std::size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = pending.substr(0, headEnd + 4);
            const std::size_t length = contentLengthOf(head);
            // head is a prefix of pending, so the difference cannot go below zero, and a huge
            // Content-Length cannot overflow as it might in a sum. With a head of 60 bytes, a
            // length of 5 and 62 bytes pending, 2 < 5 and more is read.
            if (pending.size() - head.size() >= length) {
                Arrival arrival;
                arrival.connection = connection;
                arrival.request = ++served;
                const std::size_t methodEnd = head.find(' ');
                const std::size_t targetEnd = head.find(' ', methodEnd + 1);
                arrival.method = head.substr(0, methodEnd);
                arrival.target = methodEnd == std::string::npos || targetEnd == std::string::npos
                                     ? std::string()
                                     : head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
                arrival.head = head;
                arrival.body = pending.substr(head.size(), length);
                pending.erase(0, head.size() + length);
                const std::size_t index = record(arrival, !pending.empty());
                const Action action = plan_(arrival);
                if (action.delay.count() > 0) {
                    // Only the client's end of the connection wakes this, not bytes it sends.
                    pollfd watched[2] = {{stream.socket(), POLLRDHUP, 0}, {stopPipe_[0], POLLIN, 0}};
                    // 0 means the delay passed in full. Otherwise the connection ends unanswered,
                    // and the arrival is marked as left by the client unless the stop pipe was the
                    // cause.
                    if (::poll(watched, 2, static_cast<int>(action.delay.count())) != 0) {
                        if (watched[1].revents == 0) {
                            markLeft(index);
                        }
                        return;
                    }
                }
                if (!awaitOthers(action, arrival.target)) {
                    return;
                }
                switch (action.fault) {
                case Fault::none: {
                    const std::string body = servedBody(connection, arrival.request);
                    std::string answer = "HTTP/1.1 " + std::to_string(action.status) +
                                         (action.status / 100 == 2 ? " OK" : " Status") + "\r\n";
                    for (const auto& [name, value] : action.fields) {
                        answer += name + ": " + value + "\r\n";
                    }
                    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
                    if (arrival.method != "HEAD") {
                        answer += body;
                    }
                    // Marked before it goes: once the client has it, a test may look at once.
                    markAnswered(index, true);
                    if (!stream.write(answer.data(), answer.size())) {
                        markAnswered(index, false);
                        return;
                    }
                    continue;
                }
                case Fault::reset: setAbortiveClose(stream.socket()); return;
                case Fault::partialAnswer:
                case Fault::halfAFrame: {
                    // Breaks off inside the status code. HTTP/1.1 has no frames, so halfAFrame
                    // gives the same cut here.
                    static const char partial[] = "HTTP/1.1 20";
                    if (stream.write(partial, sizeof partial - 1)) {
                        hangUp(stream.socket());
                    }
                    return;
                }
                case Fault::hangUp:
                case Fault::goAway: hangUp(stream.socket()); return;
                }
            }
        }
        setState(connection, State::waiting, !pending.empty());
        pollfd watched[2] = {{stream.socket(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const bool ready = ::poll(watched, 2, idleLimitMs) > 0 && watched[1].revents == 0;
        // Set back to reading before the bytes leave the socket. If it still said waiting,
        // settle() could find the socket empty and report quiet while the request sits in buffer.
        setState(connection, State::reading, !pending.empty());
        const long got = ready ? stream.read(buffer, sizeof buffer) : -1;
        if (got <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

// One HTTP/2 connection's nghttp2 session: streams as they arrive, and the requests whose end has arrived, to be
// acted on once nghttp2 has taken all the bytes read.
class FaultServer::Http2Session {
public:
    // nghttp2 copies the callback table, so it can be deleted right after the session is made. The
    // session keeps this as its user pointer, which is why the object must stay where it is and
    // cannot be copied.
    Http2Session(FaultServer& server, ServerConnection& stream, std::size_t connection)
        : server_(server), stream_(stream), connection_(connection) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, beginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, dataChunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameReceived);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, streamClosed);
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
    }
    ~Http2Session() { nghttp2_session_del(session_); }
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    void serve() {
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0 || !flush()) {
            return;
        }
        char buffer[chunkSize];
        for (;;) {
            // Bytes that OpenSSL has already decrypted no longer show up in poll(), so the wait is
            // skipped while there are some; otherwise a request could lie there until the idle
            // limit.
            if (SSL_pending(stream_.tls()) == 0) {
                server_.setState(connection_, State::waiting, !streams_.empty());
                pollfd watched[2] = {{stream_.socket(), POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
                const bool ready = ::poll(watched, 2, idleLimitMs) > 0 && watched[1].revents == 0;
                server_.setState(connection_, State::reading, !streams_.empty());
                if (!ready) {
                    return;
                }
            }
            const long got = stream_.read(buffer, sizeof buffer);
            if (got <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer),
                                                     static_cast<std::size_t>(got)) < 0) {
                return;
            }
            server_.setState(connection_, State::acting, !streams_.empty());
            // Waiting out one request's delay may take in the next.
            while (!due_.empty()) {
                std::vector<std::pair<int32_t, std::size_t>> due;
                // act() can reach frameReceived() through waitOut() and add to due_, so the loop
                // runs over a list of its own. The requests are acted on one after another: a
                // delay on one also holds up those behind it.
                due.swap(due_);
                for (const auto& [id, index] : due) {
                    if (!act(id, index)) {
                        return;
                    }
                }
            }
            if (!flush()) {
                return;
            }
        }
    }

private:
    struct Incoming {
        Arrival arrival;
    };
    enum class Waited { done, givenUp, ended };

    // Waits out a delay, taking in what the client sends meanwhile: it may reset the stream (given up) or close
    // the connection (ended), and either is noted on the arrival.
    Waited waitOut(std::chrono::milliseconds delay, int32_t id, std::size_t index) {
        const auto deadline = std::chrono::steady_clock::now() + delay;
        char buffer[chunkSize];
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            if (SSL_pending(stream_.tls()) == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                pollfd watched[2] = {{stream_.socket(), POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
                const int ready = ::poll(watched, 2, static_cast<int>(left.count()) + 1);
                if (ready == 0) {
                    break;
                }
                if (ready < 0 || watched[1].revents != 0) {
                    return Waited::ended;
                }
            }
            const long got = stream_.read(buffer, sizeof buffer);
            if (got <= 0) {
                server_.markLeft(index);
                return Waited::ended;
            }
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer),
                                         static_cast<std::size_t>(got)) < 0 ||
                !flush()) {
                return Waited::ended;
            }
            // streamClosed() fills closed_ during the calls above. Stream ids are not used twice
            // on a connection, so an id found there can only mean this stream.
            if (std::find(closed_.begin(), closed_.end(), id) != closed_.end()) {
                server_.markLeft(index);
                return Waited::givenUp;
            }
        }
        return Waited::done;
    }

    bool flush() {
        std::string pending;
        for (;;) {
            const uint8_t* data = nullptr;
            // The data belongs to nghttp2 and holds until the next call, hence the copy. These
            // calls also run readBody(), which adds to finished_, so that list is complete only
            // when the loop is over.
            const ssize_t length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) {
                return false;
            }
            if (length == 0) {
                break;
            }
            pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        // Marked before they go: once the client has them, a test may look at once.
        for (const std::size_t index : finished_) {
            server_.markAnswered(index, true);
        }
        const bool sent = pending.empty() || stream_.write(pending.data(), pending.size());
        for (const std::size_t index : finished_) {
            server_.markAnswered(index, sent);
        }
        finished_.clear();
        return sent;
    }

    // false once the connection is to end.
    bool act(int32_t id, std::size_t index) {
        Arrival arrival;
        {
            // Copied under the lock because another connection may grow arrivals_ and move its
            // elements while plan_ looks at this one.
            std::lock_guard<std::mutex> lock(server_.mutex_);
            arrival = server_.arrivals_[index];
        }
        const Action action = server_.plan_(arrival);
        switch (waitOut(action.delay, id, index)) {
        case Waited::done: break;
        case Waited::givenUp: return true;
        case Waited::ended: return false;
        }
        if (!server_.awaitOthers(action, arrival.target)) {
            return false;
        }
        // Named variables, because field() keeps pointers into them. The status goes first:
        // pseudo-header fields must come before the ordinary ones.
        const std::string statusName = ":status";
        const std::string status = std::to_string(action.status);
        std::vector<nghttp2_nv> fields{field(statusName, status)};
        for (const auto& [name, value] : action.fields) {
            fields.push_back(field(name, value));
        }
        switch (action.fault) {
        case Fault::none: {
            // Without a data provider the HEADERS frame ends the stream. readBody() then never
            // runs for it, so the arrival is put into finished_ here.
            if (arrival.method == "HEAD") {
                if (nghttp2_submit_response(session_, id, fields.data(), fields.size(), nullptr) != 0) {
                    return false;
                }
                finished_.push_back(index);
                return true;
            }
            // Stored before submitting, as readBody() looks the body up when flush() makes the
            // DATA frames.
            bodies_[id] = {servedBody(connection_, arrival.request), index};
            nghttp2_data_provider provider{};
            provider.read_callback = readBody;
            return nghttp2_submit_response(session_, id, fields.data(), fields.size(), &provider) == 0;
        }
        case Fault::reset: setAbortiveClose(stream_.socket()); return false;
        case Fault::partialAnswer:
            // Submitted without END_STREAM: the client gets a complete head and waits for a body,
            // but the connection ends instead.
            if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, fields.data(), fields.size(),
                                       nullptr) == 0 &&
                flush()) {
                server_.hangUp(stream_.socket());
            }
            return false;
        case Fault::halfAFrame: {
            // What is queued before goes whole; of the HEADERS frame, only its first half.
            if (!flush() || nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, fields.data(),
                                                   fields.size(), nullptr) != 0) {
                return false;
            }
            const uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session_, &data);
            // A frame of 30 bytes is cut to 15, the 9-byte frame header and 6 bytes of its
            // payload. The session counts the frame as sent, so the connection cannot be used
            // after this.
            if (length > 1 && stream_.write(data, static_cast<std::size_t>(length / 2))) {
                server_.hangUp(stream_.socket());
            }
            return false;
        }
        case Fault::hangUp: server_.hangUp(stream_.socket()); return false;
        case Fault::goAway:
            // Client streams have odd ids, so id - 2 is the one before: for stream 5 the frame
            // names 3, telling the client that 5 was not processed and may be sent again
            // elsewhere. For stream 1, max() turns -1 into 0, no stream at all. The connection
            // stays open for the earlier streams.
            return nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, std::max(0, id - 2), NGHTTP2_NO_ERROR, nullptr,
                                         0) == 0 &&
                   flush();
        }
        return false;
    }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->streams_[frame->hd.stream_id] = Incoming{};
        }
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        const auto found = self->streams_.find(frame->hd.stream_id);
        if (found == self->streams_.end()) {
            return 0;
        }
        const std::string fieldName(reinterpret_cast<const char*>(name), nameLength);
        const std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
        Arrival& arrival = found->second.arrival;
        if (fieldName == ":method") {
            arrival.method = fieldValue;
        } else if (fieldName == ":path") {
            arrival.target = fieldValue;
        }
        // Pseudo-header fields go into head too, as in ":method: GET"; there is no request line
        // and no blank line at the end.
        arrival.head += fieldName + ": " + fieldValue + "\r\n";
        return 0;
    }

    static int dataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        const auto found = self->streams_.find(id);
        if (found != self->streams_.end()) {
            found->second.arrival.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        const auto found = self->streams_.find(frame->hd.stream_id);
        if (found == self->streams_.end()) {
            return 0;
        }
        Arrival arrival = std::move(found->second.arrival);
        self->streams_.erase(found);
        arrival.connection = self->connection_;
        arrival.request = ++self->requests_;
        // The request is only noted here. nghttp2 does not allow its send and receive functions to
        // be called from a callback, and act() calls them. The entry was erased above, so streams_
        // now tells whether other requests are still arriving.
        self->due_.emplace_back(frame->hd.stream_id, self->server_.record(std::move(arrival), !self->streams_.empty()));
        return 0;
    }

    static int streamClosed(nghttp2_session*, int32_t id, uint32_t, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        // A request the client reset halfway is dropped here; left in streams_, it would keep
        // settle() from seeing this connection as quiet while it is open.
        self->streams_.erase(id);
        self->bodies_.erase(id);
        self->closed_.push_back(id);
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
        auto* self = static_cast<Http2Session*>(user);
        auto& [left, index] = self->bodies_[id];
        const std::size_t now = std::min(length, left.size());
        std::memcpy(buffer, left.data(), now);
        left.erase(0, now);
        // What did not fit in length stays in left for the next call. "connection 1 request 1" has
        // 22 bytes: with room for 16 the calls give 16 and 6, and the second sets the end flag,
        // which puts END_STREAM on its frame.
        if (left.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            self->finished_.push_back(index);
        }
        return static_cast<ssize_t>(now);
    }

    FaultServer& server_;
    ServerConnection& stream_;
    std::size_t connection_;
    nghttp2_session* session_ = nullptr;
    std::size_t requests_ = 0;
    std::map<int32_t, Incoming> streams_;                            // begun, their end not yet arrived
    std::map<int32_t, std::pair<std::string, std::size_t>> bodies_;  // per answered stream: what is left to send
    std::vector<std::pair<int32_t, std::size_t>> due_;               // stream and arrival, to be acted on
    std::vector<std::size_t> finished_;                              // arrivals whose answer is wholly queued
    std::vector<int32_t> closed_;                                    // streams closed, by either side
};

void FaultServer::serveHttp2(ServerConnection& stream, std::size_t connection) {
    Http2Session session(*this, stream, connection);
    session.serve();
}

}  // namespace ostrel_test
