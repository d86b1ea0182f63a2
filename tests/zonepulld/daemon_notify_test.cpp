// The NOTIFY side of the loop as a primary or a stranger meets it, on the
// fake: how much of a flood from one source is answered (a primary's
// burst whole, a stranger's up to its share), what a TCP message
// longer than any NOTIFY does to its connection, where a NOTIFY'd zone goes
// among checks already due, and a zone with a TSIG key from its key file to
// its checks and its answers. The NOTIFYs are built and signed here, apart
// from the daemon's code.
#include "daemon.hpp"
#include "dns_builder.hpp"
#include "fake_world.hpp"
#include "tsig_signer.hpp"

#include <gtest/gtest.h>

namespace {

constexpr int64_t T0 = 1'800'000'000'000;
constexpr unsigned TYPE_SOA = 6, CLASS_IN = 1;
constexpr unsigned NOTIFY_FLAGS = 4u << 11 | 0x0400;  // opcode NOTIFY, AA
constexpr unsigned RCODE_NOERROR = 0, RCODE_REFUSED = 5, RCODE_NOTAUTH = 9;
const std::string SECRET = "secret of the zone key, 32 bytes.";
const std::string SECRET_B64 = "c2VjcmV0IG9mIHRoZSB6b25lIGtleSwgMzIgYnl0ZXMu";

std::string conf_of(const std::string& zone, const std::string& extra = "")
{
    return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1\nREFRESH_MIN=1\n" + extra;
}

std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return "";
}

// A primary that serves each zone at the serial `serials` gives it (1 when
// none), each transfer taking `transfer_ms`; zonepull writes the zone file.
void serve(fake_world& w, std::map<std::string, uint32_t>& serials, int64_t transfer_ms = 0)
{
    w.on_spawn = [&w, &serials, transfer_ms](const fake_spawn& s) {
        if (s.argv[0] != "zonepull")
            return fake_run{0, "", 0, ""};
        const std::string zone = arg_after(s.argv, "-z");
        const uint32_t serial = serials.contains(zone) ? serials.at(zone) : 1;
        if (std::stoul(arg_after(s.argv, "-s")) == serial)
            return fake_run{0, "", transfer_ms, ""};
        w.files[arg_after(s.argv, "-f")] = soa_file(zone, serial);
        return fake_run{1, "", transfer_ms, ""};
    };
}

// When zonepull was started for `zone`, in seconds from T0.
std::vector<int64_t> checks_of(const fake_world& w, const std::string& zone)
{
    std::vector<int64_t> at;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (arg_after(s->argv, "-z") == zone)
            at.push_back((s->at_ms - T0) / 1000);
    return at;
}

proc_address address_of(const char* text)
{
    proc_address a{};
    EXPECT_TRUE(proc_posix_services().parse_address(text, &a));
    return a;
}

// A NOTIFY for `zone` with its SOA at `serial`, as a primary sends it.
dns_bytes notify_of(const std::string& zone, uint32_t serial, unsigned id = 0x1234)
{
    const dns_bytes soa = build_rr(build_name(zone), TYPE_SOA, CLASS_IN, 3600,
                                   build_soa_rdata(build_name("ns." + zone), build_name("hostmaster." + zone),
                                                   serial, 100, 20, 300, 60));
    return build_message(id, NOTIFY_FLAGS, {build_question(build_name(zone), TYPE_SOA, CLASS_IN)}, {soa});
}

// `request` signed with `key` at `at` seconds, a fudge of 300 (RFC 8945 4.3).
dns_bytes signed_request(const tsig_test_key& key, const dns_bytes& request, uint64_t at)
{
    dns_bytes covered = request;
    put_variables(covered, key, at, 300, 0, {});
    const unsigned id = unsigned(request[0]) << 8 | request[1];
    return with_additional(request, tsig_record(key, at, 300, hmac_of(key, covered), id, 0));
}

unsigned rcode_of(const std::vector<uint8_t>& answer) { return answer.size() > 3 ? answer[3] & 0x0f : 0xff; }
unsigned arcount_of(const std::vector<uint8_t>& answer)
{
    return answer.size() > 11 ? unsigned(answer[10]) << 8 | answer[11] : 0xffff;
}

daemon_options listening()
{
    daemon_options o;
    o.zonepull = "zonepull";
    o.listen.push_back(address_of("127.0.0.1"));
    return o;
}

// The rcodes of the UDP answers sent at `ms` after T0.
std::vector<unsigned> rcodes_at(const fake_world& w, int64_t ms)
{
    std::vector<unsigned> rcodes;
    for (const auto& [at, answer] : w.answers)
        if (at == T0 + ms)
            rcodes.push_back(rcode_of(answer));
    return rcodes;
}

// A primary's burst is answered whole, however long, while a stranger
// sending as much is heard 40 times at once and 20 times a second after;
// the primary's 200 NOTIFYs for its zone make one check.
TEST(DaemonNotifyBounds, APrimarysBurstIsAnsweredWholeAStrangersUpToItsShare)
{
    fake_world w;
    fake_world_guard guard(w);
    std::map<std::string, uint32_t> serials;
    serve(w, serials);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    const proc_address stranger = address_of("198.51.100.7");
    const proc_address primary = address_of("192.0.2.1");
    for (const int64_t at : {T0 + 30'000, T0 + 31'000})
        for (int i = 0; i < 100; ++i) {
            w.inbox.emplace(at, fake_world::datagram{stranger, notify_of("a.example", 2, unsigned(i))});
            w.inbox.emplace(at, fake_world::datagram{primary, notify_of("a.example", 2, unsigned(i))});
        }
    w.events.emplace(T0 + 29'000, [&] { serials["a.example"] = 2; });
    w.terminate_at_ms = T0 + 40'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(listening()), DAEMON_OK);
    testing::internal::GetCapturedStderr();

    const auto count = [](const std::vector<unsigned>& rcodes, unsigned rcode) {
        return std::count(rcodes.begin(), rcodes.end(), rcode);
    };
    const std::vector<unsigned> at_30 = rcodes_at(w, 30'000), at_31 = rcodes_at(w, 31'000);
    EXPECT_EQ(count(at_30, RCODE_NOERROR), 100);
    EXPECT_EQ(count(at_30, RCODE_REFUSED), 40);
    EXPECT_EQ(at_30.size(), 140u);
    EXPECT_EQ(count(at_31, RCODE_NOERROR), 100);
    EXPECT_EQ(count(at_31, RCODE_REFUSED), 20);
    EXPECT_EQ(at_31.size(), 120u);
    EXPECT_EQ(checks_of(w, "a.example"), (std::vector<int64_t>{0, 30}));
}

// A primary restarting notifies each of its zones, some more than once: every
// NOTIFY answered, each zone checked once for them, whether its check is
// queued, running or done when the next one comes.
TEST(DaemonNotifyBounds, APrimarysStartUpBurstForManyZonesMakesOneCheckEach)
{
    constexpr int ZONES = 10'000;
    constexpr int EACH = 3;
    fake_world w;
    fake_world_guard guard(w);
    std::map<std::string, uint32_t> serials;
    serve(w, serials, 50);
    std::vector<std::string> zones;
    for (int i = 0; i < ZONES; ++i) {
        zones.push_back("z" + std::to_string(i) + ".example");
        w.files["/etc/zonepull/" + zones.back() + ".conf"] = conf_of(zones.back());
    }
    w.events.emplace(T0 + 49'000, [&] {
        for (const std::string& zone : zones)
            serials[zone] = 2;
    });
    // Three rounds over all the zones: the checks take 5 s (100 at once,
    // 50 ms each), so that the second round finds half of them over, some
    // under way and the rest queued, and the third all over.
    const proc_address primary = address_of("192.0.2.1");
    for (const int64_t round_ms : {0, 2'500, 6'000})
        for (int i = 0; i < ZONES; ++i)
            w.inbox.emplace(T0 + 50'000 + round_ms,
                            fake_world::datagram{primary, notify_of(zones[size_t(i)], 2, unsigned(i))});
    w.terminate_at_ms = T0 + 60'000;  // before the zones' refresh (100 s) comes
    daemon_options o = listening();
    o.max_transfers = 100;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(o), DAEMON_OK);
    testing::internal::GetCapturedStderr();

    size_t answered = 0;
    for (const auto& [at, answer] : w.answers)
        answered += rcode_of(answer) == RCODE_NOERROR ? 1 : 0;
    EXPECT_EQ(answered, size_t(ZONES * EACH));
    EXPECT_EQ(w.answers.size(), size_t(ZONES * EACH));
    EXPECT_LT(w.spawns_of("zonepull").back()->at_ms, T0 + 56'000);
    std::map<std::string, int> checks_after;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (s->at_ms >= T0 + 50'000)
            ++checks_after[arg_after(s->argv, "-z")];
    EXPECT_EQ(checks_after.size(), size_t(ZONES));
    for (const auto& [zone, checks] : checks_after)
        EXPECT_EQ(checks, 1) << zone;
}

// A message over TCP longer than any NOTIFY ends its connection as soon as
// its length is read: nothing after it on that connection is heard, while
// another connection's NOTIFY is answered.
TEST(DaemonNotifyBounds, ATcpMessageLongerThanAnyNotifyClosesItsConnection)
{
    fake_world w;
    fake_world_guard guard(w);
    std::map<std::string, uint32_t> serials;
    serve(w, serials);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    const proc_address primary = address_of("192.0.2.1");
    dns_bytes oversized = notify_of("a.example", 3);
    oversized.resize(20'000);  // a NOTIFY padded far past what one needs
    w.events.emplace(T0 + 29'000, [&] { serials["a.example"] = 2; });
    w.events.emplace(T0 + 39'000, [&] { serials["a.example"] = 3; });
    fake_world::stream heard_stream;
    heard_stream.at_ms = T0 + 30'000;
    heard_stream.from = primary;
    heard_stream.bytes = tcp_frame(notify_of("a.example", 2));
    w.streams.push_back(heard_stream);
    const dns_bytes then_a_notify = join_bytes({tcp_frame(oversized), tcp_frame(notify_of("a.example", 3))});
    fake_world::stream cut_stream;
    cut_stream.at_ms = T0 + 40'000;
    cut_stream.from = primary;
    cut_stream.bytes = then_a_notify;
    w.streams.push_back(cut_stream);
    w.terminate_at_ms = T0 + 60'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(listening()), DAEMON_OK);
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(w.streams.size(), 2u);
    const fake_world::stream& heard = w.streams[0];
    const fake_world::stream& cut = w.streams[1];
    ASSERT_GT(heard.written.size(), 2u);
    EXPECT_EQ(size_t(heard.written[0] << 8 | heard.written[1]), heard.written.size() - 2);  // one framed answer
    EXPECT_EQ(rcode_of(std::vector<uint8_t>(heard.written.begin() + 2, heard.written.end())), RCODE_NOERROR);
    EXPECT_TRUE(cut.written.empty());
    EXPECT_EQ(cut.closed_ms, T0 + 40'000);
    EXPECT_EQ(checks_of(w, "a.example"), (std::vector<int64_t>{0, 30}));  // the NOTIFY of serial 3 unheard
}

// With one transfer at a time and every zone due at once, a NOTIFY for a
// zone checked already puts its check next, ahead of those still waiting.
TEST(DaemonNotifyBounds, ANotifiedZoneGoesAheadOfChecksAlreadyDue)
{
    fake_world w;
    fake_world_guard guard(w);
    std::map<std::string, uint32_t> serials;
    serve(w, serials, 5000);
    const std::vector<std::string> zones = {"a.example", "b.example", "c.example", "d.example", "e.example"};
    for (const std::string& zone : zones)
        w.files["/etc/zonepull/" + zone + ".conf"] = conf_of(zone);
    std::string notified;  // the zone checked first, whichever the loop took
    w.events.emplace(T0 + 6'000, [&] {
        notified = arg_after(w.spawns_of("zonepull").at(0)->argv, "-z");
        serials[notified] = 2;
        w.inbox.emplace(w.wall_ms, fake_world::datagram{address_of("192.0.2.1"), notify_of(notified, 2)});
    });
    w.terminate_at_ms = T0 + 40'000;
    daemon_options o = listening();
    o.max_transfers = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(o), DAEMON_OK);
    testing::internal::GetCapturedStderr();

    ASSERT_FALSE(notified.empty());
    EXPECT_EQ(checks_of(w, notified), (std::vector<int64_t>{0, 10}));
    std::vector<int64_t> others;
    for (const std::string& zone : zones)
        if (zone != notified)
            for (int64_t at : checks_of(w, zone))
                others.push_back(at);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<int64_t>{5, 15, 20, 25}));
}

// A zone whose conf names a key file: zonepull gets the key for its
// transfers, a NOTIFY signed with the key starts a check and is answered
// signed, an unsigned one is refused; a key file others may read is no key.
TEST(DaemonKeyedZone, TheKeyFileReachesZonepullAndGuardsTheNotifies)
{
    fake_world w;
    fake_world_guard guard(w);
    std::map<std::string, uint32_t> serials;
    serve(w, serials);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "ZONEPULL_TSIG_KEY=/etc/zonepull/a.key\n");
    w.files["/etc/zonepull/a.key"] = "hmac-sha256:notify.example:" + SECRET_B64 + "\n";
    w.files["/etc/zonepull/b.conf"] = conf_of("b.example", "ZONEPULL_TSIG_KEY=/etc/zonepull/b.key\n");
    w.files["/etc/zonepull/b.key"] = w.files["/etc/zonepull/a.key"];
    w.modes["/etc/zonepull/b.key"] = 0644;
    const tsig_test_key key = test_key("hmac-sha256", "notify.example", dns_bytes(SECRET.begin(), SECRET.end()));
    const proc_address primary = address_of("192.0.2.1");
    const auto notify_at = [&](int64_t ms, const std::string& zone, bool sign) {
        const dns_bytes request = notify_of(zone, 2);
        const uint64_t at = uint64_t(T0 + ms) / 1000;
        w.inbox.emplace(T0 + ms, fake_world::datagram{primary, sign ? signed_request(key, request, at) : request});
    };
    w.events.emplace(T0 + 29'000, [&] { serials["a.example"] = serials["b.example"] = 2; });
    notify_at(30'000, "a.example", false);
    notify_at(40'000, "a.example", true);
    notify_at(50'000, "b.example", true);
    w.terminate_at_ms = T0 + 60'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(listening()), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();

    for (const fake_spawn* s : w.spawns_of("zonepull")) {
        const std::string wanted = "ZONEPULL_TSIG_KEY=/etc/zonepull/" + arg_after(s->argv, "-z").substr(0, 1) + ".key";
        EXPECT_NE(std::find(s->env.begin(), s->env.end(), wanted), s->env.end()) << wanted;
    }
    EXPECT_EQ(checks_of(w, "a.example"), (std::vector<int64_t>{0, 40}));
    EXPECT_EQ(checks_of(w, "b.example"), (std::vector<int64_t>{0}));
    ASSERT_EQ(w.answers.size(), 3u);
    EXPECT_EQ(rcode_of(w.answers[0].second), RCODE_NOTAUTH);
    EXPECT_EQ(arcount_of(w.answers[0].second), 0u);  // an unsigned request gets an unsigned refusal
    EXPECT_EQ(rcode_of(w.answers[1].second), RCODE_NOERROR);
    EXPECT_EQ(arcount_of(w.answers[1].second), 1u);  // signed in turn
    EXPECT_EQ(rcode_of(w.answers[2].second), RCODE_NOTAUTH);
    EXPECT_NE(log.find("zonepulld: b.example: cannot read the TSIG key file /etc/zonepull/b.key: readable by group "
                       "or others (chmod 600 it); its NOTIFYs are refused"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("cannot read the TSIG key file /etc/zonepull/a.key"), std::string::npos) << log;
    EXPECT_NE(log.find("NOTIFY from 192.0.2.1 for b.example refused (NOTAUTH): the zone's TSIG key file cannot be "
                       "read here"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("signed with another key"), std::string::npos) << log;
}

}  // namespace
