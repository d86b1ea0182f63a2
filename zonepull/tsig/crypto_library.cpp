// libcrypto loaded on demand: the function table filled from the library.
#include "tsig/crypto_library.hpp"

#include "platform/os.hpp"

namespace {

crypto_functions functions{};
bool loaded = false;

// The function `name` of `library` into `slot`; false when it has none.
template <typename function>
bool resolve(void* library, const char* name, function& slot)
{
    void* address = os.library_symbol(library, name);
    slot = reinterpret_cast<function>(address);
    return address != nullptr;
}

// The table from one library; false when it lacks a function or is not
// OpenSSL 3 (whose ABI the prototypes describe).
bool fill(void* library, crypto_functions& table)
{
    decltype(&OpenSSL_version_num) version = nullptr;
    if (!resolve(library, "OpenSSL_version_num", version) || (version() >> 28) != 3)
        return false;
    return resolve(library, "EVP_MAC_fetch", table.mac_fetch) &&
           resolve(library, "EVP_MAC_CTX_new", table.mac_ctx_new) &&
           resolve(library, "EVP_MAC_CTX_free", table.mac_ctx_free) &&
           resolve(library, "EVP_MAC_init", table.mac_init) &&
           resolve(library, "EVP_MAC_update", table.mac_update) &&
           resolve(library, "EVP_MAC_final", table.mac_final) &&
           resolve(library, "OSSL_PARAM_construct_utf8_string", table.param_utf8_string) &&
           resolve(library, "OSSL_PARAM_construct_end", table.param_end) &&
           resolve(library, "EVP_DecodeBlock", table.decode_base64) &&
           resolve(library, "CRYPTO_memcmp", table.memcmp);
}

}  // namespace

const crypto_functions* crypto_library()
{
    if (loaded)
        return &functions;
    for (const char* name : CRYPTO_LIBRARY_NAMES) {
        void* library = os.load_library(name);
        crypto_functions table{};
        if (library != nullptr && fill(library, table)) {
            functions = table;
            loaded = true;
            return &functions;
        }
    }
    return nullptr;
}

void crypto_library_forget()
{
    functions = crypto_functions{};
    loaded = false;
}
