// SPDX-License-Identifier: MIT
// What a client's history must not change: its verdict after the system's CA directory or its own trust setting
// changed between gets, beside a fresh client's and libcurl's for the same setting; curlError with secrets and
// control bytes planted where libcurl quotes them; and cainfo() naming something that is no regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.h"
#include "ostrel.h"
#include "plain_libcurl.h"
#include "private_mounts.h"
#include "processes.h"
#include "scripted_server.h"
#include "time_limits.h"
#include "trust_text.h"

using ostrel_test::CertificateAuthority;
using ostrel_test::Certificates;
using ostrel_test::CountingServer;
using tavrin::Curl;
using namespace std::chrono_literals;

using ostrel_test::letTheClockTick;
using ostrel_test::oneLine;
using ostrel_test::padded;

namespace {

// Writes the file where it is (same inode when it exists), or makes it.
void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Puts a new file in its place, as package tools do.
void replaceByRename(const std::string& path, const std::string& contents) {
    writeFile(path + ".new", contents);
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename onto " + path);
    }
}

// New contents of the same size in the same inode, its times put back: only the contents tell of the change.
void rewriteUnnoticed(const std::string& path, const std::string& contents) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || static_cast<std::size_t>(before.st_size) != contents.size()) {
        throw std::runtime_error("no file of " + std::to_string(contents.size()) + " bytes at " + path);
    }
    writeFile(path, contents);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after {};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &after) != 0 ||
        after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        throw std::runtime_error("cannot rewrite " + path + " unnoticed");
    }
}

CountingServer::Options tlsWith(const Certificates& certificates) {
    CountingServer::Options options;
    options.tls = &certificates;
    return options;
}

// ---------------------------------------------------------------------------------------------------------------
// Trust sequences. A private mount namespace lays a CA directory of our own over the system's, the system bundle
// in it replaced by one holding a single CA; one client then follows a list of steps (a trust setting, a change in
// the directory, a get), and after every get its verdict must be the one a fresh client and plain libcurl give
// with the same setting at that moment.

struct HistoryAuthorities {
    CertificateAuthority bundle{"ostrel history bundle CA"};
    CertificateAuthority directory{"ostrel history directory CA"};
    CertificateAuthority directoryRekeyed{"ostrel history directory CA"};  // the same name, another key
    CertificateAuthority intermediate{"ostrel history intermediate CA", bundle};
    CertificateAuthority intermediateRekeyed{"ostrel history intermediate CA", bundle};
    Certificates selfSigned = CertificateAuthority::selfSigned();
    Certificates selfSignedOther = CertificateAuthority::selfSigned();  // the same name too
};

const HistoryAuthorities& historyAuthorities() {
    static const HistoryAuthorities made;
    return made;
}

// The servers a get may ask, each named for where its issuer is to be found.
enum class Server { directoryCa, bundleCa, intermediateInDirectory, selfSignedInDirectory };
// What may be put in the CA directory, under the hashed name OpenSSL looks it up by (the name of both of a pair
// that share a subject).
enum class Entry { directoryCa, directoryCaRekeyed, intermediate, intermediateRekeyed, selfSigned, selfSignedOther };
// The client's trust setting: cainfo(""), cainfo(<the system bundle's own path>), cainfo(<a file of our own
// holding the directory CA>).
enum class Setting { system, bundlePath, ownFile };

const char* nameOf(Server server) {
    switch (server) {
    case Server::directoryCa: return "directory-ca-server";
    case Server::bundleCa: return "bundle-ca-server";
    case Server::intermediateInDirectory: return "intermediate-in-directory-server";
    case Server::selfSignedInDirectory: return "self-signed-server";
    }
    return "?";
}

const char* nameOf(Setting setting) {
    switch (setting) {
    case Setting::system: return "system trust";
    case Setting::bundlePath: return "cainfo(system bundle)";
    case Setting::ownFile: return "cainfo(own file)";
    }
    return "?";
}

std::string pemOf(Entry entry) {
    const HistoryAuthorities& made = historyAuthorities();
    switch (entry) {
    case Entry::directoryCa: return made.directory.pem();
    case Entry::directoryCaRekeyed: return made.directoryRekeyed.pem();
    case Entry::intermediate: return made.intermediate.pem();
    case Entry::intermediateRekeyed: return made.intermediateRekeyed.pem();
    case Entry::selfSigned: return made.selfSigned.serverCertificatePem;
    case Entry::selfSignedOther: return made.selfSignedOther.serverCertificatePem;
    }
    return "";
}

// Every entry is written at this one size, so that rewriting one in place never changes the file's size.
std::size_t entrySize() {
    std::size_t largest = 0;
    for (const Entry entry : {Entry::directoryCa, Entry::directoryCaRekeyed, Entry::intermediate,
                              Entry::intermediateRekeyed, Entry::selfSigned, Entry::selfSignedOther}) {
        largest = std::max(largest, pemOf(entry).size());
    }
    return largest + 64;
}

struct Step {
    enum class Kind { use, add, remove, replace, rewrite, get };
    Kind kind;
    Setting setting = Setting::system;
    Entry entry = Entry::directoryCa;
    Server server = Server::directoryCa;
    CURLcode expected = CURLE_OK;
};

Step use(Setting setting) {
    return {Step::Kind::use, setting};
}
Step add(Entry entry) {
    return {Step::Kind::add, Setting::system, entry};
}
Step remove(Entry entry) {
    return {Step::Kind::remove, Setting::system, entry};
}
// Renames a new file onto the entry's name.
Step replace(Entry entry) {
    return {Step::Kind::replace, Setting::system, entry};
}
// Rewrites the file of the entry's name in place, same size, its times put back.
Step rewrite(Entry entry) {
    return {Step::Kind::rewrite, Setting::system, entry};
}
Step get(Server server, CURLcode expected) {
    return {Step::Kind::get, Setting::system, Entry::directoryCa, server, expected};
}

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& sequence, std::ostream* out) {
    *out << sequence.name;
}

constexpr CURLcode refused = CURLE_PEER_FAILED_VERIFICATION;

// Where the steps act, inside the child's private mounts.
struct Layout {
    std::string directory;  // the system's CA directory
    std::string bundle;     // the system's CA bundle
    std::string ownFile;    // a file of our own holding the directory CA
    std::string settingPath(Setting setting) const {
        return setting == Setting::system ? "" : setting == Setting::bundlePath ? bundle : ownFile;
    }
    std::string entryPath(Entry entry) const { return directory + "/" + ostrel_test::subjectHash(pemOf(entry)) + ".0"; }
};

std::string getLine(std::size_t number, Server server, Setting setting) {
    return "#" + std::to_string(number) + " " + nameOf(server) + " under " + nameOf(setting) + ":";
}

// Runs the steps on one client; one line per get with the three verdicts, and the messages where they differ.
std::string runSequence(const std::vector<Step>& steps, const Layout& layout) {
    const HistoryAuthorities& made = historyAuthorities();
    const Certificates directoryLeaf = made.directory.issue();
    const Certificates bundleLeaf = made.bundle.issue();
    ostrel_test::LeafOptions leafAlone;
    leafAlone.sendIntermediates = false;
    const Certificates intermediateLeaf = made.intermediate.issue(leafAlone);
    CountingServer directoryServer(tlsWith(directoryLeaf));
    CountingServer bundleServer(tlsWith(bundleLeaf));
    CountingServer intermediateServer(tlsWith(intermediateLeaf));
    CountingServer selfSignedServer(tlsWith(made.selfSigned));
    const auto urlOf = [&](Server server) {
        switch (server) {
        case Server::directoryCa: return directoryServer.url();
        case Server::bundleCa: return bundleServer.url();
        case Server::intermediateInDirectory: return intermediateServer.url();
        case Server::selfSignedInDirectory: return selfSignedServer.url();
        }
        return std::string();
    };

    Curl client;
    client.timeout(ostrel_test::getLimitMs);
    Setting setting = Setting::system;
    std::string lines;
    std::size_t number = 0;
    for (const Step& step : steps) {
        ++number;
        const std::string entryPath = layout.entryPath(step.entry);
        const std::string contents = padded(pemOf(step.entry), entrySize());
        switch (step.kind) {
        case Step::Kind::use:
            setting = step.setting;
            client.cainfo(layout.settingPath(setting));
            break;
        case Step::Kind::add:
            letTheClockTick();
            writeFile(entryPath, contents);
            break;
        case Step::Kind::remove:
            letTheClockTick();
            ::unlink(entryPath.c_str());
            break;
        case Step::Kind::replace:
            letTheClockTick();
            replaceByRename(entryPath, contents);
            break;
        case Step::Kind::rewrite: rewriteUnnoticed(entryPath, contents); break;
        case Step::Kind::get: {
            const std::string url = urlOf(step.server);
            client.get(url);
            Curl fresh;
            fresh.cainfo(layout.settingPath(setting)).timeout(ostrel_test::getLimitMs).get(url);
            const std::string path = layout.settingPath(setting);
            ostrel_test::PlainOptions plainOptions;
            plainOptions.caFile = path.empty() ? nullptr : path.c_str();
            const ostrel_test::PlainResult plain = ostrel_test::plainGet(url, plainOptions);
            lines += getLine(number, step.server, setting) + " client " + std::to_string(client.curlStatus) +
                     " fresh " + std::to_string(fresh.curlStatus) + " libcurl " + std::to_string(plain.code);
            const std::string libcurlError = plain.code == CURLE_OK ? "" : oneLine(plain.error);
            if (client.curlError != fresh.curlError || client.curlError != libcurlError) {
                lines += " | curlError '" + client.curlError + "' fresh '" + fresh.curlError + "' libcurl '" +
                         libcurlError + "'";
            }
            lines += "\n";
            break;
        }
        }
    }
    return lines;
}

class TrustSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(TrustSequence, EveryGetGivesAFreshClientsVerdict) {
    const std::string systemFile = ostrel_test::defaultCaFile();
    const std::string caDirectory = ostrel_test::defaultCaPath();
    struct stat status {};
    if (systemFile.empty() || caDirectory.empty() || ::stat(caDirectory.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || ::access(systemFile.c_str(), F_OK) != 0) {
        GTEST_SKIP() << "libcurl names no default CA bundle and directory here";
    }
    historyAuthorities();  // made once, before the fork
    ostrel_test::TemporaryDirectory directory;
    const std::string replacement = directory.path() + "/certs";
    if (::mkdir(replacement.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + replacement);
    }
    // The bundle holds one CA, under its system path: inside the directory laid over, or laid over on its own.
    const std::string prefix = caDirectory + "/";
    const bool bundleInDirectory = systemFile.rfind(prefix, 0) == 0 &&
                                   systemFile.find('/', prefix.size()) == std::string::npos;
    const std::string bundleCopy = bundleInDirectory ? replacement + "/" + systemFile.substr(prefix.size())
                                                     : directory.path() + "/bundle.pem";
    writeFile(bundleCopy, historyAuthorities().bundle.pem());
    Layout layout{caDirectory, systemFile, directory.path() + "/own.pem"};
    writeFile(layout.ownFile, historyAuthorities().directory.pem());

    const std::vector<Step>& steps = GetParam().steps;
    const auto report = ostrel_test::inPrivateMounts([&]() -> std::string {
        if (!ostrel_test::bindMount(replacement, caDirectory) ||
            (!bundleInDirectory && !ostrel_test::bindMount(bundleCopy, systemFile))) {
            return std::string("cannot bind-mount: ") + std::strerror(errno);
        }
        return runSequence(steps, layout);
    });
    if (!report) {
        GTEST_SKIP() << "this system does not allow a private mount namespace";
    }
    std::string expected;
    Setting setting = Setting::system;
    std::size_t number = 0;
    for (const Step& step : steps) {
        ++number;
        if (step.kind == Step::Kind::use) {
            setting = step.setting;
        } else if (step.kind == Step::Kind::get) {
            const std::string code = std::to_string(step.expected);
            expected += getLine(number, step.server, setting) + " client " + code + " fresh " + code + " libcurl " +
                        code + "\n";
        }
    }
    EXPECT_EQ(*report, expected);
}

const SequenceCase sequenceCases[] = {
    // A CA rotated in place, as a configuration tool may write it: the old one must no longer be trusted.
    {"CaRewrittenInPlace",
     {add(Entry::directoryCa), get(Server::directoryCa, CURLE_OK), rewrite(Entry::directoryCaRekeyed),
      get(Server::directoryCa, refused), get(Server::directoryCa, refused), rewrite(Entry::directoryCa),
      get(Server::directoryCa, CURLE_OK), get(Server::bundleCa, CURLE_OK)}},
    {"CaAddedRemovedReplacedAndRewritten",
     {get(Server::directoryCa, refused), add(Entry::directoryCa), get(Server::directoryCa, CURLE_OK),
      remove(Entry::directoryCa), get(Server::directoryCa, refused), add(Entry::directoryCaRekeyed),
      get(Server::directoryCa, refused), replace(Entry::directoryCa), get(Server::directoryCa, CURLE_OK),
      rewrite(Entry::directoryCaRekeyed), get(Server::directoryCa, refused), rewrite(Entry::directoryCa),
      get(Server::directoryCa, CURLE_OK), remove(Entry::directoryCa), get(Server::directoryCa, refused)}},
    // The server sends its certificate alone: the intermediate is in the directory, its root in the bundle.
    {"IntermediateInTheDirectoryRewrittenInPlace",
     {get(Server::intermediateInDirectory, refused), add(Entry::intermediate),
      get(Server::intermediateInDirectory, CURLE_OK), rewrite(Entry::intermediateRekeyed),
      get(Server::intermediateInDirectory, refused), rewrite(Entry::intermediate),
      get(Server::intermediateInDirectory, CURLE_OK)}},
    // A self-signed server certificate trusted by being in the directory, then another of the same name there.
    {"SelfSignedCertificateInTheDirectoryRewrittenInPlace",
     {get(Server::selfSignedInDirectory, refused), add(Entry::selfSigned), get(Server::selfSignedInDirectory, CURLE_OK),
      rewrite(Entry::selfSignedOther), get(Server::selfSignedInDirectory, refused), rewrite(Entry::selfSigned),
      get(Server::selfSignedInDirectory, CURLE_OK)}},
    // The bundle's own path names the bundle alone, whatever the client verified with before.
    {"SystemTrustThenTheBundlesOwnPath",
     {add(Entry::directoryCa), get(Server::directoryCa, CURLE_OK), use(Setting::bundlePath),
      get(Server::directoryCa, refused), get(Server::bundleCa, CURLE_OK), use(Setting::system),
      get(Server::directoryCa, CURLE_OK), use(Setting::bundlePath), get(Server::directoryCa, refused)}},
    {"TheBundlesOwnPathThenSystemTrust",
     {add(Entry::directoryCa), use(Setting::bundlePath), get(Server::directoryCa, refused), use(Setting::system),
      get(Server::directoryCa, CURLE_OK), get(Server::bundleCa, CURLE_OK), use(Setting::bundlePath),
      get(Server::directoryCa, refused), use(Setting::system), get(Server::directoryCa, CURLE_OK)}},
    // Directory changes while the client uses other settings are seen when it comes back to the system's trust.
    {"DirectoryChangedWhileOtherSettingsWereInUse",
     {add(Entry::directoryCa), get(Server::directoryCa, CURLE_OK), use(Setting::ownFile),
      get(Server::directoryCa, CURLE_OK), rewrite(Entry::directoryCaRekeyed), get(Server::directoryCa, CURLE_OK),
      use(Setting::system), get(Server::directoryCa, refused), use(Setting::bundlePath), rewrite(Entry::directoryCa),
      get(Server::directoryCa, refused), use(Setting::system), get(Server::directoryCa, CURLE_OK),
      remove(Entry::directoryCa), use(Setting::ownFile), get(Server::directoryCa, CURLE_OK), use(Setting::system),
      get(Server::directoryCa, refused)}},
};

INSTANTIATE_TEST_SUITE_P(TrustHistory, TrustSequence, ::testing::ValuesIn(sequenceCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

#if !defined(OSTREL_TEST_LIBRARY_WITHOUT_OPENSSL)
// The cases below do not depend on how the system's trust is kept; the program built without OpenSSL runs the
// sequences above alone.

// ---------------------------------------------------------------------------------------------------------------
// curlError with secrets planted where libcurl quotes them: a proxy URL from the environment.

const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy variables libcurl reads, all unset for the life of this object except those a test sets; each is
// put back as it was.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : proxyVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The first control byte in text (below 0x20, or DEL), as "\xHH" for a failure message; "" when there is none.
std::string firstControlByte(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "\\x%02x", byte);
            return shown;
        }
    }
    return "";
}

struct ProxyCase {
    const char* name;
    const char* variable;
    std::string value;
    bool overTls;  // the get is of an https:// URL
    CURLcode expected;
    std::string mention;  // libcurl's words, the URL quoted with its user and password masked
};

void PrintTo(const ProxyCase& proxy, std::ostream* out) {
    *out << proxy.name;
}

class ProxySecret : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxySecret, NeverInCurlError) {
    const ProxyCase& proxy = GetParam();
    const Certificates& certificates = ostrel_test::sharedCertificates();
    CountingServer server(proxy.overTls ? tlsWith(certificates) : CountingServer::Options{});
    std::string url = server.url("/proxied");
    ostrel_test::TemporaryDirectory directory;
    const std::string caFile = directory.path() + "/ca.pem";
    writeFile(caFile, certificates.caPem);

    ProxyEnvironment environment;
    environment.set(proxy.variable, proxy.value);
    ostrel_test::BoundedClient client;
    client.cainfo(caFile);
    const std::string body = client.get(url);
    ostrel_test::PlainOptions plainOptions;
    plainOptions.caFile = caFile.c_str();
    const ostrel_test::PlainResult plain = ostrel_test::plainGet(url, plainOptions);

    EXPECT_EQ(plain.code, proxy.expected) << "libcurl itself: " << plain.error;
    EXPECT_NE(plain.error.find("SECRET"), std::string::npos) << "libcurl no longer quotes the proxy: " << plain.error;
    EXPECT_EQ(client.curlStatus, proxy.expected) << client.curlError;
    EXPECT_EQ(body, "");
    EXPECT_EQ(server.counts().connections, 0u) << "the proxy setting was not used";
    EXPECT_EQ(client.curlError.find("SECRET"), std::string::npos) << client.curlError;
    EXPECT_EQ(client.curlError.find("puser"), std::string::npos) << client.curlError;
    EXPECT_EQ(firstControlByte(client.curlError), "") << client.curlError;
    EXPECT_NE(client.curlError.find(proxy.mention), std::string::npos) << client.curlError;
}

const ProxyCase proxyCases[] = {
    {"UnsupportedSchemeInHttpProxy", "http_proxy", "bogus://puser:SECRET@127.0.0.1:9", false, CURLE_COULDNT_CONNECT,
     "Unsupported proxy scheme for 'bogus://***@127.0.0.1:9'"},
    {"UnsupportedSchemeInHttpsProxy", "https_proxy", "socks9://puser:SECRET@127.0.0.1:9", true, CURLE_COULDNT_CONNECT,
     "Unsupported proxy scheme for 'socks9://***@127.0.0.1:9'"},
    {"UnsupportedSchemeInUpperCaseHttpsProxy", "HTTPS_PROXY", "socks9://puser:SECRET@127.0.0.1:9", true,
     CURLE_COULDNT_CONNECT, "Unsupported proxy scheme for 'socks9://***@127.0.0.1:9'"},
    {"UnsupportedSchemeInAllProxy", "ALL_PROXY", "bogus://puser:SECRET@127.0.0.1:9", true, CURLE_COULDNT_CONNECT,
     "Unsupported proxy scheme for 'bogus://***@127.0.0.1:9'"},
    {"UnclosedBracketInAllProxy", "ALL_PROXY", "http://puser:SECRET@[::1", false, CURLE_COULDNT_RESOLVE_PROXY,
     "Unsupported proxy syntax in 'http://***@[::1'"},
    {"PortOutOfRangeInLowerCaseAllProxy", "all_proxy", "http://puser:SECRET@127.0.0.1:99999", true,
     CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
    {"NoSchemeInHttpsProxy", "https_proxy", "puser:SECRET@127.0.0.1:99999", true, CURLE_COULDNT_RESOLVE_PROXY,
     "Unsupported proxy syntax in '***@127.0.0.1:99999'"},
    {"TokenAsTheUserName", "http_proxy", "bogus://SECRET@127.0.0.1:9", false, CURLE_COULDNT_CONNECT,
     "Unsupported proxy scheme for 'bogus://***@127.0.0.1:9'"},
    {"AtSignInThePassword", "http_proxy", "http://puser:SECRET@more@[::1", false, CURLE_COULDNT_RESOLVE_PROXY,
     "Unsupported proxy syntax in 'http://***@[::1'"},
    {"PercentEncodedPassword", "https_proxy", "http://puser:SECRET%3A%40x@[::1", true, CURLE_COULDNT_RESOLVE_PROXY,
     "Unsupported proxy syntax in 'http://***@[::1'"},
    // "=" and "(" ")" may stand in a URL's password as they are (RFC 3986 sub-delims), as base64 padding does.
    {"Base64PaddingInThePassword", "http_proxy", "bogus://puser:SECRET==@127.0.0.1:9", false, CURLE_COULDNT_CONNECT,
     "Unsupported proxy scheme for 'bogus://***@127.0.0.1:9'"},
    {"ParenthesesInThePassword", "ALL_PROXY", "http://puser:SECRET(1)@[::1", true, CURLE_COULDNT_RESOLVE_PROXY,
     "Unsupported proxy syntax in 'http://***@[::1'"},
};

INSTANTIATE_TEST_SUITE_P(CurlErrorText, ProxySecret, ::testing::ValuesIn(proxyCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// curlError with control bytes planted where libcurl or the library quotes them: none reaches the caller.

struct ControlOutcome {
    CURLcode code = CURLE_OK;
    std::string error;
    std::string libcurlError;  // empty where the library decides the failure itself
};

struct ControlCase {
    const char* name;
    std::function<ControlOutcome(const std::string& directory)> run;
    CURLcode expected;
    std::vector<std::string> mentions;  // each must be in curlError; "{dir}" stands for the case's directory
};

void PrintTo(const ControlCase& control, std::ostream* out) {
    *out << control.name;
}

std::string fillDirectory(std::string text, const std::string& directory) {
    const std::size_t at = text.find("{dir}");
    return at == std::string::npos ? text : text.replace(at, 5, directory);
}

// A get of url by a client with cainfo(caFile), and by libcurl on its own with the same file.
ControlOutcome getWithCaFile(const std::string& url, const std::string& caFile) {
    ostrel_test::BoundedClient client;
    client.cainfo(caFile).get(url);
    ostrel_test::PlainOptions plainOptions;
    plainOptions.caFile = caFile.c_str();
    return {client.curlStatus, client.curlError, ostrel_test::plainGet(url, plainOptions).error};
}

// A server certificate with no alternative names, so that libcurl checks its common name and quotes it.
ControlOutcome commonNameWithControlBytes(const std::string& directory) {
    const CertificateAuthority ca("ostrel control byte CA");
    ostrel_test::LeafOptions leaf;
    leaf.dnsNames = {};
    leaf.ipAddresses = {};
    leaf.commonName = "\x1b[31mred\x07\tbell\x7f\x01";
    const Certificates certificates = ca.issue(leaf);
    CountingServer server(tlsWith(certificates));
    const std::string caFile = directory + "/ca.pem";
    writeFile(caFile, ca.pem());
    return getWithCaFile(server.url(), caFile);
}

ControlOutcome proxyWithControlBytes(const std::string&) {
    CountingServer server;
    ProxyEnvironment environment;
    environment.set("http_proxy", "bogus://\x1b]0;title\x07host:9");
    ostrel_test::BoundedClient client;
    client.get(server.url());
    return {client.curlStatus, client.curlError, ostrel_test::plainGet(server.url()).error};
}

ControlOutcome caFileWithControlBytes(const std::string& caFile) {
    CountingServer server(tlsWith(ostrel_test::sharedCertificates()));
    return getWithCaFile(server.url(), caFile);
}

const ControlCase controlCases[] = {
    // libcurl's own words around the two names: "target host name" to 8.6, "target hostname" from 8.7.
    {"ServerCommonName",
     commonNameWithControlBytes,
     CURLE_PEER_FAILED_VERIFICATION,
     {"certificate subject name '\\x1b[31mred\\x07 bell\\x7f\\x01' does not match", "'127.0.0.1'"}},
    {"ProxyFromTheEnvironment",
     proxyWithControlBytes,
     CURLE_COULDNT_RESOLVE_PROXY,
     {"Unsupported proxy syntax in 'bogus://\\x1b]0;title\\x07host:9'"}},
    // libcurl's own message for a file it cannot read.
    {"MissingCaFileNamedWithThem",
     [](const std::string& directory) { return caFileWithControlBytes(directory + "/\x1b[2Jgone\x07.pem"); },
     CURLE_SSL_CACERT_BADFILE,
     {"{dir}/\\x1b[2Jgone\\x07.pem"}},
    // The library's own message for a path that is no regular file.
    {"DirectoryAsCaFileNamedWithThem",
     [](const std::string& directory) {
         const std::string path = directory + "/\x1b[2Jdir\x07";
         if (::mkdir(path.c_str(), 0755) != 0) {
             throw std::runtime_error("mkdir");
         }
         return caFileWithControlBytes(path);
     },
     // libcurl's own words for a directory, which differ from 7.74 to 7.88, around the escaped path.
     CURLE_SSL_CACERT_BADFILE,
     {"{dir}/\\x1b[2Jdir\\x07"}},
};

class ControlBytes : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlBytes, ShowAsEscapesInCurlError) {
    const ControlCase& control = GetParam();
    ostrel_test::TemporaryDirectory directory;
    const ControlOutcome outcome = control.run(directory.path());
    EXPECT_EQ(outcome.code, control.expected) << outcome.error;
    EXPECT_EQ(firstControlByte(outcome.error), "") << outcome.error;
    for (const std::string& mention : control.mentions) {
        EXPECT_NE(outcome.error.find(fillDirectory(mention, directory.path())), std::string::npos) << outcome.error;
    }
    if (!outcome.libcurlError.empty()) {
        EXPECT_NE(firstControlByte(outcome.libcurlError), "")
            << "libcurl no longer quotes them: " << outcome.libcurlError;
    }
}

INSTANTIATE_TEST_SUITE_P(CurlErrorText, ControlBytes, ::testing::ValuesIn(controlCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// cainfo() naming what is no regular file: libcurl would wait for a FIFO's writer, or read a device to no end,
// past any time limit. With verification on the get fails at once; with sslverifyoff() the file is left out.

enum class NotAFile { fifo, devZero, devNull, directory, symlinkToFifo };

struct NotAFileCase {
    const char* name;
    NotAFile kind;
};

// Makes the path the case names, under directory.
std::string makeNotAFile(NotAFile kind, const std::string& directory) {
    const std::string fifo = directory + "/ca.fifo";
    switch (kind) {
    case NotAFile::fifo:
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo");
        }
        return fifo;
    case NotAFile::devZero: return "/dev/zero";
    case NotAFile::devNull: return "/dev/null";
    case NotAFile::directory: return directory;
    case NotAFile::symlinkToFifo: {
        const std::string link = directory + "/ca.pem";
        if (::mkfifo(fifo.c_str(), 0600) != 0 || ::symlink(fifo.c_str(), link.c_str()) != 0) {
            throw std::runtime_error("mkfifo or symlink");
        }
        return link;
    }
    }
    return "";
}

// A forked child does the gets, so that a library that blocks in open() or read() fails the case instead of
// hanging it; the child has this long, far more than its gets' own limits.
constexpr auto childLimit = std::chrono::seconds(30);

std::string inBoundedChild(const std::function<std::string()>& body) {
    const auto report = ostrel_test::inForkedChild([] { return std::string(); }, body, childLimit);
    return report ? *report : "no child";
}

// Whether a get returned before its own time limit ended it: a refusal comes at once, long before; a library
// that waited on the file would be ended by the limit, or not at all.
const char* inTime(std::chrono::steady_clock::duration took) {
    return took < std::chrono::milliseconds(ostrel_test::getLimitMs) ? " in time" : " too late";
}

// One verified get with cainfo(path): its code, message, what reached the server, and whether it returned
// before its own time limit.
std::string verifiedGet(const std::string& path, const CountingServer& server) {
    Curl client;
    client.cainfo(path).timeout(ostrel_test::getLimitMs);
    const auto start = std::chrono::steady_clock::now();
    const std::string body = client.get(server.url());
    const auto took = std::chrono::steady_clock::now() - start;
    return "verified " + std::to_string(client.curlStatus) + " '" + client.curlError + "' body '" + body +
           "' requests " + std::to_string(server.counts().requests) + inTime(took);
}

std::string refusedLine(const std::string& path) {
    return "verified " + std::to_string(CURLE_SSL_CACERT_BADFILE) + " 'error setting certificate file: " + path +
           "' body '' requests 0 in time";
}

TEST(NotARegularFile, RefusedAtOnceWithVerificationLeftOutWithout) {
    const NotAFileCase cases[] = {
        {"fifo", NotAFile::fifo},
        {"/dev/zero", NotAFile::devZero},
        {"/dev/null", NotAFile::devNull},
        {"directory", NotAFile::directory},
        {"symlink to a fifo", NotAFile::symlinkToFifo},
    };
    const Certificates& certificates = ostrel_test::sharedCertificates();
    for (const NotAFileCase& notAFile : cases) {
        SCOPED_TRACE(notAFile.name);
        ostrel_test::TemporaryDirectory directory;
        const std::string path = makeNotAFile(notAFile.kind, directory.path());
        const std::string report = inBoundedChild([&] {
            CountingServer server(tlsWith(certificates));
            std::string lines = verifiedGet(path, server) + "\n";
            Curl lax;
            lax.sslverifyoff().cainfo(path).timeout(ostrel_test::getLimitMs);
            const std::string body = lax.get(server.url());
            lines += "unverified " + std::to_string(lax.curlStatus) + " '" + lax.curlError + "' " +
                     std::to_string(lax.httpStatus) + " " + (body.rfind("connection ", 0) == 0 ? "body" : "no body");
            return lines;
        });
        if (notAFile.kind == NotAFile::directory) {
            // libcurl refuses a directory itself, at once, in its own words (which differ from 7.74 to 7.88).
            EXPECT_EQ(
                report.rfind("verified " + std::to_string(CURLE_SSL_CACERT_BADFILE) + " 'error setting certificate", 0),
                0u)
                << report;
            EXPECT_NE(report.find("' body '' requests 0 in time\nunverified 0 '' 200 body"), std::string::npos)
                << report;
            EXPECT_NE(report.find(path), std::string::npos) << report;
            continue;
        }
        EXPECT_EQ(report, refusedLine(path) + "\nunverified 0 '' 200 body");
    }
}

// A CA file that was fine at the last get and is a FIFO now, on the same client (which keeps what it loaded):
// refused at once, and trusted again once it is a file again.
TEST(NotARegularFile, CaFileTurnedIntoAFifoBetweenGets) {
    const Certificates& certificates = ostrel_test::sharedCertificates();
    ostrel_test::TemporaryDirectory directory;
    const std::string path = directory.path() + "/ca.pem";
    writeFile(path, certificates.caPem);
    const std::string report = inBoundedChild([&] {
        CountingServer server(tlsWith(certificates));
        ostrel_test::BoundedClient client;
        client.cainfo(path);
        std::string lines;
        // A refusal is timed: it must come long before any time limit would have ended the get.
        const auto fetch = [&](const char* what) {
            const auto start = std::chrono::steady_clock::now();
            client.get(server.url());
            const auto took = std::chrono::steady_clock::now() - start;
            lines += std::string(what) + " " + std::to_string(client.curlStatus) + " '" + client.curlError + "'";
            if (client.curlStatus != CURLE_OK) {
                lines += inTime(took);
            }
            lines += "\n";
        };
        fetch("file");
        letTheClockTick();
        if (::unlink(path.c_str()) != 0 || ::mkfifo(path.c_str(), 0600) != 0) {
            return std::string("cannot make the fifo");
        }
        fetch("fifo");
        fetch("fifo");
        ::unlink(path.c_str());
        writeFile(path, certificates.caPem);
        fetch("file again");
        return lines;
    });
    const std::string refusal = std::to_string(CURLE_SSL_CACERT_BADFILE) + " 'error setting certificate file: " + path +
                                "' in time\n";
    EXPECT_EQ(report, "file 0 ''\nfifo " + refusal + "fifo " + refusal + "file again 0 ''\n");
}

#endif  // !OSTREL_TEST_LIBRARY_WITHOUT_OPENSSL

}  // namespace
