// Serial and timers of an SOA record.
#include "xfr/soa_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/dns.hpp"
#include "wire/cursor.hpp"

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
    wire_skip_name(c);
    wire_skip_name(c);
    const uint32_t serial = wire_u32(c);
    const uint32_t refresh = wire_u32(c);
    const uint32_t retry = wire_u32(c);
    const uint32_t expire = wire_u32(c);
    const uint32_t minimum = wire_u32(c);
    if (c.failed)
        return -1;

    zp->serial = serial;
    zp->refresh = refresh;
    read_clock(&soa_clock);
    zp->refresh_at = int32_t(uint32_t(soa_clock.sec) + refresh);
    zp->retry = retry;
    zp->expire = expire;
    zp->minimum = minimum;
    return 0;
}
