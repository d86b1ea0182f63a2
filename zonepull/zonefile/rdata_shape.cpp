// Shape checks of RDATA before libknot dumps it as text.
#include "zonefile/rdata_shape.hpp"

#include "wire/dns.hpp"
#include "text/knot.hpp"
#include "wire/cursor.hpp"

namespace {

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

}  // namespace

bool rdata_shape_fits(uint16_t type, std::span<const uint8_t> rdata)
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
