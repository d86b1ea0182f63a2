// A check's steps, each child's end taking it to the next.
#include "check_runner.hpp"

#include "catalog_zones.hpp"
#include "events.hpp"
#include "notify_policy.hpp"
#include "schedule.hpp"

#include <algorithm>

namespace {

void finish(loop_state& s, zone_run& run)
{
    const int64_t now = now_ms();
    const std::string previous = run.record.last_result;
    const bool previous_ok = run.record.last_ok;
    check_finish(run, now, proc.random());
    // What the check held is let go: an idle zone holds none of it.
    run.soa.reset();
    run.confirm.reset();
    run.command = check_command{};
    ++s.figures.checks;
    // A check that finds what the last one found is not logged again.
    if (s.log_every_result || run.record.last_result != previous || run.record.last_ok != previous_ok ||
        !run.record.last_ok)
        log_zone(run.conf.zone, run.record.last_result);
    if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire))
        on_expiry(s, run, now);
    save_zone_if_changed(s, run, false);
    if (!zone_set_take_pending(s.set, run, s.options.state_dir))
        return;
    if (notify_take_again(run))
        run.record.next_check_ms = now;
    plan_wake(s, run);
    if (run.conf.catalog)
        catalog_after_check(s, run);
}

// The check's end, or first its consumers asked (the stage confirm, whose
// answers on_consumer_answers takes).
void confirm_or_finish(loop_state& s, zone_run& run)
{
    if (!check_wants_confirm(run)) {
        finish(s, run);
        return;
    }
    run.stage = zone_stage::confirm;
    run.confirm = std::make_unique<consumer_ask>();
    consumer_ask_start(*run.confirm, run.conf.consumers, run.conf.zone, proc.monotonic_ms());
    if (run.confirm->done) {
        check_run_after_confirm(s, run);
        return;
    }
    s.confirming.push_back(zone_key(run.conf.zone));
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

// zonepull has ended with `status` (or the daemon's own SOA check found
// nothing newer, as zonepull's "up to date" says it): the reload, in its
// turn at a control socket, or the end.
void after_transfer(loop_state& s, zone_run& run, int status, double seconds)
{
    const check_step step = check_after_transfer(run, status, seconds, s.base_env);
    if (step.run) {
        const std::string socket = run.conf.reload_control;
        if (step.control && !control_queue_enter(s.controls, socket, zone_key(run.conf.zone))) {
            run.stage = zone_stage::reload;  // waits for its turn at the socket
            return;
        }
        if (start_reload(s, run, step))
            return;
        if (step.control)
            check_run_pass_turn(s, socket);
    }
    confirm_or_finish(s, run);
}

// zonepull started for the check, with the command check_begin built.
void start_transfer(loop_state& s, zone_run& run)
{
    std::string error;
    child c;
    if (!child_start(c, child_kind::transfer, run.conf.zone, run.command.argv, run.command.env, &error)) {
        run.result = "zonepull could not be started: " + error;
        run.reason = "start_failed";
        run.served_right = false;
        finish(s, run);
        return;
    }
    s.children.push_back(std::move(c));
    run.stage = zone_stage::transfer;
    run.record.running = true;
    ++s.transfers_running;
    s.figures.peak_transfers = std::max<uint64_t>(s.figures.peak_transfers, s.transfers_running);
    // The file is not written for the start: status asks the loop, and what
    // the transfer brings is news at its end.
    s.metrics_dirty = true;
}

// zonepull now when the transfers allow; else the zone waits in the stage
// soa for its turn (check_run_transfer_turns).
void transfer_or_wait(loop_state& s, zone_run& run)
{
    if (s.transfers_running < s.options.max_transfers) {
        start_transfer(s, run);
        return;
    }
    run.stage = zone_stage::soa;
    run.transfer_turn = true;
    s.transfer_turns.push_back(zone_key(run.conf.zone));
}

// The daemon's own SOA check, when the zone allows it; false when not.
bool start_soa_check(loop_state& s, zone_run& run, const check_step& step)
{
    // The bound holds whatever the queue foresaw of the zone.
    if (s.checks_running >= s.options.max_checks || !check_may_ask_soa(s, run))
        return false;
    // The zone's key, read as for its NOTIFYs; a key file that cannot be
    // read is for zonepull to say.
    const notify_zone z = notify_zone_of(run);
    soa_plan plan;
    if ((z.keyed && z.key == nullptr) ||
        !check_soa_plan(run, step, z.key, s.options.checks_over_tcp ? soa_transport::tcp : soa_transport::udp,
                        &plan))
        return false;
    run.stage = zone_stage::soa;
    run.soa_started_ms = proc.monotonic_ms();
    ++s.checks_running;
    s.figures.peak_checks = std::max<uint64_t>(s.figures.peak_checks, s.checks_running);
    run.soa = std::make_unique<soa_check>();
    soa_check_start(*run.soa, std::move(plan), proc.monotonic_ms());
    if (run.soa->verdict != soa_verdict::pending) {
        check_run_after_soa(s, run);
        return true;
    }
    s.asking.push_back(zone_key(run.conf.zone));
    return true;
}

}  // namespace

bool check_may_ask_soa(const loop_state& s, const zone_run& run)
{
    const zone_record& r = run.record;
    // After a check that failed at the primaries (not at the reload) zonepull
    // checks alone until one succeeds: a primary that does not answer would
    // otherwise have each check wait out the daemon's patience before
    // zonepull's own time-out.
    const bool primaries_failed = !r.last_ok && r.last_check_ms != 0 && r.last_reason != "reload_failed";
    // A zone not checked yet (no state) may hold a copy its record does not know.
    const bool copy = r.has_copy ? r.disk_serial != 0
                                 : r.last_check_ms == 0 && proc.file_info(run.conf.zone_file).exists;
    if (s.options.max_checks == 0 || !run.conf.zonepull.empty() || !copy || run.force_transfer || primaries_failed)
        return false;
    for (const std::string& server : run.conf.servers) {
        proc_address address{};
        if (!proc.parse_address(server, &address))
            return false;
    }
    return !run.conf.servers.empty();
}

void check_run_begin(loop_state& s, zone_run& run)
{
    run.transfer_started_ms = proc.monotonic_ms();
    report_count_lateness(s.figures, double(now_ms() - run.due_ms) / 1000);
    const check_step step = check_begin(run, s.options.zonepull, s.base_env);
    if (!step.run) {
        finish(s, run);
        return;
    }
    run.command = step.command;
    if (start_soa_check(s, run, step))
        return;
    transfer_or_wait(s, run);
}

void check_run_after_soa(loop_state& s, zone_run& run)
{
    --s.checks_running;
    ++s.figures.soa_checks;
    const soa_verdict verdict = run.soa->verdict;
    run.soa.reset();  // its socket is closed: nothing of it is read again
    if (verdict != soa_verdict::not_newer) {
        transfer_or_wait(s, run);
        return;
    }
    ++s.figures.soa_up_to_date;
    // What zonepull's run would have ended with: up to date, no result line.
    after_transfer(s, run, RESULT_UPTODATE, double(proc.monotonic_ms() - run.soa_started_ms) / 1000);
}

void check_run_transfer_turns(loop_state& s)
{
    while (s.transfers_running < s.options.max_transfers && !s.transfer_turns.empty()) {
        const std::string key = s.transfer_turns.front();
        s.transfer_turns.pop_front();
        zone_run* run = zone_set_find(s.set, key);
        if (run == nullptr || run->stage != zone_stage::soa || !run->transfer_turn)
            continue;
        run->transfer_turn = false;
        start_transfer(s, *run);
    }
}

void check_run_after_child(loop_state& s, zone_run& run, child& c)
{
    if (c.kind == child_kind::transfer) {
        --s.transfers_running;
        run.result_line = std::move(c.result);
        after_transfer(s, run, child_status(c), double(proc.monotonic_ms() - c.started_ms) / 1000);
        return;
    }
    check_after_reload(run, child_status(c), "", c.lines);
    confirm_or_finish(s, run);
}

void check_run_after_confirm(loop_state& s, zone_run& run)
{
    check_after_confirm(run);
    finish(s, run);
}

void check_run_pass_turn(loop_state& s, const std::string& socket)
{
    for (std::string key = control_queue_leave(s.controls, socket); !key.empty();
         key = control_queue_leave(s.controls, socket)) {
        auto it = s.set.zones.find(key);
        if (it == s.set.zones.end() || it->second->stage != zone_stage::reload)
            continue;
        check_step step;
        step.run = step.control = true;
        if (start_reload(s, *it->second, step))
            return;
        finish(s, *it->second);
    }
}
