// Readiness and the watchdog through the service manager's notify socket
// (NOTIFY_SOCKET): datagrams of NAME=value lines, the documented protocol.
#pragma once

#include <cstdint>
#include <string>

struct readiness_link {
    std::string socket;            // empty: not started by a service manager
    int64_t watchdog_interval_ms = 0;  // half of WATCHDOG_USEC; 0: no watchdog
    int64_t watchdog_next_ms = 0;
};

// From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (which must be ours).
readiness_link readiness_open();
void readiness_send(const readiness_link& n, const std::string& message);
// Sends WATCHDOG=1 when its time has come (monotonic milliseconds).
void readiness_watchdog(readiness_link& n, int64_t now_ms);
// Milliseconds until the next WATCHDOG=1 (a large number without a watchdog).
int64_t readiness_next_ms(const readiness_link& n, int64_t now_ms);
