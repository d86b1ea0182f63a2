// When a zone is checked next, from the SOA timers of the copy held.
#pragma once

#include <cstdint>

// A zone without a copy is asked again this often (within the conf's bounds).
constexpr uint32_t NO_COPY_RETRY = 300;
// A check comes up to this share of its interval early, at random, so that
// zones loaded together drift apart and a primary is not asked by all at once.
constexpr uint32_t JITTER_PERCENT = 10;
// The first checks after start, of zones whose time has come, are spread
// over this many seconds.
constexpr uint32_t STARTUP_SPREAD = 30;

enum class schedule_kind {
    after_success,  // up to date or a new copy: the SOA refresh
    after_failure,  // the SOA retry
    no_copy,        // nothing held yet: NO_COPY_RETRY
};

struct schedule_bounds {
    uint32_t refresh_min;
    uint32_t refresh_max;
};

// The interval in seconds before the next check, before jitter.
uint32_t schedule_interval(schedule_kind kind, uint32_t refresh, uint32_t retry, schedule_bounds bounds);

// `interval` seconds less up to JITTER_PERCENT of it, chosen by `random`,
// in milliseconds.
int64_t schedule_jittered_ms(uint32_t interval, uint64_t random);

// The delay of a first check that is due at start: up to STARTUP_SPREAD seconds.
int64_t schedule_startup_ms(uint64_t random);

// Whether a zone last checked with success at `last_success_ms` (0: never)
// has expired at `now_ms`, with the SOA expire of its copy in seconds.
bool schedule_expired(int64_t now_ms, int64_t last_success_ms, uint32_t expire);

// When it expires, or 0 when it never will (no success yet, no expire).
int64_t schedule_expiry_ms(int64_t last_success_ms, uint32_t expire);
