// The control socket's requests, as the loop takes them.
#include "control_requests.hpp"

#include "events.hpp"

namespace {

// `check ZONE` and `retransfer ZONE`: an idle zone's check made due now,
// as at its refresh; a queued one left in its turn; a check under way
// followed by one more.
std::string ask_check(loop_state& s, const std::string& zone, bool force)
{
    zone_run* run = zone_set_find(s.set, zone);
    if (run == nullptr)
        return "error no zone " + zone + " runs here\n";
    const std::string what = force ? "transfer" : "check";
    // Set before the stage is looked at, so a queued or running zone carries the flag too. A later
    // plain check leaves it set.
    if (force)
        run->force_transfer = true;
    log_zone(run->conf.zone, what + " asked on the control socket");
    if (run->stage == zone_stage::queued)
        return "ok " + run->conf.zone + ": the " + what + " is queued\n";
    // What remains here is transferring, reloading or confirming. The run in progress is not
    // disturbed: it only gets a note for one more check, and with no serial, since a control
    // request names none.
    if (run->stage != zone_stage::idle) {
        run->notify.again = true;
        run->notify.again_serial_known = false;
        return "ok " + run->conf.zone + ": a check is under way; the " + what + " follows it\n";
    }
    // Nothing is checked here: the zone becomes due now, and the loop's next pass takes it up in
    // on_check_due. The record changes first because the save and the wake both work from the run.
    run->record.next_check_ms = now_ms();
    save_zone(s, *run, false);
    plan_wake(s, *run);
    return "ok " + run->conf.zone + ": the " + what + " starts now\n";
}

// A zone that does not run here still gives an "ok" line, as the daemon's own figures are valid
// without it.
std::string daemon_status(loop_state& s, const std::string& zone)
{
    std::string text = "ok zonepulld runs (pid " + std::to_string(proc.self_pid()) + "): " +
                       std::to_string(s.set.zones.size()) + " zone(s), " + std::to_string(s.transfers_running) +
                       " transfer(s) running, " + std::to_string(s.queue.size()) + " check(s) queued";
    if (zone.empty())
        return text + "\n";
    const zone_run* run = zone_set_find(s.set, zone);
    if (run == nullptr)
        return text + "; no zone " + zone + " runs here\n";
    // Indexed by the number of the stage, so the names must keep the order of zone_stage, and a
    // new stage needs its name here or the index runs past the end.
    static constexpr const char* STAGES[] = {"idle", "queued", "transferring", "reloading", "confirming"};
    return text + "; " + run->conf.zone + " " + STAGES[size_t(run->stage)] + "\n";
}

}  // namespace

std::string control_answer(loop_state& s, const std::string& request)
{
    // Splits at the first blank: "check example.org" gives blank 5, verb "check", zone
    // "example.org". Without a blank the whole request is the verb and the zone is empty, so a
    // bare "check" ends at the error below, as does "reload" with an argument.
    const size_t blank = request.find(' ');
    const std::string verb = request.substr(0, blank);
    const std::string zone = blank == std::string::npos ? "" : request.substr(blank + 1);
    if ((verb == "check" || verb == "retransfer") && !zone.empty())
        return ask_check(s, zone, verb == "retransfer");
    if (verb == "reload" && zone.empty()) {
        log_daemon("reading the confs again, as asked on the control socket");
        reload_confs(s);
        return "ok the confs are read again: " + std::to_string(s.set.zones.size()) + " zone(s), " +
               std::to_string(s.figures.refused_confs) + " conf(s) refused\n";
    }
    if (verb == "status")
        return daemon_status(s, zone);
    return "error not a request: " + request + "\n";
}

