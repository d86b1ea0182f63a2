// Type and class mnemonics as today's master-file parsers read them.
#include "text/record_text.hpp"

#include <cstdio>
#include <cstring>

#include "wire/dns.hpp"
#include "text/knot.hpp"

namespace {

// A type is generic if it is on the fixed historic list, is a meta type to the library, or has a
// library descriptor without a name. A plain type such as AAAA passes all three tests and gives
// false.
bool type_is_generic(uint16_t type)
{
    // The list is needed because the library does name some of these, such as NULL and MINFO, so
    // the descriptor test alone would let them through.
    switch (type) {
    case T_MD: case T_MF: case T_MB: case T_MG: case T_MR: case T_NULL: case T_WKS:
    case T_MINFO: case T_UINFO: case T_UID: case T_GID:
        return true;
    default:
        break;
    }
    if (knot_rrtype_is_metatype(type))
        return true;
    return knot_get_rdata_descriptor(type)->type_name == nullptr;
}

}  // namespace

namespace {

// The texts of the types below CACHED_TYPES, each made once: a zone has few
// types and many records of each, and the library makes its texts with
// snprintf.
constexpr unsigned CACHED_TYPES = 512;
struct cached_type_text {
    char library[RECORD_TYPE_TEXT_SIZE];  // the library's mnemonic
    char written[RECORD_TYPE_TEXT_SIZE];  // record_type_text's
    bool made;
    bool library_has_one;
    bool generic;  // record_type_is_generic
};
// Static storage starts zeroed, so `made` is false in each entry until cached_text fills it.
cached_type_text type_texts[CACHED_TYPES];

bool make_library_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    return knot_rrtype_to_string(type, out, sizeof out) >= 0;
}

void make_written_text(uint16_t type, bool library_has_one, const char* library,
                       char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    // The generic test overrides a mnemonic the library has. `out` may be the same buffer as
    // `library`: snprintf reads only the number, and the copy is skipped because memcpy must not
    // overlap.
    if (type_is_generic(type) || !library_has_one)
        std::snprintf(out, sizeof out, "TYPE%u", unsigned(type));
    else if (out != library)
        std::memcpy(out, library, sizeof out);
}

// The index is not tested here, so callers must first check that `type` is below CACHED_TYPES.
const cached_type_text& cached_text(uint16_t type)
{
    cached_type_text& entry = type_texts[type];
    if (!entry.made) {
        entry.library_has_one = make_library_text(type, entry.library);
        make_written_text(type, entry.library_has_one, entry.library, entry.written);
        entry.generic = type_is_generic(type);
        entry.made = true;
    }
    return entry;
}

}  // namespace

bool record_type_is_generic(uint16_t type)
{
    return type < CACHED_TYPES ? cached_text(type).generic : type_is_generic(type);
}

const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    if (type < CACHED_TYPES)
        return cached_text(type).written;
    // One buffer serves as both source and result, so the library's text stays in place unless
    // "TYPEnn" overwrites it.
    const bool library_has_one = make_library_text(type, out);
    make_written_text(type, library_has_one, out, out);
    return out;
}

// Unlike record_type_text, this ignores the generic flag: type 10 gives "NULL" here and "TYPE10"
// there.
const char* library_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    if (type < CACHED_TYPES) {
        const cached_type_text& entry = cached_text(type);
        return entry.library_has_one ? entry.library : nullptr;
    }
    return make_library_text(type, out) ? out : nullptr;
}

const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    switch (cls) {
    case C_IN: return "IN";
    case C_CHAOS: return "CH";
    case C_HS: return "HS";
    default:
        // The longest text, "CLASS65535", takes 11 bytes with its NUL, within the 16 of `out`.
        std::snprintf(out, sizeof out, "CLASS%u", unsigned(cls));
        return out;
    }
}
