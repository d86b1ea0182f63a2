// A received resource record, parsed once into a value.
#include "wire/record.hpp"

#include "wire/zone_scope.hpp"

// With an owner given, the name is not expanded again: the record borrows the caller's text, which
// must outlive it. Otherwise record.owner points into the record's own owner_text, so a plain copy
// of the record would still refer to the first one's buffer.
bool wire_read_record(wire_cursor& c, wire_record& record, const wire_owner* owner)
{
    record.start = c.pos;
    // The failed flag is tested by itself because wire_left gives 0 on a failed cursor, which an
    // owner of 0 wire bytes would still pass.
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
    return wire_read_fields(c, record);
}

int wire_record_length(const wire_record& record)
{
    if (record.rdata.failed)
        return -1;
    return int(record.rdata.end - record.start);
}

seed_shape seed_shape_of(uint16_t type)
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

// For types made of names the end is found by walking them, not from RDLENGTH, so record_fits in
// axfr.cpp notices when the two disagree. An MX whose owner and exchange are both pointers gives 2
// + 10 + 2 + 2 = 16.
int seed_record_extent(const wire_record& record)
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
    // Walks a copy, so record.data still stands at the start of the RDATA afterwards.
    wire_cursor c = record.data;
    if (record.type == T_SOA) {
        wire_soa soa{};
        if (!wire_read_soa(c, soa))
            return -1;
    } else {
        if (record.type == T_MX)
            wire_skip(c, 2);
        wire_skip_name(c);
        if (record.type == T_MINFO)
            wire_skip_name(c);
    }
    return c.failed ? -1 : int(c.pos - record.start);
}

// The two names are kept as cursors at their first bytes, unexpanded. A failed read leaves zeros
// in the later numbers, so soa counts only when this returns true.
bool wire_read_soa(wire_cursor& c, wire_soa& soa)
{
    soa.mname = c;
    wire_skip_name(c);
    soa.rname = c;
    wire_skip_name(c);
    soa.serial = wire_u32(c);
    soa.refresh = wire_u32(c);
    soa.retry = wire_u32(c);
    soa.expire = wire_u32(c);
    soa.minimum = wire_u32(c);
    return !c.failed;
}
