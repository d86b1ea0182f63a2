// A trust anchor file: DS or DNSKEY records in master-file form (as in
// Debian's dns-root-data), read with libknot's zone scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct anchor_record {
    uint16_t type;  // DS or DNSKEY
    std::vector<uint8_t> rdata;
};

struct trust_anchor {
    std::vector<anchor_record> records;  // those of the zone only
};

// Reads the DS and DNSKEY records of `path` whose owner is `zone` (in wire
// form, lower case) into `anchor`. False, with why in `why`, when the file
// cannot be read, has a record the scanner refuses, or names no key of the
// zone.
bool read_trust_anchor(const char* path, const uint8_t* zone, trust_anchor& anchor, char* why,
                       size_t why_size);
