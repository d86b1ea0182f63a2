// What `zonepulld status` prints and what the metrics file holds.
#include "report.hpp"
#include "state_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Milliseconds since the epoch, 2027-01-15 08:00:00 UTC. The clock is passed in, so the expected
// texts can hold fixed dates.
constexpr int64_t NOW = 1'800'000'000'000;

// A record whose times agree with each other: the last success is 400 s back and expire is 300 s,
// so the copy ran out 100 s before NOW. The tests below derive their expected figures from these
// values, so a change here changes them too.
zone_record expired_zone()
{
    zone_record r;
    r.zone = "a.example";
    r.has_copy = true;
    r.disk_serial = 7;
    r.live_known = true;
    r.live_serial = 6;
    r.expire = 300;
    r.last_success_ms = NOW - 400'000;
    r.last_check_ms = NOW - 5'000;
    r.next_check_ms = NOW + 15'000;
    r.last_result = "the primary is down (connection refused)";
    r.last_reason = "primary_down";
    r.expired = true;
    r.failures["primary_down"] = 4;
    r.last_transfer_seconds = 1.25;
    r.last_transfer_bytes = 4096;
    return r;
}

TEST(Report, StatusLineSaysStateSerialsChecksAndExpiry)
{
    // The 100 s since expiry show as 1m 40s, the check 5 s back as 07:59:55, and the next one 15 s
    // ahead as a distance from NOW.
    EXPECT_EQ(report_status_line(expired_zone(), NOW),
              "a.example expired; serial 7 on disk, 6 live; last check 2027-01-15 07:59:55 UTC: the primary is down "
              "(connection refused); next check in 15s; expired 1m 40s ago");
    // Only the name and the next check are set, so the line shows what the defaults give. A next
    // check equal to NOW reads as now, not as 0s.
    zone_record fresh;
    fresh.zone = "b.example";
    fresh.next_check_ms = NOW;
    EXPECT_EQ(report_status_line(fresh, NOW), "b.example refreshing; no copy, none known live; not checked yet; next check now");
}

TEST(Report, StateFileRoundTripsEveryField)
{
    const zone_record r = expired_zone();
    zone_record back;
    ASSERT_TRUE(state_parse(state_format(r), &back));
    // Comparing the two texts covers whatever the format writes, without a list of fields here. A
    // field the format left out would be missing from both texts, so two of them are also compared
    // directly below.
    EXPECT_EQ(state_format(back), state_format(r));
    EXPECT_EQ(back.failures.at("primary_down"), 4u);
    EXPECT_EQ(back.last_success_ms, r.last_success_ms);
    // A text with no more than this one setting is refused, so the parser does not fill a record
    // from just anything.
    EXPECT_FALSE(state_parse("running=1\n", &back));
}

TEST(Report, MetricsInTheTextFormat)
{
    const zone_record r = expired_zone();
    daemon_figures figures;
    // The buckets are cumulative. 0.02 s is over the 0.010 bound and within 0.050, and 3 s is
    // within 5.000, so the counts run 0, 1 and 2, and the last bucket equals the total.
    report_count_lateness(figures, 0.02);
    report_count_lateness(figures, 3);
    const std::string text = report_metrics({&r}, figures);
    // Each line is searched for with its newline, so a value of 7 cannot match the start of 70.
    // The order of the lines is not checked here.
    for (const char* line : {
             "# TYPE zonepulld_zone_serial gauge\n",
             "zonepulld_zone_serial{zone=\"a.example\"} 7\n",
             "zonepulld_zone_live_serial{zone=\"a.example\"} 6\n",
             "zonepulld_zone_last_success_timestamp_seconds{zone=\"a.example\"} 1799999600\n",
             "zonepulld_zone_expiry_timestamp_seconds{zone=\"a.example\"} 1799999900\n",
             "zonepulld_zone_expired{zone=\"a.example\"} 1\n",
             "zonepulld_zone_last_transfer_seconds{zone=\"a.example\"} 1.250\n",
             "zonepulld_zone_last_transfer_bytes{zone=\"a.example\"} 4096\n",
             "# TYPE zonepulld_zone_failures_total counter\n",
             "zonepulld_zone_failures_total{zone=\"a.example\",reason=\"primary_down\"} 4\n",
             "zonepulld_check_lateness_seconds_bucket{le=\"0.010\"} 0\n",
             "zonepulld_check_lateness_seconds_bucket{le=\"0.050\"} 1\n",
             "zonepulld_check_lateness_seconds_bucket{le=\"5.000\"} 2\n",
             "zonepulld_check_lateness_seconds_bucket{le=\"+Inf\"} 2\n",
             "zonepulld_check_lateness_seconds_count 2\n",
             "zonepulld_check_lateness_max_seconds 3.000\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The last line must be ended too, or a reader of the text format could take it for cut off.
    EXPECT_EQ(text.back(), '\n');
}

// Many zones' metrics go out in pieces of whole lines, none much over the
// piece's size, together the very text of report_metrics; a failed write
// ends the writing.
TEST(Report, MetricsInPiecesOfWholeLines)
{
    // Enough zones to fill several pieces. Each gets its own name and transfer count, so that a
    // piece lost, repeated or out of order changes the joined text.
    std::vector<zone_record> zones(3000, expired_zone());
    for (size_t i = 0; i < zones.size(); ++i) {
        zones[i].zone = "z" + std::to_string(i) + ".example";
        zones[i].transfers["axfr"] = i;
    }
    // These point into zones, which must not grow or shrink from here on.
    std::vector<const zone_record*> records;
    for (const zone_record& r : zones)
        records.push_back(&r);
    daemon_figures figures;
    std::vector<std::string> pieces;
    ASSERT_TRUE(report_metrics_pieces(records, figures, [&](std::string_view piece) {
        // The piece is a view, so its text is copied before the callback returns.
        pieces.emplace_back(piece);
        return true;
    }));
    // Without this the checks below would also pass on a single piece holding everything.
    ASSERT_GT(pieces.size(), 3u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_EQ(piece.back(), '\n');
        // A piece may pass the set size, since it ends only with a whole line, but by less than
        // 1024 bytes.
        EXPECT_LT(piece.size(), REPORT_METRICS_PIECE + 1024);
        joined += piece;
    }
    EXPECT_EQ(joined, report_metrics(records, figures));

    size_t calls = 0;
    EXPECT_FALSE(report_metrics_pieces(records, figures, [&](std::string_view) {
        ++calls;
        return false;
    }));
    // The first false must stop the writing at once: one call, though the same records gave more
    // than three pieces above.
    EXPECT_EQ(calls, 1u);
}

}  // namespace
