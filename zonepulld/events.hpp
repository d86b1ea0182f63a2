// The loop's events, each with its handler, as a zone's events go: a
// wake-up (its check due, or its expiry), a child ended, a message on the
// NOTIFY sockets, a conf reload on SIGHUP, a stop on SIGTERM. The loop
// (daemon.cpp) waits and hands each ready event to its handler; --once
// (once.cpp) takes a check's children and the stop the same way.
#pragma once

#include "loop_state.hpp"

#include <cstdint>
#include <vector>

// What one wait brought.
struct loop_events {
    bool failed = false;     // the wait itself failed, errno set
    unsigned signals = 0;    // PROC_SIG_* bits
    std::vector<int> ready;  // the children's and the listener's descriptors ready
};

// Waits at most `timeout_ms` for a signal, a child's output or a message.
loop_events wait_for_events(loop_state& s, int signal_fd, int64_t timeout_ms);

// The wake-ups due by `now`: a zone's expiry, its check queued; then the
// queued checks started while the transfers allow.
void on_check_due(loop_state& s, int64_t now);

// Expiry: one line, the expire command once, the zone shown as expired.
void on_expiry(loop_state& s, zone_run& run, int64_t now);

// Children reaped (on SIGCHLD) and their ready output read; each that has
// ended taken to its zone's check, an expire command's failure said.
void on_children(loop_state& s, const loop_events& events);

// Messages on the NOTIFY sockets: each answered, a NOTIFY that asks for a
// check taken by notify_check, refusals counted.
void on_notify(loop_state& s, const loop_events& events);

// The consumers' answers to the checks in the stage confirm, and their
// deadlines: each check whose consumers have all answered, or one has not
// in time, taken to its end.
void on_consumer_answers(loop_state& s, const loop_events& events);

// The primaries' answers to the daemon's own SOA checks, and their
// deadlines: each check with its verdict taken on (check_run_after_soa).
void on_soa_answers(loop_state& s, const loop_events& events);

// Reads the confs (`first`: at the start); zones added, changed and
// removed, the others untouched.
void load_confs(loop_state& s, bool first);

// SIGHUP: the confs and their key files read again, the service manager told.
void on_conf_reload(loop_state& s);
// The same, once the line that says why is logged.
void reload_confs(loop_state& s);

// Requests on the control socket (control_socket.hpp), each answered:
// a check now, a transfer whatever the serial, the confs read again, the
// daemon's status.
void on_control(loop_state& s, const loop_events& events);

// The listener's own budget for the sources the confs allow to notify.
void allow_notify_sources(loop_state& s);

// SIGTERM: every child asked to end (zonepull removes its temporary file),
// then killed after the grace time; the zones' states written.
void on_stop(loop_state& s, int signal_fd);
