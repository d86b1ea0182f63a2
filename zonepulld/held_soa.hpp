// The SOA record of the zone file held, read with the zone-file parser.
#pragma once

#include <cstdint>
#include <string>

enum class held_soa_status {
    found,        // the zone's own SOA, first in the file
    no_file,      // no zone file yet: nothing is held
    other_owner,  // the file's SOA is another zone's
    cannot_read,  // the file is there but could not be opened or read
    unreadable,   // the file holds no SOA first
};

struct held_soa {
    held_soa_status status = held_soa_status::no_file;
    uint32_t serial = 0;
    uint32_t refresh = 0;
    uint32_t retry = 0;
    uint32_t expire = 0;
    std::string detail;  // for other_owner the owner found, else why (cannot_read: the system's reason)
};

// Reads the first record of `zone_file`, taken as relative to `zone`, and
// gives its SOA fields when it is an SOA whose owner is `zone`.
held_soa held_soa_read(const std::string& zone_file, const std::string& zone);
