// SPDX-License-Identifier: MIT
// multipart(): the body the server receives, byte for byte, against the boundary it was told in the head; parts
// in memory and from files made here, names and file names with quotes and bytes beyond ASCII, empty parts, a
// type per part; a part whose file cannot be read fails the request before anything goes out.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libcurl_expectations.h"
#include "ostrel.h"
#include "processes.h"
#include "request_wire.h"
#include "scripted_server.h"
#include "time_limits.h"

using ostrel_test::BoundedClient;
using ostrel_test::httpResponse;
using ostrel_test::kindName;
using ostrel_test::ScriptedServer;
using ostrel_test::libcurl::multipartQuoted;
using tavrin::Part;
using tavrin::Request;
using tavrin::Response;

namespace {

// A part as it must arrive: its Content-Disposition after "form-data", its Content-Type ("" none), its bytes.
struct Expected {
    std::string disposition;
    std::string type;
    std::string bytes;
};

std::string named(const std::string& name) {
    return "; name=\"" + multipartQuoted(name) + "\"";
}

std::string namedWithFile(const std::string& name, const std::string& filename) {
    return named(name) + "; filename=\"" + multipartQuoted(filename) + "\"";
}

// The whole body, as RFC 7578 frames it with this boundary.
std::string multipartBody(const std::string& boundary, const std::vector<Expected>& parts) {
    std::string body;
    for (const Expected& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data" + part.disposition + "\r\n";
        if (!part.type.empty()) {
            body += "Content-Type: " + part.type + "\r\n";
        }
        body += "\r\n" + part.bytes + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

const std::string everyByteTwice = ostrel_test::everyByte() + ostrel_test::everyByte();
// Text that looks like framing: a part's bytes are never taken for it.
const std::string notes = "line one\r\n--not the boundary\r\n\r\nline three\n";
const std::string quotedFileName = "say \"hi\" \\ there.bin";

// The files a row may send, made for each case.
struct Files {
    ostrel_test::TemporaryDirectory directory;
    std::string data = directory.path() + "/data.bin";
    std::string notes = directory.path() + "/notes.txt";
    std::string empty = directory.path() + "/empty.bin";
    std::string nested = directory.path() + "/a/b/report.pdf";
    std::string quoted = directory.path() + "/" + quotedFileName;
    std::string nonAscii = directory.path() + "/na\xc3\xafve-\xe2\x82\xac.bin";

    Files() {
        ostrel_test::writeFile(data, everyByteTwice);
        ostrel_test::writeFile(notes, ::notes);
        ostrel_test::writeFile(empty, "");
        ::mkdir((directory.path() + "/a").c_str(), 0700);
        ::mkdir((directory.path() + "/a/b").c_str(), 0700);
        ostrel_test::writeFile(nested, "%PDF-1.4 not really");
        ostrel_test::writeFile(quoted, "quoted");
        ostrel_test::writeFile(nonAscii, "non-ascii");
    }
};

Part withFileName(std::string name, std::string data, std::string filename, std::string type = "") {
    Part part = Part::field(std::move(name), std::move(data));
    part.filename = std::move(filename);
    part.contentType = std::move(type);
    return part;
}

struct MultipartCase {
    const char* name;
    std::function<std::vector<Part>(const Files&)> parts;
    std::vector<Expected> expected;
};

void PrintTo(const MultipartCase& multipart, std::ostream* out) {
    *out << multipart.name;
}

const std::string octets = "application/octet-stream";

const std::vector<MultipartCase> multipartCases = {
    {"PlainFields",
     [](const Files&) {
         return std::vector<Part>{Part::field("a", "1"), Part::field("b", "two words")};
     },
     {{named("a"), "", "1"}, {named("b"), "", "two words"}}},
    {"EmptyField",
     [](const Files&) { return std::vector<Part>{Part::field("empty", "")}; },
     {{named("empty"), "", ""}}},
    {"FieldOfEveryByte",
     [](const Files&) { return std::vector<Part>{Part::field("bytes", everyByteTwice)}; },
     {{named("bytes"), "", everyByteTwice}}},
    {"FieldThatLooksLikeFraming",
     [](const Files&) { return std::vector<Part>{Part::field("notes", notes)}; },
     {{named("notes"), "", notes}}},
    {"FieldWithItsType",
     [](const Files&) {
         Part part = Part::field("j", "{\"a\":1}");
         part.contentType = "application/json";
         return std::vector<Part>{part};
     },
     {{named("j"), "application/json", "{\"a\":1}"}}},
    // A file part announces its base name and, unless given one, a type from its name's extension.
    {"FileOfEveryByte",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("upload", f.data)}; },
     {{namedWithFile("upload", "data.bin"), octets, everyByteTwice}}},
    {"TextFile",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("notes", f.notes)}; },
     {{namedWithFile("notes", "notes.txt"), "text/plain", notes}}},
    {"FileWithItsType",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("f", f.data, "image/png")}; },
     {{namedWithFile("f", "data.bin"), "image/png", everyByteTwice}}},
    {"FileUnderAnotherName",
     [](const Files& f) {
         Part part = Part::fromfile("f", f.data);
         part.filename = "renamed.csv";
         return std::vector<Part>{part};
     },
     {{namedWithFile("f", "renamed.csv"), octets, everyByteTwice}}},
    {"EmptyFile",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("nothing", f.empty)}; },
     {{namedWithFile("nothing", "empty.bin"), octets, ""}}},
    {"FileInNestedDirectory",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("r", f.nested)}; },
     {{namedWithFile("r", "report.pdf"), "application/pdf", "%PDF-1.4 not really"}}},
    {"QuotesInAFilesName",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("q", f.quoted)}; },
     {{namedWithFile("q", quotedFileName), octets, "quoted"}}},
    {"QuotesInAGivenFileName",
     [](const Files&) { return std::vector<Part>{withFileName("q", "x", "say \"hi\".dat")}; },
     {{namedWithFile("q", "say \"hi\".dat"), "", "x"}}},
    {"QuotesAndBackslashInAName",
     [](const Files&) { return std::vector<Part>{Part::field("a\"b\\c", "v")}; },
     {{named("a\"b\\c"), "", "v"}}},
    {"NonAsciiFilesName",
     [](const Files& f) { return std::vector<Part>{Part::fromfile("n", f.nonAscii)}; },
     {{namedWithFile("n", "na\xc3\xafve-\xe2\x82\xac.bin"), octets, "non-ascii"}}},
    {"NonAsciiNameAndGivenFileName",
     [](const Files&) { return std::vector<Part>{withFileName("\xc3\xbc", "x", "\xe6\x97\xa5\xff.dat")}; },
     {{namedWithFile("\xc3\xbc", "\xe6\x97\xa5\xff.dat"), "", "x"}}},
    {"DataWithFileNameAndType",
     [](const Files&) { return std::vector<Part>{withFileName("d", "a,b\r\n", "t.csv", "text/csv")}; },
     {{namedWithFile("d", "t.csv"), "text/csv", "a,b\r\n"}}},
    {"EmptyNameAndData", [](const Files&) { return std::vector<Part>{Part::field("", "")}; }, {{named(""), "", ""}}},
    {"PartsInTheOrderGiven",
     [](const Files& f) {
         return std::vector<Part>{Part::field("first", "1"), Part::fromfile("file", f.data), Part::field("first", "2"),
                                  Part::fromfile("empty", f.empty), Part::field("last", "")};
     },
     {{named("first"), "", "1"},
      {namedWithFile("file", "data.bin"), octets, everyByteTwice},
      {named("first"), "", "2"},
      {namedWithFile("empty", "empty.bin"), octets, ""},
      {named("last"), "", ""}}},
};

const std::string multipartType = "multipart/form-data; boundary=";

class Multipart : public ::testing::TestWithParam<MultipartCase> {};

TEST_P(Multipart, BodyArrivesByteForByte) {
    const MultipartCase& multipart = GetParam();
    const Files files;
    ScriptedServer server({httpResponse(200, "OK", "stored")});
    BoundedClient client;
    Request request("POST", server.url("/m"));
    request.multipart(multipart.parts(files));
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    EXPECT_EQ(response.body, "stored");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(ostrel_test::requestLineOf(head), "POST /m HTTP/1.1");
    const std::string type = ostrel_test::fieldOf(head, "Content-Type").value_or("");
    ASSERT_EQ(type.rfind(multipartType, 0), 0u) << head;
    const std::string boundary = type.substr(multipartType.size());
    ASSERT_FALSE(boundary.empty()) << head;
    const std::string expected = multipartBody(boundary, multipart.expected);
    const ScriptedServer::Body body = server.bodies()[0];
    EXPECT_TRUE(body.complete);
    EXPECT_EQ(body.bytes, expected);
    // Every part's size is known: the length goes ahead, and nothing waits for a 100 Continue.
    EXPECT_EQ(ostrel_test::fieldOf(head, "Content-Length"), std::to_string(expected.size())) << head;
    EXPECT_EQ(ostrel_test::fieldOf(head, "Transfer-Encoding"), std::nullopt) << head;
    EXPECT_EQ(ostrel_test::fieldOf(head, "Expect"), std::nullopt) << head;
    // The boundary appears nowhere in the parts' bytes.
    for (const Expected& part : multipart.expected) {
        EXPECT_EQ(part.bytes.find(boundary), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Request, Multipart, ::testing::ValuesIn(multipartCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The client's own lines go with a multipart body as with any other, and a request's Content-Type line does not
// replace the one libcurl writes with its boundary.
TEST(MultipartHead, ClientLinesBesideTheMultipartType) {
    ScriptedServer server({httpResponse(200, "OK", "stored")});
    BoundedClient client;
    client.header("X-Client", "1");
    Request request("PUT", server.url("/m"));
    request.multipart({Part::field("a", "1")});
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_OK) << response.curlError;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(ostrel_test::requestLineOf(head), "PUT /m HTTP/1.1");
    EXPECT_EQ(ostrel_test::fieldOf(head, "X-Client"), "1");
    EXPECT_EQ(ostrel_test::fieldOf(head, "Content-Type").value_or("").rfind(multipartType, 0), 0u) << head;
}

// The parts are the request's: sent twice, the same parts go twice, each time with the file read again.
TEST(MultipartHead, SameRequestSentTwiceReadsTheFileAgain) {
    const Files files;
    ScriptedServer server({httpResponse(200, "OK", "1"), httpResponse(200, "OK", "2")});
    BoundedClient client;
    Request request("POST", server.url("/m"));
    request.multipart({Part::fromfile("f", files.notes)});
    EXPECT_EQ(client.send(request).curlStatus, CURLE_OK);
    ostrel_test::writeFile(files.notes, "changed on disk");
    EXPECT_EQ(client.send(request).curlStatus, CURLE_OK);
    ASSERT_EQ(server.bodies().size(), 2u);
    EXPECT_NE(server.bodies()[0].bytes.find("\r\n\r\n" + notes + "\r\n--"), std::string::npos);
    EXPECT_NE(server.bodies()[1].bytes.find("\r\n\r\nchanged on disk\r\n--"), std::string::npos);
}

// ---- Parts that cannot be sent ----------------------------------------------------------------------------------

// A part's name, file name or type is written into the body's part headers: CR, LF or NUL there would add a
// header line of the caller's text (libcurl before 7.81 passes CR and LF on) or cut the text short at the NUL.
// As every setter given such text, the request fails naming the setting, and nothing is sent.
struct PartRefusalCase {
    const char* name;
    Part part;
};

void PrintTo(const PartRefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

const std::vector<PartRefusalCase> partRefusalCases = {
    {"NameWithCrLf", Part::field("a\r\nContent-Type: text/html", "v")},
    {"NameWithNul", Part::field(std::string("a\0b", 3), "v")},
    {"FileNameWithCrLf", withFileName("a", "v", "x.txt\r\nX-Injected: 1")},
    {"TypeWithCrLf", withFileName("a", "v", "", "text/plain\r\nX-Injected: 1")},
    {"TypeWithNul", withFileName("a", "v", "", std::string("text/plain\0html", 15))},
};

class MultipartRefusedPart : public ::testing::TestWithParam<PartRefusalCase> {};

TEST_P(MultipartRefusedPart, FailsWithNothingSent) {
    ScriptedServer server({httpResponse(200, "OK", "first connection")});
    BoundedClient client;
    Request request("POST", server.url("/m"));
    request.multipart({Part::field("ok", "1"), GetParam().part});
    const Response response = client.send(request);
    EXPECT_EQ(response.curlStatus, CURLE_BAD_FUNCTION_ARGUMENT) << response.curlError;
    EXPECT_EQ(kindName(response.errorKind), "refused_setting");
    EXPECT_EQ(response.curlError.find("Injected"), std::string::npos) << response.curlError;

    const Response after = client.fetch(server.url("/after"));
    EXPECT_EQ(after.body, "first connection") << after.curlError;
    EXPECT_EQ(server.connectionCount(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ostrel_test::requestLineOf(server.requests()[0]), "GET /after HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(Request, MultipartRefusedPart, ::testing::ValuesIn(partRefusalCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
