// SPDX-License-Identifier: MIT
// What the libcurl twin keeps between gets, as the client keeps it: the multi and share handles, the trust its CA
// cache holds, and the sockets of kept connections.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "kept_sockets.h"
#include "twins.h"

namespace bench {
namespace {

// As the client's multi handle keeps idle connections: as many as an easy handle of its own would.
constexpr long twinKeptConnections = 5;

// Spacing of the guarded loop's deadlines in perform().
constexpr std::chrono::seconds reportInterval{1};

}  // namespace

// An empty path or a failed stat() gives the default stamp, so two absences compare equal and a
// file that appears or vanishes counts as a change. stat() follows symbolic links, so a link
// pointed at another file shows as a new inode.
TwinStamp twinStampOf(const std::string& path) {
    TwinStamp stamp;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return stamp;
    }
    stamp.present = true;
    stamp.regular = S_ISREG(status.st_mode);
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    // Widened before multiplying, so a narrower time_t cannot overflow: 5 s and 7 ns become
    // 5000000007. The change time below also catches a file whose modification time was set back.
    stamp.modifiedNs = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    return stamp;
}

bool twinCaCache() {
    // Asked of the library loaded at run time, which may differ from the headers built against;
    // 0x075700 is 7.87.0. The answer cannot change within a process, so it is worked out once.
    static const bool cached = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->version_num >= 0x075700 && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
    }();
    return cached;
}

// As the client's: a connection whose peer wrote to it since it went idle notes its local port as it closes.
int LibcurlTwin::closeSocket(void* twin, curl_socket_t socket) {
    // Must come before close(): afterwards the descriptor can no longer be queried, and its number
    // may already belong to another socket.
    static_cast<LibcurlTwin*>(twin)->kept_.closing(socket);
    return ::close(socket);
}

int LibcurlTwin::closeSocketUnguarded(void* twin, curl_socket_t socket) {
    static_cast<LibcurlTwin*>(twin)->kept_.forget(socket);
    return ::close(socket);
}

void LibcurlTwin::dropKept() {
    // The multi handle goes first, since its connections may still use the share. Without
    // keep-alive share_ is null, for which libcurl merely returns an error code.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_share_cleanup(share_);
    share_ = nullptr;
}

bool LibcurlTwin::prepareKept(const TwinStamp& fileNow) {
    // The multi handle holds the parsed CA file, so a changed stamp discards it, with its
    // connections and the shared TLS sessions made under the old trust.
    if (multi_ != nullptr && !(fileNow == trustStamp_)) {
        dropKept();
    }
    if (multi_ == nullptr) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr || curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, twinKeptConnections) != CURLM_OK) {
            // A half-configured handle is never kept: the member returns to null, so the next call
            // starts over. The share below follows the same rule.
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
            return false;
        }
    }
    if (keepAlive_ && share_ == nullptr) {
        share_ = curl_share_init();
        if (share_ == nullptr || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
            return false;
        }
    }
    return true;
}

// Records which CA file the cache will hold, from libcurl's built-in defaults. Both paths stay
// empty where verification is off or the cache is unavailable; the empty path's stamp then
// compares equal every time, and prepareKept() keeps the multi handle.
void LibcurlTwin::noteTrust([[maybe_unused]] CURL* handle, const TwinStamp& fileNow) {
    std::string_view file;
    std::string_view directory;
#if LIBCURL_VERSION_NUM >= 0x075700
    if (verify_ && twinCaCache()) {
        const char* defaultFile = nullptr;
        const char* defaultDirectory = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CAINFO, &defaultFile);
        curl_easy_getinfo(handle, CURLINFO_CAPATH, &defaultDirectory);
        const bool hasDirectory = defaultDirectory != nullptr && *defaultDirectory != '\0';
#if defined(OSTREL_BENCH_OPENSSL)
        const bool cacheable = true;
#else
        const bool cacheable = !hasDirectory;
#endif
        if (cacheable && defaultFile != nullptr && *defaultFile != '\0') {
            file = defaultFile;
            directory = hasDirectory && caDirectory_ ? defaultDirectory : "";
        }
    }
#endif
    if (file != trustFile_) {
        trustFile_ = file;
        trustStamp_ = twinStampOf(trustFile_);
    } else {
        trustStamp_ = fileNow;
    }
    // No stamp is taken of the directory: only a change of the CA file makes prepareKept() drop
    // the multi handle.
    if (directory != trustDirectory_) {
        trustDirectory_ = directory;
    }
}

// Drives one transfer to its end on the multi handle and turns multi errors into easy codes. Once
// the handle is added, every path leaves the loop by break, so that it is removed again below.
CURLcode LibcurlTwin::perform(CURL* handle, bool overTls) {
    CURLMcode code = curl_multi_add_handle(multi_, handle);
    if (code != CURLM_OK) {
        return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    const bool guarded = guard_ == Guard::asClient;
    CURLcode result = CURLE_OK;
    auto nextTick = guarded ? std::chrono::steady_clock::now() + reportInterval
                            : std::chrono::steady_clock::time_point();
    for (;;) {
        int running = 0;
        code = curl_multi_perform(multi_, &running);
        // Waits only while the transfer runs; one that finished in curl_multi_perform() goes
        // straight to its result. Unguarded, a wait lasts at most 1000 ms.
        if (code == CURLM_OK && running > 0) {
            code = guarded ? waitBeside(multi_, wakeFd_, nextTick) : curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        if (code != CURLM_OK) {
            result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            // Drained until empty, taking only this handle's result. It is copied out at once
            // because removing the handle invalidates the message.
            while (const CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                }
            }
            break;
        }
        // The client's once-a-second look: without a progress callback or a stall limit it finds nothing to do.
        if (guarded && std::chrono::steady_clock::now() >= nextTick) {
            // Counted from the last deadline, not from now, so late wakes do not add up: due at
            // 1.0 s and woken at 1.3 s, the next is due at 2.0 s.
            nextTick += reportInterval;
        }
    }
    if (keepAlive_) {
        // Done while the handle is still attached to the multi handle. An exception here must
        // neither skip the removal below nor replace the transfer's result, so it is swallowed.
        try {
            if (guard_ == Guard::none) {
                kept_.keepUnguarded(handle);
            } else {
                kept_.keep(handle, overTls, result == CURLE_OPERATION_TIMEDOUT);
            }
        } catch (...) {
        }
    }
    curl_multi_remove_handle(multi_, handle);
    return result;
}

}  // namespace bench
