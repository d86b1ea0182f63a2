// Files whose content decides what zonepulld does: taken only from root or
// zonepulld's own user, never waited on when a named pipe stands in their
// place; what killed runs left behind; text of others made printable.
#include "bounded_run.hpp"
#include "conf.hpp"
#include "daemon.hpp"
#include "fake_world.hpp"
#include "held_soa.hpp"
#include "leftovers.hpp"
#include "report.hpp"
#include "state_file.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t T0 = 1'800'000'000'000;
constexpr uint32_t NOBODY = 65534;
constexpr uint32_t SERVICE_USER = 1000;
const std::string CONF = "/etc/zonepull/a.conf";

std::string conf_text(const std::string& extra = "")
{
    return "ZONE=a.example\nZONE_FILE=/zones/a.example.zone\nSERVERS=192.0.2.1\nRELOAD_COMMAND=reload a.example\n" +
           extra;
}

daemon_options fake_options()
{
    daemon_options o;
    o.zonepull = "zonepull";
    return o;
}

// Runs the daemon on `w` for a minute; its log.
std::string run_a_minute(fake_world& w, int* status)
{
    w.terminate_at_ms = T0 + 60'000;
    testing::internal::CaptureStderr();
    *status = daemon_run(fake_options());
    return testing::internal::GetCapturedStderr();
}

// A conf whose commands would run as zonepulld is taken only from root or
// zonepulld's own user, out of a directory no one else may write; a conf
// over 1 MiB was read to its first MiB and the rest passed over.
TEST(TrustedFiles, ConfsFromAnotherUserOrAnOpenDirectoryStartNothing)
{
    const std::string refused_dir = "zonepulld: the conf directory is refused: /etc/zonepull: ";
    const struct {
        const char* name;
        std::string path;  // whose owner is planted
        fake_owner owner;
        uint32_t runs_as;
        std::string extra;  // more conf text
        std::string line;   // empty: the zone starts
    } cases[] = {
        {"root's conf", CONF, {0, 0644}, 0, "", ""},
        {"the service user's conf", CONF, {SERVICE_USER, 0600}, SERVICE_USER, "", ""},
        {"root's conf read by the service user", CONF, {0, 0644}, SERVICE_USER, "", ""},
        {"another user's conf", CONF, {NOBODY, 0644}, 0, "",
         "zonepulld: " + CONF + ": owned by neither root nor the user zonepulld runs as; that zone is not started"},
        {"root's conf for a service user", CONF, {NOBODY, 0644}, SERVICE_USER, "",
         "zonepulld: " + CONF + ": owned by neither root nor the user zonepulld runs as; that zone is not started"},
        {"group may write the conf", CONF, {0, 0664}, 0, "",
         "zonepulld: " + CONF + ": writable by group or others; that zone is not started"},
        {"others may write the conf", CONF, {0, 0646}, 0, "",
         "zonepulld: " + CONF + ": writable by group or others; that zone is not started"},
        {"others may write the directory", "/etc/zonepull", {0, 0777}, 0, "",
         refused_dir + "writable by group or others; the zones stay as they are"},
        {"a sticky bit does not make up for it", "/etc/zonepull", {0, 01777}, 0, "",
         refused_dir + "writable by group or others; the zones stay as they are"},
        {"another user's directory", "/etc/zonepull", {NOBODY, 0755}, 0, "",
         refused_dir + "owned by neither root nor the user zonepulld runs as; the zones stay as they are"},
        {"over 1 MiB", CONF, {0, 0644}, 0, "#" + std::string(1 << 20, 'x') + "\n",
         "zonepulld: " + CONF + ": larger than 1 MiB, which no conf is; that zone is not started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world w;
        fake_world_guard guard(w);
        w.files[CONF] = conf_text(c.extra);
        w.owners[c.path] = c.owner;
        w.effective_user = c.runs_as;
        w.owners["/var/lib/zonepull"] = {c.runs_as, 0755};
        w.owners["/var/lib/zonepull/zonepulld"] = {c.runs_as, 0755};
        int status = -1;
        const std::string log = run_a_minute(w, &status);
        EXPECT_EQ(status, DAEMON_OK) << log;
        if (c.line.empty()) {
            EXPECT_EQ(w.spawns_of("zonepull").size(), 1u) << log;
            continue;
        }
        EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
        EXPECT_TRUE(w.spawns.empty()) << log;  // neither zonepull nor the conf's command
    }
}

// The state files steer the checks and reach the status: their directory is
// taken from root or zonepulld's own user only, writable by no one else
// (its parent may be shared under a sticky bit, as /tmp is).
TEST(TrustedFiles, StateDirectoryFromAnotherUserStopsTheStart)
{
    const struct {
        const char* name;
        std::string path;
        fake_owner owner;
        std::string line;  // empty: it starts
    } cases[] = {
        {"root's", "/var/lib/zonepull", {0, 0755}, ""},
        {"a sticky parent", "/var/lib/zonepull", {0, 01777}, ""},
        {"another user's", "/var/lib/zonepull", {NOBODY, 0755},
         "/var/lib/zonepull: owned by neither root nor the user zonepulld runs as"},
        {"an open parent", "/var/lib/zonepull", {0, 0777}, "/var/lib/zonepull: writable by group or others"},
        {"another user's folder", "/var/lib/zonepull/zonepulld", {NOBODY, 0755},
         "/var/lib/zonepull/zonepulld: owned by neither root nor the user zonepulld runs as"},
        {"a sticky folder", "/var/lib/zonepull/zonepulld", {0, 01777},
         "/var/lib/zonepull/zonepulld: writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world w;
        fake_world_guard guard(w);
        w.files[CONF] = conf_text();
        w.owners[c.path] = c.owner;
        int status = -1;
        const std::string log = run_a_minute(w, &status);
        if (c.line.empty()) {
            EXPECT_EQ(status, DAEMON_OK) << log;
            continue;
        }
        EXPECT_EQ(status, DAEMON_FAILED);
        EXPECT_EQ(log, "zonepulld: the state directory is refused: " + c.line + "\n");
        EXPECT_TRUE(w.spawns.empty());
    }
}

// A zonepulld killed with its child (SIGKILL) left the child's temporary
// file beside the zone, and its own beside a state or the metrics file: at
// the next start they are removed, and nothing else.
TEST(TrustedFiles, LeftoversOfKilledRunsAreRemovedAtStart)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files[CONF] = conf_text();
    w.dirs.insert("/metrics");
    w.dirs.insert("/var/lib/zonepull");
    w.dirs.insert("/var/lib/zonepull/zonepulld");
    const std::vector<std::string> removed = {"/zones/NSXXa1B2c3D4", "/var/lib/zonepull/zonepulld/a.example.state.new.Ab12Cd34Ef",
                                              "/metrics/zonepulld.prom.new.Zz09Yy87Xx"};
    const std::vector<std::string> kept = {
        "/zones/NSXXforeign1",   // another user's
        "/zones/NSXXshort",      // not zonepull's pattern
        "/zones/NSXXa1B2c3D4.x", // nor this
        "/zones/a.example.zone.new.Ab12Cd34Ef",  // zonepulld writes no such file there
        "/metrics/node.prom.new.Ab12Cd34Ef",     // another program's
    };
    for (const std::string& path : removed)
        w.files[path] = "x";
    for (const std::string& path : kept)
        w.files[path] = "x";
    w.owners["/zones/NSXXforeign1"] = {NOBODY, 0600};
    w.terminate_at_ms = T0 + 1'000;
    w.on_spawn = [](const fake_spawn&) { return fake_run{2, "", 0, ""}; };
    daemon_options o = fake_options();
    o.metrics_dir = "/metrics";
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon_run(o), DAEMON_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    for (const std::string& path : removed) {
        EXPECT_FALSE(w.files.contains(path)) << path;
        EXPECT_NE(log.find("zonepulld: removed " + path + ", a temporary file left by "), std::string::npos) << log;
    }
    for (const std::string& path : kept)
        EXPECT_TRUE(w.files.contains(path)) << path;
    ASSERT_TRUE(w.modes.contains("/metrics/zonepulld.prom"));  // and its mode set (above: whatever the umask)
    EXPECT_EQ(w.modes.at("/metrics/zonepulld.prom"), METRICS_FILE_MODE);
}

// Real files in a directory of the test's own.
struct RealFiles : testing::Test {
    void SetUp() override
    {
        char name[] = "/tmp/zpd-files-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(::mkdir((dir + "/conf").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/zones").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/metrics").c_str(), 0755), 0);
        ASSERT_TRUE(state_prepare(dir + "/state"));
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    void fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
    std::string dir;
};

// A named pipe has no writer: an open that waits for one, or a write to one
// that waits for a reader, holds the loop for ever. Each place where one
// could stand, on the system's own files.
TEST_F(RealFiles, NamedPipesNeverHoldZonepulld)
{
    const std::string state = dir + "/state";
    const std::string folder = state + "/zonepulld";
    zone_record record;
    record.zone = "a.example";
    // Today's temporary names held the writer's process id; the child that
    // runs each case plants its pipe under its own.
    const auto pid = [] { return std::to_string(::getpid()); };
    const struct {
        const char* name;
        std::function<bool()> step;  // true when it did what it should
    } cases[] = {
        {"a conf",
         [&] {
             fifo(dir + "/conf/a.conf");
             const conf_set set = conf_load_directory(dir + "/conf");
             return set.refused.size() == 1 && conf_error_text(set.refused[0]) == dir + "/conf/a.conf: not a regular file";
         }},
        {"a state file",
         [&] {
             fifo(folder + "/a.example.state");
             zone_record r;
             return !state_read(state, "a.example", &r) && state_read_all(state).empty();
         }},
        {"the refused list",
         [&] {
             fifo(folder + "/refused");
             return state_read_refused(state).empty();
         }},
        {"the state file's temporary name",
         [&] {
             fifo(state_path(state, "a.example") + ".new." + pid());
             zone_record r;
             return state_write(state, record, true) && state_read(state, "a.example", &r) && r.zone == "a.example";
         }},
        {"the metrics file's temporary name",
         [&] {
             const std::string metrics = dir + "/metrics/zonepulld.prom";
             fifo(metrics + ".new." + pid());
             std::string text;
             return proc.write_file_atomic(metrics, "m 1\n", false, 0644) && proc.read_file(metrics, &text, 0) && text == "m 1\n";
         }},
        {"the zone file held",
         [&] {
             fifo(dir + "/zones/a.example.zone");
             const held_soa soa = held_soa_read(dir + "/zones/a.example.zone", "a.example");
             return soa.status != held_soa_status::found && soa.status != held_soa_status::no_file;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_bounded(c.step), "ok");
    }
}

// The metrics file is read by another user (a node exporter), the state
// files by whoever may enter their folder: their modes are set, not left to
// a service's UMask=0077.
TEST_F(RealFiles, FilesWrittenTakeTheirModeWhateverTheUmask)
{
    const mode_t old_mask = ::umask(077);
    zone_record record;
    record.zone = "a.example";
    const std::string metrics = dir + "/metrics/zonepulld.prom";
    EXPECT_TRUE(proc.write_file_atomic(metrics, "m 1\n", false, METRICS_FILE_MODE));
    EXPECT_TRUE(state_write(dir + "/state", record, true));
    ::umask(old_mask);
    for (const std::string& path : {metrics, state_path(dir + "/state", "a.example")}) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    }
}

// The owner, mode and size are judged on the file that is read.
TEST_F(RealFiles, ConfsAreJudgedOnTheFileRead)
{
    const std::string conf = dir + "/conf/a.conf";
    const std::string good = "ZONE=a.example\nZONE_FILE=" + dir + "/zones/a.example.zone\nSERVERS=192.0.2.1\n";
    const struct {
        const char* name;
        std::string text;
        unsigned mode;
        std::string reason;  // empty: taken
    } cases[] = {
        {"root's, 0644", good, 0644, ""},
        {"writable by others", good, 0666, "writable by group or others"},
        {"writable by group", good, 0620, "writable by group or others"},
        {"1 MiB and a byte", good + "#" + std::string((1 << 20) - good.size() - 1, 'x') + "\n", 0644,
         "larger than 1 MiB, which no conf is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(conf, std::ios::trunc) << c.text;
        ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
        const conf_set set = conf_load_directory(dir + "/conf");
        if (c.reason.empty()) {
            EXPECT_EQ(set.zones.size(), 1u);
            EXPECT_TRUE(set.refused.empty());
            continue;
        }
        ASSERT_EQ(set.refused.size(), 1u);
        EXPECT_EQ(conf_error_text(set.refused[0]), conf + ": " + c.reason);
    }
    ASSERT_EQ(::chmod((dir + "/conf").c_str(), 0777), 0);
    const conf_set open_dir = conf_load_directory(dir + "/conf");
    EXPECT_TRUE(open_dir.dir_refused);
    EXPECT_EQ(open_dir.list_error, dir + "/conf: writable by group or others");
}

// A state that cannot be read is said so, with the system's reason, and
// never taken for a folder without zones.
TEST(Status, StateThatCannotBeReadIsSaidSo)
{
    const std::string folder = "/var/lib/zonepull/zonepulld";
    const struct {
        const char* name;
        std::string unreadable;  // with EACCES; empty: none
        const char* zone;
        int expected;
        std::string err;  // what stderr holds
    } cases[] = {
        {"folder kept from this user", folder, "", STATUS_UNREADABLE,
         "zonepulld: cannot read " + folder + ": Permission denied\n"},
        {"one state file", folder + "/b.example.state", "", STATUS_UNREADABLE,
         "zonepulld: cannot read " + folder + "/b.example.state: Permission denied\n"},
        {"another zone's state file", folder + "/b.example.state", "a.example", STATUS_ALL_WELL, ""},
        {"nothing kept from anyone", "", "c.example", STATUS_NOTHING,
         "zonepulld: no state of zone c.example in " + folder + "\n"},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        w.dirs.insert("/var/lib/zonepull");
        w.dirs.insert(folder);
        w.files[folder + "/a.example.state"] = "zone=a.example\nlast_check_ms=1\nlast_ok=1\n";
        w.files[folder + "/b.example.state"] = "zone=b.example\nlast_check_ms=1\nlast_ok=1\n";
        if (!c.unreadable.empty())
            w.read_errors[c.unreadable] = EACCES;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(status_command("/var/lib/zonepull", c.zone), c.expected) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    }
}

// A planted state file and a refused conf line reach the status and the log:
// a control byte (ESC, CR) of theirs is shown escaped, never written.
TEST(TextOfOthers, ReachesTheStatusAndTheLogEscaped)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files["/var/lib/zonepull/zonepulld/a.example.state"] =
        "zone=a.example\nlast_check_ms=1\nlast_result=fine\x1b[2J\r\x07 really\nnotify_ms=1\nnotify_source=\x1b]0;x\n"
        "failures.bad\x1b\"}=3\nfailures.refused=2\n";
    w.files["/var/lib/zonepull/zonepulld/refused"] = "/etc/zonepull/b.conf:1: not NAME=value: \"\x1b[31m\r\"\n";
    w.dirs.insert("/var/lib/zonepull");
    w.dirs.insert("/var/lib/zonepull/zonepulld");
    testing::internal::CaptureStdout();
    status_command("/var/lib/zonepull", "");
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find(": fine\\x1b[2J\\x0d\\x07 really;"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" from \\x1b]0;x"), std::string::npos) << shown;
    EXPECT_NE(shown.find("refused: /etc/zonepull/b.conf:1: not NAME=value: \"\\x1b[31m\\x0d\""), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find_first_of("\x1b\r\x07"), std::string::npos);
    // Into the metrics only reasons as the daemon names them.
    zone_record r;
    ASSERT_TRUE(state_read("/var/lib/zonepull", "a.example", &r));
    EXPECT_EQ(r.failures, (std::map<std::string, uint64_t>{{"refused", 2}}));

    w.files[CONF] = "ZONE=a.example\nbad line \x1b[2J\r\n";
    int status = -1;
    const std::string log = run_a_minute(w, &status);
    EXPECT_NE(log.find("zonepulld: " + CONF + ":2: not NAME=value: \"bad line \\x1b[2J\"; that zone is not started"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find_first_of("\x1b\r"), std::string::npos);
}

}  // namespace
