// The loop of zonepulld.
#include "daemon.hpp"

#include "check.hpp"
#include "children.hpp"
#include "conf.hpp"
#include "control_queue.hpp"
#include "descriptors.hpp"
#include "dns_notify.hpp"
#include "leftovers.hpp"
#include "listener.hpp"
#include "readiness.hpp"
#include "platform/process.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "state_file.hpp"
#include "tsig/tsig.hpp"
#include "wire/serial.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <tuple>

namespace {

// Children get this long to end after SIGTERM before SIGKILL.
constexpr int64_t STOP_GRACE_MS = 10000;
// The metrics file is written at most this often.
constexpr int64_t METRICS_INTERVAL_MS = 10000;
// The loop wakes at least this often.
constexpr int64_t LONGEST_WAIT_MS = 60000;
// Descriptors the loop holds beside the listener's and the children's
// pipes: standard ones, signals, files being written, a control socket.
constexpr uint64_t DESCRIPTORS_OF_THE_LOOP = 16;

// What NOTIFY handling keeps of a zone beside its run.
struct zone_listen {
    bool loaded = false;   // the key below is that of key_path
    std::string key_path;  // ZONEPULL_TSIG_KEY of the conf; empty: unsigned NOTIFYs
    bool key_ok = false;
    tsig_key key{};
    // A NOTIFY came while the zone's check was under way: one more check
    // after it, unless the serial it named is what that check brought.
    bool again = false;
    bool again_serial_known = false;
    uint32_t again_serial = 0;
};

struct wake {
    int64_t at_ms;
    uint64_t generation;
    std::string key;
    bool operator>(const wake& other) const { return at_ms > other.at_ms; }
};

struct loop_state {
    daemon_options options;
    std::vector<std::string> base_env;
    std::map<std::string, std::unique_ptr<zone_run>> zones;  // by zone_key
    // A conf changed or removed on SIGHUP while its zone was being checked,
    // applied when the check ends (null conf: removed).
    std::map<std::string, std::unique_ptr<zone_conf>> pending_confs;
    std::priority_queue<wake, std::vector<wake>, std::greater<>> wakes;
    std::deque<std::string> queue;
    std::vector<child> children;
    uint32_t transfers_running = 0;
    daemon_figures figures;
    bool metrics_dirty = true;
    int64_t metrics_written_ms = 0;
    readiness_link readiness;
    listener listen;
    std::map<std::string, zone_listen> notify_zones;  // by zone_key
    control_queue controls;  // reloads waiting for their turn at a control socket
};

int64_t now_ms() { return proc.wall_ms(); }

// The zone's next event: its check, or its expiry when that comes first.
void plan_wake(loop_state& s, zone_run& run)
{
    ++run.generation;
    int64_t at = run.record.next_check_ms;
    const int64_t expiry = schedule_expiry_ms(run.record.last_success_ms, run.record.expire);
    if (!run.record.expired && expiry != 0 && expiry < at)
        at = expiry;
    s.wakes.push({at, run.generation, zone_key(run.conf.zone)});
}

void save(loop_state& s, const zone_run& run, bool durable)
{
    if (!state_write(s.options.state_dir, run.record, durable))
        log_zone(run.conf.zone, "cannot write its state file " + state_path(s.options.state_dir, run.conf.zone) +
                                    ": " + std::strerror(errno));
    s.metrics_dirty = true;
}

void start_child(loop_state& s, child_kind kind, const zone_run& run, const check_command& command,
                 std::string* error)
{
    child c;
    if (child_start(c, kind, run.conf.zone, command.argv, command.env, error))
        s.children.push_back(std::move(c));
}

// Expiry: one line, the expire command once, the zone shown as expired.
void expire_zone(loop_state& s, zone_run& run, int64_t now)
{
    zone_record& r = run.record;
    r.expired = true;
    const int64_t since = r.last_success_ms;
    log_zone(run.conf.zone, "expired: no check has succeeded for " + std::to_string((now - since) / 1000) +
                                " seconds (SOA expire " + std::to_string(r.expire) + ")");
    if (!run.conf.expire_command.empty()) {
        std::string error;
        start_child(s, child_kind::expire, run, {run.conf.expire_command, check_environment(run.conf, s.base_env)},
                    &error);
        if (!error.empty())
            log_zone(run.conf.zone, "the expire command could not be started: " + error);
    }
    save(s, run, true);
}

// What a crash must not lose: a check that found only what the last one
// found need not reach the disk before the next (its file is still
// replaced in one rename); syncing every such check was most of the
// daemon's cost with thousands of zones.
auto lasting_fields(const zone_record& r)
{
    return std::make_tuple(r.has_copy, r.disk_serial, r.live_known, r.live_serial, r.last_ok, r.last_reason,
                           r.expired, r.refresh, r.retry, r.expire);
}

void finish_check(loop_state& s, zone_run& run)
{
    const int64_t now = now_ms();
    const std::string previous = run.record.last_result;
    const bool previous_ok = run.record.last_ok;
    const auto before = lasting_fields(run.record);
    check_finish(run, now, proc.random());
    ++s.figures.checks;
    // A check that finds what the last one found is not logged again.
    if (run.record.last_result != previous || run.record.last_ok != previous_ok || !run.record.last_ok)
        log_zone(run.conf.zone, run.record.last_result);
    if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire))
        expire_zone(s, run, now);
    save(s, run, lasting_fields(run.record) != before);

    const std::string key = zone_key(run.conf.zone);
    if (auto pending = s.pending_confs.find(key); pending != s.pending_confs.end()) {
        std::unique_ptr<zone_conf> conf = std::move(pending->second);
        s.pending_confs.erase(pending);
        if (!conf) {
            state_remove(s.options.state_dir, run.conf.zone);
            s.zones.erase(key);
            return;
        }
        run.conf = std::move(*conf);
    }
    if (auto listen = s.notify_zones.find(key); listen != s.notify_zones.end() && listen->second.again) {
        zone_listen& z = listen->second;
        z.again = false;
        if (!z.again_serial_known || !run.record.has_copy || serial_newer_rfc1982(z.again_serial, run.record.disk_serial))
            run.record.next_check_ms = now;
    }
    plan_wake(s, run);
}

void begin_check(loop_state& s, zone_run& run)
{
    run.transfer_started_ms = proc.monotonic_ms();
    report_count_lateness(s.figures, double(now_ms() - run.due_ms) / 1000);
    check_step step = check_begin(run, s.options.zonepull, s.base_env);
    if (!step.run) {
        finish_check(s, run);
        return;
    }
    std::string error;
    start_child(s, child_kind::transfer, run, step.command, &error);
    if (!error.empty()) {
        run.result = "zonepull could not be started: " + error;
        run.reason = "start_failed";
        run.served_right = false;
        finish_check(s, run);
        return;
    }
    run.stage = zone_stage::transfer;
    run.record.running = true;
    ++s.transfers_running;
    s.figures.peak_transfers = std::max<uint64_t>(s.figures.peak_transfers, s.transfers_running);
    save(s, run, false);
}

void start_queued(loop_state& s)
{
    while (s.transfers_running < s.options.max_transfers && !s.queue.empty()) {
        const std::string key = s.queue.front();
        s.queue.pop_front();
        auto it = s.zones.find(key);
        if (it != s.zones.end() && it->second->stage == zone_stage::queued)
            begin_check(s, *it->second);
    }
}

void take_due(loop_state& s, int64_t now)
{
    while (!s.wakes.empty() && s.wakes.top().at_ms <= now) {
        const wake w = s.wakes.top();
        s.wakes.pop();
        auto it = s.zones.find(w.key);
        if (it == s.zones.end() || it->second->generation != w.generation ||
            it->second->stage != zone_stage::idle)
            continue;
        zone_run& run = *it->second;
        if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire))
            expire_zone(s, run, now);
        if (run.record.next_check_ms <= now) {
            run.stage = zone_stage::queued;
            run.due_ms = run.record.next_check_ms;
            s.queue.push_back(w.key);
        } else {
            plan_wake(s, run);
        }
    }
}

zone_run* zone_of(loop_state& s, const std::string& zone)
{
    auto it = s.zones.find(zone_key(zone));
    return it == s.zones.end() ? nullptr : it->second.get();
}

// Starts the reload `step` asks for; false (the check's failure said) when
// it cannot be started.
bool start_reload(loop_state& s, zone_run& run, const check_step& step)
{
    std::string error;
    child reload;
    if (check_start_reload(reload, run, step, &error)) {
        s.children.push_back(std::move(reload));
        run.stage = zone_stage::reload;
        return true;
    }
    check_after_reload(run, -1, error, {});
    return false;
}

// A request to `socket` ended or could not start: the turn passes to the
// zones that wait for it.
void pass_control_turn(loop_state& s, const std::string& socket)
{
    for (std::string key = control_queue_leave(s.controls, socket); !key.empty();
         key = control_queue_leave(s.controls, socket)) {
        auto it = s.zones.find(key);
        if (it == s.zones.end() || it->second->stage != zone_stage::reload)
            continue;
        check_step step;
        step.run = step.control = true;
        if (start_reload(s, *it->second, step))
            return;
        finish_check(s, *it->second);
    }
}

// A child has ended and its output is read: the step after it.
void child_done(loop_state& s, child& c)
{
    zone_run* run = zone_of(s, c.zone);
    const int status = child_status(c);
    if (c.kind == child_kind::expire || run == nullptr) {
        if (status != 0)
            log_zone(c.zone, "the expire command failed" +
                                 (status < 0 ? std::string(" (killed)") : " (status " + std::to_string(status) + ")"));
        return;
    }
    if (c.kind == child_kind::transfer) {
        --s.transfers_running;
        run->result_line = std::move(c.result);
        const double seconds = double(proc.monotonic_ms() - c.started_ms) / 1000;
        check_step step = check_after_transfer(*run, status, seconds, s.base_env);
        if (step.run) {
            const std::string socket = run->conf.reload_control;
            if (step.control && !control_queue_enter(s.controls, socket, zone_key(run->conf.zone))) {
                run->stage = zone_stage::reload;  // waits for its turn at the socket
                return;
            }
            if (start_reload(s, *run, step))
                return;
            if (step.control)
                pass_control_turn(s, socket);
        }
    } else {
        check_after_reload(*run, status, "", c.lines);
    }
    finish_check(s, *run);
}

void reap_children(loop_state& s)
{
    for (proc_exit e = proc.reap(); e.pid != 0; e = proc.reap())
        for (child& c : s.children)
            if (c.pid == e.pid && !c.ended) {
                c.ended = true;
                c.exit = e;
            }
}

// Reads ready output and ends the children that have ended.
void tend_children(loop_state& s, const std::vector<int>& ready_fds)
{
    for (child& c : s.children)
        if (c.output_fd >= 0 && (c.ended || std::find(ready_fds.begin(), ready_fds.end(), c.output_fd) != ready_fds.end()))
            child_read_output(c, c.ended);
    std::vector<child> done;
    for (auto it = s.children.begin(); it != s.children.end();) {
        if (it->ended && it->output_fd < 0) {
            done.push_back(std::move(*it));
            it = s.children.erase(it);
        } else {
            ++it;
        }
    }
    for (child& c : done) {
        child_done(s, c);
        if (c.kind == child_kind::control)
            pass_control_turn(s, c.control_socket);
    }
}

zone_run* add_zone(loop_state& s, zone_conf conf, int64_t now)
{
    auto run = std::make_unique<zone_run>();
    run->conf = std::move(conf);
    zone_record saved;
    if (state_read(s.options.state_dir, run->conf.zone, &saved) && zone_key(saved.zone) == zone_key(run->conf.zone))
        run->record = std::move(saved);
    run->record.zone = run->conf.zone;
    run->record.running = false;
    // Timers that were running before a restart are kept; checks already
    // due are spread so that a start does not ask for every zone at once.
    // A zone with nothing served yet is asked at once.
    if (run->record.last_success_ms == 0)
        run->record.next_check_ms = now;
    else if (run->record.next_check_ms <= now)
        run->record.next_check_ms = now + schedule_startup_ms(proc.random());
    zone_run* added = run.get();
    s.zones[zone_key(added->conf.zone)] = std::move(run);
    save(s, *added, false);
    plan_wake(s, *added);
    return added;
}

// Reads the confs; zones added, changed and removed; the others untouched.
void load_confs(loop_state& s, bool first)
{
    conf_set set = conf_load_directory(s.options.conf_dir);
    if (!set.listed) {
        log_daemon((set.dir_refused ? "the conf directory is refused: " : "cannot read the conf directory ") +
                   set.list_error + "; the zones stay as they are");
        return;
    }
    std::vector<std::string> refused;
    for (const conf_error& error : set.refused) {
        refused.push_back(conf_error_text(error));
        log_daemon(conf_error_text(error) + "; that zone is not started");
    }
    state_write_refused(s.options.state_dir, refused);
    s.figures.refused_confs = refused.size();

    const int64_t now = now_ms();
    std::map<std::string, zone_conf> wanted;
    for (zone_conf& conf : set.zones)
        wanted.emplace(zone_key(conf.zone), std::move(conf));
    for (auto it = s.zones.begin(); it != s.zones.end();) {
        zone_run& run = *it->second;
        auto want = wanted.find(it->first);
        const bool busy = run.stage == zone_stage::transfer || run.stage == zone_stage::reload;
        if (want == wanted.end()) {
            log_zone(run.conf.zone, "removed");
            if (busy) {
                s.pending_confs[it->first] = nullptr;
                ++it;
            } else {
                state_remove(s.options.state_dir, run.conf.zone);
                it = s.zones.erase(it);
            }
            continue;
        }
        if (!conf_same(run.conf, want->second)) {
            log_zone(run.conf.zone, "conf changed: " + want->second.source);
            if (busy) {
                s.pending_confs[it->first] = std::make_unique<zone_conf>(std::move(want->second));
            } else {
                run.conf = std::move(want->second);
                // A change may bring the next check nearer (a lower REFRESH_MAX).
                run.record.next_check_ms = std::min(run.record.next_check_ms, now);
                if (run.stage == zone_stage::idle)
                    plan_wake(s, run);
            }
        }
        wanted.erase(want);
        ++it;
    }
    for (auto& [key, conf] : wanted) {
        if (!first)
            log_zone(conf.zone, "added: " + conf.source);
        add_zone(s, std::move(conf), now);
    }
    s.metrics_dirty = true;
}

// ---- NOTIFY ----

std::string conf_key_path(const zone_conf& conf)
{
    for (const auto& [name, value] : conf.settings)
        if (name == "ZONEPULL_TSIG_KEY")
            return value;
    return "";
}

// The zone's NOTIFY state, its key read when the conf names a new one.
zone_listen& listen_state(loop_state& s, const zone_run& run)
{
    zone_listen& z = s.notify_zones[zone_key(run.conf.zone)];
    const std::string path = conf_key_path(run.conf);
    if (z.loaded && z.key_path == path)
        return z;
    z.loaded = true;
    z.key_path = path;
    z.key_ok = false;
    if (!path.empty()) {
        const tsig_key_problem problem = tsig_load_key_file(path.c_str(), z.key);
        z.key_ok = problem == tsig_key_problem::none;
        if (!z.key_ok)
            log_zone(run.conf.zone, "cannot read the TSIG key file " + path + ": " + tsig_key_problem_text(problem) +
                                        "; its NOTIFYs are refused");
    }
    return z;
}

const char* refusal_words(const notify_result& r)
{
    switch (r.decision) {
    case notify_decision::dropped: return "dropped: a response, or malformed or truncated";
    case notify_decision::not_implemented: return "answered NOTIMP: not a NOTIFY";
    case notify_decision::unknown_zone: return "refused: no such zone here";
    case notify_decision::source_refused: return "refused: the address is not allowed (SERVERS or NOTIFY_FROM)";
    case notify_decision::bad_signature:
        if (r.key_unreadable)
            return "refused (NOTAUTH): the zone's TSIG key file cannot be read here";
        switch (r.tsig) {
        case tsig_request_verdict::unsigned_request: return "refused (NOTAUTH): not signed with the zone's key";
        case tsig_request_verdict::bad_key: return "refused (NOTAUTH, BADKEY): signed with another key";
        case tsig_request_verdict::bad_time: return "refused (NOTAUTH, BADTIME): signed too far from our clock";
        default: return "refused (NOTAUTH, BADSIG): the signature does not verify";
        }
    default: return "";
    }
}

// The first refusal after a quiet interval is logged in full, the others
// counted in one line per interval: a flood from any number of sources
// makes a line a minute.
void log_refusal(loop_state& s, const proc_address& from, const notify_result& r)
{
    const bool notify = r.decision != notify_decision::dropped && r.decision != notify_decision::not_implemented;
    const std::string words = (notify ? "NOTIFY from " : "a message from ") + proc.address_text(from) +
                              (r.zone.empty() ? "" : " for " + r.zone) + " " + refusal_words(r);
    if (const std::string line = refusal_note(s.listen.refusals, from, words, proc.monotonic_ms()); !line.empty())
        log_daemon(line);
}

void log_refusal_counts(loop_state& s)
{
    if (const std::string line = refusal_summary(s.listen.refusals, proc.monotonic_ms()); !line.empty())
        log_daemon(line);
}

// The listener's own budget for the sources the confs allow to notify.
void allow_notify_sources(loop_state& s)
{
    std::vector<address_prefix> prefixes;
    for (const auto& [key, run] : s.zones)
        prefixes.insert(prefixes.end(), run->conf.notify_from.begin(), run->conf.notify_from.end());
    for (const auto& [key, conf] : s.pending_confs)
        if (conf)
            prefixes.insert(prefixes.end(), conf->notify_from.begin(), conf->notify_from.end());
    listener_allow(s.listen, prefixes);
}

// A NOTIFY that asks for a check: at once when the zone is idle, nothing
// more when one is queued, one more after the one under way.
void notify_check(loop_state& s, zone_run& run, zone_listen& z, const notify_result& r, const std::string& source)
{
    const std::string serial = r.has_serial ? ", serial " + std::to_string(r.serial) : "";
    switch (run.stage) {
    case zone_stage::idle:
        run.stage = zone_stage::queued;
        run.due_ms = now_ms();
        run.record.next_check_ms = run.due_ms;
        ++run.generation;  // its planned wake is void
        // A known change goes before checks that only come due.
        s.queue.push_front(zone_key(run.conf.zone));
        log_zone(run.conf.zone, "NOTIFY from " + source + serial + ": checking now");
        break;
    case zone_stage::queued:
        break;
    case zone_stage::transfer:
    case zone_stage::reload:
        if (!z.again || !r.has_serial) {
            z.again_serial_known = r.has_serial;
            z.again_serial = r.serial;
        } else if (z.again_serial_known && serial_newer_rfc1982(r.serial, z.again_serial)) {
            z.again_serial = r.serial;
        }
        z.again = true;
        break;
    }
}

std::vector<uint8_t> handle_message(loop_state& s, std::span<const uint8_t> message, const proc_address& from)
{
    const auto lookup = [&](const std::string& key, notify_zone* out) {
        zone_run* run = zone_of(s, key);
        if (run == nullptr)
            return false;
        const zone_listen& z = listen_state(s, *run);
        out->allowed = &run->conf.notify_from;
        out->keyed = !z.key_path.empty();
        out->key = z.key_ok ? &z.key : nullptr;
        out->has_copy = run->record.has_copy;
        out->held_serial = run->record.disk_serial;
        return true;
    };
    notify_result r = notify_handle(message, from, lookup, now_ms() / 1000);
    ++s.figures.notify_results[notify_decision_label(r.decision)];
    s.metrics_dirty = true;
    if (r.decision != notify_decision::check && r.decision != notify_decision::not_newer) {
        log_refusal(s, from, r);
        return std::move(r.answer);
    }
    zone_run& run = *zone_of(s, r.zone);
    const std::string source = proc.address_text(from);
    run.record.last_notify_ms = now_ms();
    run.record.last_notify_source = source;
    run.record.last_notify_has_serial = r.has_serial;
    run.record.last_notify_serial = r.serial;
    if (r.decision == notify_decision::check)
        notify_check(s, run, listen_state(s, run), r, source);
    save(s, run, false);
    return std::move(r.answer);
}

// TCP connections no more than the descriptors leave room for.
void fit_listener_slots(loop_state& s)
{
    const uint64_t limit = proc.open_files_limit();
    const uint64_t elsewhere = DESCRIPTORS_OF_THE_LOOP + s.listen.sockets.size() + s.options.max_transfers;
    s.listen.slots = listener_fit_slots(LISTEN_TCP_MAX, limit, elsewhere);
    if (s.listen.slots < LISTEN_TCP_MAX && !s.listen.sockets.empty())
        log_daemon("at most " + std::to_string(s.listen.slots) + " TCP connections for NOTIFY at once (not " +
                   std::to_string(LISTEN_TCP_MAX) + "): the descriptor limit is " + std::to_string(limit));
}

// Opens the --listen sockets and takes those systemd handed over.
bool open_listener(loop_state& s)
{
    std::string error;
    if (!listener_open(s.listen, s.options.listen, &error)) {
        log_daemon("cannot listen on " + error);
        return false;
    }
    const std::vector<proc_socket> handed = proc.inherited_sockets();
    listener_adopt(s.listen, handed);
    for (const proc_address& a : s.options.listen)
        log_daemon("listening for NOTIFY on " + proc.address_text(a) + "@" + std::to_string(a.port) + " (UDP, TCP)");
    if (!handed.empty())
        log_daemon("listening for NOTIFY on " + std::to_string(handed.size()) + " socket(s) from systemd");
    s.figures.listening = !s.listen.sockets.empty();
    return true;
}

void write_metrics(loop_state& s, int64_t now)
{
    if (s.options.metrics_dir.empty() || !s.metrics_dirty || now - s.metrics_written_ms < METRICS_INTERVAL_MS)
        return;
    std::vector<const zone_record*> records;
    records.reserve(s.zones.size());
    for (const auto& [key, run] : s.zones)
        records.push_back(&run->record);
    s.figures.transfers_running = s.transfers_running;
    s.figures.transfers_queued = s.queue.size();
    if (s.figures.listening) {
        s.figures.notify_results["rate_limited"] = s.listen.rate_dropped;
        s.figures.notify_results["tcp_turned_away"] = s.listen.tcp_turned_away;
    }
    const std::string path = s.options.metrics_dir + "/zonepulld.prom";
    if (!proc.write_file_atomic(path, report_metrics(records, s.figures), false, METRICS_FILE_MODE))
        log_daemon("cannot write the metrics file " + path + ": " + std::strerror(errno));
    s.metrics_written_ms = now;
    s.metrics_dirty = false;
}

// SIGTERM: every child asked to end (zonepull removes its temporary file),
// then killed after the grace time; the zones' states written.
void stop_children(loop_state& s, int signal_fd)
{
    for (const child& c : s.children)
        proc.terminate(c.pid, false);
    const int64_t deadline = proc.monotonic_ms() + STOP_GRACE_MS;
    bool killed = false;
    while (!s.children.empty()) {
        const int64_t left = deadline - proc.monotonic_ms();
        if (left <= 0 && !killed) {
            for (const child& c : s.children)
                if (!c.ended)
                    proc.terminate(c.pid, true);
            killed = true;
        }
        std::vector<proc_watch> watches{{signal_fd, false}};
        proc.wait(watches.data(), watches.size(), int(std::clamp<int64_t>(left, 10, 1000)));
        proc.signals_pending(signal_fd);
        reap_children(s);
        for (auto it = s.children.begin(); it != s.children.end();) {
            if (it->ended) {
                child_read_output(*it, true);
                it = s.children.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [key, run] : s.zones)
        if (run->record.running) {
            run->record.running = false;
            save(s, *run, true);
        }
}

int64_t next_wait_ms(loop_state& s, int64_t now)
{
    int64_t wait = LONGEST_WAIT_MS;
    if (!s.wakes.empty())
        wait = std::min(wait, s.wakes.top().at_ms - now);
    if (!s.options.metrics_dir.empty() && s.metrics_dirty)
        wait = std::min(wait, s.metrics_written_ms + METRICS_INTERVAL_MS - now);
    wait = std::min(wait, readiness_next_ms(s.readiness, proc.monotonic_ms()));
    wait = std::min(wait, listener_next_ms(s.listen, proc.monotonic_ms()));
    return std::max<int64_t>(wait, 0);
}

// Fewer transfers at once when the descriptors allowed cannot hold them,
// once the limit has been raised toward what they need.
void fit_descriptors(loop_state& s)
{
    const size_t listening = s.listen.sockets.size();
    const size_t slots = listening == 0 ? 0 : LISTEN_TCP_MAX;
    const uint32_t wanted = s.options.max_transfers;
    const int64_t limit = proc.descriptor_limit(descriptor_budget_need(listening, slots, wanted));
    if (limit < 0)
        return;
    const descriptor_budget fit = descriptor_budget_fit(limit, listening, slots, wanted);
    if (fit.max_transfers >= wanted)
        return;
    s.options.max_transfers = fit.max_transfers;
    log_daemon("--max-transfers lowered from " + std::to_string(wanted) + " to " + std::to_string(fit.max_transfers) +
               ": " + std::to_string(limit) + " open descriptors allowed (RLIMIT_NOFILE)");
}

// No child runs yet: what a killed one left beside a zone's file is removed.
void remove_start_leftovers(const loop_state& s)
{
    std::vector<std::string> etc_dirs;
    for (const auto& [key, run] : s.zones)
        etc_dirs.push_back(run->conf.etc);
    remove_leftovers(etc_dirs, state_folder_path(s.options.state_dir), s.options.metrics_dir);
}

bool prepare_state_dir(const daemon_options& options)
{
    if (!state_prepare(options.state_dir)) {
        log_daemon("cannot make the state directory " + options.state_dir + "/zonepulld: " + std::strerror(errno));
        return false;
    }
    if (const std::string refusal = state_refusal(options.state_dir); !refusal.empty()) {
        log_daemon("the state directory is refused: " + refusal);
        return false;
    }
    return true;
}

}  // namespace

int daemon_run(const daemon_options& options)
{
    if (!prepare_state_dir(options))
        return DAEMON_FAILED;
    const int signal_fd = proc.open_signals();
    if (signal_fd < 0) {
        log_daemon(std::string("cannot wait for signals: ") + std::strerror(errno));
        return DAEMON_FAILED;
    }
    auto s = std::make_unique<loop_state>();
    s->options = options;
    // Before the environment is kept for the children: taking systemd's
    // sockets unsets LISTEN_FDS and LISTEN_PID.
    if (!open_listener(*s))
        return DAEMON_FAILED;
    fit_descriptors(*s);
    fit_listener_slots(*s);  // beside the transfers that fit
    s->base_env = proc.environment();
    s->readiness = readiness_open();
    load_confs(*s, true);
    remove_start_leftovers(*s);
    allow_notify_sources(*s);
    log_daemon("started: " + std::to_string(s->zones.size()) + " zone(s), at most " +
               std::to_string(s->options.max_transfers) + " transfers at once");
    readiness_send(s->readiness, "READY=1\nSTATUS=" + std::to_string(s->zones.size()) + " zones");

    for (;;) {
        const int64_t now = now_ms();
        take_due(*s, now);
        start_queued(*s);
        write_metrics(*s, now);
        readiness_watchdog(s->readiness, proc.monotonic_ms());

        std::vector<proc_watch> watches{{signal_fd, false}};
        for (const child& c : s->children)
            if (c.output_fd >= 0)
                watches.push_back({c.output_fd, false});
        listener_watches(s->listen, proc.monotonic_ms(), watches);
        if (proc.wait(watches.data(), watches.size(), int(next_wait_ms(*s, now_ms()))) < 0 && errno != EINTR) {
            log_daemon(std::string("poll failed: ") + std::strerror(errno));
            return DAEMON_FAILED;
        }
        std::vector<int> ready;
        for (size_t i = 1; i < watches.size(); ++i)
            if (watches[i].ready)
                ready.push_back(watches[i].fd);
        const unsigned signals = watches[0].ready ? proc.signals_pending(signal_fd) : 0;
        if (signals & PROC_SIG_TERMINATE) {
            readiness_send(s->readiness, "STOPPING=1");
            log_daemon("stopping: " + std::to_string(s->children.size()) + " child(ren) asked to end");
            stop_children(*s, signal_fd);
            s->metrics_dirty = true;
            s->metrics_written_ms = 0;
            write_metrics(*s, now_ms());
            log_daemon("stopped");
            return DAEMON_OK;
        }
        if (signals & PROC_SIG_CHILD)
            reap_children(*s);
        tend_children(*s, ready);
        listener_serve(s->listen, ready, proc.monotonic_ms(),
                       [&](std::span<const uint8_t> message, const proc_address& from) {
                           return handle_message(*s, message, from);
                       });
        log_refusal_counts(*s);
        if (signals & PROC_SIG_HANGUP) {
            for (auto& [key, z] : s->notify_zones)
                z.loaded = false;  // key files are read again
            readiness_send(s->readiness, "RELOADING=1");
            log_daemon("SIGHUP: reading the confs again");
            load_confs(*s, false);
            allow_notify_sources(*s);
            readiness_send(s->readiness, "READY=1\nSTATUS=" + std::to_string(s->zones.size()) + " zones");
        }
    }
}

namespace {

// Runs the child to its end, its output logged; SIGTERM or SIGINT is passed
// on to it. False when a signal asked to stop.
bool run_to_end(child& c, int signal_fd)
{
    bool stopped = false;
    while (!c.ended || c.output_fd >= 0) {
        std::vector<proc_watch> watches{{signal_fd, false}};
        if (c.output_fd >= 0)
            watches.push_back({c.output_fd, false});
        proc.wait(watches.data(), watches.size(), 1000);
        const unsigned signals = proc.signals_pending(signal_fd);
        if ((signals & PROC_SIG_TERMINATE) && !c.ended) {
            proc.terminate(c.pid, false);
            stopped = true;
        }
        for (proc_exit e = proc.reap(); e.pid != 0; e = proc.reap())
            if (e.pid == c.pid) {
                c.ended = true;
                c.exit = e;
            }
        child_read_output(c, c.ended);
    }
    return !stopped;
}

}  // namespace

int daemon_once(const daemon_options& options, const std::string& zone)
{
    conf_set set = conf_load_directory(options.conf_dir);
    if (!set.listed) {
        log_daemon((set.dir_refused ? "the conf directory is refused: " : "cannot read the conf directory ") +
                   set.list_error);
        return DAEMON_CONF_ERROR;
    }
    auto found = std::find_if(set.zones.begin(), set.zones.end(),
                              [&](const zone_conf& c) { return zone_key(c.zone) == zone_key(zone); });
    if (found == set.zones.end()) {
        const std::string own = options.conf_dir + "/" + zone + ".conf";
        for (const conf_error& error : set.refused)
            if (error.source == own || zone_key(error.zone) == zone_key(zone))
                log_daemon(conf_error_text(error));
        log_zone(zone, "no usable conf in " + options.conf_dir + " names this zone");
        return DAEMON_CONF_ERROR;
    }
    if (!prepare_state_dir(options))
        return ONCE_FAILED;
    const int signal_fd = proc.open_signals();
    const std::vector<std::string> base_env = proc.environment();
    zone_run run;
    run.conf = *found;
    if (zone_record saved; state_read(options.state_dir, run.conf.zone, &saved))
        run.record = saved;
    run.record.zone = run.conf.zone;

    int status = ONCE_FAILED;
    bool went_on = true;
    check_step step = check_begin(run, options.zonepull, base_env);
    if (step.run) {
        child c;
        std::string error;
        if (!child_start(c, child_kind::transfer, run.conf.zone, step.command.argv, step.command.env, &error)) {
            run.result = "zonepull could not be started: " + error;
            run.reason = "start_failed";
        } else {
            went_on = run_to_end(c, signal_fd);
            status = child_status(c);
            run.result_line = std::move(c.result);
            step = check_after_transfer(run, status, double(proc.monotonic_ms() - c.started_ms) / 1000, base_env);
            if (step.run && went_on) {
                if (!check_start_reload(c, run, step, &error)) {
                    check_after_reload(run, -1, error, {});
                } else {
                    went_on = run_to_end(c, signal_fd);
                    check_after_reload(run, child_status(c), "", c.lines);
                }
            }
        }
    }
    const int64_t now = now_ms();
    check_finish(run, now, proc.random());
    log_zone(run.conf.zone, run.record.last_result);
    if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire)) {
        run.record.expired = true;
        log_zone(run.conf.zone, "expired: no check has succeeded for " +
                                    std::to_string((now - run.record.last_success_ms) / 1000) +
                                    " seconds (SOA expire " + std::to_string(run.record.expire) + ")");
        if (!run.conf.expire_command.empty()) {
            child c;
            std::string error;
            if (child_start(c, child_kind::expire, run.conf.zone, run.conf.expire_command,
                            check_environment(run.conf, base_env), &error))
                run_to_end(c, signal_fd);
            else
                log_zone(run.conf.zone, "the expire command could not be started: " + error);
        }
    }
    if (!state_write(options.state_dir, run.record, true))
        log_zone(run.conf.zone, "cannot write its state file: " + std::string(std::strerror(errno)));
    if (!went_on)
        return ONCE_FAILED;
    if (run.served_right)
        return DAEMON_OK;
    if (run.reason == "reload_failed")
        return ONCE_RELOAD_FAILED;
    return status == RESULT_LAST_SERVER_FAILED ? ONCE_LAST_SERVER_FAILED : ONCE_FAILED;
}
