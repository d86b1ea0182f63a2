// The readiness protocol, by hand: one datagram per message.
#include "readiness.hpp"

#include "platform/process.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Reads the service manager's variables into a readiness_link, through which messages and the
// timed watchdog ping go out; without a socket, sending does nothing.
readiness_link readiness_open()
{
    readiness_link n;
    if (const char* socket = proc.getenv("NOTIFY_SOCKET"))
        n.socket = socket;
    const char* usec = proc.getenv("WATCHDOG_USEC");
    const char* pid = proc.getenv("WATCHDOG_PID");
    if (usec != nullptr && (pid == nullptr || std::atoi(pid) == proc.self_pid())) {
        // In microseconds, so dividing by 2000 gives half of it in milliseconds: 30000000 becomes
        // 15000. At least 1 is kept, since 0 stands for no watchdog.
        const long long interval = std::atoll(usec);
        if (interval > 0)
            n.watchdog_interval_ms = std::max<long long>(interval / 2000, 1);
    }
    return n;
}

void readiness_send(const readiness_link& n, const std::string& message)
{
    if (!n.socket.empty())
        proc.notify(n.socket, message);
}

void readiness_watchdog(readiness_link& n, int64_t now_ms)
{
    if (n.watchdog_interval_ms == 0 || now_ms < n.watchdog_next_ms)
        return;
    readiness_send(n, "WATCHDOG=1");
    n.watchdog_next_ms = now_ms + n.watchdog_interval_ms;
}

int64_t readiness_next_ms(const readiness_link& n, int64_t now_ms)
{
    if (n.watchdog_interval_ms == 0)
        return INT64_MAX / 4;
    // Zero or negative once the ping is due.
    return n.watchdog_next_ms - now_ms;
}
