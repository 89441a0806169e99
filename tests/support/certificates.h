// SPDX-License-Identifier: MIT
// Certificates made fresh for each test run: throwaway CAs, intermediates, and server certificates they signed,
// good or broken in one chosen way.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ostrel_test {

struct Certificates {
    std::string caPem;  // the root the server's chain leads to (the server certificate itself when self-signed)
    std::string serverCertificatePem;
    std::string serverKeyPem;
    std::string chainPem;  // intermediates the server sends after its certificate; empty for most

    // The server certificate names localhost, 127.0.0.1, ::1 and each of extraHostNames, signed by a new CA.
    static Certificates make(const std::vector<std::string>& extraHostNames = {});

    // Writes ca.pem, server.pem and server.key into directory (which must exist).
    void writeTo(const std::string& directory) const;
};

// One set from Certificates::make(), made on first use and kept for the rest of the test program, for tests that
// need a trusted localhost server and nothing particular about it.
const Certificates& sharedCertificates();

// What a server certificate says about itself.
struct LeafOptions {
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};
    bool expired = false;           // valid until yesterday
    bool sendIntermediates = true;  // the server sends the intermediates between it and the root
    std::string commonName;         // "": the first DNS name, or "ostrel test server" when there is none
    bool client = false;            // a client's certificate (extended key usage clientAuth), not a server's
};

// A client's certificate and its private key, as PEM text.
struct ClientIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// A CA for one test: a root of its own, or an intermediate signed by another CA.
class CertificateAuthority {
public:
    explicit CertificateAuthority(const std::string& commonName);
    CertificateAuthority(const std::string& commonName, const CertificateAuthority& issuer);

    // This CA's own certificate.
    const std::string& pem() const { return pem_; }
    // The root at the top of this CA's chain (pem() for a root).
    const std::string& rootPem() const { return rootPem_; }

    // A server certificate signed by this CA; caPem is the root, chainPem the intermediates when sent.
    Certificates issue(const LeafOptions& leaf = {}) const;
    // A client certificate for commonName signed by this CA (no names beside it), expired as asked.
    ClientIdentity issueClient(const std::string& commonName, bool expired = false) const;
    // A server certificate signed by its own key, no CA behind it.
    static Certificates selfSigned(const LeafOptions& leaf = {});

private:
    struct Keys;
    std::shared_ptr<Keys> keys_;
    std::string pem_;
    std::string rootPem_;
    std::string intermediatesPem_;  // this CA and those between it and the root, nearest first
};

// keyPem encrypted under password (PKCS#8, AES-256-CBC), as `openssl pkey -aes256` writes it.
std::string encryptedKeyPem(const std::string& keyPem, const std::string& password);

// A new private key that belongs to no certificate.
std::string unrelatedKeyPem();

// The pin of a certificate's public key as CURLOPT_PINNEDPUBLICKEY takes it: "sha256//" and the base64 of the
// SHA-256 of its DER SubjectPublicKeyInfo.
std::string publicKeyPin(const std::string& certificatePem);

// The name OpenSSL looks a CA up by in a CA directory ("1a2b3c4d"; the file is that plus ".0"), as c_rehash
// makes it.
std::string subjectHash(const std::string& certificatePem);

}  // namespace ostrel_test
