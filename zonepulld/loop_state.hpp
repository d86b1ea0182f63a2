// What the loop holds while it runs, and the few steps every handler takes
// on it: the clock, a zone's state file written, its next event planned.
// --once runs one zone through the same value.
#pragma once

#include "children.hpp"
#include "control_queue.hpp"
#include "control_socket.hpp"
#include "daemon.hpp"
#include "listener.hpp"
#include "readiness.hpp"
#include "report.hpp"
#include "zone_set.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <vector>

// A zone's next event (its check, or its expiry), void once the zone's
// generation has moved past it.
struct wake {
    int64_t at_ms;
    uint64_t generation;
    std::string key;
    bool operator>(const wake& other) const { return at_ms > other.at_ms; }
};

struct loop_state {
    daemon_options options;
    std::vector<std::string> base_env;
    zone_set set;
    std::priority_queue<wake, std::vector<wake>, std::greater<>> wakes;
    std::deque<std::string> queue;  // zone_keys of the checks due, in their turn
    std::vector<child> children;
    uint32_t transfers_running = 0;
    uint32_t checks_running = 0;  // the daemon's own SOA checks under way
    std::vector<std::string> asking;  // zone_keys of the checks that wait for a primary's SOA
    std::deque<std::string> transfer_turns;  // zone_keys whose SOA check waits for a transfer's turn
    daemon_figures figures;
    bool metrics_dirty = true;
    int64_t metrics_written_ms = 0;
    readiness_link readiness;
    listener listen;
    control_queue controls;  // reloads waiting for their turn at a control socket
    control_socket control;  // where `zonepulld check` and the others ask
    std::vector<std::string> confirming;  // zone_keys of the checks that wait for their consumers
    // --once says every check's result; the loop only what changed or failed.
    bool log_every_result = false;
};

int64_t now_ms();

// Writes the zone's state file, saying so when it cannot.
void save_zone(loop_state& s, const zone_run& run, bool durable);

// Plans the zone's next event: its check, or its expiry when that comes first.
void plan_wake(loop_state& s, zone_run& run);

// STATE_DIR/zonepulld made and trusted; false, said, when it is not.
bool prepare_state_dir(const daemon_options& options);

// The descriptor signals come on; -1, said, when there is none.
int open_signal_fd();
