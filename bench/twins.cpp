// SPDX-License-Identifier: MIT
// The libcurl twin: what the client does for a get, a post() and a put(), done by hand on plain libcurl (see
// twins.h); the twin before is in twins_before.cpp.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "twins.h"

namespace bench {
namespace {

// The receive buffer the twin asks for in place of libcurl's 16 KiB (see Buffer).
constexpr long largeBuffer = 512L * 1024L;

// These deleters let Exchange hold libcurl's C objects in unique_ptr members, so a hop's handle,
// header list and mime structure are released on early returns and exceptions too.
struct TwinEasyRelease {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct TwinListRelease {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct TwinMimeRelease {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// As the client's: header names compared ignoring ASCII case.
bool sameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Accepts the characters HTTP allows in a method name and refuses an empty one. run() relies on
// this to keep a space or line break out of the request line, where CURLOPT_CUSTOMREQUEST puts the
// method as it stands.
bool isToken(std::string_view text) {
    constexpr std::string_view allowed = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               allowed.find(c) != std::string_view::npos;
    });
}

// As the client asks once: from 7.80 a callback runs before each request libcurl sends, its own resends included.
bool twinPrerequest() {
    // Asked of the library at run time, because the libcurl that is loaded may be older than the
    // headers the code was built with; the static keeps the answer for later calls.
    static const bool found = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // The version is packed a byte per part, so 0x075000 reads as 7, 0x50 = 80 and 0.
        return info != nullptr && info->version_num >= 0x075000;
    }();
    return found;
}

// The comparison is case-sensitive, as HTTP methods are: "get" counts as not idempotent and so is
// not sent a second time, like POST and PATCH.
bool idempotentMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

bool hasLineBreak(std::string_view text) {
    // The length of 3 is passed explicitly so that the NUL is one of the characters looked for;
    // built from the literal alone, the view would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Guard::none: as the client decided its own retry at 0e909b7; asClient: the resend libcurl was refused counts too.
bool worthRetrying(const TwinSink& sink, bool idempotent, bool retried, bool refused, CURL* handle, CURLcode result) {
    // Once part of an answer has come in, a callback has failed, or the one resend is spent or
    // refused, sending again could duplicate work or data, so the failure stands.
    if (sink.received || sink.failure || retried || refused || !idempotent) {
        return false;
    }
    // These are the results a pooled connection gives when the server has closed it before or
    // during the exchange. Other errors, such as a timeout or a failed name lookup, would not be
    // cured by a new connection.
    switch (result) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE: break;
    default: return false;
    }
    long connects = -1;
    // Zero new connections means the request went out on a reused one, which may have gone stale
    // while idle. A failure on a connection just opened is reported instead of retried.
    return curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

}  // namespace

// The client's exchange, for what a get, a post() or a put() on this twin asks.
struct LibcurlTwin::Exchange {
    Exchange(std::string_view asked, std::string to, std::string_view content, std::string_view type, std::string& into)
        : method(asked), url(std::move(to)), body(content), contentType(type), sink{into} {}
    // The method, body and content type are views of the caller's data, which must outlive the
    // exchange. CURLOPT_POSTFIELDS does not copy the body either, so libcurl reads the caller's
    // memory while sending.
    std::string_view method;
    std::string url;
    std::string_view body;
    std::string_view contentType;
    bool sendsBody = false;
    bool idempotent = false;
    bool overTls = false;
    // Set by nextHop() for its retry and read by applySettings(), so that the second attempt does
    // not pick another stale connection from the pool.
    bool freshConnection = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Declared before the handle and therefore destroyed after it, since libcurl keeps a pointer
    // to the header list and does not copy it.
    std::unique_ptr<curl_slist, TwinListRelease> lines;
    bool ownLines = false;
    std::unique_ptr<CURL, TwinEasyRelease> handle;
    TwinSink sink;
    // The client's guard of libcurl's resends, for this hop.
    int attempts = 0;
    // Set when resendAllowed() says no. It stops nextHop() from retrying and tells it to replace
    // the error that the refusal itself caused.
    bool resendRefused = false;
    // Carries one approval from openSocket() to prerequest(), so that both callbacks can ask about
    // the same resend without using up two.
    bool resendApproved = false;
    long localPort = 0;
    std::chrono::steady_clock::time_point lastReport;
    const LibcurlTwin* owner = nullptr;  // the client's answered connections, in this call
    // Shared by libcurl's own resends and the retry in nextHop(), and not reset between hops:
    // whichever comes first uses the single resend of the exchange.
    bool retried = false;
    curl_off_t totalMicros = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // The outcome.
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    // Not owned: it points to what the handle member holds, and is valid as long as the exchange.
    // It stays null where the setup of a hop or a callback failed, and request() then skips its
    // queries.
    CURL* lastHandle = nullptr;
    // A multipart body: this hop's, as libcurl's mime structure belongs to one easy handle.
    std::unique_ptr<curl_mime, TwinMimeRelease> mime;
};

LibcurlTwin::LibcurlTwin(bool verify, bool keepAlive, Buffer buffer, Handles handles, bool caDirectory, Guard guard)
    : verify_(verify),
      keepAlive_(keepAlive),
      buffer_(buffer),
      handles_(handles),
      caDirectory_(caDirectory),
      guard_(guard) {
    // The header line requests share. applySettings() passes this list to libcurl as it is, and
    // buildLines() copies from it where a request needs a list of its own. A null result means the
    // allocation failed.
    curl_slist* line = curl_slist_append(nullptr, "API: vornak");
    if (line == nullptr) {
        throw std::bad_alloc();
    }
    lines_ = line;
}

LibcurlTwin::~LibcurlTwin() {
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
    // The handles go before lines_, because a handle refers to its header list by pointer.
    curl_easy_cleanup(handle_);
    dropKept();
    curl_slist_free_all(lines_);
}

std::string LibcurlTwin::get(const std::string& url) {
    if (handles_ == Handles::keptEasy) {
        return getOnKeptHandle(url);
    }
    std::string body;
    Exchange exchange("GET", url, {}, {}, body);
    exchange.sink.headers = &headers_;
    error_.clear();
    run(exchange);
    status_ = exchange.code;
    error_ = std::move(exchange.error);
    // An exception must not unwind through libcurl's C frames, so it waits in the sink as an
    // exception_ptr and is thrown on here, after run() has returned.
    if (exchange.sink.failure) {
        std::rethrow_exception(exchange.sink.failure);
    }
    // httpStatus_ is written on success alone, so after a failed transfer it keeps its earlier
    // value and status_ has to be looked at first.
    if (exchange.code == CURLE_OK) {
        httpStatus_ = exchange.status;
    }
    return body;
}

TwinResponse LibcurlTwin::request(std::string_view method, const std::string& url, std::string_view body,
                                  std::string_view contentType) {
    TwinResponse response;
    // The sink appends straight into response.body through a reference, so the response has to
    // stay in place until run() is done.
    Exchange exchange(method, url, body, contentType, response.body);
    exchange.sink.fields = &response.headers;
    response.headers.blankBreaks = guard_ == Guard::asClient;
    run(exchange);
    if (exchange.sink.failure) {
        std::rethrow_exception(exchange.sink.failure);
    }
    response.curlStatus = exchange.code;
    response.curlError = std::move(exchange.error);
    response.httpStatus = exchange.status;
    if (CURL* handle = exchange.lastHandle) {
        const char* effective = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            response.effectiveUrl = effective;
        }
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &response.version);
        // libcurl counts each of these from the start of the transfer, not from the previous
        // phase: a connect time of 3000 and an appconnect time of 9000 mean that the TLS handshake
        // took 6000 microseconds. They describe the last hop, while totalMicros adds up all hops.
        const CURLINFO times[] = {CURLINFO_NAMELOOKUP_TIME_T, CURLINFO_CONNECT_TIME_T, CURLINFO_APPCONNECT_TIME_T,
                                  CURLINFO_STARTTRANSFER_TIME_T};
        for (size_t i = 0; i < 4; ++i) {
            curl_easy_getinfo(handle, times[i], &response.times[i]);
        }
    }
    response.totalMicros = exchange.totalMicros;
    // Covers an exchange that ended before it had a last handle, for instance on a refused method:
    // the URL asked for is reported.
    if (response.effectiveUrl.empty()) {
        response.effectiveUrl = exchange.url;
    }
    return response;
}

void LibcurlTwin::run(Exchange& exchange) {
    const bool guarded = guard_ == Guard::asClient;
    if (guarded) {
        kept_.beginCall();  // the client's beginCall
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
    }
    if (!isToken(exchange.method)) {
        exchange.code = CURLE_BAD_FUNCTION_ARGUMENT;
        return;
    }
    if (guarded ? hasLineBreak(exchange.url) : exchange.url.find('\0') != std::string::npos) {
        exchange.code = CURLE_URL_MALFORMAT;
        return;
    }
    if (guarded && hasLineBreak(exchange.contentType)) {
        exchange.code = CURLE_BAD_FUNCTION_ARGUMENT;
        return;
    }
    const std::string_view method = exchange.method;
    // POST, PUT and PATCH count as sending a body even when it is empty, so that a length of 0 is
    // announced. A DELETE does so only with content, and HEAD not at all.
    exchange.sendsBody = method != "HEAD" &&
                         (!exchange.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    exchange.idempotent = idempotentMethod(method);
    exchange.owner = this;
    if (keepAlive_) {
        kept_.retireDirty();
    }
    // Each pass is one hop on a new easy handle. nextHop() asks for another pass only while the
    // resend is unused and marks it used when it does, so there are at most two.
    for (;;) {
        exchange.code = startHop(exchange);
        if (exchange.code != CURLE_OK) {
            break;
        }
        soleExchange_ = &exchange;  // the client notes it once the handle is in the multi handle
        const CURLcode result = perform(exchange.handle.get(), exchange.overTls);
        // Cleared as soon as the transfer returns, so that a socket opened at another time is not
        // judged as a resend of this exchange.
        soleExchange_ = nullptr;
        // A failed callback ends the exchange without consulting nextHop(), since a second attempt
        // must not hide the exception the caller is about to get.
        if (exchange.sink.failure) {
            exchange.code = result;
            exchange.error = curl_easy_strerror(result);
            break;
        }
        if (!nextHop(exchange, result)) {
            exchange.lastHandle = exchange.handle.get();
            break;
        }
    }
    if (guarded) {
        kept_.retireTimedOut();
    }
}

// The client's resendAllowed and pre-request callback: libcurl sends a request again by itself on a new connection
// or the same one; the twin, like the client, lets only an idempotent one go once more.
bool LibcurlTwin::resendAllowed(Exchange& exchange) {
    // One resend can ask several times: openSocket() for each address libcurl tries, such as IPv6
    // and then IPv4, and prerequest() once connected. The approval holds until prerequest() clears
    // it.
    if (exchange.resendApproved) {
        return true;
    }
    if (!exchange.idempotent || exchange.retried || exchange.sink.received ||
        exchange.owner->answeredOnPort(exchange.localPort)) {
        exchange.resendRefused = true;
        return false;
    }
    exchange.retried = exchange.resendApproved = true;
    return true;
}

#if LIBCURL_VERSION_NUM >= 0x075000
int LibcurlTwin::prerequest(void* userdata, char* /*remoteAddress*/, char* /*localAddress*/, int /*remotePort*/,
                            int localPort) {
    auto* exchange = static_cast<Exchange*>(userdata);
    long written = 0;
    curl_easy_getinfo(exchange->handle.get(), CURLINFO_REQUEST_SIZE, &written);
    // The first call is the original send; a later one is a resend only if bytes were already
    // written. Say a pooled connection dies after 180 bytes: openSocket() sees 180 and approves
    // the new socket, this second call finds the approval and clears it, and a third call would
    // find retried set and abort.
    if (exchange->attempts++ > 0 && written > 0) {
        if (!resendAllowed(*exchange)) {
            return CURL_PREREQFUNC_ABORT;
        }
        exchange->resendApproved = false;  // this send is the one allowed
    }
    // Stored after the check, because resendAllowed() has to see the port of the previous send,
    // not of the one about to start.
    exchange->localPort = localPort;
    return CURL_PREREQFUNC_OK;
}
#endif

curl_socket_t LibcurlTwin::openSocket(void* twin, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto* owner = static_cast<LibcurlTwin*>(twin);
    if (Exchange* alone = owner->soleExchange_) {
        long written = 0;
        curl_easy_getinfo(alone->handle.get(), CURLINFO_REQUEST_SIZE, &written);
        // Bytes already written mean that libcurl wants this socket to repeat the request.
        // Refusing here stops the resend before a connection is made, and also works where the
        // pre-request callback is unavailable.
        if (written > 0 && !resendAllowed(*alone)) {
            return CURL_SOCKET_BAD;
        }
    }
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        // On a refusal the descriptor has not been handed to libcurl, so it must be closed here or
        // it would leak.
        if (!owner->kept_.opened(socket)) {
            ::close(socket);
            return CURL_SOCKET_BAD;
        }
    }
    return socket;
}

CURLcode LibcurlTwin::startHop(Exchange& exchange) {
    exchange.overTls = startsWithNoCase(exchange.url, "https:");
    // The file is looked at for TLS hops only. A plain http hop passes the stored stamp on, so it
    // cannot appear as a change of the trust file.
    const TwinStamp fileNow = exchange.overTls ? twinStampOf(trustFile_) : trustStamp_;
    if (!prepareKept(fileNow)) {
        return CURLE_FAILED_INIT;
    }
    // The new handle is created before reset() releases that of the previous hop, and each attempt
    // starts with libcurl's default options.
    exchange.handle.reset(curl_easy_init());
    if (!exchange.handle) {
        return CURLE_FAILED_INIT;
    }
    noteTrust(exchange.handle.get(), fileNow);
    // nextHop() takes a non-empty buffer as the error text, so a message left from the previous
    // attempt must not survive.
    exchange.errorBuffer[0] = '\0';
    TwinSink& sink = exchange.sink;
    sink.handle = exchange.handle.get();
    // The sink's marks belong to one response and are cleared for each hop. Its failure is left
    // alone, as a failure ends the loop in run().
    sink.sized = sink.received = sink.lengthConflict = sink.locationSeen = sink.discardBody = false;
    sink.announcedLength = -1;
    sink.blankBreaks = guard_ == Guard::asClient;
    if (guard_ == Guard::asClient) {
        // The attempt count starts again because prerequest() takes the first call on a handle as
        // the original send; retried is deliberately not among the fields reset here.
        exchange.attempts = 0;
        exchange.resendRefused = exchange.resendApproved = false;
        exchange.localPort = 0;
        exchange.lastReport = std::chrono::steady_clock::now();
    }
    CURLcode result = buildLines(exchange);
    if (result == CURLE_OK) {
        result = applySettings(exchange);
    }
    return result;
}

// As the client's: a list of the request's own only where a body is sent or the request has lines of its own (no
// redirects are followed here); the client's lines the request names are left out.
CURLcode LibcurlTwin::buildLines(Exchange& exchange) {
    exchange.lines.reset();
    exchange.ownLines = false;
    const bool edits = own_ != nullptr && !own_->headers.empty();
    // With nothing to add or leave out, ownLines stays false and applySettings() uses the shared
    // list, which saves copying it.
    if (!exchange.sendsBody && !edits) {
        return CURLE_OK;
    }
    curl_slist* tail = nullptr;
    const auto add = [&](const std::string& line) {
        // curl_slist_append() walks to the end from the node it is given and returns that node.
        // Passing the tail avoids walking the whole list for each line, while exchange.lines keeps
        // the head for release.
        curl_slist* appended = curl_slist_append(tail, line.c_str());
        if (appended == nullptr) {
            return false;
        }
        if (tail == nullptr) {
            exchange.lines.reset(appended);
            tail = appended;
        } else {
            tail = tail->next;
        }
        return true;
    };
    const auto namedByRequest = [&](std::string_view line) {
        // Without a colon, find() gives npos and the whole line is the name. For "API: vornak" the
        // name is "API", so a request header called "api" replaces that line instead of being sent
        // beside it.
        const std::string_view name = line.substr(0, line.find(':'));
        return edits && std::any_of(own_->headers.begin(), own_->headers.end(),
                                    [&](const auto& edit) { return sameName(edit.first, name); });
    };
    bool stored = true;
    for (const curl_slist* line = lines_; stored && line != nullptr; line = line->next) {
        if (!namedByRequest(line->data)) {
            stored = add(line->data);
        }
    }
    if (edits) {
        for (auto edit = own_->headers.begin(); stored && edit != own_->headers.end(); ++edit) {
            // To libcurl a name with nothing after the colon means that the header is left out: an
            // edit of "Accept" with an empty value gives "Accept:", which removes the Accept line
            // libcurl would add itself.
            stored = add(edit->first + ":" + (edit->second.empty() ? "" : " " + edit->second));
        }
    }
    if (stored && exchange.sendsBody) {
        // A multipart body's type comes from libcurl, with its boundary.
        if (own_ == nullptr || own_->parts.empty()) {
            // With no type given, the bare "Content-Type:" keeps libcurl from labelling the body
            // application/x-www-form-urlencoded, its default for POST fields.
            stored = add("Content-Type:" +
                         (exchange.contentType.empty() ? "" : " " + std::string(exchange.contentType)));
        }
        // Stops libcurl from adding "Expect: 100-continue" to larger bodies, which would make it
        // wait for the server's go-ahead before sending.
        stored = stored && add("Expect:");
    }
    if (!stored) {
        return CURLE_OUT_OF_MEMORY;
    }
    exchange.ownLines = true;
    return CURLE_OK;
}

namespace {

// As the client's buildMime: the parts, each from its file, for this hop's handle.
CURLcode buildMime(CURL* handle, const std::vector<TwinPart>& parts,
                   std::unique_ptr<curl_mime, TwinMimeRelease>& mime) {
    // Replaces the structure of an earlier hop. Parts added before an error remain owned by mime
    // and are freed with it.
    mime.reset(curl_mime_init(handle));
    CURLcode result = mime ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    for (auto part = parts.begin(); result == CURLE_OK && part != parts.end(); ++part) {
        curl_mimepart* added = curl_mime_addpart(mime.get());
        if (added == nullptr) {
            return CURLE_OUT_OF_MEMORY;
        }
        result = curl_mime_name(added, part->name.c_str());
        if (result == CURLE_OK) {
            // libcurl reads the file during the transfer instead of loading it here, so it must
            // still exist then.
            result = curl_mime_filedata(added, part->file.c_str());
        }
        if (result == CURLE_OK && !part->contentType.empty()) {
            result = curl_mime_type(added, part->contentType.c_str());
        }
    }
    return result;
}

}  // namespace

CURLcode LibcurlTwin::applySettings(Exchange& exchange) {
    CURL* handle = exchange.handle.get();
    CURLcode result = CURLE_OK;
    // The first option that fails is remembered and later ones are skipped, so a half-configured
    // handle is not used. curl_easy_setopt() is variadic and the value keeps the type it is passed
    // with, hence 0L and 1L where libcurl expects a long.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, exchange.errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_URL, exchange.url.c_str());
    set(CURLOPT_HTTPHEADER, exchange.ownLines ? exchange.lines.get() : lines_);
    // HEAD needs NOBODY, or libcurl would wait for a body that does not come. A plain GET is the
    // default, and POST follows from the body options below. Those would also turn a GET or PUT
    // with a body into POST, so the real method is set by name; libcurl copies that string.
    if (exchange.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (exchange.method != "POST" && (exchange.method != "GET" || exchange.sendsBody)) {
        set(CURLOPT_CUSTOMREQUEST, std::string(exchange.method).c_str());
    }
    // Where the request has parts, they are sent in place of exchange.body.
    if (exchange.sendsBody && own_ != nullptr && !own_->parts.empty()) {
        if (result == CURLE_OK) {
            result = buildMime(handle, own_->parts, exchange.mime);
        }
        set(CURLOPT_MIMEPOST, exchange.mime.get());
    } else if (exchange.sendsBody) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
        set(CURLOPT_POSTFIELDS, exchange.body.empty() ? "" : exchange.body.data());
    }
    if (!verify_) {
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!trustFile_.empty()) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
    // libcurl keeps the raw pointer for the callback, so trustDirectory_ must not change while the
    // transfer runs.
    if (!trustDirectory_.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, twinCheckCaDirectory);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trustDirectory_.data()));
    }
#endif
    const bool guarded = guard_ == Guard::asClient;
    // Without the pre-request callback a request that may not be sent twice gets a connection of its own.
    if (!keepAlive_ || exchange.freshConnection || (guarded && !exchange.idempotent && !twinPrerequest())) {
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    // Without keep-alive the connection is closed after use and TLS sessions are not resumed, so
    // each request pays for a full handshake.
    if (!keepAlive_) {
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else if (guarded) {
        set(CURLOPT_SHARE, share_);
        set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
#if LIBCURL_VERSION_NUM >= 0x075000
        // The build check shows that the option exists in the headers, this one that the loaded
        // library knows it. The callback gets the exchange's address, so the exchange must not
        // move during the transfer.
        if (twinPrerequest()) {
            set(CURLOPT_PREREQFUNCTION, prerequest);
            set(CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
        }
#endif
    } else {
        set(CURLOPT_SHARE, share_);
        set(CURLOPT_CLOSESOCKETFUNCTION, closeSocketUnguarded);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
#if LIBCURL_VERSION_NUM >= 0x075700
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    if (buffer_ == Buffer::large || (buffer_ == Buffer::asClient && exchange.overTls)) {
        set(CURLOPT_BUFFERSIZE, largeBuffer);
    }
    set(CURLOPT_WRITEFUNCTION, twinBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange.sink));
    set(CURLOPT_HEADERFUNCTION, twinHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange.sink));
    return result;
}

bool LibcurlTwin::answeredOnPort(long port) const {
    return kept_.answered(port);
}

bool LibcurlTwin::answeredOn(const Exchange& exchange) const {
    if (guard_ == Guard::none) {
        return false;
    }
    long port = exchange.localPort;
    // The port is still 0 where the pre-request callback did not get to note it, as with an older
    // libcurl; the handle is asked instead.
    if (port == 0) {
        curl_easy_getinfo(exchange.handle.get(), CURLINFO_LOCAL_PORT, &port);
    }
    return answeredOnPort(port);
}

bool LibcurlTwin::nextHop(Exchange& exchange, CURLcode result) {
    CURL* handle = exchange.handle.get();
    curl_off_t micros = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros);
    // A failed first attempt counts too: 300 microseconds lost on a stale connection and 900 on
    // the retry give 1200.
    exchange.totalMicros += micros;
    if (keepAlive_ && result != CURLE_OK &&
        worthRetrying(exchange.sink, exchange.idempotent && !answeredOn(exchange), exchange.retried,
                      exchange.resendRefused, handle, result)) {
        exchange.retried = exchange.freshConnection = true;
        return true;
    }
    exchange.freshConnection = false;
    exchange.code = result;
    exchange.status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.status);
    // Comes before the general error handling, so that the caller gets this cause and not the
    // result with which libcurl ended the transfer.
    if (exchange.sink.lengthConflict) {
        exchange.code = CURLE_WEIRD_SERVER_REPLY;
        exchange.error = "the response gave differing Content-Length values";
        return false;
    }
    // After a refusal libcurl reports an aborted callback or a failed connect. The caller is told
    // what led to it instead: the connection closed with no answer.
    if (exchange.resendRefused) {
        exchange.code = CURLE_GOT_NOTHING;
        exchange.error = "the reused connection closed before an answer arrived";
        return false;
    }
    if (result != CURLE_OK) {
        // libcurl does not fill the error buffer for every failure, so the generic text for the
        // code stands in when it is empty.
        exchange.error = exchange.errorBuffer[0] != '\0' ? exchange.errorBuffer : curl_easy_strerror(result);
    }
    return false;
}

}  // namespace bench
