// Mnemonics of RR types and classes.
#include "text/type_class_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text/decimal_text.hpp"
#include "wire/dns.hpp"

namespace {

type_class_name decimal_text(int number)
{
    // This is the fallback of both type_name and class_name; the int parameter keeps the sign of a
    // negative argument.
    type_class_name name;
    std::snprintf(name.text, sizeof name.text, "%d", number);
    return name;
}

// The comparison is >= because the NUL needs a byte, so 11 characters is the longest mnemonic; a
// longer one stops the build instead of being cut by mnemonic_text.
static_assert([] {
    for (const type_texts& row : type_table)
        if (row.daemon.size() >= sizeof type_class_name{}.text)
            return false;
    return true;
}(), "every mnemonic of type_name fits in its value");

// `mnemonic` (shorter than the room, as the table's and the class texts are).
type_class_name mnemonic_text(std::string_view mnemonic)
{
    type_class_name name;
    const size_t length = std::min(mnemonic.size(), sizeof name.text - 1);
    std::memcpy(name.text, mnemonic.data(), length);
    name.text[length] = '\0';
    return name;
}

// `prefix` and the number in decimal, in `out`.
const char* numbered_text(const char* prefix, uint16_t number,
                          char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    // Nothing checks the room here: the longest result, "CLASS65535", takes 11 of the 16 bytes
    // with its NUL.
    const size_t prefix_length = std::strlen(prefix);
    std::memcpy(out, prefix, prefix_length);
    const size_t digits = decimal_length(number);
    decimal_before(out + prefix_length + digits, number);
    out[prefix_length + digits] = '\0';
    return out;
}

}  // namespace

type_class_name type_name(int type)
{
    const type_texts* row = type >= 0 ? type_texts_of(unsigned(type)) : nullptr;
    // A row may exist only for the other columns: AAAA has no daemon text, so it comes out as
    // "28".
    if (row != nullptr && !row->daemon.empty())
        return mnemonic_text(row->daemon);
    return decimal_text(type);
}

type_class_name class_name(int cls)
{
    if (cls == C_IN)
        return mnemonic_text("IN");
    if (cls == C_ANY)
        return mnemonic_text("ANY");
    return decimal_text(cls);
}

bool record_type_is_generic(uint16_t type)
{
    const type_texts* row = type_texts_of(type);
    return row == nullptr || row->generic;
}

const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = type_texts_of(type);
    // The generic test overrides the library's name: NULL has one, yet gives "TYPE10" here and
    // "NULL" in library_type_text.
    if (row == nullptr || row->generic || row->library.empty())
        return numbered_text("TYPE", type, out);
    // data() serves as a C string only because the table's views cover whole literals, which end
    // in a NUL.
    return row->library.data();
}

const char* library_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = type_texts_of(type);
    if (row == nullptr || row->library.empty())
        return numbered_text("TYPE", type, out);
    return row->library.data();
}

const char* standard_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = type_texts_of(type);
    if (row == nullptr)
        return numbered_text("TYPE", type, out);
    // The first non-empty column wins: AAAA comes from the library's, MB from the daemon's, MD
    // from the registered one.
    for (const std::string_view text : {row->library, row->daemon, row->registered})
        if (!text.empty())
            return text.data();
    return numbered_text("TYPE", type, out);
}

const char* record_class_text(uint16_t cls, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    // ANY has no case, so it gives "CLASS255", where class_name gives "ANY".
    switch (cls) {
    case C_IN: return "IN";
    case C_CHAOS: return "CH";
    case C_HS: return "HS";
    default: return numbered_text("CLASS", cls, out);
    }
}
