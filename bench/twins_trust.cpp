// SPDX-License-Identifier: MIT
// The twins' CA directory: consulted beside the cached bundle only where the bundle lacks the issuer, as the
// client does now, or added into the store libcurl caches, as the twin before does.
#include <memory>

#include <curl/curl.h>

#if defined(OSTREL_BENCH_OPENSSL)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#include "twins.h"

namespace bench {

#if defined(OSTREL_BENCH_OPENSSL) && LIBCURL_VERSION_NUM >= 0x075700
namespace {

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
using LookupName = const X509_NAME;
#else
using LookupName = X509_NAME;
#endif

// A lookup that finds certificates in the bundle's store (its method data) for a store of one verification.
int lookupInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, LookupName* name, X509_OBJECT* found) {
    auto* bundle = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || bundle == nullptr) {
        return 0;
    }
    X509_STORE_CTX* search = X509_STORE_CTX_new();
    STACK_OF(X509)* certificates = nullptr;
    if (search != nullptr && X509_STORE_CTX_init(search, bundle, nullptr, nullptr) == 1) {
        certificates = X509_STORE_CTX_get1_certs(search, const_cast<X509_NAME*>(name));
    }
    X509_STORE_CTX_free(search);
    int result = 0;
    // All of them, so that OpenSSL can pick the one that issued, as it would from the bundle's own store.
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), certificate) == 1 && result == 0) {
            result = X509_OBJECT_set1_X509(found, certificate);
        }
    }
    sk_X509_pop_free(certificates, X509_free);
    return result;
}

X509_LOOKUP_METHOD* bundleLookup() {
    struct MethodRelease {
        void operator()(X509_LOOKUP_METHOD* method) const noexcept { X509_LOOKUP_meth_free(method); }
    };
    static const std::unique_ptr<X509_LOOKUP_METHOD, MethodRelease> method = [] {
        std::unique_ptr<X509_LOOKUP_METHOD, MethodRelease> made(X509_LOOKUP_meth_new("ostrel bundle"));
        if (made && X509_LOOKUP_meth_set_get_by_subject(made.get(), lookupInBundle) != 1) {
            made.reset();
        }
        return made;
    }();
    return method.get();
}

bool issuerMissing(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Verifies with the bundle and, where it lacks the issuer, again with the directory beside it; the second
// verdict and chain are handed back to OpenSSL as if they were the first.
int verifyWithDirectory(X509_STORE_CTX* given, void* directory) {
    const int verdict = X509_verify_cert(given);
    if (verdict > 0 || !issuerMissing(X509_STORE_CTX_get_error(given)) || bundleLookup() == nullptr) {
        return verdict;
    }
    ERR_set_mark();  // what the search leaves behind is not libcurl's to report
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* again = X509_STORE_CTX_new();
    int result = verdict;
    X509_LOOKUP* fromBundle = store != nullptr ? X509_STORE_add_lookup(store, bundleLookup()) : nullptr;
    X509_LOOKUP* fromDirectory = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (again != nullptr && fromBundle != nullptr && fromDirectory != nullptr &&
        X509_LOOKUP_set_method_data(fromBundle, X509_STORE_CTX_get0_store(given)) == 1 &&
        X509_LOOKUP_add_dir(fromDirectory, static_cast<const char*>(directory), X509_FILETYPE_PEM) == 1 &&
        X509_STORE_CTX_init(again, store, X509_STORE_CTX_get0_cert(given), X509_STORE_CTX_get0_untrusted(given)) == 1) {
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(again);
        X509_VERIFY_PARAM_set_inh_flags(parameters, X509_VP_FLAG_OVERWRITE);
        X509_VERIFY_PARAM_inherit(parameters, X509_STORE_CTX_get0_param(given));
        X509_STORE_CTX_set_verify_cb(again, X509_STORE_CTX_get_verify_cb(given));
        const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
        X509_STORE_CTX_set_ex_data(again, sslIndex, X509_STORE_CTX_get_ex_data(given, sslIndex));
        result = X509_verify_cert(again);
        X509_STORE_CTX_set_error(given, X509_STORE_CTX_get_error(again));
        X509_STORE_CTX_set_error_depth(given, X509_STORE_CTX_get_error_depth(again));
        X509_STORE_CTX_set_current_cert(given, X509_STORE_CTX_get_current_cert(again));
        X509_STORE_CTX_set0_verified_chain(given, X509_STORE_CTX_get1_chain(again));
    }
    X509_STORE_CTX_free(again);
    X509_STORE_free(store);
    ERR_pop_to_mark();
    return result;
}

}  // namespace

CURLcode twinCheckCaDirectory(CURL* /*handle*/, void* context, void* directory) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verifyWithDirectory, directory);
    return CURLE_OK;
}

// The system's CA directory, added back to the store libcurl built or took from its cache.
CURLcode twinAddCaDirectory(CURL* /*handle*/, void* context, void* directory) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    X509_LOOKUP* lookup = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, static_cast<const char*>(directory), X509_FILETYPE_PEM) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}
#endif

}  // namespace bench
