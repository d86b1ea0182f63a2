// The library the checks take, loaded when a check first needs it and not
// before, as the TSIG digests load it: linked in, it would be mapped and set
// up in every run, checked or not.
//
// libcrypto gives the zone digest (SHA-384, SHA-512), the DS digests of the
// trust anchor, and the signature checks: each DNSKEY is turned into one of
// its keys once (public_key.hpp), and every RRSIG made with it is checked
// through its EVP interface. Only a run with a trust anchor or
// ZONEPULL_DNSSEC=full takes the signature functions.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

struct digest_functions {
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_sha384) sha384;
    decltype(&EVP_sha512) sha512;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
};

struct signature_functions {
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_MD_CTX_reset) md_ctx_reset;
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
    decltype(&EVP_DigestVerifyInit) digest_verify_init;
    decltype(&EVP_DigestVerify) digest_verify;
    decltype(&EVP_PKEY_CTX_new_from_name) pkey_ctx_new_from_name;
    decltype(&EVP_PKEY_CTX_free) pkey_ctx_free;
    decltype(&EVP_PKEY_fromdata_init) pkey_fromdata_init;
    decltype(&EVP_PKEY_fromdata) pkey_fromdata;
    decltype(&EVP_PKEY_free) pkey_free;
    decltype(&EVP_PKEY_CTX_new) pkey_ctx_new;
    decltype(&EVP_PKEY_verify_init) pkey_verify_init;
    decltype(&EVP_PKEY_CTX_set_signature_md) pkey_ctx_set_signature_md;
    decltype(&EVP_PKEY_verify) pkey_verify;
    decltype(&ECDSA_SIG_new) ecdsa_sig_new;
    decltype(&ECDSA_SIG_free) ecdsa_sig_free;
    decltype(&ECDSA_SIG_set0) ecdsa_sig_set0;
    decltype(&i2d_ECDSA_SIG) i2d_ecdsa_sig;
    decltype(&BN_bin2bn) bn_bin2bn;
    decltype(&BN_free) bn_free;
};


// The functions, loaded through the platform layer on the first call that
// finds them all; null while none of the names gives them.
const digest_functions* digest_library();
const signature_functions* signature_library();
