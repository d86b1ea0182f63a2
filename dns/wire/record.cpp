// A received resource record, parsed once into a value.
#include "wire/record.hpp"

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
