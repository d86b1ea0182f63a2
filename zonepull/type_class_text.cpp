// Mnemonics of RR types and classes.
#include "type_class_text.hpp"

#include <array>
#include <cstdio>

// Gives RR type and class numbers as text, from the table or a direct comparison, and prints a
// number without a mnemonic in decimal into this one shared buffer, so such a result holds only
// until the next number is printed.
char name_text_buffer[40];

namespace {

struct mnemonic {
    int number;
    const char* text;
};

constexpr std::array<mnemonic, 21> type_mnemonics = {{
    {1, "A"},       {2, "NS"},     {5, "CNAME"},  {6, "SOA"},    {7, "MB"},    {8, "MG"},
    {9, "MR"},      {10, "NULL"},  {11, "WKS"},   {12, "PTR"},   {13, "HINFO"}, {14, "MINFO"},
    {15, "MX"},     {16, "TXT"},   {100, "UINFO"}, {101, "UID"}, {102, "GID"}, {252, "AXFR"},
    {253, "MAILB"}, {254, "MAILA"}, {255, "ANY"},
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
    // Type 28 has no entry above, for example, and comes back as "28".
    return decimal_text(type);
}

const char* class_name(int cls)
{
    if (cls == 1)
        return "IN";
    if (cls == 255)
        return "ANY";
    return decimal_text(cls);
}
