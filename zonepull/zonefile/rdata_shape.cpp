// Shape checks of RDATA before libknot dumps it as text.
#include "zonefile/rdata_shape.hpp"

#include "wire/dns.hpp"
#include "text/knot.hpp"
#include "wire/cursor.hpp"

namespace {

bool rdata_layout_fits(uint16_t type, std::span<const uint8_t> rdata);

// Steps over an uncompressed name (as the library holds names after
// parsing); fails the cursor when it is malformed or runs past the end.
void skip_plain_name(wire_cursor& c)
{
    if (c.failed)
        return;
    const int length = knot_dname_wire_check(c.pos, c.end, nullptr);
    if (length <= 0) {
        c.failed = true;
        return;
    }
    wire_skip(c, size_t(length));
}

// A one-byte length, then that many bytes.
void skip_counted(wire_cursor& c) { wire_skip(c, wire_u8(c)); }

// A type bit map (RFC 4034, 4.1.2) up to the end of `c`: blocks of a window
// number, a length of 1 to 32 and that many bytes.
bool bitmap_well_formed(wire_cursor c)
{
    while (wire_left(c) > 0) {
        wire_skip(c, 1);
        const uint8_t length = wire_u8(c);
        if (c.failed || length == 0 || length > 32)
            return false;
        wire_skip(c, length);
    }
    return !c.failed;
}

// SVCB and HTTPS parameters (RFC 9460): keys in rising order, each value of
// the length and shape its key asks for, up to the end of `c`.
bool svcb_params_well_formed(wire_cursor c)
{
    int last_key = -1;
    while (wire_left(c) > 0) {
        const int key = wire_u16(c);
        const uint16_t length = wire_u16(c);
        wire_cursor value = wire_narrow(c, length);
        if (c.failed || key <= last_key)
            return false;
        last_key = key;
        switch (key) {
        case 0:  // mandatory: keys
            if (length == 0 || length % 2 != 0)
                return false;
            break;
        case 1:  // alpn: character-strings
            if (length == 0)
                return false;
            while (wire_left(value) > 0) {
                const uint8_t id_length = wire_u8(value);
                wire_skip(value, id_length);
                if (value.failed || id_length == 0)
                    return false;
            }
            break;
        case 2:  // no-default-alpn
            if (length != 0)
                return false;
            break;
        case 3:  // port
            if (length != 2)
                return false;
            break;
        case 4:  // ipv4hint
            if (length == 0 || length % 4 != 0)
                return false;
            break;
        case 6:  // ipv6hint
            if (length == 0 || length % 16 != 0)
                return false;
            break;
        default:
            break;
        }
    }
    return !c.failed;
}

// IPSECKEY (RFC 4025): precedence, gateway type, algorithm, the gateway
// (none, IPv4, IPv6 or a name), then the key.
void skip_ipseckey(wire_cursor& c)
{
    wire_skip(c, 1);
    const uint8_t gateway_type = wire_u8(c);
    wire_skip(c, 1);
    if (gateway_type == 1)
        wire_skip(c, 4);
    else if (gateway_type == 2)
        wire_skip(c, 16);
    else if (gateway_type == 3)
        skip_plain_name(c);
}

// APL (RFC 3123): items of family, prefix, negation bit and length, data.
void skip_apl(wire_cursor& c)
{
    while (!c.failed && wire_left(c) != 0) {
        wire_skip(c, 3);
        wire_skip(c, wire_u8(c) & 0x7f);
    }
}

// The types whose data is fixed fields (flags or key tag, protocol or
// algorithm, ...) and then one blob, and the bytes of those fields.
struct fixed_fields {
    uint16_t type;
    size_t size;
};

constexpr fixed_fields fixed_field_types[] = {
    {T_KEY, 4},  {T_DNSKEY, 4}, {T_CDNSKEY, 4}, {T_DS, 4},     {T_CDS, 4},
    {T_TA, 4},   {T_DLV, 4},    {T_SSHFP, 2},   {T_TLSA, 3},   {T_SMIMEA, 3},
    {T_CERT, 5}, {T_ZONEMD, 6}, {T_URI, 4},     {T_LOC, 16},
};

// --- values that no parser reads back ----------------------------------------
// Fields of the right length whose value its type does not allow: each of
// these is refused by one or more of today's parsers, in presentation or
// generic form, so the record cannot be written faithfully.

// A type bit map's blocks (RFC 4034, 4.1.2): windows in rising order, no
// trailing zero byte, and no bit for type 0.
bool bitmap_values_fit(wire_cursor c)
{
    int last_window = -1;
    while (wire_left(c) > 0) {
        const uint8_t window = wire_u8(c);
        const uint8_t length = wire_u8(c);
        const std::span<const uint8_t> bits = wire_bytes(c, length);
        if (c.failed || bits.empty() || window <= last_window || bits.back() == 0 ||
            (window == 0 && (bits[0] & 0x80) != 0))
            return false;
        last_window = window;
    }
    return true;
}

// Where a type bit map starts in NSEC, NSEC3 and CSYNC RDATA that has its
// shape; null for the other types.
bool bitmap_start(uint16_t type, wire_cursor& c)
{
    switch (type) {
    case T_NSEC:
        skip_plain_name(c);
        return true;
    case T_NSEC3:
        wire_skip(c, 4);
        wire_skip(c, wire_u8(c));
        wire_skip(c, wire_u8(c));
        return true;
    case T_CSYNC:
        wire_skip(c, 6);
        return true;
    default:
        return false;
    }
}

// DS and CDS digests of the types with a known length (RFC 4509, 6605).
bool ds_digest_fits(wire_cursor c)
{
    wire_skip(c, 3);  // key tag, algorithm
    const uint8_t digest_type = wire_u8(c);
    const size_t digest = wire_left(c);
    if (c.failed)
        return false;
    switch (digest_type) {
    case 1: return digest == 20;
    case 2: return digest == 32;
    case 4: return digest == 48;
    default: return digest > 0;
    }
}

// ZONEMD (RFC 8976): a digest of at least 12 bytes; in the SIMPLE scheme
// (1), SHA-384 and SHA-512 digests of their length. A private scheme gives
// the hash algorithm's number a meaning of its own (RFC 8976's example of
// several digests has scheme 241, hash algorithm 1 and 20 bytes, which
// kzonecheck, nsd-checkzone and ldns load).
bool zonemd_digest_fits(wire_cursor c)
{
    wire_skip(c, 4);  // serial
    const uint8_t scheme = wire_u8(c);
    const uint8_t hash = wire_u8(c);
    const size_t digest = wire_left(c);
    if (c.failed || digest < 12)
        return false;
    if (scheme != 1)
        return true;
    switch (hash) {
    case 1: return digest == 48;
    case 2: return digest == 64;
    default: return true;
    }
}

// A CAA tag (RFC 8659, 4.1): one or more letters and digits.
bool caa_tag_fits(wire_cursor c)
{
    wire_skip(c, 1);
    const uint8_t length = wire_u8(c);
    const std::span<const uint8_t> tag = wire_bytes(c, length);
    if (c.failed || tag.empty())
        return false;
    for (const uint8_t b : tag)
        if (!((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')))
            return false;
    return true;
}

// APL items (RFC 3123): family 1 with a prefix of at most 32 and at most 4
// address bytes, family 2 with at most 128 and 16.
bool apl_values_fit(wire_cursor c)
{
    while (!c.failed && wire_left(c) != 0) {
        const uint16_t family = wire_u16(c);
        const uint8_t prefix = wire_u8(c);
        const uint8_t length = wire_u8(c) & 0x7f;
        wire_skip(c, length);
        const bool ipv4 = family == 1 && prefix <= 32 && length <= 4;
        const bool ipv6 = family == 2 && prefix <= 128 && length <= 16;
        if (c.failed || !(ipv4 || ipv6))
            return false;
    }
    return !c.failed;
}

// SVCB and HTTPS `mandatory` (RFC 9460, 8): keys in rising order, not
// itself, each one among the record's keys.
bool svcb_mandatory_fits(wire_cursor c)
{
    wire_skip(c, 2);
    skip_plain_name(c);
    wire_cursor mandatory{};
    bool has_mandatory = false;
    uint8_t present[65536 / 8] = {};
    while (!c.failed && wire_left(c) > 0) {
        const uint16_t key = wire_u16(c);
        const uint16_t length = wire_u16(c);
        const wire_cursor value = wire_narrow(c, length);
        present[key / 8] |= uint8_t(1u << (key % 8));
        if (key == 0) {
            mandatory = value;
            has_mandatory = true;
        }
    }
    if (c.failed || !has_mandatory)
        return !c.failed;
    int last = 0;
    while (wire_left(mandatory) > 0) {
        const uint16_t key = wire_u16(mandatory);
        if (mandatory.failed || key <= last || (present[key / 8] & (1u << (key % 8))) == 0)
            return false;
        last = key;
    }
    return true;
}

// Whether RDATA of `type` that has its shape holds values its type allows.
bool values_fit(uint16_t type, std::span<const uint8_t> rdata)
{
    const wire_cursor c = wire_at(rdata.data(), rdata.data() + rdata.size(), rdata.data());
    wire_cursor bitmap = c;
    if (bitmap_start(type, bitmap) && !bitmap_values_fit(bitmap))
        return false;
    switch (type) {
    case T_DS: case T_CDS:
        return ds_digest_fits(c);
    case T_ZONEMD:
        return zonemd_digest_fits(c);
    case T_LOC: {
        wire_cursor v = c;
        const uint8_t version = wire_u8(v);
        return !v.failed && version == 0;  // version 0, the only one with this layout
    }
    case T_IPSECKEY: {
        wire_cursor v = c;
        wire_skip(v, 1);  // precedence
        const uint8_t gateway = wire_u8(v);
        return !v.failed && gateway <= 3;  // none, IPv4, IPv6, name
    }
    case T_APL:
        return apl_values_fit(c);
    case T_CAA:
        return caa_tag_fits(c);
    case T_NSEC3: {
        wire_cursor hash = c;
        wire_skip(hash, 4);
        wire_skip(hash, wire_u8(hash));
        const uint8_t length = wire_u8(hash);
        // Base 32 without padding: parsers take whole groups of 5 bytes.
        return !hash.failed && length != 0 && length % 5 == 0;
    }
    case T_SVCB: case T_HTTPS:
        return svcb_mandatory_fits(c);
    default:
        return true;
    }
}

// Empty RDATA, which knows no presentation form but the generic one and
// has no type's shape but APL's (a list of no items). A transfer gives it
// in a class other than IN only (the library takes it there as an update's
// deletion would be).
bool empty_allowed(uint16_t type) { return type == T_APL; }

}  // namespace

bool rdata_shape_fits(uint16_t type, std::span<const uint8_t> rdata)
{
    if (rdata.empty() && !empty_allowed(type))
        return false;
    if (!rdata_layout_fits(type, rdata))
        return false;
    return values_fit(type, rdata);
}

namespace {

bool rdata_layout_fits(uint16_t type, std::span<const uint8_t> rdata)
{
    wire_cursor c = wire_at(rdata.data(), rdata.data() + rdata.size(), rdata.data());
    for (const fixed_fields& fixed : fixed_field_types)
        if (fixed.type == type)
            return rdata.size() >= fixed.size;
    switch (type) {
    case T_CAA:
        wire_skip(c, 1);
        skip_counted(c);  // the tag; the value is the rest
        break;
    case T_NSEC:
        skip_plain_name(c);              // next owner
        return !c.failed && bitmap_well_formed(c);
    case T_NSEC3:
    case T_NSEC3PARAM:
        wire_skip(c, 4);                 // algorithm, flags, iterations
        wire_skip(c, wire_u8(c));        // salt
        if (type == T_NSEC3PARAM)
            return !c.failed && wire_left(c) == 0;
        wire_skip(c, wire_u8(c));        // next hashed owner
        return !c.failed && bitmap_well_formed(c);
    case T_CSYNC:
        wire_skip(c, 6);                 // serial, flags
        return !c.failed && bitmap_well_formed(c);
    case T_SVCB:
    case T_HTTPS:
        wire_skip(c, 2);                 // priority
        skip_plain_name(c);              // target
        return !c.failed && svcb_params_well_formed(c);
    case T_IPSECKEY:
        skip_ipseckey(c);
        break;
    case T_APL:
        skip_apl(c);
        break;
    default:
        break;
    }
    return !c.failed;
}

}  // namespace
