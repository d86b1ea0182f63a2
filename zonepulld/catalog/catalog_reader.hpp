// Reading a catalog zone (RFC 9432, version 2) from the file zonepull wrote:
// its members, each with its unique ID, group and change of ownership.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One member as the catalog lists it: `<id>.zones.<catalog> PTR <zone>`.
// Names are in lower case without the final dot.
struct catalog_entry {
    std::string id;     // the unique ID's label, in presentation form
    std::string zone;   // the member's name, in presentation form
    std::string group;  // group.<id> TXT, as written; empty: none
    std::string coo;    // coo.<id> PTR, the catalog it moves to; empty: none
};

// A member the catalog or its consumer does not take, for its line.
struct catalog_refusal {
    std::string zone;  // empty when the catalog names none
    std::string id;
    std::string reason;
};

struct catalog_reading {
    // False when the file cannot be read or parsed, or its version is not
    // "2": `error` says why, and the caller keeps the members it had.
    bool ok = false;
    std::string error;
    std::vector<catalog_entry> entries;  // in the file's order
    // Members the catalog lists in a way that breaks them (more than one
    // PTR under one ID, more than one group): none of them is taken.
    std::vector<catalog_refusal> broken;
    // Records passed over as RFC 9432 says, a line each, for -d.
    std::vector<std::string> passed_over;
};

// The catalog `catalog_zone` (no final dot) from its zone file, or from its
// text (for tests and the fuzz target).
catalog_reading catalog_read_file(const std::string& path, const std::string& catalog_zone);
catalog_reading catalog_read_text(std::string_view text, const std::string& catalog_zone);
