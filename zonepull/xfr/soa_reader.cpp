// Serial and timers of an SOA record.
#include "xfr/soa_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/dns.hpp"
#include "wire/cursor.hpp"
#include "wire/record.hpp"

namespace {

// The last time of day read; zero until the first reading succeeds.
os_timeval soa_clock{0, 0};

}  // namespace

void read_clock(os_timeval* clock)
{
    os_timeval now{0, 0};
    if (os.gettimeofday(&now) < 0) {
        const int err = errno;
        std::fprintf(stderr, "gettimeofday failed: %s", std::strerror(err));
        return;
    }
    *clock = now;
}

int read_soa(zone_request* zp, const uint8_t* msg, const uint8_t* pos, const uint8_t* msg_end)
{
    // TYPE, CLASS, TTL and RDLENGTH are passed over unexamined; the names
    // and numbers are bounded by the message's end alone.
    wire_cursor c = wire_at(msg, msg_end, pos);
    wire_skip(c, DNS_RR_FIXED_LENGTH);
    return read_soa_rdata(zp, c) ? 0 : -1;
}

bool read_soa_rdata(zone_request* zp, wire_cursor rdata)
{
    wire_soa soa{};
    if (!wire_read_soa(rdata, soa))
        return false;
    take_soa_values(zp, soa);
    return true;
}

void take_soa_values(zone_request* zp, const wire_soa& soa)
{
    zp->serial = soa.serial;
    zp->refresh = soa.refresh;
    // Nothing in a run reads refresh_at, but the clock is read for it as
    // the record has it; a failed reading has its line on stderr.
    read_clock(&soa_clock);
    zp->refresh_at = int32_t(uint32_t(soa_clock.sec) + soa.refresh);
    zp->retry = soa.retry;
    zp->expire = soa.expire;
    zp->minimum = soa.minimum;
}
