// SPDX-License-Identifier: MIT
// The libcurl twins: plain libcurl doing by hand what the client does, and what the client did before.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <curl/curl.h>

namespace bench {

using Headers = std::map<std::string, std::string>;

// The client's header rule: split at the first ": ", the first value per name kept.
void storeHeader(Headers& headers, std::string_view line);

// What a twin's get hands libcurl's body and header callbacks.
struct TwinSink {
    std::string& body;
    Headers& headers;
    CURL* handle;
    bool sized = false;
    std::exception_ptr failure;
};

size_t twinBody(char* data, size_t size, size_t count, void* userdata);
size_t twinHeader(char* data, size_t size, size_t count, void* userdata);
#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
CURLcode twinAddCaDirectory(CURL* handle, void* context, void* directory);
#endif

// What the client notes of a CA file or directory to see that it changed.
struct TwinStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const TwinStamp& other) const {
        return present == other.present && device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};

// How the twin sizes libcurl's receive buffer: as the client does (512 KiB where HTTP/2 may be spoken, that is
// over TLS), or always 512 KiB, or never set (libcurl's 16 KiB), to show what the larger buffer costs.
enum class Buffer { asClient, large, standard };

// How the twin holds libcurl: as the client does (a multi handle kept for the client's life, an easy handle of its
// own per get, and with keep-alive a share handle for TLS sessions), or as the client did before (one easy handle
// kept and reset between gets), so that one run measures both.
enum class Handles { multi, keptEasy };

// The twin mirrors ostrel.cpp and must change with it: it does by hand, option for option and in the same order,
// what one client does for a get with one extra header line (a fresh client per request, one reused, keepalive()).
// Its "before" variants hold libcurl as the client did until it kept a multi handle, for comparison in one run.
class LibcurlTwin {
public:
    LibcurlTwin(bool verify, bool keepAlive, Buffer buffer, Handles handles = Handles::multi);
    ~LibcurlTwin();
    LibcurlTwin(const LibcurlTwin&) = delete;
    LibcurlTwin& operator=(const LibcurlTwin&) = delete;

    std::string get(const std::string& url);

private:
    // as the client does now: a multi handle kept, an easy handle per get
    std::string getOnMulti(const std::string& url);
    void dropKept();
    bool prepareKept(bool overTls);
    CURLcode perform(CURL* handle);
    // as the client did before: one easy handle kept and reset between gets
    std::string getOnKeptHandle(const std::string& url);
    bool prepareHandle(bool overTls);
    // both
    static void shrink(std::string& body);
    void noteTrust(CURL* handle, const TwinStamp& fileNow, const TwinStamp& directoryNow);
    CURLcode setOptions(CURL* handle, const std::string& url, TwinSink* sink, char* errorBuffer);

    bool verify_;
    bool keepAlive_;
    Buffer buffer_;
    Handles handles_;
    CURLM* multi_ = nullptr;   // Handles::multi: the CA cache and the connections
    CURLSH* share_ = nullptr;  // Handles::multi with keep-alive: TLS sessions across reconnects
    CURL* handle_ = nullptr;   // Handles::keptEasy: the one easy handle
    curl_slist* lines_ = nullptr;
    std::string body_;  // Handles::keptEasy: the body, kept as the client kept it then
    Headers headers_;
    CURLcode status_ = CURLE_OK;
    long httpStatus_ = 0;
    std::string error_;
    std::string trustFile_;
    TwinStamp trustStamp_;
    std::string trustDirectory_;
    TwinStamp directoryStamp_;
};

// What the client did before it kept its handle: a new handle, string and map per request, the body copied out.
std::string copyingLibcurl(const std::string& url, bool verify);

}  // namespace bench
