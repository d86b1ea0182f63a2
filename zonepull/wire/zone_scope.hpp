// Names as dn_expand writes them (escaped dotted text): where the first
// label ends, and whether a name is a zone's own name or lies below it.
// Names are compared without regard to the case of ASCII letters; the
// zone's name may end in a dot, and "" or "." is the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether the `count` characters at `a` and at `b` are equal but for the
// case of ASCII letters, byte by byte.
inline bool same_bytes_nocase(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const char p = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        const char q = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (p != q)
            return false;
    }
    return true;
}

// The same for eight characters, compared as one word first.
inline bool same_group_nocase(const char* a, const char* b)
{
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y || same_bytes_nocase(a, b, 8);
}

// Whether the `length` characters at `a` and at `b` are equal but for the
// case of ASCII letters. Names compared are most often equal byte for byte:
// they are compared eight characters at a time, the last group ending at
// the end (overlapping the one before it), and a group that differs byte by
// byte.
inline bool same_text_nocase(const char* a, const char* b, size_t length)
{
    if (length < 8)
        return same_bytes_nocase(a, b, length);
    size_t i = 0;
    for (; i + 8 <= length; i += 8)
        if (!same_group_nocase(a + i, b + i))
            return false;
    return i == length || same_group_nocase(a + length - 8, b + length - 8);
}

// Length of the first label of a name as dn_expand writes it: up to the
// first dot that ends a label. A dot inside a label comes escaped ("\."),
// and a backslash escapes one character or three digits.
size_t first_label_length(const char* text);

// A zone's name as compared with names: its text and its length without
// the dot that ends it, if one does. Worked out once per zone.
struct zone_text {
    const char* text;
    size_t length;
};
zone_text zone_text_of(const char* zone);

// The zone's own name; `name_length` is the name's strlen.
bool is_zone_name(const char* name, size_t name_length, const zone_text& zone);

// The zone's own name or a name below it.
bool name_in_zone(const char* name, size_t name_length, const zone_text& zone);

// The same, for texts of unknown length.
bool is_zone_name(const char* name, const char* zone);
bool name_in_zone(const char* name, const char* zone);
