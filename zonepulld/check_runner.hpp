// One check of a zone driven from its start to its end, the same for the
// loop and for --once: zonepull in a child; when the file's serial is not
// the live one, the reload (its command in a child, or the control request
// in its turn at the socket); then the end: the record and its line, the
// expiry, the state file, a conf that waited, a NOTIFY that came
// meanwhile, the zone's next event.
#pragma once

#include "loop_state.hpp"

#include <string>

// Starts the check of `run`, due since run.due_ms: zonepull, or the check's
// end when it cannot run.
void check_run_begin(loop_state& s, zone_run& run);

// Whether the zone's next check may begin with the daemon's own SOA check
// (and so takes a place among --max-checks, not among the transfers): the
// record holds a copy with a serial, no transfer whatever the serial is
// asked for, the last check did not fail at the primaries, the daemon's own
// zonepull and servers that are addresses.
bool check_may_ask_soa(const loop_state& s, const zone_run& run);

// `run`'s SOA check has its verdict: nothing newer ends the check as
// zonepull's "up to date" would; a newer serial, or no server that
// answered as it must, starts zonepull in its turn.
void check_run_after_soa(loop_state& s, zone_run& run);

// The zones whose SOA check asks for zonepull, started while the transfers allow.
void check_run_transfer_turns(loop_state& s);

// `run`'s transfer, reload or control child has ended, its output read:
// the step after it.
void check_run_after_child(loop_state& s, zone_run& run, child& c);

// `run`'s consumers have answered, or their time is up: the check's end.
void check_run_after_confirm(loop_state& s, zone_run& run);

// A request to `socket` ended or could not start: the turn passes to the
// zones that wait for it.
void check_run_pass_turn(loop_state& s, const std::string& socket);
