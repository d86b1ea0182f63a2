// The long-running loop: every zone checked by its timers, at most
// max_transfers zonepull children at once, confs re-read on SIGHUP, children
// stopped on SIGTERM; and --once, one check of one zone done the same way.
#pragma once

#include "platform/process.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct daemon_options {
    std::string conf_dir = "/etc/zonepull";
    std::string state_dir = "/var/lib/zonepull";
    std::string zonepull = "/usr/sbin/zonepull";
    std::string metrics_dir;  // empty: no metrics file
    // --metrics-quiet-interval: when only clocks and counters moved (checks
    // that found what the last found), the metrics file is written at most
    // this often; any other change at most every 10 s.
    uint32_t metrics_quiet_seconds = 600;
    uint32_t max_transfers = 10;
    // --max-checks: the daemon's own SOA checks under way at once (0: each
    // check is a zonepull run); --checks-over-tcp: those by TCP, not UDP.
    uint32_t max_checks = 100;
    bool checks_over_tcp = false;
    std::vector<proc_address> listen;  // --listen: where NOTIFYs are taken (UDP and TCP)
};

// Exit statuses of zonepulld.
constexpr int DAEMON_OK = 0;
constexpr int DAEMON_FAILED = 1;
constexpr int DAEMON_USAGE = 64;
constexpr int DAEMON_CONF_ERROR = 78;
// --once: as the wrapper of the zonepull@ service had them.
constexpr int ONCE_LAST_SERVER_FAILED = 2;
constexpr int ONCE_FAILED = 3;
constexpr int ONCE_RELOAD_FAILED = 4;

// Runs until SIGTERM or SIGINT; DAEMON_OK then, DAEMON_FAILED when it
// cannot start (no state directory, no conf directory).
int daemon_run(const daemon_options& options);

// One check of `zone` now; its status as above.
int daemon_once(const daemon_options& options, const std::string& zone);
