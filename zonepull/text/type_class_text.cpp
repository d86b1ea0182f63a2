// Mnemonics of RR types and classes.
#include "text/type_class_text.hpp"

#include <cstdio>
#include <cstring>

#include "text/decimal_text.hpp"
#include "wire/dns.hpp"

// Turns type and class numbers into text by looking up a row of the shared type table and choosing
// the column that suits the caller. Where the column is empty or there is no row, the number is
// written instead: type_name and class_name put it in this shared buffer, the others in the
// caller's `out`.
char name_text_buffer[40];

namespace {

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
    // A negative number skips the lookup and comes out in decimal with its sign.
    const type_texts* row = type >= 0 ? type_texts_of(unsigned(type)) : nullptr;
    // An empty column falls through to the number: AAAA has no daemon text, so it gives "28".
    // Returning data() as a C string relies on the table's views covering whole literals, which
    // end in NUL.
    if (row != nullptr && !row->daemon.empty())
        return row->daemon.data();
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

bool record_type_is_generic(uint16_t type)
{
    const type_texts* row = type_texts_of(type);
    // A number without a row, such as 300, counts as generic.
    return row == nullptr || row->generic;
}

const char* record_type_text(uint16_t type, char (&out)[RECORD_TYPE_TEXT_SIZE])
{
    const type_texts* row = type_texts_of(type);
    // The generic flag wins over a library name, so NULL is written "TYPE10".
    if (row == nullptr || row->generic || row->library.empty())
        return numbered_text("TYPE", type, out);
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
    // The order sets the preference: WKS has no library text and gets the daemon's, while MD has
    // neither and gets the registered one.
    for (const std::string_view text : {row->library, row->daemon, row->registered})
        if (!text.empty())
            return text.data();
    return numbered_text("TYPE", type, out);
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
