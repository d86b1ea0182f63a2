// The zones zonepulld runs, by zone_key: each one's conf, record, check and
// NOTIFY state in one value that goes when the zone goes, and the confs
// read on SIGHUP that wait for a busy zone's check to end.
#pragma once

#include "check.hpp"
#include "conf.hpp"
#include "state_file.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct zone_set {
    std::map<std::string, std::unique_ptr<zone_run>> zones;  // by zone_key
    // A conf changed or removed while its zone was being checked, taken
    // when the check ends (null: removed).
    std::map<std::string, std::unique_ptr<zone_conf>> pending;
    // The clocks file read at start, by zone_key, for the zones added then.
    std::map<std::string, zone_clocks> saved_clocks;
};

zone_run* zone_set_find(zone_set& set, const std::string& zone);

// After the set added a zone (`added`), or changed the conf of an idle one:
// what the loop does then (the record saved, the next event planned).
using zone_set_changed = std::function<void(zone_run& run, bool added)>;

// Adds the zone of `conf` at `now`. Its record is read back from its state
// file when that names this zone, with the newer clocks of saved_clocks;
// the timers that ran before a restart are kept, checks already due spread,
// a zone without a copy asked at once (only MAX_TRANSFERS holds it back).
zone_run& zone_set_add(zone_set& set, zone_conf conf, const std::string& state_dir, int64_t now,
                       const zone_set_changed& changed);

// Takes the confs read: zones added, changed and removed, each said (but
// the additions of the `first` reading); the others untouched. A busy
// zone's change waits for the end of its check.
void zone_set_update(zone_set& set, std::vector<zone_conf> confs, bool first, const std::string& state_dir,
                     int64_t now, const zone_set_changed& changed);

// At the end of `run`'s check: the conf that waited for it is taken. False
// when it was a removal: the zone and its state file are gone, `run` too.
bool zone_set_take_pending(zone_set& set, zone_run& run, const std::string& state_dir);

// The addresses the confs allow to notify, those waiting too.
std::vector<address_prefix> zone_set_notify_sources(const zone_set& set);
