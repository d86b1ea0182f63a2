// What the loop holds while it runs, and the few steps every handler takes
// on it: the clock, a zone's state file written, its next event planned.
// --once runs one zone through the same value.
#pragma once

#include "catalog/catalog_members.hpp"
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
#include <map>
#include <queue>
#include <set>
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

// The clocks file is written at most this often: a check that changed
// nothing but the clocks writes nothing of its own.
constexpr int64_t CLOCKS_INTERVAL_MS = 60000;
// The wake heap is rebuilt without its void entries once it holds this
// many more than twice the zones.
constexpr size_t WAKES_SLACK = 1024;

// A catalog as the loop holds it: the members of its last good reading
// (read anew after a check that brought a new copy, or taken from the saved
// set at the start). A catalog that fails keeps them.
struct catalog_run {
    bool held = false;         // a reading is held
    uint32_t serial = 0;       // of the copy it was read from
    uint32_t failed_serial = 0;  // a copy whose reading was refused, said once
    std::vector<catalog_entry> entries;
    std::vector<catalog_refusal> broken;  // members the catalog lists broken
    catalog_accepted accepted;  // of `entries`, by the catalog's conf
};

// A member's add or remove command, waiting for its turn.
struct member_command {
    child_kind kind = child_kind::member_add;
    std::string zone;
    std::vector<std::string> argv;
    std::vector<std::string> env;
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
    // Something beyond the clocks and counters changed (a record, the
    // confs): the metrics are written within METRICS_INTERVAL_MS,
    // else at the quiet interval.
    bool metrics_news = true;
    int64_t metrics_written_ms = 0;
    // Monotonic: the state files written durable since the last sync want
    // their sync by then (-1: none waits).
    int64_t state_sync_due_ms = -1;
    bool clocks_dirty = false;  // a zone's clocks moved since the clocks file was written
    int64_t clocks_written_ms = 0;
    std::set<std::string> deferred_saves;  // zone_keys whose file waits for the clocks' write
    // --once leaves the clocks file to the loop: its zone's clocks go to its own file.
    bool clocks_in_zone_files = false;
    readiness_link readiness;
    listener listen;
    control_queue controls;  // reloads waiting for their turn at a control socket
    control_socket control;  // where `zonepulld check` and the others ask
    std::vector<std::string> confirming;  // zone_keys of the checks that wait for their consumers
    // The confs of the conf directory, as last taken, while a catalog may
    // make the zone set again from them (empty without catalogs: the zone
    // set holds them); the zone set is these and the members of their
    // catalogs.
    std::vector<zone_conf> hand_confs;
    std::map<std::string, catalog_run> catalogs;  // by zone_key
    std::deque<member_command> member_commands;
    uint32_t member_commands_running = 0;
    // The conflicts between confs and catalogs already said.
    std::set<std::string> member_conflicts_said;
    // --once says every check's result; the loop only what changed or failed.
    bool log_every_result = false;
};

int64_t now_ms();

// The state files that must survive a crash reach the disk together: one
// sync of their file system at most this long after the first of them was
// written. A sync for each (its file and its folder) cost about a
// millisecond on the loop, most of the time of a start with ten thousand
// zones to transfer.
constexpr int64_t STATE_SYNC_GROUP_MS = 100;

// Writes the zone's state file, saying so when it cannot; `durable`: the
// file is synced with the others of its group (sync_state).
void save_zone(loop_state& s, zone_run& run, bool durable);

// The sync of the state files written durable, once STATE_SYNC_GROUP_MS
// has passed since the first (`now_too`: at once, at a stop).
void sync_state(loop_state& s, bool now_too);
// When sync_state has a sync to make (monotonic), or INT64_MAX.
int64_t state_sync_next_ms(const loop_state& s);

// After a step that may have changed the zone's record: its file written
// when what it holds besides the clocks has changed, and synced when
// `durable` or what a crash must not lose has changed (a new serial, an
// expiry, a refusal); otherwise only its clocks moved, and they wait for
// the clocks file.
void save_zone_if_changed(loop_state& s, zone_run& run, bool durable);

// A change that need not reach the disk before the clocks do (a NOTIFY's
// source and time): the zone's file written with the clocks file.
void save_zone_later(loop_state& s, zone_run& run);

// The clocks file, and the files that waited for it, written when a clock
// has moved and CLOCKS_INTERVAL_MS has passed since the last write; with
// `now_too` whatever the time (the stop).
void save_clocks(loop_state& s, int64_t now, bool now_too);

// When save_clocks has something to write next, or INT64_MAX.
int64_t clocks_next_ms(const loop_state& s);

// Plans the zone's next event: its check, or its expiry when that comes
// first. The wakes it voids are dropped from the heap once they outnumber
// the live ones.
void plan_wake(loop_state& s, zone_run& run);

// STATE_DIR/zonepulld made and trusted; false, said, when it is not.
bool prepare_state_dir(const daemon_options& options);

// The descriptor signals come on; -1, said, when there is none.
int open_signal_fd();
