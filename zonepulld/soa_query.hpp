// The SOA query the daemon sends, to a zone's primaries (soa_check.hpp) and
// to its consumers (consumer.hpp), and the first steps of reading what
// comes back: is it the answer to that query at all.
#pragma once

#include "wire/cursor.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The query for `zone`'s SOA (IN), with `id`; RD clear.
std::vector<uint8_t> soa_query(const std::string& zone, uint16_t id);

// Whether the name at `c` (stepped over) is `zone`, in any case.
bool soa_names_zone(wire_cursor& c, const std::string& zone);

// The header of a message that answers the query `id` for `zone`'s SOA:
// `ours` false for anything else (another ID or question, not a response,
// cut short), whatever its RCODE. `c` is left after the question.
struct soa_answer_head {
    bool ours = false;
    uint8_t flags1 = 0;
    uint8_t rcode = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
};
soa_answer_head soa_read_head(wire_cursor& c, const std::string& zone, uint16_t id);
