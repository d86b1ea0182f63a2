// A check's steps, each child's end taking it to the next.
#include "check_runner.hpp"

#include "catalog_zones.hpp"
#include "events.hpp"
#include "notify_policy.hpp"
#include "schedule.hpp"

#include <algorithm>
#include <tuple>

namespace {

// What a crash must not lose: a check that found only what the last one
// found need not reach the disk before the next (its file is still
// replaced in one rename); syncing every such check was most of the
// daemon's cost with thousands of zones.
auto lasting_fields(const zone_record& r)
{
    return std::make_tuple(r.has_copy, r.disk_serial, r.live_known, r.live_serial, r.last_ok, r.last_reason,
                           r.expired, r.refresh, r.retry, r.expire);
}

void finish(loop_state& s, zone_run& run)
{
    const int64_t now = now_ms();
    const std::string previous = run.record.last_result;
    const bool previous_ok = run.record.last_ok;
    const auto before = lasting_fields(run.record);
    check_finish(run, now, proc.random());
    ++s.figures.checks;
    // A check that finds what the last one found is not logged again.
    if (s.log_every_result || run.record.last_result != previous || run.record.last_ok != previous_ok ||
        !run.record.last_ok)
        log_zone(run.conf.zone, run.record.last_result);
    if (!run.record.expired && schedule_expired(now, run.record.last_success_ms, run.record.expire))
        on_expiry(s, run, now);
    save_zone(s, run, lasting_fields(run.record) != before);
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
    consumer_ask_start(run.confirm, run.conf.consumers, run.conf.zone, proc.monotonic_ms());
    if (run.confirm.done) {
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

// zonepull has ended: the reload, in its turn at a control socket, or the end.
void after_transfer(loop_state& s, zone_run& run, child& c)
{
    --s.transfers_running;
    run.result_line = std::move(c.result);
    const double seconds = double(proc.monotonic_ms() - c.started_ms) / 1000;
    const check_step step = check_after_transfer(run, child_status(c), seconds, s.base_env);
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

}  // namespace

void check_run_begin(loop_state& s, zone_run& run)
{
    run.transfer_started_ms = proc.monotonic_ms();
    report_count_lateness(s.figures, double(now_ms() - run.due_ms) / 1000);
    const check_step step = check_begin(run, s.options.zonepull, s.base_env);
    if (!step.run) {
        finish(s, run);
        return;
    }
    std::string error;
    child c;
    if (!child_start(c, child_kind::transfer, run.conf.zone, step.command.argv, step.command.env, &error)) {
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
    save_zone(s, run, false);
}

void check_run_after_child(loop_state& s, zone_run& run, child& c)
{
    if (c.kind == child_kind::transfer) {
        after_transfer(s, run, c);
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
