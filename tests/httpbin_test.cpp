// SPDX-License-Identifier: MIT
// Against a real server from Debian's packages: httpbin under gunicorn, which echoes as JSON the form, files and
// data a request carried. Each body the library sends is held against the same request sent by plain libcurl,
// as a libcurl user writes it (curl_mime, CURLOPT_POSTFIELDS, a read callback): httpbin must echo the same form,
// files and data for both (boundaries and header order aside), and the bytes that were meant. Auth is checked
// the way httpbin checks it, and credentials must not follow a redirect to another origin (another port).
// Cases skip, saying why, where gunicorn or python3-httpbin is not installed.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpbin_test_base.h"
#include "json.h"
#include "plain_libcurl.h"
#include "processes.h"
#include "python_servers.h"
#include "time_limits.h"

using ostrel_test::Json;

namespace {

// Every case needs the process's httpbin: a case fails where it is installed and did not start, and skips,
// saying why, where it is not installed.
class Httpbin : public ostrel_test::HttpbinTest {};

// httpbin's JSON answer, or why it is none.
std::optional<Json> echoOf(const std::string& body, std::string& error) {
    // A test passes the same string for both of its echoes, so it is emptied first and what is
    // appended below belongs to this body alone.
    error.clear();
    std::optional<Json> echo = ostrel_test::parseJson(body, &error);
    // Valid JSON of another kind, such as a list or a bare string, is refused as well: the callers
    // look members up by name.
    if (echo && echo->kind != Json::Kind::object) {
        error = "not a JSON object";
        echo.reset();
    }
    if (!echo) {
        // Only the first 400 bytes are quoted, so an echoed upload does not flood the test's
        // output.
        error += " in: " + body.substr(0, 400);
    }
    return echo;
}

// One member of httpbin's echo, printed for comparing ("absent" where it is not there).
std::string memberOf(const Json& echo, std::string_view name) {
    // Dumping to text lets whole nested members be compared with one EXPECT_EQ, and a mismatch
    // prints both sides readably.
    const Json* member = echo.find(name);
    return member != nullptr ? member->dump() : "absent";
}

// A header httpbin saw, as it echoes them; nullopt where it saw none of that name.
std::optional<std::string> echoedHeader(const Json& echo, std::string_view name) {
    // A missing "headers" member counts as a missing header. The optional lets a test expect
    // absence, which an empty string could not tell from a header sent empty.
    const Json* headers = echo.find("headers");
    const Json* value = headers != nullptr ? headers->find(name) : nullptr;
    if (value == nullptr) {
        return std::nullopt;
    }
    // A value that is not a string is dumped rather than dropped, so a comparison still shows it.
    return value->kind == Json::Kind::string ? value->text : value->dump();
}

// The bytes of an echoed file or body: httpbin gives UTF-8 text as it is and anything else as a base64 data URL.
std::optional<std::string> echoedBytes(const Json* value) {
    if (value == nullptr || value->kind != Json::Kind::string) {
        return std::nullopt;
    }
    const std::string& text = value->text;
    // Both signs are needed, the "data:" prefix and the marker, or plain text that merely contains
    // one of them would be decoded. In "data:application/octet-stream;base64,AA0a" the marker is
    // found at 29; its own length is 8, so decoding starts at 37.
    const std::size_t marker = text.find(";base64,");
    if (text.rfind("data:", 0) == 0 && marker != std::string::npos) {
        return ostrel_test::base64Decoded(std::string_view(text).substr(marker + 8));
    }
    return text;
}

// Every byte value, over and over.
std::string binaryBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 13 is odd, so each run of 256 bytes holds every value once, and i / 256 shifts each run
        // by one: the first starts 0, 13, 26, the second 1, 14, 27. A dropped or swapped run
        // therefore shows. The pattern repeats after 65536 bytes. From 256 bytes on, the result
        // cannot be UTF-8, so httpbin echoes it as base64.
        bytes[i] = static_cast<char>((i * 13 + i / 256) & 0xff);
    }
    return bytes;
}

// Binary mode keeps newlines as given. The stream is a temporary, so it is flushed and closed when
// the statement ends, before anything opens the path to send it.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One request through plain libcurl on a fresh handle, as a libcurl user writes it: the yardstick.
class Twin {
public:
    // libcurl copies the URL, so the string may go afterwards. The write target and the error
    // buffer are not copied: the handle keeps pointers into this object for as long as it lives.
    explicit Twin(const std::string& url) : handle_(curl_easy_init()) {
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, ostrel_test::getLimitMs);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, ostrel_test::plain_detail::collect);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &result_.body);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    }
    ~Twin() {
        curl_easy_cleanup(handle_);  // before the mime structure and the list it may still point at
        // Both pointers stay null in a twin that used no mime structure or no extra line;
        // libcurl's free functions accept that.
        curl_mime_free(mime_);
        curl_slist_free_all(lines_);
    }
    // A copy would free the same handle and lists twice, and the handle would still point at the
    // first object's body and error buffer. Deleting the copy also leaves the class without a
    // move.
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;

    CURL* handle() const { return handle_; }
    // Adds a request line; "Name:" alone keeps libcurl's own line of that name off.
    void line(const std::string& text) {
        // The append copies the text, but libcurl keeps only a pointer to the list, so the list is
        // freed after the handle. The option is set again each time because the first append turns
        // a null head into a real one.
        lines_ = curl_slist_append(lines_, text.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, lines_);
    }
    curl_mime* mime() {
        // Made on first use: setting CURLOPT_MIMEPOST turns the request into a multipart POST,
        // which the twins for forms, uploads and auth must not be. Later calls return the same
        // structure, so parts gather in one body in the order they were added. The twin keeps
        // ownership.
        if (mime_ == nullptr) {
            mime_ = curl_mime_init(handle_);
            curl_easy_setopt(handle_, CURLOPT_MIMEPOST, mime_);
        }
        return mime_;
    }
    ostrel_test::PlainResult perform() {
        // Meant for one call per twin: result_ is not reset between calls. The error buffer starts
        // zeroed, so the error text is empty when libcurl wrote none, and the status is 0 when no
        // response came.
        result_.code = curl_easy_perform(handle_);
        result_.error = errorBuffer_;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &result_.status);
        return result_;
    }

private:
    CURL* handle_;
    curl_mime* mime_ = nullptr;
    curl_slist* lines_ = nullptr;
    ostrel_test::PlainResult result_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// ---- forms

struct FormCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and made of
    // characters GoogleTest allows there.
    const char* name;
    // A list of pairs rather than a map, so that repeated names, empty names and the order given
    // all survive.
    std::vector<std::pair<std::string, std::string>> fields;
    bool utf8 = true;  // false: bytes httpbin cannot decode as UTF-8, which only the twin's echo can be held to
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// the raw bytes of the struct. The other parameter types have one for the same reason.
void PrintTo(const FormCase& form, std::ostream* out) {
    *out << form.name;
}

// The form httpbin echoes for these fields: a name given more than once holds a list.
Json expectedForm(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Worked example: a="", a="2", ""="no name", b="x" gives {"a": ["", "2"], "": "no name", "b":
    // "x"}.
    Json form = Json::object({});
    for (const auto& [name, value] : fields) {
        // The name is captured through an initializer because C++17 does not let a lambda capture
        // a structured binding directly. The search is linear, which is enough for a handful of
        // fields.
        const auto same = std::find_if(
            form.members.begin(), form.members.end(),
            [&, &fieldName = name](const auto& member) { return member.first == fieldName; });
        if (same == form.members.end()) {
            form.members.emplace_back(name, Json::string(value));
        } else {
            // Only the second value of a name turns the string into a list; a third finds the list
            // already there and is just appended. The first value is moved into the new list
            // before the list replaces it, so it stays first.
            if (same->second.kind != Json::Kind::array) {
                Json list;
                list.kind = Json::Kind::array;
                list.items.push_back(std::move(same->second));
                same->second = std::move(list);
            }
            same->second.items.push_back(Json::string(value));
        }
    }
    return form;
}

std::string everyByteFrom(int first) {
    std::string bytes;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    // Starting at 0 puts a NUL first, which std::string keeps like any other byte.
    for (int byte = first; byte < 256; ++byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// The fixture already brings GoogleTest's Test base, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class FormRoundTrip : public Httpbin, public ::testing::WithParamInterface<FormCase> {};

// The same fields go out twice, encoded once by the library and once by hand, and the two echoes
// are compared member by member. The echo is then also held against the form worked out here,
// since agreement alone would not show a mistake both sides share.
TEST_P(FormRoundTrip, EchoesWhatPlainLibcurlsFormEchoes) {
    const FormCase& form = GetParam();
    ostrel_test::BoundedClient client;
    tavrin::Request request("POST", url("/post"));
    request.form(form.fields);
    const tavrin::Response mine = client.send(request);
    // ASSERT leaves the test here, so nothing below tries to read an echo out of a failed transfer
    // or an error page.
    ASSERT_EQ(mine.curlStatus, CURLE_OK) << mine.curlError;
    ASSERT_EQ(mine.httpStatus, 200) << mine.body;

    // A libcurl user's form: each name and value through curl_easy_escape, joined by '=' and '&'.
    Twin twin(url("/post"));
    std::string body;
    for (const auto& [name, value] : form.fields) {
        // The explicit length matters for the row whose value begins with a NUL: measured as a C
        // string it would be empty. For a length of 0 libcurl falls back to strlen, which for an
        // empty std::string is 0 as well.
        char* escapedName = curl_easy_escape(twin.handle(), name.data(), static_cast<int>(name.size()));
        char* escapedValue = curl_easy_escape(twin.handle(), value.data(), static_cast<int>(value.size()));
        // The '=' is added even when name and value are empty, so body is empty only before the
        // first pair and the '&' falls between pairs. The row with a repeated name gives
        // "a=&a=2&=no%20name&b=x". The escaped strings are copied here, before they are freed.
        body += (body.empty() ? "" : "&") + std::string(escapedName) + "=" + escapedValue;
        curl_free(escapedName);
        curl_free(escapedValue);
    }
    // libcurl does not copy these bytes, so body has to outlive perform(). It measures them with
    // strlen, which works because a NUL has been escaped to %00.
    curl_easy_setopt(twin.handle(), CURLOPT_POSTFIELDS, body.c_str());
    const ostrel_test::PlainResult theirs = twin.perform();
    ASSERT_EQ(theirs.code, CURLE_OK) << theirs.error;
    ASSERT_EQ(theirs.status, 200) << theirs.body;

    std::string error;
    const std::optional<Json> ours = echoOf(mine.body, error);
    ASSERT_TRUE(ours) << error;
    const std::optional<Json> yardstick = echoOf(theirs.body, error);
    ASSERT_TRUE(yardstick) << error;
    EXPECT_EQ(memberOf(*ours, "form"), memberOf(*yardstick, "form"));
    // A body that httpbin did not take for a form would turn up here instead of under "form".
    EXPECT_EQ(memberOf(*ours, "data"), memberOf(*yardstick, "data"));
    EXPECT_EQ(echoedHeader(*ours, "Content-Type"), std::optional<std::string>("application/x-www-form-urlencoded"));
    if (form.utf8) {
        EXPECT_EQ(memberOf(*ours, "form"), expectedForm(form.fields).dump());
    }
}

// The ASCII row takes the first 127 of the bytes from 1 on, that is 0x01 to 0x7f, as both name and
// value. NUL and the bytes above 0x7f are left to the last row, which is marked as not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Httpbin, FormRoundTrip,
    ::testing::Values(FormCase{"Words", {{"name", "Ana"}, {"city", "Lisbon"}}},
                      FormCase{"SeparatorsInNamesAndValues", {{"q", "a b&c=d+e%f#g?h/i"}, {"k&=+ ", "v"}}},
                      FormCase{"Utf8", {{"nome", "Ana María"}, {"城市", "東京 ☃"}}},
                      FormCase{"EmptyValuesAndARepeatedName", {{"a", ""}, {"a", "2"}, {"", "no name"}, {"b", "x"}}},
                      FormCase{"EveryAsciiByte", {{everyByteFrom(1).substr(0, 127), everyByteFrom(1).substr(0, 127)}}},
                      FormCase{"EveryByte", {{"bytes", everyByteFrom(0)}}, false}),
    [](const ::testing::TestParamInfo<FormCase>& row) { return std::string(row.param.name); });

// ---- multipart

struct PartGiven {
    // The rows fill these five strings by position, so two swapped values still compile: name,
    // bytes, file on disk, announced filename, type.
    std::string name;
    std::string bytes;
    std::string diskName;     // set: the bytes are written to this file and the part streams it
    std::string filename;     // announced filename; "" for a file: its base name
    std::string contentType;  // "" leaves it to libcurl
};

struct MultipartCase {
    const char* name;
    // Sent in this order by both sides.
    std::vector<PartGiven> parts;
};

void PrintTo(const MultipartCase& multipart, std::ostream* out) {
    *out << multipart.name;
}

class MultipartRoundTrip : public Httpbin, public ::testing::WithParamInterface<MultipartCase> {};

// One loop builds each part for the library and for libcurl side by side, so the two requests
// cannot drift apart. Both are sent, their echoes compared, and each part is then looked up in the
// library's echo and checked against the bytes it was given.
TEST_P(MultipartRoundTrip, EchoesWhatPlainLibcurlsMimeEchoes) {
    const MultipartCase& multipart = GetParam();
    // Lives to the end of the test: curl_mime_filedata keeps only the path, and libcurl reads the
    // file while it performs the request.
    const ostrel_test::TemporaryDirectory directory;
    std::vector<tavrin::Part> parts;
    Twin twin(url("/post"));
    for (const PartGiven& given : multipart.parts) {
        curl_mimepart* theirs = curl_mime_addpart(twin.mime());
        curl_mime_name(theirs, given.name.c_str());
        tavrin::Part mine;
        if (!given.diskName.empty()) {
            const std::string path = directory.path() + "/" + given.diskName;
            write(path, given.bytes);
            mine = tavrin::Part::fromfile(given.name, path, given.contentType);
            curl_mime_filedata(theirs, path.c_str());
        } else {
            mine = tavrin::Part::field(given.name, given.bytes);
            // The explicit size carries the NUL in the in-memory row, whose 20 bytes are 9 of
            // text, the NUL and 10 more.
            curl_mime_data(theirs, given.bytes.data(), given.bytes.size());
        }
        // This has to follow curl_mime_filedata, which sets the filename to the path's base name
        // itself. In the row with another name, "IMG_0001.png" is replaced by "holiday
        // "best".png"; the other way round the base name would win. For bytes in memory, a
        // filename is what makes the part a file rather than a field.
        if (!given.filename.empty()) {
            mine.filename = given.filename;
            curl_mime_filename(theirs, given.filename.c_str());
        }
        // Left unset when empty, so that the type is libcurl's own choice on the twin's side.
        if (!given.contentType.empty()) {
            mine.contentType = given.contentType;
            curl_mime_type(theirs, given.contentType.c_str());
        }
        parts.push_back(std::move(mine));
    }
    twin.line("Expect:");  // gunicorn sends no 100 Continue: libcurl would wait a second for one
    const ostrel_test::PlainResult theirs = twin.perform();
    ASSERT_EQ(theirs.code, CURLE_OK) << theirs.error;
    ASSERT_EQ(theirs.status, 200) << theirs.body;

    ostrel_test::BoundedClient client;
    tavrin::Request request("POST", url("/post"));
    request.multipart(parts);
    const tavrin::Response mine = client.send(request);
    ASSERT_EQ(mine.curlStatus, CURLE_OK) << mine.curlError;
    ASSERT_EQ(mine.httpStatus, 200) << mine.body;

    std::string error;
    const std::optional<Json> ours = echoOf(mine.body, error);
    ASSERT_TRUE(ours) << error;
    const std::optional<Json> yardstick = echoOf(theirs.body, error);
    ASSERT_TRUE(yardstick) << error;
    EXPECT_EQ(memberOf(*ours, "form"), memberOf(*yardstick, "form"));
    EXPECT_EQ(memberOf(*ours, "files"), memberOf(*yardstick, "files"));
    const std::optional<std::string> type = echoedHeader(*ours, "Content-Type");
    // Only the start is checked, because the boundary after it differs from one request to the
    // next.
    EXPECT_EQ(type.value_or("").rfind("multipart/form-data; boundary=", 0), 0u) << type.value_or("none");

    // And what was meant: a part with a filename among the files, its bytes as given; one without among the
    // fields.
    const Json* files = ours->find("files");
    const Json* fields = ours->find("form");
    ASSERT_NE(files, nullptr);
    ASSERT_NE(fields, nullptr);
    for (const PartGiven& given : multipart.parts) {
        SCOPED_TRACE("part " + given.name);
        // A part read from disk counts as a file even with no filename in its row, since its base
        // name is announced. So "nothing" from empty.bin is looked for among the files, while
        // "empty", with neither, is looked for in the form.
        const bool isFile = !given.diskName.empty() || !given.filename.empty();
        const std::optional<std::string> echoed = echoedBytes((isFile ? files : fields)->find(given.name));
        ASSERT_TRUE(echoed.has_value()) << (isFile ? files : fields)->dump();
        // Sizes are compared first, as a readable hint; the bytes go through EXPECT_TRUE so that a
        // mismatch does not print up to 100000 bytes of binary.
        EXPECT_EQ(echoed->size(), given.bytes.size());
        EXPECT_TRUE(*echoed == given.bytes);
    }
}

// The rows cover a larger binary body, names and text outside ASCII, quotes in a filename, which
// would otherwise end the quoted header value early, a NUL inside the data, and parts of zero
// length.
INSTANTIATE_TEST_SUITE_P(
    Httpbin, MultipartRoundTrip,
    ::testing::Values(
        MultipartCase{"AFieldAndAFile",
                      {{"note", "hello", "", "", ""}, {"upload", binaryBytes(100000), "data.bin", "", ""}}},
        MultipartCase{"ATypedFileWithAUtf8Name",
                      {{"comment", "naïve café", "", "", ""},
                       {"sheet", "name,age\nAna,34\n", "résumé 2024.csv", "", "text/csv"}}},
        MultipartCase{"AFileUnderAnotherName",
                      {{"photo", binaryBytes(5000), "IMG_0001.png", "holiday \"best\".png", ""}}},
        MultipartCase{"AFileInMemory",
                      {{"doc", std::string("in memory\0with a NUL", 20), "", "notes.txt", "text/plain"}}},
        MultipartCase{"AnEmptyFileAndAnEmptyField", {{"empty", "", "", "", ""}, {"nothing", "", "empty.bin", "", ""}}}),
    [](const ::testing::TestParamInfo<MultipartCase>& row) { return std::string(row.param.name); });

// ---- streamed uploads

enum class UploadFrom { file, sizedSource, unsizedSource };

struct UploadCase {
    const char* name;
    const char* method;
    UploadFrom from;
};

void PrintTo(const UploadCase& upload, std::ostream* out) {
    *out << upload.name;
}

// Hands out bytes in pieces of an odd size, never filling libcurl's buffer: many calls, none aligned.
struct PieceSource {
    // Not owned: the string must outlive the source.
    const std::string* bytes;
    std::size_t at = 0;
    std::size_t take(char* buffer, std::size_t capacity) {
        // The 196615 bytes of the upload test come out as 113 pieces of 1733 and a last one of
        // 786, as long as the buffer holds at least 1733. After that the remainder is 0, so each
        // further call copies nothing and returns 0, which libcurl takes as the end of the body.
        const std::size_t piece = std::min({capacity, bytes->size() - at, std::size_t{1733}});
        std::memcpy(buffer, bytes->data() + at, piece);
        at += piece;
        return piece;
    }
};

// libcurl hands a read callback the buffer size as two factors and the pointer set with
// CURLOPT_READDATA; the return value is the number of bytes stored.
size_t twinRead(char* buffer, size_t size, size_t count, void* userdata) {
    return static_cast<PieceSource*>(userdata)->take(buffer, size * count);
}

class StreamedUploadRoundTrip : public Httpbin, public ::testing::WithParamInterface<UploadCase> {};

// The library uploads from a file or a callback, the twin from a read callback in each row.
// Besides the body, the framing headers must match: a length where one is known, chunked where it
// is not.
TEST_P(StreamedUploadRoundTrip, EchoesWhatPlainLibcurlsReadCallbackEchoes) {
    const UploadCase& upload = GetParam();
    // 196615 bytes: large enough to need many reads, and not a multiple of a usual buffer size.
    const std::string bytes = binaryBytes(192 * 1024 + 7);
    const auto length = static_cast<curl_off_t>(bytes.size());
    // A file counts as sized, because its length can be found without being told.
    const bool sized = upload.from != UploadFrom::unsizedSource;
    // The method is a const char*, so one side is made a std::string; comparing two pointers would
    // not compare the text.
    const std::string path = std::string("/") + (upload.method == std::string("PUT") ? "put" : "post");
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/upload.bin";
    write(file, bytes);

    ostrel_test::BoundedClient client;
    tavrin::Request request(upload.method, url(path));
    // Without a type of its own, a libcurl POST is labelled as a URL-encoded form, and httpbin
    // would try to parse the bytes as fields instead of echoing them under "data". The twin gets
    // the same line below.
    request.contentType = "application/octet-stream";
    PieceSource ourSource{&bytes};
    if (upload.from == UploadFrom::file) {
        request.upload(file);
    } else {
        request.upload(
            [&](char* buffer, std::size_t capacity, std::size_t& written) {
                // Once the bytes are used up, written comes back as 0 while the callback still
                // returns true, so the end of the body is told by the count. The source is
                // captured by reference and has to stay alive until send() returns.
                written = ourSource.take(buffer, capacity);
                return true;
            },
            sized ? length : -1);
    }
    const tavrin::Response mine = client.send(request);
    ASSERT_EQ(mine.curlStatus, CURLE_OK) << mine.curlError;
    ASSERT_EQ(mine.httpStatus, 200) << mine.body;

    // A libcurl user's streamed upload: CURLOPT_UPLOAD for a PUT, CURLOPT_POST for a POST, from a read callback,
    // chunked where the length is not given.
    Twin twin(url(path));
    // Each side needs a source of its own, since a source remembers how far it has been read.
    PieceSource theirSource{&bytes};
    curl_easy_setopt(twin.handle(), CURLOPT_READFUNCTION, twinRead);
    curl_easy_setopt(twin.handle(), CURLOPT_READDATA, &theirSource);
    if (upload.method == std::string("PUT")) {
        curl_easy_setopt(twin.handle(), CURLOPT_UPLOAD, 1L);
        // Both branches are curl_off_t because the option goes through a variadic call, where a
        // plain int would be read with the wrong width. With -1 libcurl sends a PUT chunked over
        // HTTP/1.1 without further help.
        curl_easy_setopt(twin.handle(), CURLOPT_INFILESIZE_LARGE, sized ? length : curl_off_t{-1});
    } else {
        curl_easy_setopt(twin.handle(), CURLOPT_POST, 1L);
        curl_easy_setopt(twin.handle(), CURLOPT_POSTFIELDSIZE_LARGE, sized ? length : curl_off_t{-1});
        if (!sized) {
            twin.line("Transfer-Encoding: chunked");  // how libcurl is told to send a POST without a length
        }
    }
    twin.line("Content-Type: application/octet-stream");
    twin.line("Expect:");  // gunicorn sends no 100 Continue: libcurl would wait a second for one
    const ostrel_test::PlainResult theirs = twin.perform();
    ASSERT_EQ(theirs.code, CURLE_OK) << theirs.error;
    ASSERT_EQ(theirs.status, 200) << theirs.body;

    std::string error;
    const std::optional<Json> ours = echoOf(mine.body, error);
    ASSERT_TRUE(ours) << error;
    const std::optional<Json> yardstick = echoOf(theirs.body, error);
    ASSERT_TRUE(yardstick) << error;
    EXPECT_EQ(memberOf(*ours, "data"), memberOf(*yardstick, "data"));
    EXPECT_EQ(memberOf(*ours, "form"), memberOf(*yardstick, "form"));
    // A header absent on both sides compares equal as nullopt, so one loop serves the sized and
    // the chunked rows.
    for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Type"}) {
        EXPECT_EQ(echoedHeader(*ours, name), echoedHeader(*yardstick, name)) << name;
    }
    // Agreement with the twin is not enough here: a sized upload must announce exactly "196615",
    // and a chunked one must carry no Content-Length at all.
    EXPECT_EQ(echoedHeader(*ours, "Content-Length"),
              sized ? std::optional<std::string>(std::to_string(bytes.size())) : std::nullopt);
    const std::optional<std::string> echoed = echoedBytes(ours->find("data"));
    ASSERT_TRUE(echoed.has_value()) << memberOf(*ours, "data").substr(0, 200);
    EXPECT_EQ(echoed->size(), bytes.size());
    EXPECT_TRUE(*echoed == bytes);
}

// Each of the three sources is paired with both methods.
INSTANTIATE_TEST_SUITE_P(Httpbin, StreamedUploadRoundTrip,
                         ::testing::Values(UploadCase{"PutFromAFile", "PUT", UploadFrom::file},
                                           UploadCase{"PostFromAFile", "POST", UploadFrom::file},
                                           UploadCase{"PutFromASourceWithALength", "PUT", UploadFrom::sizedSource},
                                           UploadCase{"PostFromASourceWithALength", "POST", UploadFrom::sizedSource},
                                           UploadCase{"PutChunkedFromASource", "PUT", UploadFrom::unsizedSource},
                                           UploadCase{"PostChunkedFromASource", "POST", UploadFrom::unsizedSource}),
                         [](const ::testing::TestParamInfo<UploadCase>& row) { return std::string(row.param.name); });

// ---- auth

enum class Scheme { basic, bearer, digest };
enum class Given { right, wrong, none };

struct AuthCase {
    const char* name;
    Scheme scheme;
    bool clientWide;  // set on the client rather than on the request
    Given given;
};

void PrintTo(const AuthCase& auth, std::ostream* out) {
    *out << auth.name;
}

// The user and password httpbin should accept are part of the path, "u" and "p", and the "auth" in
// the digest path is the quality of protection it asks for. The switch has no default, so a
// compiler can warn when a scheme is added.
std::string authPath(Scheme scheme) {
    switch (scheme) {
    case Scheme::basic: return "/basic-auth/u/p";
    case Scheme::bearer: return "/bearer";
    case Scheme::digest: return "/digest-auth/auth/u/p";
    }
    return "/";
}

// httpbin before 0.7 (Debian 11's 0.5.0) has no /bearer.
bool hasBearer(const std::string& url) {
    // Asked without credentials, an existing /bearer answers 401, while a server without the route
    // answers 404.
    return ostrel_test::plainGet(url).status == 401;
}

// Sets credentials on the client or the request, as the row says.
void giveCredentials(const AuthCase& auth, tavrin::Curl& client, tavrin::Request& request) {
    if (auth.given == Given::none) {
        return;
    }
    const std::string password = auth.given == Given::right ? "p" : "not-p";
    switch (auth.scheme) {
    case Scheme::basic:
        // The casts to void give both branches of the conditional the same type, whatever the two
        // calls return.
        auth.clientWide ? (void)client.basicauth("u", password) : (void)request.basicauth("u", password);
        break;
    // The token does not depend on auth.given: httpbin's /bearer accepts any token, which is why
    // the table has no row for a wrong one.
    case Scheme::bearer: auth.clientWide ? (void)client.bearer("tok") : (void)request.bearer("tok"); break;
    case Scheme::digest:
        auth.clientWide ? (void)client.digestauth("u", password) : (void)request.digestauth("u", password);
        break;
    }
}

class Auth : public Httpbin, public ::testing::WithParamInterface<AuthCase> {};

// plain libcurl first shows that httpbin gives the wanted status for these credentials; the
// library then has to reach the same status from credentials set on the request or on the client.
TEST_P(Auth, IsAcceptedAsHttpbinChecksIt) {
    const AuthCase& auth = GetParam();
    const std::string target = url(authPath(auth.scheme));
    if (auth.scheme == Scheme::bearer && !hasBearer(target)) {
        GTEST_SKIP() << "this httpbin has no /bearer (python3-httpbin before 0.7, as in Debian 11)";
    }
    const long wanted = auth.given == Given::right ? 200 : 401;

    Twin twin(target);
    if (auth.given != Given::none) {
        if (auth.scheme == Scheme::bearer) {
            // Cast to long because libcurl reads this option as a long from a variadic call, while
            // the CURLAUTH constants are unsigned.
            curl_easy_setopt(twin.handle(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
            curl_easy_setopt(twin.handle(), CURLOPT_XOAUTH2_BEARER, "tok");
        } else {
            curl_easy_setopt(twin.handle(), CURLOPT_HTTPAUTH,
                             static_cast<long>(auth.scheme == Scheme::basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST));
            curl_easy_setopt(twin.handle(), CURLOPT_USERNAME, "u");
            curl_easy_setopt(twin.handle(), CURLOPT_PASSWORD, auth.given == Given::right ? "p" : "not-p");
        }
    }
    // httpbin before 0.7 answers a digest only to a client that sends a cookie; later ones ignore it.
    if (auth.scheme == Scheme::digest) {
        twin.line("Cookie: fake=fake_value");
    }
    const ostrel_test::PlainResult theirs = twin.perform();
    ASSERT_EQ(theirs.code, CURLE_OK) << theirs.error;
    EXPECT_EQ(theirs.status, wanted) << theirs.body;

    // Twice: the body in the response, then streamed to a sink behind a head callback that, as a download
    // does, takes only a 2xx body; it must see the final answer alone, never a challenge libcurl answered.
    for (const bool headFirst : {false, true}) {
        SCOPED_TRACE(headFirst ? "streamed behind a head callback" : "into the response");
        // A new client for each pass, so the second cannot profit from a connection or a digest
        // challenge the first one left behind.
        ostrel_test::BoundedClient client;
        tavrin::Request request("GET", target);
        giveCredentials(auth, client, request);
        if (auth.scheme == Scheme::digest) {
            request.header("Cookie", "fake=fake_value");
        }
        std::vector<long> heads;
        std::string streamed;
        if (headFirst) {
            request.onhead([&](long status, const tavrin::Headers&) {
                heads.push_back(status);
                // For a 401 this returns false, which refuses the body before the sink gets any of
                // it.
                return status >= 200 && status < 300;
            });
            request.sink = [&](std::string_view piece) {
                streamed.append(piece.data(), piece.size());
                return true;
            };
        }
        const tavrin::Response mine = client.send(request);
        // Checked in both passes: the status is reported even when the head callback then stopped
        // the transfer.
        EXPECT_EQ(mine.httpStatus, wanted) << mine.curlError << " " << mine.body;
        if (headFirst) {
            // With digest the server first answers 401 with a challenge and libcurl asks again.
            // The callback must see one head all the same: {200} for the right password, {401} for
            // a wrong one.
            EXPECT_EQ(heads, std::vector<long>{wanted});
            EXPECT_EQ(mine.body, "");
            if (wanted == 200) {
                EXPECT_EQ(mine.curlStatus, CURLE_OK) << mine.curlError;
                EXPECT_EQ(streamed, theirs.body);
            } else {
                // Refusing the body ends the transfer with libcurl's write error; the error kind
                // is what tells a stop the caller asked for from a real failure.
                EXPECT_EQ(mine.curlStatus, CURLE_WRITE_ERROR) << mine.curlError;
                EXPECT_EQ(mine.errorKind, tavrin::error_kind::stopped);
                EXPECT_EQ(streamed, "");
            }
        } else {
            // A 401 is still a complete HTTP exchange, so libcurl reports success for it.
            EXPECT_EQ(mine.curlStatus, CURLE_OK) << mine.curlError;
            if (wanted == 200) {
                EXPECT_EQ(mine.body, theirs.body);  // {"authenticated": true, "user": "u"} (or the token)
                std::string error;
                const std::optional<Json> echo = echoOf(mine.body, error);
                ASSERT_TRUE(echo) << error;
                EXPECT_EQ(memberOf(*echo, "authenticated"), "true");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Httpbin, Auth,
                         ::testing::Values(AuthCase{"BasicPerRequest", Scheme::basic, false, Given::right},
                                           AuthCase{"BasicClientWide", Scheme::basic, true, Given::right},
                                           AuthCase{"BasicWrongPassword", Scheme::basic, false, Given::wrong},
                                           AuthCase{"BasicNone", Scheme::basic, false, Given::none},
                                           AuthCase{"BearerPerRequest", Scheme::bearer, false, Given::right},
                                           AuthCase{"BearerClientWide", Scheme::bearer, true, Given::right},
                                           AuthCase{"BearerNone", Scheme::bearer, false, Given::none},
                                           AuthCase{"DigestPerRequest", Scheme::digest, false, Given::right},
                                           AuthCase{"DigestClientWide", Scheme::digest, true, Given::right},
                                           AuthCase{"DigestWrongPassword", Scheme::digest, false, Given::wrong},
                                           AuthCase{"DigestWrongPasswordClientWide", Scheme::digest, true,
                                                    Given::wrong},
                                           AuthCase{"DigestNone", Scheme::digest, false, Given::none}),
                         [](const ::testing::TestParamInfo<AuthCase>& row) { return std::string(row.param.name); });

// ---- credentials and redirects

enum class Credential { basic, bearer, authorizationLine, cookieLine, digest };

struct RedirectCase {
    const char* name;
    // The two line credentials are raw headers set by the caller, as opposed to those given
    // through the auth calls.
    Credential credential;
    bool clientWide;
    bool sameOrigin;  // false: the redirect goes to the other port, another origin
};

void PrintTo(const RedirectCase& redirect, std::ostream* out) {
    *out << redirect.name;
}

class CredentialsOnRedirect : public Httpbin, public ::testing::WithParamInterface<RedirectCase> {};

// The first request goes to /redirect-to on one port, carrying the credential, and is sent on to
// the same port or the other. For most credentials the target is /headers, which echoes what
// arrived there; for digest the target itself demands the login, so its status gives the answer.
TEST_P(CredentialsOnRedirect, GoOnlyToTheOriginAskedFor) {
    const RedirectCase& redirect = GetParam();
    const bool digest = redirect.credential == Credential::digest;
    const std::string target = url(digest ? "/digest-auth/auth/u/p" : "/headers", redirect.sameOrigin ? 0 : 1);

    ostrel_test::BoundedClient client;
    tavrin::Request request("GET", url("/redirect-to"));
    // Up to three redirects are allowed although one is expected, so an extra hop shows up in the
    // redirect count below.
    request.query("url", target).followredirects(3);
    const bool own = !redirect.clientWide;
    switch (redirect.credential) {
    case Credential::basic: own ? (void)request.basicauth("u", "p") : (void)client.basicauth("u", "p"); break;
    case Credential::bearer: own ? (void)request.bearer("tok") : (void)client.bearer("tok"); break;
    case Credential::authorizationLine:
        own ? (void)request.header("Authorization", "Custom s3cret")
            : (void)client.header("Authorization", "Custom s3cret");
        break;
    case Credential::cookieLine:
        own ? (void)request.header("Cookie", "session=s3cret") : (void)client.header("Cookie", "session=s3cret");
        break;
    case Credential::digest:
        own ? (void)request.digestauth("u", "p") : (void)client.digestauth("u", "p");
        request.header("Cookie", "fake=fake_value");  // for httpbin before 0.7, as above
        break;
    }
    const tavrin::Response response = client.send(request);
    ASSERT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    // The repeated request that answers a digest challenge is not a redirect and must not be
    // counted as one.
    EXPECT_EQ(response.redirectCount, 1);
    EXPECT_EQ(response.effectiveUrl, target);
    if (digest) {
        // On the same origin the challenge is answered and gives 200; on the other port no
        // credentials may be offered, so the 401 stands. The test ends here because this answer
        // has no "headers" member to look into.
        EXPECT_EQ(response.httpStatus, redirect.sameOrigin ? 200 : 401) << response.body;
        return;
    }
    ASSERT_EQ(response.httpStatus, 200) << response.body;
    std::string error;
    const std::optional<Json> echo = echoOf(response.body, error);
    ASSERT_TRUE(echo) << error;
    const bool cookie = redirect.credential == Credential::cookieLine;
    // "dTpw" is the base64 form of "u:p". The raw lines are expected exactly as they were set.
    const std::string expected = redirect.credential == Credential::basic    ? "Basic dTpw"
                                 : redirect.credential == Credential::bearer ? "Bearer tok"
                                 : cookie                                    ? "session=s3cret"
                                                                             : "Custom s3cret";
    // On another origin the header has to be missing altogether, not merely changed or empty.
    EXPECT_EQ(echoedHeader(*echo, cookie ? "Cookie" : "Authorization"),
              redirect.sameOrigin ? std::optional<std::string>(expected) : std::nullopt)
        << memberOf(*echo, "headers");
}

// The client-wide rows all lead to the other origin: credentials that a client adds to its
// requests must be held back there just like those set on a single request.
INSTANTIATE_TEST_SUITE_P(
    Httpbin, CredentialsOnRedirect,
    ::testing::Values(RedirectCase{"BasicSameOrigin", Credential::basic, false, true},
                      RedirectCase{"BasicOtherOrigin", Credential::basic, false, false},
                      RedirectCase{"BasicClientWideOtherOrigin", Credential::basic, true, false},
                      RedirectCase{"BearerSameOrigin", Credential::bearer, false, true},
                      RedirectCase{"BearerOtherOrigin", Credential::bearer, false, false},
                      RedirectCase{"BearerClientWideOtherOrigin", Credential::bearer, true, false},
                      RedirectCase{"AuthorizationLineSameOrigin", Credential::authorizationLine, false, true},
                      RedirectCase{"AuthorizationLineOtherOrigin", Credential::authorizationLine, false, false},
                      RedirectCase{"AuthorizationLineClientWideOtherOrigin", Credential::authorizationLine, true,
                                   false},
                      RedirectCase{"CookieLineSameOrigin", Credential::cookieLine, false, true},
                      RedirectCase{"CookieLineOtherOrigin", Credential::cookieLine, false, false},
                      RedirectCase{"DigestSameOrigin", Credential::digest, false, true},
                      RedirectCase{"DigestOtherOrigin", Credential::digest, false, false},
                      RedirectCase{"DigestClientWideOtherOrigin", Credential::digest, true, false}),
    [](const ::testing::TestParamInfo<RedirectCase>& row) { return std::string(row.param.name); });

}  // namespace
