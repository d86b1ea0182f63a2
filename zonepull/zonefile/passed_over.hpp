// The records of a transfer that the zone file does not get, by type.
#pragma once

#include <cstdint>

// A zone holds a few dozen types at most; one that finds the table full is
// still counted, under "other types".
constexpr int PASSED_OVER_TYPES = 128;

// The counts of one zone file's copy, in rising order of type.
struct passed_over_tally {
    struct type_count {
        uint16_t type;
        uint32_t count;
    };
    type_count types[PASSED_OVER_TYPES];
    int used = 0;
    uint32_t other_types = 0;
    uint32_t total = 0;
};

// Forgets every count: the zone file starts again.
void passed_over_reset(passed_over_tally& tally);

// Counts one record of `type` that was not written.
void passed_over_add(passed_over_tally& tally, uint16_t type);

// How many records were counted since the last reset.
inline uint32_t passed_over_total(const passed_over_tally& tally) { return tally.total; }

// Unless quiet, and when any record was counted, writes on stderr
//   zonepull: zone ZONE: N records not written: AAAA 6, RRSIG 22; ZONEPULL_PROFILE=modern writes them
// with the types in rising order of their numbers, each by its standard
// mnemonic (standard_type_text: NULL, MD, TYPEnn only for a type without
// one), and "." for the root zone.
void report_passed_over(const passed_over_tally& tally, const char* zone);
