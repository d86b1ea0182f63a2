// A received resource record, parsed once into a value: its owner's text,
// its fixed fields and its RDATA as a bounded cursor. Where a record ends is
// decided here, by the profile's rule, never by whoever consumes the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/zone_scope.hpp"

// TYPE, CLASS, TTL and RDLENGTH of a record, and its RDATA.
struct wire_fields {
    uint16_t type;
    uint16_t cls;
    uint32_t ttl;       // as on the wire (dns_ttl_as_read gives the TTL in force)
    uint16_t rdlength;
    // At the RDATA's start, bounded by the message's end: the default profile
    // reads the names of its types so, whatever RDLENGTH says.
    wire_cursor data;
    // The RDATA alone, RDLENGTH bytes; failed when they run past the
    // message's end.
    wire_cursor rdata;
};

// Reads the fixed fields at `c` (claimed together) and places the RDATA
// cursors behind them; `c` is left at the RDATA's start. False when the
// fixed fields run past the end.
inline bool wire_read_fields(wire_cursor& c, wire_fields& fields)
{
    const std::span<const uint8_t> fixed = wire_bytes(c, DNS_RR_FIXED_LENGTH);
    if (fixed.empty())
        return false;
    fields.type = getshort(&fixed[0]);
    fields.cls = getshort(&fixed[2]);
    fields.ttl = getlong(&fixed[4]);
    fields.rdlength = getshort(&fixed[8]);
    fields.data = c;
    wire_cursor after = c;
    fields.rdata = wire_narrow(after, fields.rdlength);
    return true;
}

// SOA RDATA: where its two names lie, and its five numbers.
struct wire_soa {
    wire_cursor mname;  // at MNAME, bounded as the RDATA cursor it was read from
    wire_cursor rname;  // at RNAME
    uint32_t serial;
    uint32_t refresh;
    uint32_t retry;
    uint32_t expire;
    uint32_t minimum;
};

// Reads SOA RDATA at `c`: steps over MNAME and RNAME, then reads the five
// numbers, as far as `c`'s end allows; `c` is left behind them. False when a
// name is malformed or the numbers run past the end; the numbers are then
// as the cursor gave them (0 from the failed read on).
bool wire_read_soa(wire_cursor& c, wire_soa& soa);

// An owner name expanded already (by a caller that keeps the last owner):
// its text, the text's length, its first label's (first_label_length), and
// the bytes the name takes in the message.
struct wire_owner {
    const char* text;
    size_t wire_length;
    size_t text_length;
    size_t label_length;
};

// A whole record. `owner` points into owner_text, or to the wire_owner's
// text it was given (which must outlive the record); so it is not copied.
struct wire_record : wire_fields {
    wire_record() = default;
    wire_record(const wire_record&) = delete;
    wire_record& operator=(const wire_record&) = delete;

    const uint8_t* start;        // the owner name's first byte
    const char* owner;           // escaped dotted text, no final dot; "" is the root
    size_t owner_length;         // strlen(owner)
    size_t owner_label_length;   // first_label_length(owner)
    char owner_text[DNS_NAME_TEXT_SIZE];
    // An SOA record's RDATA, read once for all who want it (the transfer,
    // the writers, the SOA reader): wire_read_soa over `data`, so bounded by
    // the message's end. soa_read is false when it is malformed, and for
    // every other type; soa_end is where its numbers end.
    wire_soa soa;
    bool soa_read;
    const uint8_t* soa_end;
};

// Reads the record at `c`: its owner (expanded, or taken from `owner`, the
// name at `c` expanded already) and fixed fields; `c` is left at the RDATA's
// start. False when the name cannot be expanded or the fixed fields run past
// the message's end.
inline bool wire_read_record(wire_cursor& c, wire_record& record,
                             const wire_owner* owner = nullptr)
{
    record.start = c.pos;
    if (owner != nullptr) {
        // Taken where it lies, not copied.
        if (c.failed || owner->text_length >= sizeof record.owner_text ||
            owner->wire_length > wire_left(c))
            return false;
        record.owner = owner->text;
        record.owner_length = owner->text_length;
        record.owner_label_length = owner->label_length;
        c.pos += owner->wire_length;
    } else {
        size_t label_length = 0;
        if (wire_expand_name(c, record.owner_text, DNS_NAME_TEXT_SIZE, &record.owner_length,
                             &label_length) < 0)
            return false;
        record.owner = record.owner_text;
        record.owner_label_length = label_length != WIRE_LABEL_LENGTH_UNKNOWN
                                        ? label_length
                                        : first_label_length(record.owner_text);
    }
    if (!wire_read_fields(c, record))
        return false;
    record.soa_read = false;
    if (record.type == T_SOA) {
        wire_cursor rdata = record.data;
        record.soa_read = wire_read_soa(rdata, record.soa);
        record.soa_end = rdata.pos;
    }
    return true;
}

// The bytes a record takes from its owner name on, by RDLENGTH: -1 when its
// RDATA runs past the message's end.
inline int wire_record_length(const wire_record& record)
{
    if (record.rdata.failed)
        return -1;
    return int(record.rdata.end - record.start);
}

// How the default profile takes a type's RDATA apart.
enum class seed_shape {
    names,    // NS, CNAME, MB, MG, MR, PTR, SOA, MINFO, MX: compressed names (and numbers)
    rdata,    // A, WKS, HINFO, TXT, UINFO, UID, GID: RDLENGTH bytes
    unknown,  // any other type: not written
};
inline seed_shape seed_shape_of(uint16_t type)
{
    switch (type) {
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
    case T_SOA: case T_MINFO: case T_MX:
        return seed_shape::names;
    case T_A: case T_WKS: case T_HINFO: case T_TXT: case T_UINFO: case T_UID: case T_GID:
        return seed_shape::rdata;
    default:
        return seed_shape::unknown;
    }
}

// The bytes a record takes from its owner name on, as the default profile
// counts them: for its name types the compressed names (and MX's
// preference, SOA's numbers) whatever RDLENGTH says, bounded by the
// message's end; for its RDATA types RDLENGTH, -1 when that runs past the
// end; for any other type RDLENGTH, even past the end (the transfer then
// finds that the record does not fit). -1 when a name is malformed or the
// numbers run past the end.
inline int seed_record_extent(const wire_record& record)
{
    const int fixed_end = int(record.data.pos - record.start);
    switch (seed_shape_of(record.type)) {
    case seed_shape::unknown:
        return fixed_end + int(record.rdlength);
    case seed_shape::rdata:
        return wire_record_length(record);
    case seed_shape::names:
        break;
    }
    if (record.type == T_SOA)
        return record.soa_read ? int(record.soa_end - record.start) : -1;
    wire_cursor c = record.data;
    if (record.type == T_MX)
        wire_skip(c, 2);
    wire_skip_name(c);
    if (record.type == T_MINFO)
        wire_skip_name(c);
    return c.failed ? -1 : int(c.pos - record.start);
}

// Copies the compressed name at the position to `out` (room for
// DNS_NAME_WIRE_MAX) written out in full: its labels as sent, the pointers
// followed, so the copy stands in any message. Steps over the name and
// gives the copy's length, or 0 (and failed) when the name is malformed,
// longer than 255 bytes or points outside the message. Labels are lowered
// to lower case when `lower` is set.
inline size_t wire_copy_name(wire_cursor& c, uint8_t* out, bool lower = false)
{
    wire_cursor at = c;
    bool followed = false;
    size_t written = 0;
    // Each pointer must lead somewhere new; more pointers than bytes in a
    // name is a loop.
    for (int pointers = 0; pointers <= DNS_NAME_WIRE_MAX;) {
        const unsigned n = wire_u8(at);
        if (at.failed)
            break;
        if ((n & 0xc0) == 0xc0) {
            const size_t target = size_t(n & 0x3f) << 8 | wire_u8(at);
            if (at.failed)
                break;
            if (!followed)
                c.pos = at.pos;
            followed = true;
            ++pointers;
            if (target >= size_t(at.end - at.start))
                break;
            at = wire_at(at.start, at.end, at.start + target);
            continue;
        }
        if ((n & 0xc0) != 0 || written + 1 + n + (n == 0 ? 0 : 1) > size_t(DNS_NAME_WIRE_MAX))
            break;
        out[written++] = uint8_t(n);
        if (n == 0) {
            if (!followed)
                c.pos = at.pos;
            return written;
        }
        const std::span<const uint8_t> label = wire_bytes(at, n);
        if (at.failed)
            break;
        for (const uint8_t b : label)
            out[written++] = lower && b >= 'A' && b <= 'Z' ? uint8_t(b - 'A' + 'a') : b;
    }
    c.failed = true;
    return 0;
}

// Dotted text (no escapes, no final dot) to lower-case wire form at `wire`
// (room for DNS_NAME_WIRE_MAX). Gives its length, or 0 for an empty name, an
// empty or long label, a long name, or a blank, control or non-ASCII byte.
size_t name_to_wire(const char* begin, const char* end, uint8_t* wire);
