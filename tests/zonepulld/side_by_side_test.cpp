// What an operator writes for three secondary zones from one primary with
// one TSIG key: zonepulld's confs beside NSD's and Knot's configurations of
// the same, each checked by its own loader (zonepulld's conf loader and key
// reader, nsd-checkconf, knotc conf-check) and its lines counted. Lines are
// those that hold a setting: blank lines and comments are not counted.
#include "conf.hpp"
#include "tsig/tsig.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// In alphabetical order, since the loaded zones are compared with these by index.
const std::vector<std::string> ZONES = {"a.example", "b.example", "c.example"};
constexpr const char* PRIMARY = "192.0.2.1";
constexpr const char* SECRET = "c2vqPSEvwVRlaHOzAdM9oHZlQYA0u16nkapnl31dCFnlbG==";

// The files of one configuration, by path, and their lines that count.
struct configuration {
    std::map<std::string, std::string> files;
    // Counts a line when its first character that is neither space nor tab exists and is no "#". A
    // blank line, an indented comment and one setting together count 1. Headings such as "zone:"
    // count as well, since the operator has to write them.
    size_t lines() const
    {
        size_t n = 0;
        for (const auto& [path, text] : files) {
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                const size_t first = line.find_first_not_of(" \t");
                n += first != std::string::npos && line[first] != '#';
            }
        }
        return n;
    }
};

// What the zones share stands once in defaults.conf, so each zone adds only its name and its file.
// That makes 4 lines of defaults, 1 of key and 3 times 2 for the zones: 11 lines in 5 files.
configuration zonepulld_configuration(const std::string& dir)
{
    configuration c;
    c.files[dir + "/conf/defaults.conf"] = std::string("SERVERS=") + PRIMARY + "\n" +
                                           "ZONEPULL_TSIG_KEY=" + dir + "/conf/xfr.key\n" +
                                           "ZONE_FILE_MODE=0644\n"
                                           "RELOAD_CONTROL=knot:/run/knot/knot.sock\n";
    c.files[dir + "/conf/xfr.key"] = std::string("hmac-sha256:xfr:") + SECRET + "\n";
    for (const std::string& zone : ZONES)
        c.files[dir + "/conf/" + zone + ".conf"] = "ZONE=" + zone + "\nZONE_FILE=" + dir + "/zones/" + zone + ".zone\n";
    return c;
}

// The secret is a parameter so that the test can also make a configuration that must be refused.
// The pattern takes what is shared: 4 lines of key, 5 of pattern and 3 for each zone, 18 in one
// file.
configuration nsd_configuration(const std::string& dir, const std::string& secret)
{
    std::string text = std::string("key:\n  name: xfr\n  algorithm: hmac-sha256\n  secret: \"") + secret + "\"\n" +
                       "pattern:\n  name: from-primary\n  zonefile: \"%s.zone\"\n" + "  request-xfr: " + PRIMARY +
                       " xfr\n" + "  allow-notify: " + PRIMARY + " xfr\n";
    for (const std::string& zone : ZONES)
        text += "zone:\n  name: " + zone + "\n  include-pattern: from-primary\n";
    // The braces stand, from the outside in, for the configuration, its map and the one pair of
    // path and text.
    return {{{dir + "/nsd.conf", text}}};
}

// Takes the same parameters as the one for NSD, so both fit the pointer in the peers' table. Knot
// applies the template named default to zones that name no other, so a zone needs just its domain
// line. In all that is 21 lines.
configuration knot_configuration(const std::string& dir, const std::string& secret)
{
    std::string text = std::string("key:\n  - id: xfr\n    algorithm: hmac-sha256\n    secret: ") + secret + "\n" +
                       "remote:\n  - id: primary\n    address: " + PRIMARY + "\n    key: xfr\n" +
                       "acl:\n  - id: notify-from-primary\n    address: " + PRIMARY +
                       "\n    key: xfr\n    action: notify\n" +
                       "template:\n  - id: default\n    master: primary\n    acl: notify-from-primary\n" + "zone:\n";
    for (const std::string& zone : ZONES)
        text += "  - domain: " + zone + "\n";
    return {{{dir + "/knot.conf", text}}};
}

void write_files(const configuration& c)
{
    for (const auto& [path, text] : c.files) {
        // Creates the directories on the way, so a configuration can be written into an empty
        // scratch directory. Files already there are overwritten, which the test uses to replace a
        // bad secret with the good one.
        fs::create_directories(fs::path(path).parent_path());
        // The unnamed stream closes at the end of the statement, so the text is written out before
        // the permissions change.
        std::ofstream(path) << text;
        // The key file as zonepulld takes it: its owner's alone.
        fs::permissions(path, path.ends_with(".key") ? fs::perms::owner_read | fs::perms::owner_write
                                                     : fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read | fs::perms::others_read);
    }
}

// A checker of the name servers' from Debian: its status, its output kept.
int check_with(const std::string& program, const std::string& arguments, const std::string& out)
{
    const std::string path = "/usr/sbin/" + program;
    // A checker that is not installed fails the test and does not skip it, since the comparison
    // means nothing without it.
    if (!fs::exists(path)) {
        ADD_FAILURE() << program << " is not installed (tools/deps.sh)";
        return -1;
    }
    // The command goes through the shell, so the arguments must hold nothing it would treat
    // specially. Both output streams land in one file, to be shown if the check fails.
    const int status = std::system((path + " " + arguments + " >" + out + " 2>&1").c_str());
    // -1 says that there is no exit status. It differs from 0, so it never passes for an accepted
    // configuration.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives an empty text when the file cannot be opened, which is enough for a failure message.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's directory, removed with all in it however the test ends.
struct scratch_dir {
    // Empty when the directory could not be made. The test checks this first, since paths built on
    // it would otherwise start at the root.
    std::string path;
    scratch_dir()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char pattern[] = "/tmp/zonepulld-side-by-side.XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
    }
    // Runs also when an ASSERT returns early. The check for an empty path keeps it from removing
    // anything when nothing was made.
    ~scratch_dir()
    {
        if (!path.empty())
            fs::remove_all(path);
    }
};

TEST(SideBySide, ThreeZonesWithOneKeyTakeNoMoreLinesThanNsdAndEachLoads)
{
    const scratch_dir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string& dir = scratch.path;
    fs::create_directories(dir + "/zones");

    const configuration ours = zonepulld_configuration(dir);
    write_files(ours);
    const conf_set set = conf_load_directory(dir + "/conf");
    ASSERT_TRUE(set.listed) << set.list_error;
    // Each refused conf is reported by its own line before the count below stops the test.
    for (const conf_error& e : set.refused)
        ADD_FAILURE() << conf_refusal_line(e);
    // Has to stop the test when it fails, since the loop indexes set.zones by the length of ZONES.
    ASSERT_EQ(set.zones.size(), ZONES.size());
    for (size_t i = 0; i < ZONES.size(); ++i) {
        const zone_conf& z = set.zones[i];
        EXPECT_EQ(z.zone, ZONES[i]);
        // None of the zone confs names a server, a reload control or a mode, so these values show
        // that the defaults reached each zone. The "knot:" in front of the socket is no longer
        // part of the value.
        EXPECT_EQ(z.servers, std::vector<std::string>{PRIMARY});
        EXPECT_EQ(z.reload_control, "/run/knot/knot.sock");
        EXPECT_EQ(z.zone_file_mode, 0644);
        EXPECT_EQ(z.settings.front(),
                  (std::pair<std::string, std::string>{"ZONEPULL_TSIG_KEY", dir + "/conf/xfr.key"}));
    }
    tsig_key key{};
    // The conf loader was only given the key's path. Reading the key itself also depends on the
    // file mode set by write_files.
    const tsig_key_problem problem = tsig_load_key_file((dir + "/conf/xfr.key").c_str(), key);
    EXPECT_EQ(problem, tsig_key_problem::none) << tsig_key_problem_text(problem);

    // Each checker takes its configuration, and refuses it with a secret
    // that is no base64, so that its yes means something.
    struct peer {
        const char* name;
        // Makes the peer's configuration for a directory and a secret. It is called twice, with
        // the bad secret and then the good.
        configuration (*make)(const std::string&, const std::string&);
        std::string program;
        std::string arguments;
    };
    const peer peers[] = {
        {"NSD", nsd_configuration, "nsd-checkconf", dir + "/nsd.conf"},
        {"Knot", knot_configuration, "knotc", "-c " + dir + "/knot.conf conf-check"},
    };
    std::map<std::string, size_t> lines{{"zonepulld", ours.lines()}};
    std::map<std::string, size_t> files{{"zonepulld", ours.files.size()}};
    for (const peer& p : peers) {
        const std::string out = dir + "/" + p.program + ".out";
        // The bad one goes first, and the good one then replaces it at the same path, so the two
        // checks differ in nothing but the secret.
        write_files(p.make(dir, "not-base64!"));
        EXPECT_NE(check_with(p.program, p.arguments, out), 0) << p.name << " took a bad secret";
        const configuration theirs = p.make(dir, SECRET);
        write_files(theirs);
        EXPECT_EQ(check_with(p.program, p.arguments, out), 0) << p.name << ": " << read_text(out);
        lines[p.name] = theirs.lines();
        files[p.name] = theirs.files.size();
    }
    for (const auto& [name, n] : lines)
        std::printf("three zones, one TSIG key: %-9s %2zu lines in %zu file(s)\n", name.c_str(), n, files[name]);
    // 11 against 18 as the files stand. Knot's count is printed for comparison but not required.
    EXPECT_LE(lines["zonepulld"], lines["NSD"]);
}

}  // namespace
