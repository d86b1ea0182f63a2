// libcrypto and libdnssec loaded on demand.
#include "verify/libraries.hpp"

#include "platform/os.hpp"

namespace {

digest_functions digests{};
bool digests_loaded = false;
dnssec_functions dnssec{};
bool dnssec_loaded = false;

template <typename function>
bool resolve(void* library, const char* name, function& slot)
{
    void* address = os.library_symbol(library, name);
    slot = reinterpret_cast<function>(address);
    return address != nullptr;
}

// OpenSSL 3 only: the prototypes describe its ABI.
bool fill(void* library, digest_functions& t)
{
    decltype(&OpenSSL_version_num) version = nullptr;
    if (!resolve(library, "OpenSSL_version_num", version) || (version() >> 28) != 3)
        return false;
    return resolve(library, "EVP_MD_CTX_new", t.ctx_new) &&
           resolve(library, "EVP_MD_CTX_free", t.ctx_free) &&
           resolve(library, "EVP_sha384", t.sha384) && resolve(library, "EVP_sha512", t.sha512) &&
           resolve(library, "EVP_DigestInit_ex", t.init) &&
           resolve(library, "EVP_DigestUpdate", t.update) &&
           resolve(library, "EVP_DigestFinal_ex", t.final);
}

bool fill(void* library, dnssec_functions& t)
{
    return resolve(library, "dnssec_crypto_init", t.crypto_init) &&
           resolve(library, "dnssec_key_new", t.key_new) &&
           resolve(library, "dnssec_key_free", t.key_free) &&
           resolve(library, "dnssec_key_set_rdata", t.key_set_rdata) &&
           resolve(library, "dnssec_key_set_dname", t.key_set_dname) &&
           resolve(library, "dnssec_key_get_keytag", t.key_get_keytag) &&
           resolve(library, "dnssec_key_create_ds", t.key_create_ds) &&
           resolve(library, "dnssec_sign_new", t.sign_new) &&
           resolve(library, "dnssec_sign_free", t.sign_free) &&
           resolve(library, "dnssec_sign_init", t.sign_init) &&
           resolve(library, "dnssec_sign_add", t.sign_add) &&
           resolve(library, "dnssec_sign_verify", t.sign_verify) &&
           resolve(library, "dnssec_binary_free", t.binary_free);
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

const dnssec_functions* dnssec_library()
{
    if (!dnssec_loaded) {
        dnssec_loaded = load(DNSSEC_LIBRARY_NAMES, dnssec);
        if (dnssec_loaded)
            dnssec.crypto_init();
    }
    return dnssec_loaded ? &dnssec : nullptr;
}
