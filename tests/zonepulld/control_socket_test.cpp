// The control socket as the loop serves it, on the fake: what each request
// does to the zones and what it answers, and the clients it turns away (a
// peer of another user, one that says nothing, one whose line never ends,
// more at once than it serves).
#include "control_socket.hpp"
#include "daemon.hpp"
#include "fake_world.hpp"

#include <gtest/gtest.h>

namespace {

constexpr int64_t T0 = 1'800'000'000'000;
constexpr int64_t ASKED_AT = T0 + 30'000;  // between the first check and the refresh at 100 s

std::string conf_of(const std::string& zone)
{
    return "ZONE=" + zone + "\nZONE_FILE=/zones/" + zone + ".zone\nSERVERS=192.0.2.1\nREFRESH_MIN=1\n";
}

std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return "";
}

// A primary at serial 1 of every zone; zonepull writes the file when the
// serial it is given is another.
void serve(fake_world& w)
{
    w.on_spawn = [&w](const fake_spawn& s) {
        const std::string zone = arg_after(s.argv, "-z");
        if (arg_after(s.argv, "-s") == "1")
            return fake_run{0, "", 0, ""};
        w.files[arg_after(s.argv, "-f")] = soa_file(zone, 1);
        return fake_run{1, "", 0, ""};
    };
}

// The -s of each zonepull started at `at` for `zone`.
std::vector<std::string> serials_given(const fake_world& w, const std::string& zone, int64_t at)
{
    std::vector<std::string> serials;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (s->at_ms == at && arg_after(s->argv, "-z") == zone)
            serials.push_back(arg_after(s->argv, "-s"));
    return serials;
}

fake_world::stream client(int64_t at, const std::string& request, uint32_t uid = 0)
{
    fake_world::stream c;
    c.at_ms = at;
    c.local = true;
    c.uid = uid;
    c.bytes.assign(request.begin(), request.end());
    return c;
}

std::string written(const fake_world::stream& s) { return std::string(s.written.begin(), s.written.end()); }

daemon_options options()
{
    daemon_options o;
    o.zonepull = "zonepull";
    return o;
}

// Runs the daemon until `until` with a.example's conf (and `more`, put in
// place just before the first client); the log.
std::string run_daemon(fake_world& w, int64_t until, const std::map<std::string, std::string>& more = {})
{
    serve(w);
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.events.emplace(ASKED_AT - 1, [&w, more] {
        for (const auto& [path, text] : more)
            w.files[path] = text;
    });
    w.terminate_at_ms = until;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options()), DAEMON_OK);
    return testing::internal::GetCapturedStderr();
}

struct request_case {
    const char* name;
    std::string request;
    std::string answer;          // what the client is written
    std::string zone;            // whose zonepull runs at ASKED_AT
    std::vector<std::string> serials;  // the -s it is given then
    std::string logged;          // a line of the log ("": none asked)
};

class ControlRequest : public testing::TestWithParam<request_case> {};

TEST_P(ControlRequest, DoesWhatItAsksAndSaysSo)
{
    const request_case& c = GetParam();
    fake_world w;
    fake_world_guard guard(w);
    w.streams.push_back(client(ASKED_AT, c.request));
    const std::string log =
        run_daemon(w, ASKED_AT + 10'000, {{"/etc/zonepull/b.conf", conf_of("b.example")}});

    EXPECT_EQ(w.local_paths, (std::set<std::string>{"/var/lib/zonepull/zonepulld/control.sock"}));
    const fake_world::stream& s = w.streams[0];
    EXPECT_EQ(written(s), c.answer);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.closed_ms, ASKED_AT);
    EXPECT_EQ(serials_given(w, c.zone, ASKED_AT), c.serials);
    if (!c.logged.empty()) {
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequest,
    testing::Values(
        // The check a refresh would make: zonepull with the serial held.
        request_case{"check", "check a.example\n", "ok a.example: the check starts now\n", "a.example", {"1"},
                     "zonepulld: a.example: check asked on the control socket\n"},
        request_case{"check_in_capitals", "check A.Example\n", "ok a.example: the check starts now\n",
                     "a.example", {"1"}, ""},
        // Serial 0: a transfer whatever the primary's serial.
        request_case{"retransfer", "retransfer a.example\n", "ok a.example: the transfer starts now\n", "a.example",
                     {"0"}, "zonepulld: a.example: transfer asked on the control socket\n"},
        request_case{"unknown_zone", "check b.example\n", "error no zone b.example runs here\n", "b.example", {}, ""},
        // The conf put in place meanwhile is read, and its zone checked at once.
        request_case{"reload", "reload\n", "ok the confs are read again: 2 zone(s), 0 conf(s) refused\n",
                     "b.example", {"0"}, "zonepulld: reading the confs again, as asked on the control socket\n"},
        request_case{"status", "status a.example\n",
                     "ok zonepulld runs (pid 1): 1 zone(s), 0 transfer(s) running, 0 check(s) queued; a.example "
                     "idle\n",
                     "a.example", {}, ""},
        request_case{"not_a_request", "refresh everything\n", "error not a request: refresh everything\n",
                     "a.example", {}, ""}),
    [](const testing::TestParamInfo<request_case>& info) { return std::string(info.param.name); });

// A check asked while one is under way follows it, once.
TEST(ControlRequestBusy, ACheckAskedDuringOneFollowsIt)
{
    fake_world w;
    fake_world_guard guard(w);
    w.on_spawn = [](const fake_spawn&) { return fake_run{0, "", 5'000, ""}; };
    w.files["/etc/zonepull/a.conf"] = conf_of("a.example");
    w.files["/zones/a.example.zone"] = soa_file("a.example", 1);
    w.streams.push_back(client(T0 + 1'000, "retransfer a.example\n"));
    w.terminate_at_ms = T0 + 30'000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options()), DAEMON_OK);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(written(w.streams[0]), "ok a.example: a check is under way; the transfer follows it\n");
    std::vector<std::pair<int64_t, std::string>> runs;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        runs.emplace_back(s->at_ms - T0, arg_after(s->argv, "-s"));
    EXPECT_EQ(runs, (std::vector<std::pair<int64_t, std::string>>{{0, "1"}, {5'000, "0"}}));
}

// Clients the socket turns away, each closed with a line that says why,
// and the zones' checks going on meanwhile.
TEST(ControlClients, ThoseTurnedAwayAreClosedAndTheLoopGoesOn)
{
    fake_world w;
    fake_world_guard guard(w);
    w.effective_user = 107;
    w.streams.push_back(client(ASKED_AT, "check a.example\n", 1000));  // another user
    w.streams.push_back(client(ASKED_AT, "check a.example\n", 107));   // the daemon's own
    w.streams.push_back(client(ASKED_AT, "check a.example\n", 0));     // root
    w.streams.push_back(client(ASKED_AT, ""));                         // silent
    w.streams.push_back(client(ASKED_AT, std::string(CONTROL_REQUEST_MAX, 'x')));
    // More silent ones than it serves at once, then one that asks.
    for (int i = 0; i < 20; ++i)
        w.streams.push_back(client(ASKED_AT + 1'000, ""));
    w.streams.push_back(client(ASKED_AT + 1'000, "status\n"));
    const std::string log = run_daemon(w, T0 + 200'000);

    const std::string idle = "error no request line in " + std::to_string(CONTROL_IDLE_MS) + " ms\n";
    EXPECT_EQ(written(w.streams[0]), "error uid 1000 may not use this socket\n");
    EXPECT_EQ(w.streams[0].closed_ms, ASKED_AT);
    EXPECT_NE(log.find("zonepulld: control socket: refused a client of uid 1000 (only root and uid 107 may use it)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(written(w.streams[1]), "ok a.example: the check starts now\n");
    EXPECT_EQ(written(w.streams[2]), "ok a.example: the check starts now\n");
    EXPECT_EQ(written(w.streams[3]), idle);
    EXPECT_EQ(w.streams[3].closed_ms, ASKED_AT + CONTROL_IDLE_MS);
    EXPECT_EQ(written(w.streams[4]), "error the request is longer than 512 bytes\n");
    EXPECT_EQ(w.streams[4].closed_ms, ASKED_AT);
    EXPECT_EQ(serials_given(w, "a.example", ASKED_AT), (std::vector<std::string>{"1"}));  // one check for both
    // The flood is served a few at a time, each silent one after its idle
    // time; the asking one gets its answer in its turn.
    int64_t last_closed = 0;
    for (size_t i = 5; i < w.streams.size(); ++i) {
        EXPECT_TRUE(w.streams[i].closed) << i;
        last_closed = std::max(last_closed, w.streams[i].closed_ms);
    }
    EXPECT_TRUE(written(w.streams.back()).starts_with("ok zonepulld runs (pid 1): 1 zone(s)"));
    EXPECT_LE(last_closed, ASKED_AT + 1'000 + 3 * CONTROL_IDLE_MS);
    for (const fake_world::stream& at : w.streams) {
        const auto open_then = std::count_if(w.streams.begin(), w.streams.end(), [&](const fake_world::stream& s) {
            return s.accepted_ms >= 0 && s.accepted_ms <= at.accepted_ms && at.accepted_ms < s.closed_ms;
        });
        EXPECT_LE(size_t(open_then), CONTROL_CLIENTS_MAX);
    }
    // The refresh at 100 s (after the check at 30 s, at 130 s) came on time.
    EXPECT_EQ(serials_given(w, "a.example", ASKED_AT + 100'000), (std::vector<std::string>{"1"}));
}

}  // namespace
