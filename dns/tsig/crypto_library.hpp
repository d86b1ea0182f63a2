// OpenSSL's libcrypto, for the TSIG digests, loaded when a key is read and
// not before. Linked in, the library would be mapped and set up in every
// run, keyed or not, and it is most of such a run's memory; loaded on
// demand, a run without a key never touches it.
//
// The OpenSSL headers give the prototypes; the table holds the library's
// own functions of those types. Nothing else in the program calls libcrypto.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

struct crypto_functions {
    decltype(&EVP_MAC_fetch) mac_fetch;
    decltype(&EVP_MAC_CTX_new) mac_ctx_new;
    decltype(&EVP_MAC_CTX_free) mac_ctx_free;
    decltype(&EVP_MAC_init) mac_init;
    decltype(&EVP_MAC_update) mac_update;
    decltype(&EVP_MAC_final) mac_final;
    decltype(&OSSL_PARAM_construct_utf8_string) param_utf8_string;
    decltype(&OSSL_PARAM_construct_end) param_end;
    decltype(&EVP_DecodeBlock) decode_base64;
    decltype(&CRYPTO_memcmp) memcmp;
};

// The library's functions: loaded (platform/openssl_library.hpp) on the first
// call that finds them, then the same table for the rest of the process.
// Null while no name gives a library of OpenSSL 3 with every function.
const crypto_functions* crypto_library();

// For tests that replace the loader: the next crypto_library call loads
// again. A library loaded before stays mapped.
void crypto_library_forget();
