// Canonical form and order of records.
#include "verify/canonical.hpp"

#include <algorithm>
#include <cstring>

#include "wire/dns.hpp"

namespace {

// The fields of a type's data, as far as canonical form changes them: fixed
// bytes taken as they are, names (in lower case or kept), character strings,
// and the rest of the data as it is.
enum class field : uint8_t { end, fixed2, fixed4, fixed6, fixed18, fixed20, name, kept_name, text, rest };

struct rdata_shape {
    uint16_t type;
    field fields[6];
};

// The types whose data hold names (RFC 4034 section 6.2 with RFC 6840
// section 5.1; A6 is left as it came). Any other type's data is copied.
constexpr rdata_shape SHAPES[] = {
    {T_NS, {field::name}},       {T_MD, {field::name}},    {T_MF, {field::name}},
    {T_CNAME, {field::name}},    {T_MB, {field::name}},    {T_MG, {field::name}},
    {T_MR, {field::name}},       {T_PTR, {field::name}},   {39 /* DNAME */, {field::name}},
    {T_SOA, {field::name, field::name, field::fixed20}},
    {T_MINFO, {field::name, field::name}},
    {17 /* RP */, {field::name, field::name}},
    {T_MX, {field::fixed2, field::name}},
    {18 /* AFSDB */, {field::fixed2, field::name}},
    {21 /* RT */, {field::fixed2, field::name}},
    {36 /* KX */, {field::fixed2, field::name}},
    {26 /* PX */, {field::fixed2, field::name, field::name}},
    {33 /* SRV */, {field::fixed6, field::name}},
    {35 /* NAPTR */, {field::fixed4, field::text, field::text, field::text, field::name}},
    {T_RRSIG, {field::fixed18, field::name, field::rest}},
    {24 /* SIG */, {field::fixed18, field::name, field::rest}},
    {30 /* NXT */, {field::name, field::rest}},
    {T_NSEC, {field::kept_name, field::rest}},
};

const rdata_shape* shape_of(uint16_t type)
{
    for (const rdata_shape& shape : SHAPES)
        if (shape.type == type)
            return &shape;
    return nullptr;
}

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint8_t lower_byte(uint8_t b) { return b >= 'A' && b <= 'Z' ? uint8_t(b - 'A' + 'a') : b; }

// Copies `n` bytes of `c` to `out` at `*at`, within `room`; false when they
// are not there or do not fit.
bool copy_bytes(wire_cursor& c, size_t n, uint8_t* out, size_t& at, size_t room)
{
    const std::span<const uint8_t> bytes = wire_bytes(c, n);
    if (c.failed || room - at < n)
        return false;
    if (n > 0)
        std::memcpy(out + at, bytes.data(), n);
    at += n;
    return true;
}

// Writes the data of `type` from `data` (the record's RDATA) in canonical
// form to `out`, at most `room` bytes; its length, or -1.
long canonical_rdata(uint16_t type, wire_cursor& data, uint8_t* out, size_t room, bool lower = true)
{
    const rdata_shape* shape = shape_of(type);
    size_t at = 0;
    if (shape == nullptr) {
        const size_t n = wire_left(data);
        return copy_bytes(data, n, out, at, room) ? long(at) : -1;
    }
    for (const field f : shape->fields) {
        bool good = true;
        switch (f) {
        case field::end:
            return wire_left(data) == 0 && !data.failed ? long(at) : -1;
        case field::fixed2: good = copy_bytes(data, 2, out, at, room); break;
        case field::fixed4: good = copy_bytes(data, 4, out, at, room); break;
        case field::fixed6: good = copy_bytes(data, 6, out, at, room); break;
        case field::fixed18: good = copy_bytes(data, 18, out, at, room); break;
        case field::fixed20: good = copy_bytes(data, DNS_SOA_NUMBERS_LENGTH, out, at, room); break;
        case field::name:
        case field::kept_name: {
            uint8_t name[DNS_NAME_WIRE_MAX];
            const int n = canonical_name(data, name, lower && f == field::name);
            good = n > 0 && room - at >= size_t(n);
            if (good) {
                std::memcpy(out + at, name, size_t(n));
                at += size_t(n);
            }
            break;
        }
        case field::text: {
            wire_cursor peek = data;
            const size_t n = wire_u8(peek);
            good = !peek.failed && copy_bytes(data, n + 1, out, at, room);
            break;
        }
        case field::rest: good = copy_bytes(data, wire_left(data), out, at, room); break;
        }
        if (!good)
            return -1;
    }
    return wire_left(data) == 0 && !data.failed ? long(at) : -1;
}

}  // namespace

int canonical_name(wire_cursor& c, uint8_t* out, bool lower)
{
    wire_cursor at = c;
    bool jumped = false;
    size_t length = 0;
    // Each step reads a label or follows a pointer; a name of at most 255
    // bytes takes fewer steps than that, so a loop of pointers ends here.
    for (int step = 0; step <= DNS_NAME_WIRE_MAX; ++step) {
        const uint8_t* label_at = at.pos;
        const unsigned label = wire_u8(at);
        if (at.failed)
            break;
        if (label == 0) {
            out[length++] = 0;
            if (!jumped)
                c = at;
            return int(length);
        }
        if ((label & 0xc0) == 0xc0) {
            const unsigned low = wire_u8(at);
            if (at.failed)
                break;
            const size_t target = ((label & 0x3f) << 8) | low;
            if (!jumped) {
                c = at;
                jumped = true;
            }
            // Only backwards, to a name that lies before the pointer.
            if (target >= size_t(label_at - c.start))
                break;
            at = wire_at(c.start, c.end, c.start + target);
            continue;
        }
        if ((label & 0xc0) != 0 || length + 1 + label + 1 > size_t(DNS_NAME_WIRE_MAX))
            break;
        const std::span<const uint8_t> bytes = wire_bytes(at, label);
        if (at.failed)
            break;
        out[length++] = uint8_t(label);
        for (const uint8_t b : bytes)
            out[length++] = lower ? lower_byte(b) : b;
    }
    c.failed = true;
    return -1;
}

size_t canonical_blob(wire_cursor& c, uint8_t* out)
{
    uint8_t owner[DNS_NAME_WIRE_MAX];
    const int owner_length = canonical_name(c, owner, true);
    const uint16_t type = wire_u16(c);
    const uint16_t klass = wire_u16(c);
    const uint32_t ttl = wire_u32(c);
    const uint16_t rdlength = wire_u16(c);
    wire_cursor data = wire_narrow(c, rdlength);
    if (owner_length <= 0 || c.failed)
        return 0;
    // The owner's labels, right to left, without the root label.
    size_t starts[128];
    size_t labels = 0;
    for (size_t i = 0; owner[i] != 0; i += owner[i] + 1u)
        starts[labels++] = i;
    size_t at = CANONICAL_HEAD_LENGTH;
    for (size_t k = labels; k > 0; --k) {
        const size_t s = starts[k - 1];
        std::memcpy(out + at, owner + s, owner[s] + 1u);
        at += owner[s] + 1u;
    }
    out[4] = uint8_t(at - CANONICAL_HEAD_LENGTH);
    put_u16(out + at, type);
    put_u16(out + at + 2, klass);
    put_u32(out + at + 4, ttl);
    const size_t rdlength_at = at + 8;
    at += CANONICAL_FIXED_LENGTH;
    const long rdata_length = canonical_rdata(type, data, out + at, CANONICAL_RDATA_MAX);
    if (rdata_length < 0) {
        c.failed = true;
        return 0;
    }
    put_u16(out + rdlength_at, uint16_t(rdata_length));
    at += size_t(rdata_length);
    put_u32(out, uint32_t(at));
    return at;
}

size_t uncompressed_record(wire_cursor& c, uint8_t* out)
{
    const int owner_length = canonical_name(c, out, false);
    const std::span<const uint8_t> fixed = wire_bytes(c, CANONICAL_FIXED_LENGTH);
    if (owner_length <= 0 || c.failed)
        return 0;
    size_t at = size_t(owner_length);
    std::memcpy(out + at, fixed.data(), CANONICAL_FIXED_LENGTH);
    const uint16_t type = uint16_t(fixed[0] << 8 | fixed[1]);
    const uint16_t rdlength = uint16_t(fixed[8] << 8 | fixed[9]);
    const size_t rdlength_at = at + 8;
    at += CANONICAL_FIXED_LENGTH;
    wire_cursor data = wire_narrow(c, rdlength);
    const long rdata_length =
        c.failed ? -1 : canonical_rdata(type, data, out + at, CANONICAL_RDATA_MAX, false);
    if (rdata_length < 0) {
        c.failed = true;
        return 0;
    }
    put_u16(out + rdlength_at, uint16_t(rdata_length));
    return at + size_t(rdata_length);
}

canonical_record canonical_parts(std::span<const uint8_t> blob)
{
    wire_cursor c = wire_at(blob.data(), blob.data() + blob.size(), blob.data());
    wire_skip(c, 4);
    const size_t owner_length = wire_u8(c);
    canonical_record r{};
    r.owner_reversed = wire_bytes(c, owner_length);
    r.type = wire_u16(c);
    r.klass = wire_u16(c);
    r.ttl = wire_u32(c);
    const size_t rdlength = wire_u16(c);
    r.rdata = wire_bytes(c, rdlength);
    return r;
}

size_t canonical_owner_wire(std::span<const uint8_t> owner_reversed, uint8_t* out)
{
    // Each label of the reversed text goes to the mirrored place.
    const size_t total = owner_reversed.size();
    for (size_t i = 0; i < total; i += owner_reversed[i] + 1u) {
        const size_t n = owner_reversed[i] + 1u;
        std::memcpy(out + total - i - n, owner_reversed.data() + i, n);
    }
    out[total] = 0;
    return total + 1;
}

unsigned canonical_label_count(std::span<const uint8_t> owner_reversed)
{
    unsigned count = 0;
    for (size_t i = 0; i < owner_reversed.size(); i += owner_reversed[i] + 1u)
        ++count;
    return count;
}

namespace {

// Byte strings in order: the shorter first when one begins the other.
int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const size_t n = std::min(a.size(), b.size());
    const int d = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (d != 0)
        return d;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Reversed owners label by label; a name above another sorts first.
int compare_owners(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const int d = compare_bytes(a.subspan(i + 1, a[i]), b.subspan(j + 1, b[j]));
        if (d != 0)
            return d;
        i += a[i] + 1u;
        j += b[j] + 1u;
    }
    return i < a.size() ? 1 : j < b.size() ? -1 : 0;
}

}  // namespace

int canonical_compare(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const canonical_record x = canonical_parts(a);
    const canonical_record y = canonical_parts(b);
    const int owners = compare_owners(x.owner_reversed, y.owner_reversed);
    if (owners != 0)
        return owners;
    if (x.type != y.type)
        return x.type < y.type ? -1 : 1;
    if (x.klass != y.klass)
        return x.klass < y.klass ? -1 : 1;
    return compare_bytes(x.rdata, y.rdata);
}
