// Decimal digits of numbers, for the record writers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

// "00".."99": the two digits of each number below 100.
inline constexpr auto two_digit_table = [] {
    std::array<char, 200> digits{};
    for (int i = 0; i < 100; ++i) {
        digits[size_t(2 * i)] = char('0' + i / 10);
        digits[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return digits;
}();

// How many digits `value` has in decimal.
inline size_t decimal_length(uint32_t value)
{
    size_t n = 1;
    for (uint32_t bound = 10; n < 10 && value >= bound; bound *= 10)
        ++n;
    return n;
}

// Writes `value` in decimal, as "%lu" writes it, so that it ends just
// before `end` (10 bytes before it are enough); gives where it starts.
inline char* decimal_before(char* end, uint32_t value)
{
    while (value >= 100) {
        end -= 2;
        std::memcpy(end, &two_digit_table[2 * (value % 100)], 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, &two_digit_table[2 * value], 2);
    } else {
        *--end = char('0' + value);
    }
    return end;
}
