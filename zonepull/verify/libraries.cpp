// libcrypto loaded on demand.
#include "verify/libraries.hpp"

#include "platform/openssl_library.hpp"

namespace {

// Keeps two tables of libcrypto function pointers and fills each on demand. An accessor hands its
// table and the fill function for that table's type to openssl_load and keeps the outcome in the
// table's flag: once true, later calls skip the load; while false, the next call tries again. The
// tables load apart from each other, so a run that needs digests alone does not depend on the
// signature names.
digest_functions digests{};
bool digests_loaded = false;
signature_functions signatures{};
bool signatures_loaded = false;

// The chain stops at the first name that does not resolve, so true stands for a complete table.
bool fill(void* library, digest_functions& t)
{
    return openssl_resolve(library, "EVP_MD_CTX_new", t.ctx_new) &&
           openssl_resolve(library, "EVP_MD_CTX_free", t.ctx_free) &&
           openssl_resolve(library, "EVP_sha384", t.sha384) && openssl_resolve(library, "EVP_sha512", t.sha512) &&
           openssl_resolve(library, "EVP_DigestInit_ex", t.init) &&
           openssl_resolve(library, "EVP_DigestUpdate", t.update) &&
           openssl_resolve(library, "EVP_DigestFinal_ex", t.final);
}

// EVP_MD_fetch and EVP_PKEY_fromdata belong to libcrypto's provider interface; a library without
// it fails here, though the digest table may still load from it.
bool fill(void* library, signature_functions& t)
{
    return openssl_resolve(library, "EVP_MD_CTX_new", t.md_ctx_new) &&
           openssl_resolve(library, "EVP_MD_CTX_free", t.md_ctx_free) &&
           openssl_resolve(library, "EVP_MD_CTX_reset", t.md_ctx_reset) &&
           openssl_resolve(library, "EVP_MD_fetch", t.md_fetch) &&
           openssl_resolve(library, "EVP_DigestInit_ex", t.digest_init) &&
           openssl_resolve(library, "EVP_DigestUpdate", t.digest_update) &&
           openssl_resolve(library, "EVP_DigestFinal_ex", t.digest_final) &&
           openssl_resolve(library, "EVP_DigestVerifyInit", t.digest_verify_init) &&
           openssl_resolve(library, "EVP_DigestVerify", t.digest_verify) &&
           openssl_resolve(library, "EVP_PKEY_CTX_new_from_name", t.pkey_ctx_new_from_name) &&
           openssl_resolve(library, "EVP_PKEY_CTX_free", t.pkey_ctx_free) &&
           openssl_resolve(library, "EVP_PKEY_fromdata_init", t.pkey_fromdata_init) &&
           openssl_resolve(library, "EVP_PKEY_fromdata", t.pkey_fromdata) &&
           openssl_resolve(library, "EVP_PKEY_free", t.pkey_free) &&
           openssl_resolve(library, "EVP_PKEY_CTX_new", t.pkey_ctx_new) &&
           openssl_resolve(library, "EVP_PKEY_verify_init", t.pkey_verify_init) &&
           openssl_resolve(library, "EVP_PKEY_CTX_set_signature_md", t.pkey_ctx_set_signature_md) &&
           openssl_resolve(library, "EVP_PKEY_verify", t.pkey_verify) &&
           openssl_resolve(library, "ECDSA_SIG_new", t.ecdsa_sig_new) &&
           openssl_resolve(library, "ECDSA_SIG_free", t.ecdsa_sig_free) &&
           openssl_resolve(library, "ECDSA_SIG_set0", t.ecdsa_sig_set0) &&
           openssl_resolve(library, "i2d_ECDSA_SIG", t.i2d_ecdsa_sig) &&
           openssl_resolve(library, "BN_bin2bn", t.bn_bin2bn) && openssl_resolve(library, "BN_free", t.bn_free);
}

}  // namespace

const digest_functions* digest_library()
{
    if (!digests_loaded)
        digests_loaded = openssl_load(digests, fill);
    // The table is static, so the pointer stays good for the whole run and callers free nothing. A
    // partly filled table is not handed out.
    return digests_loaded ? &digests : nullptr;
}

const signature_functions* signature_library()
{
    if (!signatures_loaded)
        signatures_loaded = openssl_load(signatures, fill);
    return signatures_loaded ? &signatures : nullptr;
}
