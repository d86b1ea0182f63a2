// Decimal digits of numbers and addresses, for the record writers.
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

// Each byte's dotted-address text: up to three digits, then the count.
struct octet_text {
    char digits[3];
    uint8_t length;
};
inline constexpr auto octet_table = [] {
    std::array<octet_text, 256> table{};
    for (int i = 0; i < 256; ++i) {
        octet_text& t = table[size_t(i)];
        const char hundreds = char('0' + i / 100), tens = char('0' + i / 10 % 10),
                   ones = char('0' + i % 10);
        if (i >= 100)
            t = {{hundreds, tens, ones}, 3};
        else if (i >= 10)
            t = {{tens, ones, 0}, 2};
        else
            t = {{ones, 0, 0}, 1};
    }
    return table;
}();

// Room for dotted_address's text: each octet's entry is copied whole (3
// bytes, of which its length count) and a dot behind it.
constexpr size_t DOTTED_ADDRESS_ROOM = 16;

// Writes the IPv4 address of the four bytes at `address` in dotted decimal
// to `text`; gives the text's length.
inline size_t dotted_address(char (&text)[DOTTED_ADDRESS_ROOM], const uint8_t* address)
{
    size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const octet_text& octet = octet_table[address[i]];
        std::memcpy(text + length, octet.digits, 3);
        length += octet.length;
        text[length++] = '.';
    }
    return length - 1;
}
