// The catalogs' members in the zone set.
#include "catalog_zones.hpp"

#include "catalog_state.hpp"
#include "check.hpp"
#include "events.hpp"
#include "platform/process.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Builds the daemon's zone set from the conf's own zones and the members its catalogs list, and
// carries out what a change of members calls for. catalog_compose is the centre: it picks one
// catalog per zone, hands the confs to zone_set_update, then compares the memberships copied
// beforehand with the new ones to reset, add or remove. catalog_after_check calls it once a
// catalog's new copy has been read. Add and remove commands pass through the queue
// s.member_commands, which start_member_commands drains and catalog_command_ended keeps moving.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The stages in which a check is under way and still works on run.record, so the record must not
// be replaced. The queued stage is not among them; reset_member tests for it separately.
bool busy(const zone_run& run)
{
    return run.stage == zone_stage::transfer || run.stage == zone_stage::reload || run.stage == zone_stage::confirm;
}

// A catalog's member, chosen for its zone.
struct chosen_member {
    std::string catalog_key;
    // Points into s.hand_confs, whose elements must stay in place until catalog_compose has made
    // the member confs from them.
    const zone_conf* catalog = nullptr;
    // Points into the accepted members of a catalog_run; accepting that catalog anew would leave
    // it dangling.
    const catalog_member* member = nullptr;
};

// What a member was before the set is made again.
struct former_member {
    zone_membership member;
    // Zone, file and environment are filled in just for a member that is no longer chosen; for one
    // that stays, `member` alone is set.
    std::string zone;
    std::string zone_file;
    std::vector<std::string> env;
};

// Remembers the zone's key, a line break and the text, so the same words are logged once and a
// changed text is logged again. The key has to stay in front: catalog_compose cuts it back out at
// the first line break to forget zones that are gone.
void say_once(loop_state& s, const std::string& zone, const std::string& text)
{
    if (s.member_conflicts_said.insert(zone_key(zone) + "\n" + text).second)
        log_zone(zone, text);
}

// The refusals of a reading, each said once until it is gone.
void say_refusals(loop_state& s, const std::string& catalog, const catalog_accepted& accepted)
{
    for (const catalog_refusal& r : accepted.refused)
        if (s.member_conflicts_said.insert(zone_key(catalog) + "\n" + r.zone + "\n" + r.id + "\n" + r.reason).second)
            log_daemon(catalog_refusal_line(catalog, r));
}

void start_member_commands(loop_state& s)
{
    // A max_transfers of 0 counts as 1 here; with a limit of 0 the loop would start nothing and
    // the queue would never empty.
    const uint32_t most = std::max<uint32_t>(s.options.max_transfers, 1);
    while (s.member_commands_running < most && !s.member_commands.empty()) {
        member_command command = std::move(s.member_commands.front());
        s.member_commands.pop_front();
        std::string error;
        child c;
        if (child_start(c, command.kind, command.zone, command.argv, command.env, &error)) {
            s.children.push_back(std::move(c));
            // A slot is taken by a command that did start, and catalog_command_ended gives it
            // back. One that fails to start takes none, and the loop goes on to the next in the
            // queue.
            ++s.member_commands_running;
            continue;
        }
        log_zone(command.zone, std::string(child_command_name(command.kind)) + " could not be started: " + error);
        // A command that did not start has no end to report, so the member is released here and
        // its check made due at once. Otherwise it would go on waiting for its add command.
        if (command.kind == child_kind::member_add)
            if (zone_run* run = zone_set_find(s.set, command.zone); run != nullptr && run->waiting_add) {
                run->waiting_add = false;
                run->record.next_check_ms = now_ms();
                plan_wake(s, *run);
            }
    }
}

void queue_command(loop_state& s, child_kind kind, const std::string& zone, std::vector<std::string> argv,
                   std::vector<std::string> env)
{
    s.member_commands.push_back({kind, zone, std::move(argv), std::move(env)});
}

// A catalog seen for the first time: the members it gave before a restart.
void take_saved(loop_state& s, catalog_run& run, const zone_conf& catalog)
{
    catalog_saved saved;
    // Without a saved set the run stays as it is, and the members come with the catalog's first
    // good check.
    if (!catalog_saved_read(s.options.state_dir, catalog.zone, &saved))
        return;
    // Held together with its serial, the saved set spares a second reading: saved at serial 40, a
    // check that finds 40 on disk changes nothing, while 41 is read.
    run.held = true;
    run.serial = saved.serial;
    run.entries = std::move(saved.members);
    run.broken = std::move(saved.broken);
}

// Each zone's candidates, in catalog order; the one that keeps it: the
// catalog that holds it now, unless that one hands it (coo) to another
// candidate; else the first.
std::map<std::string, chosen_member> choose_members(loop_state& s, const std::map<std::string, const zone_conf*>& hand,
                                                    const std::map<std::string, const zone_conf*>& catalogs)
{
    std::map<std::string, std::vector<chosen_member>> candidates;
    for (auto& [key, run] : s.catalogs) {
        // at() throws for a catalog that no conf names, so catalog_compose has to erase such
        // entries from s.catalogs before it calls this.
        const zone_conf* catalog = catalogs.at(key);
        for (const catalog_member& m : run.accepted.members)
            candidates[zone_key(m.entry.zone)].push_back({key, catalog, &m});
    }
    std::map<std::string, chosen_member> chosen;
    for (auto& [zone, list] : candidates) {
        const std::string& name = list.front().member->entry.zone;
        // A zone with a conf of its own is left out of the chosen ones, however many catalogs list
        // it.
        if (auto conf = hand.find(zone); conf != hand.end()) {
            say_once(s, name, "in the catalog " + list.front().catalog->zone + " and in the conf " +
                                  conf->second->source + ": the conf is taken");
            continue;
        }
        // The owner is read from the running set, so the choice has to be made before
        // zone_set_update and before the new memberships are written.
        const zone_run* run = zone_set_find(s.set, zone);
        const std::string owner = run == nullptr ? "" : zone_key(run->member.catalog);
        auto pick = std::find_if(list.begin(), list.end(), [&](const chosen_member& c) { return c.catalog_key == owner; });
        // Say catalog A holds the zone and B lists it too. B gets it once A's entry names B in its
        // coo; a coo naming C, which does not list the zone, finds no candidate and A keeps it.
        if (pick != list.end() && !pick->member->entry.coo.empty()) {
            const std::string to = zone_key(pick->member->entry.coo);
            auto next = std::find_if(list.begin(), list.end(), [&](const chosen_member& c) { return c.catalog_key == to; });
            if (next != list.end())
                pick = next;
        }
        // Reached by a zone that is new, or whose former catalog no longer lists it.
        if (pick == list.end())
            pick = list.begin();
        for (const chosen_member& other : list)
            if (other.catalog_key != pick->catalog_key)
                say_once(s, name, "in the catalogs " + pick->catalog->zone + " and " + other.catalog->zone +
                                      " without a change of ownership: " + pick->catalog->zone + " keeps it");
        chosen.emplace(zone, *pick);
    }
    return chosen;
}

// RFC 9432 §5.4: a new ID is a new zone; what was known of the old one goes.
void reset_member(loop_state& s, zone_run& run, const std::string& old_id)
{
    log_zone(run.conf.zone, "its ID in the catalog " + run.member.catalog + " changed from " + old_id + " to " +
                                run.member.id + ": its state is dropped and the zone transferred again");
    // Set before the stage is looked at. check_begin clears the flag as it uses it, so when a
    // check is already running the value set here lasts until the next one.
    run.force_transfer = true;
    // A running check writes its outcome into the record, so a fresh record put in now would be
    // filled with the old zone's results. Another check is asked for instead, tied to no known
    // serial.
    if (busy(run) || run.stage == zone_stage::queued) {
        run.notify.again = true;
        run.notify.again_serial_known = false;
        return;
    }
    // The old serials, timers and counters go with the old record. So do its catalog and group,
    // which catalog_compose fills in again after this call.
    zone_record fresh;
    fresh.zone = run.conf.zone;
    fresh.next_check_ms = now_ms();
    run.record = std::move(fresh);
    save_zone(s, run, true);
    // A member still waiting for its add command gets its wake when that command ends.
    if (!run.waiting_add)
        plan_wake(s, run);
}

// Works from the copy taken before the update, as the zone's run may be gone by now. The command
// is merely queued here and starts at the end of catalog_compose, whereas the file is deleted at
// once.
void remove_member(loop_state& s, const former_member& gone)
{
    if (!gone.member.remove_command.empty())
        queue_command(s, child_kind::member_remove, gone.zone, gone.member.remove_command, gone.env);
    if (!gone.member.remove_deletes_file)
        return;
    if (proc.remove_file(gone.zone_file))
        log_zone(gone.zone, "its file " + gone.zone_file + " is deleted (MEMBER_REMOVE=delete)");
    else if (errno != ENOENT)
        log_zone(gone.zone, "cannot delete its file " + gone.zone_file + ": " + std::strerror(errno));
}

}  // namespace

// Starts from a copy of the catalog's conf, so a field not overridden below is inherited. A new
// field of zone_conf that concerns the catalog alone has to be cleared here.
zone_conf catalog_member_conf(const zone_conf& catalog, const catalog_member& member)
{
    zone_conf c = catalog;
    c.catalog = false;
    c.catalog_keys = {};
    c.source = "catalog " + catalog.zone;
    c.zone = member.entry.zone;
    c.zone_file = member.zone_file;
    // Without servers of its own, or with the same list as the catalog, the member keeps the
    // inherited servers and notify_from unchanged.
    if (!member.keys.servers.empty() && member.keys.servers != catalog.servers) {
        c.servers = member.keys.servers;
        // Its own primaries may notify it, beside the catalog's sources.
        for (const std::string& server : c.servers) {
            address_prefix prefix{};
            if (address_prefix_parse(server, &prefix) && prefix.bits == (prefix.address.family == 4 ? 32 : 128))
                c.notify_from.push_back(prefix);
        }
    }
    // The substitution uses the member's zone and file, so both must have been set above.
    c.reload_command = catalog_substitute(member.keys.reload_command, c.zone, c.zone_file);
    c.reload_control_kind = member.keys.reload_control_kind;
    c.reload_control = member.keys.reload_control;
    // The catalog's expiry and consumers are the catalog's own.
    c.expire_command.clear();
    c.consumers.clear();
    // ETC left to its default goes with the member's file.
    if (catalog.etc == directory_of(catalog.zone_file))
        c.etc = directory_of(c.zone_file);
    return c;
}

// Expects s.hand_confs to be filled. When no conf is a catalog the vector is empty afterwards, and
// the caller must fill it again before another call, or the confs' zones would be missing from the
// next set.
void catalog_compose(loop_state& s, bool first)
{
    std::map<std::string, const zone_conf*> hand, catalogs;
    for (const zone_conf& conf : s.hand_confs) {
        hand.emplace(zone_key(conf.zone), &conf);
        if (conf.catalog)
            catalogs.emplace(zone_key(conf.zone), &conf);
    }
    // Catalogs that no conf names any more go first; their members then find no candidate there
    // and, unless something else claims them, are removed below.
    for (auto it = s.catalogs.begin(); it != s.catalogs.end();)
        it = catalogs.contains(it->first) ? std::next(it) : s.catalogs.erase(it);
    for (auto& [key, conf] : catalogs) {
        auto [it, added] = s.catalogs.try_emplace(key);
        // The saved set is read for a newly added catalog alone; for a known one it could
        // overwrite entries that were read since.
        if (added) {
            if (const std::string note = catalog_start_note(conf->zone, *conf->catalog_keys); !note.empty())
                log_daemon(note);
            take_saved(s, it->second, *conf);
        }
        // Acceptance is worked out again from the stored entries at each composition, so changed
        // member keys in the conf take effect without another reading of the catalog's file.
        catalog_reading reading;
        reading.ok = true;
        reading.entries = it->second.entries;
        reading.broken = it->second.broken;
        it->second.accepted = catalog_accept(conf->zone, *conf->catalog_keys, reading);
        say_refusals(s, conf->zone, it->second.accepted);
        if (added && it->second.held)
            log_zone(conf->zone, "catalog: " + std::to_string(it->second.accepted.members.size()) +
                                     " member(s) from serial " + std::to_string(it->second.serial) + ", as last read");
    }
    const std::map<std::string, chosen_member> chosen = choose_members(s, hand, catalogs);

    // What a member that goes needs once its zone is gone: its commands'
    // environment made only for those.
    std::map<std::string, former_member> former;
    std::set<std::string> present;
    // Has to run before zone_set_update, which may drop these runs. `present` takes in the confs'
    // own zones as well as members, and later decides whether an add command is due.
    for (const auto& [key, run] : s.set.zones) {
        present.insert(key);
        if (run->member.catalog.empty())
            continue;
        former_member& was = former[key];
        was.member = run->member;
        if (chosen.contains(key))
            continue;
        was.zone = run->conf.zone;
        was.zone_file = run->conf.zone_file;
        was.env = check_environment(run->conf, s.base_env);
    }
    // The confs are kept for the next composition only when a catalog can
    // call for one (its reading); without catalogs they go to the zone set
    // whole, not copied: a second copy of ten thousand confs is a third of
    // the daemon's memory. `hand` and `catalogs` are only looked up by key
    // from here on.
    std::vector<zone_conf> wanted;
    if (catalogs.empty()) {
        wanted = std::move(s.hand_confs);
        s.hand_confs.clear();
    } else {
        wanted = s.hand_confs;
    }
    wanted.reserve(wanted.size() + chosen.size());
    for (const auto& [key, c] : chosen)
        wanted.push_back(catalog_member_conf(*c.catalog, *c.member));
    zone_set_update(s.set, std::move(wanted), first, s.options.state_dir, now_ms(), [&](zone_run& run, bool) {
        // Its file comes with its first check's end; meanwhile the clocks.
        s.clocks_dirty = true;
        plan_wake(s, run);
    });

    for (const auto& [key, c] : chosen) {
        zone_run* run = zone_set_find(s.set, key);
        if (run == nullptr)
            continue;
        const catalog_member& m = *c.member;
        zone_membership now{c.catalog->zone, m.entry.id, m.entry.group,
                            catalog_substitute(m.keys.remove_command, run->conf.zone, m.zone_file),
                            m.keys.remove_deletes_file};
        auto was = former.find(key);
        // A zone that stays in its catalog while its ID goes from a1 to b2 is reset. One that
        // changes catalogs keeps its state, even if the ID differs too.
        const bool moved = was != former.end() && zone_key(was->second.member.catalog) != c.catalog_key;
        const bool new_id = was != former.end() && !moved && was->second.member.id != m.entry.id;
        if (moved)
            log_zone(run->conf.zone, "moves from the catalog " + was->second.member.catalog + " to " + c.catalog->zone);
        // Comes before reset_member, which takes the new ID and the catalog's name from
        // run->member for its log line.
        run->member = std::move(now);
        if (new_id)
            reset_member(s, *run, was->second.member.id);
        if (run->record.catalog != run->member.catalog || run->record.group != run->member.group) {
            run->record.catalog = run->member.catalog;
            run->record.group = run->member.group;
            save_zone(s, *run, false);
        }
        // Zones already in the set get no add command, so neither a move between catalogs nor a
        // conf's zone turned member runs one.
        if (first || present.contains(key) || m.keys.add_command.empty())
            continue;
        run->waiting_add = true;
        queue_command(s, child_kind::member_add, run->conf.zone,
                      catalog_substitute(m.keys.add_command, run->conf.zone, m.zone_file),
                      check_environment(run->conf, s.base_env));
    }
    for (const auto& [key, gone] : former) {
        if (chosen.contains(key))
            continue;
        // The zone lives on under its own conf and may still use the file, so neither the remove
        // command nor the deletion applies.
        if (zone_run* run = zone_set_find(s.set, key); run != nullptr && hand.contains(key)) {
            run->member = {};  // a conf of its own took it
            run->record.catalog.clear();
            run->record.group.clear();
            save_zone(s, *run, false);
            continue;
        }
        remove_member(s, gone);
    }
    // Forgets what was said of names that are no longer a chosen member, a conf's zone or a
    // catalog, so a conflict is logged again should the name come back.
    for (auto it = s.member_conflicts_said.begin(); it != s.member_conflicts_said.end();) {
        const std::string key = it->substr(0, it->find('\n'));
        it = chosen.contains(key) || hand.contains(key) || s.catalogs.contains(key)
                 ? std::next(it)
                 : s.member_conflicts_said.erase(it);
    }
    start_member_commands(s);
    allow_notify_sources(s);
    s.metrics_dirty = true;
}

void catalog_after_check(loop_state& s, zone_run& catalog)
{
    const std::string key = zone_key(catalog.conf.zone);
    auto it = s.catalogs.find(key);
    if (it == s.catalogs.end() || !catalog.record.last_ok || !catalog.record.has_copy)
        return;
    catalog_run& run = it->second;
    const uint32_t serial = catalog.record.disk_serial;
    // With serial 7 held and 8 unreadable, 8 is noted as failed and not read or logged again at
    // later checks; the members of 7 stay until, say, 9 arrives.
    if ((run.held && run.serial == serial) || run.failed_serial == serial)
        return;
    catalog_reading reading = catalog_read_file(catalog.conf.zone_file, catalog.conf.zone);
    if (!reading.ok) {
        run.failed_serial = serial;
        log_zone(catalog.conf.zone, "catalog serial " + std::to_string(serial) + " not taken: " + reading.error +
                                        "; its " + std::to_string(run.accepted.members.size()) +
                                        " member(s) stay as they were");
        return;
    }
    run.held = true;
    run.serial = serial;
    run.failed_serial = 0;
    run.entries = std::move(reading.entries);
    run.broken = std::move(reading.broken);
    // Reads the entries just stored in the run, so they must be set first. The saving comes after
    // it because the refusals written out are the ones it works out.
    catalog_compose(s, false);
    catalog_saved saved{catalog.conf.zone, serial, run.entries, run.broken, s.catalogs[key].accepted.refused};
    if (!catalog_saved_write(s.options.state_dir, saved))
        log_zone(catalog.conf.zone, "cannot write its member set " +
                                        catalog_saved_path(s.options.state_dir, catalog.conf.zone) + ": " +
                                        std::strerror(errno));
    log_zone(catalog.conf.zone, "catalog serial " + std::to_string(serial) + ": " +
                                    std::to_string(s.catalogs[key].accepted.members.size()) + " member(s), " +
                                    std::to_string(s.catalogs[key].accepted.refused.size()) + " refused");
}

void catalog_command_ended(loop_state& s, const child& c)
{
    --s.member_commands_running;
    if (const int status = child_status(c); status != 0)
        log_zone(c.zone, std::string(child_command_name(c.kind)) + " failed" +
                             (status < 0 ? std::string(" (killed)") : " (status " + std::to_string(status) + ")"));
    // An add command that failed releases its member too, so the zone is still checked.
    if (c.kind == child_kind::member_add)
        if (zone_run* run = zone_set_find(s.set, c.zone); run != nullptr && run->waiting_add) {
            run->waiting_add = false;
            if (run->stage == zone_stage::idle) {
                // A later check is brought forward and an overdue one keeps its time: with now at
                // 5000, 9000 becomes 5000 and 3000 stays.
                run->record.next_check_ms = std::min(run->record.next_check_ms, now_ms());
                plan_wake(s, *run);
            }
        }
    // The slot given back above lets the next queued command start.
    start_member_commands(s);
}
