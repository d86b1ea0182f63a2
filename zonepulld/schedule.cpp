// The secondary's timers (RFC 1035, 3.3.13), bounded by the conf.
#include "schedule.hpp"

#include <algorithm>

uint32_t schedule_interval(schedule_kind kind, uint32_t refresh, uint32_t retry, schedule_bounds bounds)
{
    uint32_t interval = NO_COPY_RETRY;
    if (kind == schedule_kind::after_success)
        interval = refresh;
    else if (kind == schedule_kind::after_failure)
        interval = retry;
    // The bounds also hold for NO_COPY_RETRY: with refresh_min 600, a zone without a copy waits
    // 600 seconds, not 300. std::clamp needs refresh_min to be no larger than refresh_max.
    return std::clamp(interval, bounds.refresh_min, bounds.refresh_max);
}

int64_t schedule_jittered_ms(uint32_t interval, uint64_t random)
{
    const int64_t full = int64_t(interval) * 1000;
    const int64_t spread = full * JITTER_PERCENT / 100;
    // For 3600 seconds the spread is 360000 ms, so the result lies between 3240000 and 3600000,
    // both included.
    return full - (spread == 0 ? 0 : int64_t(random % uint64_t(spread + 1)));
}

int64_t schedule_startup_ms(uint64_t random) { return int64_t(random % (uint64_t(STARTUP_SPREAD) * 1000 + 1)); }

int64_t schedule_expiry_ms(int64_t last_success_ms, uint32_t expire)
{
    if (last_success_ms <= 0 || expire == 0)
        return 0;
    // Widened before multiplying, as 32 bits would overflow beyond 4294967 seconds.
    return last_success_ms + int64_t(expire) * 1000;
}

bool schedule_expired(int64_t now_ms, int64_t last_success_ms, uint32_t expire)
{
    const int64_t expiry = schedule_expiry_ms(last_success_ms, expire);
    return expiry != 0 && now_ms >= expiry;
}
