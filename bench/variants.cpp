// SPDX-License-Identifier: MIT
// The fetchers of the client and of its libcurl twins; the peers' are in peers.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ostrel.h"
#include "peers.h"
#include "twins.h"
#include "variants.h"

namespace bench {
namespace {

// These variants are the ones makeFetcher hands to makePeerFetcher, so a new peer has to be added
// in both switches. One left out here falls to the default and available() reports it as built
// even where the peers are not.
bool isPeer(Variant variant) {
    switch (variant) {
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused:
    case Variant::httplibUpload: return true;
    default: return false;
    }
}

#if defined(OSTREL_BENCH_PEERS)
// A constant rather than a conditional block inside available(), so that function is compiled the
// same way in every build.
constexpr bool peersBuilt = true;
#else
constexpr bool peersBuilt = false;
#endif

#if OSTREL_VERSION_NUM >= 30000
// The same version test guards the cases in makeFetcher that call Request's setters. The two must
// change together, or available() would promise a variant that makeFetcher throws for.
constexpr bool requestValuesBuilt = true;
#else
constexpr bool requestValuesBuilt = false;
#endif

// The clientSend variants are not listed, as they only assign the request's url and call no
// setter.
bool usesRequestValues(Variant variant) {
    return variant == Variant::clientMultipart || variant == Variant::clientFormKeepAlive ||
           variant == Variant::clientHeaderKeepAlive;
}

// What the form variants send: 4 fields, 86 bytes encoded (spaces, '@', '&' and a two-byte UTF-8 letter among
// them); and the header variants' line.
const std::vector<std::pair<std::string, std::string>> formFields = {{"name", "Janet Weaver"},
                                                                     {"job", "team leader"},
                                                                     {"email", "janet.weaver@reqres.in"},
                                                                     {"note", "caf\xc3\xa9 & co"}};
// Shared by the client's and the twin's header variants, so that both are asked to send the same
// line.
constexpr const char* ownLineName = "X-Request-Id";
constexpr const char* ownLineValue = "7f3c9a12-5b1e-4d2a-9c1b-2e8f6a0d4b37";
constexpr const char* partType = "application/octet-stream";

// The files uploadFileOf made, removed when the process that made them exits (a forked child leaves them).
struct UploadFiles {
    // Empty until uploadFileOf makes the first file; that emptiness is how it knows the directory
    // is still to be made.
    std::string directory;
    // Zero matches no running process, so the destructor does nothing where no directory was ever
    // made.
    pid_t maker = 0;
    std::map<std::string, std::string> byPath;  // the URL's path: the file
    ~UploadFiles() {
        // A forked child inherits a copy of this object with the parent's id in it. If that child
        // exits normally its destructor runs too, and without this test it would delete files the
        // parent still uses.
        if (maker != ::getpid()) {
            return;
        }
        // The files go first, since rmdir removes only an empty directory.
        for (const auto& [path, file] : byPath) {
            std::remove(file.c_str());
        }
        ::rmdir(directory.c_str());
    }
};

// Returns the client it was given, so that a call can be chained on it, as the fresh variant does
// with get(). Keep-alive is only ever switched on here; with false the library's default stands.
tavrin::Curl& configure(tavrin::Curl& client, bool verify, bool keepAlive) {
    client.header("API", "vornak");
    if (!verify) {
        client.sslverifyoff();
    }
    if (keepAlive) {
        client.keepalive(true);
    }
    return client;
}

}  // namespace

// Searches the table row by row. The reference points into a constant with static lifetime, so it
// stays valid; an enumerator without a row ends in the exception.
const VariantName& nameOf(Variant variant) {
    for (const VariantName& name : variantNames) {
        if (name.variant == variant) {
            return name;
        }
    }
    throw std::logic_error("unnamed variant");
}

Upload uploadOf(const std::string& url) {
    static std::map<std::string, std::string> bodies;  // by the path's last part
    const size_t path = url.find('/', url.find("://") + 3);
    // A query stays part of this text, so /post/json?a=1 does not equal /post/json and is refused
    // below.
    const std::string where = path == std::string::npos ? "" : url.substr(path);
    const bool post = where == "/post/json";
    if (!post && where.rfind("/put/", 0) != 0) {
        throw std::invalid_argument("an upload goes to /post/json or /put/BYTES, not " + url);
    }
    auto found = bodies.find(where);
    if (found == bodies.end()) {
        // std::stoul throws where no number follows /put/, and then nothing has been stored for
        // that path.
        std::string body = post ? R"({"name":"Janet Weaver","job":"leader","id":2,"active":true})"
                                : std::string(std::stoul(where.substr(5)), 'x');
        found = bodies.emplace(where, std::move(body)).first;
    }
    // The pointer stays good while other bodies are added, because a std::map does not move its
    // elements. A container that relocates them would leave earlier Uploads dangling.
    return {post ? "POST" : "PUT", &found->second, post ? "application/json" : "application/octet-stream"};
}

// Works by path as uploadOf does, but keeps the content on disk and remembers only the file's
// name. A path seen before returns at once, without touching the disk.
const std::string& uploadFileOf(const std::string& url) {
    static UploadFiles files;
    const size_t path = url.find('/', url.find("://") + 3);
    const std::string where = path == std::string::npos ? "" : url.substr(path);
    if (where.rfind("/multipart/", 0) != 0) {
        throw std::invalid_argument("a multipart upload goes to /multipart/BYTES, not " + url);
    }
    const auto found = files.byPath.find(where);
    if (found != files.byPath.end()) {
        return found->second;
    }
    if (files.directory.empty()) {
        // An empty TMPDIR counts as unset; otherwise the directory would be asked for directly
        // under the root.
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                              "/ostrel-bench-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable string, and
        // afterwards it holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory for the upload files: " + pattern);
        }
        files.directory = pattern;
        // Recorded only once the directory exists, which makes this process the one that cleans
        // up.
        files.maker = ::getpid();
    }
    // The prefix /multipart/ is 11 characters long, so /multipart/4096 gives upload-4096.bin.
    const std::string file = files.directory + "/upload-" + where.substr(11) + ".bin";
    // Bytes that no layer could pass on as a run of zeros, written from one buffer.
    std::vector<char> block(std::size_t{1} << 20);
    // A xorshift generator with a fixed start, so each file begins with the same bytes on every
    // run. The start must not be zero: shifts and exclusive-ors would then yield zero for ever.
    std::uint32_t state = 2463534242U;
    for (char& byte : block) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    std::FILE* out = std::fopen(file.c_str(), "wb");
    bool written = out != nullptr;
    // Writes whole blocks and then the rest: 2621440 bytes go out as 1048576, 1048576 and 524288,
    // each piece from the start of the same block. Zero bytes skip the loop and leave an empty
    // file.
    for (unsigned long left = std::stoul(where.substr(11)); written && left > 0;) {
        const size_t now = left < block.size() ? static_cast<size_t>(left) : block.size();
        written = std::fwrite(block.data(), 1, now, out) == now;
        left -= now;
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can first show itself
    // here. The file is closed after a failed write as well.
    if (out != nullptr && std::fclose(out) != 0) {
        written = false;
    }
    files.byPath.emplace(where, file);  // removed at exit even where it was not written whole
    if (!written) {
        throw std::runtime_error("cannot write the upload file " + file);
    }
    return files.byPath.find(where)->second;
}

// To be asked before makeFetcher, which throws for the client's setter variants where they were
// not built.
bool available(Variant variant) {
    return (peersBuilt || !isPeer(variant)) && (requestValuesBuilt || !usesRequestValues(variant));
}

// Fresh variants capture only settings and build their client inside each call, so that cost is
// part of the request. The others hold it in a shared_ptr: std::function needs a copyable target,
// and copies of one Fetcher then share one client and its state.
Fetcher makeFetcher(Variant variant, bool verify) {
    switch (variant) {
    case Variant::clientFresh:
        return [verify](const std::string& url) {
            tavrin::Curl client;
            return configure(client, verify, false).get(url);
        };
    case Variant::clientReused:
    case Variant::clientKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientKeepAlive);
        return [client](const std::string& url) { return client->get(url); };
    }
    case Variant::twinFresh:
    case Variant::twinFreshBefore:
    case Variant::twinFreshBuffer:
    case Variant::twinFreshStandard: {
        const Buffer buffer = variant == Variant::twinFreshBuffer     ? Buffer::large
                              : variant == Variant::twinFreshStandard ? Buffer::standard
                                                                      : Buffer::asClient;
        const Handles handles = variant == Variant::twinFreshBefore ? Handles::keptEasy : Handles::multi;
        return [verify, buffer, handles](const std::string& url) {
            LibcurlTwin twin(verify, false, buffer, handles);
            return twin.get(url);
        };
    }
    case Variant::twinKept:
    case Variant::twinKeepAlive:
    case Variant::twinKeptBefore:
    case Variant::twinKeepAliveBefore: {
        const bool keepAlive = variant == Variant::twinKeepAlive || variant == Variant::twinKeepAliveBefore;
        const Handles handles = variant == Variant::twinKeptBefore || variant == Variant::twinKeepAliveBefore
                                    ? Handles::keptEasy
                                    : Handles::multi;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, handles);
        return [twin](const std::string& url) { return twin->get(url); };
    }
    case Variant::twinKeptNoDirectory:
    case Variant::twinKeepAliveNoDirectory: {
        const bool keepAlive = variant == Variant::twinKeepAliveNoDirectory;
        // The trailing false is what sets these two apart from twinKept and twinKeepAlive, which
        // leave that argument at its default.
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, Handles::multi, false);
        return [twin](const std::string& url) { return twin->get(url); };
    }
#if OSTREL_VERSION_NUM >= 30000
    case Variant::clientMultipart:
    case Variant::clientFormKeepAlive:
    case Variant::clientHeaderKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant != Variant::clientMultipart);
        return [client, variant](const std::string& url) {
            // The request is built anew inside each call, so its construction counts as part of
            // the fetch, for the twin's matching variants too.
            tavrin::Request request(variant == Variant::clientHeaderKeepAlive ? "GET" : "POST", url);
            if (variant == Variant::clientMultipart) {
                // A path not asked for before would make uploadFileOf write the file here, in the
                // middle of the fetch.
                request.multipart({tavrin::Part::fromfile("file", uploadFileOf(url), partType)});
            } else if (variant == Variant::clientFormKeepAlive) {
                request.form(formFields);
            } else {
                request.header(ownLineName, ownLineValue);
            }
            tavrin::Response response = client->send(request);
            // Without std::move the conditional would copy the body, since its other branch is a
            // temporary string.
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
#else
    // These labels leave the switch and reach the exception at the end of the function.
    case Variant::clientMultipart:
    case Variant::clientFormKeepAlive:
    case Variant::clientHeaderKeepAlive: break;  // not built (see available())
#endif
    case Variant::twinMultipart:
    case Variant::twinFormKeepAlive:
    case Variant::twinHeaderKeepAlive: {
        auto twin = std::make_shared<LibcurlTwin>(verify, variant != Variant::twinMultipart, Buffer::asClient);
        return [twin, variant](const std::string& url) {
            TwinRequest asked;
            asked.method = variant == Variant::twinHeaderKeepAlive ? "GET" : "POST";
            asked.url = url;
            if (variant == Variant::twinMultipart) {
                asked.parts = {{"file", uploadFileOf(url), partType}};
            } else if (variant == Variant::twinFormKeepAlive) {
                asked.body = twinForm(formFields);
                asked.contentType = "application/x-www-form-urlencoded";
            } else {
                asked.headers = {{ownLineName, ownLineValue}};
            }
            TwinResponse response = twin->request(asked);
            // Both tests are needed: a transfer can break off after a 200 has arrived. The integer
            // division accepts 200 to 299, so 204 gives 2 and passes while 302 gives 3 and does
            // not.
            const bool ok = response.curlStatus == CURLE_OK && response.httpStatus / 100 == 2;
            return ok ? std::move(response.body) : std::string();
        };
    }
    case Variant::clientSend:
    case Variant::clientSendKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientSendKeepAlive);
        return [client](const std::string& url) {
            tavrin::Request request;
            request.url = url;
            tavrin::Response response = client->send(request);
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
    case Variant::clientFetch:
    case Variant::clientFetchKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientFetchKeepAlive);
        return [client](const std::string& url) {
            tavrin::Response response = client->fetch(url);
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
    case Variant::clientUpload:
    case Variant::clientUploadKeepAlive: {
        auto client = std::make_shared<tavrin::Curl>();
        configure(*client, verify, variant == Variant::clientUploadKeepAlive);
        return [client](const std::string& url) {
            const Upload upload = uploadOf(url);
            // The string_view makes this a comparison of characters; two const char pointers would
            // be compared by address.
            tavrin::Response response = upload.method == std::string_view("POST")
                                            ? client->post(url, *upload.body, upload.contentType)
                                            : client->put(url, *upload.body, upload.contentType);
            return response.ok() ? std::move(response.body) : std::string();
        };
    }
    case Variant::twinUpload:
    case Variant::twinUploadKeepAlive:
    case Variant::twinUploadKeepAliveUnguarded: {
        // The unguarded variant keeps its connection alive too, so it differs from
        // twinUploadKeepAlive only in the guard.
        const bool keepAlive = variant != Variant::twinUpload;
        const Guard guard = variant == Variant::twinUploadKeepAliveUnguarded ? Guard::none : Guard::asClient;
        auto twin = std::make_shared<LibcurlTwin>(verify, keepAlive, Buffer::asClient, Handles::multi, true, guard);
        return [twin](const std::string& url) {
            const Upload upload = uploadOf(url);
            TwinResponse response = twin->request(upload.method, url, *upload.body, upload.contentType);
            const bool ok = response.curlStatus == CURLE_OK && response.httpStatus / 100 == 2;
            return ok ? std::move(response.body) : std::string();
        };
    }
    case Variant::libcurlAppending: return [verify](const std::string& url) { return appendingLibcurl(url, verify); };
    case Variant::libcurlCopying: return [verify](const std::string& url) { return copyingLibcurl(url, verify); };
    case Variant::httplibFresh:
    case Variant::httplibReused:
    case Variant::httplibKeepAlive:
    case Variant::curlppFresh:
    case Variant::curlppReused:
    case Variant::httplibUpload: return makePeerFetcher(variant, verify);
    }
    throw std::logic_error(std::string("variant not built: ") + nameOf(variant).option);
}

}  // namespace bench
