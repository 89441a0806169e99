// SPDX-License-Identifier: MIT
// A loopback server, HTTP/1.1 over cleartext or HTTP/2 over TLS (ALPN "h2" alone), that keeps its connections open
// and treats each request by a plan: an answer, or a way for its connection to die with it. It keeps every request
// that arrived whole, on which connection, and whether its answer went out, so that a test counts at the server
// how often a request was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"

namespace ostrel_test {

class FaultServer {
public:
    enum class Protocol { http1, http2 };
    enum class Fault {
        none,           // the answer; the connection stays open
        hangUp,         // no answer: the connection is closed (FIN, and for TLS no close notify)
        reset,          // no answer: the connection is reset (RST)
        partialAnswer,  // HTTP/1.1: "HTTP/1.1 20"; HTTP/2: the response's HEADERS; then a hang-up
        halfAFrame,     // HTTP/2: the first half of the response's HEADERS frame, then a hang-up; HTTP/1.1: as
                        // partialAnswer
        goAway,         // HTTP/2: GOAWAY naming the stream before this one as the last processed, the connection
                        // left open for the client to end; HTTP/1.1: a hang-up
    };
    struct Action {
        Fault fault = Fault::none;
        // Waited before the fault or the answer; a client that gives the request up meanwhile (closes the
        // connection, or over HTTP/2 resets the stream) gets neither.
        std::chrono::milliseconds delay{0};
        // The answer waits until this many requests for the same target have arrived (or 10 s passed), so that a
        // batch holds that many connections at once.
        std::size_t awaitArrivals = 0;
        int status = 200;
        // Fields of the answer before its Content-Length (HTTP/1.1) or after :status (HTTP/2, names in lower
        // case), as given: a test may put any byte in them.
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // One request that arrived whole.
    struct Arrival {
        std::size_t connection = 0;  // counted from 1, in the order accepted
        std::size_t request = 0;     // on its connection, counted from 1
        std::string method;
        std::string target;  // the request target (HTTP/2: :path)
        std::string head;    // HTTP/1.1: the head as it arrived; HTTP/2: "name: value\r\n" per field
        std::string body;
        bool answered = false;         // its whole answer was sent
        bool clientLeftFirst = false;  // the client gave it up while the server still waited to act
    };
    // Decides what happens to a request; called on the server's threads, one connection's requests in order. The
    // body of an answer is "connection C request R".
    using Plan = std::function<Action(const Arrival&)>;

    FaultServer(Protocol protocol, Plan plan);
    ~FaultServer();

    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:port (https for HTTP/2) followed by path.
    std::string url(const std::string& path = "/") const;
    std::vector<Arrival> arrivals() const;
    // How many requests for target arrived, and how many of them were answered whole.
    std::size_t arrivalsFor(const std::string& target) const;
    std::size_t answeredFor(const std::string& target) const;
    std::size_t connectionCount() const;
    // Waits until done(arrivals()) holds or the limit passes; returns whether it held.
    bool waitFor(const std::function<bool(const std::vector<Arrival>&)>& done, std::chrono::milliseconds limit) const;
    // Waits until everything a client has sent so far has been read: no connection waits to be accepted, and none
    // holds unread bytes or half a request. Called once a call has returned, the counts are then final for it.
    // false if the limit passed first.
    bool settle(std::chrono::milliseconds limit) const;

private:
    enum class State { reading, waiting, acting, closed };
    struct Watch {
        int socket = -1;
        State state = State::reading;
        bool partial = false;  // half a request has arrived
    };
    class Http2Session;

    void acceptLoop();
    void handle(int socket, std::size_t connection);
    void serveHttp1(ServerConnection& stream, std::size_t connection);
    void serveHttp2(ServerConnection& stream, std::size_t connection);
    std::size_t record(Arrival arrival, bool partialLeft);
    void setState(std::size_t connection, State state, bool partial);
    void markAnswered(std::size_t index, bool answered);
    void markLeft(std::size_t index);
    // Waits for the other arrivals an action asks for; false once the server is stopping.
    bool awaitOthers(const Action& action, const std::string& target);
    // Closes the sending side and reads until the client has left too, so that what was sent is not lost to a reset.
    void hangUp(int socket) const;

    Protocol protocol_;
    Plan plan_;
    ServerTlsContext tls_;
    int listener_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool accepting_ = false;
    std::vector<Watch> watches_;  // per connection, in the order accepted
    std::vector<Arrival> arrivals_;
    std::vector<std::thread> threads_;  // only the accept thread adds to it, and it ends before they are joined
    std::thread acceptThread_;
};

}  // namespace ostrel_test
