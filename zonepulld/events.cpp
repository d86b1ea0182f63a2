// The handlers of the loop's events.
#include "events.hpp"

#include "catalog_zones.hpp"
#include "check_runner.hpp"
#include "conf.hpp"
#include "control_requests.hpp"
#include "dns_notify.hpp"
#include "notify_policy.hpp"
#include "schedule.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>

namespace {

// Children get this long to end after SIGTERM before SIGKILL.
constexpr int64_t STOP_GRACE_MS = 10000;

// One wake-up: the zone's expiry when it has come, its check queued when due.
void wake_zone(loop_state& s, zone_run& run, int64_t now)
{
    // on_expiry sets the expired flag that is tested here, so a zone still expired at its next
    // wake-up doesn't run its expire command again.
    if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire))
        on_expiry(s, run, now);
    // The expiry and the check are tested apart, as one wake-up may bring both, and an expired
    // zone goes on being checked.
    if (run.record.next_check_ms <= now) {
        run.stage = zone_stage::queued;
        run.due_ms = run.record.next_check_ms;
        s.queue.push_back(zone_key(run.conf.zone));
    } else {
        // on_check_due has already popped the wake that led here, so a zone woken for its expiry
        // alone needs another one planned for its check.
        plan_wake(s, run);
    }
}

// The checks whose SOA check asks for zonepull go first (they were due
// sooner); then the queue in its order, each check as its place allows: a
// place among --max-checks for one that begins with the daemon's own SOA
// check, among the transfers for one that runs zonepull at once.
void start_queued(loop_state& s)
{
    check_run_transfer_turns(s);
    while (!s.queue.empty()) {
        auto it = s.set.zones.find(s.queue.front());
        // A key can outlast its reason to be in the queue: the zone may have left the set, or its
        // stage may have moved on. Such an entry is dropped without taking a place.
        if (it == s.set.zones.end() || it->second->stage != zone_stage::queued) {
            s.queue.pop_front();
            continue;
        }
        if (it->second->waiting_add) {  // checked once its add command ends
            s.queue.pop_front();
            it->second->stage = zone_stage::idle;
            continue;
        }
        const bool asks = check_may_ask_soa(s, *it->second);
        // The front zone stays in the queue when its place is taken, and nothing behind it is
        // tried, which keeps the order. With max_checks 4 and 4 checks running, a front zone that
        // asks for the SOA holds back even a later one that could use a free transfer place.
        if (asks ? s.checks_running >= s.options.max_checks : s.transfers_running >= s.options.max_transfers)
            return;
        s.queue.pop_front();
        check_run_begin(s, *it->second);
    }
}

// Marks the children that have ended but leaves them in the list, since their output may still
// have to be read. Several exits can stand behind a single SIGCHLD, so it reaps until no pid is
// left. The test of ended keeps a pid the system has used again from overwriting an earlier
// child's exit.
void reap_children(loop_state& s)
{
    for (proc_exit e = proc.reap(); e.pid != 0; e = proc.reap())
        for (child& c : s.children)
            if (c.pid == e.pid && !c.ended) {
                c.ended = true;
                c.exit = e;
            }
}

// A child has ended and its output is read: the step after it.
void on_child_ended(loop_state& s, child& c)
{
    // These commands belong to the catalog and not to a zone's check, so they are taken out before
    // the zone is looked up.
    if (c.kind == child_kind::member_add || c.kind == child_kind::member_remove) {
        catalog_command_ended(s, c);
        return;
    }
    // The zone is looked up by name, as it may have left the set while its child ran.
    zone_run* run = zone_set_find(s.set, c.zone);
    if (c.kind == child_kind::expire || run == nullptr) {
        if (const int status = child_status(c); status != 0)
            log_zone(c.zone, "the expire command failed" +
                                 (status < 0 ? std::string(" (killed)") : " (status " + std::to_string(status) + ")"));
    } else {
        check_run_after_child(s, *run, c);
    }
    // The turn is passed on only after the step above has dealt with this child's result.
    if (c.kind == child_kind::control)
        check_run_pass_turn(s, c.control_socket);
}

// A NOTIFY the zone takes from one of its own primaries: never held to a rate.
bool taken_from_primary(const notify_result& r)
{
    return r.decision == notify_decision::check || r.decision == notify_decision::not_newer;
}

// Decides first and applies the rate second, because only the decision tells a primary's NOTIFY
// from the rest. A message over the rate gets an empty answer, so none is sent, and it is neither
// counted nor logged here.
std::vector<uint8_t> handle_message(loop_state& s, std::span<const uint8_t> message, const proc_address& from,
                                    const listen_rate_check& within_rate)
{
    const auto lookup = [&](const std::string& key, notify_zone* out) {
        zone_run* run = zone_set_find(s.set, key);
        if (run == nullptr)
            return false;
        *out = notify_zone_of(*run);
        return true;
    };
    notify_result r = notify_handle(message, from, lookup, now_ms() / 1000);
    // within_rate is not even called for a NOTIFY taken from a primary.
    if (!taken_from_primary(r) && !within_rate())
        return {};
    ++s.figures.notify_results[notify_decision_label(r.decision)];
    s.metrics_dirty = true;
    if (!taken_from_primary(r)) {
        // Returning here keeps a refused message from touching the zone's record, even when it
        // names a zone that is held.
        notify_log_refusal(s.listen.refusals, from, r, proc.monotonic_ms());
        return std::move(r.answer);
    }
    // The dereference relies on a taken NOTIFY having named a zone that the lookup above found,
    // and on the set not changing in between.
    zone_run& run = *zone_set_find(s.set, r.zone);
    const std::string source = proc.address_text(from);
    run.record.last_notify_ms = now_ms();
    run.record.last_notify_source = source;
    run.record.last_notify_has_serial = r.has_serial;
    run.record.last_notify_serial = r.serial;
    // A NOTIFY whose serial is not newer is still recorded above as the last one heard, but it
    // queues no check.
    if (r.decision == notify_decision::check)
        notify_check(run, r, source, now_ms(), s.queue);
    save_zone_later(s, run);
    return std::move(r.answer);
}

}  // namespace

void on_control(loop_state& s, const loop_events& events)
{
    control_socket_serve(s.control, events.ready, proc.monotonic_ms(),
                         [&](const std::string& request) { return control_answer(s, request); });
}

// Builds the list of descriptors anew for each wait and shortens the timeout to the nearest
// deadline of a consumer or SOA question. At monotonic time 5000 a deadline of 5300 cuts a timeout
// of 1000 to 300, and one of 4900 cuts it to 0, so that an overdue check is seen at once.
loop_events wait_for_events(loop_state& s, int signal_fd, int64_t timeout_ms)
{
    // The signal descriptor must stay first: it is read back as watches[0] below, and the ready
    // descriptors are gathered from index 1 on.
    std::vector<proc_watch> watches{{signal_fd, false}};
    for (const child& c : s.children)
        if (c.output_fd >= 0)
            watches.push_back({c.output_fd, false});
    listener_watches(s.listen, proc.monotonic_ms(), watches);
    control_socket_watches(s.control, watches);
    const int64_t monotonic = proc.monotonic_ms();
    for (const std::string& key : s.confirming)
        if (const zone_run* run = zone_set_find(s.set, key);
            run != nullptr && run->confirm != nullptr && consumer_ask_fd(*run->confirm) >= 0) {
            watches.push_back({consumer_ask_fd(*run->confirm), false});
            timeout_ms = std::min(timeout_ms, std::max<int64_t>(run->confirm->deadline_ms - monotonic, 0));
        }
    for (const std::string& key : s.asking)
        if (const zone_run* run = zone_set_find(s.set, key);
            run != nullptr && run->stage == zone_stage::soa && run->soa != nullptr) {
            // A check may have no descriptor to watch at this moment; its deadline, when one is
            // set, still bounds the wait.
            if (const proc_watch watch = soa_check_watch(*run->soa); watch.fd >= 0)
                watches.push_back(watch);
            if (run->soa->deadline_ms != 0)
                timeout_ms = std::min(timeout_ms, std::max<int64_t>(run->soa->deadline_ms - monotonic, 0));
        }
    loop_events events;
    // An interrupted wait is no failure, and the loop goes on with whatever is marked ready.
    if (proc.wait(watches.data(), watches.size(), int(timeout_ms)) < 0 && errno != EINTR) {
        events.failed = true;
        return events;
    }
    for (size_t i = 1; i < watches.size(); ++i)
        if (watches[i].ready)
            events.ready.push_back(watches[i].fd);
    events.signals = watches[0].ready ? proc.signals_pending(signal_fd) : 0;
    return events;
}

void on_check_due(loop_state& s, int64_t now)
{
    // The wake with the earliest time is on top, so the first one not yet due ends the loop. It is
    // copied before the pop, which would leave a reference to it dangling.
    while (!s.wakes.empty() && s.wakes.top().at_ms <= now) {
        const wake w = s.wakes.top();
        s.wakes.pop();
        auto it = s.set.zones.find(w.key);
        // A wake counts only if it carries the zone's present generation: one planned at
        // generation 3 is dropped once the zone is at 4. It is dropped as well for a zone in the
        // middle of a check or waiting for its add command.
        if (it != s.set.zones.end() && it->second->generation == w.generation &&
            it->second->stage == zone_stage::idle && !it->second->waiting_add)
            wake_zone(s, *it->second, now);
    }
    // Runs even when no wake was due, as the queue may hold zones put there by a NOTIFY or held
    // back earlier for want of a place.
    start_queued(s);
}

void on_expiry(loop_state& s, zone_run& run, int64_t now)
{
    zone_record& r = run.record;
    r.expired = true;
    const int64_t since = r.last_success_ms;
    // Milliseconds to whole seconds: a last success at 1000000 and a now of 4600000 give 3600.
    log_zone(run.conf.zone, "expired: no check has succeeded for " + std::to_string((now - since) / 1000) +
                                " seconds (SOA expire " + std::to_string(r.expire) + ")");
    if (!run.conf.expire_command.empty()) {
        // The command takes the zone off the server, so nothing is live
        // any more: the first check that succeeds again reloads, even when
        // the file on disk is still the primary's serial.
        r.live_known = false;
        std::string error;
        child c;
        // A command that can't be started is logged and not tried again for this expiry, since the
        // expired flag is already set.
        if (child_start(c, child_kind::expire, run.conf.zone, run.conf.expire_command,
                        check_environment(run.conf, s.base_env), &error))
            s.children.push_back(std::move(c));
        else
            log_zone(run.conf.zone, "the expire command could not be started: " + error);
    }
    // Saved last, so that the cleared live_known goes into the file along with the expired flag.
    save_zone(s, run, true);
}

// Works in passes: reap, read, take the finished children out, then run their next steps. A child
// is finished only when it has been reaped and its output descriptor is closed, so no step sees
// half an output.
void on_children(loop_state& s, const loop_events& events)
{
    if (events.signals & PROC_SIG_CHILD)
        reap_children(s);
    // An ended child is read even when its descriptor was not reported ready, as it may have
    // written its last output after the wait returned.
    for (child& c : s.children)
        if (c.output_fd >= 0 &&
            (c.ended || std::find(events.ready.begin(), events.ready.end(), c.output_fd) != events.ready.end()))
            child_read_output(c, c.ended);
    // The finished children are moved out first because their next steps get the whole loop state,
    // and a child added to s.children would invalidate the iterators.
    std::vector<child> done;
    for (auto it = s.children.begin(); it != s.children.end();) {
        if (it->ended && it->output_fd < 0) {
            done.push_back(std::move(*it));
            it = s.children.erase(it);
        } else {
            ++it;
        }
    }
    for (child& c : done)
        on_child_ended(s, c);
}

void on_notify(loop_state& s, const loop_events& events)
{
    listener_serve(s.listen, events.ready, proc.monotonic_ms(),
                   [&](std::span<const uint8_t> message, const proc_address& from,
                       const listen_rate_check& within_rate) { return handle_message(s, message, from, within_rate); });
    notify_log_refusal_counts(s.listen.refusals, proc.monotonic_ms());
}

void on_consumer_answers(loop_state& s, const loop_events& events)
{
    // Ending a check may change the set (a conf that waited): the keys are
    // taken first, and each zone looked up again.
    std::vector<std::string> keys;
    // The swap leaves the list empty. Only questions still open are put back below, and a key
    // added meanwhile waits for the next round.
    keys.swap(s.confirming);
    for (const std::string& key : keys) {
        zone_run* run = zone_set_find(s.set, key);
        if (run == nullptr || run->stage != zone_stage::confirm || run->confirm == nullptr)
            continue;
        const int fd = consumer_ask_fd(*run->confirm);
        const bool readable = std::find(events.ready.begin(), events.ready.end(), fd) != events.ready.end();
        // The step is taken whether or not an answer has come, as the clock passed in is what lets
        // a deadline end the question.
        consumer_ask_step(*run->confirm, run->conf.zone, run->record.disk_serial, readable, proc.monotonic_ms());
        if (run->confirm->done)
            check_run_after_confirm(s, *run);
        else
            s.confirming.push_back(key);
    }
}

void on_soa_answers(loop_state& s, const loop_events& events)
{
    // As for the consumers: the keys taken first, each zone looked up again.
    std::vector<std::string> keys;
    keys.swap(s.asking);
    for (const std::string& key : keys) {
        zone_run* run = zone_set_find(s.set, key);
        // Keys that fail these tests are not put back, so a check that already has its verdict is
        // not taken on a second time.
        if (run == nullptr || run->stage != zone_stage::soa || run->soa == nullptr ||
            run->soa->verdict != soa_verdict::pending)
            continue;
        const int fd = soa_check_watch(*run->soa).fd;
        const bool ready = std::find(events.ready.begin(), events.ready.end(), fd) != events.ready.end();
        soa_check_step(*run->soa, ready, proc.monotonic_ms());
        if (run->soa->verdict != soa_verdict::pending)
            check_run_after_soa(s, *run);
        else
            s.asking.push_back(key);
    }
    // A check that ended may have freed a transfer's place.
    check_run_transfer_turns(s);
}

void load_confs(loop_state& s, bool first)
{
    // A catalog's members are no conf of the directory's.
    std::vector<const zone_conf*> running;
    // These pointers lead into the zones of the set, so they are good only until the set changes
    // further down.
    running.reserve(s.set.zones.size());
    for (const auto& [key, run] : s.set.zones)
        if (run->member.catalog.empty())
            running.push_back(&run->conf);
    conf_set read = conf_load_directory(s.options.conf_dir, running);
    // A directory that can't be listed must not pass for an empty one, which would look as if
    // every conf had been removed.
    if (!read.listed) {
        log_daemon((read.dir_refused ? "the conf directory is refused: " : "cannot read the conf directory ") +
                   read.list_error + "; the zones stay as they are");
        return;
    }
    std::vector<std::string> refused;
    for (const conf_error& error : read.refused) {
        refused.push_back(conf_error_text(error));
        log_daemon(conf_refusal_line(error));
    }
    // Called with an empty list too, so that a reading without refusals is also passed on.
    state_write_refused(s.options.state_dir, refused);
    s.figures.refused_confs = refused.size();
    // The saved clocks serve the first composing only. They are cleared after it, so that a later
    // reload can't bring back times from before the start.
    if (first)
        s.set.saved_clocks = state_read_clocks(s.options.state_dir);
    s.hand_confs = std::move(read.zones);
    catalog_compose(s, first);
    s.set.saved_clocks.clear();
    s.metrics_dirty = true;
    s.metrics_news = true;
}

void on_conf_reload(loop_state& s)
{
    log_daemon("SIGHUP: reading the confs again");
    reload_confs(s);
}

void reload_confs(loop_state& s)
{
    // Each zone's key is forgotten before the confs are read, because a key file can change while
    // its conf stays the same.
    for (auto& [key, run] : s.set.zones)
        notify_forget_key(*run);
    readiness_send(s.readiness, "RELOADING=1");
    load_confs(s, false);
    allow_notify_sources(s);
    // Sent even when load_confs gave up early, since the service manager takes the reload as going
    // on until it gets READY=1.
    readiness_send(s.readiness, "READY=1\nSTATUS=" + std::to_string(s.set.zones.size()) + " zones");
}

// Has to follow a change of the set, as the sources are gathered from the zones present at the
// time of the call.
void allow_notify_sources(loop_state& s) { listener_allow(s.listen, zone_set_notify_sources(s.set)); }

// Returns only when the last child has been reaped; the grace time limits the wait before SIGKILL,
// not the wait as a whole. The steps that normally follow a child's end are not run, so no check
// is carried further during the stop.
void on_stop(loop_state& s, int signal_fd)
{
    for (const child& c : s.children)
        proc.terminate(c.pid, false);
    const int64_t deadline = proc.monotonic_ms() + STOP_GRACE_MS;
    bool killed = false;
    while (!s.children.empty()) {
        const int64_t left = deadline - proc.monotonic_ms();
        // The flag keeps SIGKILL to one round, though the time left stays at or below zero in
        // every later turn.
        if (left <= 0 && !killed) {
            for (const child& c : s.children)
                if (!c.ended)
                    proc.terminate(c.pid, true);
            killed = true;
        }
        std::vector<proc_watch> watches{{signal_fd, false}};
        // The clamp keeps each wait between 10 ms and a second: 7000 left gives 1000, and -50
        // gives 10, which avoids a busy loop after the deadline.
        proc.wait(watches.data(), watches.size(), int(std::clamp<int64_t>(left, 10, 1000)));
        // Read only to empty the descriptor, which would otherwise stay ready and end each wait at
        // once. Another SIGTERM changes nothing here.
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
    // Every zone's file as the loop knows it, but those of zones never
    // checked nor notified: they have nothing to keep.
    for (auto& [key, run] : s.set.zones) {
        // Remembered before the flag is cleared, so that a zone stopped during its very first
        // check is considered for saving too.
        const bool was_running = run->record.running;
        run->record.running = false;
        if (was_running || run->record.last_check_ms != 0 || run->record.last_notify_ms != 0)
            save_zone_if_changed(s, *run, false);
    }
    s.clocks_dirty = true;
    save_clocks(s, now_ms(), true);
    // Comes last, once the zones' files and the clocks have been written.
    sync_state(s, true);
}
