// The timers' arithmetic and the reasons read from zonepull's lines.
#include "outcome.hpp"
#include "schedule.hpp"

#include <gtest/gtest.h>

namespace {

// The interval starts from refresh after a success and from retry after a failure, and is then
// held within the bounds. With 60 to 86400, a refresh of 3600 passes unchanged, 5 is raised to 60
// and 1209600 is cut to 86400.
TEST(Schedule, IntervalFollowsTheSoaWithinTheBounds)
{
    const schedule_bounds bounds{60, 86400};
    // Where refresh and retry differ, picking the wrong one shows: 1209600 with 5 must give 86400,
    // while using retry would give 60.
    struct row {
        schedule_kind kind;
        uint32_t refresh, retry, expected;
    } rows[] = {
        {schedule_kind::after_success, 3600, 600, 3600},
        {schedule_kind::after_failure, 3600, 600, 600},
        {schedule_kind::after_success, 5, 5, 60},          // below REFRESH_MIN
        {schedule_kind::after_failure, 5, 5, 60},
        {schedule_kind::after_success, 1209600, 5, 86400},  // above REFRESH_MAX
        {schedule_kind::no_copy, 0, 0, NO_COPY_RETRY},
    };
    for (const row& r : rows)
        EXPECT_EQ(schedule_interval(r.kind, r.refresh, r.retry, bounds), r.expected) << r.refresh << " " << r.retry;
    // The upper bound holds for the fixed no-copy interval too, so a maximum of 10 wins over
    // NO_COPY_RETRY.
    EXPECT_EQ(schedule_interval(schedule_kind::no_copy, 0, 0, {1, 10}), 10u);
}

TEST(Schedule, JitterOnlyBringsACheckForwardByAtMostATenth)
{
    // A tenth of 600 s is 60000 ms, so the values sit at both ends of that range, just inside it
    // and at the largest 64-bit number, where a careless conversion to a signed type would leave
    // the range.
    for (uint64_t random : {uint64_t(0), uint64_t(1), uint64_t(59999), uint64_t(60000), ~uint64_t(0)}) {
        const int64_t ms = schedule_jittered_ms(600, random);
        EXPECT_LE(ms, 600000);
        EXPECT_GE(ms, 540000);
    }
    EXPECT_EQ(schedule_jittered_ms(600, 0), 600000);
    // The full tenth can be reached: reducing the random number modulo 60000 instead of 60001
    // would turn 60000 into 0 and give 600000 here.
    EXPECT_EQ(schedule_jittered_ms(600, 60000), 540000);
    // STARTUP_SPREAD is in seconds and the result in milliseconds; widening before the
    // multiplication keeps the product in 64 bits.
    EXPECT_LE(schedule_startup_ms(~uint64_t(0)), int64_t(STARTUP_SPREAD) * 1000);
}

TEST(Schedule, ExpiryCountsFromTheLastSuccess)
{
    EXPECT_FALSE(schedule_expired(10'000'000, 0, 300));  // never a success: nothing to expire
    EXPECT_FALSE(schedule_expired(1'299'999, 1'000'000, 300));
    // Expiry is inclusive: 1'000'000 ms plus 300 s is 1'300'000, expired at that very millisecond
    // but not one earlier.
    EXPECT_TRUE(schedule_expired(1'300'000, 1'000'000, 300));
    EXPECT_EQ(schedule_expiry_ms(1'000'000, 300), 1'300'000);
    // An expire of 0 gives 0 rather than the time of the last success.
    EXPECT_EQ(schedule_expiry_ms(1'000'000, 0), 0);
}

TEST(Outcome, ReasonsFromZonepullsLines)
{
    struct row {
        int status;
        std::vector<std::string> lines;
        const char* reason;
        // Rows that leave the time out get 0.1 s. Rows with status 2 and no telling line set their
        // own, because there the time alone decides: 0.05 gives primary_down, 1.0 gives no_answer.
        double seconds = 0.1;
    } rows[] = {
        {0, {}, ""},
        {1, {}, ""},
        // Refused or timed out: zonepull says nothing without -d; the time says which.
        {2, {}, "primary_down", 0.05},
        {2, {}, "no_answer", 1.0},
        {2, {}, "no_answer", 120},
        {2, {"rcode REFUSED to SOA query from 127.0.0.1, zone example.org"}, "refused", 120},
        {2, {"rcode REFUSED to AXFR query from 127.0.0.1, zone example.org"}, "refused"},
        {2, {"bad response to SOA query from 127.0.0.1, zone example.org: rcode 5, aa 0, ancount 0, aucount 0",
             "rcode REFUSED to SOA query from 127.0.0.1, zone example.org"},
         "refused"},
        {2, {"bad response to SOA query from 127.0.0.1, zone example.orgg: rcode 0, aa 0, ancount 0, aucount 1"},
         "no_soa"},
        {2, {"rcode NOTAUTH to SOA query from 127.0.0.1, zone example.org"}, "not_authoritative"},
        {2, {"TSIG failed from 127.0.0.1, zone example.org: bad signature"}, "tsig"},
        // The last server's line decides: the first one failed TSIG, the second refused.
        {2, {"TSIG failed from 127.0.0.1, zone x: bad signature", "rcode REFUSED to SOA query from 127.0.0.2, zone x"},
         "refused"},
        // Fast, but not a connection refused: the lines say why.
        {2, {"zonepull: zone x: 15 records in one message from 127.0.0.1; ZONEPULL_AXFR_MULTI=1 or "
             "ZONEPULL_PROFILE=modern takes them"},
         "packed_messages", 0.05},
        {2, {"zonepull: zone x: record big.x TXT of 2304 bytes from 127.0.0.1 is longer than the 2048 bytes "
             "the default profile writes; ZONEPULL_PROFILE=modern writes it"},
         "record_too_long", 0.05},
        {2, {"zonepull: zone x: transfer from 127.0.0.1 passed ZONEPULL_MAX_BYTES, 65536 bytes of zone file"},
         "transfer_bound", 0.05},
        {2, {"zonepull: zone x: transfer from 127.0.0.1 passed ZONEPULL_MAX_SECONDS, 600 seconds"},
         "transfer_bound"},
        // The count of records left out comes with a new zone only; it says nothing of a failure.
        {2, {"zonepull: zone x: 3 records not written: AAAA 3; ZONEPULL_PROFILE=modern writes them"},
         "primary_down", 0.05},
        {2, {"something new"}, "no_answer", 5},
        {3, {}, "zonepull_failed"},
        {-1, {}, "killed"},
    };
    for (const row& r : rows)
        EXPECT_EQ(outcome_of_transfer(r.status, r.lines, r.seconds).reason, r.reason) << r.status << " "
                                                                             << (r.lines.empty() ? "" : r.lines[0]);
    // Every reason expected above must also be listed by outcome_reasons(), so one added to the
    // mapping and this table but not to the list fails here.
    for (const row& r : rows) {
        // Statuses 0 and 1 are no failures; their empty reason need not be listed.
        if (*r.reason != '\0') {
            EXPECT_NE(std::find(outcome_reasons().begin(), outcome_reasons().end(), r.reason), outcome_reasons().end())
                << r.reason;
        }
    }
}

}  // namespace
