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
#include <cstring>
#include <span>

#include "platform/os.hpp"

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
// or -1 (and failed) when it is malformed or runs past the end. Most often
// labels and then the final zero or a compression pointer, all well inside
// the bounds: they are stepped over here, as dn_skipname steps over them (a
// pointer ends the name, wherever it points); anything else (another label
// type, a name that reaches the end) dn_skipname decides.
inline int wire_skip_name(wire_cursor& c)
{
    if (c.failed)
        return -1;
    for (const uint8_t* p = c.pos; p < c.end;) {
        const unsigned label = *p;
        if (label == 0 || ((label & 0xc0) == 0xc0 && c.end - p >= 2)) {
            const uint8_t* after = p + (label == 0 ? 1 : 2);
            const int taken = int(after - c.pos);
            c.pos = after;
            return taken;
        }
        if ((label & 0xc0) != 0 || label >= size_t(c.end - p) - 1)
            break;
        p += label + 1;
    }
    const int n = os.dn_skipname(c.pos, c.end);
    if (n < 0 || size_t(n) > wire_left(c)) {
        c.failed = true;
        return -1;
    }
    c.pos += n;
    return n;
}

// Bytes that dn_expand writes as they are: printable ASCII but for those it
// escapes with a backslash (. ; \ " ( ) @ $).
constexpr bool wire_plain_name_byte(uint8_t b)
{
    return b > 0x20 && b < 0x7f && b != '.' && b != ';' && b != '\\' && b != '"' &&
           b != '(' && b != ')' && b != '@' && b != '$';
}

// wire_plain_name_byte for every byte value, looked up once per byte of a
// name instead of compared nine times.
struct wire_plain_byte_table {
    bool plain[256];
};
constexpr wire_plain_byte_table wire_plain_bytes = [] {
    wire_plain_byte_table table{};
    for (int b = 0; b < 256; ++b)
        table.plain[b] = wire_plain_name_byte(uint8_t(b));
    return table;
}();

// Whether the `n` bytes at `a` and `b` are the same: eight at a time, the
// last eight ending at the end (overlapping the group before them).
inline bool wire_same_bytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    uint64_t x = 0;
    uint64_t y = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
}

// Copies the `n` bytes at `p` to `text` while they are plain name bytes;
// whether all are.
inline bool wire_copy_plain(char* text, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (!wire_plain_bytes.plain[b])
            return false;
        text[i] = char(b);
    }
    return true;
}

// The name that the last compression pointer of a name expanded led to, when
// it is short and plain (labels of plain bytes and the final zero, no
// pointer of its own): its bytes and its text. The records of a zone point
// to one name over and over (the question's, in a message of one record),
// and a name with the same bytes has the same text, wherever it lies: it is
// compared, not expanded again. Nothing is remembered while wire_length is 0.
constexpr size_t WIRE_MEMO_BYTES = 64;
struct wire_name_memo {
    uint8_t wire[WIRE_MEMO_BYTES];
    size_t wire_length;
    char text[WIRE_MEMO_BYTES];
    size_t text_length;
    size_t first_label;  // its first label's length
};
inline wire_name_memo wire_suffix_memo{};

// The common case of wire_expand_name without the resolver's library: a
// name of plain bytes only, well inside the length limits, each pointer
// pointing into the message. Gives the bytes the name takes at `src`, or
// WIRE_NAME_ASK_LIBRARY for anything else (an escape to write, a long name,
// a malformed one), which dn_expand then decides; the text it writes for a
// name it takes is dn_expand's, byte for byte. When it asks, `out` may hold
// part of a text. For a name it takes, `text_length` (when given) receives
// the text's length and `label_length` the length of its first label's
// text (with no escapes, the label's own length).
constexpr int WIRE_NAME_ASK_LIBRARY = -2;
inline int wire_expand_plain_name(const uint8_t* msg, const uint8_t* end, const uint8_t* src,
                                  char* out, int out_size, size_t* text_length = nullptr,
                                  size_t* label_length = nullptr)
{
    // Far enough below the limits (255 bytes on the wire, the text's room)
    // that no check of the library's can fail.
    constexpr int MOST_LABEL_BYTES = 200;
    constexpr int MOST_POINTERS = 64;
    const uint8_t* p = src;
    int taken = -1;
    int label_bytes = 0;
    int pointers = 0;
    size_t first_label = 0;
    char* text = out;
    // Where the last pointer led, and where the text stood then.
    const uint8_t* suffix = nullptr;
    char* suffix_text = nullptr;
    wire_name_memo& memo = wire_suffix_memo;
    if (src < msg || src >= end || out_size <= MOST_LABEL_BYTES)
        return WIRE_NAME_ASK_LIBRARY;
    for (;;) {
        const unsigned n = *p++;
        if (n == 0)
            break;
        if ((n & 0xc0) == 0xc0) {
            if (p >= end || ++pointers > MOST_POINTERS)
                return WIRE_NAME_ASK_LIBRARY;
            const size_t target = ((n & 0x3f) << 8) | *p;
            if (taken < 0)
                taken = int(p + 1 - src);
            if (target >= size_t(end - msg))
                return WIRE_NAME_ASK_LIBRARY;
            p = msg + target;
            if (memo.wire_length != 0 && memo.wire_length <= size_t(end - p) &&
                wire_same_bytes(p, memo.wire, memo.wire_length)) {
                // The remembered name's labels, as the loop would write them.
                label_bytes += int(memo.wire_length) - 1;
                if (label_bytes > MOST_LABEL_BYTES)
                    return WIRE_NAME_ASK_LIBRARY;
                if (memo.text_length > 0) {
                    if (text != out)
                        *text++ = '.';
                    else
                        first_label = memo.first_label;
                    std::memcpy(text, memo.text, memo.text_length);
                    text += memo.text_length;
                }
                *text = '\0';
                if (text_length != nullptr)
                    *text_length = size_t(text - out);
                if (label_length != nullptr)
                    *label_length = first_label;
                return taken;
            }
            suffix = p;
            suffix_text = text;
            continue;
        }
        label_bytes += int(n) + 1;
        if ((n & 0xc0) != 0 || n >= size_t(end - p) || label_bytes > MOST_LABEL_BYTES)
            return WIRE_NAME_ASK_LIBRARY;
        if (text != out)
            *text++ = '.';
        else
            first_label = n;
        // The label's bytes fit the room (label_bytes is bounded above);
        // they are copied first and judged together.
        if (!wire_copy_plain(text, p, n))
            return WIRE_NAME_ASK_LIBRARY;
        text += n;
        p += n;
    }
    *text = '\0';
    // A name that a pointer led to is remembered; its text follows the
    // dot written before its first label, if there was one.
    if (suffix != nullptr && size_t(p - suffix) <= WIRE_MEMO_BYTES) {
        const size_t suffix_wire = size_t(p - suffix);
        const char* from = suffix_text == out || suffix_wire == 1 ? suffix_text : suffix_text + 1;
        memo.wire_length = suffix_wire;
        std::memcpy(memo.wire, suffix, suffix_wire);
        memo.text_length = size_t(text - from);
        std::memcpy(memo.text, from, memo.text_length);
        memo.first_label = suffix[0];
    }
    if (text_length != nullptr)
        *text_length = size_t(text - out);
    if (label_length != nullptr)
        *label_length = first_label;
    return taken < 0 ? int(p - src) : taken;
}

// Expands the compressed name at the position into `out` (dotted text, no
// final dot, the root as empty text), bounded by the cursor's end; steps
// over it. Gives the bytes it took, or -1 (and failed). When given,
// `text_length` receives the text's length and `label_length` its first
// label's, or WIRE_LABEL_LENGTH_UNKNOWN when the text may hold escapes (the
// caller then reads it from the text).
constexpr size_t WIRE_LABEL_LENGTH_UNKNOWN = ~size_t(0);
inline int wire_expand_name(wire_cursor& c, char* out, int out_size,
                            size_t* text_length = nullptr, size_t* label_length = nullptr)
{
    if (c.failed)
        return -1;
    size_t length = 0;
    size_t label = WIRE_LABEL_LENGTH_UNKNOWN;
    int n = wire_expand_plain_name(c.start, c.end, c.pos, out, out_size, &length, &label);
    if (n == WIRE_NAME_ASK_LIBRARY) {
        n = os.dn_expand(c.start, c.end, c.pos, out, out_size);
        label = WIRE_LABEL_LENGTH_UNKNOWN;
        if (n >= 0 && text_length != nullptr)
            length = std::strlen(out);
    }
    if (n < 0 || size_t(n) > wire_left(c)) {
        c.failed = true;
        return -1;
    }
    c.pos += n;
    if (text_length != nullptr)
        *text_length = length;
    if (label_length != nullptr)
        *label_length = label;
    return n;
}
