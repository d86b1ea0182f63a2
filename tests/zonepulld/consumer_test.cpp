// The consumer asked after a check, on the fake: what it answers becomes
// "live", one that does not serve the file's serial fails the reload (and
// the retry asks again), and the loop goes on while it waits. The
// consumer's answers are built here, apart from the daemon's code.
#include "consumer.hpp"
#include "daemon.hpp"
#include "dns_builder.hpp"
#include "fake_world.hpp"
#include "state_file.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// Milliseconds on the fake's clock at which the first check is expected, so the times in these
// tests are offsets from it. The tests on the fake set up files and hooks first, then call
// daemon_run, which comes back once terminate_at_ms is reached. Only after that do they read the
// state, the log and the recorded spawns and queries.
constexpr int64_t T0 = 1'800'000'000'000;
const std::string STATE = "/var/lib/zonepull";
constexpr unsigned TYPE_SOA = 6, TYPE_NS = 2, CLASS_IN = 1;
constexpr unsigned ANSWER_AA = 0x8400, ANSWER = 0x8000;  // QR with AA, QR alone
// Opcode 4 sits in bits 11 to 14, so this is 0x2000 | 0x0400 = 0x2400. QR stays clear, which makes
// the message a request.
constexpr unsigned NOTIFY_FLAGS = 4u << 11 | 0x0400;

std::string conf_of(const std::string& zone, const std::string& extra)
{
    // `extra` goes last and must bring its own newline. The reload command carries the zone as a
    // separate word, which is how starts_ms tells one zone's reloads from another's.
    return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1\nREFRESH_MIN=1\n" +
           "RELOAD_COMMAND=reload " + zone + "\n" + extra;
}

std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    // The bound is written as i + 1 < size so that an empty argv does not wrap around, and an
    // option that stands last, with no value after it, gives "".
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return "";
}

// The primary serves every zone at `serial`; zonepull writes the file.
void serve(fake_world& w, uint32_t serial)
{
    // The serial is captured by value because serve has returned long before the daemon starts
    // anything; the world is captured by reference and must outlive the run.
    w.on_spawn = [&w, serial](const fake_spawn& s) {
        if (s.argv[0] != "zonepull")
            return fake_run{};
        // A run given -s 19 while the primary is at 19 leaves the file alone and ends with 0;
        // given any other serial, it writes the file at 19 and ends with 1. Every zonepull run
        // must carry a numeric -s, since stoul throws on the empty text arg_after gives for a
        // missing option.
        if (std::stoul(arg_after(s.argv, "-s")) == serial)
            return fake_run{0, "", 0, ""};
        w.files[arg_after(s.argv, "-f")] = soa_file(arg_after(s.argv, "-z"), serial);
        return fake_run{1, "", 0, ""};
    };
}

std::vector<int64_t> starts_ms(const fake_world& w, const std::string& program, const std::string& zone)
{
    std::vector<int64_t> at;
    // The zone has to be a whole argument, so this works both for zonepull's -z value and for the
    // word after "reload", and sub.a.example would not count as a.example.
    for (const fake_spawn* s : w.spawns_of(program))
        if (std::find(s->argv.begin(), s->argv.end(), zone) != s->argv.end())
            at.push_back(s->at_ms - T0);
    return at;
}

// The ID is the first two bytes of a DNS message, high byte first: 0x12 0x34 gives 0x1234. The
// query must hold at least two bytes.
unsigned id_of(const std::vector<uint8_t>& query) { return unsigned(query[0]) << 8 | query[1]; }

dns_bytes soa_of(const std::string& zone, uint32_t serial)
{
    return build_rr(build_name(zone), TYPE_SOA, CLASS_IN, 3600,
                    build_soa_rdata(build_name("ns." + zone), build_name("hostmaster." + zone), serial, 100, 20,
                                    300, 60));
}

// A consumer's answer to `query` for `zone`.
dns_bytes answer_of(const std::vector<uint8_t>& query, const std::string& zone, unsigned flags,
                    std::vector<dns_bytes> answers)
{
    // The ID is taken from the query passed in, so a caller can forge a mismatch by passing an
    // altered copy. The question always names `zone`, whatever the records in `answers` belong to.
    return build_message(id_of(query), flags, {build_question(build_name(zone), TYPE_SOA, CLASS_IN)},
                         std::move(answers));
}

int status_of(const std::string& zone)
{
    // The printed text is captured and dropped, as only the exit status counts here. Call this
    // while the fake is still in place and after the daemon has ended, so that the state it left
    // is what gets read.
    testing::internal::CaptureStdout();
    const int status = status_command(STATE, zone);
    testing::internal::GetCapturedStdout();
    return status;
}

daemon_options options()
{
    daemon_options o;
    // The bare name must match what serve compares with argv[0] and what the tests pass to
    // starts_ms.
    o.zonepull = "zonepull";
    return o;
}

proc_address address_of(const char* text)
{
    proc_address a{};
    // A text that does not parse fails the test but does not stop it; the caller then gets the
    // zeroed address.
    EXPECT_TRUE(proc_posix_services().parse_address(text, &a));
    return a;
}

using answer_script = std::function<fake_world::reply(const std::vector<uint8_t>& query)>;

// The leading true marks a reply that does arrive, `ms` after the query; a default reply{} stands
// for silence.
fake_world::reply after(int64_t ms, dns_bytes bytes) { return {true, ms, std::move(bytes)}; }

// The file is at 19; the consumer answers as each case scripts, every time.
TEST(Consumer, WhatTheConsumerAnswersIsLiveAndAnythingButTheFilesSerialFailsTheReload)
{
    // The scripts below hold this by reference, so it has to outlive `cases`.
    const std::string Z = "a.example";
    struct expectation {
        const char* name;
        answer_script consumer;
        bool ok;
        bool live_known;
        uint32_t live;
        std::string words;  // in the check's result
        size_t queries;     // to the consumer by the first check's end, a second apart
    };
    // A right answer to the first query ends the check. Anything else has the consumer asked once
    // more a second later, and the last outcome decides the result, which is why the failing cases
    // count 2 queries.
    const std::vector<expectation> cases = {
        {"serves 19", [&](const auto& q) { return after(5, answer_of(q, Z, ANSWER_AA, {soa_of(Z, 19)})); }, true,
         true, 19, "new zone file (serial 19), reloaded: reload a.example, served by the consumer", 1},
        {"serves 18", [&](const auto& q) { return after(5, answer_of(q, Z, ANSWER_AA, {soa_of(Z, 18)})); }, false,
         true, 18, ", but the consumer 127.0.0.1@5300 serves serial 18, not 19", 2},
        {"serves 19 a second after the reload",
         [&, asked = std::make_shared<int>(0)](const auto& q) {
             // The counter is shared because copying the script into the vector copies the lambda,
             // and its call operator is const. The query at 0 s reads 18 and the one at 1 s reads
             // 19, so the check succeeds without a retry.
             return after(5, answer_of(q, Z, ANSWER_AA, {soa_of(Z, ++*asked == 1 ? 18 : 19)}));
         },
         true, true, 19, "reloaded: reload a.example, served by the consumer", 2},
        {"SERVFAIL", [&](const auto& q) { return after(5, answer_of(q, Z, ANSWER | 2, {})); }, false, false, 0,
         ", but the consumer 127.0.0.1@5300 answered SERVFAIL", 2},
        {"silent", [](const auto&) { return fake_world::reply{}; }, false, false, 0,
         ", but the consumer 127.0.0.1@5300 did not answer within 1 s (2 queries)", 2},
        {"another ID is no answer",
         [&](const auto& q) {
             // Flipping the lowest bit of the ID leaves the rest of the answer correct, so only
             // the ID comparison can reject it.
             std::vector<uint8_t> other = q;
             other[1] ^= 1;
             return after(5, answer_of(other, Z, ANSWER_AA, {soa_of(Z, 19)}));
         },
         false, false, 0, ", but the consumer 127.0.0.1@5300 did not answer within 1 s (2 queries)", 2},
        {"another zone's question is no answer",
         [&](const auto& q) {
             // The ID matches and the record agrees with its own question, so only comparing the
             // question with the zone asked for can reject this one.
             return after(5, build_message(id_of(q), ANSWER_AA,
                                           {build_question(build_name("b.example"), TYPE_SOA, CLASS_IN)},
                                           {soa_of("b.example", 19)}));
         },
         false, false, 0, ", but the consumer 127.0.0.1@5300 did not answer within 1 s (2 queries)", 2},
        {"without AA", [&](const auto& q) { return after(5, answer_of(q, Z, ANSWER, {soa_of(Z, 19)})); }, false,
         false, 0, ", but the consumer 127.0.0.1@5300 answered without authority for the zone", 2},
        {"another owner's SOA",
         [&](const auto& q) { return after(5, answer_of(q, Z, ANSWER_AA, {soa_of("sub." + Z, 19)})); }, false,
         false, 0, ", but the consumer 127.0.0.1@5300 answered without the zone's SOA", 2},
        {"NS only",
         [&](const auto& q) {
             return after(5, answer_of(q, Z, ANSWER_AA,
                                       {build_rr(build_name(Z), TYPE_NS, CLASS_IN, 3600, build_name("ns." + Z))}));
         },
         false, false, 0, ", but the consumer 127.0.0.1@5300 answered without the zone's SOA", 2},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh world, so files, spawns and queries from one never count in the
        // next. The guard is declared after the world and so ends before it.
        fake_world w;
        fake_world_guard guard(w);
        serve(w, 19);
        w.files["/etc/zonepull/a.conf"] = conf_of(Z, "CONSUMER=127.0.0.1@5300\n");
        w.consumer = [&](const proc_address& to, const std::vector<uint8_t>& query) {
            EXPECT_EQ(proc.address_text(to) + "@" + std::to_string(to.port), "127.0.0.1@5300");
            return c.consumer(query);
        };
        // The retry starts at 20 s or later and asks twice, a second apart; stopping at 25 s
        // leaves room for both queries but not for a second retry.
        w.terminate_at_ms = T0 + 25'000;  // past one retry (20 s)
        testing::internal::CaptureStderr();
        daemon_run(options());
        const std::string log = testing::internal::GetCapturedStderr();

        zone_record r;
        ASSERT_TRUE(state_read(STATE, Z, &r));
        EXPECT_EQ(r.last_ok, c.ok);
        EXPECT_EQ(r.live_known, c.live_known);
        EXPECT_EQ(r.live_serial, c.live);
        EXPECT_NE(log.find(c.words), std::string::npos) << log;
        // This has to be an ASSERT, because the next line reads the first element.
        ASSERT_FALSE(w.consumer_queries.empty());
        EXPECT_EQ(w.consumer_queries[0].first, T0);  // asked as the reload ends
        // A failure is retried at the retry interval, the reload again and
        // the consumer asked again; status says so once the retry has failed.
        const std::vector<int64_t> reloads = starts_ms(w, "reload", Z);
        if (c.ok) {
            EXPECT_EQ(reloads, (std::vector<int64_t>{0}));
            EXPECT_EQ(w.consumer_queries.size(), c.queries);
            EXPECT_EQ(status_of(Z), 0);
        } else {
            ASSERT_EQ(reloads.size(), 2u);
            EXPECT_GE(reloads[1], 20'000);
            // Both attempts ask the full number of times: 2 queries in the first check and 2 in
            // the retry make 4.
            EXPECT_EQ(w.consumer_queries.size(), 2 * c.queries);
            EXPECT_EQ(status_of(Z), 1);
        }
        if (c.queries == 2) {  // the second query a second after the first
            EXPECT_EQ(w.consumer_queries[1].first, T0 + 1000);
        }
    }
}

// Several consumers are asked in turn; the first that does not serve the
// file's serial is the one named.
TEST(Consumer, EachConsumerIsAskedInTurnAndTheOneBehindIsNamed)
{
    fake_world w;
    fake_world_guard guard(w);
    serve(w, 19);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "CONSUMER=127.0.0.1@5300 ::1@5301\n");
    std::vector<std::string> asked;
    w.consumer = [&](const proc_address& to, const std::vector<uint8_t>& q) {
        asked.push_back(proc.address_text(to) + "@" + std::to_string(to.port));
        // The port alone decides the answer: 5300 is at the file's serial, 5301 one behind.
        return after(5, answer_of(q, "a.example", ANSWER_AA, {soa_of("a.example", to.port == 5300 ? 19 : 18)}));
    };
    // Stopping at 5 s, before any retry, keeps the list of consumers asked to those of a single
    // check.
    w.terminate_at_ms = T0 + 5'000;
    testing::internal::CaptureStderr();
    daemon_run(options());
    const std::string log = testing::internal::GetCapturedStderr();

    // The first consumer is right at once and is asked once; the second is asked again before its
    // wrong serial counts as a failure.
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1@5300", "::1@5301", "::1@5301"}));
    EXPECT_NE(log.find("reloaded: reload a.example, but the consumer ::1@5301 serves serial 18, not 19"),
              std::string::npos)
        << log;
    zone_record r;
    ASSERT_TRUE(state_read(STATE, "a.example", &r));
    EXPECT_EQ(r.live_serial, 18u);
}

// While the consumer takes its time, a NOTIFY is answered and another
// zone's check runs; the check waiting for the consumer ends when it answers.
TEST(Consumer, TheLoopGoesOnWhileTheConsumerIsAsked)
{
    fake_world w;
    fake_world_guard guard(w);
    serve(w, 19);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "CONSUMER=127.0.0.1@5300\n");
    w.files["/etc/zonepull/b.conf"] = conf_of("b.example", "");
    // The file is already at the primary's serial, so b.example's runs find nothing new to write.
    w.files["/zones/b.example.zone"] = soa_file("b.example", 19);
    w.consumer = [&](const proc_address&, const std::vector<uint8_t>& q) {
        // 900 ms is inside the one-second wait, so a single query is enough, yet long enough for
        // the NOTIFY at 300 ms to fall in the middle.
        return after(900, answer_of(q, "a.example", ANSWER_AA, {soa_of("a.example", 19)}));
    };
    const dns_bytes notify = build_message(0x4242, NOTIFY_FLAGS,
                                           {build_question(build_name("b.example"), TYPE_SOA, CLASS_IN)}, {});
    // The sender is the address in the conf's SERVERS line.
    w.inbox.emplace(T0 + 300, fake_world::datagram{address_of("192.0.2.1"), notify});
    w.terminate_at_ms = T0 + 5'000;
    daemon_options o = options();
    o.listen.push_back(address_of("127.0.0.1"));
    testing::internal::CaptureStderr();
    daemon_run(o);
    const std::string log = testing::internal::GetCapturedStderr();

    ASSERT_EQ(w.answers.size(), 1u);
    EXPECT_EQ(w.answers[0].first, T0 + 300);  // not held until the consumer answered
    // The run at 0 is the first check; the one at 300 is the check the NOTIFY brought, started
    // while a.example was still waiting.
    EXPECT_EQ(starts_ms(w, "zonepull", "b.example"), (std::vector<int64_t>{0, 300}));
    zone_record r;
    ASSERT_TRUE(state_read(STATE, "a.example", &r));
    EXPECT_TRUE(r.last_ok);
    // The check is dated by the consumer's answer, not by the end of the transfer or the reload.
    EXPECT_EQ(r.last_check_ms, T0 + 900);
    EXPECT_EQ(r.live_serial, 19u);
    EXPECT_NE(log.find("served by the consumer"), std::string::npos) << log;
}

// ZONE_FILE_MODE added to a running zone's conf: the next check sets the
// mode and reloads, though the file has not changed.
TEST(Consumer, AModeAddedToTheConfIsSetAtTheNextCheck)
{
    fake_world w;
    fake_world_guard guard(w);
    serve(w, 19);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "");
    // The conf is replaced before the hangup signal is raised, in the same event, so the daemon
    // cannot reread the old text. The signal is OR-ed in to keep others that may be pending.
    w.events.emplace(T0 + 10'000, [&] {
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "ZONE_FILE_MODE=0644\n");
        w.signals |= PROC_SIG_HANGUP;
    });
    w.terminate_at_ms = T0 + 150'000;
    testing::internal::CaptureStderr();
    daemon_run(options());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(w.modes.at("/zones/a.example.zone"), 0644u);
    const std::vector<int64_t> reloads = starts_ms(w, "reload", "a.example");
    ASSERT_EQ(reloads.size(), 2u) << log;
    // The first reload belongs to the initial transfer; the second must come after the conf
    // changed at 10 s.
    EXPECT_GE(reloads[1], 10'000);
    EXPECT_NE(log.find("up to date at serial 19, its mode set to 0644, reloaded: reload a.example"),
              std::string::npos)
        << log;
}

}  // namespace

// The root's name is empty text once expanded; its consumer's answer is
// still the answer to the query for ".".
TEST(Consumer, AnAnswerForTheRootIsRead)
{
    const dns_bytes root_soa = build_rr(build_name("."), TYPE_SOA, CLASS_IN, 3600,
                                        build_soa_rdata(build_name("a.root-servers.net"),
                                                        build_name("nstld.verisign-grs.com"), 2027010401, 1800,
                                                        900, 604800, 86400));
    const dns_bytes answer =
        build_message(0x1234, ANSWER_AA, {build_question(build_name("."), TYPE_SOA, CLASS_IN)}, {root_soa});
    // The reader is called directly, with neither the fake nor the daemon, on bytes whose ID
    // matches the one it is told to expect.
    const consumer_reading reading = consumer_read_answer(answer, ".", 0x1234);
    EXPECT_EQ(reading.kind, consumer_reading_kind::serves);
    EXPECT_EQ(reading.serial, 2027010401u);
    // The same bytes read for another zone must be turned down, so the root's empty name does not
    // pass as a match for every zone.
    EXPECT_EQ(consumer_read_answer(answer, "org", 0x1234).kind, consumer_reading_kind::not_ours);
}
