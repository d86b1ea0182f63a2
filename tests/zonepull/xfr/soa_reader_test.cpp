// The SOA reader: bounds, stores and the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../../support/dns_builder.hpp"
#include "fake_platform.hpp"
#include "xfr/soa_reader.hpp"

namespace {

// A request whose SOA fields hold marks, to see what was stored.
zone_request marked_request()
{
    // Value-initialised first, so the members that get no mark below are zero or empty and not
    // indeterminate.
    zone_request zr{};
    zr.zone_type = 7;
    zr.origin = "ex.test";
    zr.refresh_at = -5;
    zr.refresh = zr.retry = zr.expire = zr.minimum = zr.serial = 0xdeadbeef;
    zr.source = "db.ex";
    zr.addrcnt = 1;
    zr.addr_list[0] = os_ipv4_address(0x0100007f);
    return zr;
}

// Compares the first address only, by its bytes; a change in a later entry of addr_list would go
// unnoticed.
bool same_request(const zone_request& a, const zone_request& b)
{
    return a.zone_type == b.zone_type && a.origin == b.origin && a.refresh_at == b.refresh_at &&
           a.refresh == b.refresh && a.retry == b.retry && a.expire == b.expire &&
           a.minimum == b.minimum && a.serial == b.serial && a.source == b.source &&
           a.addrcnt == b.addrcnt && std::memcmp(&a.addr_list[0], &b.addr_list[0], sizeof a.addr_list[0]) == 0;
}

// TYPE..RDLENGTH, MNAME (a pointer into the message), RNAME, five numbers.
dns_bytes soa_from_type(uint32_t serial, uint32_t refresh)
{
    // The owner name is left out, as reading starts at TYPE. The sizes fix the cuts used below: 10
    // bytes of fixed fields, 5 of MNAME (the label "ns" and a two-byte pointer), 15 of RNAME and
    // 20 of numbers, 50 in all.
    dns_bytes out;
    put_u16(out, 6);
    put_u16(out, 1);
    put_u32(out, 300);
    put_u16(out, 0);  // RDLENGTH: not examined
    put_bytes(out, build_name_pointer("ns", 0));
    put_bytes(out, build_name("admin.ex.test"));
    // In wire order: serial, refresh, retry, expire, minimum.
    for (uint32_t v : {serial, refresh, 600u, 999u, 300u})
        put_u32(out, v);
    return out;
}

class SoaReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.clock.seconds = 1000;
        fake.clock.usec = 5;
    }

    // read_soa on `record` at the end of a message that starts with the
    // name ex.test (the target of MNAME's pointer), cut to `keep` bytes of
    // the record; the buffer goes on behind the cut.
    int read(zone_request& zr, const dns_bytes& record, size_t keep)
    {
        buffer = join_bytes({build_name("ex.test"), record});
        const size_t at = buffer.size() - record.size();
        // Since the bytes behind the cut are still the rest of a good record, a reader that
        // ignored the end would return 0 and be caught by the expected -1.
        return read_soa(&zr, buffer.data(), buffer.data() + at, buffer.data() + at + keep);
    }

    // As a member it is constructed before SetUp sets the clock, and it lasts until the test body
    // is done.
    fake_platform_scope scope{FAKE_CLOCK};
    dns_bytes buffer;
};

TEST_F(SoaReader, BoundsAndStores)
{
    const dns_bytes record = soa_from_type(4294967295u, 900);
    const size_t whole = record.size();  // ends right behind MINIMUM
    dns_bytes bad_mname = record;
    // Offset 10 is the first byte of MNAME, the length of "ns", right behind the fixed fields.
    bad_mname[10] = 0x40;  // a label type that is not defined

    struct row {
        const char* label;
        // A reference, so record and bad_mname must outlive the rows.
        const dns_bytes& bytes;
        size_t keep;
        int result;
    };
    const row rows[] = {
        {"ends right behind MINIMUM", record, whole, 0},
        {"19 bytes behind RNAME", record, whole - 1, -1},
        {"exactly 10 bytes: no MNAME", record, 10, -1},
        {"9 bytes", record, 9, -1},
        {"RNAME cut short", record, whole - 21, -1},
        {"a malformed MNAME", bad_mname, whole, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        zone_request zr = marked_request();
        const zone_request before = zr;
        EXPECT_EQ(read(zr, r.bytes, r.keep), r.result);
        // A failure must leave the request untouched, even when the cut comes as late as the last
        // number.
        if (r.result == -1) {
            EXPECT_TRUE(same_request(zr, before));
            continue;
        }
        EXPECT_EQ(zr.serial, 4294967295u);
        EXPECT_EQ(zr.refresh, 900u);
        // The clock's 1000 seconds plus the refresh of 900; the 5 microseconds do not count.
        EXPECT_EQ(zr.refresh_at, 1900);
        EXPECT_EQ(zr.retry, 600u);
        EXPECT_EQ(zr.expire, 999u);
        EXPECT_EQ(zr.minimum, 300u);
        zone_request rest = before;  // the fields read_soa does not own stay
        rest.serial = zr.serial;
        rest.refresh = zr.refresh;
        rest.refresh_at = zr.refresh_at;
        rest.retry = zr.retry;
        rest.expire = zr.expire;
        rest.minimum = zr.minimum;
        EXPECT_TRUE(same_request(zr, rest));
    }
}

TEST_F(SoaReader, PositionBehindTheEndFails)
{
    const dns_bytes record = soa_from_type(1, 2);
    buffer = record;
    zone_request zr = marked_request();
    // The end lies one byte before the position, so the room left is -1; taken as unsigned it
    // would look huge.
    EXPECT_EQ(read_soa(&zr, buffer.data(), buffer.data() + 12, buffer.data() + 11), -1);
    EXPECT_TRUE(same_request(zr, marked_request()));
}

TEST_F(SoaReader, RefreshAtWrapsIn32Bits)
{
    fake.clock.seconds = 0xffffff00;
    zone_request zr = marked_request();
    const dns_bytes record = soa_from_type(1, 0x200);
    ASSERT_EQ(read(zr, record, record.size()), 0);
    // 0xffffff00 + 0x200 is 0x100000100, of which the low 32 bits are 0x100.
    EXPECT_EQ(zr.refresh_at, 0x100);
}

TEST_F(SoaReader, FailedClockKeepsTheLastReading)
{
    zone_request zr = marked_request();
    const dns_bytes record = soa_from_type(1, 900);
    fake.clock.seconds = 5000;
    // This successful read has to come first: it supplies the reading of 5000 that the failing one
    // falls back on.
    ASSERT_EQ(read(zr, record, record.size()), 0);

    fake.clock.error = EINVAL;
    fake.clock.seconds = 9999;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(zr, record, record.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("gettimeofday failed: ") + std::strerror(EINVAL));
    // 5000 + 900; had the 9999 been taken, it would be 10899.
    EXPECT_EQ(zr.refresh_at, 5900);

    // Called directly, read_clock must leave the caller's values as they were when the clock
    // fails.
    os_timeval clock{7, 8};
    testing::internal::CaptureStderr();
    read_clock(&clock);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sec, 7);
    EXPECT_EQ(clock.usec, 8);
}

}  // namespace
