// Checks of a received zone before it counts as complete: its ZONEMD digest
// (RFC 8976) and its DNSSEC signatures against a trust anchor.
//
// The transfer hands every record it receives to check_collect (records
// outside the zone are left out here); at the closing SOA record,
// zone_check_finish sorts them into canonical order, reading them once, and
// says whether the zone passes. Nothing is held while no check is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/settings.hpp"
#include "verify/record_store.hpp"
#include "wire/cursor.hpp"

// What is checked, from the settings.
struct check_request {
    zonemd_mode zonemd = zonemd_mode::off;
    const char* trust_anchor = nullptr;  // DS or DNSKEY records of the zone; null: none
    bool dnssec_full = false;            // every RRSIG of the zone
    uint32_t time = 0;                   // signatures must be valid then (seconds, mod 2^32)
    // The transfer's deadline (os.monotonic_ms), which the checks are held
    // to as well; -1: none. `max_seconds` is the bound it came from, for
    // the failure line.
    int64_t deadline_ms = -1;
    unsigned max_seconds = 0;
};

// Bounds on the signature checks, so that a zone crafted for it (many keys
// of one key tag, many signatures that fail) costs no more than a zone of
// its size signed as zones are:
// - the keys of an RRSIG's tag and algorithm tried for it: one key per tag
//   is the rule, two during a rollover between keys that happen to share
//   a tag (1 in 65,536 for a pair); 4 leaves room for both of a KSK and a
//   ZSK rollover at once;
constexpr unsigned KEYS_TRIED_PER_SIGNATURE = 4;
// - the checks for the whole zone: those of the apex (a signature or a few
//   for each of the DNSKEY, SOA and ZONEMD RRsets: one per key and
//   algorithm in use, with room for multi-signer setups), and under
//   ZONEPULL_DNSSEC=full two for every RRSIG of the zone (the second for an
//   RRSIG whose tag two keys share, both of them signing).
constexpr unsigned SIGNATURE_CHECKS_APEX = 64;
constexpr unsigned SIGNATURE_CHECKS_PER_RRSIG = 2;

// The request of the run's settings; signatures are checked at
// ZONEPULL_DNSSEC_TIME, else at `now` (seconds since 1970).
check_request check_request_of(const zonepull_settings& settings, int64_t now);

// Whether the request asks for any check at all.
bool check_wanted(const check_request& request);

// Which check a failure belongs to, for its line.
enum class check_area { zonemd, dnssec };

struct check_verdict {
    bool passed;
    check_area area;
    char reason[320];  // what failed, when not passed
    uint64_t signature_checks = 0;  // signatures verified (or not) with a key
};

// The records of one transfer and what to check in them.
struct zone_check {
    check_request request;
    uint8_t apex_reversed[255];  // the zone's name as blobs hold owners
    size_t apex_length = 0;
    bool apex_known = false;     // the zone's name could be read
    bool malformed = false;      // a record in the zone could not be put in canonical form
    uint64_t signatures = 0;     // RRSIG records taken
    record_store store;
    std::string directory;       // where runs go
    std::vector<uint8_t> blob;   // the record being put in canonical form
};

// Starts a check of zone `origin` (its name as text, escapes allowed);
// runs on disk go to the directory of `temp_path` (the temporary zone
// file's path; null or a name without a directory: the current one).
void zone_check_begin(zone_check& check, const check_request& request, const char* origin,
                      const char* temp_path);

// Takes the record at `c`'s position (within its message); one whose owner
// lies outside the zone is passed over.
void check_collect(zone_check& check, wire_cursor c);

// Forgets the records taken (the transfer starts again).
void check_restart(zone_check& check);

// Runs the checks over the records taken.
check_verdict zone_check_finish(zone_check& check);
