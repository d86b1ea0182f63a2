// --once: one check of one zone now, by the check runner the loop uses,
// its end told in the exit status that the zonepull@ service expects.
#include "daemon.hpp"

#include "check_runner.hpp"
#include "conf.hpp"
#include "events.hpp"
#include "run/result.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The longest wait for a child's output or a signal.
constexpr int64_t ONCE_WAIT_MS = 1000;

// The conf that names `zone`; null, said, when none does.
const zone_conf* conf_naming(const conf_set& set, const daemon_options& options, const std::string& zone)
{
    auto found = std::find_if(set.zones.begin(), set.zones.end(),
                              [&](const zone_conf& c) { return zone_key(c.zone) == zone_key(zone); });
    if (found != set.zones.end())
        return &*found;
    const std::string own = options.conf_dir + "/" + zone + ".conf";
    for (const conf_error& error : set.refused)
        if (error.source == own || zone_key(error.zone) == zone_key(zone))
            log_daemon(conf_error_text(error));
    log_zone(zone, "no usable conf in " + options.conf_dir + " names this zone");
    return nullptr;
}

int once_status(const zone_run& run)
{
    if (run.served_right)
        return DAEMON_OK;
    if (run.reason == "reload_failed")
        return ONCE_RELOAD_FAILED;
    return run.transfer_status == RESULT_LAST_SERVER_FAILED ? ONCE_LAST_SERVER_FAILED : ONCE_FAILED;
}

}  // namespace

int daemon_once(const daemon_options& options, const std::string& zone)
{
    const conf_set set = conf_load_directory(options.conf_dir);
    if (!set.listed) {
        log_daemon((set.dir_refused ? "the conf directory is refused: " : "cannot read the conf directory ") +
                   set.list_error);
        return DAEMON_CONF_ERROR;
    }
    const zone_conf* conf = conf_naming(set, options, zone);
    if (conf == nullptr)
        return DAEMON_CONF_ERROR;
    if (!prepare_state_dir(options))
        return ONCE_FAILED;
    const int signal_fd = open_signal_fd();
    if (signal_fd < 0)
        return ONCE_FAILED;
    auto s = std::make_unique<loop_state>();
    s->options = options;
    s->base_env = proc.environment();
    s->log_every_result = true;
    s->clocks_in_zone_files = true;
    const int64_t now = now_ms();
    s->set.saved_clocks = state_read_clocks(options.state_dir);
    zone_run& run = zone_set_add(s->set, *conf, options.state_dir, now, [&](zone_run& added, bool) {
        save_zone(*s, added, false);
    });
    run.stage = zone_stage::queued;
    run.due_ms = now;
    check_run_begin(*s, run);
    // Until the check has ended and every child it started (an expire
    // command among them) with it.
    while (run.stage != zone_stage::idle || !s->children.empty()) {
        const loop_events events = wait_for_events(*s, signal_fd, ONCE_WAIT_MS);
        if (events.failed)
            log_daemon(std::string("poll failed: ") + std::strerror(errno));
        if (events.failed || (events.signals & PROC_SIG_TERMINATE)) {
            on_stop(*s, signal_fd);
            return ONCE_FAILED;
        }
        on_children(*s, events);
        on_consumer_answers(*s, events);
        on_soa_answers(*s, events);
    }
    s->clocks_dirty = true;
    save_clocks(*s, now_ms(), true);
    sync_state(*s, true);
    return once_status(run);
}
