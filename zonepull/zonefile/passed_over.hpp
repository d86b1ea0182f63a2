// The records of a transfer that the zone file does not get, by type.
#pragma once

#include <cstdint>

// Forgets every count: the zone file starts again.
void passed_over_reset();

// Counts one record of `type` that was not written.
void passed_over_add(uint16_t type);

// How many records were counted since the last reset.
uint32_t passed_over_total();

// Unless quiet, and when any record was counted, writes on stderr
//   zonepull: zone ZONE: N records not written: AAAA 6, RRSIG 22; ZONEPULL_PROFILE=modern writes them
// with the types in rising order of their numbers, each by its standard
// mnemonic (standard_type_text: NULL, MD, TYPEnn only for a type without
// one), and "." for the root zone.
void report_passed_over(const char* zone);
