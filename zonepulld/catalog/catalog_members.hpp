// Which of a catalog's members are taken, and with which keys: a pure
// function of the catalog's conf and what was read, so that the daemon
// adds, keeps and removes members by its result alone.
#pragma once

#include "catalog_conf.hpp"
#include "catalog_reader.hpp"

#include <string>
#include <vector>

// A member taken: its keys are the catalog's with its group's overrides,
// its zone file the template with its name.
struct catalog_member {
    catalog_entry entry;
    catalog_member_keys keys;
    std::string zone_file;
};

struct catalog_accepted {
    std::vector<catalog_member> members;   // in the catalog's order
    std::vector<catalog_refusal> refused;  // one each, the catalog's broken ones first
};

// The members of `reading` that `conf` takes. Refused, each alone: a name
// that is no zone name, the catalog itself, a name outside MEMBER_ALLOW, a
// name whose file would not lie directly in the template's directory, a
// name listed under two IDs (both refused), a file another member has, and
// the members past MEMBER_MAX.
catalog_accepted catalog_accept(const std::string& catalog_zone, const catalog_conf& conf,
                                const catalog_reading& reading);

// "catalog C: member Z (id I) refused: REASON".
std::string catalog_refusal_line(const std::string& catalog_zone, const catalog_refusal& refusal);
