// Tests of the agent's entry routine. Each run happens in a forked child
// (the routine always ends the process), with getzone replaced by a fake and
// single platform services replaced where a failure is to be shown.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "entry.hpp"
#include "fake_getzone.hpp"
#include "fake_platform.hpp"
#include "run/run_state.hpp"
#include "xfr/transfer.hpp"
#include "platform/os.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

struct run_result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
    std::map<std::string, std::string> report;  // what the fake getzone was given; empty if not called
};

// The platform is the shared fake's: hosts, files and the environment
// (over the process's own, which each child sets ETC in). Fixed temporary
// names go in fake.files.temp_names; a case's failure is set in the fake by
// its setup, which the child runs, with the errno in `fail_errno`.
int fail_errno;
void (*setup_for_child)();  // a case's own setup, for a shared one to call

class EntryTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zp_entry_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        work = dir + "/work";
        fs::create_directory(work);
        zone_file = work + "/zone.db";
        write_file(zone_file, "old zone\n");
        // No lookup leaves the machine: "ns1" and "ns2" have IPv4 addresses,
        // "ns1" (whose IPv4 address is the one taken) and "v6only" IPv6 ones.
        fake.hosts.ipv4 = {{"ns1", {127, 0, 0, 2}}, {"ns2", {127, 0, 0, 3}}};
        fake.hosts.ipv6 = {{"ns1", {OS_AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0}},
                           {"v6only", {OS_AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}, 0}}};
        fake.environment.system_underneath = true;
        fake_getzone_outcome = RESULT_SUCCESS;
        fake_getzone_text = "new zone\n";
        report_path = dir + "/report";
        fake_getzone_report = report_path.c_str();
    }
    void TearDown() override
    {
        fake_getzone_report = nullptr;
        fs::remove_all(dir);
    }

    // Runs zonepull_main over `args` (after the program name) in a child
    // whose current directory is `work` and whose ETC is `work` (unless
    // `etc` says otherwise; null unsets it). `setup` runs in the child first.
    run_result run(const std::vector<std::string>& args, void (*setup)() = nullptr,
                   const char* etc = "")
    {
        const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
        fs::remove(report_path);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            std::freopen(out_path.c_str(), "w", stdout);
            std::freopen(err_path.c_str(), "w", stderr);
            if (::chdir(work.c_str()) != 0)
                ::_exit(99);
            if (etc == nullptr)
                ::unsetenv("ETC");
            else
                ::setenv("ETC", *etc != '\0' ? etc : work.c_str(), 1);
            if (setup != nullptr)
                setup();
            std::vector<std::string> storage = {"zonepull"};
            storage.insert(storage.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& s : storage)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            zonepull_main(int(storage.size()), argv.data());
        }
        run_result result;
        int wstatus = 0;
        if (child > 0 && ::waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        std::istringstream fields(read_file(report_path));
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq != std::string::npos)
                result.report[field.substr(0, eq)] = field.substr(eq + 1);
        }
        return result;
    }

    // Names of the NSXX files in `where` (the work directory by default).
    std::vector<std::string> temp_files(const std::string& where = "") const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(where.empty() ? work : where))
            if (entry.path().filename().string().rfind("NSXX", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    std::vector<std::string> basic_args(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"-z", "example.com", "-f", zone_file, "-s", "7"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.0.1");
        return args;
    }

    fake_platform_scope scope{FAKE_HOSTS | FAKE_FILES | FAKE_ENVIRONMENT};
    std::string dir, work, zone_file, report_path;
};

TEST_F(EntryTest, SuccessPutsTheNewZoneInPlace)
{
    for (const bool had_zone_file : {true, false}) {
        SCOPED_TRACE(had_zone_file ? "zone file replaced" : "no zone file before");
        if (!had_zone_file)
            fs::remove(zone_file);
        run_result r = run(basic_args());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(zone_file), "new zone\n");
        EXPECT_EQ(fs::status(zone_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(temp_files().empty());
        // getzone was handed an empty stream at its start and the request.
        EXPECT_EQ(r.report.at("db_open"), "1");
        EXPECT_EQ(r.report.at("db_pos"), "0");
        EXPECT_EQ(r.report.at("zone_type"), "2");
        EXPECT_EQ(r.report.at("origin"), "example.com");
        EXPECT_EQ(r.report.at("source"), zone_file);
        EXPECT_EQ(r.report.at("serial"), "7");
        EXPECT_EQ(r.report.at("tmp").rfind(work + "/NSXX", 0), 0u) << r.report.at("tmp");
    }
}

TEST_F(EntryTest, OtherOutcomesRemoveTheTempFileAndKeepTheZoneFile)
{
    const struct {
        int outcome;
        int status;
    } cases[] = {{RESULT_UPTODATE, 0}, {RESULT_LAST_SERVER_FAILED, 2}, {RESULT_FAIL, 3}, {7, 3}, {-1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        fake_getzone_outcome = c.outcome;
        run_result r = run(basic_args());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_FALSE(r.report.empty());
        EXPECT_EQ(read_file(zone_file), "old zone\n");
        EXPECT_TRUE(temp_files().empty());
    }
}

// A write error leaves no temporary file: in the transfer (which has said
// so: status 3 at once and nothing more said), and when the last of the
// zone's text cannot be written as the file is finished (the file system
// full: here a file size limit of 1 KiB, under the zone's 4 KiB of text and
// above what stderr and the fake's report take). The zone file is untouched.
TEST_F(EntryTest, WriteErrorsRemoveThePartialTempFile)
{
    const std::string tmp = work + "/NSXXfixed";
    fake.files.temp_names = {tmp};
    const struct {
        const char* label;
        int outcome;
        void (*setup)();
        std::string messages;
    } cases[] = {
        {"in the transfer", RESULT_WRITE_FAILED, nullptr, ""},
        {"while finishing", RESULT_SUCCESS,
         [] {
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{1024, 1024};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         tmp + ": File too large\n"},
    };
    const std::string zone_text(4096, 'z');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake.files.next_temp_name = 0;
        fake_getzone_outcome = c.outcome;
        fake_getzone_text = zone_text.c_str();
        run_result r = run(basic_args(), c.setup);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.messages);
        EXPECT_FALSE(r.report.empty());
        EXPECT_EQ(read_file(zone_file), "old zone\n");
        EXPECT_TRUE(temp_files().empty());
    }
}

TEST_F(EntryTest, ZoneIsSyncedBeforeTheMoveAndItsDirectoryAfter)
{
    run_result r = run(basic_args(), [] { fake.files.log_finishing = true; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sync_stream\nrename NSXX\nsync_parent_dir zone.db\n");
    EXPECT_EQ(read_file(zone_file), "new zone\n");
}

// A failure while finishing, once the whole zone is in the temporary file
// (its sync to the disk, or the move), keeps the old zone file and the
// temporary file with the new zone; status 3.
TEST_F(EntryTest, FailuresWhileFinishingKeepBothFiles)
{
    const std::string tmp = work + "/NSXXfixed";
    fake.files.temp_names = {tmp};
    const struct {
        const char* label;
        void (*setup)();
        int err;
        bool quiet;
        std::string messages;
    } cases[] = {
        {"sync fails", [] { fake.files.sync_errno = fail_errno; }, EIO, false,
         tmp + ": Input/output error\n"},
        {"rename fails", [] { fake.files.rename_errno = fail_errno; }, EXDEV, false,
         "rename: Invalid cross-device link\nrename " + tmp + " to " + zone_file +
             ": Invalid cross-device link"},
        {"rename fails, quiet", [] { fake.files.rename_errno = fail_errno; }, EXDEV, true,
         "rename: Invalid cross-device link\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fail_errno = c.err;
        fake.files.next_temp_name = 0;
        setup_for_child = c.setup;
        run_result r = run(basic_args(c.quiet ? std::vector<std::string>{"-q"}
                                                    : std::vector<std::string>{}),
                                 [] { setup_for_child(); });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.messages);
        EXPECT_EQ(read_file(zone_file), "old zone\n");
        EXPECT_EQ(read_file(tmp), "new zone\n");
        fs::remove(tmp);
    }
}

// Every failure before the transfer ends with status 3, leaves the zone file
// alone and never reaches getzone.
TEST_F(EntryTest, StartUpFailuresEndTheRunBeforeTheTransfer)
{
    const std::string tmp = work + "/NSXXfixed";
    fake.files.temp_names = {tmp};
    const std::string fdopen_note = "can't fdopen tmpfile (" + tmp + ")";
    const struct {
        const char* label;
        void (*setup)();
        int err;
        bool quiet;
        std::string out, messages;
        bool file_left;
    } cases[] = {
        {"environment full", [] { fake.environment.setenv_fails = true; }, 0, false, "_putenv() failed\n", "",
         false},
        {"no temporary name", [] { fake.files.tempnam_fails = true; }, 0, false, "tempnam() failed\n",
         "", false},
        {"create fails", [] { fake.files.first_create_errno = fail_errno; }, EACCES, false, "",
         tmp + ": Permission denied\n" + fdopen_note, false},
        {"create fails, quiet", [] { fake.files.first_create_errno = fail_errno; }, EACCES, true, "",
         tmp + ": Permission denied\n", false},
        {"fdopen fails", [] { fake.files.fdopen_errno = fail_errno; }, EMFILE, false, "",
         tmp + ": Too many open files\n" + fdopen_note, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fail_errno = c.err;
        fake.files.next_temp_name = 0;
        setup_for_child = c.setup;
        run_result r = run(basic_args(c.quiet ? std::vector<std::string>{"-q"}
                                                    : std::vector<std::string>{}),
                                 [] { setup_for_child(); });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.messages);
        EXPECT_TRUE(r.report.empty()) << "getzone was called";
        EXPECT_EQ(read_file(zone_file), "old zone\n");
        EXPECT_EQ(fs::exists(tmp), c.file_left);
        fs::remove(tmp);
    }
}

// Names taken by the time the file is made are passed over, their files
// untouched; when every try finds its name taken the run fails.
TEST_F(EntryTest, TakenTemporaryNamesAreNeverOpened)
{
    std::vector<std::string>& fixed_names = fake.files.temp_names;
    fixed_names = {work + "/NSXX0", work + "/NSXX1", work + "/NSXX2"};
    write_file(fixed_names[0], "someone else's\n");
    write_file(fixed_names[1], "someone else's\n");
    fake.files.next_temp_name = 0;
    run_result r = run(basic_args());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.report["tmp"], fixed_names[2]);
    EXPECT_EQ(read_file(fixed_names[0]), "someone else's\n");
    EXPECT_EQ(read_file(fixed_names[1]), "someone else's\n");
    EXPECT_EQ(read_file(zone_file), "new zone\n");

    fixed_names = {work + "/NSXX0"};  // the same taken name for every try
    fake.files.next_temp_name = 0;
    r = run(basic_args());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, fixed_names[0] + ": File exists\ncan't fdopen tmpfile (" + fixed_names[0] + ")");
    EXPECT_TRUE(r.report.empty());
    EXPECT_EQ(read_file(fixed_names[0]), "someone else's\n");
    EXPECT_EQ(read_file(zone_file), "new zone\n");
}

TEST_F(EntryTest, ZoneNamesOverTheWireLimitAreRefusedFirst)
{
    const std::string longest(255, 'a'), too_long(256, 'a');
    run_result r = run({"-z", too_long, "-f", zone_file, "127.0.0.1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zonepull: zone name longer than 255 bytes\n");
    EXPECT_TRUE(r.report.empty());
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(read_file(zone_file), "old zone\n");

    r = run({"-z", longest, "-f", zone_file, "127.0.0.1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.report["origin"], longest);
}

// TMP comes from ETC, of any length; without ETC the old fallbacks apply.
// An ETC that names no directory ends the run with one line before any
// server is asked, whatever fallback directory there is.
TEST_F(EntryTest, TemporaryFileGoesWhereEtcPoints)
{
    std::string deep = dir;
    while (deep.size() < 300)
        deep += "/directory_level";
    fs::create_directories(deep);
    run_result r = run(basic_args(), nullptr, deep.c_str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.report["tmp"].rfind(deep + "/NSXX", 0), 0u) << r.report["tmp"];
    EXPECT_TRUE(temp_files(deep).empty());

    r = run(basic_args(), nullptr, nullptr);  // no ETC, no fallback directory
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.report["tmp"].rfind("./NSXX", 0), 0u) << r.report["tmp"];

    EXPECT_EQ(read_file(zone_file), "new zone\n");

    fs::create_directory(work + "/c:\\tmp");
    write_file(zone_file, "old zone\n");
    write_file(dir + "/a-file", "");
    const struct {
        std::string etc;
        const char* reason;
    } unusable[] = {
        {dir + "/missing", "No such file or directory"},
        {dir + "/a-file", "Not a directory"},
    };
    for (const auto& c : unusable) {
        r = run(basic_args(), nullptr, c.etc.c_str());
        EXPECT_EQ(r.status, 3) << c.etc;
        EXPECT_EQ(r.err, "zonepull: ETC " + c.etc + ": " + c.reason + "\n");
        EXPECT_TRUE(r.report.empty()) << "getzone was called";
        EXPECT_TRUE(temp_files(work + "/c:\\tmp").empty());
        EXPECT_TRUE(temp_files().empty());
        EXPECT_EQ(read_file(zone_file), "old zone\n");
    }
}

TEST_F(EntryTest, DecimalArgumentsAndPorts)
{
    const uint16_t dns_port = os_htons(53);
    const struct {
        std::vector<std::string> options;
        const char* key;
        std::string expected;
    } cases[] = {
        {{}, "serial", "0"},
        {{"-s", "4294967295"}, "serial", "4294967295"},
        {{"-s", "4294967296"}, "serial", "0"},
        {{"-s", "12abc"}, "serial", "12"},
        {{"-s", "abc"}, "serial", "0"},
        {{"-s", " \t+42"}, "serial", "42"},
        {{"-s", "-1"}, "serial", "4294967295"},
        {{"-s", "1", "-s", "2"}, "serial", "2"},
        {{}, "port", std::to_string(dns_port)},
        {{"-p", "53"}, "port", std::to_string(dns_port)},
        {{"-p", "65589"}, "port", std::to_string(dns_port)},  // low 16 bits
        {{"-P", "53"}, "port", "53"},
        {{"-P", std::to_string(dns_port)}, "port", std::to_string(dns_port)},
        {{"-d", "-3", "-d", "4x"}, "debug", "4"},
        {{"-d", "-1"}, "debug", "-1"},
        {{"-q", "-qq", "-l", "-q"}, "quiet", "3"},  // -l takes the next element
        {{"-t", "-q"}, "quiet", "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-z", "example.com", "-f", zone_file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("127.0.0.1");
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.report[c.key], c.expected);
    }
}

TEST_F(EntryTest, DebugLinesAndTheServerList)
{
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string messages, addrs;
    } cases[] = {
        {"names, addresses and a failed lookup",
         {"-d", "1", "-z", "example.com", "-f", "zone.db", "127.0.0.9", "ns1", "nohost", "ns2"},
         "zone found (2): 'example.com', source = zone.db\n, ns1uninterpretable server nohost\n"
         ", ns2 (addrcnt) = 4\n",
         "127.0.0.9,127.0.0.2,255.255.255.255,127.0.0.3"},
        {"root zone, negative level", {"-d", "-1", "-z", "", "-f", "zone.db", "127.0.0.1"},
         "zone found (2): '.', source = zone.db\n (addrcnt) = 1\n", "127.0.0.1"},
        {"no debugging: only the failed lookup, even when quiet",
         {"-q", "-z", "example.com", "-f", "zone.db", "ns1", "nohost"},
         "uninterpretable server nohost\n", "127.0.0.2,255.255.255.255"},
        {"IPv6 literals used as such, a name with only IPv6 addresses takes its first",
         {"-d", "1", "-z", "example.com", "-f", "zone.db", "::1", "2001:db8::53", "v6only",
          "ns1", "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1", "1::2::3"},
         "zone found (2): 'example.com', source = zone.db\n, v6only, ns1"
         "uninterpretable server 1::2::3\n (addrcnt) = 7\n",
         "::1,2001:db8::53,2001:db8::53,127.0.0.2,::ffff:192.0.2.1,2001:db8::1,255.255.255.255"},
        {"an option after the first server is a server",
         {"-z", "example.com", "-f", "zone.db", "127.0.0.1", "-q"}, "uninterpretable server -q\n",
         "127.0.0.1,255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.messages);
        EXPECT_EQ(r.report["addrs"], c.addrs);
    }
    EXPECT_EQ(read_file(work + "/zone.db"), "new zone\n");
}

TEST_F(EntryTest, ServersPastNsmaxAreDropped)
{
    std::vector<std::string> args = {"-d", "1", "-z", "example.com", "-f", zone_file};
    std::string expected_addrs;
    for (int i = 1; i <= NSMAX + 2; ++i) {
        args.push_back("127.0.0." + std::to_string(i));
        if (i <= NSMAX)
            expected_addrs += (i > 1 ? "," : "") + args.back();
    }
    run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zone found (2): 'example.com', source = " + zone_file +
                         "\n\nns NSMAX reached\n (addrcnt) = 16\n");
    EXPECT_EQ(r.report["addrcnt"], "16");
    EXPECT_EQ(r.report["addrs"], expected_addrs);
}

// Recursion, default domain and search are off when getzone runs; every
// other option bit is as it was.
TEST_F(EntryTest, ResolverOptionsAreClearedForTheTransfer)
{
    const uint32_t before = os.res_options();
    run_result r = run(basic_args());
    ASSERT_EQ(r.status, 1);
    const uint32_t during = uint32_t(std::stoul(r.report.at("options"), nullptr, 16));
    EXPECT_EQ(during, before & ~uint32_t(RESOPT_RECURSE | RESOPT_DEFNAMES | RESOPT_DNSRCH));
    EXPECT_NE(before & RESOPT_RECURSE, 0u);  // the default had it on, so the test shows a change
}

TEST_F(EntryTest, TraceFileIsOpenedOnlyWhenDebugging)
{
    const std::string trace = work + "/trace.log";
    const std::string bad_trace = dir + "/no/such/trace.log";
    const struct {
        const char* label;
        std::vector<std::string> options;
        bool opened;
        std::string trace_text;    // contents afterwards; empty for no file
        std::string first_error;   // start of stderr
    } cases[] = {
        {"debugging", {"-d", "1", "-t", trace}, true,
         "earlier\ndomain `example.com' file `" + zone_file + "' ser no 7 \n", "zone found"},
        {"debugging, new file", {"-d", "1", "-t", trace}, true,
         "domain `example.com' file `" + zone_file + "' ser no 7 \n", "zone found"},
        {"not debugging", {"-t", trace}, false, "", ""},
        {"debugging, no -t", {"-d", "2"}, false, "", "zone found"},
        {"cannot be opened", {"-d", "1", "-t", bad_trace}, false, "",
         bad_trace + ": No such file or directory\nzone found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(trace);
        if (c.trace_text.rfind("earlier", 0) == 0)
            write_file(trace, "earlier\n");
        fake_getzone_outcome = RESULT_UPTODATE;
        // The agent sets its own file-creation mask whatever it inherits.
        run_result r = run(basic_args(c.options), [] { ::umask(0); });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.report["trace"], c.opened ? "1" : "0");
        EXPECT_EQ(r.err.substr(0, c.first_error.size()), c.first_error);
        if (c.trace_text.empty())
            EXPECT_FALSE(fs::exists(trace));
        else
            EXPECT_EQ(read_file(trace), c.trace_text);
        if (c.opened && c.trace_text.rfind("earlier", 0) != 0) {
            EXPECT_EQ(fs::status(trace).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
        }
        EXPECT_TRUE(temp_files().empty());
    }
}

// A -t path that is a symbolic link (one a local user left where the trace
// goes, pointing at a file of the caller's) is not followed: the usual
// "cannot open" line, and the file it points at stays as it was.
TEST_F(EntryTest, TraceFileThroughASymlinkIsNotWritten)
{
    const std::string trace = work + "/trace.log";
    const std::string target = work + "/crontab";
    write_file(target, "earlier\n");
    fs::create_symlink(target, trace);
    fake_getzone_outcome = RESULT_UPTODATE;
    run_result r = run(basic_args({"-d", "1", "-t", trace}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.report["trace"], "0");
    const std::string first_error = trace + ": Too many levels of symbolic links\nzone found";
    EXPECT_EQ(r.err.substr(0, first_error.size()), first_error);
    EXPECT_EQ(read_file(target), "earlier\n");
    EXPECT_TRUE(fs::is_symlink(trace));
}

}  // namespace
