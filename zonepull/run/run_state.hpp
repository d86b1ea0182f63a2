// What the parts of zonepull share: the zone request, the outcome codes and
// the process-wide state of one run.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "platform/os.hpp"

// The most server addresses one zone_request holds.
constexpr int NSMAX = 16;

// Outcome of a run; getzone returns one and zonepull exits with it.
constexpr int RESULT_UPTODATE = 0;  // no server has a newer serial
constexpr int RESULT_SUCCESS = 1;   // a newer zone was written
constexpr int RESULT_TIMEOUT = 2;   // nothing received; the last server's attempt ended in an error
constexpr int RESULT_FAIL = 3;      // nothing received, for any other reason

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
extern char* tmp_name;           // the temporary zone file's path
extern FILE* db_stream;          // stream open for update on tmp_name
extern FILE* trace_stream;       // debug trace; null while not open
