// What the parts of zonepull share: the zone request, the outcome codes and
// the process-wide state of one run.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "platform/os.hpp"
#include "run/result.hpp"

// The most server addresses one zone_request holds.
constexpr int NSMAX = 16;

// The outcome codes RESULT_* are in run/result.hpp.

struct tsig_key;

// The zone to fetch and the values of its SOA record.
struct zone_request {
    int32_t zone_type;
    const char* origin;      // the zone's name; empty text is the root
    int32_t refresh_at;      // clock seconds plus refresh
    uint32_t refresh;
    uint32_t retry;
    uint32_t expire;
    uint32_t minimum;
    uint32_t serial;
    const char* source;      // path of the zone's master file
    int32_t addrcnt;         // entries of addr_list in use
    os_address addr_list[NSMAX];  // IPv4 or IPv6 addresses, in command-line order
    const tsig_key* key;     // the run's TSIG key (ZONEPULL_TSIG_KEY); null without one
};

// Process-wide state of one run (defined in run_state.cpp).
extern int debug_level;          // -d; 0 at start
extern int quiet;                // count of -q
extern const char* zone_name;    // -z
extern FILE* trace_stream;       // debug trace; null while not open
// What the run found, for its result line: process-wide because a failure
// deep in a transfer ends the process at once, and the line goes out then.
extern run_result current_result;

// The reason of the attempt in hand (the last attempt's decides).
inline void note_reason(run_reason reason) { current_result.reason = reason; }
