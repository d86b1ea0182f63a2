// Mnemonics of RR types and classes.
#include "text/type_class_text.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "text/decimal_text.hpp"
#include "wire/dns.hpp"

char name_text_buffer[40];

namespace {

// One type's texts. `seed` is type_name's mnemonic (the dump and the seed
// profile), `library` the DNS library's (the modern profile); an empty one
// means the type goes by its number there. `generic`: record_type_is_generic.
// The two differ on purpose: the seed texts are the mnemonics of the
// original writer and dump, fixed; the library's follow today's registry.
struct type_texts {
    uint16_t number;
    std::string_view seed;
    std::string_view library;
    bool generic;
};

// Every type that has a mnemonic in either column, in rising order. A type
// not here has neither, and is written in the generic form. The library's
// column is what libknot 3.2 names (tests/zonepull/text compares it with
// the library linked).
constexpr type_texts type_table[] = {
    {T_A, "A", "A", false},
    {T_NS, "NS", "NS", false},
    {T_MD, "", "", true},
    {T_MF, "", "", true},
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
    {21, "", "RT", false},
    {24, "", "SIG", true},
    {T_KEY, "", "KEY", false},
    {T_AAAA, "", "AAAA", false},
    {T_LOC, "", "LOC", false},
    {33, "", "SRV", false},
    {35, "", "NAPTR", false},
    {36, "", "KX", false},
    {T_CERT, "", "CERT", false},
    {39, "", "DNAME", false},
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
    {104, "", "NID", false},
    {105, "", "L32", false},
    {106, "", "L64", false},
    {107, "", "LP", false},
    {108, "", "EUI48", false},
    {109, "", "EUI64", false},
    {249, "", "TKEY", true},
    {T_TSIG, "", "TSIG", true},
    {T_IXFR, "", "IXFR", true},
    {T_AXFR, "AXFR", "AXFR", true},
    {T_MAILB, "MAILB", "", true},
    {T_MAILA, "MAILA", "", true},
    {T_ANY, "ANY", "ANY", true},
    {T_URI, "", "URI", false},
    {T_CAA, "", "CAA", false},
};

constexpr size_t TYPE_ROWS = sizeof type_table / sizeof type_table[0];
constexpr uint16_t TYPE_INDEX_SIZE = T_CAA + 1;

// Each type number below TYPE_INDEX_SIZE to its row plus one (0: no row), so
// that a record's type is found without a search.
constexpr auto type_index = [] {
    std::array<uint8_t, TYPE_INDEX_SIZE> index{};
    for (size_t i = 0; i < TYPE_ROWS; ++i)
        index[type_table[i].number] = uint8_t(i + 1);
    return index;
}();

static_assert(TYPE_ROWS < 255);
static_assert([] {
    for (size_t i = 1; i < TYPE_ROWS; ++i)
        if (type_table[i - 1].number >= type_table[i].number)
            return false;
    return type_table[TYPE_ROWS - 1].number < TYPE_INDEX_SIZE;
}(), "type_table in rising order, its last type inside the index");

const type_texts* row_of(unsigned type)
{
    if (type >= TYPE_INDEX_SIZE || type_index[type] == 0)
        return nullptr;
    return &type_table[type_index[type] - 1];
}

const char* decimal_text(int number)
{
    std::snprintf(name_text_buffer, sizeof name_text_buffer, "%d", number);
    return name_text_buffer;
}

// `prefix` and the number in decimal, in `out`.
const char* numbered_text(const char* prefix, uint16_t number,
                          char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const size_t prefix_length = std::strlen(prefix);
    std::memcpy(out, prefix, prefix_length);
    const size_t digits = decimal_length(number);
    decimal_before(out + prefix_length + digits, number);
    out[prefix_length + digits] = '\0';
    return out;
}

}  // namespace

const char* type_name(int type)
{
    const type_texts* row = type >= 0 ? row_of(unsigned(type)) : nullptr;
    if (row != nullptr && !row->seed.empty())
        return row->seed.data();
    return decimal_text(type);
}

std::string_view seed_type_mnemonic(uint16_t type)
{
    const type_texts* row = row_of(type);
    return row != nullptr ? row->seed : std::string_view{};
}

const char* class_name(int cls)
{
    if (cls == C_IN)
        return "IN";
    if (cls == C_ANY)
        return "ANY";
    return decimal_text(cls);
}

bool record_type_is_generic(uint16_t type)
{
    const type_texts* row = row_of(type);
    return row == nullptr || row->generic;
}

const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = row_of(type);
    if (row == nullptr || row->generic || row->library.empty())
        return numbered_text("TYPE", type, out);
    return row->library.data();
}

const char* library_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = row_of(type);
    if (row == nullptr || row->library.empty())
        return numbered_text("TYPE", type, out);
    return row->library.data();
}

const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    switch (cls) {
    case C_IN: return "IN";
    case C_CHAOS: return "CH";
    case C_HS: return "HS";
    default: return numbered_text("CLASS", cls, out);
    }
}
