// libcrypto loaded on demand.
#include "verify/libraries.hpp"

#include "platform/os.hpp"

namespace {

digest_functions digests{};
bool digests_loaded = false;
signature_functions signatures{};
bool signatures_loaded = false;

template <typename function>
bool resolve(void* library, const char* name, function& slot)
{
    void* address = os.library_symbol(library, name);
    slot = reinterpret_cast<function>(address);
    return address != nullptr;
}

// OpenSSL 3 only: the prototypes describe its ABI.
bool openssl_3(void* library)
{
    decltype(&OpenSSL_version_num) version = nullptr;
    return resolve(library, "OpenSSL_version_num", version) && (version() >> 28) == 3;
}

bool fill(void* library, digest_functions& t)
{
    return openssl_3(library) && resolve(library, "EVP_MD_CTX_new", t.ctx_new) &&
           resolve(library, "EVP_MD_CTX_free", t.ctx_free) &&
           resolve(library, "EVP_sha384", t.sha384) && resolve(library, "EVP_sha512", t.sha512) &&
           resolve(library, "EVP_DigestInit_ex", t.init) &&
           resolve(library, "EVP_DigestUpdate", t.update) &&
           resolve(library, "EVP_DigestFinal_ex", t.final);
}

bool fill(void* library, signature_functions& t)
{
    return openssl_3(library) && resolve(library, "EVP_MD_CTX_new", t.md_ctx_new) &&
           resolve(library, "EVP_MD_CTX_free", t.md_ctx_free) &&
           resolve(library, "EVP_MD_CTX_reset", t.md_ctx_reset) &&
           resolve(library, "EVP_MD_fetch", t.md_fetch) &&
           resolve(library, "EVP_DigestInit_ex", t.digest_init) &&
           resolve(library, "EVP_DigestUpdate", t.digest_update) &&
           resolve(library, "EVP_DigestFinal_ex", t.digest_final) &&
           resolve(library, "EVP_DigestVerifyInit", t.digest_verify_init) &&
           resolve(library, "EVP_DigestVerify", t.digest_verify) &&
           resolve(library, "EVP_PKEY_CTX_new_from_name", t.pkey_ctx_new_from_name) &&
           resolve(library, "EVP_PKEY_CTX_free", t.pkey_ctx_free) &&
           resolve(library, "EVP_PKEY_fromdata_init", t.pkey_fromdata_init) &&
           resolve(library, "EVP_PKEY_fromdata", t.pkey_fromdata) &&
           resolve(library, "EVP_PKEY_free", t.pkey_free) &&
           resolve(library, "EVP_PKEY_CTX_new", t.pkey_ctx_new) &&
           resolve(library, "EVP_PKEY_verify_init", t.pkey_verify_init) &&
           resolve(library, "EVP_PKEY_CTX_set_signature_md", t.pkey_ctx_set_signature_md) &&
           resolve(library, "EVP_PKEY_verify", t.pkey_verify) &&
           resolve(library, "ECDSA_SIG_new", t.ecdsa_sig_new) &&
           resolve(library, "ECDSA_SIG_free", t.ecdsa_sig_free) &&
           resolve(library, "ECDSA_SIG_set0", t.ecdsa_sig_set0) &&
           resolve(library, "i2d_ECDSA_SIG", t.i2d_ecdsa_sig) &&
           resolve(library, "BN_bin2bn", t.bn_bin2bn) && resolve(library, "BN_free", t.bn_free);
}

template <typename table, size_t count>
bool load(const char* const (&names)[count], table& functions)
{
    for (const char* name : names) {
        void* library = os.load_library(name);
        table filled{};
        if (library != nullptr && fill(library, filled)) {
            functions = filled;
            return true;
        }
    }
    return false;
}

}  // namespace

const digest_functions* digest_library()
{
    if (!digests_loaded)
        digests_loaded = load(DIGEST_LIBRARY_NAMES, digests);
    return digests_loaded ? &digests : nullptr;
}

const signature_functions* signature_library()
{
    if (!signatures_loaded)
        signatures_loaded = load(DIGEST_LIBRARY_NAMES, signatures);
    return signatures_loaded ? &signatures : nullptr;
}
