// The loop of zonepulld: it waits, then hands each event that came to its
// handler (events.hpp); what it holds is a loop_state.
#include "daemon.hpp"

#include "descriptors.hpp"
#include "events.hpp"
#include "leftovers.hpp"
#include "listener.hpp"
#include "readiness.hpp"
#include "platform/process.hpp"
#include "report.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The metrics file is written at most this often; when only the clocks and
// counters moved (checks that found what the last found: at many zones
// megabytes written again for them alone) at most every
// --metrics-quiet-interval.
constexpr int64_t METRICS_INTERVAL_MS = 10000;

int64_t metrics_interval_ms(const loop_state& s)
{
    return s.metrics_news ? METRICS_INTERVAL_MS
                          : std::max<int64_t>(METRICS_INTERVAL_MS, int64_t(s.options.metrics_quiet_seconds) * 1000);
}
// The loop wakes at least this often.
constexpr int64_t LONGEST_WAIT_MS = 60000;
// Opens the --listen sockets and takes those systemd handed over.
bool open_listener(loop_state& s)
{
    std::string error;
    if (!listener_open(s.listen, s.options.listen, &error)) {
        log_daemon("cannot listen on " + error);
        return false;
    }
    const std::vector<proc_socket> handed = proc.inherited_sockets();
    listener_adopt(s.listen, handed);
    for (const proc_address& a : s.options.listen)
        log_daemon("listening for NOTIFY on " + proc.address_text(a) + "@" + std::to_string(a.port) + " (UDP, TCP)");
    if (!handed.empty())
        log_daemon("listening for NOTIFY on " + std::to_string(handed.size()) + " socket(s) from systemd");
    s.figures.listening = !s.listen.sockets.empty();
    return true;
}

void write_metrics(loop_state& s, int64_t now)
{
    if (s.options.metrics_dir.empty() || !s.metrics_dirty || now - s.metrics_written_ms < metrics_interval_ms(s))
        return;
    std::vector<const zone_record*> records;
    records.reserve(s.set.zones.size());
    for (const auto& [key, run] : s.set.zones)
        records.push_back(&run->record);
    s.figures.transfers_running = s.transfers_running;
    s.figures.transfers_queued = s.queue.size();
    s.figures.catalogs.clear();
    for (const zone_conf& conf : s.hand_confs)
        if (auto it = s.catalogs.find(zone_key(conf.zone)); it != s.catalogs.end())
            s.figures.catalogs[conf.zone] = {it->second.accepted.members.size(), it->second.accepted.refused.size()};
    if (s.figures.listening) {
        s.figures.notify_results["rate_limited"] = s.listen.rate_dropped;
        s.figures.notify_results["tcp_turned_away"] = s.listen.tcp_turned_away;
    }
    const std::string path = s.options.metrics_dir + "/zonepulld.prom";
    const auto produce = [&](const proc_piece_writer& write) { return report_metrics_pieces(records, s.figures, write); };
    if (!proc.write_file_atomic_pieces(path, produce, false, METRICS_FILE_MODE))
        log_daemon("cannot write the metrics file " + path + ": " + std::strerror(errno));
    s.metrics_written_ms = now;
    s.metrics_dirty = false;
    s.metrics_news = false;
}

int64_t next_wait_ms(loop_state& s, int64_t now)
{
    int64_t wait = LONGEST_WAIT_MS;
    if (!s.wakes.empty())
        wait = std::min(wait, s.wakes.top().at_ms - now);
    if (!s.options.metrics_dir.empty() && s.metrics_dirty)
        wait = std::min(wait, s.metrics_written_ms + metrics_interval_ms(s) - now);
    wait = std::min(wait, clocks_next_ms(s) - now);
    wait = std::min(wait, readiness_next_ms(s.readiness, proc.monotonic_ms()));
    wait = std::min(wait, listener_next_ms(s.listen, proc.monotonic_ms()));
    wait = std::min(wait, control_socket_next_ms(s.control, proc.monotonic_ms()));
    if (const int64_t sync_at = state_sync_next_ms(s); sync_at != INT64_MAX)
        wait = std::min(wait, sync_at - proc.monotonic_ms());
    return std::max<int64_t>(wait, 0);
}

// Not fatal: the zones run as before, only the commands cannot reach them.
void open_control_socket(loop_state& s)
{
    std::string error;
    const std::string path = control_socket_path(s.options.state_dir);
    if (control_socket_open(s.control, path, &error))
        log_daemon("control socket " + path);
    else
        log_daemon("no control socket " + path + ": " + error + "; zonepulld check, retransfer and reload cannot reach this daemon");
}

// Fewer transfers and TCP connections at once when the descriptors allowed
// cannot hold them, once the limit has been raised toward what they need.
void fit_descriptors(loop_state& s)
{
    const size_t listening = s.listen.sockets.size();
    const size_t slots = listening == 0 ? 0 : LISTEN_TCP_MAX;
    const uint32_t wanted = s.options.max_transfers;
    const int64_t limit = proc.descriptor_limit(descriptor_budget_need(listening, slots, wanted));
    if (limit < 0)
        return;
    const descriptor_budget fit = descriptor_budget_fit(limit, listening, slots, wanted);
    if (listening != 0 && fit.listener_slots < LISTEN_TCP_MAX) {
        s.listen.slots = std::max<size_t>(fit.listener_slots, 1);
        log_daemon("at most " + std::to_string(s.listen.slots) + " TCP connections for NOTIFY at once (not " +
                   std::to_string(LISTEN_TCP_MAX) + "): the descriptor limit is " + std::to_string(limit));
    }
    if (fit.max_transfers >= wanted)
        return;
    s.options.max_transfers = fit.max_transfers;
    log_daemon("--max-transfers lowered from " + std::to_string(wanted) + " to " + std::to_string(fit.max_transfers) +
               ": " + std::to_string(limit) + " open descriptors allowed (RLIMIT_NOFILE)");
}

// No child runs yet: what a killed one left beside a zone's file is removed.
void remove_start_leftovers(const loop_state& s)
{
    std::vector<std::string> etc_dirs;
    for (const auto& [key, run] : s.set.zones)
        etc_dirs.push_back(run->conf.etc);
    remove_leftovers(etc_dirs, state_folder_path(s.options.state_dir), s.options.metrics_dir);
}

// SIGTERM: the service manager told, the children stopped, the metrics
// written once more.
int stop_loop(loop_state& s, int signal_fd)
{
    readiness_send(s.readiness, "STOPPING=1");
    log_daemon("stopping: " + std::to_string(s.children.size()) + " child(ren) asked to end");
    on_stop(s, signal_fd);
    s.metrics_dirty = true;
    s.metrics_written_ms = 0;
    write_metrics(s, now_ms());
    log_daemon("stopped");
    return DAEMON_OK;
}

}  // namespace

int daemon_run(const daemon_options& options)
{
    if (!prepare_state_dir(options))
        return DAEMON_FAILED;
    const int signal_fd = open_signal_fd();
    if (signal_fd < 0)
        return DAEMON_FAILED;
    auto s = std::make_unique<loop_state>();
    s->options = options;
    // Before the environment is kept for the children: taking systemd's
    // sockets unsets LISTEN_FDS and LISTEN_PID.
    if (!open_listener(*s))
        return DAEMON_FAILED;
    fit_descriptors(*s);
    open_control_socket(*s);
    s->base_env = proc.environment();
    s->readiness = readiness_open();
    load_confs(*s, true);
    remove_start_leftovers(*s);
    allow_notify_sources(*s);
    log_daemon("started: " + std::to_string(s->set.zones.size()) + " zone(s), at most " +
               std::to_string(s->options.max_transfers) + " transfers at once");
    readiness_send(s->readiness, "READY=1\nSTATUS=" + std::to_string(s->set.zones.size()) + " zones");

    for (;;) {
        const int64_t now = now_ms();
        on_check_due(*s, now);
        save_clocks(*s, now, false);
        sync_state(*s, false);
        write_metrics(*s, now);
        readiness_watchdog(s->readiness, proc.monotonic_ms());

        const loop_events events = wait_for_events(*s, signal_fd, next_wait_ms(*s, now_ms()));
        if (events.failed) {
            log_daemon(std::string("poll failed: ") + std::strerror(errno));
            return DAEMON_FAILED;
        }
        if (events.signals & PROC_SIG_TERMINATE)
            return stop_loop(*s, signal_fd);
        on_children(*s, events);
        on_consumer_answers(*s, events);
        on_soa_answers(*s, events);
        on_notify(*s, events);
        on_control(*s, events);
        if (events.signals & PROC_SIG_HANGUP)
            on_conf_reload(*s);
    }
}
