// Mnemonics of RR types and classes: the seed profile's and the dump's
// (type_name, class_name), and the modern profile's (record_type_text,
// record_class_text), all from one table of types.
#pragma once

#include <cstdint>
#include <string_view>

// Shared by type_name, class_name and duration_text: each call of the three
// overwrites the text an earlier call returned.
extern char name_text_buffer[40];

// The mnemonic of an RR type, or its number in decimal in name_text_buffer.
const char* type_name(int type);
// "IN", "ANY", or the number in decimal in name_text_buffer.
const char* class_name(int cls);

// type_name's mnemonic of `type` without touching name_text_buffer; empty
// when type_name would give the number.
std::string_view seed_type_mnemonic(uint16_t type);

// Room for any text of record_type_text, library_type_text or
// record_class_text, with its NUL.
constexpr int RECORD_TYPE_TEXT_SIZE = 16;

// Whether records of `type` are written in the generic form of RFC 3597
// ("TYPE11 \# 5 c0000201..."): types the DNS library has no presentation
// form for, the historic ones that current parsers do not all read by
// mnemonic (MD, MF, MB, MG, MR, NULL, WKS, MINFO, UINFO, UID, GID), and the
// meta types that belong in no zone.
bool record_type_is_generic(uint16_t type);

// The type's mnemonic ("AAAA"), or "TYPEnn" for a type written in the
// generic form; in `out` or in the table, which stays.
const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE]);

// The DNS library's mnemonic of the type (of every type, the historic ones
// too: "TYPEnn" for a type it has no name for); in `out` or in the table.
const char* library_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE]);

// "IN", "CH", "HS", or "CLASSnn"; in `out` when it is a number.
const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE]);
