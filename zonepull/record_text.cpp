// Type and class mnemonics as today's master-file parsers read them.
#include "record_text.hpp"

#include <cstdio>

#include "dns.hpp"
#include "knot.hpp"

// Chooses between a mnemonic and a numbered form such as CLASS7. record_type_text asks
// record_type_is_generic first, so a listed type is written by number even where the library has a
// name for it.
bool record_type_is_generic(uint16_t type)
{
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

const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    if (record_type_is_generic(type) || knot_rrtype_to_string(type, out, sizeof out) < 0)
        std::snprintf(out, sizeof out, "TYPE%u", unsigned(type));
    return out;
}

// Callers must use the returned pointer: for the three named classes it is a literal and `out` is
// left unwritten.
const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    switch (cls) {
    case C_IN: return "IN";
    case C_CHAOS: return "CH";
    case C_HS: return "HS";
    default:
        std::snprintf(out, sizeof out, "CLASS%u", unsigned(cls));
        return out;
    }
}
