// Catalog zones in the loop, on the fake: the members a catalog brings are
// checked as zones of their own, added, removed, reset and moved as the
// catalog changes, and kept as they were when the catalog fails.
#include "catalog_state.hpp"
#include "daemon.hpp"
#include "dns_builder.hpp"
#include "fake_world.hpp"
#include "run/result.hpp"
#include "state_file.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {

// Runs the whole daemon against a fake world in which time, files and child processes are
// simulated, and judges it by what it started, wrote and logged. Each test fills a primaries
// table, lets script() answer the daemon's child processes from it, writes confs into the fake's
// files, sets an end time and calls run_daemon(). The table is shared by reference, so an event
// scheduled in the middle of a run changes what the next check is told. Helpers then turn the
// recorded spawns into seconds from T0, so expected times follow from the refresh times: 50 s for
// a catalog, 100 s for a member.
constexpr int64_t T0 = 1'800'000'000'000;
const std::string STATE = "/var/lib/zonepull";
const std::string CATALOG_PRIMARY = "192.0.2.1";
const std::string MEMBER_PRIMARY = "192.0.2.2";

// One entry of a catalog. The id is the label the entry stands under, so the same zone under
// another id is a different entry to the daemon. An empty group or coo means that the record is
// left out altogether.
struct member {
    std::string id, zone, group, coo;
};

// The primaries: the catalogs' (CATALOG_PRIMARY) and the members'
// (MEMBER_PRIMARY), each up or down, with each zone's serial and, for a
// catalog, its members and version.
struct primaries {
    std::map<std::string, run_reason> failing;  // by server: why it fails
    std::map<std::string, uint32_t> serials;  // a zone missing here: serial 1
    // A zone with an entry here is served as a catalog, even with an empty member list; a zone
    // without one gets a plain zone file.
    std::map<std::string, std::vector<member>> catalogs;
    std::map<std::string, std::string> versions;  // a catalog's version TXT, "2" unless set
};

// Builds the catalog as zone file text. Member m1 for a.example in cat.example becomes
// "m1.zones.cat.example. 0 IN PTR a.example.", and its group and coo records hang below that same
// owner name.
std::string catalog_text(const std::string& catalog, uint32_t serial, const std::vector<member>& members,
                         const std::string& version)
{
    // A catalog refreshes every 50 s, its members every 100 s.
    std::string text = soa_file(catalog, serial, 50, 10, 300) + "version." + catalog + ". 0 IN TXT \"" + version + "\"\n";
    for (const member& m : members) {
        const std::string owner = m.id + ".zones." + catalog + ".";
        text += owner + " 0 IN PTR " + m.zone + ".\n";
        if (!m.group.empty())
            text += "group." + owner + " 0 IN TXT \"" + m.group + "\"\n";
        if (!m.coo.empty())
            text += "coo." + owner + " 0 IN PTR " + m.coo + ".\n";
    }
    return text;
}

// Gives the argument after the first match of the option, or an empty string when the option is
// absent or stands last. The bound is written i + 1 < size because size() - 1 would wrap round on
// an empty argv.
std::string arg_after(const std::vector<std::string>& argv, const std::string& option)
{
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return "";
}

// The result line is made by result_line() itself, so the fake zonepull reports in the format of
// the program's own code and not in a copy kept here.
std::string result_of(int status, run_reason reason, const std::string& zone, const std::string& server)
{
    run_result result;
    result.reason = reason;
    result.server = server;
    return result_line(status, zone, result);
}

// zonepull asks the server after "--", and writes the zone's file as it would.
// The add commands after the first 100 s take `add_ms`.
void script(fake_world& w, primaries& p, int64_t add_ms = 0)
{
    // w and p are held by reference: both must outlive the daemon run, and a change made to p by
    // an event counts from the next spawn on.
    w.on_spawn = [&w, &p, add_ms](const fake_spawn& s) {
        // Adds made at the start end at once, so the members' timers begin at 0 s. Those caused by
        // a later change take add_ms, which shows whether the first check waits for the command.
        if (s.argv[0] == "add")
            return fake_run{0, "", s.at_ms > T0 + 100'000 ? add_ms : 0, ""};
        // The reload and remove commands succeed at once; tests look at when they were started and
        // with which arguments.
        if (s.argv[0] != "zonepull")
            return fake_run{0, "", 0, ""};
        const std::string zone = arg_after(s.argv, "-z");
        const std::string server = s.argv.back();
        // Failure is looked up by server and before any serial is compared, so a failing catalog
        // primary leaves the members' primary answering. The exit statuses used here are 2 for a
        // failure, 0 for up to date and 1 for a transfer.
        if (auto failing = p.failing.find(server); failing != p.failing.end())
            return fake_run{2, "no transfer from " + server + "\n", 0, result_of(2, failing->second, zone, server)};
        const uint32_t serial = p.serials.contains(zone) ? p.serials.at(zone) : 1;
        // Serials are compared for equality, not for which is newer. A zone at serial 1 asked with
        // 0 is therefore transferred, which is how a first check and a reset member both get their
        // file. A missing -s would make stoul throw.
        if (std::stoul(arg_after(s.argv, "-s")) == serial)
            return fake_run{0, "", 0, result_of(0, run_reason::up_to_date, zone, server)};
        auto catalog = p.catalogs.find(zone);
        const std::string version = p.versions.contains(zone) ? p.versions.at(zone) : "2";
        // The file must be in place before the run is reported as transferred, since the daemon
        // may read it as soon as the run ends.
        w.files[arg_after(s.argv, "-f")] = catalog == p.catalogs.end()
                                               ? soa_file(zone, serial)
                                               : catalog_text(zone, serial, catalog->second, version);
        return fake_run{1, "", 0, result_of(1, run_reason::transferred, zone, server)};
    };
}

// The {zone} and {file} marks go into the conf as they are, for the daemon to fill in for each
// member. Extra settings are added last and need their own line end.
std::string catalog_conf(const std::string& catalog, const std::string& extra = "")
{
    return "ZONE=" + catalog + "\nZONE_FILE=/zones/" + catalog + ".zone\nSERVERS=" + CATALOG_PRIMARY +
           "\nREFRESH_MIN=1\nCATALOG=yes\nMEMBER_ZONE_FILE=/zones/members/{zone}.zone\nMEMBER_SERVERS=" +
           MEMBER_PRIMARY + "\nMEMBER_RELOAD_COMMAND=reload {zone}\nMEMBER_ADD_COMMAND=add {zone} {file}\n" +
           "MEMBER_REMOVE_COMMAND=remove {zone}\n" + extra;
}

void set_up(fake_world& w)
{
    // The directory that MEMBER_ZONE_FILE points into; it has to be there before members are
    // written.
    w.dirs.insert("/zones/members");
}

daemon_options options_for_test()
{
    // The program is the bare name because script() and spawns_of() match on argv[0]. The conf and
    // state directories stay at their defaults, which the tests name as /etc/zonepull and STATE.
    daemon_options o;
    o.zonepull = "zonepull";
    return o;
}

// When `program` was started naming `zone`, in seconds from T0.
std::vector<int64_t> starts(const fake_world& w, const std::string& program, const std::string& zone)
{
    std::vector<int64_t> at;
    for (const fake_spawn* s : w.spawns_of(program))
        if (std::find(s->argv.begin(), s->argv.end(), zone) != s->argv.end())
            at.push_back((s->at_ms - T0) / 1000);
    return at;
}

// The serials zonepull was asked to compare with, for `zone`.
std::vector<std::string> asked_serials(const fake_world& w, const std::string& zone)
{
    std::vector<std::string> serials;
    for (const fake_spawn* s : w.spawns_of("zonepull"))
        if (arg_after(s->argv, "-z") == zone)
            serials.push_back(arg_after(s->argv, "-s"));
    return serials;
}

// Counts checks strictly later than the given second, so one made at exactly 150 s is left out
// when 150 is passed.
size_t checks_after(const fake_world& w, const std::string& zone, int64_t seconds)
{
    const std::vector<int64_t> at = starts(w, "zonepull", zone);
    return size_t(std::count_if(at.begin(), at.end(), [&](int64_t t) { return t > seconds; }));
}

// Returns all that the daemon logged. The exit code is tested with EXPECT, not ASSERT, so the
// capture is still ended and the log still handed back after a bad exit; googletest allows one
// stderr capture at a time.
std::string run_daemon(const daemon_options& options = options_for_test())
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(options), DAEMON_OK);
    return testing::internal::GetCapturedStderr();
}

// A catalog that fails keeps the members it had: each goes on with its own
// checks at its SOA refresh (100 s), none is removed, and the saved set is
// the last good one. The members' primary stays up throughout.
TEST(DaemonCatalog, AFailingCatalogKeepsItsMembers)
{
    struct failure_case {
        const char* name;
        std::function<void(primaries&)> fail;  // at 150 s
        const char* said;                      // a line of the log
    };
    const failure_case cases[] = {
        {"no transfer", [](primaries& p) { p.failing[CATALOG_PRIMARY] = run_reason::no_answer; },
         "cat.example: no transfer from 192.0.2.1"},
        {"refused", [](primaries& p) { p.failing[CATALOG_PRIMARY] = run_reason::refused; },
         "cat.example: the primary refused the query"},
        {"expired", [](primaries& p) { p.failing[CATALOG_PRIMARY] = run_reason::no_answer; }, "cat.example: expired"},
        {"wrong version",
         [](primaries& p) {
             // Here the primary answers, but with a version the daemon does not take. The serial
             // must move to 2, or the check would end as up to date and the text would not be
             // read. The empty member list gives the case its force: if this catalog were taken,
             // both members would be removed.
             p.versions["cat.example"] = "1";
             p.serials["cat.example"] = 2;
             p.catalogs["cat.example"].clear();
         },
         "cat.example: catalog serial 2 not taken: "},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a world of its own, so no saved state or file carries over from the case
        // before.
        fake_world w;
        fake_world_guard guard(w);
        set_up(w);
        primaries p;
        p.catalogs["cat.example"] = {{"m1", "a.example", "", ""}, {"m2", "b.example", "", ""}};
        script(w, p);
        w.files["/etc/zonepull/cat.conf"] = catalog_conf("cat.example");
        w.events.emplace(T0 + 150'000, [&] { c.fail(p); });
        // Long enough for the catalog to expire while its members go on: after 150 s they are
        // checked at 200, 300 and so on to 900, which makes the 8 checks expected below.
        w.terminate_at_ms = T0 + 950'000;
        const std::string log = run_daemon();

        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        for (const char* zone : {"a.example", "b.example"}) {
            SCOPED_TRACE(zone);
            // Checked at once, then at each refresh to the end.
            EXPECT_EQ(checks_after(w, zone, 150), 8u);
            EXPECT_TRUE(w.files.contains("/zones/members/" + std::string(zone) + ".zone"));
            zone_record r;
            // A failed ASSERT leaves the whole test, so the cases after this one would not run.
            ASSERT_TRUE(state_read(STATE, zone, &r));
            // Expiry of the catalog must not spread: a member's own primary has answered all
            // along.
            EXPECT_FALSE(r.expired);
            EXPECT_EQ(r.catalog, "cat.example");
        }
        EXPECT_TRUE(w.spawns_of("remove").empty());
        catalog_saved saved;
        ASSERT_TRUE(catalog_saved_read(STATE, "cat.example", &saved));
        // Serial 1 is the last one taken; a 2 here would mean that the rejected catalog had
        // replaced the good set.
        EXPECT_EQ(saved.serial, 1u);
        EXPECT_EQ(saved.members.size(), 2u);
    }
}

// A restart while the catalog's primary is down: the members come from the
// saved set, checked by their own timers, neither added nor removed again;
// the status and the metrics tell the catalog, its members and the one
// refused.
TEST(DaemonCatalog, ARestartWithTheCatalogDownChecksEveryMemberFromTheSavedSet)
{
    fake_world w;
    fake_world_guard guard(w);
    set_up(w);
    w.dirs.insert("/metrics");
    primaries p;
    // Three entries, but MEMBER_ALLOW=example below leaves c.invalid out, hence two add commands
    // and one member refused.
    p.catalogs["cat.example"] = {
        {"m1", "a.example", "blue", ""}, {"m2", "b.example", "", ""}, {"m3", "c.invalid", "", ""}};
    script(w, p);
    w.files["/etc/zonepull/cat.conf"] = catalog_conf("cat.example", "MEMBER_ALLOW=example\n");
    // The first run ends before the members' second check at 100 s, so their next check is still
    // pending at the restart.
    w.terminate_at_ms = T0 + 50'000;
    run_daemon();
    ASSERT_EQ(w.spawns_of("add").size(), 2u);

    p.failing[CATALOG_PRIMARY] = run_reason::no_answer;
    // The second run uses the same world, with its files and clock carried on. Clearing the spawns
    // lets the checks below see what was started after the restart, without the two adds of the
    // first run.
    w.spawns.clear();
    w.terminate_at_ms = T0 + 350'000;
    daemon_options options = options_for_test();
    options.metrics_dir = "/metrics";
    const std::string log = run_daemon(options);

    EXPECT_NE(log.find("cat.example: catalog: 2 member(s) from serial 1, as last read"), std::string::npos) << log;
    for (const char* zone : {"a.example", "b.example"}) {
        SCOPED_TRACE(zone);
        // Their next check kept from before the restart (100 s after the first).
        EXPECT_EQ(starts(w, "zonepull", zone), (std::vector<int64_t>{100, 200, 300}));
    }
    EXPECT_TRUE(w.spawns_of("add").empty());
    EXPECT_TRUE(w.spawns_of("remove").empty());

    testing::internal::CaptureStdout();
    // The catalog has failed each check since the restart, yet the answer is still all well. The
    // refused member is shown too, although the catalog could not be read again in this run.
    EXPECT_EQ(status_command(STATE, "", "cat.example"), STATUS_ALL_WELL);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("catalog cat.example: serial 1, 2 member(s), 1 refused\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("refused member: c.invalid (id m3): "), std::string::npos) << shown;
    EXPECT_NE(shown.find("a.example ok;"), std::string::npos) << shown;
    EXPECT_NE(shown.find("; catalog cat.example, group blue\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("; catalog cat.example\n"), std::string::npos) << shown;  // b, no group
    EXPECT_EQ(shown.find("cat.example refreshing"), std::string::npos) << shown;  // the catalog zone is no member
    // Indexing creates an empty entry when the file was not written, so a missing metrics file
    // shows up as a failed search.
    const std::string& metrics = w.files["/metrics/zonepulld.prom"];
    EXPECT_NE(metrics.find("zonepulld_catalog_members{catalog=\"cat.example\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("zonepulld_catalog_members_refused{catalog=\"cat.example\"} 1\n"), std::string::npos);
}

// What each change of the members does. The catalogs change at 149 s, seen
// by their check at 150; the members' refresh is 100 s.
TEST(DaemonCatalog, MembersAddedRemovedResetAndMoved)
{
    struct change_case {
        const char* name;
        std::string extra_conf;                     // the first catalog's conf
        std::vector<member> before, after;          // cat.example's members
        // The second catalog gets a conf when either list has entries, so it can start empty and
        // receive its first member at the change.
        std::vector<member> other_before, other_after;  // cat2.example's, a second catalog (when any)
        std::string hand_conf;                      // a conf of the directory's own
        std::function<void(const fake_world&, const std::string& log)> check;
    };
    const member a{"m1", "a.example", "", ""};
    const member b{"m2", "b.example", "", ""};
    const change_case cases[] = {
        {"added: the add command, then the member checked once it ends",
         "",
         {a},
         {a, b},
         {},
         {},
         "",
         [](const fake_world& w, const std::string&) {
             EXPECT_EQ(starts(w, "add", "b.example"), (std::vector<int64_t>{150}));
             // Index 1 because the first add is that of a.example at the start.
             EXPECT_EQ(w.spawns_of("add")[1]->argv,
                       (std::vector<std::string>{"add", "b.example", "/zones/members/b.example.zone"}));
             // The add command takes 5 s; the first check waits for it.
             EXPECT_EQ(starts(w, "zonepull", "b.example"), (std::vector<int64_t>{155, 255, 355}));
             EXPECT_EQ(starts(w, "reload", "b.example"), (std::vector<int64_t>{155}));
         }},
        {"removed, its file kept",
         "",
         {a, b},
         {a},
         {},
         {},
         "",
         [](const fake_world& w, const std::string& log) {
             EXPECT_EQ(starts(w, "remove", "b.example"), (std::vector<int64_t>{150}));
             EXPECT_EQ(checks_after(w, "b.example", 150), 0u);
             // Checks at 200 and 300; the run ends at 400, before the check due then.
             EXPECT_EQ(checks_after(w, "a.example", 150), 2u);
             EXPECT_TRUE(w.files.contains("/zones/members/b.example.zone"));
             // The zone file stays on disk, but the daemon's own state for the member goes.
             EXPECT_FALSE(w.files.contains(state_path(STATE, "b.example")));
             EXPECT_NE(log.find("b.example: removed"), std::string::npos);
         }},
        {"removed, its file deleted",
         "MEMBER_REMOVE=delete\n",
         {a, b},
         {a},
         {},
         {},
         "",
         [](const fake_world& w, const std::string& log) {
             EXPECT_EQ(starts(w, "remove", "b.example"), (std::vector<int64_t>{150}));
             EXPECT_FALSE(w.files.contains("/zones/members/b.example.zone"));
             EXPECT_TRUE(w.files.contains("/zones/members/a.example.zone"));
             EXPECT_NE(log.find("b.example: its file /zones/members/b.example.zone is deleted"), std::string::npos);
         }},
        {"a new ID: reset, transferred again whatever its serial",
         "",
         {a, b},
         {{"m9", "a.example", "", ""}, b},
         {},
         {},
         "",
         [](const fake_world& w, const std::string& log) {
             // The third check, at 150 s, asks with 0 although serial 1 is on disk, so the
             // unchanged zone is transferred once more. The refresh then counts from there: 250
             // and 350, no longer 200 and 300.
             EXPECT_EQ(asked_serials(w, "a.example"), (std::vector<std::string>{"0", "1", "0", "1", "1"}));
             EXPECT_EQ(starts(w, "zonepull", "a.example"), (std::vector<int64_t>{0, 100, 150, 250, 350}));
             EXPECT_EQ(starts(w, "reload", "a.example"), (std::vector<int64_t>{0, 150}));
             EXPECT_TRUE(w.spawns_of("remove").empty());
             // Both adds are from the start: a reset runs neither the add nor the remove command.
             EXPECT_EQ(w.spawns_of("add").size(), 2u);
             EXPECT_EQ(asked_serials(w, "b.example"), (std::vector<std::string>{"0", "1", "1", "1"}));
             EXPECT_NE(log.find("a.example: its ID in the catalog cat.example changed from m1 to m9"),
                       std::string::npos)
                 << log;
         }},
        {"a change of ownership to another catalog: moved, not removed",
         "",
         {a, {"m2", "b.example", "", "cat2.example"}},
         {a, {"m2", "b.example", "", "cat2.example"}},
         {},
         {{"x7", "b.example", "", ""}},
         "",
         [](const fake_world& w, const std::string& log) {
             EXPECT_TRUE(w.spawns_of("remove").empty());
             EXPECT_EQ(w.spawns_of("add").size(), 2u);  // a and b at the start
             EXPECT_NE(log.find("b.example: moves from the catalog cat.example to cat2.example"), std::string::npos)
                 << log;
             zone_record r;
             ASSERT_TRUE(state_read(STATE, "b.example", &r));
             EXPECT_EQ(r.catalog, "cat2.example");
             EXPECT_EQ(r.disk_serial, 1u);  // its state kept
         }},
        {"a zone in a conf and in a catalog: the conf's",
         "",
         {a},
         {a, b},
         {},
         {},
         "ZONE=b.example\nZONE_FILE=/zones/b.example.zone\nSERVERS=192.0.2.2\nREFRESH_MIN=1\n",
         [](const fake_world& w, const std::string& log) {
             // The entry that turns up in the catalog at 150 s must run no command and write no
             // member file for a zone the conf already serves.
             EXPECT_TRUE(w.spawns_of("add").size() == 1u);  // a alone
             EXPECT_FALSE(w.files.contains("/zones/members/b.example.zone"));
             EXPECT_TRUE(w.files.contains("/zones/b.example.zone"));
             EXPECT_NE(log.find("b.example: in the catalog cat.example and in the conf /etc/zonepull/b.conf: the "
                                "conf is taken"),
                       std::string::npos)
                 << log;
             zone_record r;
             ASSERT_TRUE(state_read(STATE, "b.example", &r));
             EXPECT_EQ(r.catalog, "");
         }},
        {"a zone in two catalogs: the first keeps it",
         "",
         {a},
         {a, b},
         {{"x7", "b.example", "", ""}},
         {{"x7", "b.example", "", ""}},
         "",
         [](const fake_world& w, const std::string& log) {
             // The first is the catalog that already held the zone. It is cat2.example here, which
             // sorts after cat.example, so a choice by name order would fail this case.
             EXPECT_EQ(starts(w, "add", "b.example"), (std::vector<int64_t>{0}));
             EXPECT_TRUE(w.spawns_of("remove").empty());
             EXPECT_NE(log.find("b.example: in the catalogs cat2.example and cat.example without a change of "
                                "ownership: cat2.example keeps it"),
                       std::string::npos)
                 << log;
             zone_record r;
             ASSERT_TRUE(state_read(STATE, "b.example", &r));
             EXPECT_EQ(r.catalog, "cat2.example");
         }},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world w;
        fake_world_guard guard(w);
        set_up(w);
        primaries p;
        p.catalogs["cat.example"] = c.before;
        script(w, p, 5'000);
        w.files["/etc/zonepull/cat.conf"] = catalog_conf("cat.example", c.extra_conf);
        // The move between catalogs starts with other_before empty, so testing that list alone
        // would leave cat2.example without a conf.
        if (!c.other_before.empty() || !c.other_after.empty()) {
            p.catalogs["cat2.example"] = c.other_before;
            w.files["/etc/zonepull/cat2.conf"] = catalog_conf("cat2.example");
        }
        if (!c.hand_conf.empty())
            w.files["/etc/zonepull/b.conf"] = c.hand_conf;
        // One second before the catalogs' check at 150, so that check sees the change. The serials
        // must rise with the lists, or the check would end as up to date. Without a second catalog
        // the cat2.example entries go unused, as no conf names it.
        w.events.emplace(T0 + 149'000, [&] {
            p.catalogs["cat.example"] = c.after;
            p.serials["cat.example"] = 2;
            p.catalogs["cat2.example"] = c.other_after;
            p.serials["cat2.example"] = 2;
        });
        w.terminate_at_ms = T0 + 400'000;
        const std::string log = run_daemon();
        c.check(w, log);
    }
}

// A member takes NOTIFYs from its own primaries (MEMBER_SERVERS) beside the
// catalog's sources, the catalog from its own: each checked at once; a
// stranger's refused.
TEST(DaemonCatalog, AMemberIsCheckedOnANotifyFromItsOwnPrimary)
{
    const auto address_of = [](const std::string& text) {
        proc_address a{};
        EXPECT_TRUE(proc_posix_services().parse_address(text.c_str(), &a));
        return a;
    };
    const auto notify_of = [](const std::string& zone, uint32_t serial) {
        // Built apart from the daemon's code, with its own constants.
        constexpr unsigned TYPE_SOA = 6, CLASS_IN = 1;
        // 4 << 11 is 0x2000, so the flags word is 0x2400.
        constexpr unsigned NOTIFY_FLAGS = 4u << 11 | 0x0400;  // opcode NOTIFY, AA
        const dns_bytes soa = build_rr(build_name(zone), TYPE_SOA, CLASS_IN, 3600,
                                       build_soa_rdata(build_name("ns." + zone), build_name("h." + zone), serial,
                                                       100, 20, 300, 60));
        return build_message(0x1234, NOTIFY_FLAGS, {build_question(build_name(zone), TYPE_SOA, CLASS_IN)}, {soa});
    };
    fake_world w;
    fake_world_guard guard(w);
    set_up(w);
    primaries p;
    p.catalogs["cat.example"] = {{"m1", "a.example", "", ""}, {"m2", "b.example", "", ""}};
    script(w, p);
    w.files["/etc/zonepull/cat.conf"] = catalog_conf("cat.example");
    // The serials rise just before the NOTIFYs, so the checks these start find something to
    // transfer. b.example stays at 1 whatever the stranger's NOTIFY says.
    w.events.emplace(T0 + 29'000, [&] {
        p.serials["a.example"] = 2;
        p.serials["cat.example"] = 2;
    });
    w.inbox.emplace(T0 + 30'000, fake_world::datagram{address_of(MEMBER_PRIMARY), notify_of("a.example", 2)});
    w.inbox.emplace(T0 + 35'000, fake_world::datagram{address_of(CATALOG_PRIMARY), notify_of("cat.example", 2)});
    w.inbox.emplace(T0 + 40'000, fake_world::datagram{address_of("192.0.2.99"), notify_of("b.example", 2)});
    // Ends before the members' refresh at 100 s, so a member's second check can come from a NOTIFY
    // alone.
    w.terminate_at_ms = T0 + 60'000;
    daemon_options options = options_for_test();
    // The daemon needs an address to listen on to hear NOTIFYs; the other tests here leave it
    // unset.
    options.listen.push_back(address_of("127.0.0.1"));
    const std::string log = run_daemon(options);

    EXPECT_EQ(starts(w, "zonepull", "a.example"), (std::vector<int64_t>{0, 30}));
    // The check at 35 s also moves the refresh to 85 s, past the end, so the one otherwise due at
    // 50 does not appear.
    EXPECT_EQ(starts(w, "zonepull", "cat.example"), (std::vector<int64_t>{0, 35}));
    EXPECT_EQ(starts(w, "zonepull", "b.example"), (std::vector<int64_t>{0}));
    EXPECT_NE(log.find("NOTIFY from 192.0.2.99 for b.example refused"), std::string::npos) << log;
}

}  // namespace
