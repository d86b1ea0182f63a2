// Bytes inside a quoted text of a master file, for the record writers and
// the message dump: which bytes go out as they are, and the \DDD escape of
// the others.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

// "\DDD": a backslash and the byte's value in three decimal digits.
constexpr std::array<char, 4> decimal_escape(uint8_t b)
{
    return {'\\', char('0' + b / 100), char('0' + b / 10 % 10), char('0' + b % 10)};
}

// Whether a quoted text holds `b` as it is: not a quote or backslash, not
// below 0x20, not 0x7f, and, with `escape_high`, not above 0x7f either.
constexpr bool quoted_byte_is_plain(uint8_t b, bool escape_high)
{
    return b >= 0x20 && b != 0x7f && b != '"' && b != '\\' && !(escape_high && b > 0x7f);
}

template <bool EscapeHigh>
inline constexpr auto quoted_plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (int b = 0; b < 256; ++b)
        plain[size_t(b)] = quoted_byte_is_plain(uint8_t(b), EscapeHigh);
    return plain;
}();

// Whether all eight bytes of `chunk` are plain (quoted_byte_is_plain).
// Each test is exact for "some byte is such a byte" (its false marks lie
// only above a true one).
template <bool EscapeHigh>
inline bool quoted_chunk_is_plain(uint64_t chunk)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t high_bits = 0x8080808080808080u;
    const auto has_zero = [](uint64_t x) { return (x - ones) & ~x & high_bits; };
    const uint64_t below_space = (chunk - 0x20 * ones) & ~chunk & high_bits;
    const uint64_t quote = has_zero(chunk ^ ('"' * ones));
    const uint64_t backslash = has_zero(chunk ^ ('\\' * ones));
    if constexpr (EscapeHigh) {
        // Adding 1 carries into the next byte only from 0xff, marked already.
        const uint64_t above_tilde = (chunk | (chunk + ones)) & high_bits;
        return (below_space | above_tilde | quote | backslash) == 0;
    } else {
        const uint64_t del = has_zero(chunk ^ (0x7f * ones));
        return (below_space | quote | backslash | del) == 0;
    }
}

// The end of the run of plain bytes from `from` on: the first byte that is
// not plain, or the end. Eight bytes at a time, then one by one.
template <bool EscapeHigh>
inline size_t quoted_plain_run_end(std::span<const uint8_t> bytes, size_t from)
{
    size_t i = from;
    for (uint64_t chunk; i + 8 <= bytes.size(); i += 8) {
        std::memcpy(&chunk, bytes.data() + i, 8);
        if (!quoted_chunk_is_plain<EscapeHigh>(chunk))
            break;
    }
    while (i < bytes.size() && quoted_plain_bytes<EscapeHigh>[bytes[i]])
        ++i;
    return i;
}
