// Mnemonics of RR types and classes.
#include "text/type_class_text.hpp"

#include <array>
#include <cstdio>

#include "wire/dns.hpp"

char name_text_buffer[40];

namespace {

struct mnemonic {
    int number;
    const char* text;
};

constexpr std::array<mnemonic, 21> type_mnemonics = {{
    {T_A, "A"},         {T_NS, "NS"},       {T_CNAME, "CNAME"}, {T_SOA, "SOA"},
    {T_MB, "MB"},       {T_MG, "MG"},       {T_MR, "MR"},       {T_NULL, "NULL"},
    {T_WKS, "WKS"},     {T_PTR, "PTR"},     {T_HINFO, "HINFO"}, {T_MINFO, "MINFO"},
    {T_MX, "MX"},       {T_TXT, "TXT"},     {T_UINFO, "UINFO"}, {T_UID, "UID"},
    {T_GID, "GID"},     {T_AXFR, "AXFR"},   {T_MAILB, "MAILB"}, {T_MAILA, "MAILA"},
    {T_ANY, "ANY"},
}};

const char* decimal_text(int number)
{
    std::snprintf(name_text_buffer, sizeof name_text_buffer, "%d", number);
    return name_text_buffer;
}

}  // namespace

const char* type_name(int type)
{
    for (const mnemonic& m : type_mnemonics)
        if (m.number == type)
            return m.text;
    return decimal_text(type);
}

const char* class_name(int cls)
{
    if (cls == C_IN)
        return "IN";
    if (cls == C_ANY)
        return "ANY";
    return decimal_text(cls);
}
