// The status command.
#include "status.hpp"

#include "catalog_state.hpp"
#include "conf.hpp"
#include "platform/printable.hpp"
#include "platform/process.hpp"
#include "report.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cstdio>

namespace {

// A copy that has not become live through one retry interval: the retry
// did not mend it.
bool status_not_live(const zone_record& r, int64_t now)
{
    // `retry` is in seconds and the clocks in milliseconds: with a retry of 600, a copy not live
    // since 1,000,000 counts from 1,600,000 on. The cast comes before the multiplication, which
    // could overflow in 32 bits.
    return r.not_live_since_ms != 0 && now - r.not_live_since_ms >= int64_t(r.retry) * 1000;
}

// "catalog NAME: serial S, N member(s), M refused", and with `refusals`
// a line for each member refused.
bool print_catalogs(const std::string& state_dir, const std::string& catalog, bool refusals)
{
    bool shown = false;
    for (const catalog_saved& saved : catalog_saved_read_all(state_dir)) {
        // An empty name selects every catalog.
        if (!catalog.empty() && zone_key(saved.catalog) != zone_key(catalog))
            continue;
        // A member counts as taken when no refusal carries both its zone and its id. Matching the
        // zone alone would also drop a member that shares the zone name with a refused one under
        // another id.
        const size_t taken = std::count_if(saved.members.begin(), saved.members.end(), [&](const catalog_entry& e) {
            return std::none_of(saved.refused.begin(), saved.refused.end(),
                                [&](const catalog_refusal& r) { return r.zone == e.zone && r.id == e.id; });
        });
        std::printf("%s\n", printable("catalog " + saved.catalog + ": serial " + std::to_string(saved.serial) + ", " +
                                      std::to_string(taken) + " member(s), " + std::to_string(saved.refused.size()) +
                                      " refused")
                                .c_str());
        if (refusals)
            for (const catalog_refusal& r : saved.refused)
                std::printf("refused member: %s\n",
                            printable(r.zone + " (id " + r.id + "): " + r.reason).c_str());
        shown = true;
    }
    // Tells the caller whether a catalog matched, which decides between a normal exit status and
    // "nothing to show".
    return shown;
}

}  // namespace

int status_command(const std::string& state_dir, const std::string& zone, const std::string& catalog)
{
    std::vector<std::string> all_problems, problems;
    // Read before anything is printed; a state that cannot be read does not stop the rest from
    // being shown, it only settles the exit status at the end.
    const std::vector<zone_record> records = state_read_all(state_dir, &all_problems);
    // With a zone, only what keeps that zone's state from being read.
    for (const std::string& problem : all_problems)
        if (zone.empty() || problem.starts_with(state_folder_path(state_dir) + ": ") ||
            problem.starts_with(state_path(state_dir, zone) + ": "))
            problems.push_back(problem);
    for (const std::string& problem : problems)
        std::fprintf(stderr, "zonepulld: cannot read %s\n", printable(problem).c_str());
    const std::vector<std::string> refused = state_read_refused(state_dir);
    // Taken once, so that all zones are judged against the same moment.
    const int64_t now = proc.wall_ms();
    bool shown = false;
    bool alarm = false;
    for (const zone_record& record : records) {
        if (!zone.empty() && zone_key(record.zone) != zone_key(zone))
            continue;
        if (!catalog.empty() && zone_key(record.catalog) != zone_key(catalog))
            continue;
        std::printf("%s\n", report_status_line(record, now).c_str());
        shown = true;
        // One zone in trouble is enough, and later healthy ones do not clear it. A zone that is
        // merely retrying raises no alarm by its phase; it does so if its copy has stayed not live
        // for a retry interval.
        alarm = alarm || zone_record_phase(record) == zone_phase::expired || status_not_live(record, now);
    }
    // print_catalogs stands on the left of || because it prints: the other way round it would be
    // skipped once a zone had been shown. Refused members are listed only when a catalog was
    // named.
    if (zone.empty())
        shown = print_catalogs(state_dir, catalog, !catalog.empty()) || shown;
    for (const std::string& line : refused) {
        if (!catalog.empty())
            break;
        // A refused conf is kept as a line of text with no zone field, so the zone is looked for
        // inside the text, spelled as the user typed it.
        if (!zone.empty() && line.find(zone) == std::string::npos)
            continue;
        std::printf("refused: %s\n", printable(line).c_str());
        shown = true;
        alarm = true;
    }
    // Comes before the other results, since with a state unread neither "nothing here" nor "all
    // well" could be vouched for. It also outranks an alarm already found.
    if (!problems.empty())
        return STATUS_UNREADABLE;
    if (!shown) {
        std::fprintf(stderr, "zonepulld: %s\n",
                     printable(!catalog.empty() ? "no catalog " + catalog + " in " + state_dir + "/zonepulld"
                               : zone.empty()   ? "no zone in " + state_dir + "/zonepulld"
                                                : "no state of zone " + zone + " in " + state_dir + "/zonepulld")
                         .c_str());
        return STATUS_NOTHING;
    }
    return alarm ? STATUS_ALARM : STATUS_ALL_WELL;
}
