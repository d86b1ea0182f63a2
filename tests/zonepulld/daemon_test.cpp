// The loop on the fake: a clock that jumps to the next event, a primary
// scripted per test. Each test reads when zonepull and the commands were
// started, and what the state files say.
#include "check.hpp"
#include "daemon.hpp"
#include "fake_world.hpp"
#include "control_requests.hpp"
#include "listener.hpp"
#include "loop_state.hpp"
#include "report.hpp"
#include "run/result.hpp"
#include "wire/dns.hpp"
#include "state_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

namespace {

// The moment the fake clock starts, in milliseconds since the Unix epoch: 2027-01-15 08:00:00 UTC.
// T0 + 80'000 is therefore the 08:01:20 that the status line is expected to show in the NOTIFY
// test.
constexpr int64_t T0 = 1'800'000'000'000;
const std::string STATE = "/var/lib/zonepull";

struct primary {
    bool up = true;
    uint32_t serial = 1;
    int zonepull_status = -1;  // >= 0: zonepull ends with this, whatever else
    int reload_status = 0;
    std::string reload_says;  // what the reload command writes
    int64_t transfer_ms = 0;
    // While down: zonepull's status, its line for people and its result's reason.
    int down_status = 2;
    std::string down_line = "rcode REFUSED to SOA query from 192.0.2.1, zone ";
    run_reason down_reason = run_reason::refused;
};

// The result line zonepull hands over for `zone` after asking 192.0.2.1.
std::string result_of(int status, run_reason reason, const std::string& zone)
{
    run_result result;
    result.reason = reason;
    result.server = "192.0.2.1";
    return result_line(status, zone, result);
}

std::string conf_of(const std::string& zone, const std::string& extra = "")
{
    return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1\nREFRESH_MIN=1\n" +
           "ZONEPULL_PROFILE=modern\nRELOAD_COMMAND=reload " + zone + "\nEXPIRE_COMMAND=expire " + zone + "\n" + extra;
}

// Returns the word after the first occurrence of `option`, or an empty string when the option is
// missing or is the last word. The bound i + 1 keeps the read inside the vector, also when it is
// empty.
std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return "";
}

// A world whose zonepull asks `p` and writes the zone file as zonepull would.
void script(fake_world& w, primary& p)
{
    w.on_spawn = [&w, &p](const fake_spawn& s) {
        if (s.argv[0] == "reload")
            return fake_run{p.reload_status, p.reload_says, 0, ""};
        if (s.argv[0] != "zonepull")
            return fake_run{0, "", 0, ""};
        if (p.zonepull_status >= 0)  // with no result line
            return fake_run{p.zonepull_status, "zonepull: something broke\n", p.transfer_ms, ""};
        const std::string zone = arg_after(s.argv, "-z");
        if (!p.up)
            return fake_run{p.down_status, p.down_line + zone + "\n", p.transfer_ms,
                            result_of(p.down_status, p.down_reason, zone)};
        if (std::stoul(arg_after(s.argv, "-s")) == p.serial)
            return fake_run{0, "", p.transfer_ms, result_of(0, run_reason::up_to_date, zone)};
        w.files[arg_after(s.argv, "-f")] = soa_file(zone, p.serial);
        return fake_run{1, "", p.transfer_ms, result_of(1, run_reason::transferred, zone)};
    };
}

daemon_options options_for_test()
{
    daemon_options o;
    o.zonepull = "zonepull";
    return o;
}

// When `program` was started for `zone`, in seconds from T0.
std::vector<int64_t> starts(const fake_world& w, const std::string& program, const std::string& zone = "")
{
    // An empty `zone` counts the starts for all zones; otherwise one word of the command line must
    // equal it exactly. The division drops fractions, so a start at 20.9 s would read as 20.
    std::vector<int64_t> at;
    for (const fake_spawn* s : w.spawns_of(program))
        if (zone.empty() || std::find(s->argv.begin(), s->argv.end(), zone) != s->argv.end())
            at.push_back((s->at_ms - T0) / 1000);
    return at;
}

// A missing state file fails the test without stopping it, and the caller goes on with a default
// record. A later failures.at() on such a record would throw.
zone_record record_of(const std::string& zone)
{
    zone_record r;
    EXPECT_TRUE(state_read(STATE, zone, &r)) << zone;
    return r;
}

TEST(DaemonLoop, RefreshRetryExpireAndRecovery)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.events.emplace(T0 + 250'000, [&] { p.up = false; });
    zone_phase at_600 = zone_phase::ok;
    w.events.emplace(T0 + 600'000, [&] { at_600 = zone_record_phase(record_of("a.example")); });
    w.events.emplace(T0 + 690'000, [&] {
        p.up = true;
        p.serial = 2;
    });
    w.terminate_at_ms = T0 + 850'000;

    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();

    std::vector<int64_t> expected = {0, 100, 200};  // no copy: at once; then the SOA refresh
    for (int64_t t = 300; t <= 700; t += 20)       // down from 250: the SOA retry
        expected.push_back(t);
    expected.push_back(800);  // back, with a new copy: refresh again
    EXPECT_EQ(starts(w, "zonepull"), expected);
    EXPECT_EQ(starts(w, "reload"), (std::vector<int64_t>{0, 700}));
    // Expired 300 s after the last success (at 200), the command run once.
    EXPECT_EQ(starts(w, "expire"), (std::vector<int64_t>{500}));
    EXPECT_EQ(at_600, zone_phase::expired);

    const fake_spawn& first = *w.spawns_of("zonepull")[0];
    EXPECT_EQ(first.argv, (std::vector<std::string>{"zonepull", "-z", "a.example", "-f", "/zones/a.example.zone", "-s",
                                                    "0", "--", "192.0.2.1"}));
    EXPECT_EQ(arg_after(w.spawns_of("zonepull")[1]->argv, "-s"), "1");  // the held copy's serial
    EXPECT_NE(std::find(first.env.begin(), first.env.end(), "ZONEPULL_PROFILE=modern"), first.env.end());
    EXPECT_EQ(std::find(first.env.begin(), first.env.end(), "ZONEPULL_PROFILE=seed"), first.env.end());
    EXPECT_NE(std::find(first.env.begin(), first.env.end(), "ETC=/zones"), first.env.end());
    EXPECT_NE(std::find(first.env.begin(), first.env.end(), "ZONEPULL_RESULT_FD=3"), first.env.end());
    const fake_spawn& reload = *w.spawns_of("reload")[0];
    EXPECT_EQ(std::find(reload.env.begin(), reload.env.end(), "ZONEPULL_RESULT_FD=3"), reload.env.end());

    const zone_record r = record_of("a.example");
    EXPECT_EQ(zone_record_phase(r), zone_phase::ok);
    EXPECT_EQ(r.live_serial, 2u);
    EXPECT_EQ(r.failures.at("refused"), 20u);  // 300 to 680
    EXPECT_NE(log.find("zonepulld: a.example: rcode REFUSED to SOA query from 192.0.2.1, zone a.example\n"),
              std::string::npos);
    EXPECT_NE(log.find("zonepulld: a.example: the primary refused the query"), std::string::npos);
    const size_t expired_line = log.find("zonepulld: a.example: expired: no check has succeeded for 300 seconds");
    EXPECT_NE(expired_line, std::string::npos) << log;
    EXPECT_EQ(log.find(": expired:", expired_line + 25), std::string::npos);  // one line
}

// The expire command takes the zone off the consumer: when the primary
// answers again with the serial on disk, the zone is reloaded all the same,
// and a reload that fails then is repeated at the retry.
TEST(DaemonLoop, AnExpiredZoneIsReloadedWhenItsPrimaryIsBackAtTheSameSerial)
{
    struct back_case {
        const char* name;
        int first_reload_status;
        std::vector<int64_t> reloads;
    };
    const back_case cases[] = {
        {"reload taken", 0, {0, 700}},
        {"reload refused once", 1, {0, 700, 720}},
    };
    for (const back_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        script(w, p);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        w.events.emplace(T0 + 250'000, [&] { p.up = false; });
        w.events.emplace(T0 + 690'000, [&] {
            p.up = true;
            p.reload_status = c.first_reload_status;
        });
        w.events.emplace(T0 + 705'000, [&] { p.reload_status = 0; });
        w.terminate_at_ms = T0 + 750'000;

        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(starts(w, "expire"), (std::vector<int64_t>{500}));
        EXPECT_EQ(starts(w, "reload"), c.reloads);
        EXPECT_NE(log.find("a.example: up to date at serial 1 while none is known live, reloaded: reload a.example"),
                  std::string::npos)
            << log;
        const zone_record r = record_of("a.example");
        EXPECT_EQ(zone_record_phase(r), zone_phase::ok);
        EXPECT_TRUE(r.live_known);
        EXPECT_EQ(r.live_serial, 1u);
    }
}

TEST(DaemonLoop, FailedReloadIsRetriedUntilTheFileIsLive)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.reload_status = 1;
    p.reload_says = "error: zone not loaded\n";
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "ZONE_FILE_MODE=0644\n");
    w.events.emplace(T0 + 30'000, [&] {
        p.reload_status = 0;
        p.reload_says = "OK\n";
    });
    w.terminate_at_ms = T0 + 150'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();

    // The later checks find the zone up to date, but the file's serial is
    // not the live one: the mode and the reload again, at retry.
    EXPECT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 20, 40, 140}));
    EXPECT_EQ(starts(w, "reload"), (std::vector<int64_t>{0, 20, 40}));
    EXPECT_EQ(w.modes.at("/zones/a.example.zone"), 0644u);
    const zone_record r = record_of("a.example");
    EXPECT_TRUE(r.live_known);
    EXPECT_EQ(r.live_serial, 1u);
    EXPECT_EQ(r.failures.at("reload_failed"), 2u);
    for (const char* line : {
             "zonepulld: a.example: new zone file (serial 1), but the reload command failed (status 1): reload a.example\n",
             "zonepulld: a.example: up to date at serial 1 while none is known live, but the reload command failed "
             "(status 1): reload a.example\n",
             "zonepulld: a.example: up to date at serial 1 while none is known live, reloaded: reload a.example\n",
             // The command's own words are its, not a line of the zone's.
             "zonepulld: a.example: the reload command said: error: zone not loaded\n",
             "zonepulld: a.example: the reload command said: OK\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("zonepulld: a.example: OK\n"), std::string::npos) << log;
}

// The same over a control socket: no program is started for the reload,
// the server's refusal is the reason, and the retry asks again.
TEST(DaemonLoop, ReloadOverTheControlSocketIsRetriedUntilTheServerTakesIt)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = "ZONE=a.example\nZONE_FILE=/zones/a.example.zone\nSERVERS=192.0.2.1\n"
                                      "REFRESH_MIN=1\nRELOAD_CONTROL=knot:/run/knot/knot.sock\n";
    w.control_error = "no such zone found";
    w.events.emplace(T0 + 10'000, [&] { w.control_error.clear(); });
    w.terminate_at_ms = T0 + 150'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 20, 120}));
    EXPECT_EQ(w.spawns.size(), 3u);  // zonepull alone
    EXPECT_EQ(w.control_reloads, (std::vector<std::string>(2, "knot /run/knot/knot.sock a.example")));
    const zone_record r = record_of("a.example");
    EXPECT_TRUE(r.live_known);
    EXPECT_EQ(r.live_serial, 1u);
    EXPECT_EQ(r.failures.at("reload_failed"), 1u);
    EXPECT_NE(log.find("new zone file (serial 1), but the reload through knot control /run/knot/knot.sock failed: "
                       "no such zone found"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("up to date at serial 1 while none is known live, reloaded: knot control /run/knot/knot.sock"),
              std::string::npos)
        << log;
}

// A server's answer reaches the log as one line of printable text, cut
// short: an NSD answer may hold 4 KiB of anything.
TEST(DaemonLoop, ControlReasonIsEscapedAndCutInTheLine)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = "ZONE=a.example\nZONE_FILE=/zones/a.example.zone\nSERVERS=192.0.2.1\n"
                                      "RELOAD_CONTROL=nsd:/run/nsd/nsd.ctl\n";
    w.control_error = "\x1b]0;owned\x07\rerror" + std::string(4000, 'x');
    w.terminate_at_ms = T0 + 10'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();

    const std::string said = "but the reload through nsd control /run/nsd/nsd.ctl failed: \\x1b]0;owned\\x07\\x0derror";
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), said.size() + CONTROL_REASON_SHOWN);
    EXPECT_TRUE(line.ends_with("xxx...")) << line;
    EXPECT_EQ(log.find_first_of("\x1b\x07\r"), std::string::npos);
    EXPECT_EQ(record_of("a.example").last_result.find('\x1b'), std::string::npos);
}

// Requests to one control socket take turns, a few at once: six zones
// behind a server that takes 5 s to fail each hold four children, the
// other two wait their turn; a zone behind another socket never waits.
TEST(DaemonLoop, ControlRequestsTakeTurnsPerSocket)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    const auto control_conf = [](const std::string& zone, const std::string& socket) {
        return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1\nRELOAD_CONTROL=nsd:" +
               socket + "\n";
    };
    for (int i = 0; i < 6; ++i)
        w.files["/etc/zonepull/z" + std::to_string(i) + ".conf"] =
            control_conf("z" + std::to_string(i) + ".example", "/run/hung.ctl");
    w.files["/etc/zonepull/other.conf"] = control_conf("other.example", "/run/other.ctl");
    w.control_error = "Connection timed out";
    w.control_ms = 5000;
    w.terminate_at_ms = T0 + 12'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();

    std::map<std::string, std::vector<int64_t>> started;  // by socket, seconds from T0
    for (size_t i = 0; i < w.control_reloads.size(); ++i)
        started[w.control_reloads[i].substr(4, w.control_reloads[i].find(' ', 4) - 4)].push_back(
            (w.control_started_ms[i] - T0) / 1000);
    EXPECT_EQ(started["/run/hung.ctl"], (std::vector<int64_t>{0, 0, 0, 0, 5, 5})) << log;
    EXPECT_EQ(started["/run/other.ctl"], (std::vector<int64_t>{0})) << log;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(record_of("z" + std::to_string(i) + ".example").failures.at("reload_failed"), 1u) << i;
}

// Twelve zones are due at once, each transfer takes 5 s and three may run together, so they start
// in four groups at 0, 5, 10 and 15 s. A thirteenth zone, whose file holds another zone's SOA,
// must not be pulled at all.
TEST(DaemonLoop, NeverMoreTransfersThanTheBoundAndNoneOverAForeignFile)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.transfer_ms = 5000;
    script(w, p);
    for (int i = 0; i < 12; ++i)
        w.files["/etc/zonepull/z" + std::to_string(i) + ".conf"] = conf_of("z" + std::to_string(i) + ".example");
    w.files["/etc/zonepull/f.conf"] = conf_of("f.example");
    w.files["/zones/f.example.zone"] = soa_file("other.example", 7);
    // All transfers are over by 20 s and no refresh is due before 100 s, so each of the twelve
    // zones is started once.
    w.terminate_at_ms = T0 + 60'000;
    daemon_options o = options_for_test();
    o.max_transfers = 3;
    testing::internal::CaptureStderr();
    daemon_run(o);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t most = 0, running = 0;
    // Children of the fake end in the order they end; count zonepulls alive.
    std::vector<std::pair<int64_t, int>> edges;
    for (const fake_spawn* s : w.spawns_of("zonepull")) {
        edges.emplace_back(s->at_ms, 1);
        edges.emplace_back(s->at_ms + p.transfer_ms, -1);
    }
    // Pairs sort by time and then by step, so at equal times the -1 of an ending transfer comes
    // before the +1 of its successor. The other order would count four at 5 s, and this one also
    // keeps `running` from going below zero.
    std::sort(edges.begin(), edges.end());
    for (const auto& [at, step] : edges) {
        running = size_t(int(running) + step);
        most = std::max(most, running);
    }
    // Equality checks both sides: the bound is never exceeded, and it is fully used.
    EXPECT_EQ(most, 3u);
    EXPECT_EQ(starts(w, "zonepull").size(), 12u);  // every zone once; none for f.example
    EXPECT_TRUE(starts(w, "zonepull", "f.example").empty());
    EXPECT_EQ(w.files.at("/zones/f.example.zone"), soa_file("other.example", 7));
    EXPECT_NE(log.find("zonepulld: f.example: the zone file /zones/f.example.zone holds the SOA of other.example., "
                       "not of this zone; it is not pulled over it"),
              std::string::npos)
        << log;
}

// A held file that cannot be opened (descriptors used up) is said so, with
// the system's reason; no zonepull runs over it until it can be read.
TEST(DaemonLoop, HeldFileThatCannotBeOpenedIsSaidSo)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.files["/zones/a.example.zone"] = soa_file("a.example", 1);
    w.read_errors["/zones/a.example.zone"] = EMFILE;
    w.events.emplace(T0 + 10'000, [&] { w.read_errors.clear(); });
    w.terminate_at_ms = T0 + 600'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("a.example: cannot read the zone file /zones/a.example.zone: Too many open files; it is not "
                       "pulled over it"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("no readable SOA"), std::string::npos) << log;
    EXPECT_EQ(record_of("a.example").failures.at("held_copy_cannot_read"), 1u);
    // The next check, once the file can be read, pulls again.
    const std::vector<int64_t> pulls = starts(w, "zonepull");
    ASSERT_FALSE(pulls.empty()) << log;
    EXPECT_GE(pulls.front(), 10);
}

// --max-transfers under RLIMIT_NOFILE: the soft limit raised toward what
// the transfers need, and the bound lowered, with a line, only when the
// hard limit cannot hold them (40 descriptors: 32 kept, 2 per transfer).
TEST(DaemonLoop, MaxTransfersFittedToTheDescriptorLimit)
{
    const struct {
        const char* name;
        int64_t soft, hard;
        int64_t soft_after;
        size_t running;
        const char* line;  // empty: none
    } cases[] = {
        {"ample", 1'048'576, 1'048'576, 1'048'576, 8, ""},
        {"soft limit raised", 40, 4096, 48, 8, ""},
        {"hard limit too low", 40, 40, 40, 4, "--max-transfers lowered from 8 to 4: 40 open descriptors allowed (RLIMIT_NOFILE)"},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        p.transfer_ms = 5000;
        script(w, p);
        for (int i = 0; i < 10; ++i)
            w.files["/etc/zonepull/z" + std::to_string(i) + ".conf"] = conf_of("z" + std::to_string(i) + ".example");
        w.descriptor_soft = c.soft;
        w.descriptor_hard = c.hard;
        w.terminate_at_ms = T0 + 3000;
        daemon_options o = options_for_test();
        o.max_transfers = 8;
        testing::internal::CaptureStderr();
        daemon_run(o);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.descriptor_soft, c.soft_after) << c.name;
        EXPECT_EQ(w.most_running, c.running) << c.name;
        EXPECT_NE(log.find("at most " + std::to_string(c.running) + " transfers at once"), std::string::npos)
            << c.name << ": " << log;
        EXPECT_EQ(log.find("--max-transfers lowered") != std::string::npos, *c.line != '\0') << c.name << ": " << log;
        if (*c.line != '\0') {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
        }
    }
}

// Stops the daemon while the zone is failing and starts it again on the same world. The check at
// 200 fails, so the last success is the one at 100.
TEST(DaemonLoop, RestartKeepsTheTimersAndTheExpiryClock)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.events.emplace(T0 + 150'000, [&] { p.up = false; });
    w.terminate_at_ms = T0 + 250'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    EXPECT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 100, 200, 220, 240}));

    w.terminate_at_ms = T0 + 450'000;
    // The second run goes on with the same clock, files and list of starts; only the signals are
    // cleared, so that the first stop does not end it too.
    w.signals = 0;
    daemon_run(options_for_test());
    testing::internal::GetCapturedStderr();
    // The saved next check (260) and the expiry 300 s after the last
    // success (at 100) hold across the restart.
    const std::vector<int64_t> all = starts(w, "zonepull");
    // The first run made five starts, so index 5 is the first of the second run. The assertion
    // stops the test here rather than reading past the end.
    ASSERT_GT(all.size(), 5u);
    EXPECT_EQ(all[5], 260);
    // 100 + 300 = 400. Counting from the restart at 250 would give 550, after this run has ended.
    EXPECT_EQ(starts(w, "expire"), (std::vector<int64_t>{400}));
}

// At 50 s the conf directory loses a.example, gains b.example and gains a file with a misspelt
// key, and then a hangup makes the daemon read it again. The bad file must not keep the good ones
// from being taken up.
TEST(DaemonLoop, HangupAddsAndRemovesZonesWithoutTouchingTheOthers)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.files["/etc/zonepull/c.conf"] = conf_of("c.example");
    w.events.emplace(T0 + 50'000, [&] {
        w.files.erase("/etc/zonepull/a.conf");
        w.files["/etc/zonepull/b.conf"] = conf_of("b.example");
        w.files["/etc/zonepull/bad.conf"] = conf_of("d.example", "RELOAD_COMAND=x\n");
        w.signals |= PROC_SIG_HANGUP;
    });
    w.terminate_at_ms = T0 + 250'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(starts(w, "zonepull", "a.example"), (std::vector<int64_t>{0}));
    // The new zone is checked at the moment of the hangup and then runs on its own refresh time.
    EXPECT_EQ(starts(w, "zonepull", "b.example"), (std::vector<int64_t>{50, 150}));
    EXPECT_EQ(starts(w, "zonepull", "c.example"), (std::vector<int64_t>{0, 100, 200}));  // untouched
    zone_record gone;
    // The state file of a removed zone goes with it.
    EXPECT_FALSE(state_read(STATE, "a.example", &gone));
    EXPECT_NE(log.find("zonepulld: /etc/zonepull/bad.conf:8: unknown key RELOAD_COMAND; that zone is not started"),
              std::string::npos)
        << log;
    // The refusal is also kept among the state files, without the log's ending about the zone not
    // being started.
    EXPECT_EQ(state_read_refused(STATE), (std::vector<std::string>{"/etc/zonepull/bad.conf:8: unknown key RELOAD_COMAND"}));
}

// A SIGHUP never takes a healthy zone away for a conf beside it: a second
// conf naming the zone, its own conf broken, or the defaults broken leave
// it checked at its times, with its state file and the expiry clock there.
TEST(DaemonLoop, HangupNeverHurtsARunningZone)
{
    const std::string a_conf = "/etc/zonepull/a.conf";
    const std::string defaults = "/etc/zonepull/defaults.conf";
    const struct {
        const char* name;
        std::map<std::string, std::string> change;
        const char* line;
    } cases[] = {
        {"a second conf for the zone", {{"/etc/zonepull/0-new.conf", conf_of("a.example")}},
         "zonepulld: /etc/zonepull/0-new.conf: the zone a.example is also named by /etc/zonepull/a.conf, which "
         "keeps it; this conf is not taken"},
        {"its conf broken", {{a_conf, "ZONE=a.example\nZONE_FILE=/zones/a.example.zone\nSERVERS=\n"}},
         "zonepulld: /etc/zonepull/a.conf:3: SERVERS names no server; a.example runs on with the conf it had"},
        {"the defaults broken", {{defaults, "SERVERS=192.0.2.1\nZONEPULL_TIMEOUT=soon\n"}},
         "zonepulld: /etc/zonepull/defaults.conf:2: ZONEPULL_TIMEOUT is not a number of seconds: \"soon\"; no zone "
         "conf is taken with these defaults"},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        script(w, p);
        w.files[a_conf] = conf_of("a.example");
        w.files["/etc/zonepull/b.conf"] = conf_of("b.example");
        w.events.emplace(T0 + 50'000, [&] {
            for (const auto& [path, text] : c.change)
                w.files[path] = text;
            w.signals |= PROC_SIG_HANGUP;
        });
        zone_record at_60;
        w.events.emplace(T0 + 60'000, [&] { at_60 = record_of("a.example"); });
        w.terminate_at_ms = T0 + 250'000;
        testing::internal::CaptureStderr();
        daemon_run(options_for_test());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(starts(w, "zonepull", "a.example"), (std::vector<int64_t>{0, 100, 200})) << c.name;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("a.example: removed"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("a.example: conf changed"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(at_60.last_success_ms, T0) << c.name;  // the expiry clock, kept on disk
        EXPECT_EQ(at_60.disk_serial, 1u) << c.name;
    }
}

// A change of defaults.conf is a change of every zone that takes it.
TEST(DaemonLoop, HangupTakesChangedDefaultsToEveryZoneThatTakesThem)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/defaults.conf"] = "SERVERS=192.0.2.1\nREFRESH_MIN=1\nRELOAD_COMMAND=reload\n";
    w.files["/etc/zonepull/a.conf"] = "ZONE=a.example\nZONE_FILE=/zones/a.example.zone\n";
    w.files["/etc/zonepull/b.conf"] = "ZONE=b.example\nZONE_FILE=/zones/b.example.zone\n";
    w.files["/etc/zonepull/c.conf"] = "ZONE=c.example\nZONE_FILE=/zones/c.example.zone\nSERVERS=198.51.100.7\n";
    w.events.emplace(T0 + 50'000, [&] {
        w.files["/etc/zonepull/defaults.conf"] = "SERVERS=192.0.2.9\nREFRESH_MIN=1\nRELOAD_COMMAND=reload\n";
        w.signals |= PROC_SIG_HANGUP;
    });
    w.terminate_at_ms = T0 + 120'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("zonepulld: a.example: conf changed: /etc/zonepull/a.conf"), std::string::npos) << log;
    EXPECT_NE(log.find("zonepulld: b.example: conf changed: /etc/zonepull/b.conf"), std::string::npos) << log;
    EXPECT_EQ(log.find("c.example: conf changed"), std::string::npos) << log;  // sets its own SERVERS
    EXPECT_EQ(starts(w, "zonepull", "c.example"), (std::vector<int64_t>{0, 100}));
    // Checked at once from the new primary.
    std::map<std::string, std::vector<std::string>> servers;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if ((s->at_ms - T0) / 1000 == 50)
            servers[arg_after(s->argv, "-z")].push_back(s->argv.back());
    EXPECT_EQ(servers, (std::map<std::string, std::vector<std::string>>{{"a.example", {"192.0.2.9"}},
                                                                        {"b.example", {"192.0.2.9"}}}));
}

// The stop comes at 10 s, in the middle of a transfer that would last 100 s. The daemon must end
// the child and return without waiting for it.
TEST(DaemonLoop, TerminateStopsTheTransferUnderWay)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.transfer_ms = 100'000;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.terminate_at_ms = T0 + 10'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(w.children.size(), 1u);
    EXPECT_EQ(w.children[0].status, -1);  // ended by the signal, not left running
    EXPECT_LT(w.wall_ms, T0 + 100'000);
    // The record written on the way out must not go on saying that a check is under way.
    EXPECT_FALSE(record_of("a.example").running);
}

// Reads the messages sent to the notify socket. Pings are taken apart from the state changes,
// because they fall between them and would hide their order.
TEST(DaemonLoop, TellsTheServiceManagerReadinessWatchdogAndStop)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.variables["NOTIFY_SOCKET"] = "/run/systemd/notify";
    w.variables["WATCHDOG_USEC"] = "20000000";  // 20 s: a ping every 10 s
    w.events.emplace(T0 + 35'000, [&] { w.signals |= PROC_SIG_HANGUP; });
    w.terminate_at_ms = T0 + 45'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    testing::internal::GetCapturedStderr();
    std::vector<std::string> messages;
    std::vector<int64_t> pings;
    for (const auto& [at, message] : w.notified) {
        if (message == "WATCHDOG=1")
            pings.push_back((at - T0) / 1000);
        else
            messages.push_back(message.substr(0, message.find('\n')));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
    // The hangup at 35 s neither adds a ping nor shifts the ten-second rhythm.
    EXPECT_EQ(pings, (std::vector<int64_t>{0, 10, 20, 30, 40}));
}

// The reason in status and metrics is the one zonepull's result line names,
// whatever its lines for people say: a zone refused by its ZONEMD or DNSSEC
// check is not a primary that is down. Without a line of its status, the
// status and the run's duration decide.
TEST(DaemonLoop, ReasonComesFromTheResultLineNotFromTheText)
{
    struct row {
        const char* name;
        int status;
        std::string line;  // what zonepull says to people
        run_reason reason;
        bool with_result;
        const char* expected;
        const char* words;  // in the status line
    } rows[] = {
        {"zonemd", 2, "ZONEMD check failed from 192.0.2.1, zone a.example: digest mismatch", run_reason::zonemd,
         true, "zonemd", "failed its ZONEMD check"},
        {"dnssec", 2, "DNSSEC check failed from 192.0.2.1, zone a.example: no valid signature",
         run_reason::dnssec, true, "dnssec", "failed its DNSSEC check"},
        {"a refusal reworded", 2, "the primary said no to 192.0.2.1", run_reason::refused, true, "refused",
         "the primary refused the query"},
        {"a TSIG line matched by nothing", 2, "rcode REFUSED to SOA query from 192.0.2.1, zone a.example",
         run_reason::tsig, true, "tsig", "failed the TSIG check"},
        {"write", 3, "/zones/NSXX1: No space left on device", run_reason::write, true, "write",
         "could not write the new zone file"},
        {"start-up", 3, "zonepull: temporary directory /zones: owned by another user", run_reason::start_up, true,
         "start_up", "could not set itself up"},
        {"the line of another status", 3, "", run_reason::zonemd, false, "zonepull_failed",
         "zonepull failed (status 3)"},
        {"no line, quick", 2, "", run_reason::none, false, "primary_down", "the connection was refused at once"},
    };
    for (const row& r : rows) {
        fake_world w;
        fake_world_guard guard(w);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        w.on_spawn = [&](const fake_spawn& s) {
            if (s.argv[0] != "zonepull")
                return fake_run{0, "", 0, ""};
            // "the line of another status": the line says 2, the status 3.
            const std::string result = r.with_result ? result_of(r.status, r.reason, "a.example")
                                       : r.reason != run_reason::none ? result_of(2, r.reason, "a.example")
                                                                      : "";
            return fake_run{r.status, r.line + "\n", 10, result};
        };
        w.terminate_at_ms = T0 + 30'000;
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK) << r.name;
        const std::string log = testing::internal::GetCapturedStderr();
        const zone_record rec = record_of("a.example");
        EXPECT_EQ(rec.last_reason, r.expected) << r.name;
        EXPECT_EQ(rec.failures.count(r.expected), 1u) << r.name;
        EXPECT_NE(report_status_line(rec, T0).find(r.words), std::string::npos)
            << r.name << ": " << report_status_line(rec, T0);
        EXPECT_NE(report_metrics({&rec}, daemon_figures{})
                      .find("reason=\"" + std::string(r.expected) + "\"} 1\n"),
                  std::string::npos)
            << r.name;
        // zonepull's own line still reaches the log as it was.
        if (!r.line.empty()) {
            EXPECT_NE(log.find("zonepulld: a.example: " + r.line + "\n"), std::string::npos) << r.name;
        }
    }
}

// The kind of each transfer that wrote a new file comes from zonepull's
// result line: the status names the last one, the metrics count them and
// the bytes received by kind, and the state file keeps them.
TEST(Once, TransfersCountedByKind)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    uint32_t serial = 1;
    const char* kinds[] = {"ixfr", "axfr", "ixfr"};
    const uint64_t received[] = {500, 9000, 700};
    size_t run = 0;
    w.on_spawn = [&](const fake_spawn& s) {
        if (s.argv[0] != "zonepull")
            return fake_run{0, "", 0, ""};
        w.files[arg_after(s.argv, "-f")] = soa_file("a.example", ++serial);
        run_result result;
        result.reason = run_reason::transferred;
        result.server = "192.0.2.1";
        result.transfer_begun = true;
        result.incremental = std::string(kinds[run]) == "ixfr";
        result.received = received[run];
        ++run;
        return fake_run{1, "", 10, result_line(1, "a.example", result)};
    };
    for (size_t i = 0; i < 3; ++i) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_once(options_for_test(), "a.example"), DAEMON_OK);
        testing::internal::GetCapturedStderr();
        const zone_record rec = record_of("a.example");
        EXPECT_NE(report_status_line(rec, T0).find(std::string("; last transfer ") +
                                                    (i == 1 ? "AXFR" : "IXFR")),
                  std::string::npos)
            << report_status_line(rec, T0);
    }
    const zone_record rec = record_of("a.example");
    const std::string metrics = report_metrics({&rec}, daemon_figures{});
    for (const char* line : {
             "zonepulld_zone_transfers_total{zone=\"a.example\",kind=\"ixfr\"} 2\n",
             "zonepulld_zone_transfers_total{zone=\"a.example\",kind=\"axfr\"} 1\n",
             "zonepulld_zone_transfer_received_bytes_total{zone=\"a.example\",kind=\"ixfr\"} 1200\n",
             "zonepulld_zone_transfer_received_bytes_total{zone=\"a.example\",kind=\"axfr\"} 9000\n",
         })
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

TEST(Once, StatusesAsTheServiceUnitHadThem)
{
    struct row {
        const char* name;
        bool up;
        int zonepull_status;
        int reload_status;
        const char* held;  // the zone file before, or null
        int expected;
    } rows[] = {
        {"new copy, reloaded", true, -1, 0, nullptr, DAEMON_OK},
        {"up to date", true, -1, 0, "a.example", DAEMON_OK},
        {"primary down", false, -1, 0, nullptr, ONCE_LAST_SERVER_FAILED},
        {"zonepull failed", true, 3, 0, nullptr, ONCE_FAILED},
        {"reload failed", true, -1, 4, nullptr, ONCE_RELOAD_FAILED},
        {"another zone's file", true, -1, 0, "other.example", ONCE_FAILED},
    };
    for (const row& r : rows) {
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        p.up = r.up;
        p.zonepull_status = r.zonepull_status;
        p.reload_status = r.reload_status;
        script(w, p);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        if (r.held != nullptr)
            w.files["/zones/a.example.zone"] = soa_file(r.held, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_once(options_for_test(), "a.example"), r.expected) << r.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(record_of("a.example").last_check_ms, T0) << r.name;
        // Its clocks in its own file: the clocks file is the loop's.
        EXPECT_EQ(w.files.count(state_folder_path(STATE) + "/clocks"), 0u) << r.name;
    }
    fake_world w;
    fake_world_guard guard(w);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example", "PORT=0\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_once(options_for_test(), "a.example"), DAEMON_CONF_ERROR);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("/etc/zonepull/a.conf:8: PORT is not a port number"), std::string::npos) << log;
    EXPECT_TRUE(w.spawns.empty());
}

// --once takes the loop's steps: a saved state of another zone is not
// taken, signals that cannot be waited for stop it before it starts, the
// state file that cannot be written is named, an expiry runs the expire
// command as the loop runs it, its failure said, and SIGTERM stops it as
// it stops the loop.
TEST(Once, TakesTheStepsOfTheLoop)
{
    const std::string own_state = state_path(STATE, "a.example");
    struct row {
        const char* name;
        std::function<void(fake_world&, primary&)> setup;  // after the primary is scripted
        int expected;
        std::string line;  // in the log
        std::function<void(const fake_world&)> check;
    } rows[] = {
        {"a saved state of another zone",
         [&](fake_world& w, primary&) {
             zone_record other;
             other.zone = "other.example";
             other.failures["refused"] = 7;
             w.files[own_state] = state_format(other);
         },
         DAEMON_OK, "zonepulld: a.example: new zone file (serial 1), reloaded: reload a.example\n",
         [](const fake_world&) { EXPECT_EQ(record_of("a.example").failures.count("refused"), 0u); }},
        {"signals that cannot be waited for",
         [](fake_world&, primary&) {
             proc.open_signals = [] {
                 errno = EMFILE;
                 return -1;
             };
         },
         ONCE_FAILED, "zonepulld: cannot wait for signals: Too many open files\n",
         [](const fake_world& w) { EXPECT_TRUE(w.spawns.empty()); }},
        {"a state file that cannot be written",
         [&](fake_world& w, primary&) { w.write_errors[own_state] = ENOSPC; },
         DAEMON_OK, "zonepulld: a.example: cannot write its state file " + own_state + ": No space left on device\n",
         [](const fake_world&) {}},
        {"an expiry whose command fails",
         [](fake_world& w, primary& p) {
             p.up = false;
             w.files["/zones/a.example.zone"] = soa_file("a.example", 1);
             zone_record held;
             held.zone = "a.example";
             held.has_copy = true;
             held.disk_serial = 1;
             held.expire = 300;
             held.last_success_ms = T0 - 400'000;
             state_write(STATE, held, true);
             const auto scripted = w.on_spawn;
             w.on_spawn = [scripted](const fake_spawn& s) {
                 return s.argv[0] == "expire" ? fake_run{1, "", 10, ""} : scripted(s);
             };
         },
         ONCE_LAST_SERVER_FAILED, "zonepulld: a.example: the expire command failed (status 1)\n",
         [](const fake_world& w) {
             EXPECT_EQ(starts(w, "expire").size(), 1u);
             EXPECT_TRUE(record_of("a.example").expired);
         }},
        // As the loop stops: the child asked to end, the check not counted.
        {"a stop during the transfer",
         [](fake_world& w, primary& p) {
             p.transfer_ms = 100'000;
             w.terminate_at_ms = T0 + 10'000;
         },
         ONCE_FAILED, "",
         [](const fake_world& w) {
             ASSERT_EQ(w.children.size(), 1u);
             EXPECT_EQ(w.children[0].status, -1);
             EXPECT_LT(w.wall_ms, T0 + 100'000);
             const zone_record r = record_of("a.example");
             EXPECT_FALSE(r.running);
             EXPECT_EQ(r.last_check_ms, 0);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        script(w, p);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        r.setup(w, p);
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_once(options_for_test(), "a.example"), r.expected);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        r.check(w);
    }
}

// zonepull writes the modern profile for a zone unless its conf asks for
// the daemon's format (ZONEPULL_PROFILE=seed); the daemon's own environment
// says nothing of it.
TEST(Once, ZonepullRunsTheModernProfileUnlessTheConfSaysSeed)
{
    const struct {
        const char* conf_line;
        const char* passed;
        const char* not_passed;
    } cases[] = {
        {"", "ZONEPULL_PROFILE=modern", "ZONEPULL_PROFILE=seed"},
        {"ZONEPULL_PROFILE=seed\n", "ZONEPULL_PROFILE=seed", "ZONEPULL_PROFILE=modern"},
        {"ZONEPULL_PROFILE=modern\n", "ZONEPULL_PROFILE=modern", "ZONEPULL_PROFILE=seed"},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        script(w, p);
        w.environment = {"PATH=/usr/bin:/bin", "ZONEPULL_PROFILE=seed"};
        w.files["/etc/zonepull/a.conf"] =
            std::string("ZONE=a.example\nZONE_FILE=/zones/a.zone\nSERVERS=192.0.2.1\n") + c.conf_line;
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemon_once(options_for_test(), "a.example"), DAEMON_OK);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(w.spawns_of("zonepull").size(), 1u);
        const std::vector<std::string>& env = w.spawns_of("zonepull")[0]->env;
        EXPECT_EQ(std::count(env.begin(), env.end(), c.passed), 1) << c.conf_line;
        EXPECT_EQ(std::count(env.begin(), env.end(), c.not_passed), 0) << c.conf_line;
    }
}

// The root is kept as any zone, under its name "."; its state file is
// "..state", which no other zone's name can give (none starts with a dot),
// not "root.state", which is the zone root's.
TEST(Once, TheRootIsAZoneOfItsOwnBesideOneNamedRoot)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/root.conf"] = "ZONE=.\nZONE_FILE=/zones/root.zone\nSERVERS=192.0.2.1\n";
    w.files["/etc/zonepull/root-tld.conf"] = "ZONE=root\nZONE_FILE=/zones/root-tld.zone\nSERVERS=192.0.2.1\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_once(options_for_test(), "."), DAEMON_OK);
    p.serial = 7;
    EXPECT_EQ(daemon_once(options_for_test(), "root"), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("zonepulld: .: new zone file (serial 1)"), std::string::npos) << log;

    ASSERT_EQ(w.spawns_of("zonepull").size(), 2u);
    EXPECT_EQ(arg_after(w.spawns_of("zonepull")[0]->argv, "-z"), ".");
    EXPECT_TRUE(w.files.contains(STATE + "/zonepulld/..state"));
    EXPECT_TRUE(w.files.contains(STATE + "/zonepulld/root.state"));
    EXPECT_EQ(record_of(".").disk_serial, 1u);
    EXPECT_EQ(record_of("root").disk_serial, 7u);
    const std::vector<zone_record> all = state_read_all(STATE);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(report_status_line(all[0], T0).rfind(". ok; serial 1 on disk", 0), 0u);
    EXPECT_NE(report_metrics({&all[0]}, daemon_figures{}).find("zone=\".\""), std::string::npos);
}

}  // namespace

namespace {

// A NOTIFY for `zone` carrying its SOA with `serial`, as a primary sends it.
std::vector<uint8_t> notify_message(const std::string& zone, uint32_t serial)
{
    // The twelve header bytes: the id, the two flag bytes, then one question, one answer and no
    // other records.
    std::vector<uint8_t> m = {0x12, 0x34, uint8_t(DNS_OPCODE_NOTIFY << DNS_OPCODE_SHIFT | DNS_FLAG1_AA), 0, 0, 1, 0, 1,
                              0, 0, 0, 0};
    size_t start = 0;
    while (start < zone.size()) {
        // The last label has no dot after it; find() then returns npos and min() turns it into the
        // end of the name. For a.example this writes 1, "a", 7, "example".
        const size_t dot = std::min(zone.find('.', start), zone.size());
        m.push_back(uint8_t(dot - start));
        m.insert(m.end(), zone.begin() + long(start), zone.begin() + long(dot));
        start = dot + 1;
    }
    // Ends the name with the root label, then gives the question's type and class. The answer's
    // name is a pointer to offset 12, where the question's name begins. A TTL of 3600 follows,
    // then the data length 22: two one-byte root names and the five 32-bit numbers added below.
    const uint8_t tail[] = {0, 0, T_SOA, 0, C_IN, 0xc0, 12, 0, T_SOA, 0, C_IN, 0, 0, 0x0e, 0x10, 0, 22, 0, 0};
    m.insert(m.end(), std::begin(tail), std::end(tail));
    // Serial, refresh, retry, expire and minimum, each written with the highest byte first as DNS
    // requires.
    for (uint32_t v : {serial, 100u, 20u, 300u, 60u})
        for (int shift = 24; shift >= 0; shift -= 8)
            m.push_back(uint8_t(v >> shift));
    return m;
}

// Uses the real parser of the POSIX services, not the fake, so it works without a world.
proc_address address_of(const char* text)
{
    proc_address a{};
    EXPECT_TRUE(proc_posix_services().parse_address(text, &a));
    return a;
}

}  // namespace

// Every transfer takes 5 s, so a NOTIFY can arrive while a check is running. The first check
// brings serial 1 by 5 s, and the refresh that follows lies beyond the end of the run, so all
// later starts come from a NOTIFY.
TEST(DaemonNotify, ChecksAtOnceCoalescesWhileRunningAndIgnoresWhatIsHeld)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.transfer_ms = 5000;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    const proc_address server = address_of("192.0.2.1");
    const auto notify_at = [&](int64_t ms, uint32_t serial, proc_address from) {
        w.inbox.emplace(T0 + ms, fake_world::datagram{from, notify_message("a.example", serial)});
    };
    // `serial` is captured by value because the event runs long after this call has returned; `p`
    // lives until the end of the test.
    const auto serial_at = [&](int64_t ms, uint32_t serial) { w.events.emplace(T0 + ms, [&p, serial] { p.serial = serial; }); };
    serial_at(29'000, 2);
    notify_at(30'000, 2, server);           // idle: checked at once
    serial_at(59'000, 3);
    for (int64_t ms = 60'000; ms <= 62'000; ms += 500)
        notify_at(ms, 3, server);           // one check: the others name what it brings
    serial_at(69'000, 4);
    notify_at(70'000, 4, server);
    // The check begun at 70 has already settled on serial 4, so serial 5 can only come from
    // another check once that one ends at 75.
    serial_at(72'000, 5);
    notify_at(72'000, 5, server);           // newer than the check under way: one more after it
    notify_at(73'000, 5, server);
    notify_at(80'000, 5, server);           // held already: answered, nothing started
    notify_at(81'000, 6, address_of("198.51.100.7"));  // not allowed
    notify_at(82'000, 6, address_of("198.51.100.7"));  // logged once
    w.terminate_at_ms = T0 + 90'000;
    daemon_options o = options_for_test();
    o.listen.push_back(address_of("127.0.0.1"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(o), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 30, 60, 70, 75}));
    ASSERT_EQ(w.answers.size(), 12u);
    // Ten messages come from the allowed server (1 + 5 + 1 + 2 + 1) and two from the other
    // address. Byte 3 of the header holds the response code in its low bits, and comparing the
    // whole byte also requires its other flags to be zero.
    for (size_t i = 0; i < w.answers.size(); ++i)
        EXPECT_EQ(w.answers[i].second[3], i < 10 ? DNS_RCODE_NOERROR : DNS_RCODE_REFUSED) << i;
    const zone_record r = record_of("a.example");
    EXPECT_EQ(r.disk_serial, 5u);
    // The refused messages at 81 and 82 leave the record as the last accepted one set it.
    EXPECT_EQ(r.last_notify_ms, T0 + 80'000);
    EXPECT_EQ(r.last_notify_source, "192.0.2.1");
    EXPECT_TRUE(r.last_notify_has_serial);
    EXPECT_EQ(r.last_notify_serial, 5u);
    const std::string refusal = "zonepulld: NOTIFY from 198.51.100.7 for a.example refused: the address is not allowed";
    const size_t first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos);
    EXPECT_NE(log.find("zonepulld: a.example: NOTIFY from 192.0.2.1, serial 2: checking now"), std::string::npos);
    EXPECT_NE(report_status_line(r, T0 + 90'000).find("; last NOTIFY 2027-01-15 08:01:20 UTC from 192.0.2.1, serial 5"),
              std::string::npos);
}

// No listen address is set in the options, so the NOTIFY can arrive only through the socket handed
// over. The check at 10 s, long before the refresh at 100, shows that it was heard.
TEST(DaemonNotify, ListensOnTheSocketsSystemdHandsOver)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    // Handed-over descriptors begin at 3 in systemd's protocol, so this is the second. It is
    // entered both as a descriptor passed in and as a datagram socket.
    w.listen_fds.insert(3 + 1);
    w.handed_sockets.push_back({3 + 1, proc_socket_kind::datagram});
    w.events.emplace(T0 + 9'000, [&p] { p.serial = 2; });
    w.inbox.emplace(T0 + 10'000, fake_world::datagram{address_of("192.0.2.1"), notify_message("a.example", 2)});
    w.terminate_at_ms = T0 + 20'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 10}));
    EXPECT_NE(log.find("listening for NOTIFY on 1 socket(s) from systemd"), std::string::npos) << log;
}

namespace {

// A message as TCP carries it: its length in two bytes first.
std::vector<uint8_t> framed(const std::vector<uint8_t>& message)
{
    std::vector<uint8_t> bytes(2 + message.size());
    bytes[0] = uint8_t(message.size() >> 8);
    bytes[1] = uint8_t(message.size());
    std::copy(message.begin(), message.end(), bytes.begin() + 2);
    return bytes;
}

// Zone a.example listening on 127.0.0.1, its primary 192.0.2.1 at serial 2
// from T0 + 0.5 s: a NOTIFY of serial 2 from it starts a check.
struct notify_lab {
    fake_world w;
    fake_world_guard guard{w};
    primary p;
    daemon_options options = options_for_test();
    const proc_address server = address_of("192.0.2.1");
    std::string log;

    explicit notify_lab(const std::string& conf_extra = "")
    {
        script(w, p);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example", conf_extra);
        w.events.emplace(T0 + 500, [this] { p.serial = 2; });
        options.listen.push_back(address_of("127.0.0.1"));
    }
    int run_until(int64_t ms)
    {
        w.terminate_at_ms = T0 + ms;
        testing::internal::CaptureStderr();
        const int status = daemon_run(options);
        log = testing::internal::GetCapturedStderr();
        return status;
    }
    void stream_from(const proc_address& from, int64_t ms, std::vector<uint8_t> bytes = {},
                     std::vector<uint8_t> repeated = {})
    {
        fake_world::stream s;
        s.at_ms = T0 + ms;
        s.from = from;
        s.bytes = std::move(bytes);
        s.repeated = std::move(repeated);
        w.streams.push_back(std::move(s));
    }
};

uint8_t rcode_of(const std::vector<uint8_t>& message) { return message.size() > 3 ? message[3] & 0x0f : 0xff; }

size_t lines_with(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

proc_address numbered_ipv4(int i)
{
    proc_address a{};
    a.family = 4;
    a.bytes[0] = 10;
    a.bytes[1] = uint8_t(i >> 16);
    a.bytes[2] = uint8_t(i >> 8);
    a.bytes[3] = uint8_t(i);
    return a;
}

// Addresses of one /64, as one host may hold them all.
proc_address numbered_in_one_ipv6_64(int i)
{
    proc_address a = address_of("2001:db8:0:1::");
    for (int b = 0; b < 4; ++b)
        a.bytes[15 - b] = uint8_t(i >> (8 * b));
    return a;
}

}  // namespace

// What a NOTIFY left of a zone goes with the zone: one that came during
// the check of a zone removed meanwhile asks nothing of the zone added
// again under that name.
TEST(DaemonNotify, ARemovedZoneTakesItsNotifyStateAlong)
{
    notify_lab lab;
    lab.p.transfer_ms = 5'000;
    lab.w.inbox.emplace(T0 + 1'000, fake_world::datagram{lab.server, notify_message("a.example", 9)});
    lab.w.events.emplace(T0 + 2'000, [&] {
        lab.w.files.erase("/etc/zonepull/a.conf");
        lab.w.signals |= PROC_SIG_HANGUP;
    });
    lab.w.events.emplace(T0 + 10'000, [&] {
        lab.w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        lab.w.signals |= PROC_SIG_HANGUP;
    });
    EXPECT_EQ(lab.run_until(30'000), DAEMON_OK);
    EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 10})) << lab.log;
    EXPECT_EQ(lines_with(lab.log, "zonepulld: a.example: removed"), 1u) << lab.log;
}

TEST(DaemonNotifyUnderLoad, AStreamingTcpPeerHoldsNeitherUdpNorChecksNorStop)
{
    struct streamed {
        const char* name;
        const char* from;
        std::vector<uint8_t> message;  // sent again and again, faster than read
        bool closed;                   // the connection is closed as soon as it is read
        size_t fewest_answers, most_answers;
    };
    const streamed cases[] = {
        {"messages of length 0", "198.51.100.9", framed({}), true, 0, 0},
        // The connection took one token of its rate, the NOTIFYs the other 39.
        {"NOTIFYs from a source not allowed", "198.51.100.9", framed(notify_message("a.example", 9)), true, 39, 39},
        // Kept, answered within its rate: 40 at once, 20 a second after.
        {"NOTIFYs of an allowed source for another zone", "192.0.2.2", framed(notify_message("b.example", 9)), false,
         40 + 20 * 18, 40 + 20 * 20},
    };
    for (const streamed& c : cases) {
        SCOPED_TRACE(c.name);
        notify_lab lab("NOTIFY_FROM=192.0.2.1 192.0.2.2\n");
        lab.stream_from(address_of(c.from), 1'000, {}, c.message);
        lab.w.inbox.emplace(T0 + 10'000, fake_world::datagram{lab.server, notify_message("a.example", 2)});
        EXPECT_EQ(lab.run_until(20'000), DAEMON_OK);
        EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 10}));
        ASSERT_FALSE(lab.w.answers.empty());
        EXPECT_EQ(lab.w.answers[0].first, T0 + 10'000);
        EXPECT_EQ(rcode_of(lab.w.answers[0].second), DNS_RCODE_NOERROR);
        EXPECT_LE(lab.w.wall_ms, T0 + 20'000 + 10) << "SIGTERM was not taken when it came";
        const fake_world::stream& s = lab.w.streams[0];
        EXPECT_EQ(s.closed && s.closed_ms <= T0 + 1'010, c.closed);
        size_t answers = 0;
        for (size_t at = 0; at + 2 <= s.written.size(); at += 2 + size_t(s.written[at] << 8 | s.written[at + 1]))
            ++answers;
        EXPECT_GE(answers, c.fewest_answers);
        EXPECT_LE(answers, c.most_answers);
    }
}

TEST(DaemonNotifyUnderLoad, FloodFromAnyNumberOfSourcesLeavesThePrimaryHeardAndTheLogShort)
{
    constexpr int SOURCES = 100'000;
    struct flood {
        const char* name;
        proc_address (*source)(int);
        bool over_rate;  // the sources share one bucket
    };
    const flood floods[] = {
        {"100,000 IPv4 sources", numbered_ipv4, false},
        {"100,000 addresses of one IPv6 /64", numbered_in_one_ipv6_64, true},
    };
    for (const flood& f : floods) {
        SCOPED_TRACE(f.name);
        notify_lab lab;
        // 10,000 a second for 10 s, each from a source not allowed.
        for (int i = 0; i < SOURCES; ++i)
            lab.w.inbox.emplace(T0 + 1'000 + i / 10, fake_world::datagram{f.source(i), notify_message("a.example", 9)});
        lab.w.inbox.emplace(T0 + 5'000, fake_world::datagram{lab.server, notify_message("a.example", 2)});
        EXPECT_EQ(lab.run_until(70'000), DAEMON_OK);

        EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 5}));
        std::vector<int64_t> taken;
        for (const auto& [at, answer] : lab.w.answers)
            if (rcode_of(answer) == DNS_RCODE_NOERROR)
                taken.push_back(at - T0);
        EXPECT_EQ(taken, (std::vector<int64_t>{5'000}));

        EXPECT_LE(lines_with(lab.log, "zonepulld: NOTIFY from "), REFUSAL_TOLD_MAX) << lab.log.substr(0, 2000);
        ASSERT_EQ(lines_with(lab.log, "zonepulld: refused "), 1u) << lab.log.substr(0, 2000);
        const size_t at = lab.log.find("zonepulld: refused ");
        const std::string counts = lab.log.substr(at, lab.log.find('\n', at) - at);
        unsigned long refused = 0, sources = 0, seconds = 0, over = 0;
        ASSERT_EQ(std::sscanf(counts.c_str(), "zonepulld: refused %lu message(s) from about %lu source(s) in the last %lu s, %lu",
                              &refused, &sources, &seconds, &over),
                  f.over_rate ? 4 : 3)
            << counts;
        EXPECT_EQ(refused, unsigned(SOURCES));
        EXPECT_NEAR(double(sources), SOURCES, SOURCES * 0.03);
        EXPECT_EQ(seconds, 60u);
        if (f.over_rate) {
            EXPECT_GT(over, unsigned(SOURCES) - 300);
        }
    }
}

TEST(DaemonNotifyUnderLoad, NoSourceTakesEveryTcpSlotAndThePrimaryGetsOne)
{
    struct hog {
        int hosts;
        int connections_each;
    };
    struct slots_case {
        const char* name;
        hog hogs;
        int64_t descriptor_limit;  // soft and hard RLIMIT_NOFILE
        size_t held;  // hogs' connections open once all have come
    };
    const slots_case cases[] = {
        {"one host with 33 connections", {1, 33}, 1024, LISTEN_TCP_PER_SOURCE},
        {"8 hosts with 4 each", {8, 4}, 1024, LISTEN_TCP_MAX},
        {"32 hosts with one each", {32, 1}, 1024, LISTEN_TCP_MAX},
        {"5 hosts, 42 descriptors: 3 slots", {5, 1}, 42, 3},
    };
    for (const slots_case& c : cases) {
        SCOPED_TRACE(c.name);
        notify_lab lab;
        lab.w.descriptor_soft = c.descriptor_limit;
        lab.w.descriptor_hard = c.descriptor_limit;
        for (int h = 0; h < c.hogs.hosts; ++h)
            for (int i = 0; i < c.hogs.connections_each; ++i)
                lab.stream_from(numbered_ipv4(h), 1'000);
        size_t held = 0;
        lab.w.events.emplace(T0 + 1'500, [&] {
            held = size_t(std::count_if(lab.w.streams.begin(), lab.w.streams.end(),
                                        [](const fake_world::stream& s) { return s.fd >= 0 && !s.closed; }));
        });
        lab.stream_from(lab.server, 2'000, framed(notify_message("a.example", 2)));
        EXPECT_EQ(lab.run_until(10'000), DAEMON_OK);

        EXPECT_EQ(held, c.held);
        // The hogs send nothing: closed after 5 s idle, if not before.
        for (size_t i = 0; i + 1 < lab.w.streams.size(); ++i)
            EXPECT_TRUE(lab.w.streams[i].closed && lab.w.streams[i].closed_ms <= T0 + 1'000 + LISTEN_TCP_IDLE_MS) << i;
        const std::vector<uint8_t>& answer = lab.w.streams.back().written;
        ASSERT_GT(answer.size(), 2u) << "the primary's connection was not answered";
        EXPECT_EQ(rcode_of(std::vector<uint8_t>(answer.begin() + 2, answer.end())), DNS_RCODE_NOERROR);
        EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 2}));
        const bool fitted = c.descriptor_limit < 1024;
        EXPECT_EQ(lines_with(lab.log, "zonepulld: at most 3 TCP connections for NOTIFY at once (not 32): the "
                                      "descriptor limit is 42"),
                  fitted ? 1u : 0u);
    }
}

// A primary notifying many zones opens a connection per NOTIFY, several at
// once: it is held to no share of the slots, and takes those of strangers
// when all are taken; a stranger doing the same keeps its share.
TEST(DaemonNotifyUnderLoad, APrimarysConnectionsAtOnceAreEachAnswered)
{
    struct burst_case {
        const char* name;
        int strangers_before;  // hosts holding 4 idle connections each from 1 s
        int stranger_notifies; // connections from one stranger, each a NOTIFY, beside the primary's
        size_t stranger_answered;
    };
    const burst_case cases[] = {
        {"12 from the primary beside 12 from a stranger", 0, 12, LISTEN_TCP_PER_SOURCE},
        {"12 from the primary with every slot held by strangers", int(LISTEN_TCP_MAX / LISTEN_TCP_PER_SOURCE), 0, 0},
    };
    for (const burst_case& c : cases) {
        SCOPED_TRACE(c.name);
        notify_lab lab;
        for (int h = 0; h < c.strangers_before; ++h)
            for (size_t i = 0; i < LISTEN_TCP_PER_SOURCE; ++i)
                lab.stream_from(numbered_ipv4(h), 1'000);
        const size_t first_primary = lab.w.streams.size();
        for (int i = 0; i < 12; ++i) {
            lab.stream_from(lab.server, 2'000, framed(notify_message("a.example", 2)));
            if (i < c.stranger_notifies)
                lab.stream_from(address_of("198.51.100.9"), 2'000, framed(notify_message("a.example", 2)));
        }
        EXPECT_EQ(lab.run_until(10'000), DAEMON_OK);

        size_t primary_answered = 0, stranger_answered = 0;
        for (size_t i = first_primary; i < lab.w.streams.size(); ++i) {
            const fake_world::stream& s = lab.w.streams[i];
            const bool primary = std::equal(s.from.bytes, s.from.bytes + 4, lab.server.bytes);
            if (s.written.size() <= 2)
                continue;
            const uint8_t rcode = rcode_of(std::vector<uint8_t>(s.written.begin() + 2, s.written.end()));
            EXPECT_EQ(rcode, primary ? DNS_RCODE_NOERROR : DNS_RCODE_REFUSED);
            ++(primary ? primary_answered : stranger_answered);
        }
        EXPECT_EQ(primary_answered, 12u);
        EXPECT_EQ(stranger_answered, c.stranger_answered);
        EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 2}));
    }
}

TEST(DaemonNotifyUnderLoad, NoDescriptorForAConnectionPausesAcceptInsteadOfSpinning)
{
    notify_lab lab;
    lab.w.accept_fails_until_ms = T0 + 10'000;
    lab.w.accept_errno = EMFILE;
    lab.stream_from(lab.server, 1'000, framed(notify_message("a.example", 2)));
    EXPECT_EQ(lab.run_until(20'000), DAEMON_OK);
    // About one pause of 100 ms after another for 9 s, not a spin.
    EXPECT_LT(lab.w.waits, 1'000u);
    EXPECT_EQ(starts(lab.w, "zonepull"), (std::vector<int64_t>{0, 10}));
    const std::vector<uint8_t>& answer = lab.w.streams.back().written;
    ASSERT_GT(answer.size(), 2u);
    EXPECT_EQ(rcode_of(std::vector<uint8_t>(answer.begin() + 2, answer.end())), DNS_RCODE_NOERROR);
}

// What reaches the disk, check by check: the zone's file only when what it
// holds besides its clocks changes, synced for a new serial, an expiry and
// a refusal; the clocks of every zone in one file, at most once a minute,
// and at the stop.
TEST(StateWrites, WhatIsSyncedWhen)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.events.emplace(T0 + 250'000, [&] { p.serial = 2; });
    w.events.emplace(T0 + 350'000, [&] { p.up = false; });
    w.terminate_at_ms = T0 + 650'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options_for_test()), DAEMON_OK);
    testing::internal::GetCapturedStderr();
    // Checks at 0, 100, 200, 300 (serial 2), 400 and every 20 s after (refused).
    ASSERT_EQ(starts(w, "zonepull").size(), 17u);

    const std::string zone_file = state_path(STATE, "a.example");
    const std::string clocks_file = state_folder_path(STATE) + "/clocks";
    enum class written { nothing, plain, synced };
    // Synced: the state folder's file system synced with the group the
    // write opened, no later than STATE_SYNC_GROUP_MS after it.
    const auto synced_after = [&](int64_t at_ms) {
        for (const auto& sync : w.syncs)
            if (sync.path == state_folder_path(STATE) && sync.at_ms >= at_ms &&
                sync.at_ms <= at_ms + STATE_SYNC_GROUP_MS)
                return true;
        return false;
    };
    const auto at = [&](int64_t seconds) {
        written what = written::nothing;
        for (const auto& write : w.writes)
            if (write.path == zone_file && write.at_ms == T0 + seconds * 1000)
                what = synced_after(write.at_ms) ? written::synced : std::max(what, written::plain);
        return what;
    };
    struct step {
        const char* what;
        int64_t at_s;
        written expected;
    };
    const step steps[] = {
        {"the first copy", 0, written::synced},
        {"up to date: only the result's words changed", 100, written::nothing},
        {"up to date again", 200, written::nothing},
        {"a new serial", 300, written::synced},
        {"the first refusal", 400, written::synced},
        {"refused again: only its count moved", 420, written::plain},
        {"expired, 300 s after the last success", 600, written::synced},
    };
    for (const step& s : steps)
        EXPECT_EQ(at(s.at_s), s.expected) << s.what << " at " << s.at_s;

    std::vector<int64_t> clocks_at;
    for (const auto& write : w.writes) {
        EXPECT_TRUE(write.path == zone_file || write.path == clocks_file || write.path.ends_with("/refused"))
            << write.path;
        if (write.path == clocks_file) {
            EXPECT_FALSE(write.durable);
            clocks_at.push_back(write.at_ms);
        }
    }
    ASSERT_GE(clocks_at.size(), 2u);
    EXPECT_EQ(clocks_at.back(), T0 + 650'000);  // the stop
    for (size_t i = 1; i + 1 < clocks_at.size(); ++i)
        EXPECT_GE(clocks_at[i] - clocks_at[i - 1], CLOCKS_INTERVAL_MS) << i;

    // What status reads after the stop is what the loop knew last.
    const std::vector<zone_record> read = state_read_all(STATE);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].last_check_ms, T0 + 640'000);
    EXPECT_EQ(read[0].last_success_ms, T0 + 300'000);
    EXPECT_EQ(read[0].next_check_ms, T0 + 660'000);
    EXPECT_NE(read[0].last_result.find("the primary refused the query"), std::string::npos) << read[0].last_result;
    EXPECT_TRUE(read[0].expired);
    EXPECT_EQ(read[0].failures.at("refused"), 13u);
}

// The metrics file: within 10 s of a change beyond the clocks and counters
// (the first copy, a new serial, a failure), but for checks that found what
// the last found only at the quiet interval; and once more at the stop.
TEST(MetricsWrites, ChangesWithinTenSecondsQuietChecksAtTheQuietInterval)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    script(w, p);
    w.dirs.insert("/metrics");
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.events.emplace(T0 + 250'000, [&] { p.serial = 2; });
    w.events.emplace(T0 + 550'000, [&] { p.up = false; });
    w.terminate_at_ms = T0 + 700'000;
    daemon_options o = options_for_test();
    o.metrics_dir = "/metrics";
    o.metrics_quiet_seconds = 250;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(o), DAEMON_OK);
    testing::internal::GetCapturedStderr();
    // Checks at 0 (the first copy), 100, 200 (up to date), 300 (serial 2),
    // 400, 500 (up to date), 600, 620, ... (refused).
    std::vector<int64_t> written_at;
    for (const auto& write : w.writes)
        if (write.path == "/metrics/zonepulld.prom")
            written_at.push_back((write.at_ms - T0) / 1000);
    // 0: the start; 10: the first copy; 260: 100 and 200, quiet, 250 s
    // after the last; 300: serial 2; 550: 400 and 500, quiet; 600: the
    // first refusal; then each refusal (its count moved), to the stop.
    const std::vector<int64_t> expected = {0, 10, 260, 300, 550, 600, 620, 640, 660, 680, 700};
    EXPECT_EQ(written_at, expected);
    EXPECT_NE(w.files["/metrics/zonepulld.prom"].find("zonepulld_zone_serial{zone=\"a.example\"} 2\n"),
              std::string::npos);
}

// A crash loses the clocks written since the last write of the clocks file
// (or all of them, or cuts the file short): the restarted daemon may expire
// the zone sooner than the last success says, never later.
TEST(StateWrites, ARestartAfterLostClocksNeverExpiresLater)
{
    struct loss_case {
        const char* name;
        std::function<void(fake_world&, const std::string& at_250)> lose;
        int64_t expires_at_s;
    };
    const std::string clocks_file = state_folder_path(STATE) + "/clocks";
    // Up to date at 100, 200 and 300: the clocks alone move, the file as
    // it stands at 250 holding those of 200.
    const loss_case cases[] = {
        {"nothing lost", [](fake_world&, const std::string&) {}, 600},
        {"the clocks since 250", [&](fake_world& w, const std::string& at_250) { w.files[clocks_file] = at_250; },
         500},
        // The success of 0 alone is left: expired at once, at the restart.
        {"the clocks file gone", [&](fake_world& w, const std::string&) { w.files.erase(clocks_file); }, 350},
        {"the clocks file cut in its line",
         [&](fake_world& w, const std::string&) { w.files[clocks_file].resize(w.files[clocks_file].size() - 3); },
         350},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world w;
        fake_world_guard guard(w);
        primary p;
        script(w, p);
        w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
        std::string clocks_at_250;
        w.events.emplace(T0 + 250'000, [&] { clocks_at_250 = w.files[clocks_file]; });
        w.events.emplace(T0 + 350'000, [&] { p.up = false; });
        w.terminate_at_ms = T0 + 350'000;
        testing::internal::CaptureStderr();
        daemon_run(options_for_test());
        ASSERT_EQ(starts(w, "zonepull"), (std::vector<int64_t>{0, 100, 200, 300}));
        ASSERT_FALSE(clocks_at_250.empty());
        c.lose(w, clocks_at_250);

        w.terminate_at_ms = T0 + 800'000;
        w.signals = 0;
        daemon_run(options_for_test());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(starts(w, "expire"), (std::vector<int64_t>{c.expires_at_s}));
    }
}

// At start, zones without a copy are all due at once, held back only by
// --max-transfers; zones with a copy whose check is due are spread.
// The first copies of many zones, each a write that must survive a crash,
// reach the disk in a few syncs of the state's file system, not one each;
// and none is left unsynced longer than the group's time.
TEST(StateWrites, ManyDurableWritesShareTheirSync)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.transfer_ms = 10;
    script(w, p);
    const auto name = [](int i) { return "z" + std::to_string(i) + ".example"; };
    for (int i = 0; i < 40; ++i)
        w.files["/etc/zonepull/" + name(i) + ".conf"] = conf_of(name(i));
    w.terminate_at_ms = T0 + 5'000;
    testing::internal::CaptureStderr();
    daemon_run(options_for_test());
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(w.spawns_of("zonepull").size(), 40u);
    std::vector<int64_t> written_at;
    for (const auto& write : w.writes)
        if (write.path.ends_with(".example.state")) {
            EXPECT_FALSE(write.durable) << write.path;  // synced with its group instead
            written_at.push_back(write.at_ms);
        }
    ASSERT_EQ(written_at.size(), 40u);
    ASSERT_FALSE(w.syncs.empty());
    EXPECT_LE(w.syncs.size(), 10u);
    for (const int64_t at : written_at) {
        const bool synced = std::any_of(w.syncs.begin(), w.syncs.end(), [&](const auto& sync) {
            return sync.at_ms >= at && sync.at_ms <= at + STATE_SYNC_GROUP_MS;
        });
        EXPECT_TRUE(synced) << "a write at " << at - T0 << " ms";
    }
}

TEST(StartUp, ZonesWithoutACopyStartAsFastAsTheBoundAllows)
{
    fake_world w;
    fake_world_guard guard(w);
    primary p;
    p.transfer_ms = 1000;
    script(w, p);
    w.random_value = 12'345;  // a spread of 12.345 s for a due check
    const auto name = [](int i) { return "z" + std::to_string(i) + ".example"; };
    for (int i = 0; i < 23; ++i)
        w.files["/etc/zonepull/" + name(i) + ".conf"] = conf_of(name(i));
    // One that was checked before, its file unreadable since: no copy.
    zone_record lost;
    lost.zone = name(0);
    lost.last_check_ms = lost.last_success_ms = T0 - 500'000;
    lost.next_check_ms = T0 - 400'000;
    w.files[state_path(STATE, name(0))] = state_format(lost);
    // One that holds a copy and is due: spread.
    w.files["/etc/zonepull/held.conf"] = conf_of("held.example");
    w.files["/zones/held.example.zone"] = soa_file("held.example", 1);
    zone_record held = lost;
    held.zone = "held.example";
    held.has_copy = true;
    held.disk_serial = 1;
    w.files[state_path(STATE, "held.example")] = state_format(held);
    w.terminate_at_ms = T0 + 30'000;
    daemon_options o = options_for_test();
    o.max_transfers = 5;
    testing::internal::CaptureStderr();
    daemon_run(o);
    testing::internal::GetCapturedStderr();

    std::map<int64_t, int> started_at;  // ms after T0: zonepulls started then
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (arg_after(s->argv, "-z") != "held.example")
            ++started_at[s->at_ms - T0];
    EXPECT_EQ(started_at, (std::map<int64_t, int>{{0, 5}, {1000, 5}, {2000, 5}, {3000, 5}, {4000, 3}}));
    const std::vector<const fake_spawn*> all = w.spawns_of("zonepull");
    const auto held_start = std::find_if(all.begin(), all.end(),
                                         [](const fake_spawn* s) { return arg_after(s->argv, "-z") == "held.example"; });
    ASSERT_NE(held_start, all.end());
    EXPECT_EQ((*held_start)->at_ms, T0 + 12'345);
}

// Each move of a zone's next event voids its wake in the heap: checks asked
// again and again (as NOTIFYs do) leave the heap within a bound of the
// zones, each zone's present wake kept.
TEST(WakeHeap, StaysBoundedAsTheGenerationsMove)
{
    fake_world w;
    fake_world_guard guard(w);
    auto s = std::make_unique<loop_state>();
    s->options = options_for_test();
    constexpr int ZONES = 3;
    for (int i = 0; i < ZONES; ++i) {
        zone_conf conf;
        conf.zone = "z" + std::to_string(i) + ".example";
        zone_set_add(s->set, conf, STATE, T0, [&](zone_run& run, bool) { plan_wake(*s, run); });
    }
    testing::internal::CaptureStderr();
    size_t most = 0;
    for (int i = 0; i < 20'000; ++i) {
        EXPECT_EQ(control_answer(*s, "check z" + std::to_string(i % 2) + ".example").substr(0, 3), "ok ");
        most = std::max(most, s->wakes.size());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_LE(most, 2 * ZONES + WAKES_SLACK + 1);
    std::map<std::string, int> live;
    for (; !s->wakes.empty(); s->wakes.pop())
        if (s->set.zones.at(s->wakes.top().key)->generation == s->wakes.top().generation)
            ++live[s->wakes.top().key];
    EXPECT_EQ(live, (std::map<std::string, int>{{"z0.example", 1}, {"z1.example", 1}, {"z2.example", 1}}));
}

// The clocks file reads back what it wrote, whatever the zone's name and
// the result's words hold; a line cut short is passed over, so no zone
// takes another's clocks; older clocks never overwrite newer.
TEST(StateFiles, ClocksFileReadsBackWholeLinesOnly)
{
    fake_world w;
    fake_world_guard guard(w);
    ASSERT_TRUE(state_prepare(STATE));
    std::vector<zone_record> records(3);
    const char* names[] = {"a.example", "odd\\ name 7.example", "."};
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].zone = names[i];
        records[i].last_check_ms = T0 + int64_t(i) * 1000;
        records[i].last_success_ms = T0 - int64_t(i);
        records[i].next_check_ms = T0 + 60'000 + int64_t(i);
        records[i].last_result = i == 1 ? "two\nlines, a \\ and 12 34" : "up to date at serial " + std::to_string(i);
    }
    ASSERT_TRUE(state_write_clocks(STATE, {&records[0], &records[1], &records[2]}));
    const std::string path = state_folder_path(STATE) + "/clocks";
    std::map<std::string, zone_clocks> read = state_read_clocks(STATE);
    ASSERT_EQ(read.size(), 3u);
    for (const zone_record& r : records) {
        SCOPED_TRACE(r.zone);
        const zone_clocks& c = read.at(zone_key(r.zone));
        EXPECT_EQ(c.last_check_ms, r.last_check_ms);
        EXPECT_EQ(c.last_success_ms, r.last_success_ms);
        EXPECT_EQ(c.next_check_ms, r.next_check_ms);
        EXPECT_EQ(c.last_result, r.last_result);
    }

    // Cut within the second line's numbers, its zone's name, its result,
    // then before its line's end.
    const std::string whole = w.files.at(path);
    const size_t second = whole.find('\n') + 1;
    for (const size_t cut : {second + 20, whole.find("odd") + 5, whole.find("lines"), whole.find('\n', second) - 1}) {
        w.files[path] = whole.substr(0, cut);
        read = state_read_clocks(STATE);
        EXPECT_EQ(read.size(), 1u) << cut;
        EXPECT_EQ(read.count("a.example"), 1u) << cut;
    }

    zone_record r = records[0];
    r.last_check_ms = T0 + 5000;
    r.last_success_ms = T0 + 5000;
    zone_clocks older{T0 + 4000, "older", T0 + 4000, T0 + 9000};
    state_take_clocks(r, older);
    EXPECT_EQ(r.last_check_ms, T0 + 5000);
    EXPECT_EQ(r.last_result, records[0].last_result);
    // Newer clocks with an earlier success (a file cut or restored) take
    // the check, not the success back.
    zone_clocks newer{T0 + 8000, "newer", T0 + 100, T0 + 70'000};
    state_take_clocks(r, newer);
    EXPECT_EQ(r.last_check_ms, T0 + 8000);
    EXPECT_EQ(r.last_result, "newer");
    EXPECT_EQ(r.next_check_ms, T0 + 70'000);
    EXPECT_EQ(r.last_success_ms, T0 + 5000);
}

// `zonepulld status` asks the daemon before it reads the files: the clocks
// that wait for their minute are written then, so the files say what the
// loop knows.
TEST(StateWrites, TheStatusRequestWritesTheClocksThatWait)
{
    fake_world w;
    fake_world_guard guard(w);
    auto s = std::make_unique<loop_state>();
    s->options = options_for_test();
    s->options.state_dir = STATE;
    ASSERT_TRUE(state_prepare(STATE));
    zone_conf conf;
    conf.zone = "a.example";
    zone_run& run = zone_set_add(s->set, conf, STATE, T0, [&](zone_run& added, bool) { plan_wake(*s, added); });
    run.record.last_check_ms = T0;
    run.record.last_result = "up to date at serial 1";
    save_zone(*s, run, true);
    s->clocks_written_ms = T0;  // the clocks file was just written

    w.wall_ms = T0 + 20'000;
    run.record.last_check_ms = T0 + 20'000;  // a check that found the same
    run.record.next_check_ms = T0 + 80'000;
    save_zone_if_changed(*s, run, false);
    save_clocks(*s, w.wall_ms, false);
    EXPECT_EQ(state_read_all(STATE).at(0).last_check_ms, T0);  // not yet: within the minute

    testing::internal::CaptureStderr();
    EXPECT_EQ(control_answer(*s, "status a.example").substr(0, 3), "ok ");
    testing::internal::GetCapturedStderr();
    const zone_record read = state_read_all(STATE).at(0);
    EXPECT_EQ(read.last_check_ms, T0 + 20'000);
    EXPECT_EQ(read.next_check_ms, T0 + 80'000);
}
