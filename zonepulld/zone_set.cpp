// Zones added, changed and removed.
#include "zone_set.hpp"

#include "children.hpp"
#include "platform/process.hpp"
#include "schedule.hpp"
#include "state_file.hpp"

#include <algorithm>

namespace {

// True while a check is in one of its working stages. Such a run must keep its conf and its place
// in the set until the check ends, so removals and changes are parked in `pending`, to be carried
// out by zone_set_take_pending.
bool busy(const zone_run& run) { return run.stage == zone_stage::transfer || run.stage == zone_stage::reload || run.stage == zone_stage::confirm ||
                                         run.stage == zone_stage::soa;
}

// Said and done at once, or when its check ends.
void remove_zone(zone_set& set, std::map<std::string, std::unique_ptr<zone_run>>::iterator& it,
                 const std::string& state_dir)
{
    zone_run& run = *it->second;
    log_zone(run.conf.zone, "removed");
    if (busy(run)) {
        // A null entry means removal, a conf means a change; a later entry for the same zone
        // replaces the earlier one.
        set.pending[it->first] = nullptr;
        ++it;
        return;
    }
    // Must come before the erase, which destroys the run that `run` refers to.
    state_remove(state_dir, run.conf.zone);
    // Both ways out leave `it` on the next zone, so the calling loop must not advance it again.
    it = set.zones.erase(it);
}

void change_zone(zone_set& set, const std::string& key, zone_run& run, zone_conf conf, int64_t now,
                 const zone_set_changed& changed)
{
    // Logged before the conf is moved from, while its source can still be read.
    log_zone(run.conf.zone, "conf changed: " + conf.source);
    if (busy(run)) {
        set.pending[key] = std::make_unique<zone_conf>(std::move(conf));
        return;
    }
    run.conf = std::move(conf);
    // A change may bring the next check nearer (a lower REFRESH_MAX).
    run.record.next_check_ms = std::min(run.record.next_check_ms, now);
    // Only an idle run is reported as changed; the false tells the callback that the zone is not a
    // new one.
    if (run.stage == zone_stage::idle)
        changed(run, false);
}

}  // namespace

zone_run* zone_set_find(zone_set& set, const std::string& zone)
{
    auto it = set.zones.find(zone_key(zone));
    return it == set.zones.end() ? nullptr : it->second.get();
}

zone_run& zone_set_add(zone_set& set, zone_conf conf, const std::string& state_dir, int64_t now,
                       const zone_set_changed& changed)
{
    auto run = std::make_unique<zone_run>();
    run->conf = std::move(conf);
    zone_record saved;
    // The name inside the file has to agree with the conf, so that a file holding another zone's
    // record is not taken over.
    if (state_read(state_dir, run->conf.zone, &saved) && zone_key(saved.zone) == zone_key(run->conf.zone)) {
        // A file written while a check ran is written again at the next step.
        run->saved_digest = saved.running ? 0 : state_digest(saved);
        // Computed from what was read from the file, so the first write is synced only if
        // something lasting has changed since.
        run->synced_digest = state_lasting_digest(saved);
        run->record = std::move(saved);
        if (auto clocks = set.saved_clocks.find(zone_key(run->conf.zone)); clocks != set.saved_clocks.end())
            state_take_clocks(run->record, clocks->second);
    }
    // The conf's spelling of the name replaces the saved one, and the running flag is cleared
    // because no check of this new run has started yet.
    run->record.zone = run->conf.zone;
    run->record.running = false;
    // With no copy or no success on record the zone is checked at once. One that fell due while
    // the daemon was down gets a random delay, so that many overdue zones do not all start
    // together. A next check still ahead is kept.
    if (!run->record.has_copy || run->record.last_success_ms == 0)
        run->record.next_check_ms = now;
    else if (run->record.next_check_ms <= now)
        run->record.next_check_ms = now + schedule_startup_ms(proc.random());
    // Taken before the pointer is moved into the map; the run itself stays where it is on the
    // heap, so the reference remains good.
    zone_run& added = *run;
    set.zones[zone_key(added.conf.zone)] = std::move(run);
    // Called once the run is in the set and its next check is settled, so the callback can rely on
    // both.
    changed(added, true);
    return added;
}

void zone_set_update(zone_set& set, std::vector<zone_conf> confs, bool first, const std::string& state_dir,
                     int64_t now, const zone_set_changed& changed)
{
    // Pointers into `confs`, each conf moved once, to where it is kept.
    std::map<std::string, zone_conf*> wanted;
    // emplace keeps the first conf for a key, so a second one for the same zone is ignored.
    for (zone_conf& conf : confs)
        wanted.emplace(zone_key(conf.zone), &conf);
    for (auto it = set.zones.begin(); it != set.zones.end();) {
        auto want = wanted.find(it->first);
        if (want == wanted.end()) {
            remove_zone(set, it, state_dir);
            continue;
        }
        if (!conf_same(it->second->conf, *want->second))
            change_zone(set, it->first, *it->second, std::move(*want->second), now, changed);
        // Zones already held are struck off, so what remains in `wanted` after the loop is exactly
        // the new ones.
        wanted.erase(want);
        ++it;
    }
    for (auto& [key, conf] : wanted) {
        // On the first load every zone is new, so nothing is logged as added.
        if (!first)
            log_zone(conf->zone, "added: " + conf->source);
        zone_set_add(set, std::move(*conf), state_dir, now, changed);
    }
}

bool zone_set_take_pending(zone_set& set, zone_run& run, const std::string& state_dir)
{
    // A copy of the key, needed because the erase below destroys `run` together with the name
    // inside it.
    const std::string key = zone_key(run.conf.zone);
    auto pending = set.pending.find(key);
    if (pending == set.pending.end())
        return true;
    // The conf is moved out before its entry is erased, which would otherwise destroy it.
    std::unique_ptr<zone_conf> conf = std::move(pending->second);
    set.pending.erase(pending);
    if (!conf) {
        state_remove(state_dir, run.conf.zone);
        set.zones.erase(key);
        // False means the run no longer exists: the caller must not touch `run` again.
        return false;
    }
    run.conf = std::move(*conf);
    return true;
}

std::vector<address_prefix> zone_set_notify_sources(const zone_set& set)
{
    std::vector<address_prefix> prefixes;
    for (const auto& [key, run] : set.zones)
        prefixes.insert(prefixes.end(), run->conf.notify_from.begin(), run->conf.notify_from.end());
    // Confs still waiting for a check to end count too, so a source they newly allow is accepted
    // without that delay. Null entries are removals and have no sources to give. The list may hold
    // duplicates.
    for (const auto& [key, conf] : set.pending)
        if (conf)
            prefixes.insert(prefixes.end(), conf->notify_from.begin(), conf->notify_from.end());
    return prefixes;
}
