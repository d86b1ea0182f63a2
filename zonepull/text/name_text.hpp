// Names in the modern profile's text: the bytes every one of today's
// master-file parsers takes plainly in a name, all others as \DDD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "text/quoted_text.hpp"

// Letters, digits, '-', '_', '*' and '/': what the strictest of the parsers
// reads in a name without an escape. Knot refuses `+`, `!`, `#` and the
// like ("invalid domain name character"), and NSD 4.6 misreads `\\` before
// a dot or a tab, so a backslash goes out as \092 and not as `\\`.
inline constexpr auto plain_in_name = [] {
    std::array<bool, 256> plain{};
    for (int b = 0; b < 256; ++b)
        plain[size_t(b)] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '*' || b == '/';
    return plain;
}();

// Whether the text of a name as wire_expand_name writes it (labels joined
// by dots; `\X` and `\DDD` escapes) holds a byte to be written otherwise.
inline bool name_text_needs_escapes(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (!plain_in_name[uint8_t(text[i])] && text[i] != '.')
            return true;
    return false;
}

// Writes that text to `out` with every label byte outside plain_in_name as
// \DDD; gives its length. `out` needs room for 4 characters a byte: no more
// than DNS_NAME_TEXT_SIZE for a name of at most 255 bytes.
inline size_t escaped_name_text(const char* text, size_t length, char* out)
{
    char* p = out;
    for (size_t i = 0; i < length;) {
        uint8_t b = uint8_t(text[i]);
        if (b == '.') {
            *p++ = '.';
            ++i;
            continue;
        }
        if (b == '\\' && i + 1 < length) {
            const auto digit = [&](size_t at) {
                return at < length && text[at] >= '0' && text[at] <= '9';
            };
            if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
                b = uint8_t((text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 +
                            (text[i + 3] - '0'));
                i += 4;
            } else {
                b = uint8_t(text[i + 1]);
                i += 2;
            }
        } else {
            ++i;
        }
        if (plain_in_name[b]) {
            *p++ = char(b);
        } else {
            const std::array<char, 4> escape = decimal_escape(b);
            for (const char c : escape)
                *p++ = c;
        }
    }
    return size_t(p - out);
}
