// One check of one zone, step by step: read the held copy's SOA, run
// zonepull, then the file mode and the reload when the file's serial is
// not the live one, then the next check's time. check_runner.hpp drives
// these steps for the loop and for --once alike.
#pragma once

#include "children.hpp"
#include "conf.hpp"
#include "consumer.hpp"
#include "outcome.hpp"
#include "soa_check.hpp"
#include "tsig/key.hpp"
#include "zone_record.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// soa: the daemon asks the zone's SOA itself (soa_check.hpp), and when a
// server has a newer serial waits there for a transfer's turn; confirm: the
// consumers asked which serial they serve (consumer.hpp).
enum class zone_stage { idle, queued, soa, transfer, reload, confirm };

// What NOTIFY handling keeps of a zone (notify_policy.hpp).
struct zone_notify {
    bool loaded = false;   // the key below is that of key_path
    std::string key_path;  // ZONEPULL_TSIG_KEY of the conf; empty: unsigned NOTIFYs
    bool key_ok = false;
    std::unique_ptr<tsig_key> key;  // made for a zone with a key only: it is large
    // A NOTIFY came while the zone's check was under way: one more check
    // after it, unless the serial it named is what that check brought.
    bool again = false;
    bool again_serial_known = false;
    uint32_t again_serial = 0;
};

// A zone a catalog brought: the catalog, the member's ID and group there,
// and what its removal runs (empty catalog: a conf's own zone).
struct zone_membership {
    std::string catalog;  // as written in the catalog's conf
    std::string id;
    std::string group;
    std::vector<std::string> remove_command;  // substituted
    bool remove_deletes_file = false;
};

// A program to start: argv and environment.
struct check_command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// A zone as the loop holds it: its conf, its record, its check.
struct zone_run {
    zone_conf conf;
    zone_record record;
    zone_stage stage = zone_stage::idle;
    uint64_t generation = 0;        // bumped whenever its next event moves
    uint64_t saved_digest = 0;      // state_digest of what its file holds (0: to be written)
    uint64_t synced_digest = 0;     // its state_lasting_digest (0: to be synced)
    int64_t due_ms = 0;             // when the check under way was due
    int64_t transfer_started_ms = 0;  // monotonic
    // The check under way.
    bool transfer_ok = false;
    bool served_right = false;
    std::string result;
    std::string reason;
    std::string result_line;  // zonepull's result line, for the reason
    int transfer_status = -1;  // zonepull's exit status (-1: killed, or not run)
    // `zonepulld retransfer`: the next check transfers whatever the serial.
    bool force_transfer = false;
    zone_notify notify;
    // What only a check under way holds is made for it and let go at its
    // end (check_run's finish), so that an idle zone costs none of it.
    // The consumers' answers, in the stage confirm.
    std::unique_ptr<consumer_ask> confirm;
    // The stage soa: the asking (until its verdict), when it began
    // (monotonic), and the zonepull command it starts when a server has a
    // newer serial.
    std::unique_ptr<soa_check> soa;
    int64_t soa_started_ms = 0;
    bool transfer_turn = false;  // in the stage soa, waiting for a transfer's place
    check_command command;
    zone_membership member;
    // Its MEMBER_ADD_COMMAND runs: the first check waits for it to end, so
    // that the reload finds the zone known to the name server.
    bool waiting_add = false;
};

// The longest a reload over a name server's control socket may take, from
// the connection to the last byte of the answer.
constexpr int CONTROL_TIMEOUT_MS = 5000;
// The most of a server's reason shown in the check's line.
constexpr size_t CONTROL_REASON_SHOWN = 256;

// What the loop does next for the zone.
struct check_step {
    bool run = false;      // start `command`, or the control request; else the check is over
    bool control = false;  // the reload over the conf's RELOAD_CONTROL socket
    check_command command;
    // zonepull would compare the server's serial with the held copy's (not
    // a transfer whatever the serial): the daemon may ask the SOA first.
    bool by_serial = false;
};

// The environment of every program a zone's conf starts: the daemon's own,
// without its ZONEPULL_* settings, with the conf's (ZONEPULL_PROFILE=modern
// unless it sets the profile), and ETC.
std::vector<std::string> check_environment(const zone_conf& conf, const std::vector<std::string>& base);

// Reads the held SOA; the zonepull command, or the end of the check when
// the file is not the zone's. `zonepull` is the default program.
check_step check_begin(zone_run& run, const std::string& zonepull, const std::vector<std::string>& base_env);

// Whether the daemon asks the SOA itself before starting zonepull (the
// plan in `plan`, signed with `key`): zonepull compares serials, it is the
// daemon's own zonepull (a conf's ZONEPULL may do what it will), and every
// server is an address (names are not looked up here). `step` is
// check_begin's.
bool check_soa_plan(const zone_run& run, const check_step& step, const tsig_key* key, soa_transport transport,
                    soa_plan* plan);

// After zonepull exited with `status` (-1: killed) having handed
// run.result_line. The reload (its command, or the request over
// RELOAD_CONTROL's socket), or the end.
check_step check_after_transfer(zone_run& run, int status, double seconds,
                                const std::vector<std::string>& base_env);

// Starts the reload `step` asks for as child `c`; false with the reason in
// `error` when it cannot be started.
bool check_start_reload(child& c, const zone_run& run, const check_step& step, std::string* error);

// After the reload's child exited with `status` (-1: killed or not started),
// having written `said` (a control request's reason for a refusal).
void check_after_reload(zone_run& run, int status, const std::string& start_error,
                        const std::vector<std::string>& said);

// Whether the check asks the consumers before its end: CONSUMER set, and
// the check has a copy and nothing has failed.
bool check_wants_confirm(const zone_run& run);

// The consumers have answered, or their time is up: live is what they
// serve, and a consumer that does not serve the file's serial fails the
// reload (retried at the retry interval).
void check_after_confirm(zone_run& run);

// Closes the check at `now_ms`: the record's result, counters and next check.
void check_finish(zone_run& run, int64_t now_ms, uint64_t random);
