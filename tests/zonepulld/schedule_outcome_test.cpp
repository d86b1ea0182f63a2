// The timers' arithmetic and the reasons read from zonepull's result line.
#include "children.hpp"
#include "outcome.hpp"
#include "schedule.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Schedule, IntervalFollowsTheSoaWithinTheBounds)
{
    // The lower and upper bound in seconds. A refresh of 5 is raised to 60, and one of 1209600 is
    // cut to 86400.
    const schedule_bounds bounds{60, 86400};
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
    // The upper bound holds for the retry without a copy as well: with at most 10 s allowed the
    // result is 10, not NO_COPY_RETRY.
    EXPECT_EQ(schedule_interval(schedule_kind::no_copy, 0, 0, {1, 10}), 10u);
}

TEST(Schedule, JitterOnlyBringsACheckForwardByAtMostATenth)
{
    // A tenth of 600 s is 60000 ms, so the values lie at both ends of that range, just inside it,
    // and at the largest random number, which must not overflow into a time outside it.
    for (uint64_t random : {uint64_t(0), uint64_t(1), uint64_t(59999), uint64_t(60000), ~uint64_t(0)}) {
        const int64_t ms = schedule_jittered_ms(600, random);
        EXPECT_LE(ms, 600000);
        EXPECT_GE(ms, 540000);
    }
    // Zero takes nothing off and 60000 takes off the whole tenth, so both ends can be reached:
    // 600000 and 600000 - 60000 = 540000.
    EXPECT_EQ(schedule_jittered_ms(600, 0), 600000);
    EXPECT_EQ(schedule_jittered_ms(600, 60000), 540000);
    // The largest random number must still land within the spread, which is given in seconds while
    // the result is in milliseconds.
    EXPECT_LE(schedule_startup_ms(~uint64_t(0)), int64_t(STARTUP_SPREAD) * 1000);
}

TEST(Schedule, ExpiryCountsFromTheLastSuccess)
{
    EXPECT_FALSE(schedule_expired(10'000'000, 0, 300));  // never a success: nothing to expire
    // A success at 1'000'000 ms with 300 s to live runs out at 1'300'000. One millisecond earlier
    // the copy still holds, and at that very moment it is expired.
    EXPECT_FALSE(schedule_expired(1'299'999, 1'000'000, 300));
    EXPECT_TRUE(schedule_expired(1'300'000, 1'000'000, 300));
    EXPECT_EQ(schedule_expiry_ms(1'000'000, 300), 1'300'000);
    // With an expire of 0 there is no expiry time, and 0 says so.
    EXPECT_EQ(schedule_expiry_ms(1'000'000, 0), 0);
}

// Builds the line with zonepull's own writer, so the table below tests the reading of what is
// really written and need not be changed when the format is.
std::string line_of(int status, run_reason reason)
{
    run_result result;
    result.reason = reason;
    result.server = "127.0.0.1";
    return result_line(status, "example.org", result);
}

TEST(Outcome, ReasonsFromZonepullsResultLine)
{
    struct row {
        int status;
        std::string line;
        const char* reason;
        // Rows that give no time get 0.1 s. It matters only where the line cannot be used.
        double seconds = 0.1;
    } rows[] = {
        {0, "", ""},
        {1, line_of(1, run_reason::transferred), ""},
        {2, line_of(2, run_reason::refused), "refused", 120},
        {2, line_of(2, run_reason::not_authoritative), "not_authoritative"},
        {2, line_of(2, run_reason::no_soa), "no_soa"},
        {2, line_of(2, run_reason::tsig), "tsig"},
        {2, line_of(2, run_reason::zonemd), "zonemd", 0.05},
        {2, line_of(2, run_reason::dnssec), "dnssec", 0.05},
        {2, line_of(2, run_reason::packed_messages), "packed_messages", 0.05},
        {2, line_of(2, run_reason::transfer_bound), "transfer_bound"},
        {2, line_of(2, run_reason::primary_down), "primary_down", 5},  // the line, not the time
        {2, line_of(2, run_reason::no_answer), "no_answer", 0.05},
        {3, line_of(3, run_reason::write), "write"},
        {3, line_of(3, run_reason::tsig_key), "tsig_key"},
        {3, line_of(3, run_reason::start_up), "start_up"},
        // No line, or none of this status or reason: the status and the time.
        {2, "", "primary_down", 0.05},
        {2, "", "no_answer", 1.0},
        {2, line_of(3, run_reason::zonemd), "no_answer", 5},
        {2, "result status=2 reason=something_new zone=x\n", "no_answer", 5},
        {2, "rcode REFUSED to SOA query from 127.0.0.1, zone example.org", "no_answer", 120},
        {3, "", "zonepull_failed"},
        {-1, line_of(2, run_reason::refused), "killed"},
    };
    // The line decides when its status is the exit status and its reason is known, whatever the
    // time: primary_down stays so after 5 s. Otherwise the time decides for status 2, with 0.05 s
    // giving primary_down and 1 s no_answer. A status of -1 gives killed even beside a good line.
    for (const row& r : rows)
        EXPECT_EQ(outcome_of_transfer(r.status, r.line, r.seconds).reason, r.reason) << r.status << " " << r.line;
}

// The line as zonepulld reads it: what zonepull wrote comes back, escapes
// undone; a line that is not one is refused, fields it does not know passed over.
TEST(Outcome, ResultLineReadsBackWhatWasWritten)
{
    run_result written;
    written.reason = run_reason::transfer_bound;
    written.server = "2001:db8::1";
    written.serial_known = true;
    // The largest 32-bit serial, which a signed type on the way would spoil.
    written.serial = 4294967295u;
    written.transfer_begun = true;
    // The three counts differ, so that two of them swapped in writing or reading would show.
    written.records = 12;
    written.bytes = 345;
    written.received = 678;
    written.incremental = true;
    const std::string line = result_line(2, "a b\\c\n.example", written);
    // A byte that would break the line into other fields is written as a backslash and three
    // decimal digits: the space is 032, the backslash 092 and the newline 010. The zone therefore
    // stays one word, and the record one line.
    EXPECT_EQ(line, "result status=2 reason=transfer_bound zone=a\\032b\\092c\\010.example server=2001:db8::1 "
                    "serial=4294967295 records=12 bytes=345 received=678 kind=ixfr\n");
    result_fields read;
    ASSERT_TRUE(result_line_parse(line, &read));
    EXPECT_EQ(read.status, 2);
    EXPECT_EQ(read.reason, run_reason::transfer_bound);
    EXPECT_EQ(read.zone, "a b\\c\n.example");
    EXPECT_EQ(read.server, "2001:db8::1");
    EXPECT_EQ(read.serial, 4294967295u);
    EXPECT_EQ(read.records, 12u);
    EXPECT_EQ(read.bytes, 345u);
    EXPECT_EQ(read.received, 678u);
    EXPECT_EQ(read.kind, "ixfr");
    // The unknown field stands between known ones, so the reader has to go on after it. The line's
    // missing newline does no harm either.
    ASSERT_TRUE(result_line_parse("result status=3 later=field reason=write zone=x", &read));
    // The same result_fields is used again and held transfer_bound before, so this reason can only
    // come from the second line.
    EXPECT_EQ(read.reason, run_reason::write);
    // Among these are a decimal escape cut short, one over 255, a status in words, two spaces in a
    // row and a field without its equals sign. One bad field refuses the whole line.
    for (const char* broken : {"", "result", "result reason=write zone=x", "status=2 reason=write",
                               "result status=2 zone=a\\03", "result status=2 zone=a\\999",
                               "result status=two", "result status=2  reason=write", "result status=2 reason"})
        EXPECT_FALSE(result_line_parse(broken, &read)) << broken;
}

// A transfer's child gets a pipe of its own as the descriptor its
// environment names; what it writes there is its result, apart from the
// output that is logged.
TEST(Outcome, ResultLineComesOnItsOwnPipe)
{
    child c;
    std::string error;
    // The shell writes the result to the descriptor named in ZONEPULL_RESULT_FD and a word to
    // stderr, then exits with 2, so each of the three ways out can be told apart below.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "printf 'result status=2 reason=zonemd zone=a.example\\n' >&$ZONEPULL_RESULT_FD; echo checked >&2; exit 2"};
    // The environment given holds only PATH. The variable naming the descriptor has to come from
    // child_start.
    ASSERT_TRUE(child_start(c, child_kind::transfer, "a.example", argv, {"PATH=/usr/bin:/bin"}, &error)) << error;
    ASSERT_GE(c.result_fd, 0);
    // Capture begins before the first read, as the child's output is logged to stderr while it is
    // read.
    testing::internal::CaptureStderr();
    // The end of the child and the end of its output are two events that can come in either order,
    // so the loop waits for both. The tries are bounded, so a child that does not end fails the
    // check below.
    for (int tries = 0; (!c.ended || c.output_fd >= 0) && tries < 5000; ++tries) {
        // Reaps until no ended child is left and ignores any that is not this one.
        for (proc_exit e = proc.reap(); e.pid != 0; e = proc.reap())
            if (e.pid == c.pid) {
                c.ended = true;
                c.exit = e;
            }
        child_read_output(c, c.ended);
        proc.wait(nullptr, 0, 1);
    }
    // Taken before the first ASSERT: a return with the capture still open would upset the next
    // test that captures stderr.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c.ended);
    EXPECT_EQ(child_status(c), 2);
    EXPECT_EQ(c.result, "result status=2 reason=zonemd zone=a.example\n");
    // The descriptor is closed and marked so once the result is in. The log below must hold the
    // word from stderr alone, without the result line.
    EXPECT_EQ(c.result_fd, -1);
    EXPECT_EQ(log, "zonepulld: a.example: checked\n");
    EXPECT_EQ(outcome_of_transfer(child_status(c), c.result, 0.01).reason, "zonemd");
}

}  // namespace
