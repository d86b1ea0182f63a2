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

// `run`'s transfer, reload or control child has ended, its output read:
// the step after it.
void check_run_after_child(loop_state& s, zone_run& run, child& c);

// `run`'s consumers have answered, or their time is up: the check's end.
void check_run_after_confirm(loop_state& s, zone_run& run);

// A request to `socket` ended or could not start: the turn passes to the
// zones that wait for it.
void check_run_pass_turn(loop_state& s, const std::string& socket);
