/*
 * Builds the unsigned SOA query and reads just enough of a reply to tell whether it belongs to
 * that query. soa_read_head takes the fixed header, then passes its cursor to soa_names_zone,
 * which steps over the question's name so that type and class come next. Both directions need the
 * same zone and ID.
 */
#include "soa_query.hpp"

#include "conf.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"

std::vector<uint8_t> soa_query(const std::string& zone, uint16_t id)
{
    uint8_t name[DNS_NAME_WIRE_MAX];
    size_t name_length = name_to_wire(zone.data(), zone.data() + zone.size(), name);
    if (name_length == 0) {  // the root
        name[0] = 0;
        name_length = 1;
    }
    // ID, flags clear, one question; then the question: the name, SOA, IN.
    std::vector<uint8_t> query{uint8_t(id >> 8), uint8_t(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < name_length; ++i)
        query.push_back(name[i]);
    for (const uint16_t field : {uint16_t(T_SOA), uint16_t(C_IN)}) {
        query.push_back(uint8_t(field >> 8));
        query.push_back(uint8_t(field));
    }
    return query;
}

bool soa_names_zone(wire_cursor& c, const std::string& zone)
{
    // The wire layer writes the root as empty text.
    const std::string wanted = zone == "." ? std::string() : zone_key(zone);
    char name[DNS_NAME_TEXT_SIZE];
    return wire_expand_name(c, name, DNS_NAME_TEXT_SIZE) >= 0 && zone_key(name) == wanted;
}

soa_answer_head soa_read_head(wire_cursor& c, const std::string& zone, uint16_t id)
{
    soa_answer_head head;
    const uint16_t got_id = wire_u16(c);
    head.flags1 = wire_u8(c);
    head.rcode = wire_u8(c) & DNS_RCODE_MASK;
    const uint16_t qdcount = wire_u16(c);
    head.ancount = wire_u16(c);
    head.nscount = wire_u16(c);
    wire_skip(c, 2);
    if (c.failed || got_id != id || (head.flags1 & DNS_FLAG1_QR) == 0 ||
        ((head.flags1 & DNS_OPCODE_MASK) >> DNS_OPCODE_SHIFT) != DNS_OPCODE_QUERY || qdcount != 1)
        return head;
    // The order of the terms is the order of the bytes: each one moves the cursor, and the first
    // mismatch leaves it inside the question, so go on from `c` only when `ours` is true.
    head.ours = soa_names_zone(c, zone) && wire_u16(c) == T_SOA && wire_u16(c) == C_IN && !c.failed;
    return head;
}
