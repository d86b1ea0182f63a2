// Whether a server's SOA serial is newer than the one held.
#pragma once

#include <cstdint>

// RFC 1982 sequence space: `a` is newer than `b` when it lies less than
// 2^31 ahead of it, counting modulo 2^32. A distance of exactly 2^31 is left
// undefined by the RFC; it is taken as newer, so that a fetch, which loses
// nothing, is what a doubtful serial leads to.
constexpr bool serial_newer_rfc1982(uint32_t a, uint32_t b)
{
    const uint32_t ahead = a - b;
    return ahead != 0 && ahead <= 0x80000000u;
}

// The plain comparison of the default profile: unsigned 32-bit, no wrap.
constexpr bool serial_newer_plain(uint32_t a, uint32_t b) { return a > b; }

