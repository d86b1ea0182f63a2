// Type and class mnemonics as today's master-file parsers read them.
#pragma once

#include <cstdint>

// Room for any text of record_type_text or record_class_text, with its NUL.
constexpr int RECORD_TYPE_TEXT_SIZE = 16;

// Whether records of `type` are written in the generic form of RFC 3597
// ("TYPE11 \# 5 c0000201..."): types the library has no presentation form
// for, and the historic ones that current parsers do not all read by
// mnemonic (MD, MF, MB, MG, MR, NULL, WKS, MINFO, UINFO, UID, GID), and the
// meta types that belong in no zone.
bool record_type_is_generic(uint16_t type);

// The type's mnemonic ("AAAA"), or "TYPEnn" for a type written in the
// generic form; in `out` or in a table of its own, which stays.
const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE]);

// The library's mnemonic of the type (of every type, the historic ones
// too), as record_type_text keeps it; null when the library gives none.
const char* library_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE]);

// "IN", "CH", "HS", or "CLASSnn"; in `out` when it is a number.
const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE]);
