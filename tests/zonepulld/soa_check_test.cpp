// The daemon's own SOA check, on the fake: which answers end a check as
// "up to date" without a zonepull run, and which go on to the next server
// and in the end to zonepull. The primaries' answers are built here, apart
// from the daemon's code (the TSIG signatures by the test signer).
#include "daemon.hpp"
#include "dns_builder.hpp"
#include "fake_world.hpp"
#include "state_file.hpp"
#include "tsig_signer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The moment the fake clock starts at, in milliseconds. Times in the tables below are counted from
// it.
constexpr int64_t T0 = 1'800'000'000'000;
const std::string STATE = "/var/lib/zonepull";
const std::string Z = "a.example";
constexpr unsigned TYPE_SOA = 6, TYPE_NS = 2, CLASS_IN = 1;
// Bits of the DNS header's flags: 0x8000 marks an answer, 0x0400 with it the authority, and 0x0200
// a cut one. REFUSED is a response code and sits in the low four bits, so it is joined with an or.
constexpr unsigned ANSWER_AA = 0x8400, ANSWER = 0x8000, TRUNCATED = 0x0200, REFUSED = 5;
const std::string SECRET = "secret of the zone key, 32 bytes.";
// The key file takes base64 while the test signer takes bytes, so the two constants must be kept
// the same secret. If one is changed alone, good answers no longer verify.
const std::string SECRET_B64 = "c2DmudK3XF2xBUVrWEI1b32rFNeuvOvyCiBbLta2CAXi";
// The length in bytes of an HMAC-SHA256 MAC, needed to find it in a query.
constexpr size_t SHA256_MAC = 32;

// The order of the two servers is the order in which they are asked. REFRESH_MIN=1 keeps the lower
// bound from raising the short timers used here. The extra lines come last.
std::string conf_of(const std::string& zone, const std::string& extra = "")
{
    return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1 192.0.2.2\nREFRESH_MIN=1\n" +
           "RELOAD_COMMAND=reload " + zone + "\n" + extra;
}

daemon_options options()
{
    daemon_options o;
    o.zonepull = "zonepull";
    return o;
}

// The first two bytes of a message, high byte first. An answer must carry the same ID to be taken
// for this query.
unsigned id_of(const std::vector<uint8_t>& query) { return unsigned(query[0]) << 8 | query[1]; }

// The numbers after the serial are refresh, retry, expire and minimum. The owner is a parameter,
// so that a case can answer with another zone's record.
dns_bytes soa_of(const std::string& owner, uint32_t serial)
{
    return build_rr(build_name(owner), TYPE_SOA, CLASS_IN, 3600,
                    build_soa_rdata(build_name("ns." + owner), build_name("hostmaster." + owner), serial, 100, 20,
                                    300, 60));
}

// The answer to `query` with `flags` (QR, AA, TC, RCODE) and these records.
dns_bytes answer_of(const std::vector<uint8_t>& query, unsigned flags, std::vector<dns_bytes> answers,
                    const std::string& question = Z)
{
    return build_message(id_of(query), flags, {build_question(build_name(question), TYPE_SOA, CLASS_IN)},
                         std::move(answers));
}

dns_bytes serial_answer(const std::vector<uint8_t>& query, uint32_t serial)
{
    return answer_of(query, ANSWER_AA, {soa_of(Z, serial)});
}

// Takes the parser from proc_posix_services() and not from proc, so it does not depend on which
// services proc holds when it is called.
proc_address address_of(const char* text)
{
    proc_address a{};
    EXPECT_TRUE(proc_posix_services().parse_address(text, &a));
    return a;
}

using reply = fake_world::primary_reply;
// The time counts from the query, not from the start: a query sent at +1 with an answer after 5 is
// answered at +6. Without a sender the answer comes from the server that was asked.
fake_world::primary_answer after(int64_t ms, dns_bytes bytes, std::optional<proc_address> from = std::nullopt)
{
    return {ms, std::move(bytes), from};
}
reply answers(std::vector<fake_world::primary_answer> list) { return {false, std::move(list)}; }
// Differs from refused(): the query is taken and nothing comes back, so the daemon has to wait out
// its time. With refused() it learns at once that nobody listens.
reply silent() { return {false, {}}; }
reply refused() { return {}; }

// How a server was asked: "192.0.2.1 udp +0" (ms after the start).
std::vector<std::string> asked(const fake_world& w)
{
    std::vector<std::string> out;
    // Keeps the order of asking, repeats included, so comparing the whole list also checks the
    // number of tries and their times.
    for (const fake_world::primary_query& q : w.primary_queries)
        out.push_back(proc.address_text(q.to) + (q.tcp ? " tcp +" : " udp +") + std::to_string(q.at_ms - T0));
    return out;
}

// One check of a.example, whose file holds serial 19: its primaries
// answer as `primary` says; zonepull, when started, finds it up to date.
struct one_check {
    fake_world w;
    // Declared after w, so it is made once the world exists and is gone before the world is.
    fake_world_guard guard{w};
    std::string log;
    zone_record record;

    // The constructor runs the whole daemon from start to termination, so a test only has to look
    // at the members afterwards. The world stays in place as long as the object lives, which the
    // reading of addresses and state relies on.
    one_check(const std::function<reply(const proc_address&, bool, const std::vector<uint8_t>&)>& primary,
              const std::string& extra = "", daemon_options o = options())
    {
        w.files["/zones/" + Z + ".zone"] = soa_file(Z, 19);
        w.files["/etc/zonepull/a.conf"] = conf_of(Z, extra);
        w.primary = primary;
        // Late enough for the slowest case, which starts zonepull at 4000 ms, and well before the
        // next check, which is 90 s or more away. So just one check is seen.
        w.terminate_at_ms = T0 + 8'000;
        testing::internal::CaptureStderr();
        daemon_run(o);
        log = testing::internal::GetCapturedStderr();
        // The record is read back from the state directory, so the cases check what was saved and
        // not only what was logged.
        EXPECT_TRUE(state_read(STATE, Z, &record));
    }
    // The daemon's zonepull, or a conf's own.
    std::vector<const fake_spawn*> zonepulls() const
    {
        // Both programs are looked for, so a case that expects none also fails if the wrong one
        // was started.
        std::vector<const fake_spawn*> found = w.spawns_of("zonepull");
        for (const fake_spawn* s : w.spawns_of("/opt/zonepull"))
            found.push_back(s);
        return found;
    }
};

constexpr const char* UP_TO_DATE = "a.example: up to date at serial 19 while none is known live, reloaded: reload a.example";

TEST(SoaCheck, OnlyAnAnswerThatPassesEveryCheckEndsTheCheckWithoutZonepull)
{
    const proc_address elsewhere = address_of("192.0.2.99");
    struct expectation {
        const char* name;
        std::function<reply(const proc_address& to, bool tcp, const std::vector<uint8_t>& q)> primary;
        std::string extra;  // conf lines
        // Whether zonepull has to be started, which is the case for a newer serial, for no usable
        // answer, and for a conf with a program of its own.
        bool zonepull;      // started, at the end of the asking
        std::vector<std::string> asked;
        // Compared only when zonepull is expected. It stays 0 where no server is asked first.
        int64_t started = 0;  // zonepull, ms after the start
    };
    // Makes a primary whose first server answers as the case says and whose second always holds
    // serial 19. The check then ends without zonepull, and the time of the second server's query
    // shows how soon the first was given up.
    const auto first_fails = [](std::function<reply(const std::vector<uint8_t>&)> first) {
        return [first](const proc_address& to, bool, const std::vector<uint8_t>& q) {
            return to.bytes[3] == 1 ? first(q) : answers({after(5, serial_answer(q, 19))});
        };
    };
    const std::vector<expectation> cases = {
        {"the held serial: up to date",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 19))}); }, "", false,
         {"192.0.2.1 udp +0"}},
        {"an older serial: up to date",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 18))}); }, "", false,
         {"192.0.2.1 udp +0"}},
        {"a newer serial: zonepull",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 20))}); }, "", true,
         {"192.0.2.1 udp +0"}, 5},
        // 19 + 2^31 + 1 is behind 19 in sequence space, but a larger number.
        {"a serial past half the space: older by RFC 1982 (the modern profile)",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 2'147'483'668u))}); }, "",
         false, {"192.0.2.1 udp +0"}},
        {"a serial past half the space: newer in the default profile, compared as numbers",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 2'147'483'668u))}); },
         "ZONEPULL_PROFILE=off\n", true, {"192.0.2.1 udp +0"}, 5},
        {"an answer from elsewhere is passed over",
         [&](const auto&, bool, const auto& q) {
             // The stray answer comes first and says 19. Had it been taken, zonepull would not
             // run; the start at 10 ms shows that the daemon kept waiting for the server's own
             // answer, which says 20.
             return answers({after(1, serial_answer(q, 19), elsewhere), after(10, serial_answer(q, 20))});
         },
         "", true, {"192.0.2.1 udp +0"}, 10},
        {"another ID from the server: asked again over TCP",
         [&](const auto&, bool tcp, const auto& q) {
             // Only the lowest bit of the ID is changed, so the answer is right in everything
             // else.
             std::vector<uint8_t> other_id = q;
             other_id[1] ^= 1;
             if (tcp)
                 return answers({after(5, serial_answer(q, 20))});
             // The right answer would follow at 3 ms, but the daemon has turned to TCP at 1 ms and
             // no longer takes it. TCP says 20 after 5 ms, hence zonepull at 6. If the late UDP
             // answer counted, its 19 would end the check without zonepull.
             return answers({after(1, serial_answer(other_id, 19)), after(3, serial_answer(q, 19))});
         },
         "", true, {"192.0.2.1 udp +0", "192.0.2.1 tcp +1"}, 6},
        {"another question from the server: asked again over TCP",
         [&](const auto&, bool tcp, const auto& q) {
             if (tcp)
                 return answers({after(5, serial_answer(q, 20))});
             // The ID is right and the question is another zone's. The times run as in the case
             // before: TCP at 1 ms and zonepull at 6.
             return answers({after(1, answer_of(q, ANSWER_AA, {soa_of("b.example", 19)}, "b.example")),
                             after(3, serial_answer(q, 19))});
         },
         "", true, {"192.0.2.1 udp +0", "192.0.2.1 tcp +1"}, 6},
        {"nothing but answers from elsewhere: silence, then the next server",
         [&](const auto& to, bool, const auto& q) {
             // An answer from elsewhere does not shorten the wait. Each server gets two tries of
             // 1000 ms, so the queries go out at 0, 1000, 2000 and 3000, and zonepull starts at
             // 4000.
             return to.bytes[3] == 2 ? silent() : answers({after(1, serial_answer(q, 19), elsewhere)});
         },
         "", true, {"192.0.2.1 udp +0", "192.0.2.1 udp +1000", "192.0.2.2 udp +2000", "192.0.2.2 udp +3000"}, 4000},
        {"another zone's SOA: the next server",
         first_fails([](const auto& q) { return answers({after(5, answer_of(q, ANSWER_AA, {soa_of("sub." + Z, 19)}))}); }),
         "", false, {"192.0.2.1 udp +0", "192.0.2.2 udp +5"}},
        {"no SOA behind the question: the next server",
         first_fails([](const auto& q) {
             // The flags and the question are right and the answer section is not empty, but its
             // record is an NS, so it holds no serial to compare.
             return answers({after(5, answer_of(q, ANSWER_AA,
                                           {build_rr(build_name(Z), TYPE_NS, CLASS_IN, 3600, build_name("ns." + Z))}))});
         }),
         "", false, {"192.0.2.1 udp +0", "192.0.2.2 udp +5"}},
        {"REFUSED: the next server",
         first_fails([](const auto& q) { return answers({after(5, answer_of(q, ANSWER | REFUSED, {}))}); }), "", false,
         {"192.0.2.1 udp +0", "192.0.2.2 udp +5"}},
        {"no AA: the next server",
         first_fails([](const auto& q) { return answers({after(5, answer_of(q, ANSWER, {soa_of(Z, 19)}))}); }), "", false,
         {"192.0.2.1 udp +0", "192.0.2.2 udp +5"}},
        {"silent: asked again after a second, then the next server",
         first_fails([](const auto&) { return silent(); }), "", false,
         {"192.0.2.1 udp +0", "192.0.2.1 udp +1000", "192.0.2.2 udp +2000"}},
        {"nothing listens: the next server at once", first_fails([](const auto&) { return refused(); }), "", false,
         {"192.0.2.1 udp +0", "192.0.2.2 udp +0"}},
        {"truncated: the same server over TCP",
         [](const auto&, bool tcp, const auto& q) {
             // Over UDP the answer has the cut flag and no records. That is no failure of the
             // server, so the second one must not be asked.
             return answers({after(5, tcp ? serial_answer(q, 19) : answer_of(q, ANSWER_AA | TRUNCATED, {}))});
         },
         "", false, {"192.0.2.1 udp +0", "192.0.2.1 tcp +5"}},
        {"no server gives an answer: zonepull says why",
         [](const auto&, bool, const auto& q) { return answers({after(5, answer_of(q, ANSWER | REFUSED, {}))}); }, "",
         true, {"192.0.2.1 udp +0", "192.0.2.2 udp +5"}, 10},
        {"a conf's own ZONEPULL program is always run",
         [](const auto&, bool, const auto& q) { return answers({after(5, serial_answer(q, 19))}); }, "ZONEPULL=/opt/zonepull\n",
         true, {}},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.name);
        // A world and a daemon of its own for each case, so no state or timer carries over.
        one_check check(c.primary, c.extra);
        EXPECT_EQ(asked(check.w), c.asked);
        // Must stop the case when it fails, as the first element is used below.
        ASSERT_EQ(check.zonepulls().size(), c.zonepull ? 1u : 0u) << check.log;
        if (c.zonepull) {
            // As ever: started once the asking is over, to compare with 19.
            const fake_spawn& s = *check.zonepulls()[0];
            EXPECT_EQ(s.at_ms - T0, c.started);
            EXPECT_NE(std::find(s.argv.begin(), s.argv.end(), "19"), s.argv.end());
        }
        // Both ways end alike: up to date, reloaded, the next check at the refresh.
        EXPECT_TRUE(check.record.last_ok);
        // The result is the same text whether the daemon or zonepull found it out, so an operator
        // sees no difference.
        EXPECT_EQ(check.record.last_result, "up to date at serial 19 while none is known live, reloaded: reload a.example");
        EXPECT_NE(check.log.find(UP_TO_DATE), std::string::npos) << check.log;
        EXPECT_TRUE(check.record.live_known);
        // 90 s fits a refresh of 100 s brought forward by at most a tenth. The retry of 20 s, used
        // after a failure, would fall short of it.
        EXPECT_GE(check.record.next_check_ms, check.record.last_check_ms + 90'000);
        // The held serial was not known to be live, so the check ends with a reload, and with only
        // one.
        EXPECT_EQ(check.w.spawns_of("reload").size(), 1u);
    }
}

// A keyed zone: every query signed with the zone's key, and only an answer
// whose MAC verifies counts; an unsigned or wrongly signed one moves on.
TEST(SoaCheck, AKeyedZoneTakesOnlyAnswersItsKeySigned)
{
    const tsig_test_key key = test_key("hmac-sha256", "xfr.example", dns_bytes(SECRET.begin(), SECRET.end()));
    // The same name and algorithm with the secret's bytes reversed, so that only the MAC can tell
    // the two keys apart.
    const tsig_test_key other = test_key("hmac-sha256", "xfr.example", dns_bytes(SECRET.rbegin(), SECRET.rend()));
    const auto signed_by = [](const tsig_test_key& k, const std::vector<uint8_t>& q, const dns_bytes& answer) {
        tsig_signer signer{k};
        // The signer gets the fake clock's time in seconds. With the real time the signature would
        // lie outside the window that TSIG allows, and good answers would be refused.
        signer.time_signed = uint64_t(T0 / 1000);
        // The MAC of an answer also covers the MAC of its query, so the signer needs the query
        // before it signs.
        signer.start(q, SHA256_MAC);
        return signer.sign(answer);
    };
    struct expectation {
        const char* name;
        std::function<dns_bytes(const std::vector<uint8_t>& q)> first;  // server 1's answer
        bool zonepull;
    };
    // Where the answer must not be taken it says 19, the held serial. If the daemon believed it,
    // zonepull would not start and the case would fail.
    const std::vector<expectation> cases = {
        {"signed: up to date", [&](const auto& q) { return signed_by(key, q, serial_answer(q, 19)); }, false},
        {"unsigned: not taken", [&](const auto& q) { return serial_answer(q, 19); }, true},
        {"another secret's MAC: not taken", [&](const auto& q) { return signed_by(other, q, serial_answer(q, 19)); },
         true},
        {"signed, newer", [&](const auto& q) { return signed_by(key, q, serial_answer(q, 20)); }, true},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> queries_signed;
        const auto primary = [&](const proc_address& to, bool, const std::vector<uint8_t>& q) {
            // Noted here and checked after the run, so that the queries to the second server are
            // covered as well.
            queries_signed.push_back(query_signed_by(key, q, SHA256_MAC));
            // The second server gives no answer, so that only the first's decides.
            return to.bytes[3] == 1 ? answers({after(5, c.first(q))}) : refused();
        };
        fake_world w;
        fake_world_guard guard(w);
        w.files["/zones/" + Z + ".zone"] = soa_file(Z, 19);
        w.files["/etc/zonepull/a.conf"] = conf_of(Z, "ZONEPULL_TSIG_KEY=/etc/zonepull/a.key\n");
        w.files["/etc/zonepull/a.key"] = "hmac-sha256:xfr.example:" + SECRET_B64 + "\n";
        w.primary = primary;
        w.terminate_at_ms = T0 + 8'000;
        testing::internal::CaptureStderr();
        daemon_run(options());
        const std::string log = testing::internal::GetCapturedStderr();
        // all_of is true for an empty list, so without this a daemon that asked nobody would pass.
        ASSERT_FALSE(queries_signed.empty());
        EXPECT_TRUE(std::all_of(queries_signed.begin(), queries_signed.end(), [](bool b) { return b; }));
        // An answer that is not taken leads to the second server, where nobody listens, and from
        // there to zonepull. For the newer serial the signed answer itself calls for it.
        EXPECT_EQ(w.spawns_of("zonepull").size(), c.zonepull ? 1u : 0u) << log;
    }
}

// --checks-over-tcp asks over TCP alone; --max-checks 0 leaves every check
// to zonepull, as before the daemon asked itself.
TEST(SoaCheck, TheTransportAndTheBoundAreTheDaemonsOptions)
{
    // Answers over UDP and TCP alike, so the option alone decides which of them is used.
    const auto up_to_date = [](const proc_address&, bool, const std::vector<uint8_t>& q) {
        return answers({after(5, serial_answer(q, 19))});
    };
    daemon_options tcp = options();
    tcp.checks_over_tcp = true;
    one_check over_tcp(up_to_date, "", tcp);
    EXPECT_EQ(asked(over_tcp.w), (std::vector<std::string>{"192.0.2.1 tcp +0"}));
    EXPECT_TRUE(over_tcp.zonepulls().empty());
    EXPECT_EQ(over_tcp.record.last_result, "up to date at serial 19 while none is known live, reloaded: reload a.example");

    daemon_options none = options();
    // The primary would answer that the copy is up to date. The empty list of queries shows that
    // it was never asked, and the check is still made, by zonepull.
    none.max_checks = 0;
    one_check by_zonepull(up_to_date, "", none);
    EXPECT_TRUE(asked(by_zonepull.w).empty());
    EXPECT_EQ(by_zonepull.zonepulls().size(), 1u);
}

// Many zones due at once: at most --max-checks asked at a time, each as
// its place comes free, and none waits for a transfer's place.
TEST(SoaCheck, AtMostMaxChecksAreAskedAtOnce)
{
    fake_world w;
    fake_world_guard guard(w);
    // One digit each, because the answer below reads back exactly two characters of the name.
    for (int i = 0; i < 7; ++i) {
        const std::string zone = "z" + std::to_string(i) + ".example";
        w.files["/zones/" + zone + ".zone"] = soa_file(zone, 19);
        w.files["/etc/zonepull/" + zone + ".conf"] = conf_of(zone);
    }
    w.primary = [](const proc_address&, bool, const std::vector<uint8_t>& q) {
        // The question's zone, read back from the query: "zN.example".
        const std::string zone(q.begin() + 13, q.begin() + 15);
        return answers({after(100, build_message(id_of(q), ANSWER_AA,
                                            {build_question(build_name(zone + ".example"), TYPE_SOA, CLASS_IN)},
                                            {soa_of(zone + ".example", 19)}))});
    };
    w.terminate_at_ms = T0 + 8'000;
    daemon_options o = options();
    // Three checks against one transfer, so if checks took a transfer's place they would go out
    // singly.
    o.max_checks = 3;
    o.max_transfers = 1;
    testing::internal::CaptureStderr();
    daemon_run(o);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int64_t> at;
    for (const fake_world::primary_query& q : w.primary_queries)
        at.push_back(q.at_ms - T0);
    // Every answer takes 100 ms. Three zones are asked at 0, three more when those places come
    // free at 100, and the seventh at 200.
    EXPECT_EQ(at, (std::vector<int64_t>{0, 0, 0, 100, 100, 100, 200})) << log;
    EXPECT_TRUE(w.spawns_of("zonepull").empty());
}

// A check that cannot ask (here: its key file cannot be read) while every
// transfer's place is taken waits for one, and zonepull starts when it frees.
TEST(SoaCheck, ACheckThatCannotAskWaitsForATransfersPlace)
{
    fake_world w;
    fake_world_guard guard(w);
    // No zone file goes with this conf, so b.example has no copy and goes straight to zonepull,
    // which takes the only transfer place from the start.
    w.files["/etc/zonepull/b.conf"] = conf_of("b.example");
    w.on_spawn = [](const fake_spawn& s) {
        // The run for b.example lasts 5000 ms and any other ends at once, so the place is free
        // again at exactly 5000.
        return fake_run{0, "", std::find(s.argv.begin(), s.argv.end(), "b.example") != s.argv.end() ? 5000 : 0, ""};
    };
    // The second zone comes in while the place is taken. The hangup signal makes the running
    // daemon read its confs again; without it a.conf would go unnoticed.
    w.events.emplace(T0 + 1000, [&] {
        w.files["/zones/" + Z + ".zone"] = soa_file(Z, 19);
        w.files["/etc/zonepull/a.conf"] = conf_of(Z, "ZONEPULL_TSIG_KEY=/etc/zonepull/missing.key\n");
        w.signals |= PROC_SIG_HANGUP;
    });
    // This server would say that the copy is up to date, so the empty list of queries below shows
    // that an unreadable key stops the asking and does not lead to an unsigned query.
    w.primary = [](const proc_address&, bool, const std::vector<uint8_t>& q) {
        return answers({after(5, serial_answer(q, 19))});
    };
    w.terminate_at_ms = T0 + 8'000;
    daemon_options o = options();
    o.max_transfers = 1;
    testing::internal::CaptureStderr();
    daemon_run(o);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<int64_t> a_started;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (std::find(s->argv.begin(), s->argv.end(), Z) != s->argv.end())
            a_started.push_back(s->at_ms - T0);
    EXPECT_TRUE(w.primary_queries.empty());
    // Started once, at the moment b.example's run ends: not at 1000, when the check came due, and
    // not a second time.
    EXPECT_EQ(a_started, (std::vector<int64_t>{5000})) << log;
}

// --once makes the same check: up to date without zonepull, status 0.
TEST(SoaCheck, OnceChecksTheSameWay)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files["/zones/" + Z + ".zone"] = soa_file(Z, 19);
    w.files["/etc/zonepull/a.conf"] = conf_of(Z);
    w.primary = [](const proc_address&, bool, const std::vector<uint8_t>& q) {
        return answers({after(5, serial_answer(q, 19))});
    };
    testing::internal::CaptureStderr();
    // No time of termination is set, as daemon_once returns by itself when the one check is done.
    const int status = daemon_once(options(), Z);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, DAEMON_OK) << log;
    EXPECT_TRUE(w.spawns_of("zonepull").empty());
    // The same log line as from the running daemon, reload included.
    EXPECT_NE(log.find(UP_TO_DATE), std::string::npos) << log;
}

}  // namespace
