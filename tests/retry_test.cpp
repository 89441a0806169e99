// SPDX-License-Identifier: MIT
// retries(): which answers and failures are tried again, for which methods, how long each wait is, and that every
// attempt and wait stays inside timeout(). Attempts are counted at the server, waits bounded by counts and lower
// bounds (a wait is never shorter than asked, however loaded the machine), upper bounds only wide ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "black_hole.h"
#include "ostrel.h"
#include "scripted_server.h"
#include "test_names.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;
using tavrin::error_kind;
using tavrin::Request;
using tavrin::Response;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 999.9 ms reads as 999: a lower bound checked against this is
// never met by rounding up. The steady clock keeps changes of the system time out of the result.
long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// CPU time this process has used, user and system, in milliseconds.
long cpuMs() {
    // RUSAGE_SELF adds up all threads of the process, so work done by helper threads of a test
    // counts too; a caller takes the difference of two readings.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Microseconds of both kinds are added before the division, so their fractions count together:
    // 600 us user and 700 us system give 1 ms, where dividing each first would give 0.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// The same answer on every connection, count times.
std::vector<Script> answers(std::size_t count, const std::string& answer) {
    // Tests that expect no retry still pass a count above one, so that an attempt too many would
    // find an answer waiting and show up in the connection count.
    return std::vector<Script>(count, Script(answer));
}

// The body names the status ("answer 503"), so a test can tell which of several answers it was
// given.
std::string statusAnswer(int status, const std::vector<std::string>& lines = {}) {
    return httpResponse(status, "Status", "answer " + std::to_string(status), lines);
}

// An HTTP date (IMF-fixdate) this many seconds from now.
std::string httpDateIn(long seconds) {
    // time() gives whole seconds, so the date can be up to a second nearer than asked: at 10.9 s,
    // an offset of 2 gives second 12, only 1.1 s away. A negative offset gives a date already
    // past.
    const std::time_t at = std::time(nullptr) + seconds;
    std::tm parts{};
    // The text ends in a fixed "GMT", so the parts must be taken in UTC; local time would shift
    // the date by the machine's offset.
    gmtime_r(&at, &parts);
    char text[64] = {};
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The two ways a request is sent: by itself through send(), or as a batch of one through
// sendall(). Running the same rows through both holds the two to the same retry rules.
enum class Mode { alone, sendall };

Response sendIn(Mode mode, tavrin::Curl& client, const Request& request) {
    if (mode == Mode::alone) {
        return client.send(request);
    }
    // An empty batch result becomes a default Response, because front() on an empty vector is
    // undefined behaviour.
    std::vector<Response> responses = client.sendall({request});
    return responses.empty() ? Response{} : std::move(responses.front());
}

// ---- Which answers, which methods ------------------------------------------------------------------------------

struct RetryCase {
    const char* name;
    // Sent on every connection of the row, so a retried row runs through all its attempts without
    // meeting a different answer.
    int status;
    const char* method;
    const char* idempotencyKey;  // "request", "client" or ""
    // True if the server should see the first attempt and every allowed retry, false if it should
    // see one attempt only.
    bool retried;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in its
// messages instead of the struct's raw bytes.
void PrintTo(const RetryCase& value, std::ostream* out) {
    *out << value.name;
}

void PrintTo(const Mode& value, std::ostream* out) {
    *out << (value == Mode::alone ? "alone" : "sendall");
}

// A retry needs both a status and a method that allow it. 429, 502, 503 and 504 allow it, 500 does
// not. GET, HEAD, PUT, DELETE and OPTIONS allow it by themselves, while POST does so only with an
// Idempotency-Key, from the request or from the client. The last row shows that a key changes what
// the method allows, not the status: a POST with a key is still sent once on a 500.
const RetryCase retryCases[] = {
    {"Get429", 429, "GET", "", true},
    {"Get500", 500, "GET", "", false},
    {"Get502", 502, "GET", "", true},
    {"Get503", 503, "GET", "", true},
    {"Get504", 504, "GET", "", true},
    {"Get404", 404, "GET", "", false},
    {"Get200", 200, "GET", "", false},
    {"Head503", 503, "HEAD", "", true},
    {"Put503", 503, "PUT", "", true},
    {"Delete503", 503, "DELETE", "", true},
    {"Options503", 503, "OPTIONS", "", true},
    {"Post503", 503, "POST", "", false},
    {"Post429", 429, "POST", "", false},
    {"Patch503", 503, "PATCH", "", false},
    {"PostWithItsOwnIdempotencyKey503", 503, "POST", "request", true},
    {"PostWithTheClientsIdempotencyKey503", 503, "POST", "client", true},
    {"PostWithItsOwnIdempotencyKey500", 500, "POST", "request", false},
};

// Each of the 17 rows runs in both modes, 34 tests in all.
class Retried : public ::testing::TestWithParam<std::tuple<RetryCase, Mode>> {};

TEST_P(Retried, AttemptsAtTheServerFollowTheStatusAndTheMethod) {
    const auto& [row, mode] = GetParam();
    constexpr long maximum = 3;
    // The script holds four answers: one for the first attempt and one for each of the three
    // retries. "Retry-After: 0" asks for no wait, which keeps the many retried rows quick.
    ScriptedServer server(answers(maximum + 1, statusAnswer(row.status, {"Retry-After: 0"})));
    BoundedClient client;
    // The arguments are the number of retries after the first attempt, the first wait and the
    // longest wait, both in milliseconds.
    client.retries(maximum, 10, 1000);
    if (std::string(row.idempotencyKey) == "client") {
        client.header("Idempotency-Key", "k-1");
    }
    Request request(row.method, server.url("/thing"));
    if (std::string(row.idempotencyKey) == "request") {
        request.header("Idempotency-Key", "k-2");
    }
    const Response response = sendIn(mode, client, request);
    // With a maximum of 3, a retried row expects 4 attempts, since the first one is not a retry;
    // other rows expect 1.
    const std::size_t expected = row.retried ? maximum + 1 : 1;
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, row.status);
    EXPECT_EQ(response.attempts, static_cast<long>(expected));
    // The server gets up to 10 s to serve what is expected before its connections are counted; the
    // equality after it then catches an attempt too many as well as one too few.
    EXPECT_TRUE(server.waitUntilServed(expected, 10s));
    EXPECT_EQ(server.connectionCount(), expected);
    // An answer to HEAD carries no body, so there is nothing to compare for that row.
    if (std::string(row.method) != "HEAD") {
        EXPECT_EQ(response.body, "answer " + std::to_string(row.status));  // the last answer's, whole
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, Retried,
                         ::testing::Combine(::testing::ValuesIn(retryCases),
                                            ::testing::Values(Mode::alone, Mode::sendall)),
                         ostrel_test::rowNameThen(Mode::alone, "Alone", "InSendall"));

TEST(Retries, OffByDefault) {
    // Three answers are ready though one is expected: a client that retried unasked would be
    // answered again and counted.
    ScriptedServer server(answers(3, statusAnswer(503)));
    BoundedClient client;
    const Response response = client.fetch(server.url());
    EXPECT_EQ(response.httpStatus, 503);
    EXPECT_EQ(response.attempts, 1);
    EXPECT_EQ(server.connectionCount(), 1U);
}

TEST(Retries, TheAnswerThatEndsThemIsReturnedWithItsBodyAlone) {
    ScriptedServer server({statusAnswer(503), statusAnswer(502), httpResponse(200, "OK", "at last", {"X-Last: yes"})});
    BoundedClient client;
    // Five retries are allowed but only two are used: the 200 on the third attempt ends them, so
    // success and not the count sets attempts to 3.
    client.retries(5, 10, 100);
    const Response response = client.fetch(server.url());
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "at last");
    EXPECT_EQ(response.attempts, 3);
    EXPECT_EQ(response.headers.value("X-Last"), "yes");
    EXPECT_TRUE(response.curlError.empty()) << response.curlError;
    EXPECT_EQ(server.connectionCount(), 3U);
}

TEST(Retries, GetReturnsTheLastAnswersBody) {
    ScriptedServer server({statusAnswer(503), httpResponse(200, "OK", "fine")});
    BoundedClient client;
    client.retries(2, 10, 100);
    // get() hands back only the body, so the status of the last attempt is read from the client's
    // own fields.
    EXPECT_EQ(client.get(server.url()), "fine");
    EXPECT_EQ(client.curlStatus, CURLE_OK);
    EXPECT_EQ(client.httpStatus, 200);
    EXPECT_EQ(server.connectionCount(), 2U);
}

// A retried answer is nobody's: its body never reaches the sink, its head never onhead().
TEST(Retries, ARetriedAnswerReachesNeitherSinkNorHeadCallback) {
    // The two retried answers have bodies of their own, "answer 503" and "answer 429", so either
    // one leaking into the sink would change the collected text.
    ScriptedServer server({statusAnswer(503), statusAnswer(429), httpResponse(200, "OK", "the real body")});
    BoundedClient client;
    client.retries(3, 10, 100);
    std::string sunk;
    std::vector<long> heads;
    Request request("GET", server.url());
    request.sink = [&](std::string_view piece) {
        sunk.append(piece);
        return true;
    };
    request.onhead([&](long status, const tavrin::Headers&) {
        heads.push_back(status);
        return true;
    });
    const Response response = client.send(request);
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(sunk, "the real body");
    // Had the head of each attempt been reported, this would hold 503, 429 and 200.
    EXPECT_EQ(heads, std::vector<long>{200});
    EXPECT_EQ(response.attempts, 3);
}

// Both directions are tried, each with a fresh server so that the counts start at zero: a request
// turns retries on for a client that has none (2 retries, 3 attempts), and a request's 0 turns off
// the client's 2.
TEST(Retries, ARequestsOwnSettingTakesTheClientsPlace) {
    {
        ScriptedServer server(answers(3, statusAnswer(503)));
        BoundedClient client;
        Request request("GET", server.url());
        request.retries(2, 10, 100);
        EXPECT_EQ(client.send(request).attempts, 3);
        EXPECT_EQ(server.connectionCount(), 3U);
    }
    {
        ScriptedServer server(answers(3, statusAnswer(503)));
        BoundedClient client;
        client.retries(2, 10, 100);
        Request request("GET", server.url());
        request.retries(0);
        EXPECT_EQ(client.send(request).attempts, 1);
        EXPECT_EQ(server.connectionCount(), 1U);
    }
}

// A request's removeheader() takes the client's Idempotency-Key away, and with it the retries of a POST.
TEST(Retries, APostWhoseKeyIsRemovedIsNotRetried) {
    ScriptedServer server(answers(3, statusAnswer(503)));
    BoundedClient client;
    // With this key in place the POST would be retried on 503, as the table row with the client's
    // key shows, so the single attempt below comes from the removal.
    client.retries(2, 10, 100).header("Idempotency-Key", "k");
    Request request("POST", server.url());
    request.removeheader("Idempotency-Key");
    EXPECT_EQ(client.send(request).attempts, 1);
    EXPECT_EQ(server.connectionCount(), 1U);
}

// ---- Failures to connect -----------------------------------------------------------------------------------------

TEST(Retries, ARefusedPortIsTriedAgainWithWaitsThatDouble) {
    const int port = ostrel_test::unusedPort();
    BoundedClient client;
    client.retries(3, 100, 1000);
    const auto start = Clock::now();
    const Response response = client.fetch("http://127.0.0.1:" + std::to_string(port) + "/");
    const long took = msSince(start);
    EXPECT_EQ(response.errorKind, error_kind::connect) << response.curlError;
    EXPECT_EQ(response.attempts, 4);
    // Three retries mean three waits, 100, 200 and 400 ms, together 700 ms; the longest wait of
    // 1000 is not reached. The time the refused connects take only adds to this.
    EXPECT_GE(took, 100 + 200 + 400);  // never shorter than the waits asked for
    EXPECT_LT(took, ostrel_test::scaledMs(15000));
}

// A refused connection cannot have delivered the request, yet a POST without a key is still sent
// only once: the rule about methods covers failures to connect as well as answers.
TEST(Retries, ARefusedPortIsNotTriedAgainForAPost) {
    BoundedClient client;
    client.retries(3, 10, 100);
    const Response response = client.post("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/", "x");
    EXPECT_EQ(response.errorKind, error_kind::connect);
    EXPECT_EQ(response.attempts, 1);
}

TEST(Retries, TheLongestWaitCapsTheDoubling) {
    BoundedClient client;
    client.retries(4, 300, 300);
    const auto start = Clock::now();
    const Response response = client.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_EQ(response.attempts, 5);
    // The first wait already equals the longest, so four retries wait 300 ms each and the call
    // takes at least 1200 ms.
    EXPECT_GE(msSince(start), 4 * 300);
    EXPECT_LT(msSince(start), ostrel_test::scaledMs(15000));  // 300 + 600 + 1200 + 2400 uncapped would still pass
}

TEST(Retries, ARefusedPortInABatchIsTriedAgainBesideTheOthers) {
    ScriptedServer server(answers(4, httpResponse(200, "OK", "here")));
    BoundedClient client;
    client.retries(2, 10, 100);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    // The refused GET and the refused POST stand between requests that succeed. Responses are
    // checked by position, so index 0 must show 3 attempts and index 2 only 1, whatever order the
    // requests finished in.
    const std::vector<Response> responses = client.sendall({Request("GET", refused), Request("GET", server.url()),
                                                            Request("POST", refused), Request("GET", server.url())});
    ASSERT_EQ(responses.size(), 4U);
    EXPECT_EQ(responses[0].attempts, 3);
    EXPECT_EQ(responses[0].errorKind, error_kind::connect);
    EXPECT_EQ(responses[1].body, "here");
    EXPECT_EQ(responses[2].attempts, 1);
    EXPECT_EQ(responses[3].body, "here");
}

// A connect that never completes ends with connecttimeout(): a failure to connect, tried again; a POST is not.
TEST(Retries, AConnectThatRanOutOfConnectTimeIsTriedAgain) {
    const ostrel_test::BlackHoleListener hole(ostrel_test::Hole::filteredSyns);
    const std::string url = hole.url();
    BoundedClient client;
    client.connecttimeout(300).retries(2, 10, 100);
    const auto start = Clock::now();
    const Response response = client.fetch(url);
    // libcurl gives the same code for running out of connect time as for running out of the whole
    // limit, so the code alone does not tell that this failure may be retried.
    EXPECT_EQ(response.curlStatus, CURLE_OPERATION_TIMEDOUT) << response.curlError;
    EXPECT_EQ(response.attempts, 3);
    // The connect limit applies to each attempt anew: three attempts of 300 ms take at least 900
    // ms, before the short waits between them are added.
    EXPECT_GE(msSince(start), 3 * 300);
    EXPECT_EQ(client.post(url, "x").attempts, 1);
}

// ---- Retry-After -------------------------------------------------------------------------------------------------

struct RetryAfterCase {
    const char* name;
    std::string value;  // "DATE+N": an HTTP date N seconds from now
    // Passed to retries() as the longest wait. A Retry-After beyond it ends the retries; it is not
    // cut down to this value.
    long maxDelayMs;
    bool retried;
    long atLeastMs;  // the call took at least this long
};

void PrintTo(const RetryAfterCase& value, std::ostream* out) {
    *out << value.name;
}

// Waits of up to 5 s are taken. 120 s is too long, whether given in seconds or as a date, and the
// 503 is returned at once. The 20-digit number does not fit in 64 bits and must count as too long,
// not wrap round to a short wait. "soon" cannot be read as a wait, so the ordinary first wait of
// 200 ms applies.
const RetryAfterCase retryAfterCases[] = {
    {"Seconds", "1", 5000, true, 1000},
    {"SecondsWithBlanks", " 1 ", 5000, true, 1000},
    {"Zero", "0", 5000, true, 0},
    {"Date", "DATE+2", 5000, true, 1000},  // whole seconds: at least one of the two is left when it is read
    {"DatePassed", "DATE-30", 5000, true, 0},
    {"SecondsPastTheLongestWait", "120", 5000, false, 0},
    {"DatePastTheLongestWait", "DATE+120", 5000, false, 0},
    {"HugeSeconds", "99999999999999999999", 5000, false, 0},
    {"NotAValueTheBackoffIsUsed", "soon", 5000, true, 200},
};

class RetryAfter : public ::testing::TestWithParam<std::tuple<RetryAfterCase, Mode>> {};

TEST_P(RetryAfter, IsWaitedForUpToTheLongestWait) {
    const auto& [row, mode] = GetParam();
    std::string value = row.value;
    if (value.rfind("DATE", 0) == 0) {
        // What follows "DATE" is a signed number that stol reads as it stands: "+2" gives 2, "-30"
        // gives -30. The date is made here and not in the table, since the table is built at
        // program start and its dates would grow old while other tests run.
        value = httpDateIn(std::stol(value.substr(4)));
    }
    ScriptedServer server({statusAnswer(503, {"Retry-After: " + value}), httpResponse(200, "OK", "done")});
    BoundedClient client;
    // One retry with a first wait of 200 ms: the "soon" row, the only one that falls back to it,
    // takes its lower bound from this number.
    client.retries(1, 200, row.maxDelayMs);
    const auto start = Clock::now();
    const Response response = sendIn(mode, client, Request("GET", server.url()));
    const long took = msSince(start);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.httpStatus, row.retried ? 200 : 503);
    EXPECT_EQ(server.connectionCount(), row.retried ? 2U : 1U);
    EXPECT_GE(took, row.atLeastMs);
    EXPECT_LT(took, ostrel_test::scaledMs(15000));  // a wait past the longest would be 120 s
    if (!row.retried) {
        EXPECT_EQ(response.headers.value("Retry-After"), value);  // the answer itself, as it came
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, RetryAfter,
                         ::testing::Combine(::testing::ValuesIn(retryAfterCases),
                                            ::testing::Values(Mode::alone, Mode::sendall)),
                         ostrel_test::rowNameThen(Mode::alone, "Alone", "InSendall"));

// ---- Inside timeout() --------------------------------------------------------------------------------------------

// The second wait would pass the limit: not taken, and the last answer is returned, not a timeout.
TEST(RetriesInsideTheLimit, AWaitThatWouldPassTheLimitIsNotTaken) {
    for (const Mode mode : {Mode::alone, Mode::sendall}) {
        ScriptedServer server(answers(6, statusAnswer(503)));
        tavrin::Curl client;
        // The first answer comes at about 0 s and the second after the 2 s wait. Another wait
        // would end at about 4 s, past the limit of 3 s, so two attempts are made although six are
        // allowed.
        client.timeout(3000).retries(5, 2000, 2000);
        const auto start = Clock::now();
        const Response response = sendIn(mode, client, Request("GET", server.url()));
        EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
        EXPECT_EQ(response.httpStatus, 503);
        EXPECT_EQ(response.attempts, 2);
        EXPECT_EQ(server.connectionCount(), 2U);
        EXPECT_GE(msSince(start), 2000);
        EXPECT_LT(msSince(start), ostrel_test::scaledMs(3000) + 10000);
    }
}

TEST(RetriesInsideTheLimit, ARefusedPortIsTriedUntilTheLimit) {
    tavrin::Curl client;
    // A thousand retries at 100 ms would take far longer than the limit, so the limit and not the
    // count ends the call. The error must still be the refused connect, not a timeout.
    client.timeout(1000).retries(1000, 100, 100);
    const auto start = Clock::now();
    const Response response = client.fetch("http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/");
    EXPECT_EQ(response.errorKind, error_kind::connect) << response.curlError;
    EXPECT_GE(response.attempts, 2);
    EXPECT_LE(response.attempts, 10);  // 100 ms apart within 1000 ms
    EXPECT_LT(msSince(start), ostrel_test::scaledMs(1000) + 10000);
}

// Each attempt gets what is left of the limit, not the whole of it again: the second answer comes 3 s after its
// request, within a whole limit of 4 s but after the 2 s left of it.
TEST(RetriesInsideTheLimit, AnAttemptGetsWhatIsLeft) {
    ScriptedServer server(
        {statusAnswer(503, {"Retry-After: 2"}), Script().pause(3s).send(httpResponse(200, "OK", "late"))});
    tavrin::Curl client;
    client.timeout(4000).retries(1, 10, 5000);
    const auto start = Clock::now();
    const Response response = client.fetch(server.url());
    // Here the second attempt had already begun when the limit came, so the result is a timeout;
    // the earlier 503 is not brought back in its place.
    EXPECT_EQ(response.curlStatus, CURLE_OPERATION_TIMEDOUT) << "the answer after the limit was returned";
    EXPECT_EQ(response.attempts, 2);
    // The 503 had a body, "answer 503"; none of it may show in the response of the attempt that
    // timed out.
    EXPECT_TRUE(response.body.empty());
    EXPECT_GE(msSince(start), 4000);
    EXPECT_LT(msSince(start), ostrel_test::scaledMs(4000) + 10000);
}

// ---- Waiting -------------------------------------------------------------------------------------------------------

// While one request of a batch waits for its retry, the others start and finish; the wait costs no CPU.
TEST(RetriesInABatch, AWaitingRetryHoldsUpNoOtherRequest) {
    ScriptedServer slow({statusAnswer(503, {"Retry-After: 2"}), httpResponse(200, "OK", "slow")});
    ScriptedServer fast(answers(8, httpResponse(200, "OK", "fast")));
    BoundedClient client;
    // Only one request may be in flight, so the order checked below holds only if a waiting retry
    // gives up its place. If it kept it, the eight others could not start until it was done.
    client.retries(1, 10, 5000).maxinflight(1);
    std::vector<Request> requests{Request("GET", slow.url())};
    for (int i = 0; i < 8; ++i) {
        requests.emplace_back("GET", fast.url());
    }
    std::vector<std::size_t> order;
    const long cpuBefore = cpuMs();
    const auto start = Clock::now();
    // The callback is told of responses as they finish, with the index of the request in the
    // batch, so the order of the indices is the order of completion.
    client.sendall(requests, [&](std::size_t index, Response&& response) {
        EXPECT_EQ(response.httpStatus, 200) << index;
        order.push_back(index);
        return true;
    });
    const long took = msSince(start);
    const long cpu = cpuMs() - cpuBefore;
    ASSERT_EQ(order.size(), 9U);
    EXPECT_EQ(order.back(), 0U);  // the other eight, one at a time, all went while it waited
    EXPECT_GE(took, 1000);
    // A loop polling without pause would use about as much CPU time as the time that passed;
    // sleeping through a 2 s wait leaves it well under half.
    EXPECT_LT(cpu, took / 2) << "the batch spun while it waited";
}

TEST(RetriesWaiting, AloneTheWaitCostsNoCpu) {
    ScriptedServer server({statusAnswer(503, {"Retry-After: 2"}), httpResponse(200, "OK", "done")});
    BoundedClient client;
    client.retries(1, 10, 5000);
    const long cpuBefore = cpuMs();
    const auto start = Clock::now();
    const Response response = client.fetch(server.url());
    const long took = msSince(start);
    EXPECT_EQ(response.body, "done");
    EXPECT_GE(took, 1000);
    // CPU time is compared with the time the call took and not with a fixed number, so a slower
    // call gets a larger allowance.
    EXPECT_LT(cpuMs() - cpuBefore, took / 2) << "the call spun while it waited";
}

TEST(RetriesWaiting, CancelEndsTheWait) {
    for (const Mode mode : {Mode::alone, Mode::sendall}) {
        ScriptedServer server({statusAnswer(503, {"Retry-After: 20"}), httpResponse(200, "OK", "late")});
        BoundedClient client;
        // The longest wait of 30 s and the limit of 60 s both leave room for the 20 s asked for.
        // With either one shorter than that, the 503 would be returned at once and there would be
        // no wait to cancel.
        client.retries(1, 10, 30000).timeout(60000);
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            // Looks every 5 ms, at most 4000 times, so it gives up after about 20 s if no
            // connection comes. The stop flag ends it sooner when the call has already returned.
            for (int i = 0; i < 4000 && !stop.load(); ++i) {
                if (server.connectionCount() > 0) {
                    std::this_thread::sleep_for(200ms);  // into the wait, well before its end
                    client.cancel();
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        const auto start = Clock::now();
        const Response response = sendIn(mode, client, Request("GET", server.url()));
        stop = true;
        // The thread must be joined before it goes out of scope, since destroying a joinable
        // std::thread terminates the program. Setting stop first keeps the join short.
        canceller.join();
        EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(server.connectionCount(), 1U);
        EXPECT_LT(msSince(start), 15000);  // the wait was 20 s
    }
}

// Told from progress calls: true from 1.5 s after the server's first answer, so a call that late comes in the wait
// (the server asks for 20 s).
struct WaitWatch {
    // Held by reference, so the server must outlive the watch; the tests declare it first.
    ScriptedServer& server;
    // Empty until a progress call first finds the answer served, then set once. The 1.5 s run from
    // that call, not from the moment of the answer itself.
    std::optional<Clock::time_point> served;
    bool inTheWait() {
        // A limit of 0 ms makes this a look and not a wait, so the progress call does not hold up
        // the transfer it reports on.
        if (!served && server.waitUntilServed(1, 0ms)) {
            served = Clock::now();
        }
        return served && Clock::now() - *served >= 1500ms;
    }
};

TEST(RetriesWaiting, ProgressIsToldDuringTheWaitAndMayEndIt) {
    for (const Mode mode : {Mode::alone, Mode::sendall}) {
        ScriptedServer server({statusAnswer(503, {"Retry-After: 20"}), httpResponse(200, "OK", "late")});
        BoundedClient client;
        WaitWatch watch{server, {}};
        // Returning false from progress ends the call. Because that happens only 1.5 s after the
        // answer, progress must still be told during the wait for the call to end early.
        client.retries(1, 10, 30000).timeout(60000).progress([&](const tavrin::Progress&) {
            return !watch.inTheWait();
        });
        const auto start = Clock::now();
        const Response response = sendIn(mode, client, Request("GET", server.url()));
        EXPECT_EQ(response.curlStatus, CURLE_ABORTED_BY_CALLBACK) << response.curlError;
        EXPECT_EQ(response.errorKind, error_kind::stopped);
        // The second answer is never fetched: ending the wait also drops the retry it was for.
        EXPECT_EQ(server.connectionCount(), 1U);
        EXPECT_LT(msSince(start), 15000);  // the wait was 20 s
    }
}

// A progress callback that throws during the wait: the call rethrows it, as in any other phase.
TEST(RetriesWaiting, AThrowFromProgressDuringTheWaitIsRethrown) {
    for (const Mode mode : {Mode::alone, Mode::sendall}) {
        ScriptedServer server({statusAnswer(503, {"Retry-After: 20"}), httpResponse(200, "OK", "late")});
        BoundedClient client;
        WaitWatch watch{server, {}};
        client.retries(1, 10, 30000).timeout(60000).progress([&](const tavrin::Progress&) {
            if (watch.inTheWait()) {
                throw std::runtime_error("from the wait");
            }
            return true;
        });
        // Stays false if the call returns normally, so a swallowed exception fails the test as
        // surely as a wrong one; the message is compared to make sure it is the callback's own.
        bool thrown = false;
        try {
            sendIn(mode, client, Request("GET", server.url()));
        } catch (const std::runtime_error& error) {
            thrown = std::string(error.what()) == "from the wait";
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(server.connectionCount(), 1U);
        // The client works afterwards.
        client.progress(nullptr).retries(0);
        // A server of its own, because the first still has its unused "late" answer to give.
        ScriptedServer next({httpResponse(200, "OK", "after")});
        EXPECT_EQ(client.fetch(next.url()).body, "after");
    }
}

}  // namespace
