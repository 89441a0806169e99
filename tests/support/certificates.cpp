// SPDX-License-Identifier: MIT
#include "certificates.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrel_test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds throwaway EC certificates in memory with OpenSSL and hands them out as PEM strings. A
// CertificateAuthority keeps its key and certificate in Keys; issuing a leaf runs makeLeaf, which
// makes a key, fills the certificate through startCertificate, adds extensions and signs last. An
// intermediate is signed with its issuer's key and carries the root and chain PEM forward, so
// issued leaves come with both. The remaining functions derive things from finished PEM text: an
// encrypted key, a public key pin, a subject hash, files on disk. An OpenSSL failure caught by
// check surfaces as std::runtime_error.
constexpr long day = 24L * 60 * 60;

// The message names only the step that failed; OpenSSL's own error queue is not read.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("certificate generation failed: ") + what);
    }
}

// EVP_EC_gen is OpenSSL 3 only; the key generation context works on 1.1.1 too.
KeyPtr makeKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr),
                                                                        EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // The order matters: the context must be initialised for key generation before the curve can
    // be set, and the curve set before a key is generated. The && chain stops at the first
    // failure, so made is wrapped only after a successful run.
    check(context != nullptr && EVP_PKEY_keygen_init(context.get()) == 1 &&
              EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) == 1 &&
              EVP_PKEY_keygen(context.get(), &made) == 1,
          "EC key");
    return KeyPtr(made, EVP_PKEY_free);
}

// The value uses OpenSSL's configuration syntax. "hash" is computed from certificate's public key,
// so the key must already be set; "keyid:always" copies the subject key identifier out of issuer
// and fails if issuer has none.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after the
    // existing ones.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// What makes a certificate a CA's, root (issuer == certificate) or intermediate.
void addCaExtensions(X509* certificate, X509* issuer) {
    addExtension(certificate, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must come before the authority key identifier: for a root, issuer is this same certificate,
    // and "keyid:always" would find no identifier to copy.
    addExtension(certificate, issuer, NID_subject_key_identifier, "hash");
    addExtension(certificate, issuer, NID_authority_key_identifier, "keyid:always");
}

// One counter for the whole process, shared by all authorities, so no two certificates made in a
// run have the same serial; atomic because tests may generate from several threads.
long nextSerial() {
    static std::atomic<long> serial{1};
    return serial++;
}

// The common part of every certificate; issuer null means signed by itself. Extensions that name the issuer's
// key are added by the caller once the subject key identifier is in place.
CertificatePtr startCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, bool expired) {
    CertificatePtr certificate(X509_new(), X509_free);
    check(certificate != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial());
    // Offsets are seconds from now. An expired certificate ran from two days ago to one day ago; a
    // valid one starts a minute back, which tolerates a slightly slow clock, and lasts one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), expired ? -2 * day : -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), expired ? -day : day);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // The name is copied, so a self-signed certificate needs its CN entry added before this call
    // or its issuer would be empty.
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return certificate;
}

std::string toPem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM certificate");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the bytes are copied out before the BIO is freed
    // on return.
    return std::string(data, static_cast<size_t>(length));
}

std::string toPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // A null cipher writes the private key unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // A failed open also leaves the stream in a failed state, so a missing directory is reported
    // here, with the path in the message.
    check(static_cast<bool>(out), path.c_str());
}

std::string alternativeNames(const LeafOptions& leaf) {
    std::string names;
    for (const std::string& host : leaf.dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    }
    for (const std::string& address : leaf.ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + address;
    }
    return names;
}

// A server certificate for leaf, signed by signerKey under issuer (null: by itself).
Certificates makeLeaf(const LeafOptions& leaf, EVP_PKEY* signerKey, X509* issuer) {
    KeyPtr key = makeKey();
    const std::string commonName = !leaf.commonName.empty() ? leaf.commonName
                                   : leaf.dnsNames.empty()  ? "ostrel test server"
                                                            : leaf.dnsNames.front();
    CertificatePtr certificate = startCertificate(key.get(), commonName, issuer, leaf.expired);
    // The certificate whose key identifier the authority key identifier repeats. When self-signed
    // that is the leaf itself, so the subject key identifier has to be added first.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    addExtension(certificate.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    const std::string names = alternativeNames(leaf);
    if (!names.empty()) {
        addExtension(certificate.get(), signer, NID_subject_alt_name, names);
    }
    addExtension(certificate.get(), signer, NID_ext_key_usage, leaf.client ? "clientAuth" : "serverAuth");
    // Signing comes last because the signature covers the extensions too. X509_sign returns the
    // signature's length, hence > 0. signerKey and issuer belong together: both given or both
    // null.
    check(X509_sign(certificate.get(), signerKey != nullptr ? signerKey : key.get(), EVP_sha256()) > 0,
          "server signature");
    Certificates made;
    made.serverCertificatePem = toPem(certificate.get());
    made.serverKeyPem = toPem(key.get());
    return made;
}

}  // namespace

// The deleters are function pointers, so each member needs an explicit initialiser for Keys to be
// default-constructible.
struct CertificateAuthority::Keys {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertificatePtr certificate{nullptr, X509_free};
};

CertificateAuthority::CertificateAuthority(const std::string& commonName) : keys_(std::make_shared<Keys>()) {
    keys_->key = makeKey();
    keys_->certificate = startCertificate(keys_->key.get(), commonName, nullptr, false);
    X509* self = keys_->certificate.get();
    addCaExtensions(self, self);
    check(X509_sign(self, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
    pem_ = toPem(self);
    rootPem_ = pem_;
}

// Copies what it needs from issuer, which may be destroyed afterwards.
CertificateAuthority::CertificateAuthority(const std::string& commonName, const CertificateAuthority& issuer)
    : keys_(std::make_shared<Keys>()) {
    keys_->key = makeKey();
    X509* issuerCertificate = issuer.keys_->certificate.get();
    keys_->certificate = startCertificate(keys_->key.get(), commonName, issuerCertificate, false);
    X509* self = keys_->certificate.get();
    addCaExtensions(self, issuerCertificate);
    check(X509_sign(self, issuer.keys_->key.get(), EVP_sha256()) > 0, "intermediate signature");
    pem_ = toPem(self);
    rootPem_ = issuer.rootPem_;
    // Nearest issuer first, as TLS sends a chain. With A under root R and B under A, B holds B's
    // PEM followed by A's, while rootPem_ stays R's.
    intermediatesPem_ = pem_ + issuer.intermediatesPem_;
}

Certificates CertificateAuthority::issue(const LeafOptions& leaf) const {
    Certificates made = makeLeaf(leaf, keys_->key.get(), keys_->certificate.get());
    made.caPem = rootPem_;
    // Without the intermediates a client that trusts only the root cannot link a leaf issued by an
    // intermediate to it.
    if (leaf.sendIntermediates) {
        made.chainPem = intermediatesPem_;
    }
    return made;
}

ClientIdentity CertificateAuthority::issueClient(const std::string& commonName, bool expired) const {
    LeafOptions leaf;
    // Clears any names LeafOptions starts with, so a client certificate is identified by its
    // common name alone.
    leaf.dnsNames.clear();
    leaf.ipAddresses.clear();
    leaf.commonName = commonName;
    leaf.expired = expired;
    leaf.client = true;
    Certificates made = issue(leaf);
    return {made.serverCertificatePem, made.serverKeyPem};
}

Certificates CertificateAuthority::selfSigned(const LeafOptions& leaf) {
    Certificates made = makeLeaf(leaf, nullptr, nullptr);
    // No authority stands above it, so the certificate is its own trust anchor.
    made.caPem = made.serverCertificatePem;
    return made;
}

Certificates Certificates::make(const std::vector<std::string>& extraHostNames) {
    LeafOptions leaf;
    // Adds to the names LeafOptions already has rather than replacing them. The authority below is
    // a temporary, so its key is gone once this returns and nothing more can be issued under that
    // root.
    leaf.dnsNames.insert(leaf.dnsNames.end(), extraHostNames.begin(), extraHostNames.end());
    return CertificateAuthority("ostrel test CA").issue(leaf);
}

const Certificates& sharedCertificates() {
    // Generated on the first call; initialisation of a local static is thread-safe, and if it
    // throws the next call tries again.
    static const Certificates made = Certificates::make();
    return made;
}

namespace {
// Reads only the first certificate in the text. The BIO reads the string in place without copying
// it.
CertificatePtr readCertificate(const std::string& certificatePem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    check(certificate != nullptr, "PEM certificate to read");
    return certificate;
}
}  // namespace

std::string encryptedKeyPem(const std::string& keyPem, const std::string& password) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
    KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    check(key != nullptr, "PEM key to read");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // With no callback, OpenSSL takes the last argument as a null-terminated password, so one
    // containing a zero byte would be cut there.
    check(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                        const_cast<char*>(password.c_str())) == 1,
          "encrypted PEM key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string unrelatedKeyPem() {
    return toPem(makeKey().get());
}

// Hashes the DER public key rather than the certificate, so the pin stays the same for another
// certificate with the same key.
std::string publicKeyPin(const std::string& certificatePem) {
    CertificatePtr certificate = readCertificate(certificatePem);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    check(length > 0, "public key DER");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool digested = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) ==
                          1;
    // i2d_PUBKEY allocated der because it was passed in null; it is freed before the check so that
    // a throw does not leak it.
    OPENSSL_free(der);
    check(digested, "SHA-256");
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The 32-byte digest becomes 44 characters. EVP_EncodeBlock also writes a terminating zero
    // that its return value leaves out; the + 1 in the buffer size is for it.
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    return "sha256//" + std::string(reinterpret_cast<const char*>(base64), static_cast<size_t>(written));
}

std::string subjectHash(const std::string& certificatePem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    check(certificate != nullptr, "PEM to hash");
    char hash[16];
    // Padded to eight hex digits, the form OpenSSL uses for file names in a CA directory: 0x1a2b
    // becomes "00001a2b".
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(certificate.get()));
    return hash;
}

void Certificates::writeTo(const std::string& directory) const {
    writeFile(directory + "/ca.pem", caPem);
    // The server's own certificate must come first, followed by its issuers.
    writeFile(directory + "/server.pem", serverCertificatePem + chainPem);
    writeFile(directory + "/server.key", serverKeyPem);
}

}  // namespace ostrel_test
