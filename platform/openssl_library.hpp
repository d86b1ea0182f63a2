// The system's libcrypto, loaded when a feature first needs it (through
// os.load_library, so tests can replace it): the file names tried, the check
// that it is OpenSSL 3 (whose ABI the OpenSSL headers' prototypes
// describe), and the lookup of its functions into a table of them.
#pragma once

#include <cstdint>

#include "platform/os.hpp"

// The file names tried, in this order: the library of OpenSSL 3, then the
// development link to whichever version is installed (taken only when it is
// a 3.x too).
inline constexpr const char* OPENSSL_LIBRARY_NAMES[] = {"libcrypto.so.3", "libcrypto.so"};

// The function `name` of `library` into `slot`; false when it has none.
template <typename function>
bool openssl_resolve(void* library, const char* name, function& slot)
{
    void* address = os.library_symbol(library, name);
    slot = reinterpret_cast<function>(address);
    return address != nullptr;
}

// Whether `library` is OpenSSL 3.
inline bool openssl_is_3(void* library)
{
    unsigned long (*version)() = nullptr;
    return openssl_resolve(library, "OpenSSL_version_num", version) && (version() >> 28) == 3;
}

// Fills `functions` by `fill` from the first library of the names that is
// OpenSSL 3 and has every function `fill` looks up; false when none does,
// `functions` then left as it was.
template <typename table>
bool openssl_load(table& functions, bool (*fill)(void* library, table& filled))
{
    for (const char* name : OPENSSL_LIBRARY_NAMES) {
        void* library = os.load_library(name);
        table filled{};
        if (library != nullptr && openssl_is_3(library) && fill(library, filled)) {
            functions = filled;
            return true;
        }
    }
    return false;
}
