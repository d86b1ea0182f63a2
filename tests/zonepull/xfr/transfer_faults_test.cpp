// getzone against a faked network and heap: the failures that no real server
// can cause (interrupted receives, no memory, no socket, no query), the read
// time-out's timer, and that every socket opened is closed exactly once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dns_builder.hpp"
#include "fake_platform.hpp"
#include "run/run_state.hpp"
#include "platform/os.hpp"
#include "xfr/transfer.hpp"

namespace {

const char* const ZONE = "sales.example";
constexpr unsigned TYPE_A = 1, TYPE_SOA = 6, TYPE_NULL = 10, TYPE_AXFR = 252;

dns_bytes soa_rr(uint32_t serial)
{
    return build_rr(build_name(ZONE), TYPE_SOA, 1, 300,
                    build_soa_rdata(build_name("ns.sales.example"),
                                    build_name("admin.sales.example"), serial, 900, 600, 999,
                                    300));
}

dns_bytes message_with(unsigned qtype, const dns_bytes& rr)
{
    return build_message(1, 0x8400, {build_question(build_name(ZONE), qtype, 1)}, {rr});
}

// A transfer message of all of `records`.
dns_bytes transfer_message(const std::vector<dns_bytes>& records)
{
    return build_message(1, 0x8400, {build_question(build_name(ZONE), TYPE_AXFR, 1)}, records);
}

dns_bytes a_rr() { return build_rr(build_name("ns.sales.example"), TYPE_A, 1, 300, {192, 0, 2, 1}); }

// A transfer message of `records` with a NULL record (passed over without
// text) in place of the empty entry, sized so that the message is `size`
// bytes long.
dns_bytes transfer_message_of(size_t size, std::vector<dns_bytes> records)
{
    const size_t without = transfer_message(records).size();
    const size_t filler_header = 1 + 10;  // root owner, fixed fields
    for (dns_bytes& rr : records) {
        if (rr.empty())
            rr = build_rr({0}, TYPE_NULL, 1, 0, dns_bytes(size - without - filler_header, 0x5a));
    }
    return transfer_message(records);
}

using silence = fake_silence;

fake_receive data(const dns_bytes& bytes) { return fake_data(bytes); }
fake_receive framed(const dns_bytes& message) { return fake_data(tcp_frame(message)); }
fake_receive interrupted() { return fake_interrupted(); }
fake_receive timer_runs_out() { return fake_timer_runs_out(); }
fake_receive silent(silence kind) { return fake_silent(kind); }

class getzone_faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_stream = tmpfile();
        ASSERT_NE(db_stream, nullptr);
        w.out.attach(db_stream, nullptr);
        debug_level = 0;
        quiet = 0;
    }

    void TearDown() override
    {
        w.out.discard();
        // The fake heap's blocks are the C library's.
        free(reader.buffer.bytes);
        debug_level = 0;
        quiet = 0;
    }

    // Runs getzone over as many servers as the world has; its diagnostics
    // go to `err`.
    int run(uint32_t serial_no, std::string& err)
    {
        zone_request zr{};
        zr.zone_type = 2;
        zr.origin = ZONE;
        zr.source = "zone.db";
        zr.addrcnt = int32_t(fake.network.servers.size());
        for (int i = 0; i < zr.addrcnt; ++i)
            zr.addr_list[i] = os_ipv4_address(os_htonl(0x7f000001u + uint32_t(i)));
        ::testing::internal::CaptureStderr();
        const int result = getzone(w, reader, &zr, serial_no, os_htons(53));
        err = ::testing::internal::GetCapturedStderr();
        return result;
    }

    // The text getzone has written to db_stream.
    std::string zone_text()
    {
        fflush(db_stream);
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(db_stream), chunk, sizeof chunk, at);
            if (n <= 0)
                return text;
            text.append(chunk, size_t(n));
            at += n;
        }
    }

    // Every socket made was closed exactly once.
    void expect_each_socket_closed_once()
    {
        for (const auto& [fd, count] : fake.network.closes)
            EXPECT_EQ(count, 1) << "socket " << fd;
    }

    fake_platform_scope scope{FAKE_NETWORK | FAKE_CLOCK | FAKE_TIMER | FAKE_HEAP | FAKE_QUERIES |
                              FAKE_ENVIRONMENT | FAKE_FILES};
    std::FILE* db_stream = nullptr;  // the writer's, read back
    zone_file_writer w;
    tcp_reader reader;  // kept from one run to the next, as by a caller
};

const fake_server up_to_date{false, {framed(message_with(TYPE_SOA, soa_rr(5)))}};

// An interrupted receive is repeated while the time-out has not run out,
// and the repeat is reported at debug level 11.
TEST_F(getzone_faults, interrupted_receive_is_repeated)
{
    const dns_bytes frame = tcp_frame(message_with(TYPE_SOA, soa_rr(5)));
    fake.network.servers = {{false, {interrupted(), data(frame)}}};
    debug_level = 11;
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_UPTODATE);
    const std::string expected = "Before setitimer\nBefore recv(l = 31)\n"
                                 "bad recv->-1, sock_errno= 10004, read_interrupt=0\n"
                                 "Before setitimer\nBefore recv(l = -1)\n";
    EXPECT_NE(err.find(expected + "len = "), std::string::npos) << err;
    expect_each_socket_closed_once();
}

// A receive interrupted by the read timer fails the read: an error, so the
// next server is tried, and with none left the result is a time-out.
TEST_F(getzone_faults, time_out_ends_the_read_and_the_next_server_is_asked)
{
    fake.network.servers = {{false, {timer_runs_out()}}, up_to_date};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_UPTODATE);
    expect_each_socket_closed_once();

    fake = fake_state{};
    fake.network.servers = {{false, {timer_runs_out()}}};
    EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
    expect_each_socket_closed_once();
}

// The timer runs for one second more than ZONEPULL_TIMEOUT, so that it need
// not be armed again for messages that follow within a second; it is stopped
// when the attempt ends. A value that is not a number of seconds up to
// 1000000 is said on stderr, whatever -q says, and the default used.
TEST_F(getzone_faults, read_timer_period_from_the_environment)
{
    struct period_case {
        const char* env;
        unsigned armed;  // 0: never armed
        bool unknown;    // one line on stderr
    };
    const period_case cases[] = {
        {nullptr, 121, false}, {"7", 8, false},        {"0", 0, false},
        {"", 121, false},      {"1000000", 1000001, false}, {"abc", 121, true},
        {"5s", 121, true},     {" 5", 121, true},      {"-1", 121, true},
        {"1000001", 121, true}, {"99999999999", 121, true},
    };
    for (const period_case& c : cases) {
        fake = fake_state{};
        fake_setenv("ZONEPULL_TIMEOUT", c.env);
        fake.network.servers = {up_to_date};
        quiet = 1;
        std::string err;
        const std::string label = c.env ? c.env : "(unset)";
        EXPECT_EQ(run(5, err), RESULT_UPTODATE) << label;
        const std::vector<unsigned> expected =
            c.armed == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{c.armed};
        EXPECT_EQ(fake.timer.armed_seconds, expected) << label;
        EXPECT_EQ(fake.timer.disarms, int(expected.size())) << label;
        const std::string unknown_line = "zonepull: ZONEPULL_TIMEOUT: unknown value \"" + label +
                                         "\"; the default, 120 seconds, is used\n";
        EXPECT_EQ(err, c.unknown ? unknown_line : "") << label;
    }
}

// In a transfer the timer is armed again for a message only when a second
// or more has passed since it was last armed; it is stopped once, at the end.
TEST_F(getzone_faults, read_timer_armed_again_after_a_second)
{
    const fake_server transfer{
        false,
        {framed(message_with(TYPE_SOA, soa_rr(6))), framed(message_with(TYPE_AXFR, soa_rr(6))),
         framed(message_with(TYPE_AXFR, build_rr(build_name("ns.sales.example"), TYPE_A, 1, 300,
                                                 {192, 0, 2, 1}))),
         framed(message_with(TYPE_AXFR, soa_rr(6)))}};
    struct clock_case {
        int64_t step;  // seconds between two messages
        size_t arms;
    };
    for (const clock_case c : {clock_case{0, 1}, clock_case{1, 4}}) {
        fake = fake_state{};
        fake_setenv("ZONEPULL_TIMEOUT", "9");
        fake.clock.step = c.step;
        fake.network.servers = {transfer};
        std::string err;
        EXPECT_EQ(run(5, err), RESULT_SUCCESS) << err;
        EXPECT_EQ(fake.timer.armed_seconds, std::vector<unsigned>(c.arms, 10u)) << c.step;
        EXPECT_EQ(fake.timer.disarms, 1) << c.step;
        expect_each_socket_closed_once();
    }
}

// Only an "on" word in ZONEPULL_AXFR_MULTI lets a message carry many records:
// here the whole zone in one message. A value that is not a word gets one
// line on stderr. It is read at every getzone, so one run's value does not
// stay for the next.
TEST_F(getzone_faults, many_records_a_message_only_when_on)
{
    const fake_server whole_zone_at_once{
        false,
        {framed(message_with(TYPE_SOA, soa_rr(6))),
         framed(transfer_message({soa_rr(6), a_rr(), soa_rr(6)}))}};
    struct multi_case {
        const char* env;
        int result;
        bool unknown;  // not a word the switch takes: one line on stderr
    };
    const multi_case cases[] = {
        {"1", RESULT_SUCCESS, false},    {nullptr, RESULT_LAST_SERVER_FAILED, false},
        {"yes", RESULT_SUCCESS, false},  {"0", RESULT_LAST_SERVER_FAILED, false},
        {"", RESULT_LAST_SERVER_FAILED, false},     {"1 ", RESULT_LAST_SERVER_FAILED, true},
        {"01", RESULT_LAST_SERVER_FAILED, true},    {"11", RESULT_LAST_SERVER_FAILED, true},
        {"oN", RESULT_SUCCESS, false},   {"True", RESULT_SUCCESS, false},
        {"NO", RESULT_LAST_SERVER_FAILED, false},   {"false", RESULT_LAST_SERVER_FAILED, false},
        {"off", RESULT_LAST_SERVER_FAILED, false},  {"1", RESULT_SUCCESS, false},
    };
    for (const multi_case& c : cases) {
        fake = fake_state{};
        fake_setenv("ZONEPULL_AXFR_MULTI", c.env);
        fake.network.servers = {whole_zone_at_once};
        debug_level = 1;
        std::string err;
        const std::string value = c.env ? c.env : "(unset)";
        EXPECT_EQ(run(5, err), c.result) << value << "\n" << err;
        const bool rejected = err.find("getzone: print_update failed (") != std::string::npos;
        EXPECT_EQ(rejected, c.result != RESULT_SUCCESS) << value;
        const std::string unknown_line =
            "zonepull: ZONEPULL_AXFR_MULTI: unknown value \"" + value + "\"; taken as off\n";
        EXPECT_EQ(err.find(unknown_line) != std::string::npos, c.unknown) << value << "\n" << err;
        expect_each_socket_closed_once();
    }
}

// Messages of 65535 bytes, the most a length announces: the buffer grows
// for the first one and then keeps its size, for smaller messages and for
// the next transfer alike. The buffer lives as long as the process, so this
// runs in a process of its own, where it starts at 1024 bytes.
TEST_F(getzone_faults, buffer_grows_for_the_largest_message_and_stays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fake_server large_messages{
        false,
        {framed(message_with(TYPE_SOA, soa_rr(6))),
         framed(transfer_message_of(65535, {soa_rr(6), {}, a_rr()})),
         framed(transfer_message({a_rr()})),
         framed(transfer_message_of(65535, {{}, soa_rr(6)}))}};
    EXPECT_EXIT(
        {
            std::string err;
            std::string report;
            for (int transfer = 0; transfer < 2; ++transfer) {
                fake = fake_state{};
                fake_setenv("ZONEPULL_AXFR_MULTI", "1");
                fake.network.servers = {large_messages};
                report += " result " + std::to_string(run(5, err)) + " grown to";
                for (size_t size : fake.heap.realloc_sizes)
                    report += " " + std::to_string(size);
            }
            fprintf(stderr, "<%s>", report.c_str());
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "< result 1 grown to 65535 result 1 grown to>");
}

TEST_F(getzone_faults, no_server_at_all_fails)
{
    std::string err;
    EXPECT_EQ(run(0, err), RESULT_FAIL);
    EXPECT_EQ(fake.network.sockets_made, 0);
    EXPECT_EQ(err, "");
}

// No socket: the loop is left at once, as an error.
TEST_F(getzone_faults, no_socket_leaves_the_loop)
{
    fake.network.servers = {up_to_date, up_to_date};
    fake.network.socket_errno = EMFILE;
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
    EXPECT_EQ(err, "socket: Too many open files");
}

// The SOA answer cannot be given more room: reported, the next server is
// asked (no error), and with none left the result is a failure.
TEST_F(getzone_faults, soa_answer_that_does_not_fit)
{
    dns_bytes big = message_with(TYPE_SOA, soa_rr(5));
    big.resize(1500, 0);  // trailing bytes behind the record are not looked at
    fake.heap.realloc_fails = 1500;
    fake.network.servers = {{false, {framed(big)}}, up_to_date};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_UPTODATE);
    EXPECT_EQ(err, "malloc(1500) failed for SOA from server 127.0.0.1, zone sales.example\n");

    fake.network.servers = {{false, {framed(big)}}};
    fake.network.pending.clear();
    fake.network.sockets_made = 0;
    fake.network.closes.clear();
    EXPECT_EQ(run(5, err), RESULT_FAIL);
    expect_each_socket_closed_once();
}

// No query can be built: the run fails at once, no other server asked.
TEST_F(getzone_faults, query_that_cannot_be_built)
{
    struct mkquery_case {
        int type;
        const char* line;
    };
    const mkquery_case cases[] = {
        {int(TYPE_SOA), "zone sales.example: res_mkquery T_SOA failed"},
        {int(TYPE_AXFR), "zone sales.example: res_mkquery T_AXFR failed"},
    };
    for (const mkquery_case& c : cases) {
        fake = fake_state{};
        fake.queries.mkquery_fails_for = c.type;
        fake.network.servers = {{false, {framed(message_with(TYPE_SOA, soa_rr(6)))}}, up_to_date};
        std::string err;
        EXPECT_EQ(run(5, err), RESULT_FAIL);
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(fake.network.sockets_made, 1);
        expect_each_socket_closed_once();
    }
}

// The frames of a short transfer: the SOA answer, then the opening SOA
// record, an A record and the closing SOA record, one a message.
std::vector<dns_bytes> short_transfer_frames()
{
    return {tcp_frame(message_with(TYPE_SOA, soa_rr(6))), tcp_frame(message_with(TYPE_AXFR, soa_rr(6))),
            tcp_frame(transfer_message({a_rr()})), tcp_frame(message_with(TYPE_AXFR, soa_rr(6)))};
}

// However the stream is cut into receives, and whatever is queued when a
// receive comes, the same records reach the file and nothing is reported.
TEST_F(getzone_faults, read_ahead_gives_the_same_records_however_the_stream_is_cut)
{
    const std::vector<dns_bytes> f = short_transfer_frames();
    const dns_bytes all = join_bytes({f[0], f[1], f[2], f[3]});
    const auto head = [](const dns_bytes& b, size_t n) { return dns_bytes(b.begin(), b.begin() + long(n)); };
    const auto tail = [](const dns_bytes& b, size_t n) { return dns_bytes(b.begin() + long(n), b.end()); };
    std::vector<fake_receive> byte_by_byte;
    for (uint8_t byte : all)
        byte_by_byte.push_back(data({byte}));
    struct cut_case {
        const char* name;
        std::vector<fake_receive> receives;
    };
    const size_t half = f[2].size() / 2;
    const cut_case cases[] = {
        {"a frame a receive", {data(f[0]), data(f[1]), data(f[2]), data(f[3])}},
        {"the whole stream in one block", {data(all)}},
        {"a block of one and a half messages",
         {data(f[0]), data(join_bytes({f[1], head(f[2], half)})), data(join_bytes({tail(f[2], half), f[3]}))}},
        {"a block that ends inside the length",
         {data(f[0]), data(join_bytes({f[1], head(f[2], 1)})), data(join_bytes({tail(f[2], 1), f[3]}))}},
        {"nothing queued before each piece",
         {silent(silence::until_data), data(f[0]), silent(silence::until_data), data(head(f[1], 1)),
          silent(silence::until_data), data(join_bytes({tail(f[1], 1), f[2]})),
          silent(silence::until_data), data(f[3])}},
        {"interrupted between pieces",
         {data(head(all, 5)), interrupted(), data(tail(all, 5))}},
        {"byte by byte", byte_by_byte},
    };
    std::string reference;
    for (const cut_case& c : cases) {
        fake = fake_state{};
        fake.network.servers = {{false, c.receives}};
        std::string err;
        EXPECT_EQ(run(5, err), RESULT_SUCCESS) << c.name;
        EXPECT_EQ(err, "") << c.name;
        const std::string text = zone_text();
        if (reference.empty())
            reference = text;
        EXPECT_EQ(text, reference) << c.name;
        EXPECT_NE(text.find("192.0.2.1"), std::string::npos) << c.name << "\n" << text;
        expect_each_socket_closed_once();
    }
}

// A transfer of five A records, one message each, behind the SOA answer.
std::vector<fake_receive> five_record_transfer()
{
    std::vector<fake_receive> receives{framed(message_with(TYPE_SOA, soa_rr(6))),
                                       framed(message_with(TYPE_AXFR, soa_rr(6)))};
    for (uint8_t host = 1; host <= 5; ++host)
        receives.push_back(framed(transfer_message(
            {build_rr(build_name("ns.sales.example"), TYPE_A, 1, 300, {192, 0, 2, host})})));
    receives.push_back(framed(message_with(TYPE_AXFR, soa_rr(6))));
    return receives;
}

// ZONEPULL_MAX_BYTES bounds the zone file (here some 200 bytes of text),
// ZONEPULL_MAX_SECONDS the transfer from its AXFR query on (the clock
// stepping at every reading): past either, one line unless -q and that
// server's attempt fails in error. Both are off unless set; a value they do
// not take gets its line and leaves them off.
TEST_F(getzone_faults, transfer_bounds_from_the_environment)
{
    const std::string bytes_line = "zonepull: zone sales.example: transfer from 127.0.0.1 passed "
                                   "ZONEPULL_MAX_BYTES, ";
    const std::string seconds_line = "zonepull: zone sales.example: transfer from 127.0.0.1 "
                                     "passed ZONEPULL_MAX_SECONDS, ";
    const auto unknown = [](const char* name, const char* value) {
        return "zonepull: " + std::string(name) + ": unknown value \"" + value +
               "\"; the default, no bound, is used\n";
    };
    struct bound_case {
        const char* max_bytes;
        const char* max_seconds;
        int64_t step_ms;  // monotonic milliseconds added at every reading
        int result;
        std::string err;
    };
    const bound_case cases[] = {
        {nullptr, nullptr, 1000, RESULT_SUCCESS, ""},
        {"100", nullptr, 0, RESULT_LAST_SERVER_FAILED, bytes_line + "100 bytes of zone file\n"},
        {"1K", nullptr, 0, RESULT_SUCCESS, ""},
        {"1k", nullptr, 0, RESULT_SUCCESS, ""},
        {"0", nullptr, 0, RESULT_SUCCESS, ""},
        {"4g", nullptr, 0, RESULT_SUCCESS, ""},
        {"100b", nullptr, 0, RESULT_LAST_SERVER_FAILED, bytes_line + "100 bytes of zone file\n"},
        {"100 ", nullptr, 0, RESULT_SUCCESS, unknown("ZONEPULL_MAX_BYTES", "100 ")},
        {"1KB", nullptr, 0, RESULT_SUCCESS, unknown("ZONEPULL_MAX_BYTES", "1KB")},
        {"k", nullptr, 0, RESULT_SUCCESS, unknown("ZONEPULL_MAX_BYTES", "k")},
        {"-1", nullptr, 0, RESULT_SUCCESS, unknown("ZONEPULL_MAX_BYTES", "-1")},
        {"4294967296G", nullptr, 0, RESULT_SUCCESS, ""},  // 2^62, the most
        {"4294967297G", nullptr, 0, RESULT_SUCCESS, unknown("ZONEPULL_MAX_BYTES", "4294967297G")},
        {nullptr, "3", 1000, RESULT_LAST_SERVER_FAILED, seconds_line + "3 seconds\n"},
        {nullptr, "30", 1000, RESULT_SUCCESS, ""},
        {nullptr, "3", 0, RESULT_SUCCESS, ""},
        {nullptr, "0", 1000, RESULT_SUCCESS, ""},
        {nullptr, "3s", 1000, RESULT_SUCCESS, unknown("ZONEPULL_MAX_SECONDS", "3s")},
        {nullptr, "1000001", 1000, RESULT_SUCCESS, unknown("ZONEPULL_MAX_SECONDS", "1000001")},
        {"100", "3", 1000, RESULT_LAST_SERVER_FAILED, bytes_line + "100 bytes of zone file\n"},
    };
    for (const bound_case& c : cases) {
        const std::string label = std::string(c.max_bytes ? c.max_bytes : "-") + " / " +
                                  (c.max_seconds ? c.max_seconds : "-");
        for (const int quiet_count : {0, 1}) {
            fake = fake_state{};
            fake_setenv("ZONEPULL_MAX_BYTES", c.max_bytes);
            fake_setenv("ZONEPULL_MAX_SECONDS", c.max_seconds);
            fake.clock.monotonic_step_ms = c.step_ms;
            fake.network.servers = {{false, five_record_transfer()}};
            quiet = quiet_count;
            std::string err;
            EXPECT_EQ(run(5, err), c.result) << label << "\n" << err;
            const bool unknown_line = c.err.find("unknown value") != std::string::npos;
            EXPECT_EQ(err, quiet_count == 0 || unknown_line ? c.err : "") << label;
            expect_each_socket_closed_once();
        }
    }
}

// A primary that goes silent is waited for only up to the transfer's
// deadline, not for the read time-out: the wait is cut to what is left.
TEST_F(getzone_faults, silent_server_is_waited_for_up_to_the_deadline)
{
    fake_setenv("ZONEPULL_MAX_SECONDS", "1");
    fake.clock.monotonic_step_ms = 400;
    const std::vector<dns_bytes> f = short_transfer_frames();
    fake.network.servers = {{false, {data(f[0]), data(f[1]), silent(silence::until_timer)}},
                            up_to_date};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_UPTODATE);
    EXPECT_EQ(err, "zonepull: zone sales.example: transfer from 127.0.0.1 passed "
                   "ZONEPULL_MAX_SECONDS, 1 second\n");
    ASSERT_FALSE(fake.network.waits.empty());
    EXPECT_LT(fake.network.waits.back(), 1000);
    EXPECT_TRUE(fake.timer.armed_seconds.size() <= 2u);
    expect_each_socket_closed_once();
}

// A small zone comes as the SOA answer and then an AXFR answer of one
// block: neither is held back to let more gather, so the transfer makes no
// wait at all (each such wait would cost the whole GATHER_WAIT_MS here).
TEST_F(getzone_faults, small_answers_are_taken_without_waiting)
{
    const std::vector<dns_bytes> f = short_transfer_frames();
    fake.network.servers = {{false, {data(f[0]), data(join_bytes({f[1], f[2], f[3]}))}}};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_SUCCESS) << err;
    EXPECT_TRUE(fake.network.waits.empty());
    EXPECT_TRUE(fake.network.low_water.empty());
    expect_each_socket_closed_once();
}

// A silent server costs at most one short wait for a block to gather (none
// for the first block of an answer) and then
// one wait for the first byte, which the read timer ends: no wake-ups
// between.
TEST_F(getzone_faults, silent_server_is_waited_for_without_wake_ups)
{
    fake_setenv("ZONEPULL_TIMEOUT", "1");
    fake.network.servers = {{false, {silent(silence::until_timer)}}};
    debug_level = 11;
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
    EXPECT_NE(err.find("Before setitimer\nBefore recv(l = 31)\n"
                       "bad recv->-1, sock_errno= 10004, read_interrupt=1\n"),
              std::string::npos)
        << err;
    ASSERT_EQ(fake.network.waits.size(), 1u);
    EXPECT_GT(fake.network.waits[0], 1000);  // longer than the timer's period: the timer ends it
    EXPECT_TRUE(fake.network.low_water.empty());
    expect_each_socket_closed_once();

    // Silent in the middle of a transfer.
    fake = fake_state{};
    fake_setenv("ZONEPULL_TIMEOUT", "1");
    const std::vector<dns_bytes> f = short_transfer_frames();
    fake.network.servers = {{false, {data(f[0]), data(f[1]), silent(silence::until_timer)}}};
    debug_level = 0;
    EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
    // The AXFR answer's first block is taken at once; then a short wait for
    // the next block to gather, and the wait for the first byte.
    ASSERT_EQ(fake.network.waits.size(), 2u);
    EXPECT_GT(fake.network.waits[0], 0);
    EXPECT_LT(fake.network.waits[0], 1000);
    EXPECT_GT(fake.network.waits[1], 1000);
    // The low-water mark lets a block gather, and is 1 for the wait for the first byte.
    ASSERT_EQ(fake.network.low_water.size(), 2u);
    EXPECT_GT(fake.network.low_water[0], 1);
    EXPECT_EQ(fake.network.low_water[1], 1);
    expect_each_socket_closed_once();
}

// How a failed read is reported: the error of the call that failed (a wait
// that ran out past the time-out, an interrupted receive), and 0 when the
// server closed the connection and no call failed.
TEST_F(getzone_faults, failed_read_reports_the_error_of_its_own_call)
{
    const std::vector<dns_bytes> f = short_transfer_frames();
    struct report_case {
        const char* name;
        std::vector<fake_receive> receives;
        int level;
        std::string line;
    };
    const report_case cases[] = {
        {"closed at a transfer message's length", {data(f[0]), data(f[1])}, 2,
         "recv failed: n= 0, sock_errno = 0\n"},
        {"closed inside the SOA answer's length", {data({0})}, 11,
         "bad recv->0, sock_errno= 0, read_interrupt=0\n"},
        {"wait for data ran out", {data(f[0]), data(f[1]), silent(silence::for_ever)}, 2,
         "recv failed: n= -1, sock_errno = 10060\n"},
        {"time-out during the wait", {data(f[0]), data(f[1]), silent(silence::until_timer)}, 2,
         "recv failed: n= -1, sock_errno = 10004\n"},
    };
    for (const report_case& c : cases) {
        fake = fake_state{};
        fake.network.servers = {{false, c.receives}};
        debug_level = c.level;
        std::string err;
        EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED) << c.name;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
        expect_each_socket_closed_once();
    }
}

// A failed query reports the error of its write, and 0 for a short write.
TEST_F(getzone_faults, failed_write_reports_the_error_of_its_own_call)
{
    struct write_case {
        int error;
        bool short_write;
        const char* line;
    };
    for (const write_case c : {write_case{EPIPE, false, "write failed 10032\n"},
                               write_case{0, true, "write failed 0\n"}}) {
        fake = fake_state{};
        fake.network.writev_error = c.error;
        fake.network.writev_short = c.short_write;
        fake.network.servers = {up_to_date};
        debug_level = 1;
        std::string err;
        EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        expect_each_socket_closed_once();
    }
}

// Each query written in full leaves the connection acknowledging at once:
// after the AXFR query nothing more is sent, and acknowledgements held back
// for data of ours would stall a primary that waits for them (Nagle's
// rule). A query that failed to be written sets nothing.
TEST_F(getzone_faults, every_query_written_turns_on_immediate_acknowledgements)
{
    const dns_bytes soa6 = message_with(TYPE_SOA, soa_rr(6));
    const dns_bytes xfr_soa6 = message_with(TYPE_AXFR, soa_rr(6));
    fake.network.servers = {{false, {framed(soa6), framed(xfr_soa6), framed(xfr_soa6)}}};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_SUCCESS) << err;
    ASSERT_EQ(fake.network.written.size(), 2u);  // the SOA query, the AXFR query
    EXPECT_EQ(fake.network.quick_acks, (std::vector<size_t>{1, 2}));

    fake = fake_state{};
    fake.network.writev_short = true;
    fake.network.servers = {up_to_date};
    EXPECT_EQ(run(5, err), RESULT_LAST_SERVER_FAILED);
    EXPECT_TRUE(fake.network.quick_acks.empty());
}

// Bytes read ahead on one connection are not taken for the next server's.
TEST_F(getzone_faults, read_ahead_ends_with_its_connection)
{
    const std::vector<dns_bytes> f = short_transfer_frames();
    // The first server's block: its SOA answer, a message too short to hold
    // a record, and an answer announcing a newer serial behind it.
    const dns_bytes first = join_bytes(
        {f[0], tcp_frame(dns_bytes(11, 0)), tcp_frame(message_with(TYPE_SOA, soa_rr(9)))});
    fake.network.servers = {{false, {data(first)}}, up_to_date};
    std::string err;
    EXPECT_EQ(run(5, err), RESULT_UPTODATE) << err;
    expect_each_socket_closed_once();
}

// Every way out of an attempt closes its socket exactly once.
TEST_F(getzone_faults, every_socket_closed_exactly_once)
{
    const dns_bytes soa6 = message_with(TYPE_SOA, soa_rr(6));
    const dns_bytes xfr_soa6 = message_with(TYPE_AXFR, soa_rr(6));
    const std::vector<fake_server> attempts = {
        {true, {}},                                          // refused
        {false, {}},                                         // closed before the length
        {false, {data({0, 0})}},                             // length 0
        {false, {data({0, 20, 1, 2})}},                      // closed in the body
        {false, {framed(build_message(1, 0x8000, {}, {}))}}, // bad header
        {false, {framed(join_bytes({build_header(1, 0x8400, 1, 1), {0, 6}}))}},  // malformed
        {false, {framed(soa6), framed(xfr_soa6), data({0})}},                    // cut transfer
        {false, {framed(soa6), framed(xfr_soa6), framed(dns_bytes(11, 0))}},     // short record
        {false, {framed(soa6), framed(xfr_soa6), framed(xfr_soa6)}},             // success
    };
    std::string err;
    fake.network.servers = attempts;
    EXPECT_EQ(run(5, err), RESULT_SUCCESS) << err;
    EXPECT_EQ(fake.network.sockets_made, int(attempts.size()));
    expect_each_socket_closed_once();
}

// The temporary file that cannot be emptied before a transfer, or at a
// restart, ends the attempt with the system error line: text of the earlier
// copy could stay behind a shorter one. The next server is asked.
TEST_F(getzone_faults, zone_file_that_cannot_be_emptied_ends_the_attempt)
{
    const dns_bytes soa6 = message_with(TYPE_SOA, soa_rr(6));
    const fake_server serves{false, {framed(soa6), framed(transfer_message({soa_rr(6)})),
                                     framed(transfer_message({a_rr()})),
                                     framed(transfer_message({soa_rr(6)}))}};
    const fake_server restarts{false, {framed(soa6), framed(transfer_message({soa_rr(6)})),
                                       framed(transfer_message({soa_rr(7)}))}};
    struct empty_case {
        const char* label;
        std::vector<fake_server> servers;
        int fails_at;
        int result;
    };
    const empty_case cases[] = {
        {"before the transfer, the next server serves", {serves, serves}, 1, RESULT_SUCCESS},
        {"before the only server's transfer", {serves}, 1, RESULT_LAST_SERVER_FAILED},
        {"at the restart", {restarts}, 2, RESULT_LAST_SERVER_FAILED},
    };
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.label);
        fake = fake_state{};
        fake.network.servers = c.servers;
        fake.files.empty_fails_at = c.fails_at;
        debug_level = 2;
        std::string err;
        EXPECT_EQ(run(5, err), c.result);
        EXPECT_NE(err.find(": Input/output error\nerror receiving zone transfer\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(fake.network.sockets_made, int(c.servers.size()));
        expect_each_socket_closed_once();
    }
    debug_level = 0;
}

// No memory for the first buffer: the loop is left as an error. The buffer
// lives as long as the process, so this runs in a process of its own.
TEST(getzone_no_memory, first_buffer_cannot_be_had)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake_platform_scope scope(FAKE_NETWORK);
            os.malloc = [](size_t) -> void* { return nullptr; };
            zone_request zr{};
            zr.origin = ZONE;
            zr.addrcnt = 2;
            fprintf(stderr, "<");
            zone_file_writer w;
            tcp_reader reader;
            const int result = getzone(w, reader, &zr, 0, os_htons(53));
            fprintf(stderr, ">%d sockets %d", result, fake.network.sockets_made);
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "<malloc\\(1024\\) failed>2 sockets 0");
}

}  // namespace

namespace {

// The text getzone left in `db_stream`.
std::string zone_file_text(std::FILE* db_stream)
{
    fflush(db_stream);
    rewind(db_stream);
    std::string text;
    for (int c; (c = fgetc(db_stream)) != EOF;)
        text += char(c);
    return text;
}

dns_bytes aaaa_rr()
{
    return build_rr(build_name("ns.sales.example"), 28, 1, 300,
                    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

}  // namespace

// The up-to-date decision: a plain comparison by default, RFC 1982 sequence
// space in the modern profile, where a serial that wrapped past 2^32 is
// still newer. A held serial of 0 fetches in both.
TEST_F(getzone_faults, serial_decision_by_profile)
{
    struct serial_case {
        const char* profile;
        uint32_t held;
        uint32_t server;
        int result;
    };
    const serial_case cases[] = {
        {nullptr, 4294967295u, 1, RESULT_UPTODATE},  {"modern", 4294967295u, 1, RESULT_SUCCESS},
        {nullptr, 5, 4294967295u, RESULT_SUCCESS},   {"modern", 5, 4294967295u, RESULT_UPTODATE},
        {nullptr, 5, 5, RESULT_UPTODATE},            {"modern", 5, 5, RESULT_UPTODATE},
        {nullptr, 5, 6, RESULT_SUCCESS},             {"MODERN", 5, 6, RESULT_SUCCESS},
        {"modern", 0, 0, RESULT_SUCCESS},            {"seed", 0x80000001u, 1, RESULT_UPTODATE},
        {"modern", 1, 0x80000001u, RESULT_SUCCESS},  {"modern", 1, 0x80000002u, RESULT_UPTODATE},
    };
    for (const serial_case& c : cases) {
        fake = fake_state{};
        fake_setenv("ZONEPULL_PROFILE", c.profile);
        fake.network.servers = {{false,
                          {framed(message_with(TYPE_SOA, soa_rr(c.server))),
                           framed(transfer_message({soa_rr(c.server)})),
                           framed(transfer_message({a_rr()})),
                           framed(transfer_message({soa_rr(c.server)}))}}};
        std::string err;
        EXPECT_EQ(run(c.held, err), c.result)
            << (c.profile ? c.profile : "(unset)") << " held " << c.held << " server " << c.server
            << "\n" << err;
        expect_each_socket_closed_once();
    }
}

// The modern profile takes the whole zone in one message and writes every
// record; the default profile (many records a message switched on) passes
// the AAAA over and says so at the end, unless quiet; an unknown profile is
// said on stderr and the default one used.
TEST_F(getzone_faults, profiles_and_the_records_not_written)
{
    struct profile_case {
        const char* profile;
        const char* multi;
        int quiet;
        bool aaaa_written;
        std::string err;
    };
    const std::string not_written =
        "zonepull: zone sales.example: 2 records not written: AAAA 2; "
        "ZONEPULL_PROFILE=modern writes them\n";
    const profile_case cases[] = {
        {"modern", nullptr, 0, true, ""},
        {"on", nullptr, 0, true, ""},
        {nullptr, "1", 0, false, not_written},
        {"seed", "1", 0, false, not_written},
        {"off", "1", 1, false, ""},
        {"fast", "1", 0, false,
         "zonepull: ZONEPULL_PROFILE: unknown value \"fast\"; the default profile, seed, is used\n" +
             not_written},
        // Said whatever -q says; a byte outside printable ASCII shown as "?".
        {"m\x01" "dern", "1", 1, false,
         "zonepull: ZONEPULL_PROFILE: unknown value \"m?dern\"; the default profile, seed, is used\n"},
    };
    for (const profile_case& c : cases) {
        fake = fake_state{};
        fake_setenv("ZONEPULL_PROFILE", c.profile);
        fake_setenv("ZONEPULL_AXFR_MULTI", c.multi);
        fake.network.servers = {{false,
                          {framed(message_with(TYPE_SOA, soa_rr(6))),
                           framed(transfer_message({soa_rr(6), aaaa_rr(), a_rr(), aaaa_rr(),
                                                    soa_rr(6)}))}}};
        quiet = c.quiet;
        fseek(db_stream, 0, SEEK_SET);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
        std::string err;
        const std::string label = c.profile ? c.profile : "(unset)";
        EXPECT_EQ(run(5, err), RESULT_SUCCESS) << label << "\n" << err;
        EXPECT_EQ(err, c.err) << label;
        const std::string text = zone_file_text(db_stream);
        EXPECT_EQ(text.find("AAAA\t2001:db8::1\n") != std::string::npos, c.aaaa_written)
            << label << "\n" << text;
        EXPECT_NE(text.find("192.0.2.1\n"), std::string::npos) << label << "\n" << text;
        expect_each_socket_closed_once();
    }
}

namespace {

// An SOA answer of `owner`'s SOA with `serial`, in the answer section or,
// with ANCOUNT 0, in the authority section, as a server answers that lost
// the zone but serves its parent.
dns_bytes soa_answer_of(const char* owner, uint32_t serial, bool in_authority)
{
    const dns_bytes rr = build_rr(build_name(owner), TYPE_SOA, 1, 300,
                                  build_soa_rdata(build_name("ns.example"), build_name("admin.example"),
                                                  serial, 900, 600, 999, 300));
    dns_bytes msg = build_header(1, 0x8400, 1, in_authority ? 0 : 1, in_authority ? 1 : 0);
    const dns_bytes question = build_question(build_name(ZONE), TYPE_SOA, 1);
    msg.insert(msg.end(), question.begin(), question.end());
    msg.insert(msg.end(), rr.begin(), rr.end());
    return msg;
}

}  // namespace

// The SOA answer counts only with the zone's own SOA, in whichever section
// it stands and in whatever letter case; the parent's SOA, answered with AA,
// is a bad answer (the next server, in error), not the zone's serial.
TEST_F(getzone_faults, soa_answer_takes_only_the_zones_own_soa)
{
    const std::string parent_lines =
        "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 0, aa 1, ancount 0, aucount 1\n"
        "bad response to SOA query from 127.0.0.1, zone sales.example: the SOA of example, not of the zone\n";
    struct soa_case {
        const char* name;
        const char* owner;
        bool in_authority;
        int result;
        run_reason reason;
        std::string err;
    };
    const soa_case cases[] = {
        {"the parent's SOA in the authority section", "example", true, RESULT_LAST_SERVER_FAILED,
         run_reason::no_soa, parent_lines},
        {"the parent's SOA as the answer", "example", false, RESULT_LAST_SERVER_FAILED, run_reason::no_soa,
         "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 0, aa 1, ancount 1, aucount 0\n"
         "bad response to SOA query from 127.0.0.1, zone sales.example: the SOA of example, not of the zone\n"},
        {"a child's SOA", "a.sales.example", true, RESULT_LAST_SERVER_FAILED, run_reason::no_soa,
         "bad response to SOA query from 127.0.0.1, zone sales.example: rcode 0, aa 1, ancount 0, aucount 1\n"
         "bad response to SOA query from 127.0.0.1, zone sales.example: the SOA of a.sales.example, not of the "
         "zone\n"},
        {"the zone's own SOA in the authority section", "sales.example", true, RESULT_UPTODATE,
         run_reason::up_to_date, ""},
        {"the zone's own SOA in other letter case", "SaLeS.ExAmPlE", false, RESULT_UPTODATE,
         run_reason::up_to_date, ""},
    };
    for (const char* profile : {"seed", "modern"}) {
        for (const soa_case& c : cases) {
            fake = fake_state{};
            fake_setenv("ZONEPULL_PROFILE", profile);
            fake.network.servers = {{false, {framed(soa_answer_of(c.owner, 5, c.in_authority))}}};
            std::string err;
            EXPECT_EQ(run(10, err), c.result) << profile << ": " << c.name;
            EXPECT_EQ(err, c.err) << profile << ": " << c.name;
            EXPECT_EQ(current_result.reason, c.reason) << profile << ": " << c.name;
            expect_each_socket_closed_once();
        }
    }
    // A bad answer moves on: the next server's own SOA is taken.
    fake = fake_state{};
    fake.network.servers = {{false, {framed(soa_answer_of("example", 5, true))}}, up_to_date};
    std::string err;
    quiet = 1;
    EXPECT_EQ(run(10, err), RESULT_UPTODATE);
    EXPECT_EQ(err, "");
    EXPECT_EQ(current_result.server, "127.0.0.2");
    EXPECT_TRUE(current_result.serial_known);
    EXPECT_EQ(current_result.serial, 5u);
}
