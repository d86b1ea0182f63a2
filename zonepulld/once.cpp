// --once: one check of one zone now, its end told in the exit status that
// the zonepull@ service expects.
#include "daemon.hpp"

#include "check.hpp"
#include "children.hpp"
#include "conf.hpp"
#include "loop_state.hpp"
#include "run/result.hpp"
#include "schedule.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
