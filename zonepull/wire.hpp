// Bounded reads of a received DNS message.
//
// Every reader of wire data goes through a wire_cursor: it knows where the
// message starts and ends and where it stands. A read checks what is left
// first (by subtraction, so nothing overflows); a read that does not fit sets
// `failed`, returns 0 or an empty span, and every later read fails too, so a
// group of reads can be checked once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../platform/os.hpp"

struct wire_cursor {
    const uint8_t* start;  // first byte of the message (names are expanded against it)
    const uint8_t* end;    // just behind the last byte that may be read
    const uint8_t* pos;    // next byte to read
    bool failed;
};

inline wire_cursor wire_at(const uint8_t* start, const uint8_t* end, const uint8_t* pos)
{
    return wire_cursor{start, end, pos, pos < start || pos > end};
}

// Bytes left between the position and the end (0 once failed).
inline size_t wire_left(const wire_cursor& c)
{
    return c.failed ? 0 : size_t(c.end - c.pos);
}

inline bool wire_has(const wire_cursor& c, size_t need) { return wire_left(c) >= need; }

inline bool wire_claim(wire_cursor& c, size_t need)
{
    if (!wire_has(c, need)) {
        c.failed = true;
        return false;
    }
    return true;
}

inline uint8_t wire_u8(wire_cursor& c)
{
    if (!wire_claim(c, 1))
        return 0;
    return *c.pos++;
}

inline uint16_t wire_u16(wire_cursor& c)
{
    if (!wire_claim(c, 2))
        return 0;
    const uint16_t v = getshort(c.pos);
    c.pos += 2;
    return v;
}

inline uint32_t wire_u32(wire_cursor& c)
{
    if (!wire_claim(c, 4))
        return 0;
    const uint32_t v = getlong(c.pos);
    c.pos += 4;
    return v;
}

// The next `n` bytes, or an empty span (and failed) when fewer are left.
inline std::span<const uint8_t> wire_bytes(wire_cursor& c, size_t n)
{
    if (!wire_claim(c, n))
        return {};
    std::span<const uint8_t> bytes(c.pos, n);
    c.pos += n;
    return bytes;
}

inline void wire_skip(wire_cursor& c, size_t n)
{
    if (wire_claim(c, n))
        c.pos += n;
}

// A cursor over the next `n` bytes only (a record's RDATA, say); the outer
// cursor moves past them. Fails both when fewer than `n` are left.
inline wire_cursor wire_narrow(wire_cursor& c, size_t n)
{
    wire_cursor inner{c.start, c.pos, c.pos, true};
    if (wire_claim(c, n)) {
        inner = wire_cursor{c.start, c.pos + n, c.pos, false};
        c.pos += n;
    }
    return inner;
}

// Steps over the compressed name at the position; gives the bytes it took,
// or -1 (and failed) when it is malformed or runs past the end.
inline int wire_skip_name(wire_cursor& c)
{
    if (c.failed)
        return -1;
    const int n = os.dn_skipname(c.pos, c.end);
    if (n < 0 || size_t(n) > wire_left(c)) {
        c.failed = true;
        return -1;
    }
    c.pos += n;
    return n;
}

// Expands the compressed name at the position into `out` (dotted text, no
// final dot, the root as empty text), bounded by the cursor's end; steps
// over it. Gives the bytes it took, or -1 (and failed).
inline int wire_expand_name(wire_cursor& c, char* out, int out_size)
{
    if (c.failed)
        return -1;
    const int n = os.dn_expand(c.start, c.end, c.pos, out, out_size);
    if (n < 0 || size_t(n) > wire_left(c)) {
        c.failed = true;
        return -1;
    }
    c.pos += n;
    return n;
}
