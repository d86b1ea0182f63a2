// The steps every handler of the loop takes.
#include "loop_state.hpp"

#include "schedule.hpp"
#include "state_file.hpp"

#include <cerrno>
#include <cstring>

int64_t now_ms() { return proc.wall_ms(); }

void save_zone(loop_state& s, const zone_run& run, bool durable)
{
    if (!state_write(s.options.state_dir, run.record, durable))
        log_zone(run.conf.zone, "cannot write its state file " + state_path(s.options.state_dir, run.conf.zone) +
                                    ": " + std::strerror(errno));
    s.metrics_dirty = true;
}

void plan_wake(loop_state& s, zone_run& run)
{
    ++run.generation;
    int64_t at = run.record.next_check_ms;
    const int64_t expiry = schedule_expiry_ms(run.record.last_success_ms, run.record.expire);
    if (!run.record.expired && expiry != 0 && expiry < at)
        at = expiry;
    s.wakes.push({at, run.generation, zone_key(run.conf.zone)});
}

bool prepare_state_dir(const daemon_options& options)
{
    if (!state_prepare(options.state_dir)) {
        log_daemon("cannot make the state directory " + options.state_dir + "/zonepulld: " + std::strerror(errno));
        return false;
    }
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
