// Which of a catalog's members are taken, and with which keys: a pure
// function of the catalog's conf and what was read, so that the daemon
// adds, keeps and removes members by its result alone.
#pragma once

#include "catalog_conf.hpp"
#include "catalog_reader.hpp"

#include <map>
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
// name listed under more than one ID, a file another member has, and the
// members past MEMBER_MAX.
//
// `held_ids` holds the members the caller has from this catalog, by name
// in lower case, with their IDs: a name listed again under another ID
// keeps the member under the one it has (RFC 9432 §5.4: the new instance
// is ignored), the others refused; a name it does not hold is refused
// under every ID, since none of them came first.
catalog_accepted catalog_accept(const std::string& catalog_zone, const catalog_conf& conf,
                                const catalog_reading& reading,
                                const std::map<std::string, std::string>& held_ids = {});

// "catalog C: member Z (id I) refused: REASON".
std::string catalog_refusal_line(const std::string& catalog_zone, const catalog_refusal& refusal);
