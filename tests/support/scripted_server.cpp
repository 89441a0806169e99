// SPDX-License-Identifier: MIT
#include "scripted_server.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace ostrel_test {
namespace {

// No single read waits longer than this: far longer than a client under valgrind on a loaded machine takes between
// connecting and sending, and a client that is gone ends the read at once.
constexpr int readLimitMs = 10000;
// Limits the final wait for a client to finish reading and leave, so a client that keeps its end
// open can't hold up the next connection for long.
constexpr int drainLimitMs = 1000;
// Size of the stack buffers for reading, and the least size of the block that sendRepeated builds.
constexpr std::size_t chunkSize = 64 * 1024;

// Waits until the client sends something, leaves, or the limit passes; false once it has left.
bool clientStillThere(const ServerConnection& connection, int stopFd, int limitMs) {
    // What is read here is thrown away: callers only want to know whether the client is still
    // there, and reading also clears input that would otherwise wake poll again at once.
    char scratch[chunkSize];
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait
    // out the whole limit while they lie ready. They are read first.
    if (connection.tls() != nullptr && SSL_pending(connection.tls()) > 0) {
        return connection.read(scratch, sizeof scratch) > 0;
    }
    // The stop descriptor is watched beside the socket, so that stopping the server ends a long
    // wait early.
    pollfd watched[2] = {{connection.socket(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(watched, 2, limitMs) <= 0 || (watched[1].revents & POLLIN) != 0) {
        return watched[1].revents == 0;  // time passed: still there; stop asked: treat as gone
    }
    return connection.read(scratch, sizeof scratch) > 0;
}

// SHA-256 over bytes as they come.
class Digest {
public:
    // The context is allocated once and freed by the destructor. Copying is deleted because two
    // objects would free the same context.
    Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(context_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Ends the hash, so it is called once, after the last add. The result is the 32 raw bytes of
    // SHA-256, not hex, and may contain zero bytes.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return std::string(reinterpret_cast<char*>(digest), length);
    }

private:
    EVP_MD_CTX* context_;
};

// Only text is folded to lower case, so lowerName must already be lower case or nothing matches.
// The sizes are compared first because std::equal reads as many characters of lowerName as text
// has.
bool sameNameNoCase(const std::string& text, const std::string& lowerName) {
    return text.size() == lowerName.size() &&
           std::equal(text.begin(), text.end(), lowerName.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The Content-Length a request head (up to its last line's CRLF) names; -1 when it names none, or no number.
long long contentLengthOf(const std::string& head) {
    // The search begins at the first CRLF, which skips the request line. Each pass takes the text
    // between two CRLFs, and the end of one line is the start of the next.
    for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && sameNameNoCase(line.substr(0, colon), "content-length")) {
            const std::size_t first = line.find_first_not_of(" \t", colon + 1);
            const std::size_t last = line.find_last_not_of(" \t");
            // At most 18 digits get through: last - first is 17 for 18 characters. Any 18-digit
            // number fits a long long, so std::stoll below can't throw for range.
            if (first == std::string::npos || last - first >= 18) {
                return -1;
            }
            const std::string digits = line.substr(first, last - first + 1);
            // A sign, a space inside the value or a list such as "5, 5" is no number here and
            // gives -1, like a missing header.
            const bool number = std::all_of(digits.begin(), digits.end(),
                                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
            return number ? std::stoll(digits) : -1;
        }
        start = end;
    }
    return -1;
}

// Walks the lines as contentLengthOf does; the first Transfer-Encoding line decides. Its value is
// lowered and searched for the word, so "gzip, Chunked" counts too.
bool isChunked(const std::string& head) {
    for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && sameNameNoCase(line.substr(0, colon), "transfer-encoding")) {
            std::string value = line.substr(colon + 1);
            std::transform(value.begin(), value.end(), value.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
            return value.find("chunked") != std::string::npos;
        }
        start = end;
    }
    return false;
}

// Decodes a chunked body as it arrives, pending holding what came with the head; hands each chunk's bytes to
// take. True once the last chunk and the trailers' blank line have arrived.
bool readChunks(const ServerConnection& connection, std::string pending,
                const std::function<void(const char*, std::size_t)>& take) {
    char buffer[chunkSize];
    // Appends one read to pending; false when the client has left or the read gave nothing, which
    // ends the decoding as incomplete.
    const auto more = [&] {
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    // Takes one line off the front of pending, without its CRLF, reading more as needed. It gives
    // up when over 4096 bytes are pending without a CRLF, so a client that sends no line end can't
    // make pending grow without bound.
    const auto line = [&](std::string& out) {
        std::size_t end = 0;
        while ((end = pending.find("\r\n")) == std::string::npos) {
            if (pending.size() > 4096 || !more()) {
                return false;
            }
        }
        out = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
    };
    for (std::string sizeLine; line(sizeLine);) {
        // Anything after a semicolon is a chunk extension and is dropped: "1a;name=x" leaves "1a",
        // a chunk of 26 bytes.
        const std::string digits = sizeLine.substr(0, sizeLine.find(';'));
        // With hex digits only, and at most 15 of them (60 bits), std::stoull can neither throw
        // nor overflow.
        if (digits.empty() || digits.size() > 15 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        auto left = static_cast<std::size_t>(std::stoull(digits, nullptr, 16));
        if (left == 0) {
            // After the chunk of size 0 come optional trailer lines, which are read and ignored.
            // The empty line ends the body; without it the body counts as incomplete.
            for (std::string trailer; line(trailer);) {
                if (trailer.empty()) {
                    return true;
                }
            }
            return false;
        }
        while (left > 0) {
            if (pending.empty() && !more()) {
                return false;
            }
            // A chunk may span reads, and a read may hold several chunks. With left 10 and 4 bytes
            // pending, take gets 4, and the next pass reads more for the other 6. Bytes past the
            // chunk stay in pending for the next line.
            const std::size_t now = std::min(left, pending.size());
            take(pending.data(), now);
            pending.erase(0, now);
            left -= now;
        }
        std::string end;
        // The chunk's data must be followed directly by CRLF, read here as an empty line. Anything
        // else means the size was wrong.
        if (!line(end) || !end.empty()) {
            return false;
        }
    }
    return false;
}

}  // namespace

// Gives the same value as feeding the bytes in pieces, so a test can compare it with Body::sha256
// however the upload was split into reads.
std::string sha256Of(const char* data, std::size_t size) {
    Digest digest;
    digest.add(data, size);
    return digest.finish();
}

Script& Script::send(std::string bytes) {
    // The braces fill Step in its declared order: kind, bytes, totalBytes, duration, condition. A
    // new field in Step has to be added in the same place in each of these builders.
    steps_.push_back({Step::Kind::send, std::move(bytes), 0, {}, {}});
    return *this;
}

Script& Script::sendRepeated(std::string pattern, std::size_t totalBytes) {
    steps_.push_back({Step::Kind::sendRepeated, std::move(pattern), totalBytes, {}, {}});
    return *this;
}

Script& Script::pause(std::chrono::milliseconds duration) {
    steps_.push_back({Step::Kind::pause, {}, 0, duration, {}});
    return *this;
}

Script& Script::holdOpen(std::chrono::milliseconds limit) {
    // The limit travels in the step's duration field, as it does for waitFor.
    steps_.push_back({Step::Kind::holdOpen, {}, 0, limit, {}});
    return *this;
}

Script& Script::reset() {
    steps_.push_back({Step::Kind::reset, {}, 0, {}, {}});
    return *this;
}

Script& Script::waitFor(std::function<bool()> condition, std::chrono::milliseconds limit) {
    steps_.push_back({Step::Kind::waitFor, {}, 0, limit, std::move(condition)});
    return *this;
}

// Each header line is given without its CRLF. Content-Length and Connection are added here, so
// headerLines should not repeat them; a script that needs a wrong length sends its own bytes
// instead.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headerLines) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : headerLines) {
        response += line + "\r\n";
    }
    response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return response + body;
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : ScriptedServer(std::move(scripts), Options{}) {}

ScriptedServer::ScriptedServer(std::vector<Script> scripts, Options options)
    : scripts_(std::move(scripts)),
      options_(options),
      tls_(makeServerTlsContext(options_.tls)),
      listener_(options_.ipv6 ? "::1" : "127.0.0.1", options_.port) {
    // Started in the body, once every member is built, because serve() uses the mutex, the
    // counters and the listener at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    // Stopping comes before the join, since serve() runs until accept gives a negative value. A
    // pause or waitFor step doesn't watch the stop descriptor, so the join lasts until such a step
    // is over.
    listener_.stop();
    thread_.join();
}

std::string ScriptedServer::url(const std::string& path) const {
    return listener_.url(options_.tls != nullptr, path);
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ScriptedServer::Body> ScriptedServer::bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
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

// Counts connections that are finished, including those whose handshake failed and those closed
// for lack of a script.
bool ScriptedServer::waitUntilServed(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return servedChanged_.wait_for(lock, limit, [&] { return served_ >= count; });
}

void ScriptedServer::serve() {
    // Connections are handled one after another on this one thread: the next is accepted only when
    // the script of the last has ended.
    for (int socket; (socket = listener_.accept()) >= 0;) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The number of earlier connections picks the script, so a connection that fails its
            // handshake still uses one up.
            index = connections_++;
        }
        // scripts_ is not changed after construction, so it is read without the lock.
        if (index < scripts_.size()) {
            handle(socket, scripts_[index]);
        } else {
            ::close(socket);
        }
        {
            // Counted after handle() has returned, so a test woken by this finds the connection's
            // request and body already recorded.
            std::lock_guard<std::mutex> lock(mutex_);
            ++served_;
        }
        servedChanged_.notify_all();
    }
}

void ScriptedServer::handle(int socket, const Script& script) {
    ServerConnection connection(socket, readLimitMs);
    if (tls_ != nullptr) {
        // A failed handshake leaves no entry in requests_ or bodies_, so these can be shorter than
        // connectionCount().
        if (!connection.startTls(tls_.get())) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++handshakes_;
        resumed_ += SSL_session_reused(connection.tls()) == 1 ? 1 : 0;
    }

    std::string request;
    char buffer[chunkSize];
    // A client that sends no HTTP/1 head keeps this loop reading until it leaves or a read reaches
    // its limit. What came by then is kept as the request, and the script still runs.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const long got = connection.read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // A body is read before the script runs, as a server that answers a whole request would.
    Body body;
    Digest digest;
    const std::size_t headEnd = request.find("\r\n\r\n");
    // The 2 keeps the CRLF of the last header line, which the line search needs to see that line's
    // end. Without a full head there is no body to look for.
    const long long announced = headEnd == std::string::npos ? -1 : contentLengthOf(request.substr(0, headEnd + 2));
    // Both ways of reading a body pass their bytes through here, so size and hash cover the same
    // bytes whether or not they are kept.
    const auto take = [&](const char* data, std::size_t size) {
        body.size += size;
        digest.add(data, size);
        if (options_.keepBodies) {
            body.bytes.append(data, size);
        }
    };
    if (announced < 0 && headEnd != std::string::npos && isChunked(request.substr(0, headEnd + 2))) {
        body.chunked = true;
        // Reads don't stop at the end of the head, so the start of the body may have come along.
        // It is moved out, and request is cut back to the head.
        std::string early = request.substr(headEnd + 4);
        request.resize(headEnd + 4);
        body.complete = readChunks(connection, std::move(early), take);
    } else if (announced > 0) {
        const auto wanted = static_cast<unsigned long long>(announced);
        const std::string early = request.substr(headEnd + 4);
        request.resize(headEnd + 4);
        // With 10 bytes announced and 4 here already, these 4 are taken and the loop below asks
        // for at most 6. Bytes beyond the announced length are left out of the body.
        take(early.data(), static_cast<std::size_t>(std::min<unsigned long long>(early.size(), wanted)));
        while (body.size < wanted) {
            const auto now = static_cast<std::size_t>(std::min<unsigned long long>(sizeof buffer, wanted - body.size));
            const long got = connection.read(buffer, now);
            if (got <= 0) {
                break;
            }
            take(buffer, static_cast<std::size_t>(got));
        }
        body.complete = body.size == wanted;
    } else {
        // No body, or a length of 0: complete as soon as the head is. Anything that followed the
        // head stays in the request.
        body.complete = headEnd != std::string::npos;
    }
    body.sha256 = digest.finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both lists grow under one lock, so the same index means the same connection in each.
        // This happens before the script runs, so a test can look at the request while the
        // response is still going out.
        requests_.push_back(request);
        bodies_.push_back(std::move(body));
    }

    bool reset = false;
    for (const Script::Step& step : script.steps()) {
        bool ok = true;
        switch (step.kind) {
        case Script::Step::Kind::send: ok = connection.write(step.bytes.data(), step.bytes.size()); break;
        case Script::Step::Kind::sendRepeated: {
            std::string block;
            // The block holds whole patterns only, so the pattern runs on unbroken from one write
            // to the next. A 3-byte pattern gives 21846 copies, 65538 bytes; a total of 100000
            // then goes out as 65538 and 34462.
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
        case Script::Step::Kind::pause: std::this_thread::sleep_for(step.duration); break;
        case Script::Step::Kind::holdOpen: {
            const auto deadline = std::chrono::steady_clock::now() + step.duration;
            while (std::chrono::steady_clock::now() < deadline) {
                // The cast cuts off fractions of a millisecond. The 1 added below keeps poll from
                // returning at once, over and over, during the last one.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (!clientStillThere(connection, listener_.stopFd(), static_cast<int>(left.count()) + 1)) {
                    break;
                }
            }
            break;
        }
        // Only noted here; the socket is set up for it after the loop. Steps that follow a reset
        // are not run.
        case Script::Step::Kind::reset: reset = true; break;
        case Script::Step::Kind::waitFor: {
            const auto deadline = std::chrono::steady_clock::now() + step.duration;
            // Called without mutex_ held, so the condition may itself use requests() or the
            // counters of this server.
            while (!step.condition() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            break;
        }
        }
        // The breaks above leave only the switch. This one ends the script, after a failed write
        // or a reset.
        if (!ok || reset) {
            break;
        }
    }

    if (reset) {
        // Lingering switched on with a time of 0 makes closing the socket drop unsent data and
        // send a reset.
        const linger abortive{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    } else {
        if (connection.tls() != nullptr) {
            SSL_shutdown(connection.tls());
        }
        // Let the client read everything before the socket goes: closing with unread input would reset it.
        ::shutdown(socket, SHUT_WR);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs);
        while (std::chrono::steady_clock::now() < deadline &&
               clientStillThere(connection, listener_.stopFd(), drainLimitMs)) {
        }
    }
}

namespace {

constexpr int countingIdleLimitMs = 15000;  // a connection nobody uses is ended after this, whatever the options

// Why a connection ended.
enum class Ending { client, server };

}  // namespace

CountingServer::CountingServer() : CountingServer(Options{}) {}

CountingServer::CountingServer(Options options)
    : options_(options), tls_(makeServerTlsContext(options_.tls)), listener_(options_.address, options_.port) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CountingServer::~CountingServer() {
    {
        // Set under the lock, so a request that has just checked stopping_ and is about to wait
        // can't miss the notify. Requests waiting on changed_ need this flag; those in poll are
        // woken through the listener's stop descriptor.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    listener_.stop();
    acceptThread_.join();
    // No thread is added once the accept loop has ended.
    for (std::thread& thread : connectionThreads_) {
        thread.join();
    }
}

std::string CountingServer::url(const std::string& path) const {
    return listener_.url(options_.tls != nullptr, path);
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
    // done runs with mutex_ held, so it must judge by the counts it is given: calling counts() or
    // requests() from it would deadlock.
    return changed_.wait_for(lock, limit, [&] { return done(counts_); });
}

void CountingServer::acceptLoop() {
    for (int socket; (socket = listener_.accept()) >= 0;) {
        std::size_t connection = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Connections are numbered from 1, as the response bodies show them. Counting before
            // the thread starts means open is raised before handle() can lower it.
            connection = ++counts_.connections;
            ++counts_.open;
        }
        changed_.notify_all();
        connectionThreads_.emplace_back([this, socket, connection] { handle(socket, connection); });
    }
}

void CountingServer::handle(int socket, std::size_t connection) {
    ServerConnection stream(socket, readLimitMs);
    // Session tickets and the response are separate small writes: Nagle would hold the second for the client's
    // delayed acknowledgement.
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Covers an idle limit and a stopping server. The paths where the client left, failed its
    // handshake or could not be written to change it.
    Ending ending = Ending::server;
    bool shaken = true;
    if (tls_ != nullptr) {
        shaken = stream.startTls(tls_.get());
        if (shaken) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.handshakes;
            counts_.resumed += SSL_session_reused(stream.tls()) == 1 ? 1 : 0;
        } else {
            ending = Ending::client;
        }
        changed_.notify_all();
    }

    std::string pending;
    std::size_t served = 0;
    char buffer[16 * 1024];
    bool open = shaken;
    while (open) {
        // Looks in pending before reading, so when two requests arrive in one read, the second is
        // answered without waiting for more input.
        const std::size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            // As in clientStillThere, data already decrypted doesn't wake poll, so the wait is
            // skipped when there is some.
            if (stream.tls() == nullptr || SSL_pending(stream.tls()) == 0) {
                // idleClose applies only between requests. A connection that has sent nothing yet,
                // or half a head, gets the longer fixed limit.
                const bool idle = pending.empty() && served > 0;
                const int limit = idle && options_.idleClose.count() > 0 ? static_cast<int>(options_.idleClose.count())
                                                                         : countingIdleLimitMs;
                pollfd watched[2] = {{socket, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
                if (::poll(watched, 2, limit) <= 0 || watched[1].revents != 0) {
                    break;  // idle too long, or the server is stopping
                }
            }
            const long got = stream.read(buffer, sizeof buffer);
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
            // Raised and compared under one lock, so no overlap is missed: two requests at once
            // make busy 2 and the peak 2, and the peak stays 2 when busy falls again.
            counts_.peakBusy = std::max(counts_.peakBusy, ++counts_.busy);
        }
        changed_.notify_all();
        // A plain prefix test, so "GET /slow?n=1" and "GET /slower" wait too, while other methods
        // don't.
        if (options_.slowDelay.count() > 0 && head.rfind("GET /slow", 0) == 0) {
            // Polling the stop descriptor serves as a sleep that ends early when the server stops.
            pollfd stopping{listener_.stopFd(), POLLIN, 0};
            if (options_.holdUntilPeak > 0) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // Each arriving request notifies changed_, which wakes this wait to look at
                    // the peak again. As peakBusy never falls, a waiter that wakes late still sees
                    // that the peak was reached.
                    const bool reached = changed_.wait_for(lock, options_.slowDelay, [&] {
                        return peakAwaited_ || stopping_ || counts_.peakBusy >= options_.holdUntilPeak;
                    });
                    // With holdUntilPeak 3 and only two requests, the first to wait out slowDelay
                    // sets this and wakes the other. Later requests then go straight on to the
                    // afterPeak wait.
                    peakAwaited_ = true;
                    if (!reached) {
                        // Unlocked first, so the woken threads can take the mutex at once.
                        lock.unlock();
                        changed_.notify_all();
                    }
                }
                ::poll(&stopping, 1, static_cast<int>(options_.afterPeak.count()));
            } else {
                ::poll(&stopping, 1, static_cast<int>(options_.slowDelay.count()));
            }
        }
        {
            // Before the answer goes: the client cannot start another request on its strength while this one
            // still counts.
            std::lock_guard<std::mutex> lock(mutex_);
            --counts_.busy;
        }
        std::string body = options_.banner + "connection " + std::to_string(connection) + " request " +
                           std::to_string(served);
        if (options_.echoTarget) {
            // The target lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and
            // 6, which gives "/a". A head with fewer spaces gives an empty target.
            const std::size_t start = head.find(' ');
            const std::size_t end = head.find(' ', start + 1);
            body += " for " + (start == std::string::npos || end == std::string::npos
                                   ? std::string()
                                   : head.substr(start + 1, end - start - 1));
        }
        // No Connection header is needed to keep the connection open, as that is the default in
        // HTTP/1.1. The exact Content-Length tells the client where this answer ends.
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body;
        if (!stream.write(response.data(), response.size())) {
            ending = Ending::client;
            open = false;
        }
    }

    // The TLS closing message is sent only when the server ends the connection; a client that has
    // left or failed its handshake gets none.
    if (stream.tls() != nullptr && ending == Ending::server && shaken) {
        SSL_shutdown(stream.tls());
    }
    // Closed before the counts change, so a test that sees open fall knows that the server's end
    // is already closed.
    stream.close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --counts_.open;
        counts_.closedByClient += ending == Ending::client ? 1 : 0;
    }
    changed_.notify_all();
}

int unusedPort() {
    // Bound and never listening, and held to the end of the process: a connect is refused, and no server that
    // another test starts meanwhile can take the port (a port merely free once may be).
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket to hold, a port that is merely free now is the next best answer.
    if (held < 0) {
        return freePort();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is 0, so bind lets the system choose one, and getsockname then reads
    // back which. On success the socket is left open on purpose, as that is what keeps the port
    // taken.
    if (::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(held);
        return freePort();
    }
    return ntohs(address.sin_port);
}

int freePort() {
    // The temporary listener is gone when this statement ends, so the port is not reserved: the
    // caller should listen on it soon.
    return LoopbackListener().port();
}

}  // namespace ostrel_test
