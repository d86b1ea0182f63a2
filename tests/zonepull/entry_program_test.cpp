// The built zonepull program on bad command lines: the scanner's message
// (which begins with the program's name as invoked), the usage text, status 3,
// nothing on stdout and no file made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with stderr, so any change to the program's usage text has to be made
// here as well.
const std::string USAGE =
    "Usage: zonepull\n\t-z zone_to_transfer\n\t-f db_file\n\t-s serial_no\n\t[-d debug_level]\n"
    "\t[-t trace_file]\n\t[-p port]\n\tservers...\n";

struct program_run {
    // Stays -1 when the fork or wait fails or a signal ends the child.
    int status = -1;
    std::string out, err;
};

// Runs the program with `args` in `cwd`, ETC pointing there, outputs in `logs`.
program_run run_program(const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& logs)
{
    const std::string out_path = logs + "/stdout", err_path = logs + "/stderr";
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending test
    // output and could write it a second time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit, so none of the test program's exit handlers run in it.
        // Codes 99 and 98, for failed preparation and failed exec, cannot be mistaken for the
        // expected 3.
        if (!std::freopen(out_path.c_str(), "w", stdout) ||
            !std::freopen(err_path.c_str(), "w", stderr) || ::chdir(cwd.c_str()) != 0)
            ::_exit(99);
        ::setenv("ETC", cwd.c_str(), 1);
        // The path is also argv[0], the name the scanner puts before its messages.
        std::vector<std::string> storage = {ZONEPULL_PATH};
        storage.insert(storage.end(), args.begin(), args.end());
        // Points into the strings of `storage`, which must be complete by now: adding to it later
        // could move them.
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(ZONEPULL_PATH, argv.data());
        ::_exit(98);
    }
    program_run result;
    int wstatus = 0;
    if (child > 0 && ::waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

TEST(ZonepullProgram, BadCommandLinesGiveTheUsageText)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zp_program_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The logs go in `base`, beside `cwd` and not in it, so they do not upset the check that `cwd`
    // is empty.
    const std::string base = pattern, cwd = base + "/cwd";
    fs::create_directory(cwd);
    const std::string prog = ZONEPULL_PATH;
    // Option scanning stops at the first server, so a later -f does not count and the run lacks
    // its file. The name of 256 characters is one over the limit and gets a line with a fixed
    // "zonepull:" prefix and no usage text.
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string messages;
    } cases[] = {
        {"no arguments", {}, USAGE},
        {"illegal option", {"-z", "example.com", "-x", "-f", "zone.db", "127.0.0.1"},
         prog + ": illegal option -- x\n" + USAGE},
        {"-f after the first server is a server", {"-z", "example.com", "127.0.0.1", "-f", "zone.db"}, USAGE},
        {"argument missing at the end", {"-z", "example.com", "-f"},
         prog + ": option requires an argument -- f\n" + USAGE},
        {"no -z", {"-f", "zone.db", "127.0.0.1"}, USAGE},
        {"no -f", {"-z", "example.com", "127.0.0.1"}, USAGE},
        {"no server", {"-z", "example.com", "-f", "zone.db", "-s", "5", "-q"}, USAGE},
        {"zone name too long", {"-z", std::string(256, 'x'), "-f", "zone.db", "127.0.0.1"},
         "zonepull: zone name longer than 255 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const program_run r = run_program(c.args, cwd, base);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.messages);
        EXPECT_TRUE(fs::is_empty(cwd)) << "a file was made";
    }
    fs::remove_all(base);
}

}  // namespace
