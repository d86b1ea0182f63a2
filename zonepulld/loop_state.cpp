// The steps every handler of the loop takes.
#include "loop_state.hpp"

#include "schedule.hpp"
#include "state_file.hpp"

#include <cerrno>
#include <cstring>

int64_t now_ms() { return proc.wall_ms(); }

// A write that fails queues no sync of its own. One that succeeds records both digests, against
// which save_zone_if_changed later judges the record.
void save_zone(loop_state& s, zone_run& run, bool durable)
{
    s.metrics_dirty = true;
    s.metrics_news = true;
    if (!state_write(s.options.state_dir, run.record, false)) {
        log_zone(run.conf.zone, "cannot write its state file " + state_path(s.options.state_dir, run.conf.zone) +
                                    ": " + std::strerror(errno));
        // Zeroed digests no longer match the record's, so the next save_zone_if_changed writes the
        // file again even if nothing has changed since.
        run.saved_digest = run.synced_digest = 0;  // written and synced again at the next step
        return;
    }
    run.saved_digest = state_digest(run.record);
    run.synced_digest = state_lasting_digest(run.record);
    // Only the first durable write of a group sets the deadline: with one at 5000 ms and another
    // at 5080, both are synced from 5100 on.
    if (durable && s.state_sync_due_ms < 0)
        s.state_sync_due_ms = proc.monotonic_ms() + STATE_SYNC_GROUP_MS;
}

void sync_state(loop_state& s, bool now_too)
{
    if (s.state_sync_due_ms < 0 || (!now_too && proc.monotonic_ms() < s.state_sync_due_ms))
        return;
    // Cleared before the attempt, so a failed sync is logged once and the next durable save opens
    // a new group.
    s.state_sync_due_ms = -1;
    const std::string folder = state_folder_path(s.options.state_dir);
    if (!proc.sync_file_system(folder))
        log_daemon("cannot sync the state files in " + folder + ": " + std::strerror(errno));
}

int64_t state_sync_next_ms(const loop_state& s) { return s.state_sync_due_ms < 0 ? INT64_MAX : s.state_sync_due_ms; }

void save_zone_if_changed(loop_state& s, zone_run& run, bool durable)
{
    // Must be settled before save_zone, which overwrites synced_digest.
    durable = durable || state_lasting_digest(run.record) != run.synced_digest;
    if (durable || state_digest(run.record) != run.saved_digest) {
        save_zone(s, run, durable);
        return;
    }
    s.metrics_dirty = true;
    s.clocks_dirty = true;
}

void save_zone_later(loop_state& s, zone_run& run)
{
    s.metrics_dirty = true;
    s.clocks_dirty = true;
    // Kept by key, not by pointer: the zone may have left the set by the time save_clocks looks it
    // up, and repeated changes cost one write.
    s.deferred_saves.insert(zone_key(run.conf.zone));
}

void save_clocks(loop_state& s, int64_t now, bool now_too)
{
    if (!s.clocks_dirty || (!now_too && now < clocks_next_ms(s)))
        return;
    if (s.clocks_in_zone_files) {
        // Every zone's file is written here, which covers the deferred ones too.
        for (auto& [key, run] : s.set.zones)
            save_zone(s, *run, false);
        s.deferred_saves.clear();
        s.clocks_dirty = false;
        return;
    }
    std::set<std::string> deferred;
    deferred.swap(s.deferred_saves);
    for (const std::string& key : deferred)
        if (auto it = s.set.zones.find(key); it != s.set.zones.end())
            save_zone_if_changed(s, *it->second, false);
    std::vector<const zone_record*> records;
    records.reserve(s.set.zones.size());
    for (const auto& [key, run] : s.set.zones)
        records.push_back(&run->record);
    if (!state_write_clocks(s.options.state_dir, records))
        log_daemon("cannot write the clocks file in " + state_folder_path(s.options.state_dir) + ": " +
                   std::strerror(errno));
    // Cleared only after the deferred saves, since save_zone_if_changed sets the flag again for a
    // zone whose digests still match.
    s.clocks_dirty = false;
    s.clocks_written_ms = now;
}

int64_t clocks_next_ms(const loop_state& s)
{
    return s.clocks_dirty ? s.clocks_written_ms + CLOCKS_INTERVAL_MS : INT64_MAX;
}

namespace {

// Only the wakes of each zone's present generation are kept.
void drop_void_wakes(loop_state& s)
{
    // At most one wake per zone can be live, as plan_wake pushes one for each generation.
    std::vector<wake> live;
    live.reserve(s.set.zones.size());
    while (!s.wakes.empty()) {
        const wake& w = s.wakes.top();
        if (auto it = s.set.zones.find(w.key); it != s.set.zones.end() && it->second->generation == w.generation)
            live.push_back(w);
        // `w` refers to the heap's top, so it is copied before this pop.
        s.wakes.pop();
    }
    s.wakes = decltype(s.wakes)(std::greater<>(), std::move(live));
}

}  // namespace

void plan_wake(loop_state& s, zone_run& run)
{
    // Voids the zone's earlier wakes without searching the heap for them.
    ++run.generation;
    int64_t at = run.record.next_check_ms;
    const int64_t expiry = schedule_expiry_ms(run.record.last_success_ms, run.record.expire);
    // An expiry of 0 means none is planned, and an expired zone waits only for its check. With a
    // check at 9000 and an expiry at 7000, the wake is at 7000.
    if (!run.record.expired && expiry != 0 && expiry < at)
        at = expiry;
    s.wakes.push({at, run.generation, zone_key(run.conf.zone)});
    // With 10 zones the rebuild comes at the 1045th entry and leaves at most 10, so it is rare.
    if (s.wakes.size() > 2 * s.set.zones.size() + WAKES_SLACK)
        drop_void_wakes(s);
}

bool prepare_state_dir(const daemon_options& options)
{
    if (!state_prepare(options.state_dir)) {
        log_daemon("cannot make the state directory " + options.state_dir + "/zonepulld: " + std::strerror(errno));
        return false;
    }
    // Asked only once the directory has been prepared; an empty text means it is accepted.
    if (const std::string refusal = state_refusal(options.state_dir); !refusal.empty()) {
        log_daemon("the state directory is refused: " + refusal);
        return false;
    }
    return true;
}

int open_signal_fd()
{
    const int signal_fd = proc.open_signals();
    if (signal_fd < 0)
        log_daemon(std::string("cannot wait for signals: ") + std::strerror(errno));
    return signal_fd;
}
