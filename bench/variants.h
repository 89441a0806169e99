// SPDX-License-Identifier: MIT
// The variants measured (the client, its libcurl twins, the peers) and the fetchers that run them.
#pragma once

#include <functional>
#include <string>

namespace bench {

enum class Variant {
    clientFresh,
    clientReused,
    clientKeepAlive,
    twinFresh,
    twinKept,
    twinKeepAlive,
    twinFreshBefore,
    twinKeptBefore,
    twinKeepAliveBefore,
    twinFreshBuffer,
    twinFreshStandard,
    libcurlCopying,
    httplibFresh,
    httplibReused,
    httplibKeepAlive,
    curlppFresh,
    curlppReused,
    twinKeptNoDirectory,
    twinKeepAliveNoDirectory,
    libcurlAppending,
    clientFetch,
    clientFetchKeepAlive,
    clientMultipart,
    twinMultipart,
    clientFormKeepAlive,
    twinFormKeepAlive,
    clientHeaderKeepAlive,
    twinHeaderKeepAlive,
    clientSend,
    clientSendKeepAlive,
    clientUpload,
    twinUpload,
    httplibUpload,
    clientUploadKeepAlive,
    twinUploadKeepAlive,
    twinUploadKeepAliveUnguarded,
};

struct VariantName {
    Variant variant;
    const char* option;  // for --variant
    const char* title;   // for the report
};

inline constexpr VariantName variantNames[] = {
    {Variant::clientFresh, "client-fresh", "client, fresh per request"},
    {Variant::clientReused, "client-reused", "client, reused"},
    {Variant::clientKeepAlive, "client-keepalive", "client, reused, keepalive()"},
    {Variant::twinFresh, "twin-fresh", "libcurl twin, fresh"},
    {Variant::twinKept, "twin-kept", "libcurl twin, kept handle"},
    {Variant::twinKeepAlive, "twin-keepalive", "libcurl twin, keep-alive"},
    {Variant::twinFreshBefore, "twin-fresh-before", "libcurl twin before, fresh"},
    {Variant::twinKeptBefore, "twin-kept-before", "libcurl twin before, kept handle"},
    {Variant::twinKeepAliveBefore, "twin-keepalive-before", "libcurl twin before, keep-alive"},
    {Variant::twinFreshBuffer, "twin-fresh-buffer", "libcurl twin, fresh, 512 KiB buffer"},
    {Variant::twinFreshStandard, "twin-fresh-16k", "libcurl twin, fresh, 16 KiB buffer"},
    {Variant::libcurlCopying, "libcurl-copying", "libcurl, new handle, copy out"},
    {Variant::httplibFresh, "httplib-fresh", "cpp-httplib, fresh Client"},
    {Variant::httplibReused, "httplib-reused", "cpp-httplib, reused Client"},
    {Variant::httplibKeepAlive, "httplib-keepalive", "cpp-httplib, keep-alive"},
    {Variant::curlppFresh, "curlpp-fresh", "curlpp, fresh Easy"},
    {Variant::curlppReused, "curlpp-reused", "curlpp, one Easy"},
    {Variant::twinKeptNoDirectory, "twin-kept-nodir", "libcurl twin, kept, no CA directory"},
    {Variant::twinKeepAliveNoDirectory, "twin-keepalive-nodir", "libcurl twin, keep-alive, no CA dir"},
    {Variant::libcurlAppending, "libcurl-appending", "libcurl, new handle, appending"},
    {Variant::clientFetch, "client-fetch", "client, reused, fetch()"},
    {Variant::clientFetchKeepAlive, "client-fetch-keepalive", "client, reused, keepalive(), fetch()"},
    // A Request of the caller's own, built for each request, and the twin doing the same (see uploadFileOf):
    // a multipart body of one file part to /multipart/BYTES, a form, one header line of its own.
    {Variant::clientMultipart, "client-multipart", "client, reused, send() file part"},
    {Variant::twinMultipart, "twin-multipart", "libcurl twin, reused, mime file"},
    {Variant::clientFormKeepAlive, "client-form-keepalive", "client, keepalive(), send() form()"},
    {Variant::twinFormKeepAlive, "twin-form-keepalive", "libcurl twin, keep-alive, form"},
    {Variant::clientHeaderKeepAlive, "client-header-keepalive", "client, keepalive(), send() header()"},
    {Variant::twinHeaderKeepAlive, "twin-header-keepalive", "libcurl twin, keep-alive, own line"},
    // A GET through send() of a Request with nothing set: also built against the library before Request had setters.
    {Variant::clientSend, "client-send", "client, reused, send()"},
    {Variant::clientSendKeepAlive, "client-send-keepalive", "client, reused, keepalive(), send()"},
    // These send a body: the URL's path says what (see uploadOf).
    {Variant::clientUpload, "client-upload", "client, reused, post()/put()"},
    {Variant::twinUpload, "twin-upload", "libcurl twin, reused, POST/PUT"},
    {Variant::httplibUpload, "httplib-upload", "cpp-httplib, reused Client, Post/Put"},
    {Variant::clientUploadKeepAlive, "client-upload-keepalive", "client, keepalive(), post()/put()"},
    {Variant::twinUploadKeepAlive, "twin-upload-keepalive", "libcurl twin, keep-alive, POST"},
    // The twin without the work around each transfer the client took on at 5ca2d84 (Guard::none in twins.h).
    {Variant::twinUploadKeepAliveUnguarded, "twin-upload-keepalive-unguarded", "twin, keep-alive, as at 0e909b7"},
};

const VariantName& nameOf(Variant variant);

// Whether the variant was built: the peers are only where their packages were found, and the client's variants with
// Request's setters only against a library that has them (3.0 on; bench/run also builds against an earlier one).
bool available(Variant variant);

// What an upload variant sends to a URL whose path is /post/json (about 60 bytes of JSON, POST) or /put/BYTES
// (that many bytes, PUT). The body is made once per process, written through, and kept: it is the caller's.
struct Upload {
    const char* method;  // "POST" or "PUT"
    const std::string* body;
    const char* contentType;
};
Upload uploadOf(const std::string& url);

// The file a multipart variant sends to a URL whose path is /multipart/BYTES: that many bytes, written the first time
// it is asked for into a directory of its own under TMPDIR (or /tmp), and removed when the process that wrote it
// exits. Ask in the parent before measuring, so that the children find it made.
const std::string& uploadFileOf(const std::string& url);

// One get of a URL; it returns the body, empty when the get failed.
using Fetcher = std::function<std::string(const std::string&)>;

// Makes a fetcher for the variant; whatever it keeps between requests is built here, outside the timing.
// verify applies to https URLs only.
Fetcher makeFetcher(Variant variant, bool verify);

}  // namespace bench
