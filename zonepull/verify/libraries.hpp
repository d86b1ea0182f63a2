// The libraries the checks take, loaded when a check first needs them and
// not before, as the TSIG digests load libcrypto: linked in, they would be
// mapped and set up in every run, checked or not.
//
// libcrypto gives the zone digest (SHA-384, SHA-512). Knot's libdnssec gives
// the signature checks: it takes a DNSKEY's RDATA and a signature as they
// are on the wire (ldns would want each record turned into its own objects
// first), knows every algorithm in use, and makes the DS of a key for the
// trust anchor. It comes with GnuTLS and its companions, some megabytes of
// memory, which only a run with a trust anchor or ZONEPULL_DNSSEC=full pays.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <libdnssec/binary.h>
#include <libdnssec/crypto.h>
#include <libdnssec/error.h>
#include <libdnssec/key.h>
#include <libdnssec/sign.h>

struct digest_functions {
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_sha384) sha384;
    decltype(&EVP_sha512) sha512;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
};

struct dnssec_functions {
    decltype(&dnssec_crypto_init) crypto_init;
    decltype(&dnssec_key_new) key_new;
    decltype(&dnssec_key_free) key_free;
    decltype(&dnssec_key_set_rdata) key_set_rdata;
    decltype(&dnssec_key_set_dname) key_set_dname;
    decltype(&dnssec_key_get_keytag) key_get_keytag;
    decltype(&dnssec_key_create_ds) key_create_ds;
    decltype(&dnssec_sign_new) sign_new;
    decltype(&dnssec_sign_free) sign_free;
    decltype(&dnssec_sign_init) sign_init;
    decltype(&dnssec_sign_add) sign_add;
    decltype(&dnssec_sign_verify) sign_verify;
    decltype(&dnssec_binary_free) binary_free;
};

// The file names tried, in order.
inline constexpr const char* DIGEST_LIBRARY_NAMES[] = {"libcrypto.so.3", "libcrypto.so"};
inline constexpr const char* DNSSEC_LIBRARY_NAMES[] = {"libdnssec.so.9", "libdnssec.so"};

// The functions, loaded through the platform layer on the first call that
// finds them all; null while none of the names gives them.
const digest_functions* digest_library();
const dnssec_functions* dnssec_library();
