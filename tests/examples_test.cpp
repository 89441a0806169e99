// SPDX-License-Identifier: MIT
// Every program in examples/, run as a user would run it, against loopback servers: an example that stops
// working fails here.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "files.h"
#include "h2_server.h"
#include "httpbin_test_base.h"
#include "json.h"
#include "nginx_server.h"
#include "plain_libcurl.h"
#include "processes.h"
#include "python_servers.h"
#include "scripted_server.h"

using ostrel_test::httpResponse;
using ostrel_test::Script;
using ostrel_test::ScriptedServer;

namespace {

// What run() brings back. The defaults double as the answer when the shell could not be started:
// exit code -1 with no output, which fails every expectation here, since the tests look for 0 or
// 1.
struct ProgramRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs program with arguments (none of which may hold a quote), ended by coreutils' timeout if it hangs.
ProgramRun run(const std::string& program, const std::vector<std::string>& arguments) {
    // popen hands the line to a shell, so the program and each argument are wrapped in single
    // quotes. That is how "query=a=b&c" or "pa ss&word" reaches the program as one unchanged
    // argument; a quote inside an argument would end the quoting early. A program still running
    // after 30 seconds is ended and reported as exit code 124, which no test accepts.
    std::string command = "timeout 30 '" + program + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    // popen captures standard output alone. The redirection, set for timeout and inherited by the
    // program it starts, puts error messages into the same pipe.
    command += " 2>&1";
    ProgramRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    // Reads until fread returns 0 at the end of the output. The pipe is drained before pclose
    // waits, because a program that fills the pipe would otherwise block on its write and not
    // exit. Appending by length keeps any zero bytes.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code. The shell passes on timeout's code, which is
    // the program's own unless the time ran out; -1 stands for a shell that was ended by a signal.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A trusted certificate set for 127.0.0.1 and its CA written where the examples can read it.
struct Trust {
    // Members are initialised in the order they are declared, and caFile is built from
    // directory.path(), so directory has to stay above it. The constructor's body runs last, when
    // both the directory and the certificates exist, and fills the directory that caFile points
    // into.
    ostrel_test::TemporaryDirectory directory;
    ostrel_test::Certificates certificates = ostrel_test::Certificates::make();
    std::string caFile = directory.path() + "/ca.pem";
    Trust() { certificates.writeTo(directory.path()); }
};

// The options hold a pointer to the certificates, not a copy, so the caller's object has to stay
// alive while they are in use. The tests declare their Trust before the server, which makes it
// outlive the server.
ScriptedServer::Options tlsWith(const ostrel_test::Certificates& certificates) {
    ScriptedServer::Options options;
    options.tls = &certificates;
    return options;
}

// Seventeen bytes long, so the two fetch tests expect "200 application/json 17 bytes". They
// compute the number from size(), so this text can change without touching them.
const std::string json = R"({"data":{"id":2}})";

using ostrel_test::contentsOf;

void write(const std::string& path, const std::string& bytes) {
    ostrel_test::writeFile(path, bytes);
}

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, so the sort is what makes the result
    // comparable with a literal list. It leaves out "." and "..", so an empty directory gives an
    // empty vector.
    std::sort(names.begin(), names.end());
    return names;
}

// Every byte value, over and over: a file whose bytes a text-mode or encoding slip would change.
std::string binaryBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Since 7 is odd, each block of 256 bytes holds every value once, and i / 256 shifts each
        // block by one from the block before. Byte 0 is 0 and byte 256 is (1792 + 1) & 0xff = 1,
        // so data moved by a whole block still differs. The sequence starts over after 65536
        // bytes.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    }
    return bytes;
}

// A response head alone, announcing more body than the script then sends before it closes.
std::string cutShort(int status, const std::string& reason, std::size_t announced, const std::string& sent,
                     const std::vector<std::string>& headerLines = {}) {
    // The head is put together by hand so that Content-Length can disagree with the bytes that
    // follow it. Extra header lines are given without their CRLF, which is added here.
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : headerLines) {
        response += line + "\r\n";
    }
    // With announced at 100000 and 5000 bytes sent, the client sees the connection end 95000 bytes
    // early. If sent is as long as announced, the response is an ordinary complete one, which the
    // last round of ResumeGoesOnWhereTheLastRunStopped relies on.
    return response + "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + sent;
}

// The server's certificate comes from a CA made for this test, so the program is given that CA's
// file as its second argument. The whole output is compared, so an extra warning on standard error
// would fail the test too.
TEST(Examples, FetchPrintsStatusTypeAndSizeOverHttp1) {
    const Trust trust;
    ScriptedServer server({httpResponse(200, "OK", json, {"Content-Type: application/json"})},
                          tlsWith(trust.certificates));
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH, {server.url("/api/users/2"), trust.caFile});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "200 application/json " + std::to_string(json.size()) + " bytes\n");
}

TEST(Examples, FetchPrintsStatusTypeAndSizeOverHttp2) {
    const Trust trust;
    ostrel_test::H2Server::Options options;
    options.tls = &trust.certificates;
    // HTTP/2 requires field names in lower case, unlike the "Content-Type" of the HTTP/1.1 test
    // above. The line the program prints is expected to be the same for both protocols.
    options.headers = {{"content-type", "application/json"}};
    options.body = json;
    ostrel_test::H2Server server(options);
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH, {server.url("/api/users/2"), trust.caFile});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "200 application/json " + std::to_string(json.size()) + " bytes\n");
}

TEST(Examples, FetchSaysWhyATransferFailed) {
    const ProgramRun result = run(OSTREL_EXAMPLE_FETCH,
                                  {"http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort())});
    EXPECT_EQ(result.exitCode, 1);
    // The text looked for stops before the port number, which unusedPort() picks at run time.
    EXPECT_NE(result.output.find("transfer failed: Failed to connect to 127.0.0.1 port"), std::string::npos)
        << result.output;
}

// The refused URL stands third of four, so the fetch of /c shows that the program goes on after a
// failure. One failure among them is enough for exit code 1.
TEST(Examples, ManyUrlsKeepsOneConnectionAndNamesEachFailure) {
    ostrel_test::CountingServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    const ProgramRun result = run(OSTREL_EXAMPLE_MANY_URLS,
                                  {server.url("/a"), server.url("/b"), refused, server.url("/c")});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(server.url("/a") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(server.url("/c") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(refused + ": failed: Failed to connect"), std::string::npos) << result.output;
    // The refused address is not this server's, so the counts cover /a, /b and /c alone: three
    // requests on one connection, which means the connection was reused.
    EXPECT_EQ(server.counts().connections, 1u);
    EXPECT_EQ(server.counts().requests, 3u);
}

TEST(Examples, PrivateCaTrustsItsOwnCaAndNoOther) {
    const Trust trust;
    ScriptedServer server({httpResponse(200, "OK", "private hello")}, tlsWith(trust.certificates));
    // This program takes the CA file first and the URL second, the other way round from the fetch
    // example.
    const ProgramRun trusted = run(OSTREL_EXAMPLE_PRIVATE_CA, {trust.caFile, server.url("/")});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.output;
    EXPECT_EQ(trusted.output, "200 private hello\n");

    const Trust stranger;  // another CA, which did not sign the server's certificate
    // The server presents the same certificate as before; what changes is the CA the program is
    // told to trust. The refusal therefore comes from the client's check, before a response is
    // read.
    ScriptedServer other({httpResponse(200, "OK", "never read")}, tlsWith(trust.certificates));
    const ProgramRun refused = run(OSTREL_EXAMPLE_PRIVATE_CA, {stranger.caFile, other.url("/")});
    EXPECT_EQ(refused.exitCode, 1);
    // rfind with position 0 can match only at the very beginning, so comparing it with 0 means
    // "starts with". The same idiom is used for request lines and messages further down.
    EXPECT_EQ(refused.output.rfind("not trusted: ", 0), 0u) << refused.output;
}

TEST(Examples, MtlsPresentsItsCertificateAndTrustsOnlyItsCa) {
    // Server and client certificates come from separate CAs, so the test can tell the two
    // directions of trust apart: the program checks the server against serverCa, and nginx checks
    // the program against clientCa. The stranger CA signs neither.
    const ostrel_test::CertificateAuthority serverCa("ostrel example server CA");
    const ostrel_test::CertificateAuthority clientCa("ostrel example client CA");
    const ostrel_test::CertificateAuthority strangerCa("ostrel example stranger CA");
    const ostrel_test::Certificates server = serverCa.issue();
    const ostrel_test::ClientIdentity client = clientCa.issueClient("ostrel example client");
    // Issued by the same client CA as the good identity, so when nginx refuses it below, an
    // unknown issuer is not the reason.
    const ostrel_test::ClientIdentity expired = clientCa.issueClient("ostrel example client", true);
    // nginx demands a client certificate signed by clientca.pem and answers with the subject name
    // it read from it. The greeting therefore proves which certificate arrived, not merely that
    // the connection worked. The map after the configuration supplies the files both nginx and the
    // program read from one directory.
    const ostrel_test::NginxServer nginx(
        {"        ssl_certificate @DIR@/server.pem;\n        ssl_certificate_key @DIR@/server.key;\n"
         "        ssl_verify_client on;\n        ssl_client_certificate @DIR@/clientca.pem;\n"
         "        default_type text/plain;\n        location / { return 200 \"hello $ssl_client_s_dn\\n\"; }"},
        {{"server.pem", server.serverCertificatePem + server.chainPem},
         {"server.key", server.serverKeyPem},
         {"clientca.pem", clientCa.pem()},
         {"ca.pem", serverCa.pem()},
         {"stranger.pem", strangerCa.pem()},
         {"client.pem", client.certificatePem},
         {"client.key", client.keyPem},
         {"encrypted.key", ostrel_test::encryptedKeyPem(client.keyPem, "example-password")},
         {"expired.pem", expired.certificatePem},
         {"expired.key", expired.keyPem}});
    // An nginx that is not there skips the test. The skip has to come before the next check, where
    // any other reason for not running is a failure.
    if (nginx.absent()) {
        GTEST_SKIP() << nginx.whyNot();
    }
    ASSERT_EQ(nginx.whyNot(), "");
    const auto path = [&](const char* name) { return nginx.directory() + "/" + name; };

    const ProgramRun called = run(OSTREL_EXAMPLE_MTLS,
                                  {path("client.pem"), path("client.key"), path("ca.pem"), nginx.url(0)});
    EXPECT_EQ(called.exitCode, 0) << called.output;
    EXPECT_EQ(called.output, "200 hello CN=ostrel example client\n");

    // run() has no way to set a variable, so env is the program it starts, and env starts the
    // example with the password in its environment. The test's own environment stays untouched,
    // and the wrong password below cannot mix with this one.
    const ProgramRun withPassword = run("/usr/bin/env",
                                        {"MTLS_KEY_PASSWORD=example-password", OSTREL_EXAMPLE_MTLS, path("client.pem"),
                                         path("encrypted.key"), path("ca.pem"), nginx.url(0)});
    EXPECT_EQ(withPassword.exitCode, 0) << withPassword.output;
    EXPECT_EQ(withPassword.output, "200 hello CN=ostrel example client\n");

    const ProgramRun wrongPassword = run("/usr/bin/env",
                                         {"MTLS_KEY_PASSWORD=not-the-password", OSTREL_EXAMPLE_MTLS, path("client.pem"),
                                          path("encrypted.key"), path("ca.pem"), nginx.url(0)});
    EXPECT_EQ(wrongPassword.exitCode, 1);
    // The encrypted key cannot be opened with this password, so the call fails on the client's
    // side. The message is also checked not to repeat the password it was given.
    EXPECT_EQ(wrongPassword.output.rfind("TLS failed: ", 0), 0U) << wrongPassword.output;
    EXPECT_EQ(wrongPassword.output.find("not-the-password"), std::string::npos) << wrongPassword.output;

    const ProgramRun refusedCertificate = run(OSTREL_EXAMPLE_MTLS,
                                              {path("expired.pem"), path("expired.key"), path("ca.pem"), nginx.url(0)});
    EXPECT_EQ(refusedCertificate.exitCode, 1);
    // nginx completes the handshake and then refuses the certificate with an HTTP 400, so the
    // program reports a status here and not a TLS failure. The explanation is expected as well as
    // the status.
    EXPECT_EQ(refusedCertificate.output.rfind("400 ", 0), 0U) << refusedCertificate.output;
    EXPECT_NE(refusedCertificate.output.find("the server refused the call"), std::string::npos);

    // The client identity is the good one again; only the CA file differs. This time it is the
    // program that refuses the server, so the output begins with "TLS failed: " and no status
    // appears.
    const ProgramRun untrusted = run(OSTREL_EXAMPLE_MTLS,
                                     {path("client.pem"), path("client.key"), path("stranger.pem"), nginx.url(0)});
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_EQ(untrusted.output.rfind("TLS failed: ", 0), 0U) << untrusted.output;
}

TEST(Examples, PostJsonSendsTheDocumentWithItsType) {
    ScriptedServer server({httpResponse(201, "Created", R"({"id":"7"})", {"Content-Type: application/json"})});
    const ProgramRun result = run(OSTREL_EXAMPLE_POST_JSON, {server.url("/api/users")});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "201 {\"id\":\"7\"}\n");
    // A fatal check, because the next line reads the first request and there has to be one.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head.rfind("POST /api/users HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    // The length of the document the example posts. If that document changes, this number has to
    // change with it.
    EXPECT_NE(head.find("\r\nContent-Length: 31\r\n"), std::string::npos) << head;
}

TEST(Examples, DownloadStreamsTheBodyToAFileWithProgress) {
    // 3 << 20 is 3145728 bytes, so the final progress line has to read "3145728 of 3145728 bytes".
    const std::string body(3u << 20, 'd');  // several pieces, and more than one progress report's worth
    // The first answer redirects to /file and has a body of its own, "moved"; the second is the
    // file. Writing both bodies would put five extra bytes at the front of the saved file.
    ScriptedServer server({httpResponse(302, "Found", "moved", {"Location: /file"}),
                           httpResponse(200, "OK", body, {"Content-Type: application/octet-stream"})});
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/downloaded";
    const ProgramRun result = run(OSTREL_EXAMPLE_DOWNLOAD, {server.url("/start"), file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(std::to_string(body.size()) + " of " + std::to_string(body.size()) + " bytes"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("saved " + file), std::string::npos) << result.output;
    std::ifstream saved(file, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. The stream is opened in binary mode so the bytes are compared as they
    // are on disk.
    const std::string contents((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, body);  // the redirect's own body is not in the file
    EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"downloaded"});  // no temporary file left
}

// A download that fails leaves nothing on disk: no error page, no partial body, no temporary file, and a file
// already there under that name as it was.
struct DownloadFailure {
    // One row of the table below. The name becomes part of the test's name and is what a failure
    // report shows.
    const char* name;
    std::vector<Script> scripts;  // one per connection; none: nothing listens at all
    std::string says;             // what the program prints, in part
};

// googletest finds PrintTo through the argument's namespace, so it has to stay in the same
// namespace as the struct. Without it a failing row would be reported as a dump of the struct's
// raw bytes.
void PrintTo(const DownloadFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class DownloadFailures : public ::testing::TestWithParam<DownloadFailure> {};

TEST_P(DownloadFailures, LeaveNoFileBehind) {
    const DownloadFailure& failure = GetParam();
    // Each row runs twice, without and with an earlier file in place. Every round builds a new
    // server and a new directory, because the first round uses up the scripted answers.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a file was there" : "no file was there");
        // Left empty for the row without scripts. The URL then stays on a port where nothing
        // listens; for the other rows it is replaced by the server's own address.
        std::optional<ScriptedServer> server;
        std::string url = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/file";
        if (!failure.scripts.empty()) {
            server.emplace(failure.scripts);
            url = server->url("/file");
        }
        const ostrel_test::TemporaryDirectory directory;
        const std::string file = directory.path() + "/downloaded";
        if (existing) {
            write(file, "what was there before");
        }
        const ProgramRun result = run(OSTREL_EXAMPLE_DOWNLOAD, {url, file});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find(failure.says), std::string::npos) << result.output;
        // A program that announces success after a failed download would be caught here even if
        // its exit code were right.
        EXPECT_EQ(result.output.find("saved"), std::string::npos) << result.output;
        if (existing) {
            EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"downloaded"});
            // The comparison is between optionals, so a deleted file shows up as a mismatch and
            // the test goes on without reading a missing value.
            EXPECT_EQ(contentsOf(file), std::optional<std::string>("what was there before"));
        } else {
            EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{});
        }
    }
}

// The body of the 404, 500 and 416 answers. It is real content, so a program that saved whatever
// body arrived would leave it on disk, where the file comparisons notice it.
const std::string errorPage = "<html><body><h1>Not Found</h1></body></html>";

// In BodyCutShort the head announces 100000 bytes and 5000 arrive, so the message has to name the
// missing 95000. NotFoundAfterARedirect shows that the status that counts is that of the last
// answer, not the 302. The function at the end turns each row's name into the test's suffix, so
// names have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, DownloadFailures,
    ::testing::Values(
        DownloadFailure{"NotFound", {httpResponse(404, "Not Found", errorPage)}, "download failed: HTTP status 404"},
        DownloadFailure{
            "ServerError", {httpResponse(500, "Internal Server Error", errorPage)}, "download failed: HTTP status 500"},
        DownloadFailure{
            "NotFoundAfterARedirect",
            {httpResponse(302, "Found", "moved", {"Location: /gone"}), httpResponse(404, "Not Found", errorPage)},
            "download failed: HTTP status 404"},
        DownloadFailure{"BodyCutShort", {cutShort(200, "OK", 100000, std::string(5000, 'b'))}, "95000 bytes"},
        DownloadFailure{"NoServer", {}, "download failed: Failed to connect to 127.0.0.1 port"}),
    [](const ::testing::TestParamInfo<DownloadFailure>& row) { return std::string(row.param.name); });

// Resuming: FILE holds the first bytes of the file on the server, and only what is missing is asked for. No
// answer ever leaves a corrupt file: the bytes on disk are always a beginning of the file (or all of it).
constexpr std::size_t resumeWhole = 200000;
// With 70000 of 200000 bytes present, 130000 are missing. The rows below spell these sizes out in
// their expected messages, such as "bytes 69999-199999/200000", so the two constants and those
// texts have to change together.
constexpr std::size_t resumeHave = 70000;

// One row of the resume table: what is on disk before, how the server answers, and what the
// program must say and leave behind.
struct ResumeCase {
    const char* name;
    std::size_t have;  // bytes of the file on disk before the run; 0: no file
    // A function and not a finished list, because the answers are cut from the file's contents,
    // which the test body generates and passes in.
    std::function<std::vector<Script>(const std::string& whole)> scripts;
    int exitCode;
    std::string says;                  // what the program prints, in part
    std::optional<std::size_t> after;  // bytes of the file on disk after the run, a beginning of it; none: no file
};

void PrintTo(const ResumeCase& row, std::ostream* out) {
    *out << row.name;
}

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, NeverLeavesACorruptFile) {
    const ResumeCase& row = GetParam();
    const std::string whole = binaryBytes(resumeWhole);
    // The row's function is called with the same bytes the file on disk is cut from, so whatever
    // the server sends can be compared with whole afterwards.
    ScriptedServer server(row.scripts(whole));
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/big.bin";
    // A row with 0 leaves the directory empty. It does not write an empty file, which would be a
    // different case.
    if (row.have > 0) {
        write(file, whole.substr(0, row.have));
    }
    const ProgramRun result = run(OSTREL_EXAMPLE_RESUME, {server.url("/big.bin"), file});
    EXPECT_EQ(result.exitCode, row.exitCode) << result.output;
    EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;

    const std::optional<std::string> saved = contentsOf(file);
    // Fatal, because the block below reads row.after once it knows that a file was saved. Both
    // have to be present, or neither.
    ASSERT_EQ(saved.has_value(), row.after.has_value());
    if (saved) {
        EXPECT_EQ(saved->size(), *row.after);
        // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two blocks
        // of up to 200000 binary bytes.
        EXPECT_TRUE(*saved == whole.substr(0, *row.after)) << "the file on disk is not a beginning of the file";
        EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"big.bin"});  // no FILE.part left
    } else {
        EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{});
    }
    const std::vector<std::string> heads = server.requests();
    // Exactly one request in every row: the program does not try again by itself when an answer
    // cannot be used, but leaves that to the next run.
    ASSERT_EQ(heads.size(), 1u);
    // An open-ended range that starts at the file's present size. With 70000 bytes on disk,
    // numbered 0 to 69999, the first one missing is number 70000, so the line is "Range:
    // bytes=70000-".
    const std::string rangeLine = "\r\nRange: bytes=" + std::to_string(row.have) + "-\r\n";
    if (row.have > 0) {
        EXPECT_NE(heads[0].find(rangeLine), std::string::npos) << heads[0];
    } else {
        // Without a file the header has to be absent altogether; "bytes=0-" would not pass.
        EXPECT_EQ(heads[0].find("\r\nRange:"), std::string::npos) << heads[0];
    }
}

// A 206 for the bytes from first on, as a server that honours ranges sends it; count bytes of them, of all.
Script partialContent(const std::string& whole, std::size_t first, std::size_t count) {
    // The last position in Content-Range is inclusive, hence the - 1: first 70000 and count 130000
    // give "bytes 70000-199999/200000". count has to be at least 1 and first + count no more than
    // the file's size, or the header and the body would disagree.
    return httpResponse(206, "Partial Content", whole.substr(first, count),
                        {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                         "/" + std::to_string(whole.size())});
}

// The Content-Range line alone, for use with cutShort: the server promises everything from first
// to the end, as in "bytes 70000-199999/200000", and the script then sends less.
std::string restFrom(std::size_t first) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(resumeWhole - 1) + "/" +
           std::to_string(resumeWhole);
}

// The rows share one rule: bytes are added only when the answer says they begin exactly where the
// file ends; otherwise the file keeps its length or is replaced by a complete copy.
// ShorterRangeThanAsked is a complete answer that covers only 1000 bytes: the file grows from
// 70000 to 71000, but the exit code is 1 because the file is not finished.
INSTANTIATE_TEST_SUITE_P(
    Examples, Resume,
    ::testing::Values(
        ResumeCase{"ServerHonoursTheRange", resumeHave,
                   [](const std::string& whole) {
                       // 200000 - 70000 = 130000 bytes starting at 70000, exactly what was asked
                       // for. This is the plain success.
                       return std::vector<Script>{partialContent(whole, resumeHave, resumeWhole - resumeHave)};
                   },
                   0, "(200000 bytes, resumed at byte 70000)", resumeWhole},
        // python's http.server, say: the whole file again, which appended would make 270,000 bytes.
        ResumeCase{"ServerIgnoresTheRange", resumeHave,
                   [](const std::string& whole) { return std::vector<Script>{httpResponse(200, "OK", whole)}; }, 0,
                   "downloaded whole again: the server ignored the range", resumeWhole},
        ResumeCase{"RangeFromTheStart", resumeHave,
                   [](const std::string& whole) { return std::vector<Script>{partialContent(whole, 0, resumeWhole)}; },
                   1, "the server sent bytes 0-199999/200000, not the rest from byte 70000", resumeHave},
        ResumeCase{"RangeOneByteEarly", resumeHave,
                   [](const std::string& whole) {
                       // Starts at 69999 and holds 130001 bytes. Appending it would store byte
                       // 69999 twice and shift everything after it, so being off by a single byte
                       // has to be refused.
                       return std::vector<Script>{partialContent(whole, resumeHave - 1, resumeWhole - resumeHave + 1)};
                   },
                   1, "the server sent bytes 69999-199999/200000, not the rest from byte 70000", resumeHave},
        ResumeCase{"PartialContentWithoutContentRange", resumeHave,
                   [](const std::string& whole) {
                       // The bytes sent are the right ones, but nothing in the answer says where
                       // they belong, so they must not be appended.
                       return std::vector<Script>{httpResponse(206, "Partial Content", whole.substr(resumeHave))};
                   },
                   1, "the server sent a 206 without Content-Range", resumeHave},
        ResumeCase{"NotFound", resumeHave,
                   [](const std::string&) { return std::vector<Script>{httpResponse(404, "Not Found", errorPage)}; }, 1,
                   "nothing written to", resumeHave},
        ResumeCase{"AlreadyComplete", resumeWhole,
                   [](const std::string&) {
                       // The file already holds all 200000 bytes, so the request asks from
                       // position 200000, one past the last. The 416 gives the total as 200000,
                       // equal to the size on disk, and that makes it a success with exit code 0.
                       return std::vector<Script>{
                           httpResponse(416, "Range Not Satisfiable", errorPage, {"Content-Range: bytes */200000"})};
                   },
                   0, "is complete already (200000 bytes)", resumeWhole},
        ResumeCase{"WholeFileCutShort", resumeHave,
                   [](const std::string& whole) {
                       // The server ignores the range and closes after 150000 bytes. That is more
                       // than the 70000 on disk, yet the old file has to stay: an unfinished whole
                       // copy does not replace it.
                       return std::vector<Script>{cutShort(200, "OK", resumeWhole, whole.substr(0, 150000))};
                   },
                   1, "left as it was", resumeHave},
        ResumeCase{"RestCutShort", resumeHave,
                   [](const std::string& whole) {
                       // The range is right but only 30000 of its 130000 bytes arrive. They do
                       // follow on from what is there, so they are kept: 70000 + 30000 = 100000
                       // bytes, and a later run can go on from that point.
                       return std::vector<Script>{cutShort(206, "Partial Content", resumeWhole - resumeHave,
                                                           whole.substr(resumeHave, 30000), {restFrom(resumeHave)})};
                   },
                   1, "run this again to go on", resumeHave + 30000},
        ResumeCase{
            "ShorterRangeThanAsked", resumeHave,
            [](const std::string& whole) { return std::vector<Script>{partialContent(whole, resumeHave, 1000)}; }, 1,
            "holds 71000 of 200000 bytes: run this again to go on", resumeHave + 1000},
        ResumeCase{"NoFileYet", 0,
                   [](const std::string& whole) { return std::vector<Script>{httpResponse(200, "OK", whole)}; }, 0,
                   "(200000 bytes)", resumeWhole},
        ResumeCase{"NoFileYetAndNotFound", 0,
                   [](const std::string&) { return std::vector<Script>{httpResponse(404, "Not Found", errorPage)}; }, 1,
                   "nothing written to", std::nullopt}),
    [](const ::testing::TestParamInfo<ResumeCase>& row) { return std::string(row.param.name); });

// Three runs share one file, so each run's request depends on what the run before it left on disk.
// The table above covers single runs only.
TEST(Examples, ResumeGoesOnWhereTheLastRunStopped) {
    const std::string whole = binaryBytes(resumeWhole);
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/big.bin";
    std::size_t have = 0;
    // Each run gets a little more before its connection closes, and the last one the rest.
    for (const std::size_t upTo : {std::size_t{40000}, std::size_t{90000}, resumeWhole}) {
        // In round one a 200 announces 200000 bytes and sends 40000. In round two a 206 from 40000
        // announces 160000 and sends 50000. In round three a 206 from 90000 announces 110000 and
        // sends them all, so only that run ends with exit code 0.
        ScriptedServer server({cutShort(have == 0 ? 200 : 206, have == 0 ? "OK" : "Partial Content", resumeWhole - have,
                                        whole.substr(have, upTo - have),
                                        have == 0 ? std::vector<std::string>{} : std::vector{restFrom(have)})});
        const ProgramRun result = run(OSTREL_EXAMPLE_RESUME, {server.url("/big.bin"), file});
        EXPECT_EQ(result.exitCode, upTo == resumeWhole ? 0 : 1) << result.output;
        const std::optional<std::string> saved = contentsOf(file);
        ASSERT_TRUE(saved.has_value());
        // Fatal, as are the checks around it, because the next round's answer is built on the
        // assumption that exactly upTo correct bytes are on disk.
        ASSERT_EQ(saved->size(), upTo);
        ASSERT_TRUE(*saved == whole.substr(0, upTo));
        have = upTo;
    }
}

// The parts of a multipart/form-data body: each part's header lines and bytes, or why it is not one.
struct MultipartBody {
    // Kept as raw text and not split into fields, so a test can compare a part's header lines
    // exactly, order included.
    struct Part {
        std::string head;  // its header lines, each ended by CRLF
        std::string bytes;
    };
    std::vector<Part> parts;
    // Empty when the body was well formed. When it is set, parts may still hold the parts read
    // before the mistake, so callers check error first.
    std::string error;
};

// Takes the body apart strictly, as a check on the program's output and not as a tolerant reader.
// Take boundary "B" and the body "--B", CRLF, "X: 1", CRLF, CRLF, "hi", CRLF, "--B--", CRLF. The
// first part starts at 5, its head ends at 9 and the next delimiter is at 15, which gives the head
// "X: 1" with its CRLF and the bytes "hi".
MultipartBody splitMultipart(const std::string& body, const std::string& boundary) {
    MultipartBody result;
    const std::string delimiter = "--" + boundary;
    // Text before the first boundary is not accepted, although the format allows it. A body
    // shorter than the delimiter compares unequal too and ends here.
    if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
        result.error = "the body does not open with the boundary";
        return result;
    }
    std::size_t at = delimiter.size() + 2;
    while (true) {
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        const std::size_t next = body.find("\r\n" + delimiter, at);
        // A blank line found only after the next delimiter belongs to a later part, which means
        // this part's header block was not ended. It is reported as an error and not read across
        // the boundary.
        if (headEnd == std::string::npos || next == std::string::npos || headEnd > next) {
            result.error = "a part is not closed by the boundary";
            return result;
        }
        // The head keeps the CRLF of its last line, hence + 2; the bytes begin after the blank
        // line, hence + 4. The CRLF in front of the delimiter belongs to the delimiter, so it is
        // not counted as part of the data.
        result.parts.push_back({body.substr(at, headEnd + 2 - at), body.substr(headEnd + 4, next - headEnd - 4)});
        at = next + 2 + delimiter.size();
        // Compares everything that is left, so the closing "--" and CRLF have to be the very end
        // of the body. Anything after them makes this fail and leads to the error below.
        if (body.compare(at, std::string::npos, "--\r\n") == 0) {
            return result;
        }
        if (body.compare(at, 2, "\r\n") != 0) {
            result.error = "the boundary is followed by neither CRLF nor the closing --";
            return result;
        }
        // Steps over the CRLF to the next part's first header line. The position grows in every
        // round, so the loop comes to an end.
        at += 2;
    }
}

TEST(Examples, UploadSendsTheFileAndItsFieldsAsAForm) {
    const ostrel_test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/holiday.png";  // the extension names the part's type
    const std::string bytes = binaryBytes(300 * 1024);
    write(path, bytes);
    ScriptedServer server({httpResponse(201, "Created", R"({"id":"9"})", {"Content-Type: application/json"})});
    // The second field has another "=" and an "&" in its value. The program has to split at the
    // first "=" only, and the form has to carry the rest as it is, without URL encoding.
    const ProgramRun result = run(OSTREL_EXAMPLE_UPLOAD,
                                  {server.url("/photos"), path, "title=Beach at dusk", "query=a=b&c"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "201 {\"id\":\"9\"}\n");

    const std::vector<std::string> heads = server.requests();
    const std::vector<ScriptedServer::Body> bodies = server.bodies();
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(heads[0].rfind("POST /photos HTTP/1.1\r\n", 0), 0u) << heads[0];
    const std::string typeLine = "\r\nContent-Type: multipart/form-data; boundary=";
    const std::size_t type = heads[0].find(typeLine);
    ASSERT_NE(type, std::string::npos) << heads[0];
    // The boundary is taken from the program's own header, up to the end of that line, because the
    // test cannot know it beforehand. This expects it to be unquoted and to be the last parameter.
    const std::size_t boundaryAt = type + typeLine.size();
    const std::string boundary = heads[0].substr(boundaryAt, heads[0].find("\r\n", boundaryAt) - boundaryAt);
    // The announced length has to equal the number of body bytes received, boundaries and part
    // headers included, not merely the size of the file.
    EXPECT_NE(heads[0].find("\r\nContent-Length: " + std::to_string(bodies[0].size) + "\r\n"), std::string::npos)
        << heads[0];

    const MultipartBody body = splitMultipart(bodies[0].bytes, boundary);
    ASSERT_EQ(body.error, "");
    // Two fields and one file. The file was named first on the command line but comes last in the
    // form, after the fields in the order they were given.
    ASSERT_EQ(body.parts.size(), 3u);
    EXPECT_EQ(body.parts[0].head, "Content-Disposition: form-data; name=\"title\"\r\n");
    EXPECT_EQ(body.parts[0].bytes, "Beach at dusk");
    EXPECT_EQ(body.parts[1].head, "Content-Disposition: form-data; name=\"query\"\r\n");
    EXPECT_EQ(body.parts[1].bytes, "a=b&c");
    EXPECT_EQ(body.parts[2].head, "Content-Disposition: form-data; name=\"file\"; filename=\"holiday.png\"\r\n"
                                  "Content-Type: image/png\r\n");
    EXPECT_EQ(body.parts[2].bytes.size(), bytes.size());
    EXPECT_TRUE(body.parts[2].bytes == bytes) << "the file's bytes did not arrive as they are on disk";
}

TEST(Examples, UploadOfAFileThatCannotBeReadSendsNothing) {
    const ostrel_test::TemporaryDirectory directory;
    const std::string missing = directory.path() + "/missing.bin";
    ScriptedServer server({httpResponse(200, "OK", "never")});
    const ProgramRun result = run(OSTREL_EXAMPLE_UPLOAD, {server.url("/photos"), missing, "title=x"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // The whole message is compared. It names the part, the system's reason and the path, and
    // tells the user that nothing has left the machine.
    EXPECT_EQ(result.output, "upload failed: the file of multipart part \"file\" cannot be read (No such file or "
                             "directory): " +
                                 missing + "; nothing was sent\n");
    // Not even a connection was opened, so the file was found unreadable before the server was
    // contacted.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(Examples, BatchPrintsEachOutcomeInTheOrderGiven) {
    ostrel_test::CountingServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(server.url("/" + std::to_string(i)));
    }
    // Puts the refused address between /4 and /5, so a failure in the middle of the list must
    // neither stop the later transfers nor move its own line.
    urls.insert(urls.begin() + 5, refused);
    const ProgramRun result = run(OSTREL_EXAMPLE_BATCH, urls);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::size_t at = 0;
    for (const std::string& url : urls) {
        // Each search starts after the previous match, so a line printed too early is not found.
        // The ": " keeps /1 from matching the line for /10.
        const std::size_t found = result.output.find(url + ": ", at);
        ASSERT_NE(found, std::string::npos) << url << " in order in:\n" << result.output;
        at = found + url.size();
    }
    EXPECT_NE(result.output.find(refused + ": Failed to connect"), std::string::npos) << result.output;
    EXPECT_EQ(server.counts().requests, 12u);
    // Twelve requests over at most eight connections, so at least one connection carried more than
    // one request.
    EXPECT_LE(server.counts().connections, 8u);
}

TEST(Examples, EventLoopPrintsEachOutcomeInTheOrderGiven) {
    ostrel_test::CountingServer server;
    const std::string refused = "http://127.0.0.1:" + std::to_string(ostrel_test::unusedPort()) + "/";
    // The first argument is a number of seconds, not a URL. Twenty leaves the transfers ample time
    // and still lies below the 30 seconds after which run() ends the program.
    std::vector<std::string> arguments{"20"};
    for (int i = 0; i < 12; ++i) {
        arguments.push_back(server.url("/" + std::to_string(i)));
    }
    // Position 0 holds the seconds, so index 6 comes right after /4, the same place among the URLs
    // as in the batch test.
    arguments.insert(arguments.begin() + 6, refused);
    const ProgramRun result = run(OSTREL_EXAMPLE_EVENT_LOOP, arguments);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::size_t at = 0;
    // Starts at 1 to pass over the seconds, which have no line in the output.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::size_t found = result.output.find(arguments[i] + ": ", at);
        ASSERT_NE(found, std::string::npos) << arguments[i] << " in order in:\n" << result.output;
        at = found + arguments[i].size();
    }
    EXPECT_NE(result.output.find(server.url("/11") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(refused + ": Failed to connect"), std::string::npos) << result.output;
    EXPECT_EQ(server.counts().requests, 12u);
    EXPECT_LE(server.counts().connections, 8u);
}

// The example's own timer, in the same epoll set as the client's descriptor, cancels what has not finished.
TEST(Examples, EventLoopCancelsWhatIsLeftAtItsOwnDeadline) {
    ostrel_test::CountingServer fast;
    // Held for 25 seconds, far past the deadline of 1 second given below, so the transfer can end
    // in time only by being cancelled. It is also less than run()'s 30 seconds.
    ScriptedServer held({Script().holdOpen(std::chrono::seconds(25))});
    const std::string never = held.url("/never");
    // The stuck URL stands between two quick ones. Both of those have to be reported as 200, so
    // the deadline must not throw away results that are already there.
    const ProgramRun result = run(OSTREL_EXAMPLE_EVENT_LOOP, {"1", fast.url("/a"), never, fast.url("/b")});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("event_loop: 1 s passed, the rest is cancelled\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(fast.url("/a") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(fast.url("/b") + ": 200, "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(never + ": cancelled by cancel()"), std::string::npos) << result.output;
}

// The value of a request head's Cookie field, "(none)" where it has none.
std::string cookieOf(const std::string& head) {
    // Searching from the preceding CRLF means the name is matched only at the start of a line. The
    // match is case-sensitive and expects one space after the colon.
    const std::size_t at = head.find("\r\nCookie: ");
    if (at == std::string::npos) {
        return "(none)";
    }
    // "\r\nCookie: " is 10 characters long, so this is where the value begins; it runs to the end
    // of the line.
    const std::size_t value = at + 10;
    return head.substr(value, head.find("\r\n", value) - value);
}

// The login answers with its session cookie on a redirect; the calls after it carry the cookie.
TEST(Examples, CookieLoginSendsTheSessionCookieAfterTheLogin) {
    const ostrel_test::TemporaryDirectory directory;
    const std::string jar = directory.path() + "/jar.txt";
    const std::string account = R"({"user":"ana"})";
    // One server is used for all three runs and gives its answers in this order: 3 + 1 + 4 = 8.
    // Its list of requests keeps growing, so the indexes below count from the very first run. One
    // request too many or too few would shift every later answer.
    ScriptedServer server({
        // First run: the login, its redirect, the call.
        httpResponse(303, "See Other", "", {"Location: /welcome", "Set-Cookie: session=k3y; Path=/; HttpOnly"}),
        httpResponse(200, "OK", "welcome"),
        httpResponse(200, "OK", account),
        // Second run: the saved session serves, no login.
        httpResponse(200, "OK", account),
        // Third run: the server has forgotten the session, and the example logs in afresh.
        httpResponse(401, "Unauthorized", "who?"),
        httpResponse(303, "See Other", "", {"Location: /welcome", "Set-Cookie: session=n3w; Path=/"}),
        httpResponse(200, "OK", "welcome"),
        httpResponse(200, "OK", account),
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const ProgramRun first = run(OSTREL_EXAMPLE_COOKIE_LOGIN, {base, "ana", "pa ss&word", jar});
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output, "logged in\n200 " + account + "\n");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("POST /login HTTP/1.1\r\n", 0), 0u) << requests[0];
    // The form encoding turns the space into "+" and the "&" into "%26". Left as it was, the "&"
    // would end the password at "pa ss" and start another field.
    EXPECT_EQ(server.bodies()[0].bytes, "user=ana&password=pa+ss%26word");
    EXPECT_EQ(cookieOf(requests[0]), "(none)");
    EXPECT_EQ(requests[1].rfind("GET /welcome HTTP/1.1\r\n", 0), 0u) << requests[1];
    // The cookie was set by the redirect itself, so it already has to be sent with the request
    // that follows the redirect.
    EXPECT_EQ(cookieOf(requests[1]), "session=k3y");
    EXPECT_EQ(requests[2].rfind("GET /me HTTP/1.1\r\n", 0), 0u) << requests[2];
    EXPECT_EQ(cookieOf(requests[2]), "session=k3y");
    const std::optional<std::string> saved = contentsOf(jar);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\tsession\tk3y"), std::string::npos) << *saved;
    // The jar holds a live session, so only its owner may read or write it. The mask leaves just
    // the permission bits, and an additional bit for group or others would fail the comparison.
    EXPECT_EQ(std::filesystem::status(jar).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const ProgramRun second = run(OSTREL_EXAMPLE_COOKIE_LOGIN, {base, "ana", "pa ss&word", jar});
    EXPECT_EQ(second.exitCode, 0) << second.output;
    // The jar alone carries the session from one process to the next. A single new request, the
    // fourth, shows that no login took place.
    EXPECT_EQ(second.output, "session kept\n200 " + account + "\n");
    requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].rfind("GET /me HTTP/1.1\r\n", 0), 0u) << requests[3];
    EXPECT_EQ(cookieOf(requests[3]), "session=k3y");

    const ProgramRun third = run(OSTREL_EXAMPLE_COOKIE_LOGIN, {base, "ana", "pa ss&word", jar});
    EXPECT_EQ(third.exitCode, 0) << third.output;
    EXPECT_EQ(third.output, "logged in\n200 " + account + "\n");
    requests = server.requests();
    ASSERT_EQ(requests.size(), 8u);
    // Of the third run's requests, number 4 is the call answered with 401, 5 the login, 6 the
    // redirect's target and 7 the repeated call. The old cookie has to be gone by number 5, and
    // the new one has to be in use by number 7.
    EXPECT_EQ(cookieOf(requests[5]), "(none)") << "the refused session was cleared before the login";
    EXPECT_EQ(cookieOf(requests[7]), "session=n3w");
}

TEST(Examples, CookieLoginRefusedSaysSo) {
    ScriptedServer server({httpResponse(403, "Forbidden", "no")});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // No jar is named here, so that argument may be left out. A refused login ends the program
    // with this one line, without a call to the account page.
    const ProgramRun result = run(OSTREL_EXAMPLE_COOKIE_LOGIN, {base, "ana", "wrong"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output, "login refused: HTTP status 403\n");
}

// The examples against real servers from Debian's packages: httpbin under gunicorn, and python's http.server,
// which ignores Range. Each case skips, saying why, where they are not installed.
class ExamplesAgainstHttpbin : public ostrel_test::HttpbinTest {};

TEST_F(ExamplesAgainstHttpbin, DownloadOfA404LeavesNoFile) {
    const ostrel_test::TemporaryDirectory directory;
    const ProgramRun result = run(OSTREL_EXAMPLE_DOWNLOAD, {url("/status/404"), directory.path() + "/page"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("download failed: HTTP status 404"), std::string::npos) << result.output;
    EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{});
}

TEST_F(ExamplesAgainstHttpbin, UploadArrivesAsAFileAndFields) {
    const ostrel_test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/report.bin";
    const std::string bytes = binaryBytes(150000);
    write(path, bytes);
    // The second field holds a letter outside ASCII, which has to come back as the same UTF-8
    // bytes.
    const ProgramRun result = run(OSTREL_EXAMPLE_UPLOAD, {url("/post"), path, "title=Q3 report", "by=Ana María"});
    // Messages are cut to 400 characters because the output contains the whole uploaded file in
    // encoded form.
    ASSERT_EQ(result.exitCode, 0) << result.output.substr(0, 400);
    ASSERT_EQ(result.output.rfind("200 ", 0), 0u) << result.output.substr(0, 400);
    std::string error;
    // Skips the four characters "200 " checked just above; what follows is httpbin's JSON
    // description of the request it received.
    const std::optional<ostrel_test::Json> echo = ostrel_test::parseJson(result.output.substr(4), &error);
    ASSERT_TRUE(echo) << error;
    const ostrel_test::Json* form = echo->find("form");
    const ostrel_test::Json* files = echo->find("files");
    ASSERT_TRUE(form != nullptr && files != nullptr) << echo->dump().substr(0, 400);
    // "by" stands first here although "title" was given first, so this checks names and values but
    // says nothing about the order in which they were sent.
    EXPECT_EQ(form->dump(), R"({"by":"Ana María","title":"Q3 report"})");
    const ostrel_test::Json* file = files->find("file");
    ASSERT_NE(file, nullptr) << files->dump().substr(0, 400);
    // httpbin returns file contents that are not valid text as a base64 data URL, and binaryBytes
    // gives such contents. The type in the prefix is the one the program sent for a .bin file.
    const std::string prefix = "data:application/octet-stream;base64,";
    ASSERT_EQ(file->text.rfind(prefix, 0), 0u) << file->text.substr(0, 100);
    EXPECT_EQ(ostrel_test::base64Decoded(std::string_view(file->text).substr(prefix.size())),
              std::optional<std::string>(bytes));
}

// httpbin's /range/N honours Range with a 206 and its Content-Range (and a 416 once nothing is left).
TEST_F(ExamplesAgainstHttpbin, ResumeFinishesAFileFromAServerThatHonoursRange) {
    // Fetched without the example program, as an independent copy to cut the partial file from and
    // to compare the result with.
    const std::string whole = ostrel_test::plainGet(url("/range/50000")).body;
    ASSERT_EQ(whole.size(), 50000u);
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/range.bin";
    write(file, whole.substr(0, 12345));
    const ProgramRun result = run(OSTREL_EXAMPLE_RESUME, {url("/range/50000"), file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("(50000 bytes, resumed at byte 12345)"), std::string::npos) << result.output;
    EXPECT_TRUE(contentsOf(file) == std::optional<std::string>(whole));

    // The file is complete now, so the request starts at 50000, one past the last byte, and gets a
    // 416. The program has to count that as success and leave the file alone.
    const ProgramRun again = run(OSTREL_EXAMPLE_RESUME, {url("/range/50000"), file});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("is complete already (50000 bytes)"), std::string::npos) << again.output;
    EXPECT_TRUE(contentsOf(file) == std::optional<std::string>(whole));
}

// The server of the report that a resume could corrupt a file: python's http.server, which (up to Python 3.13
// at least) answers a Range request with 200 and the whole file.
TEST(Examples, ResumeAgainstPythonsHttpServerGivesTheExactFile) {
    const ostrel_test::TemporaryDirectory served;
    const std::string whole = binaryBytes(400000);
    write(served.path() + "/big.bin", whole);
    std::string whyNot;
    std::unique_ptr<ostrel_test::PythonServer> server;
    // There are two ways of not getting a server: an exception means it should have started and is
    // a failure, while a null pointer comes with a reason and skips the test.
    try {
        server = ostrel_test::PythonServer::files(served.path(), whyNot);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    if (!server) {
        GTEST_SKIP() << whyNot;
    }
    const ostrel_test::TemporaryDirectory directory;
    const std::string file = directory.path() + "/big.bin";
    // Appending the server's full answer to these 123456 bytes would give 523456, so the size
    // check below tells a replaced file from an extended one.
    write(file, whole.substr(0, 123456));
    const ProgramRun result = run(OSTREL_EXAMPLE_RESUME, {server->url("/big.bin"), file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The text stops after "bytes" without a closing bracket, so the program may add how the file
    // was obtained.
    EXPECT_NE(result.output.find("saved " + file + " (400000 bytes"), std::string::npos) << result.output;
    const std::optional<std::string> saved = contentsOf(file);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), whole.size());
    EXPECT_TRUE(*saved == whole);
    // Only the finished file may remain, so whatever the program used to hold the new copy has to
    // be renamed or removed.
    EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"big.bin"});
}

}  // namespace
