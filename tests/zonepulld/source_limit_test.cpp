// The listener's per-source state: buckets that stay few whatever the
// number of sources, the allowed sources, and the refusal counts per interval.
#include "listener.hpp"
#include "refusal_tally.hpp"
#include "source_limit.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Drives the rate table, the allowed sources and the refusal tally with times passed in as plain
// numbers, so no test sleeps or reads a clock. Sources come from text or from a counter, and
// `heard` turns a run of takes into one number to compare. Each test builds its own state, but the
// rate and tally tests make later calls on what earlier ones left behind, so the order and times
// of their calls matter.
proc_address address(const char* text)
{
    proc_address a{};
    EXPECT_TRUE(proc_posix_services().parse_address(text, &a)) << text;
    return a;
}

proc_address numbered_ipv4(uint32_t i)
{
    proc_address a{};
    a.family = 4;
    // Lowest byte goes last, in network order: 0x0a000001 becomes 10.0.0.1.
    for (int b = 0; b < 4; ++b)
        a.bytes[3 - b] = uint8_t(i >> (8 * b));
    return a;
}

// How many of `count` messages from `source` at `now_ms` are heard.
int heard(rate_table& table, const proc_address& source, int count, int64_t now_ms)
{
    int n = 0;
    // All takes carry the same time, so nothing refills between them and the count is what the
    // bucket held, up to `count`.
    for (int i = 0; i < count; ++i)
        n += rate_take(table, source_key_anonymous(source), now_ms) ? 1 : 0;
    return n;
}

rate_table small_table() { return rate_table_make(64, LISTEN_RATE_PER_SECOND, LISTEN_RATE_BURST, 12345); }

}  // namespace

TEST(RateTable, ASourceIsHeldToItsBurstAndRate)
{
    rate_table t = small_table();
    const proc_address a = address("198.51.100.7");
    EXPECT_EQ(heard(t, a, 100, 0), 40);
    EXPECT_EQ(heard(t, a, 100, 500), 10);  // half a second at 20 a second
    // A neighbouring address still has its whole burst, though the first source has just run dry.
    EXPECT_EQ(heard(t, address("198.51.100.8"), 100, 500), 40);
}

TEST(RateTable, IPv6SourcesCountByTheirSlash56)
{
    struct row {
        const char* second;
        bool shares;
    };
    // A /56 keeps the upper half of the fourth group: 0x0001 and 0x00ff both give 00, 0x0100 gives
    // 01.
    const row rows[] = {
        {"2001:db8:0:1::2", true},      // the same /64
        {"2001:db8:0:ff:1::9", true},   // another /64 of the same /56
        {"2001:db8:0:100::1", false},   // the next /56
        {"2001:db9:0:1::1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.second);
        // A fresh table for each row, since the first source spends its whole burst in every one.
        rate_table t = small_table();
        EXPECT_EQ(heard(t, address("2001:db8:0:1::1"), 40, 0), 40);
        EXPECT_EQ(heard(t, address(r.second), 1, 0), r.shares ? 0 : 1);
    }
}

TEST(RateTable, AFloodOfNewSourcesNeitherGrowsTheTableNorFreesASourceHeldBack)
{
    rate_table t = small_table();
    const size_t buckets = t.buckets.size();
    const proc_address heavy = address("192.0.2.99");
    EXPECT_EQ(heard(t, heavy, 100, 0), 40);
    // 100,000 sources of one message each within a millisecond: each set
    // keeps the bucket that is empty over those that are nearly full.
    for (uint32_t i = 0; i < 100'000; ++i)
        EXPECT_TRUE(rate_take(t, source_key_anonymous(numbered_ipv4(0x0a000000 + i)), 1)) << i;
    EXPECT_EQ(t.buckets.size(), buckets);
    // One millisecond at 20 a second refills only 0.02 of a message. Had the flood pushed this
    // bucket out, a new full one would let all 10 through.
    EXPECT_EQ(heard(t, heavy, 10, 1), 0);
}

TEST(AllowedSources, AddressesAndPrefixesOfEveryLength)
{
    std::vector<address_prefix> prefixes;
    for (const char* text : {"192.0.2.1", "198.51.100.0/24", "2001:db8::53", "2001:db8:1::/48", "203.0.113.128/25",
                             "192.0.2.1"}) {
        address_prefix p{};
        ASSERT_TRUE(address_prefix_parse(text, &p)) << text;
        prefixes.push_back(p);
    }
    const allowed_sources allowed = allowed_sources_make(prefixes);
    struct row {
        const char* source;
        bool allowed;
    };
    const row rows[] = {
        {"192.0.2.1", true},        {"192.0.2.2", false},          {"198.51.100.200", true},
        {"198.51.101.1", false},    {"203.0.113.129", true},       {"203.0.113.127", false},
        {"2001:db8::53", true},     {"2001:db8::54", false},       {"2001:db8:1:ffff::1", true},
        {"2001:db8:2::1", false},   {"::1", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(allowed_sources_has(allowed, address(r.source)), r.allowed) << r.source;
}

TEST(RefusalTally, FirstFewInFullThenOneLineOfCountsPerInterval)
{
    refusal_tally t;
    const auto note = [&](const char* source, const std::string& words, int64_t now) {
        return refusal_note(t, address(source), words, now);
    };
    EXPECT_EQ(note("192.0.2.7", "NOTIFY from 192.0.2.7 refused", 0), "NOTIFY from 192.0.2.7 refused");
    EXPECT_EQ(note("192.0.2.7", "NOTIFY from 192.0.2.7 refused", 10), "");  // told already
    // With the text told at 0, the first seven here make eight told in full; the repeat at 10 used
    // up no place.
    for (int i = 0; i < 20; ++i) {
        const std::string source = "198.51.100." + std::to_string(i);
        EXPECT_EQ(note(source.c_str(), "from " + source, 100 + i), i < 7 ? "from " + source : "") << i;
    }
    refusal_note_over_rate(t, address("192.0.2.7"), 200);
    EXPECT_EQ(refusal_summary(t, REFUSAL_INTERVAL_MS - 1), "");
    // The result is a wait, not a point in time: 1 ms is left of the interval.
    EXPECT_EQ(refusal_next_ms(t, REFUSAL_INTERVAL_MS - 1), 1);
    EXPECT_EQ(refusal_summary(t, REFUSAL_INTERVAL_MS),
              "refused 23 message(s) from 21 source(s) in the last 60 s, 1 of them over the rate bound; the last: "
              "from 198.51.100.19");
    // Refusals go on: counted, none in full, not even a new kind.
    EXPECT_EQ(note("203.0.113.1", "another", REFUSAL_INTERVAL_MS + 5), "");
    EXPECT_EQ(refusal_summary(t, 2 * REFUSAL_INTERVAL_MS),
              "refused 1 message(s) from 1 source(s) in the last 60 s; the last: another");
    // A quiet interval: nothing to say, and the next refusal is told in full.
    EXPECT_EQ(refusal_summary(t, 3 * REFUSAL_INTERVAL_MS), "");
    // With nothing counted there is no summary to wake for, so the wait exceeds a year.
    EXPECT_GT(refusal_next_ms(t, 3 * REFUSAL_INTERVAL_MS), 365LL * 86400 * 1000);
    // The same words were held back as a repeat at 10; after the quiet interval they count as new.
    EXPECT_EQ(note("192.0.2.7", "NOTIFY from 192.0.2.7 refused", 3 * REFUSAL_INTERVAL_MS + 1),
              "NOTIFY from 192.0.2.7 refused");
}

TEST(RefusalTally, SourcesCountedWithinAFewPerCentUpToHundredsOfThousands)
{
    for (const uint32_t sources : {1'000u, 100'000u, 300'000u}) {
        refusal_tally t;
        for (uint32_t i = 0; i < sources; ++i)
            refusal_note_over_rate(t, numbered_ipv4(0x0a000000 + i), 0);
        const std::string line = refusal_summary(t, REFUSAL_INTERVAL_MS);
        unsigned long refused = 0, counted = 0;
        // Needs "about" in the line, unlike the exact 21 above, and stops here if either number is
        // missing.
        ASSERT_EQ(std::sscanf(line.c_str(), "refused %lu message(s) from about %lu", &refused, &counted), 2) << line;
        EXPECT_EQ(refused, sources);
        // Allows 30 off at 1,000 sources and 9,000 at 300,000, while the refusals themselves must
        // be exact.
        EXPECT_NEAR(double(counted), double(sources), sources * 0.03) << line;
    }
}
