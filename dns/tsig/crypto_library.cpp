// libcrypto loaded on demand: the function table filled from the library.
#include "tsig/crypto_library.hpp"

#include "platform/openssl_library.hpp"

namespace {

crypto_functions functions{};
bool loaded = false;

// The table from one library of OpenSSL 3; false when it lacks a function.
bool fill(void* library, crypto_functions& table)
{
    return openssl_resolve(library, "EVP_MAC_fetch", table.mac_fetch) &&
           openssl_resolve(library, "EVP_MAC_CTX_new", table.mac_ctx_new) &&
           openssl_resolve(library, "EVP_MAC_CTX_free", table.mac_ctx_free) &&
           openssl_resolve(library, "EVP_MAC_init", table.mac_init) &&
           openssl_resolve(library, "EVP_MAC_update", table.mac_update) &&
           openssl_resolve(library, "EVP_MAC_final", table.mac_final) &&
           openssl_resolve(library, "OSSL_PARAM_construct_utf8_string", table.param_utf8_string) &&
           openssl_resolve(library, "OSSL_PARAM_construct_end", table.param_end) &&
           openssl_resolve(library, "EVP_DecodeBlock", table.decode_base64) &&
           openssl_resolve(library, "CRYPTO_memcmp", table.memcmp);
}

}  // namespace

const crypto_functions* crypto_library()
{
    if (!loaded)
        loaded = openssl_load(functions, fill);
    return loaded ? &functions : nullptr;
}

void crypto_library_forget()
{
    functions = crypto_functions{};
    loaded = false;
}
