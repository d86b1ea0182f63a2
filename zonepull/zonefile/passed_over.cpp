// The records of a transfer that the zone file does not get, by type.
#include "zonefile/passed_over.hpp"

#include <cstdio>

#include "run/run_state.hpp"
#include "text/type_class_text.hpp"

// Keeps a count for each type in an array sorted by type number, then prints it as one line on
// stderr. Entries from used onward are never read, so a reset need only zero the counters.
void passed_over_reset(passed_over_tally& tally)
{
    tally.used = 0;
    tally.other_types = 0;
    tally.total = 0;
}

void passed_over_add(passed_over_tally& tally, uint16_t type)
{
    ++tally.total;
    int i = 0;
    // Stops at the type's entry or where it belongs: with 1, 28 and 46 held, 43 stops at index 2.
    while (i < tally.used && tally.types[i].type < type)
        ++i;
    if (i < tally.used && tally.types[i].type == type) {
        ++tally.types[i].count;
        return;
    }
    // Types already held still count above when the table is full.
    if (tally.used == PASSED_OVER_TYPES) {
        ++tally.other_types;
        return;
    }
    // Moves from the end down, so no entry is overwritten before it is copied.
    for (int j = tally.used; j > i; --j)
        tally.types[j] = tally.types[j - 1];
    tally.types[i] = passed_over_tally::type_count{type, 1};
    ++tally.used;
}

void report_passed_over(const passed_over_tally& tally, const char* zone)
{
    const uint32_t total = tally.total;
    if (total == 0 || quiet != 0)
        return;
    // The line stays open until the last fputs ends it.
    std::fprintf(stderr, "zonepull: zone %s: %lu record%s not written:",
                 *zone != '\0' ? zone : ".", static_cast<unsigned long>(total),
                 total == 1 ? "" : "s");
    char type_text[RECORD_TYPE_TEXT_SIZE];
    for (int i = 0; i < tally.used; ++i)
        std::fprintf(stderr, "%s %s %lu", i == 0 ? "" : ",",
                     standard_type_text(tally.types[i].type, type_text),
                     static_cast<unsigned long>(tally.types[i].count));
    if (tally.other_types != 0)
        std::fprintf(stderr, "%s other types %lu", tally.used == 0 ? "" : ",",
                     static_cast<unsigned long>(tally.other_types));
    std::fputs("; ZONEPULL_PROFILE=modern writes them\n", stderr);
}
