// SPDX-License-Identifier: MIT
// Whom the client trusts: its verdicts beside libcurl's own for the same server, cainfo(), CA bundles changed on
// disk between gets, and how often a bundle is read over a client's life.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "certificates.h"
#include "h2_server.h"
#include "open_counter.h"
#include "ostrel.h"
#include "plain_libcurl.h"
#include "private_mounts.h"
#include "processes.h"
#include "scripted_server.h"
#include "trust_text.h"

using ostrel_test::CertificateAuthority;
using ostrel_test::Certificates;
using ostrel_test::CountingServer;
using ostrel_test::H2Server;
using ostrel_test::LeafOptions;
using tavrin::Curl;
using namespace std::chrono_literals;

using ostrel_test::OpenCounter;

using ostrel_test::letTheClockTick;
using ostrel_test::oneLine;
using ostrel_test::padded;

namespace {

// Every get is bounded; generous, since valgrind makes a handshake against the system bundle slow.
constexpr long getLimitMs = 60000;

// Members are built in declaration order, so root has to stand above intermediate, whose
// initialiser takes it as its issuer. Moving it below would hand the constructor an object that
// does not exist yet.
struct Authorities {
    CertificateAuthority root{"ostrel test root CA"};
    CertificateAuthority other{"ostrel other CA"};
    CertificateAuthority intermediate{"ostrel test intermediate CA", root};
};

// The static is made at the first call and shared from then on. That matters for matching: a leaf
// issued in one place chains to the root whose PEM is written to a bundle somewhere else only
// because both come from this one set of authorities.
const Authorities& authorities() {
    static const Authorities made;
    return made;
}

// One case needs the same self-signed certificate twice, as what the server presents and as the
// text of the bundle. Keeping a single made object guarantees that the two match, where two
// separate calls to selfSigned() would not have to give the same certificate.
const Certificates& selfSignedOnce() {
    static const Certificates made = CertificateAuthority::selfSigned();
    return made;
}

LeafOptions wrongHost() {
    LeafOptions leaf;
    leaf.dnsNames = {"elsewhere.test"};
    leaf.ipAddresses = {};
    return leaf;
}

// Everything but the expiry keeps its default, so a refusal of this leaf under a trusted root
// comes from its dates and not from its name or chain.
LeafOptions expired() {
    LeafOptions leaf;
    leaf.expired = true;
    return leaf;
}

// The server then presents the leaf without the certificate that signed it, so the chain can be
// completed only from what the client's own bundle holds.
LeafOptions withoutIntermediates() {
    LeafOptions leaf;
    leaf.sendIntermediates = false;
    return leaf;
}

// Rewrites the file where it is: same inode, new contents.
void writeInPlace(const std::string& path, const std::string& contents) {
    // Opening with trunc keeps an existing file's inode and creates the file if it is absent, so
    // the same helper serves for the first write and for later changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // A failed open leaves the stream in a failed state as well, so this check also catches a path
    // that could not be opened.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Puts a new file in its place, as package tools do.
void replaceByRename(const std::string& path, const std::string& contents) {
    // The new contents are completed under a second name in the same directory, which keeps the
    // rename within one file system. The path then switches from the old file to the new one in a
    // single step and ends up with a different inode, unlike after writeInPlace().
    writeInPlace(path + ".new", contents);
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename onto " + path);
    }
}

// A file that cannot be opened gives an empty string and no error, so the callers check with
// access() that the file is readable before they come here.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The options hold a pointer to the certificates, not a copy. The caller must keep them in a named
// object that outlives the use of the options; a temporary passed here would be gone by the end of
// the statement.
CountingServer::Options tlsWith(const Certificates& certificates) {
    CountingServer::Options options;
    options.tls = &certificates;
    return options;
}

// ---------------------------------------------------------------------------------------------------------------
// The verdict table: each server and bundle, the client beside a fresh libcurl handle given the same CA file.

enum class Bundle { pem, empty, missing, directory, noCertificate };

// The server's certificates and the bundle's text are functions rather than values, so building
// the table at program start generates no keys; the work is done when a case runs. For the kinds
// of bundle other than pem the second function is null, and the test does not call it.
struct VerificationCase {
    const char* name;
    std::function<Certificates()> server;
    Bundle bundle;
    std::function<std::string()> pem;  // the bundle's text, for Bundle::pem
    CURLcode expected;
    // Looked at only when the get is expected to fail, so the accepted cases leave it empty.
    const char* mention;  // what curlError must hold; "{bundle}" stands for the bundle's path
};

// GoogleTest finds this overload through the argument's type and prints the case's name in its
// messages, in place of a dump of the struct's bytes.
void PrintTo(const VerificationCase& verification, std::ostream* out) {
    *out << verification.name;
}

// The 8 is the length of "{bundle}". The first occurrence is replaced, so "{bundle}" becomes the
// whole path, while a text without the placeholder, such as "expired", comes back unchanged.
std::string fill(std::string text, const std::string& bundle) {
    const std::size_t at = text.find("{bundle}");
    return at == std::string::npos ? text : text.replace(at, 8, bundle);
}

class Verification : public ::testing::TestWithParam<VerificationCase> {};

// The bundle is laid on disk first, then a fresh libcurl handle gives the reference verdict, and
// one client has to repeat that verdict three times. The last part turns verification off for both
// and expects success in every case.
TEST_P(Verification, SameVerdictAsLibcurlOnEveryGet) {
    const VerificationCase& verification = GetParam();
    ostrel_test::TemporaryDirectory directory;
    std::string bundle = directory.path() + "/bundle.pem";
    switch (verification.bundle) {
    case Bundle::pem: writeInPlace(bundle, verification.pem()); break;
    case Bundle::empty: writeInPlace(bundle, ""); break;
    // Only the path changes here; nothing is created, so the client is pointed at a name that does
    // not exist in a directory that does.
    case Bundle::missing: bundle = directory.path() + "/absent.pem"; break;
    case Bundle::directory:
        bundle = directory.path() + "/ca.d";
        ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
        break;
    case Bundle::noCertificate: writeInPlace(bundle, "no certificate here\n"); break;
    }
    // Kept in a local declared before the server, since the server's options point at it; locals
    // are destroyed in reverse order, so the certificates outlast the server.
    const Certificates certificates = verification.server();
    CountingServer server(tlsWith(certificates));

    ostrel_test::PlainOptions twinOptions;
    twinOptions.caFile = bundle.c_str();
    const ostrel_test::PlainResult twin = ostrel_test::plainGet(server.url("/twin"), twinOptions);
    // This checks the table itself against the libcurl in use. If libcurl's verdict is not the
    // expected one, the test ends here, and the client is not judged by a row that does not hold
    // on this system.
    ASSERT_EQ(twin.code, verification.expected) << "libcurl itself: " << twin.error;

    Curl client;
    client.cainfo(bundle).timeout(getLimitMs);
    // The first get loads the bundle, the later ones may use what the kept handle holds: the verdict is the same.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("get " + std::to_string(round));
        // The twin has already reached this server, and in accepted cases its request was counted,
        // so the count is taken afresh before each get. A refused get must then leave it exactly
        // where it was.
        const std::size_t requestsBefore = server.counts().requests;
        const std::string body = client.get(server.url("/client"));
        EXPECT_EQ(client.curlStatus, twin.code);
        if (twin.code == CURLE_OK) {
            EXPECT_EQ(client.httpStatus, 200);
            // rfind with position 0 is a prefix test. The numbers after the word depend on how
            // many connections the server has already had, the twin's among them, so they are left
            // out of the comparison.
            EXPECT_EQ(body.rfind("connection ", 0), 0u) << body;
            EXPECT_EQ(client.curlError, "");
        } else {
            EXPECT_EQ(body, "");
            EXPECT_EQ(server.counts().requests, requestsBefore) << "a request went over a connection that failed";
            EXPECT_EQ(client.curlError, oneLine(twin.error));
            // Equality with the twin's text would hold for whatever reason libcurl gave. This
            // second check ties the failure to the cause the case is about, for example "expired"
            // or the path of the bundle.
            EXPECT_NE(client.curlError.find(fill(verification.mention, bundle)), std::string::npos) << client.curlError;
        }
    }

    // Verification off accepts every one of these servers, whatever the bundle, as libcurl does.
    twinOptions.verify = false;
    const ostrel_test::PlainResult laxTwin = ostrel_test::plainGet(server.url("/twin"), twinOptions);
    EXPECT_EQ(laxTwin.code, CURLE_OK) << laxTwin.error;
    // A second client, so that nothing the verifying one has loaded or remembered can play a part
    // in the result without verification.
    Curl lax;
    lax.sslverifyoff().cainfo(bundle).timeout(getLimitMs);
    EXPECT_EQ(lax.get(server.url("/lax")).rfind("connection ", 0), 0u);
    EXPECT_EQ(lax.curlStatus, CURLE_OK) << lax.curlError;
    EXPECT_EQ(lax.httpStatus, 200);
}

// Each row's name becomes the last part of a test name, so it must be unique in the table and made
// of letters, digits and underscores, as GoogleTest requires. Several rows differ from a neighbour
// in one respect: the missing intermediate is refused with the root alone in the bundle, and
// accepted once the bundle also holds the intermediate.
const VerificationCase verificationCases[] = {
    {"TrustedChain", [] { return authorities().root.issue(); }, Bundle::pem, [] { return authorities().root.pem(); },
     CURLE_OK, ""},
    {"TrustedRootAmongOthersInTheBundle", [] { return authorities().root.issue(); }, Bundle::pem,
     [] { return authorities().other.pem() + authorities().root.pem(); }, CURLE_OK, ""},
    {"WrongHostName", [] { return authorities().root.issue(wrongHost()); }, Bundle::pem,
     [] { return authorities().root.pem(); }, CURLE_PEER_FAILED_VERIFICATION, "127.0.0.1"},
    {"SelfSigned", [] { return CertificateAuthority::selfSigned(); }, Bundle::pem,
     [] { return authorities().root.pem(); }, CURLE_PEER_FAILED_VERIFICATION, "self"},
    {"SelfSignedAndInTheBundle", [] { return selfSignedOnce(); }, Bundle::pem,
     [] { return selfSignedOnce().serverCertificatePem; }, CURLE_OK, ""},
    {"UnknownCa", [] { return authorities().other.issue(); }, Bundle::pem, [] { return authorities().root.pem(); },
     CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer certificate"},
    {"Expired", [] { return authorities().root.issue(expired()); }, Bundle::pem,
     [] { return authorities().root.pem(); }, CURLE_PEER_FAILED_VERIFICATION, "expired"},
    {"IntermediateSentByTheServer", [] { return authorities().intermediate.issue(); }, Bundle::pem,
     [] { return authorities().root.pem(); }, CURLE_OK, ""},
    {"IntermediateMissing", [] { return authorities().intermediate.issue(withoutIntermediates()); }, Bundle::pem,
     [] { return authorities().root.pem(); }, CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer certificate"},
    {"IntermediateMissingButInTheBundle", [] { return authorities().intermediate.issue(withoutIntermediates()); },
     Bundle::pem, [] { return authorities().root.pem() + authorities().intermediate.pem(); }, CURLE_OK, ""},
    // libcurl lets a trusted intermediate end the chain (X509_V_FLAG_PARTIAL_CHAIN).
    {"IntermediateAloneInTheBundle", [] { return authorities().intermediate.issue(withoutIntermediates()); },
     Bundle::pem, [] { return authorities().intermediate.pem(); }, CURLE_OK, ""},
    {"EmptyBundle", [] { return authorities().root.issue(); }, Bundle::empty, nullptr, CURLE_SSL_CACERT_BADFILE,
     "{bundle}"},
    {"BundleWithoutCertificates", [] { return authorities().root.issue(); }, Bundle::noCertificate, nullptr,
     CURLE_SSL_CACERT_BADFILE, "{bundle}"},
    {"MissingBundle", [] { return authorities().root.issue(); }, Bundle::missing, nullptr, CURLE_SSL_CACERT_BADFILE,
     "{bundle}"},
    {"BundleIsADirectory", [] { return authorities().root.issue(); }, Bundle::directory, nullptr,
     CURLE_SSL_CACERT_BADFILE, "{bundle}"},
};

// The last argument names the instances by case, giving names such as
// Trust/Verification.SameVerdictAsLibcurlOnEveryGet/Expired, so that one case can be picked with a
// filter; without it they would be numbered.
INSTANTIATE_TEST_SUITE_P(Trust, Verification, ::testing::ValuesIn(verificationCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// cainfo(): the caller's own CA instead of the system's bundle.

struct CaFiles {
    // This must remain the first member: the path initialisers below call directory.path(), and
    // members are initialised in the order they are declared. It is also destroyed last.
    ostrel_test::TemporaryDirectory directory;
    std::string testCa = directory.path() + "/test-ca.pem";
    std::string otherCa = directory.path() + "/other-ca.pem";
    std::string both = directory.path() + "/both.pem";
    // The constructor writes the other three files and leaves this one out, so the path stays
    // valid in form but names nothing.
    std::string missing = directory.path() + "/no-such-file.pem";
    CaFiles() {
        writeInPlace(testCa, authorities().root.pem());
        writeInPlace(otherCa, authorities().other.pem());
        // The root that matters comes second, so a reader that stopped after the first certificate
        // in the file would refuse the server.
        writeInPlace(both, authorities().other.pem() + authorities().root.pem());
    }
};

// Made once and shared by the tests that switch between CA files. They only read these files; a
// test that changes a bundle on disk uses a directory of its own, since a change here would leak
// into the others.
const CaFiles& caFiles() {
    static const CaFiles made;
    return made;
}

// Which server the case meets: one whose leaf chains to the root and fits the address, one whose
// leaf chains to it but names another host, or one without TLS.
enum class Served { testCa, wrongHost, plainHttp };

struct CaInfoCase {
    const char* name;
    Served served;
    // Receives a client that has only its time limit set and makes the calls under test, including
    // several in a row where their order is the point of the case.
    std::function<void(Curl&, const CaFiles&)> configure;
    CURLcode expected;
    std::string mention;   // "{missing}" stands for the missing file's path
    // The default lets most rows leave it out. The rows that set it to false expect the get to be
    // turned down before the network is touched, which the test checks through the server's count
    // of connections.
    bool connects = true;  // false: the refusal comes before any connection
};

void PrintTo(const CaInfoCase& caInfo, std::ostream* out) {
    *out << caInfo.name;
}

class CaInfo : public ::testing::TestWithParam<CaInfoCase> {};

// Every case has its own server and client and makes a single get, so the counts can be compared
// with exact numbers. The client is configured by the row before the get, and the CA files are the
// shared ones.
TEST_P(CaInfo, VerifiesAgainstTheGivenFile) {
    const CaInfoCase& caInfo = GetParam();
    const Certificates certificates = caInfo.served == Served::wrongHost ? authorities().root.issue(wrongHost())
                                                                         : authorities().root.issue();
    CountingServer::Options options;
    // A null pointer makes the server speak plain HTTP. The certificates are issued in that case
    // too but not handed over.
    options.tls = caInfo.served == Served::plainHttp ? nullptr : &certificates;
    CountingServer server(options);

    Curl client;
    client.timeout(getLimitMs);
    caInfo.configure(client, caFiles());
    const std::string body = client.get(server.url("/ca"));
    EXPECT_EQ(client.curlStatus, caInfo.expected) << client.curlError;
    if (caInfo.expected == CURLE_OK) {
        // The server is new and this is its first get, so both numbers are known and the whole
        // body can be compared, where the verdict table can compare only the beginning.
        EXPECT_EQ(body, "connection 1 request 1");
        EXPECT_EQ(client.curlError, "");
        return;
    }
    EXPECT_EQ(body, "");
    EXPECT_EQ(server.counts().requests, 0u) << "nothing may be sent";
    // A failed handshake needs a connection, so zero connections is demanded only of the refusals
    // made by cainfo(). For the others, the check that no request arrived has to be enough.
    if (!caInfo.connects) {
        EXPECT_EQ(server.counts().connections, 0u);
    }
    std::string mention = caInfo.mention;
    // The path is known only at run time, when caFiles() has made its directory, so the table
    // carries a placeholder. The 9 below is the length of "{missing}".
    if (const std::size_t at = mention.find("{missing}"); at != std::string::npos) {
        mention.replace(at, 9, caFiles().missing);
    }
    EXPECT_NE(client.curlError.find(mention), std::string::npos) << client.curlError;
}

// Gives the message the client is expected to report; refusal("LF") ends up as "cainfo() refused a
// path holding LF; cainfo() with a valid path lifts it". It runs while the table is being built,
// before main(), and so uses nothing but its argument.
std::string refusal(const char* byte) {
    return std::string("cainfo() refused a path holding ") + byte + "; cainfo() with a valid path lifts it";
}

// The lambdas take the client and the files as arguments, so the table can be built before the
// files exist. The row for NUL builds its byte as std::string(1, '\0'), because appending the
// literal "\0" would stop at the terminator and add nothing; the "x" after it puts the NUL inside
// the path rather than at its end.
const CaInfoCase caInfoCases[] = {
    {"SystemBundleRefusesTheTestCa", Served::testCa, [](Curl&, const CaFiles&) {}, CURLE_PEER_FAILED_VERIFICATION,
     "unable to get local issuer certificate"},
    {"TestCaAccepted", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa); }, CURLE_OK, ""},
    {"BundleHoldingTheTestCaAccepted", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.both); }, CURLE_OK,
     ""},
    {"AnotherCaRefused", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.otherCa); },
     CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer certificate"},
    {"WrongHostRefusedWithTheRightCa", Served::wrongHost, [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa); },
     CURLE_PEER_FAILED_VERIFICATION, "'127.0.0.1'"},
    {"EmptyPathReturnsToTheSystemBundle", Served::testCa,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa).cainfo(""); }, CURLE_PEER_FAILED_VERIFICATION,
     "unable to get local issuer certificate"},
    {"LaterPathWins", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.otherCa).cainfo(f.testCa); }, CURLE_OK,
     ""},
    {"MissingFile", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.missing); }, CURLE_SSL_CACERT_BADFILE,
     "{missing}"},
    {"MissingFileIsNoMatterOverPlainHttp", Served::plainHttp, [](Curl& c, const CaFiles& f) { c.cainfo(f.missing); },
     CURLE_OK, ""},
    {"VerificationOffNeedsNoFile", Served::wrongHost,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.missing).sslverifyoff(); }, CURLE_OK, ""},
    {"PathHoldingCr", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + "\r"); },
     CURLE_BAD_FUNCTION_ARGUMENT, refusal("CR"), false},
    {"PathHoldingLf", Served::testCa, [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + "\n"); },
     CURLE_BAD_FUNCTION_ARGUMENT, refusal("LF"), false},
    {"PathHoldingNul", Served::testCa,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + std::string(1, '\0') + "x"); }, CURLE_BAD_FUNCTION_ARGUMENT,
     refusal("NUL"), false},
    // The refusal stays until a valid path, rather than leaving the earlier path in force.
    {"RefusedPathAfterAValidOne", Served::testCa,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa).cainfo(f.testCa + "\n"); }, CURLE_BAD_FUNCTION_ARGUMENT,
     refusal("LF"), false},
    {"RefusalAppliesOverPlainHttpToo", Served::plainHttp, [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + "\n"); },
     CURLE_BAD_FUNCTION_ARGUMENT, refusal("LF"), false},
    {"ValidPathLiftsTheRefusal", Served::testCa,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + "\n").cainfo(f.testCa); }, CURLE_OK, ""},
    {"EmptyPathLiftsTheRefusal", Served::testCa,
     [](Curl& c, const CaFiles& f) { c.cainfo(f.testCa + "\n").cainfo(""); }, CURLE_PEER_FAILED_VERIFICATION,
     "unable to get local issuer certificate"},
};

INSTANTIATE_TEST_SUITE_P(Trust, CaInfo, ::testing::ValuesIn(caInfoCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A refused path is lifted by a valid one on the same client, and the client then verifies as asked.
TEST(CaInfoOnOneClient, EachGetFollowsTheCurrentSetting) {
    const Certificates certificates = authorities().root.issue();
    CountingServer server(tlsWith(certificates));
    // The same client goes through all the steps, so each get starts with whatever the earlier
    // settings left behind, which the single-get cases above cannot show.
    Curl client;
    client.timeout(getLimitMs);
    struct Step {
        std::function<void(Curl&)> change;
        CURLcode expected;
    };
    const CaFiles& files = caFiles();
    // The order is chosen so that leftovers would show. The other CA comes right after the test
    // CA: if the store loaded for the first were still used, the second get would succeed. In the
    // same way, successes after a missing file, a refused path and an untrusted CA show that a
    // failure does not stick.
    const Step steps[] = {
        {[&](Curl& c) { c.cainfo(files.testCa); }, CURLE_OK},
        {[&](Curl& c) { c.cainfo(files.otherCa); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cainfo(files.missing); }, CURLE_SSL_CACERT_BADFILE},
        {[&](Curl& c) { c.cainfo(files.both); }, CURLE_OK},
        {[&](Curl& c) { c.cainfo(files.testCa + "\n"); }, CURLE_BAD_FUNCTION_ARGUMENT},
        {[&](Curl& c) { c.cainfo(files.testCa); }, CURLE_OK},
        {[&](Curl& c) { c.cainfo(""); }, CURLE_PEER_FAILED_VERIFICATION},
        {[&](Curl& c) { c.cainfo(files.testCa); }, CURLE_OK},
    };
    int number = 0;
    for (const Step& step : steps) {
        // The number is raised before it is printed, so the steps count from 1 in the trace.
        SCOPED_TRACE("step " + std::to_string(++number));
        step.change(client);
        client.get(server.url());
        EXPECT_EQ(client.curlStatus, step.expected) << client.curlError;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// A bundle changed on disk is honoured at the next get, on a client that keeps its handle between gets.

TEST(BundleChange, OwnCaFileChangesAreSeenAtTheNextGet) {
    const Certificates certificates = authorities().root.issue();
    CountingServer server(tlsWith(certificates));
    ostrel_test::TemporaryDirectory directory;
    const std::string bundle = directory.path() + "/bundle.pem";
    const std::string& root = authorities().root.pem();
    const std::string& other = authorities().other.pem();
    // Both PEM texts are padded to this one length, so swapping them leaves the file's size as it
    // was. Taking the longer of the two plus 64 leaves room to pad either: with texts of 1200 and
    // 1250 bytes, for instance, both files would have 1314.
    const std::size_t size = std::max(root.size(), other.size()) + 64;

    struct Step {
        const char* what;
        std::function<void()> change;
        CURLcode expected;
    };
    // Each step starts from the file the previous one left, so the order is part of the test. The
    // changes cover the ways a file can differ: times only, size, another inode, absence and
    // emptiness. Emptying the file and writing the root again brings back the contents and size of
    // an earlier successful load, so remembering that size alone would not reveal what happened in
    // between.
    const Step steps[] = {
        {"the test root", [&] { writeInPlace(bundle, padded(root, size)); }, CURLE_OK},
        {"the root taken out, in place, size unchanged", [&] { writeInPlace(bundle, padded(other, size)); },
         CURLE_PEER_FAILED_VERIFICATION},
        {"the root added beside the other, in place", [&] { writeInPlace(bundle, other + root); }, CURLE_OK},
        {"replaced by a file without the root", [&] { replaceByRename(bundle, other); },
         CURLE_PEER_FAILED_VERIFICATION},
        {"replaced by a file with the root", [&] { replaceByRename(bundle, root); }, CURLE_OK},
        {"removed", [&] { ::unlink(bundle.c_str()); }, CURLE_SSL_CACERT_BADFILE},
        {"made again with the root", [&] { writeInPlace(bundle, root); }, CURLE_OK},
        {"emptied", [&] { writeInPlace(bundle, ""); }, CURLE_SSL_CACERT_BADFILE},
        {"the root again, same size as before it was emptied", [&] { writeInPlace(bundle, root); }, CURLE_OK},
    };

    // Default options, without certificates, so gets to this server involve no CA file at all.
    CountingServer cleartext;
    Curl client;
    client.cainfo(bundle).timeout(getLimitMs);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The wait has to come before the change. File times advance in steps of the kernel's
        // clock, so a rewrite within the same step as the previous one could carry the very times
        // already seen, and with an unchanged size nothing would set the two apart.
        letTheClockTick();
        step.change();
        // A get that reads no CA file, between the change and the next get over TLS, must not hide the change.
        client.get(cleartext.url("/cleartext"));
        EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
        ostrel_test::PlainOptions twinOptions;
        twinOptions.caFile = bundle.c_str();
        // A fresh handle reads the file as it is now, which confirms that the change itself
        // worked, including the steps whose return value is not looked at, such as the unlink.
        ASSERT_EQ(ostrel_test::plainGet(server.url("/twin"), twinOptions).code, step.expected) << "libcurl itself";
        // The first get has to notice the change; the second runs on what the first left in the
        // handle, so it would catch a verdict that was right once and then fell back.
        for (int round = 1; round <= 2; ++round) {
            client.get(server.url("/client"));
            EXPECT_EQ(client.curlStatus, step.expected) << "get " << round << ": " << client.curlError;
        }
    }
}

// cp -p and rsync -t carry a file's modification time over with its contents: a bundle rewritten in place at the
// same size and given its old times back differs from what was loaded in its change time alone.
TEST(BundleChange, SameSizeRewriteWithItsOldTimesPutBackIsSeenAtTheNextGet) {
    const Certificates certificates = authorities().root.issue();
    CountingServer server(tlsWith(certificates));
    ostrel_test::TemporaryDirectory directory;
    const std::string bundle = directory.path() + "/bundle.pem";
    const std::string& root = authorities().root.pem();
    const std::string& other = authorities().other.pem();
    const std::size_t size = std::max(root.size(), other.size()) + 64;
    writeInPlace(bundle, padded(root, size));

    Curl client;
    client.cainfo(bundle).timeout(getLimitMs);
    // This get must succeed before anything is changed: it makes the client load the root, and
    // without a loaded bundle there would be nothing that could go stale in the steps below.
    client.get(server.url());
    ASSERT_EQ(client.curlStatus, CURLE_OK) << client.curlError;

    struct Step {
        const char* what;
        // A reference to one of the two strings above, which outlive the steps; the padding to the
        // common size is done when the step runs.
        const std::string& pem;
        CURLcode expected;
    };
    const Step steps[] = {
        {"the root swapped for the other CA", other, CURLE_PEER_FAILED_VERIFICATION},
        {"the root put back", root, CURLE_OK},
    };
    // timespec has no comparison of its own. Both fields are compared, since two writes within a
    // second differ in the nanoseconds alone.
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew in every step, so the comparison is with the file as the previous step left
        // it and as the client last loaded it.
        struct stat before {};
        ASSERT_EQ(::stat(bundle.c_str(), &before), 0);
        letTheClockTick();
        writeInPlace(bundle, padded(step.pem, size));
        // utimensat takes the access time first and the modification time second. It cannot set
        // the change time: the kernel moves that to the present, both for the write and for this
        // very call, which is why it is the one trace left.
        const timespec oldTimes[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), oldTimes, 0), 0) << std::strerror(errno);
        struct stat after {};
        ASSERT_EQ(::stat(bundle.c_str(), &after), 0);
        // These checks establish the situation the test claims: same inode, same size, same
        // modification time, and a different change time. If one of them did not hold, the client
        // might notice the change by an easier sign, or have no sign to go by, and its verdict
        // would prove nothing.
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_TRUE(same(after.st_mtim, before.st_mtim));
        ASSERT_FALSE(same(after.st_ctim, before.st_ctim))
            << "the change time stood still: nothing tells the files apart";

        ostrel_test::PlainOptions twinOptions;
        twinOptions.caFile = bundle.c_str();
        ASSERT_EQ(ostrel_test::plainGet(server.url("/twin"), twinOptions).code, step.expected) << "libcurl itself";
        for (int round = 1; round <= 2; ++round) {
            client.get(server.url("/client"));
            EXPECT_EQ(client.curlStatus, step.expected) << "get " << round << ": " << client.curlError;
        }
    }
}

// The scheme's case is the caller's to choose: HTTPS:// is a get over TLS like https://, so a bundle change is seen
// at the next get, and the receive buffer is the one HTTP/2 needs for a large header block (with libcurl's default
// buffer such a get stalls until its time limit).
TEST(BundleChange, HttpsInAnyCaseSeesTheChangeAtTheNextGet) {
    const Certificates certificates = authorities().root.issue();
    H2Server::Options options;
    options.tls = &certificates;
    // A thousand fields make the header block large, so one test covers both things that depend on
    // recognising the scheme: the check of the bundle and the size of the receive buffer.
    options.headers = ostrel_test::numberedFields(1000);
    options.body = "done";
    H2Server server(options);
    const std::string& root = authorities().root.pem();
    const std::string& other = authorities().other.pem();
    const std::size_t size = std::max(root.size(), other.size()) + 64;

    // The server is shared by the three spellings, while the directory, the bundle and the client
    // are made anew for each, so no spelling profits from what an earlier one loaded.
    for (const std::string scheme : {"HTTPS", "HtTpS", "https"}) {
        SCOPED_TRACE(scheme);
        ostrel_test::TemporaryDirectory directory;
        const std::string bundle = directory.path() + "/bundle.pem";
        const std::string url = scheme + server.url().substr(std::string("https").size());
        struct Step {
            const char* what;
            std::function<void()> change;
            CURLcode expected;
        };
        const Step steps[] = {
            {"the test root", [&] { writeInPlace(bundle, padded(root, size)); }, CURLE_OK},
            {"the root taken out, in place", [&] { writeInPlace(bundle, padded(other, size)); },
             CURLE_PEER_FAILED_VERIFICATION},
            {"the root put back, in place", [&] { writeInPlace(bundle, padded(root, size)); }, CURLE_OK},
        };
        Curl client;
        client.cainfo(bundle).timeout(getLimitMs);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            letTheClockTick();
            step.change();
            const std::string body = client.get(url);
            // A wrong verdict or a stall is reported once, not at the time limit of every later get.
            ASSERT_EQ(client.curlStatus, step.expected) << client.curlError;
            // The body also shows that the response was read to its end past the large headers; a
            // refused get has to return an empty string.
            EXPECT_EQ(body, step.expected == CURLE_OK ? "done" : "");
        }
    }
}

// The system's bundle, changed under a running client: a private mount namespace lays a bundle of our own over
// libcurl's default CA file, so the client reads it exactly where a caller's program would.
TEST(BundleChange, SystemBundleChangesAreSeenAtTheNextGet) {
    const std::string systemFile = ostrel_test::defaultCaFile();
    // Without a readable default file there is nothing to lay a copy over, so the test is skipped
    // rather than failed.
    if (systemFile.empty() || ::access(systemFile.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "libcurl names no readable default CA file";
    }
    const Certificates certificates = authorities().root.issue();
    ostrel_test::TemporaryDirectory directory;
    const std::string systemCopy = readFile(systemFile);
    const std::string withRoot = directory.path() + "/with-root.pem";
    const std::string withoutRoot = directory.path() + "/without-root.pem";
    // Both files are prepared from the real bundle before any mount is made. They differ in the
    // test root alone, so the verdict on the test server turns on that one certificate.
    writeInPlace(withRoot, systemCopy + authorities().root.pem());
    writeInPlace(withoutRoot, systemCopy);

    // The work is done in a child with its own view of the mounts, so it reports in text and the
    // assertions are made on that text out here. An empty result means that the namespace could
    // not be had, which is different from a child that ran and reported a failed mount.
    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        CountingServer server(tlsWith(certificates));
        Curl client;
        client.timeout(getLimitMs);
        std::string steps;
        // Adds one entry to the report for each get, the step's name and the numeric status, for
        // instance "system=60 " for a certificate that was refused. The space at the end is part
        // of the format and is expected in the comparison below.
        const auto get = [&](const char* name) {
            client.get(server.url());
            steps += std::string(name) + "=" + std::to_string(client.curlStatus) + " ";
        };
        get("system");
        // The path stays the same but now leads to another file. The client has already used the
        // system's bundle under this name, so it has to notice that a different file stands there.
        if (!ostrel_test::bindMount(withRoot, systemFile)) {
            return "cannot bind-mount over " + systemFile + ": " + std::strerror(errno);
        }
        get("root-added");
        get("root-added");
        // Taking the mount away uncovers the original file, which was not modified, so the client
        // must return to a bundle whose contents and times it has met before.
        ostrel_test::unmount(systemFile);
        get("root-gone");
        letTheClockTick();
        ostrel_test::bindMount(withRoot, systemFile);
        get("root-back");
        letTheClockTick();
        // The contents equal the system's bundle, but the file is another one, laid over the mount
        // that held the root. The certificate has to be refused again.
        ostrel_test::bindMount(withoutRoot, systemFile);
        get("copy-without-root");
        return steps;
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    const std::string ok = std::to_string(CURLE_OK);
    const std::string refused = std::to_string(CURLE_PEER_FAILED_VERIFICATION);
    // With the numeric values of the two codes, the whole report reads "system=60 root-added=0
    // root-added=0 root-gone=60 root-back=0 copy-without-root=60 ". Comparing it in one piece
    // shows the complete sequence when a step goes wrong.
    EXPECT_EQ(*report, "system=" + refused + " root-added=" + ok + " root-added=" + ok + " root-gone=" + refused +
                           " root-back=" + ok + " copy-without-root=" + refused + " ");
}

// ---------------------------------------------------------------------------------------------------------------
// The system's trust, as a caller's program meets it: a private mount namespace lays our files over libcurl's
// default CA file or directory, and one client (its kept handle) meets each server in turn.

struct SystemRow {
    const char* name;
    // Held by value, so the certificates live as long as the rows; the server made for a row
    // points into it.
    Certificates certificates;
    CURLcode expected;
};

TEST(SystemTrust, VerdictsMatchLibcurlsWithTheSystemBundle) {
    const std::string systemFile = ostrel_test::defaultCaFile();
    if (systemFile.empty() || ::access(systemFile.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "libcurl names no readable default CA file";
    }
    const Authorities& made = authorities();
    // Issued before the child starts, so that the server there and the expected text built
    // afterwards go by the same rows. The order mixes accepted and refused servers, so the single
    // client has to judge them correctly in both directions.
    const SystemRow rows[] = {
        {"trusted-chain", made.root.issue(), CURLE_OK},
        {"wrong-host", made.root.issue(wrongHost()), CURLE_PEER_FAILED_VERIFICATION},
        {"expired", made.root.issue(expired()), CURLE_PEER_FAILED_VERIFICATION},
        {"self-signed", CertificateAuthority::selfSigned(), CURLE_PEER_FAILED_VERIFICATION},
        {"unknown-ca", made.other.issue(), CURLE_PEER_FAILED_VERIFICATION},
        {"intermediate-sent", made.intermediate.issue(), CURLE_OK},
        {"intermediate-missing", made.intermediate.issue(withoutIntermediates()), CURLE_PEER_FAILED_VERIFICATION},
    };
    ostrel_test::TemporaryDirectory directory;
    const std::string withRoot = directory.path() + "/with-root.pem";
    // The root is appended to the real bundle, not put in its place, so the client works with a
    // file like the one it would find in normal use plus one CA.
    writeInPlace(withRoot, readFile(systemFile) + made.root.pem());

    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(withRoot, systemFile)) {
            return std::string("cannot bind-mount: ") + std::strerror(errno);
        }
        // Declared outside the loop on purpose: whatever it keeps from one server is still there
        // when it meets the next.
        Curl client;
        client.timeout(getLimitMs);
        std::string lines;
        for (const SystemRow& row : rows) {
            // A new server for each row, since the certificates are fixed when it is made.
            CountingServer server(tlsWith(row.certificates));
            lines += row.name;
            for (int round = 0; round < 2; ++round) {
                client.get(server.url());
                lines += " " + std::to_string(client.curlStatus);
            }
            // Completes a line such as "trusted-chain 0 0 libcurl 0": two gets by the client, then
            // one by a fresh libcurl handle that uses the system's trust as well.
            lines += " libcurl " + std::to_string(ostrel_test::plainGet(server.url()).code) + "\n";
        }
        return lines;
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    std::string expected;
    // Builds the same lines from the table, with one code expected in all three places. A single
    // comparison then covers every row, and the difference printed shows which ones are off.
    for (const SystemRow& row : rows) {
        const std::string code = std::to_string(row.expected);
        expected += std::string(row.name) + " " + code + " " + code + " libcurl " + code + "\n";
    }
    EXPECT_EQ(*report, expected);
}

// A CA installed the c_rehash way: a hashed file in the system's CA directory, without a line in the bundle.
// A private mount namespace lays a directory of our own (the bundle as it is, plus that file) over libcurl's
// default CA directory; run(server, otherCaFile) returns what the child saw.
std::optional<std::string> withCaOnlyInTheCaDirectory(
    const std::function<std::string(const CountingServer&, const std::string&)>& run) {
    const std::string systemFile = ostrel_test::defaultCaFile();
    const std::string caDirectory = ostrel_test::defaultCaPath();
    struct stat status {};
    // The first of two ways to return nothing: no CA directory to cover. The other is a private
    // namespace that cannot be had. Callers skip in both cases and do not tell them apart.
    if (caDirectory.empty() || ::stat(caDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    const Certificates certificates = authorities().root.issue();
    ostrel_test::TemporaryDirectory directory;
    const std::string replacement = directory.path() + "/certs";
    if (::mkdir(replacement.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + replacement);
    }
    // OpenSSL looks for a CA in such a directory by a file name made of the hash of its subject
    // and a number that tells apart subjects with the same hash; ".0" is the first. Under another
    // name the certificate would not be found.
    writeInPlace(replacement + "/" + ostrel_test::subjectHash(authorities().root.pem()) + ".0",
                 authorities().root.pem());
    const std::string prefix = caDirectory + "/";
    // The mount hides the real directory, so a bundle that lives inside it would disappear along
    // with it and has to be copied. With /etc/ssl/certs as the directory,
    // /etc/ssl/certs/ca-certificates.crt is copied as ca-certificates.crt. The slash at the end of
    // the prefix keeps a sibling such as /etc/ssl/certs-old from matching.
    if (!systemFile.empty() && systemFile.rfind(prefix, 0) == 0 && ::access(systemFile.c_str(), R_OK) == 0) {
        writeInPlace(replacement + "/" + systemFile.substr(prefix.size()), readFile(systemFile));
    }
    // Written beside the replacement directory, not in it, so this CA is trusted only by a client
    // that is given the path.
    const std::string otherCa = directory.path() + "/other.pem";
    writeInPlace(otherCa, authorities().other.pem());
    // The certificates and the temporary directory are locals of this function, so they are still
    // there while run() works in the child.
    return ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(replacement, caDirectory)) {
            return std::string("cannot bind-mount: ") + std::strerror(errno);
        }
        CountingServer server(tlsWith(certificates));
        return run(server, otherCa);
    });
}

// libcurl trusts such a CA, so the client does too, on every get.
TEST(SystemTrust, CaDirectoryIsHonouredAsLibcurlHonoursIt) {
    const auto report = withCaOnlyInTheCaDirectory([](const CountingServer& server, const std::string&) {
        // libcurl's own verdict goes into the report first. If it did not accept the CA from the
        // directory, the report would show that the setup and not the client is at fault.
        std::string result = "libcurl=" + std::to_string(ostrel_test::plainGet(server.url()).code);
        Curl system;
        system.timeout(getLimitMs).get(server.url());
        result += " client=" + std::to_string(system.curlStatus);
        system.get(server.url());
        return result + "," + std::to_string(system.curlStatus);
    });
    if (!report) {
        GTEST_SKIP() << "no default CA directory, or no private mount namespace here";
    }
    // Zero is CURLE_OK. The two numbers after "client=" are two gets on one client, the second of
    // them with whatever the first one loaded.
    EXPECT_EQ(*report, "libcurl=0 client=0,0");
}

// A client given its own CA file trusts that file alone: the system's CA directory no more than its bundle.
TEST(SystemTrust, OwnCaFileReplacesTheCaDirectoryToo) {
    const auto report = withCaOnlyInTheCaDirectory([](const CountingServer& server, const std::string& otherCa) {
        Curl own;
        // The file given holds the other CA, which did not sign the server's certificate. The CA
        // that did is to be found only in the mounted directory, so an accepted get would mean
        // that the directory was still being consulted.
        own.cainfo(otherCa).timeout(getLimitMs).get(server.url());
        std::string result = "own-ca-file=" + std::to_string(own.curlStatus);
        own.get(server.url());
        return result + "," + std::to_string(own.curlStatus);
    });
    if (!report) {
        GTEST_SKIP() << "no default CA directory, or no private mount namespace here";
    }
    const std::string refused = std::to_string(CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(*report, "own-ca-file=" + refused + "," + refused);
}

// ---------------------------------------------------------------------------------------------------------------
// Which trust path ran: how often the bundle file is opened over a client's gets.

// The system bundle is cached too where libcurl has no CA directory beside it, or where the library can add that
// directory back itself (built with OpenSSL); otherwise libcurl loads both at every get.
bool systemBundleCached() {
#if defined(OSTREL_TEST_LIBRARY_WITHOUT_OPENSSL)
    const bool addsDirectoryBack = false;
#else
    const bool addsDirectoryBack = true;
#endif
    // Two conditions have to hold. Without a CA cache in libcurl the answer is false whatever else
    // is true. With one, a system that has a CA directory gets a cached bundle only if the library
    // can add the directory back, while a system without such a directory needs no help.
    return ostrel_test::caCacheAvailable() && (addsDirectoryBack || ostrel_test::defaultCaPath().empty());
}

// Text for the log alone; the assertions go by caCacheAvailable() itself.
std::string trustPath() {
    return ostrel_test::caCacheAvailable()
               ? "cached: libcurl keeps the parsed CA file on the client's handle, read once per client"
               : "fallback: this libcurl has no CA cache for its TLS backend, the CA file is read at every get";
}

TEST(TrustPath, OwnCaFileIsReadOncePerClientWhereLibcurlCachesIt) {
    const bool cached = ostrel_test::caCacheAvailable();
    std::cout << "[ trust    ] " << ostrel_test::libcurlDescription() << ": " << trustPath() << std::endl;
    // Recorded in GoogleTest's report as well as printed, so that the result file of a run tells
    // which of the two expectations was tested.
    RecordProperty("trust_path", cached ? "cached" : "fallback");

    const Certificates certificates = authorities().root.issue();
    CountingServer server(tlsWith(certificates));
    ostrel_test::TemporaryDirectory directory;
    const std::string bundle = directory.path() + "/bundle.pem";
    writeInPlace(bundle, authorities().root.pem());
    // Made after the bundle has been written, so that writing it is not counted.
    OpenCounter opens(bundle);

    // libcurl alone reads it for every transfer: the watch sees each read.
    ostrel_test::PlainOptions twinOptions;
    twinOptions.caFile = bundle.c_str();
    std::size_t twinOpens = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ostrel_test::plainGet(server.url(), twinOptions).code, CURLE_OK);
        twinOpens += opens.take();
    }
    // Three transfers have to show three opens before the counter is relied on. Otherwise a
    // counter that saw nothing would make a low count from the client look like good caching.
    ASSERT_EQ(twinOpens, 3u) << "the watch does not see libcurl read the file";

    // Runs some gets on a client and adds up the opens seen after each. Every get must succeed,
    // since a low count from gets that failed would mean nothing.
    const auto gets = [&](Curl& client, int count) {
        std::size_t seen = 0;
        for (int round = 0; round < count; ++round) {
            client.get(server.url());
            EXPECT_EQ(client.curlStatus, CURLE_OK) << client.curlError;
            seen += opens.take();
        }
        return seen;
    };
    Curl client;
    client.cainfo(bundle).timeout(getLimitMs);
    EXPECT_EQ(gets(client, 4), cached ? 1u : 4u) << "four gets, keep-alive off";
    // The server has seen three handshakes from the twin and four from the client, seven in all.
    // So the single read comes from the kept CA file and not from a connection that was used
    // again.
    EXPECT_EQ(server.counts().handshakes, 3u + 4u) << "each get still makes its own handshake";

    letTheClockTick();
    writeInPlace(bundle, authorities().root.pem() + "\n");  // changed on disk: read again, once
    // Taking the count also clears it. Left in, the open made by the write would add one, and the
    // cached case would show 2 where 1 is expected.
    opens.take();                                           // our own write
    EXPECT_EQ(gets(client, 3), cached ? 1u : 3u) << "three gets after the file changed";

    // What was loaded belongs to a client, not to the process: a second one on the same unchanged
    // file still has to read it once.
    Curl second;
    second.cainfo(bundle).timeout(getLimitMs);
    EXPECT_EQ(gets(second, 2), cached ? 1u : 2u) << "another client reads it for itself";

    // The file has not changed since the old client last read it, so the moved one should need no
    // read at all. The old client is not used after this.
    Curl moved(std::move(client));
    EXPECT_EQ(gets(moved, 2), cached ? 0u : 2u) << "a moved client keeps what it had loaded";

    Curl kept;
    kept.cainfo(bundle).keepalive().timeout(getLimitMs);
    // The count is 1 with and without the cache, because the file is needed for a handshake and
    // only the first of these gets makes one.
    EXPECT_EQ(gets(kept, 3), 1u) << "keep-alive: one connection, one handshake, one read";

    // Verification off: libcurl 7.88 reads no bundle then, 7.74 reads it all the same.
    twinOptions.verify = false;
    // What libcurl does here depends on its version, so it is measured and not assumed.
    std::size_t laxTwinOpens = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ostrel_test::plainGet(server.url(), twinOptions).code, CURLE_OK);
        laxTwinOpens += opens.take();
    }
    Curl lax;
    lax.cainfo(bundle).sslverifyoff().timeout(getLimitMs);
    // The limit follows from the measurement. If libcurl alone read nothing, the client must not
    // read either; if it read the file twice, a client with the cache reads it once and one
    // without reads it twice.
    EXPECT_EQ(gets(lax, 2), cached ? std::min<std::size_t>(laxTwinOpens, 1) : laxTwinOpens)
        << "verification off; libcurl alone read the file " << laxTwinOpens << " times in two transfers";
}

TEST(TrustPath, SystemBundleIsReadOncePerClientWhereLibcurlCachesIt) {
    const std::string systemFile = ostrel_test::defaultCaFile();
    if (systemFile.empty() || ::access(systemFile.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "libcurl names no readable default CA file";
    }
    const bool cached = systemBundleCached();
    std::cout << "[ trust    ] system bundle " << systemFile << ": "
              << (cached ? "cached, read once per client" : "read at every get") << std::endl;
    const Certificates certificates = authorities().root.issue();
    ostrel_test::TemporaryDirectory directory;
    const std::string withRoot = directory.path() + "/with-root.pem";
    writeInPlace(withRoot, readFile(systemFile) + authorities().root.pem());

    // Only this child sees the copy at the system path, so only its reads are counted.
    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(withRoot, systemFile)) {
            return std::string("cannot bind-mount: ") + std::strerror(errno);
        }
        CountingServer server(tlsWith(certificates));
        // Has to come after the mount: an inotify watch is attached to the file the path leads to
        // at that moment, so an earlier one would watch the original bundle and miss every read of
        // the copy.
        OpenCounter opens(systemFile);
        Curl client;
        client.timeout(getLimitMs);
        std::size_t clientOpens = 0;
        for (int round = 0; round < 4; ++round) {
            client.get(server.url());
            if (client.curlStatus != CURLE_OK) {
                // A failed get ends the run with its error as the report. That text cannot equal
                // the expected counts, so the comparison at the end fails and shows the reason.
                return "get failed: " + client.curlError;
            }
            clientOpens += opens.take();
        }
        // Two transfers by fresh handles, counted by the same watch, serve as the control: they
        // must show two opens, which proves that reads at the system path are seen.
        std::size_t twinOpens = 0;
        for (int round = 0; round < 2; ++round) {
            ostrel_test::plainGet(server.url());
            twinOpens += opens.take();
        }
        return "client=" + std::to_string(clientOpens) + " libcurl=" + std::to_string(twinOpens);
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    // The complete text is either "client=1 libcurl=2" or "client=4 libcurl=2": one read over four
    // gets where the bundle is cached, one read for each get where it is not.
    EXPECT_EQ(*report, std::string("client=") + (cached ? "1" : "4") + " libcurl=2");
}

}  // namespace
