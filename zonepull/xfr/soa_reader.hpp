// Serial and timers of an SOA record.
#pragma once

#include <cstdint>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "wire/cursor.hpp"
#include "wire/record.hpp"

// Fills serial, refresh, refresh_at, retry, expire and minimum of `zp` from
// the SOA record whose TYPE field is at `pos` in the message that starts at
// `msg`, bounded by `msg_end`.
// 0 on success; -1 when the record is too short or a name is malformed,
// and then `zp` is unchanged.
int read_soa(zone_request* zp, const uint8_t* msg, const uint8_t* pos, const uint8_t* msg_end);

// read_soa for the SOA RDATA at `rdata`'s position (a record's data cursor,
// bounded by the message's end): true when the values were read.
bool read_soa_rdata(zone_request* zp, wire_cursor rdata);

// Fills `zp` as read_soa does from an SOA's RDATA read already.
void take_soa_values(zone_request* zp, const wire_soa& soa);

// Reads the time of day into `clock`; on failure writes
// "gettimeofday failed: <error>" and leaves it as it was.
void read_clock(os_timeval* clock);
