// The records of a transfer that the zone file does not get, by type.
#include "zonefile/passed_over.hpp"

#include <cstdio>

#include "run/run_state.hpp"
#include "text/type_class_text.hpp"

namespace {

// A zone holds a few dozen types at most; one that finds the table full is
// still counted, under "other types".
constexpr int TALLY_ROOM = 128;

struct type_count {
    uint16_t type;
    uint32_t count;
};

type_count tally[TALLY_ROOM];  // kept in rising order of type
int tally_used = 0;
uint32_t other_types = 0;
uint32_t total = 0;

}  // namespace

void passed_over_reset()
{
    tally_used = 0;
    other_types = 0;
    total = 0;
}

void passed_over_add(uint16_t type)
{
    ++total;
    int i = 0;
    while (i < tally_used && tally[i].type < type)
        ++i;
    if (i < tally_used && tally[i].type == type) {
        ++tally[i].count;
        return;
    }
    if (tally_used == TALLY_ROOM) {
        ++other_types;
        return;
    }
    for (int j = tally_used; j > i; --j)
        tally[j] = tally[j - 1];
    tally[i] = type_count{type, 1};
    ++tally_used;
}

uint32_t passed_over_total() { return total; }

void report_passed_over(const char* zone)
{
    if (total == 0 || quiet != 0)
        return;
    std::fprintf(stderr, "zonepull: zone %s: %lu record%s not written:",
                 *zone != '\0' ? zone : ".", static_cast<unsigned long>(total),
                 total == 1 ? "" : "s");
    char type_text[RECORD_TYPE_TEXT_SIZE];
    for (int i = 0; i < tally_used; ++i)
        std::fprintf(stderr, "%s %s %lu", i == 0 ? "" : ",",
                     standard_type_text(tally[i].type, type_text),
                     static_cast<unsigned long>(tally[i].count));
    if (other_types != 0)
        std::fprintf(stderr, "%s other types %lu", tally_used == 0 ? "" : ",",
                     static_cast<unsigned long>(other_types));
    std::fputs("; ZONEPULL_PROFILE=modern writes them\n", stderr);
}
