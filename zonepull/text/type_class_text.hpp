// Mnemonics of RR types and classes: the default profile's and the dump's
// (type_name, class_name), the modern profile's (record_type_text,
// record_class_text) and the standard ones of the count of records not
// written (standard_type_text), all from one table of types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/dns.hpp"

// A text of type_name or class_name, held in the value itself, so that two
// of them in one printf each keep their own: a mnemonic, or a number in
// decimal ("-2147483648" with its NUL at most).
struct type_class_name {
    char text[12];
};

// The mnemonic of an RR type, or its number in decimal.
type_class_name type_name(int type);
// "IN", "ANY", or the number in decimal.
type_class_name class_name(int cls);

// The one table of type texts (in the header, so that a writer finds a
// record's type text without a call). One type's texts: `daemon` is type_name's mnemonic (the dump and the default
// profile), `library` the DNS library's (the modern profile); an empty one
// means the type goes by its number there. `generic`: record_type_is_generic.
// The two differ on purpose: the daemon's texts are the mnemonics its
// format and the dump have always used, fixed; the library's follow today's registry.
// `registered`: the registry's mnemonic of a type that neither of the two
// names (historic and experimental types: MD, PX, NXT, TA); empty where one
// of them has it, as the standard mnemonic is then theirs.
struct type_texts {
    uint16_t number;
    std::string_view daemon;
    std::string_view library;
    bool generic;
    std::string_view registered = {};
};

// Every type that has a mnemonic in any column, in rising order. A type
// not here has none, and is written in the generic form. The library's
// column is what libknot 3.2.6 names (tests/zonepull/text compares it with
// the library linked).
inline constexpr type_texts type_table[] = {
    {T_A, "A", "A", false},
    {T_NS, "NS", "NS", false},
    {T_MD, "", "", true, "MD"},
    {T_MF, "", "", true, "MF"},
    {T_CNAME, "CNAME", "CNAME", false},
    {T_SOA, "SOA", "SOA", false},
    {T_MB, "MB", "", true},
    {T_MG, "MG", "", true},
    {T_MR, "MR", "", true},
    {T_NULL, "NULL", "NULL", true},
    {T_WKS, "WKS", "", true},
    {T_PTR, "PTR", "PTR", false},
    {T_HINFO, "HINFO", "HINFO", false},
    {T_MINFO, "MINFO", "MINFO", true},
    {T_MX, "MX", "MX", false},
    {T_TXT, "TXT", "TXT", false},
    {17, "", "RP", false},
    {18, "", "AFSDB", false},
    {19, "", "", true, "X25"},
    {20, "", "", true, "ISDN"},
    {21, "", "RT", false},
    {22, "", "", true, "NSAP"},
    {T_NSAP_PTR, "", "", true, "NSAP-PTR"},
    {T_SIG, "", "SIG", true},
    {T_KEY, "", "KEY", false},
    {T_PX, "", "", true, "PX"},
    {27, "", "", true, "GPOS"},
    {T_AAAA, "", "AAAA", false},
    {T_LOC, "", "LOC", false},
    {T_NXT, "", "", true, "NXT"},
    {31, "", "", true, "EID"},
    {32, "", "", true, "NIMLOC"},
    {33, "", "SRV", false},
    {34, "", "", true, "ATMA"},
    {35, "", "NAPTR", false},
    {36, "", "KX", false},
    {T_CERT, "", "CERT", false},
    {38, "", "", true, "A6"},
    {39, "", "DNAME", false},
    {40, "", "", true, "SINK"},
    {T_OPT, "", "OPT", true},
    {T_APL, "", "APL", false},
    {T_DS, "", "DS", false},
    {T_SSHFP, "", "SSHFP", false},
    {T_IPSECKEY, "", "IPSECKEY", false},
    {T_RRSIG, "", "RRSIG", false},
    {T_NSEC, "", "NSEC", false},
    {T_DNSKEY, "", "DNSKEY", false},
    {49, "", "DHCID", false},
    {T_NSEC3, "", "NSEC3", false},
    {T_NSEC3PARAM, "", "NSEC3PARAM", false},
    {T_TLSA, "", "TLSA", false},
    {T_SMIMEA, "", "SMIMEA", false},
    {55, "", "", true, "HIP"},
    {56, "", "", true, "NINFO"},
    {57, "", "", true, "RKEY"},
    {58, "", "", true, "TALINK"},
    {T_CDS, "", "CDS", false},
    {T_CDNSKEY, "", "CDNSKEY", false},
    {61, "", "OPENPGPKEY", false},
    {T_CSYNC, "", "CSYNC", false},
    {T_ZONEMD, "", "ZONEMD", false},
    {T_SVCB, "", "SVCB", false},
    {T_HTTPS, "", "HTTPS", false},
    {99, "", "SPF", false},
    {T_UINFO, "UINFO", "", true},
    {T_UID, "UID", "", true},
    {T_GID, "GID", "", true},
    {103, "", "", true, "UNSPEC"},
    {104, "", "NID", false},
    {105, "", "L32", false},
    {106, "", "L64", false},
    {107, "", "LP", false},
    {108, "", "EUI48", false},
    {109, "", "EUI64", false},
    {T_TKEY, "", "TKEY", true},
    {T_TSIG, "", "TSIG", true},
    {T_IXFR, "", "IXFR", true},
    {T_AXFR, "AXFR", "AXFR", true},
    {T_MAILB, "MAILB", "", true},
    {T_MAILA, "MAILA", "", true},
    {T_ANY, "ANY", "ANY", true},
    {T_URI, "", "URI", false},
    {T_CAA, "", "CAA", false},
    {258, "", "", true, "AVC"},
    {259, "", "", true, "DOA"},
    {260, "", "", true, "AMTRELAY"},
    {261, "", "", true, "RESINFO"},
    {262, "", "", true, "WALLET"},
    {T_TA, "", "", true, "TA"},
    {T_DLV, "", "", true, "DLV"},
};

inline constexpr size_t TYPE_ROWS = sizeof type_table / sizeof type_table[0];
// Up to WALLET (262), the last registered type below TA (32768).
inline constexpr uint16_t TYPE_INDEX_SIZE = 262 + 1;

// The rows of the types below TYPE_INDEX_SIZE, which come first.
inline constexpr size_t INDEXED_TYPE_ROWS = [] {
    size_t rows = 0;
    while (rows < TYPE_ROWS && type_table[rows].number < TYPE_INDEX_SIZE)
        ++rows;
    return rows;
}();

// Each type number below TYPE_INDEX_SIZE to its row plus one (0: no row), so
// that a record's type is found without a search; the few rows above (TA,
// DLV) are searched.
inline constexpr auto type_index = [] {
    std::array<uint8_t, TYPE_INDEX_SIZE> index{};
    for (size_t i = 0; i < INDEXED_TYPE_ROWS; ++i)
        index[type_table[i].number] = uint8_t(i + 1);
    return index;
}();

static_assert(TYPE_ROWS < 255);
static_assert([] {
    for (size_t i = 1; i < TYPE_ROWS; ++i)
        if (type_table[i - 1].number >= type_table[i].number)
            return false;
    return TYPE_ROWS - INDEXED_TYPE_ROWS <= 4;
}(), "type_table in rising order, few rows beyond the index");

inline const type_texts* type_texts_of(unsigned type)
{
    if (type < TYPE_INDEX_SIZE)
        return type_index[type] == 0 ? nullptr : &type_table[type_index[type] - 1];
    for (size_t i = INDEXED_TYPE_ROWS; i < TYPE_ROWS; ++i)
        if (type_table[i].number == type)
            return &type_table[i];
    return nullptr;
}


// type_name's mnemonic of `type`, in the table, without a copy; empty when
// type_name would give the number.
inline std::string_view daemon_type_mnemonic(uint16_t type)
{
    const type_texts* row = type_texts_of(type);
    return row != nullptr ? row->daemon : std::string_view{};
}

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

// The type's standard mnemonic (NULL, MD, AAAA) from whichever column has
// it (the library's, the daemon's, the registered one), "TYPEnn" only for a
// type without one; in `out` or in the table. For the count of records not
// written, which a person reads, not a parser.
const char* standard_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE]);

// "IN", "CH", "HS", or "CLASSnn"; in `out` when it is a number.
const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE]);
