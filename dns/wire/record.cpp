// A received resource record, parsed once into a value.
#include "wire/record.hpp"

bool wire_read_soa(wire_cursor& c, wire_soa& soa)
{
    // The cursor is copied before the skip, so it keeps standing at the name's first byte.
    soa.mname = c;
    wire_skip_name(c);
    soa.rname = c;
    wire_skip_name(c);
    soa.serial = wire_u32(c);
    soa.refresh = wire_u32(c);
    soa.retry = wire_u32(c);
    soa.expire = wire_u32(c);
    soa.minimum = wire_u32(c);
    return !c.failed;
}

size_t name_to_wire(const char* begin, const char* end, uint8_t* wire)
{
    if (begin == end)
        return 0;
    size_t length = 0;
    const char* label = begin;
    for (const char* p = begin;; ++p) {
        if (p == end || *p == '.') {
            const size_t label_length = size_t(p - label);
            // The two ones count this label's length byte and the final zero, so that zero always
            // has room; "a." is refused, its final dot leaving an empty last label.
            if (label_length == 0 || label_length > 63 || length + 1 + label_length + 1 > DNS_NAME_WIRE_MAX)
                return 0;
            wire[length++] = uint8_t(label_length);
            for (const char* q = label; q < p; ++q) {
                const char c = (*q >= 'A' && *q <= 'Z') ? char(*q - 'A' + 'a') : *q;
                // Where char is signed, bytes from 0x80 up are negative and fail the first test;
                // where unsigned, the last.
                if (c <= ' ' || c == '\\' || uint8_t(c) >= 0x7f)
                    return 0;
                wire[length++] = uint8_t(c);
            }
            // Tested only after the copy, so the last label, which no dot ends, is written too.
            if (p == end)
                break;
            label = p + 1;
        }
    }
    wire[length++] = 0;
    return length;
}
