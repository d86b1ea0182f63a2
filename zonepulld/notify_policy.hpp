// What zonepulld makes of a NOTIFY beside reading it (dns_notify.hpp): the
// zone's key read from its conf's key file and kept until the conf names
// another or SIGHUP; refusals logged so that a flood makes a line a
// minute; a NOTIFY that comes during a check folded into one more check.
#pragma once

#include "check.hpp"
#include "dns_notify.hpp"
#include "refusal_tally.hpp"

#include <cstdint>
#include <deque>
#include <string>

// What notify_handle needs of the zone; its key read first when the conf
// names a new one.
notify_zone notify_zone_of(zone_run& run);

// SIGHUP: the key file is read again at the next NOTIFY.
void notify_forget_key(zone_run& run);

// Logs a refused message: the first after a quiet interval in full, the
// others counted in one line per interval (notify_log_refusal_counts).
void notify_log_refusal(refusal_tally& tally, const proc_address& from, const notify_result& r, int64_t now_ms);
void notify_log_refusal_counts(refusal_tally& tally, int64_t now_ms);

// A NOTIFY that asks for a check, from `source`: the zone checked at once
// when idle (put first in `queue`: a known change goes before checks that
// only came due), nothing more when it is queued, one more check after the
// one under way.
void notify_check(zone_run& run, const notify_result& r, const std::string& source, int64_t now_ms,
                  std::deque<std::string>& queue);

// At the end of the zone's check: whether a NOTIFY that came meanwhile asks
// for another now (not when the serial it named is what the check brought).
bool notify_take_again(zone_run& run);
