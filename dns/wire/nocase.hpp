// Texts compared without regard to the case of ASCII letters: names, as
// dn_expand writes them, and words of settings and keys. Only A to Z and a
// to z are folded, whatever the locale says.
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

// The same for two texts ending in a NUL: equal in length and but for case.
inline bool same_text_nocase(const char* a, const char* b)
{
    const size_t length = std::strlen(a);
    return std::strlen(b) == length && same_text_nocase(a, b, length);
}
