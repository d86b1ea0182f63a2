// Catalog zones: a catalog's conf keys, the catalog read from the file
// zonepull writes, the members taken and refused, and the placeholders.
#include "catalog/catalog_members.hpp"
#include "catalog/catalog_reader.hpp"
#include "conf.hpp"
#include "fake_world.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

const std::string CATALOG_BASE = "ZONE=catalog.example\n"
                                 "ZONE_FILE=/zones/catalog.example.zone\n"
                                 "SERVERS=\"192.0.2.1 2001:db8::1\"\n"
                                 "CATALOG=yes\n";

// A fake world whose zone directory holds the members' directory.
struct catalog_world {
    fake_world w;
    fake_world_guard guard{w};
    catalog_world() { w.dirs.insert("/zones/members"); }
};

TEST(CatalogConf, GoodCatalogGivesEveryMemberKeyAndGroup)
{
    catalog_world world;
    const std::string text = CATALOG_BASE +
                             "MEMBER_ZONE_FILE=/zones/members/{zone}.zone\n"
                             "MEMBER_RELOAD_COMMAND=nsd-control reload {zone}\n"
                             "MEMBER_ADD_COMMAND=nsd-control addzone {zone} catalog-members\n"
                             "MEMBER_REMOVE_COMMAND=nsd-control delzone {zone}\n"
                             "MEMBER_REMOVE=delete\n"
                             "MEMBER_ALLOW=\"example.com. Example.NET\"\n"
                             "MEMBER_MAX=500\n"
                             "GROUP_KNOT_RELOAD_CONTROL=knot:/run/knot/knot.sock\n"
                             "GROUP_KNOT_ZONE_FILE=/zones/{zone}.knot\n"
                             "GROUP_SLOW_LANE_SERVERS=198.51.100.9\n"
                             "GROUP_SLOW_LANE_REMOVE=keep\n";
    const conf_result r = conf_parse("/etc/zonepull/catalog.conf", text);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    EXPECT_TRUE(r.conf.catalog);
    EXPECT_EQ(r.conf.zone_file, "/zones/catalog.example.zone");  // the catalog's own zone
    ASSERT_NE(r.conf.catalog_keys, nullptr);
    const catalog_conf& keys = *r.conf.catalog_keys;
    EXPECT_EQ(keys.member.zone_file_template, "/zones/members/{zone}.zone");
    EXPECT_EQ(keys.member.servers, (words{"192.0.2.1", "2001:db8::1"}));  // the catalog's SERVERS
    EXPECT_EQ(keys.member.reload_command, (words{"nsd-control", "reload", "{zone}"}));
    EXPECT_EQ(keys.member.add_command, (words{"nsd-control", "addzone", "{zone}", "catalog-members"}));
    EXPECT_EQ(keys.member.remove_command, (words{"nsd-control", "delzone", "{zone}"}));
    EXPECT_TRUE(keys.member.remove_deletes_file);
    EXPECT_EQ(keys.allow, (words{"example.com", "example.net"}));
    EXPECT_EQ(keys.max_members, 500u);
    // A catalog is read in the modern profile, whatever the environment.
    EXPECT_EQ(r.conf.settings, (std::vector<std::pair<std::string, std::string>>{{"ZONEPULL_PROFILE", "modern"}}));

    ASSERT_EQ(keys.groups.size(), 2u);
    const catalog_member_keys knot = catalog_keys_for_group(keys, "Knot");
    EXPECT_TRUE(knot.reload_command.empty());  // the reload is one choice: the group's socket
    EXPECT_EQ(knot.reload_control_kind, proc_control_kind::knot);
    EXPECT_EQ(knot.reload_control, "/run/knot/knot.sock");
    EXPECT_EQ(knot.zone_file_template, "/zones/{zone}.knot");
    EXPECT_EQ(knot.add_command, keys.member.add_command);
    const catalog_member_keys slow = catalog_keys_for_group(keys, "slow_lane");
    EXPECT_EQ(slow.servers, (words{"198.51.100.9"}));
    EXPECT_FALSE(slow.remove_deletes_file);
    EXPECT_EQ(slow.reload_command, keys.member.reload_command);
    EXPECT_EQ(catalog_keys_for_group(keys, "nobody's").zone_file_template, keys.member.zone_file_template);

    // A change of a member key is a change of the conf.
    const conf_result other = conf_parse("/etc/zonepull/catalog.conf", text + "MEMBER_SERVERS=192.0.2.9\n");
    ASSERT_TRUE(other.ok) << conf_error_text(other.error);
    ASSERT_NE(other.conf.catalog_keys, nullptr);
    EXPECT_EQ(other.conf.catalog_keys->member.servers, (words{"192.0.2.9"}));
    EXPECT_FALSE(conf_same(r.conf, other.conf));
    EXPECT_TRUE(conf_same(r.conf, conf_parse("/etc/zonepull/catalog.conf", text).conf));
}

// defaults.conf holds no catalog keys, and a profile there is a zone's, not
// a catalog's.
TEST(CatalogConf, DefaultsGiveNoCatalogKeysAndNoProfile)
{
    catalog_world world;
    const conf_defaults_result seed = conf_parse_defaults("/etc/zonepull/defaults.conf", "ZONEPULL_PROFILE=seed\n");
    ASSERT_TRUE(seed.ok) << conf_error_text(seed.error);
    const conf_result r = conf_parse("/etc/zonepull/catalog.conf",
                                     CATALOG_BASE + "MEMBER_ZONE_FILE=/zones/members/{zone}\n", seed.defaults);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    EXPECT_EQ(r.conf.settings, (std::vector<std::pair<std::string, std::string>>{{"ZONEPULL_PROFILE", "modern"}}));
    const conf_result zone = conf_parse("/etc/zonepull/a.conf",
                                        "ZONE=a.example\nZONE_FILE=/zones/a\nSERVERS=192.0.2.1\n", seed.defaults);
    ASSERT_TRUE(zone.ok) << conf_error_text(zone.error);
    EXPECT_EQ(zone.conf.settings, (std::vector<std::pair<std::string, std::string>>{{"ZONEPULL_PROFILE", "seed"}}));

    for (const std::string key : {"CATALOG=yes", "MEMBER_MAX=5", "GROUP_A_SERVERS=192.0.2.1"}) {
        const conf_defaults_result d = conf_parse_defaults("/etc/zonepull/defaults.conf", "PORT=53\n" + key + "\n");
        EXPECT_FALSE(d.ok) << key;
        EXPECT_EQ(d.error.line, 2u) << key;
        EXPECT_NE(d.error.reason.find("is a catalog's own and no default"), std::string::npos) << d.error.reason;
    }
}

TEST(CatalogConf, RefusedKeysNameTheLineAndTheReason)
{
    const std::string zone = "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n";  // lines 1-3
    const std::string catalog = CATALOG_BASE + "MEMBER_ZONE_FILE=/zones/members/{zone}.zone\n";  // lines 1-5
    const struct {
        const char* name;
        std::string text;
        unsigned line;
        const char* reason;
    } cases[] = {
        {"member key without CATALOG", zone + "PORT=53\nMEMBER_ZONE_FILE=/zones/{zone}\n", 5,
         "MEMBER_ZONE_FILE is a catalog's key, and this conf has no CATALOG=yes"},
        {"group key without CATALOG", zone + "GROUP_A_SERVERS=192.0.2.2\n", 4,
         "GROUP_A_SERVERS is a catalog's key, and this conf has no CATALOG=yes"},
        {"member key with CATALOG=no", zone + "CATALOG=no\nMEMBER_MAX=5\n", 5, "has no CATALOG=yes"},
        {"catalog word", zone + "CATALOG=maybe\n", 4, "CATALOG is not a switch (yes or no): \"maybe\""},
        {"no member zone file", CATALOG_BASE + "MEMBER_MAX=5\n", 0, "MEMBER_ZONE_FILE is not set"},
        {"relative template", CATALOG_BASE + "MEMBER_ZONE_FILE=members/{zone}\n", 5,
         "MEMBER_ZONE_FILE must be an absolute path: \"members/{zone}\""},
        {"template without {zone}", CATALOG_BASE + "MEMBER_ZONE_FILE=/zones/members/zone\n", 5,
         "MEMBER_ZONE_FILE holds no {zone} in its file's name"},
        {"{zone} in the directory", CATALOG_BASE + "MEMBER_ZONE_FILE=/zones/{zone}/db\n", 5,
         "MEMBER_ZONE_FILE holds no {zone} in its file's name"},
        {"{zone} in both", CATALOG_BASE + "MEMBER_ZONE_FILE=/zones/{zone}/{zone}.db\n", 5,
         "may hold {zone} in its file's name only, not in its directory"},
        {"template directory missing", CATALOG_BASE + "MEMBER_ZONE_FILE=/nowhere/{zone}\n", 5,
         "the directory of MEMBER_ZONE_FILE /nowhere/{zone} does not exist: /nowhere"},
        {"group template without {zone}", catalog + "GROUP_A_ZONE_FILE=/zones/a.zone\n", 6,
         "GROUP_A_ZONE_FILE holds no {zone}"},
        {"two member reloads", catalog + "MEMBER_RELOAD_COMMAND=/bin/true\nMEMBER_RELOAD_CONTROL=nsd:/run/nsd.ctl\n",
         7, "MEMBER_RELOAD_COMMAND and MEMBER_RELOAD_CONTROL are both set; one reload is asked for"},
        {"two group reloads", catalog + "GROUP_B_RELOAD_CONTROL=nsd:/run/nsd.ctl\nGROUP_B_RELOAD_COMMAND=/bin/true\n",
         7, "GROUP_B_RELOAD_COMMAND and GROUP_B_RELOAD_CONTROL are both set"},
        {"reload control form", catalog + "MEMBER_RELOAD_CONTROL=frob:/run/x\n", 6,
         "MEMBER_RELOAD_CONTROL is not knot:PATH or nsd:PATH"},
        {"unknown placeholder", catalog + "MEMBER_ADD_COMMAND=nsd-control addzone {zonename} p\n", 6,
         "MEMBER_ADD_COMMAND holds {zonename}, which is neither {zone} nor {file}"},
        {"empty command", catalog + "MEMBER_REMOVE_COMMAND=\n", 6, "MEMBER_REMOVE_COMMAND is empty"},
        {"remove word", catalog + "MEMBER_REMOVE=purge\n", 6, "MEMBER_REMOVE is neither keep nor delete: \"purge\""},
        {"member server", catalog + "MEMBER_SERVERS=\"192.0.2.1 -x\"\n", 6,
         "MEMBER_SERVERS holds \"-x\", which is no address or host name"},
        {"allow no zone name", catalog + "MEMBER_ALLOW=\"example.com a..b\"\n", 6,
         "MEMBER_ALLOW holds \"a..b\", which is no zone name"},
        {"allow empty", catalog + "MEMBER_ALLOW=\n", 6, "MEMBER_ALLOW names no suffix"},
        {"max 0", catalog + "MEMBER_MAX=0\n", 6, "MEMBER_MAX is not a number of members (1 to 1000000)"},
        {"max too large", catalog + "MEMBER_MAX=1000001\n", 6, "MEMBER_MAX is not a number of members"},
        {"unknown member key", catalog + "MEMBER_ZONE_FILES=/zones/{zone}\n", 6, "unknown key MEMBER_ZONE_FILES"},
        {"group without a name", catalog + "GROUP_SERVERS=192.0.2.1\n", 6, "unknown key GROUP_SERVERS"},
        {"group of a catalog-wide key", catalog + "GROUP_A_MAX=5\n", 6, "unknown key GROUP_A_MAX"},
        {"member key set twice", catalog + "MEMBER_ZONE_FILE=/zones/{zone}\n", 6,
         "MEMBER_ZONE_FILE is set twice (line 5 set it first)"},
        {"the default profile", catalog + "ZONEPULL_PROFILE=off\n", 6,
         "ZONEPULL_PROFILE is \"off\", but a catalog is read in the modern profile"},
    };
    catalog_world world;
    for (const auto& c : cases) {
        const conf_result r = conf_parse("/etc/zonepull/c.conf", c.text);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.line, c.line) << c.name << ": " << r.error.reason;
        EXPECT_NE(r.error.reason.find(c.reason), std::string::npos) << c.name << ": " << r.error.reason;
    }
    const conf_result modern = conf_parse("/etc/zonepull/c.conf", catalog + "ZONEPULL_PROFILE=yes\n");
    EXPECT_TRUE(modern.ok) << conf_error_text(modern.error);
}

// The catalog as zonepull's modern profile writes it: $ORIGIN lines and
// owners relative to them.
std::string catalog_text(const std::string& records)
{
    return "$ORIGIN example.\n"
           "catalog\t0\tIN\tSOA\tinvalid. hostmaster.invalid. (\n\t\t1 3600 600 2147483646 0 )\n"
           "$ORIGIN catalog.example.\n"
           "@\t0\tIN\tNS\tinvalid.\n" +
           records;
}

const std::string VERSION_2 = "version\t0\tIN\tTXT\t\"2\"\n";

std::string entries_text(const catalog_reading& reading)
{
    std::string text;
    for (const catalog_entry& e : reading.entries)
        text += e.id + " " + e.zone + " group=" + e.group + " coo=" + e.coo + "\n";
    return text;
}

std::string refusals_text(const std::vector<catalog_refusal>& refused)
{
    std::string text;
    for (const catalog_refusal& r : refused)
        text += catalog_refusal_line("catalog.example", r) + "\n";
    return text;
}

TEST(CatalogReader, MembersWithGroupsAndOwnersInFileOrder)
{
    const catalog_reading r = catalog_read_text(
        catalog_text(VERSION_2 + "m1.zones\t0\tIN\tPTR\tb.example.com.\n"
                                 "group.m1.zones\t0\tIN\tTXT\t\"knot\"\n"
                                 "M0.zones\t0\tIN\tPTR\tA.Example.COM.\n"
                                 "coo.m0.zones\t0\tIN\tPTR\tother-catalog.example.\n"
                                 "ext.m0.zones\t0\tIN\tTXT\t\"ours\"\n"
                                 "colour.ext.m0.zones\t0\tIN\tTXT\t\"blue\"\n"
                                 "serial.m0.zones\t0\tIN\tTXT\t\"7\"\n"
                                 "ext\t0\tIN\tTXT\t\"custom\"\n"
                                 "$ORIGIN zones.catalog.example.\n"
                                 "m2\t0\tIN\tPTR\tc.example.net.\n"
                                 "m2\t0\tIN\tTXT\t\"not a member\"\n"
                                 "@\t0\tIN\tPTR\tstray.example.\n"
                                 "deep.x.m2\t0\tIN\tPTR\tdeeper.example.\n"
                                 "group.m9\t0\tIN\tTXT\t\"alone\"\n"
                                 "$ORIGIN catalog.example.\n"
                                 "whatever\t0\tIN\tA\t192.0.2.1\n"),
        "catalog.example");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(entries_text(r), "m1 b.example.com group=knot coo=\n"
                               "m0 a.example.com group= coo=other-catalog.example\n"
                               "m2 c.example.net group= coo=\n");
    EXPECT_TRUE(r.broken.empty());
    std::string passed;
    for (const std::string& line : r.passed_over)
        passed += line + "\n";
    EXPECT_EQ(passed, "serial.m0.zones.catalog.example type 16 passed over: no property this consumer knows\n"
                      "m2.zones.catalog.example type 16 passed over: a member is a PTR record\n"
                      "zones.catalog.example type 12 passed over: no property this consumer knows\n"
                      "deep.x.m2.zones.catalog.example type 12 passed over: no property this consumer knows\n"
                      "whatever.catalog.example type 1 passed over: no property this consumer knows\n"
                      "id m9: properties without a member passed over\n");
}

TEST(CatalogReader, VersionsAndFaultsLeaveTheCatalogUnread)
{
    const std::string member = "m1.zones\t0\tIN\tPTR\ta.example.\n";
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"version 1", catalog_text("version\t0\tIN\tTXT\t\"1\"\n" + member),
         "version \"1\" of the catalog is not supported; version \"2\" is"},
        {"version of two strings", catalog_text("version\t0\tIN\tTXT\t\"2\" \"1\"\n" + member),
         "version \"2\" \"1\" of the catalog is not supported"},
        {"no version", catalog_text(member), "the catalog has no version (a TXT record at version.catalog.example)"},
        {"version not a TXT", catalog_text("version\t0\tIN\tA\t192.0.2.2\n" + member), "the catalog has no version"},
        {"two versions", catalog_text(VERSION_2 + "version\t0\tIN\tTXT\t\"1\"\n" + member),
         "the catalog has more than one version record"},
        {"version at another name", catalog_text("version.zones\t0\tIN\tTXT\t\"2\"\n" + member),
         "the catalog has no version"},
        {"a record the parser refuses", catalog_text(VERSION_2 + "m1.zones\t0\tIN\tPTR\n"), "line 7: "},
        {"an include", catalog_text(VERSION_2 + "$INCLUDE /etc/passwd\n"),
         "an $INCLUDE, which a catalog's file holds none of"},
        {"empty", "", "the catalog has no version"},
    };
    for (const auto& c : cases) {
        const catalog_reading r = catalog_read_text(c.text, "catalog.example");
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    }
}

// RFC 9432 §4.1: an ID with more than one PTR names none of its zones; a
// member with two groups is not taken under either's keys.
TEST(CatalogReader, BrokenEntriesAreRefusedAndTheRestRead)
{
    const catalog_reading r = catalog_read_text(catalog_text(VERSION_2 +
                                                             "two.zones\t0\tIN\tPTR\ta.example.\n"
                                                             "two.zones\t0\tIN\tPTR\tb.example.\n"
                                                             "good.zones\t0\tIN\tPTR\tc.example.\n"
                                                             "grp.zones\t0\tIN\tPTR\td.example.\n"
                                                             "group.grp.zones\t0\tIN\tTXT\t\"x\"\n"
                                                             "group.grp.zones\t0\tIN\tTXT\t\"y\"\n"
                                                             "grp2.zones\t0\tIN\tPTR\te.example.\n"
                                                             "group.grp2.zones\t0\tIN\tTXT\t\"x\" \"y\"\n"
                                                             "coos.zones\t0\tIN\tPTR\tf.example.\n"
                                                             "coo.coos.zones\t0\tIN\tPTR\tc1.example.\n"
                                                             "coo.coos.zones\t0\tIN\tPTR\tc2.example.\n"),
                                                "catalog.example");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(entries_text(r), "good c.example group= coo=\ncoos f.example group= coo=\n");
    EXPECT_EQ(refusals_text(r.broken),
              "catalog catalog.example: member a.example (id two) refused: its ID lists more than one zone "
              "(a.example, b.example)\n"
              "catalog catalog.example: member b.example (id two) refused: its ID lists more than one zone "
              "(a.example, b.example)\n"
              "catalog catalog.example: member d.example (id grp) refused: it has more than one group\n"
              "catalog catalog.example: member e.example (id grp2) refused: it has more than one group\n");
    EXPECT_NE(std::find(r.passed_over.begin(), r.passed_over.end(),
                        "id coos: more than one change of ownership passed over"),
              r.passed_over.end());
}

TEST(CatalogReader, FileThatCannotBeReadSaysSo)
{
    fake_world w;
    fake_world_guard guard(w);
    const catalog_reading missing = catalog_read_file("/zones/catalog.example.zone", "catalog.example");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.rfind("cannot read /zones/catalog.example.zone: ", 0), 0u) << missing.error;
    w.files["/zones/catalog.example.zone"] = catalog_text(VERSION_2 + "m.zones\t0\tIN\tPTR\ta.example.\n");
    const catalog_reading read = catalog_read_file("/zones/catalog.example.zone", "catalog.example");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(entries_text(read), "m a.example group= coo=\n");
    w.files["/zones/catalog.example.zone"] = catalog_text("version\t0\tIN\tTXT\t\"2\n");
    const catalog_reading broken = catalog_read_file("/zones/catalog.example.zone", "catalog.example");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error.rfind("/zones/catalog.example.zone, line ", 0), 0u) << broken.error;
}

catalog_conf members_conf()
{
    catalog_conf conf;
    conf.member.zone_file_template = "/zones/members/{zone}.zone";
    conf.member.servers = {"192.0.2.1"};
    conf.member.reload_command = {"nsd-control", "reload", "{zone}"};
    catalog_member_keys knot;
    knot.zone_file_template = "/zones/knot/{zone}";
    knot.reload_control = "/run/knot/knot.sock";
    knot.overrides = CATALOG_KEY_ZONE_FILE | CATALOG_KEY_RELOAD;
    conf.groups["knot"] = knot;
    catalog_member_keys clash;  // a group whose files can be another member's
    clash.zone_file_template = "/zones/members/a.{zone}.zone";
    clash.overrides = CATALOG_KEY_ZONE_FILE;
    conf.groups["clash"] = clash;
    return conf;
}

std::string members_text(const catalog_accepted& accepted)
{
    std::string text;
    for (const catalog_member& m : accepted.members)
        text += m.entry.zone + " " + m.zone_file + " " + (m.keys.reload_control.empty() ? "command" : "control") +
                "\n";
    return text;
}

TEST(CatalogMembers, EachRefusalAloneTheRestTaken)
{
    catalog_conf conf = members_conf();
    conf.allow = {"example.com", "example.net"};
    catalog_reading reading;
    reading.ok = true;
    reading.broken = {{"x.example.com", "bad", "its ID lists more than one zone (x.example.com, y.example.com)"}};
    reading.entries = {
        {"1", "A.Example.COM", "", ""},
        {"2", "b.example.net", "KNOT", ""},
        {"3", "example.com", "unknown-group", ""},
        {"4", "a\\047b.example.com", "", ""},  // a "/" in a label, as the reader writes it
        {"5", "a.example.org", "", ""},
        {"6", "notexample.com", "", ""},
        {"7", "catalog.example", "", ""},
        {"8", "twice.example.com", "", ""},
        {"9", "twice.example.com", "", ""},
        {"10", "x.example.net", "clash", ""},  // /zones/members/a.x.example.net.zone
        {"11", "a.x.example.net", "", ""},     // the same file
        {"12", "*.example.com", "", ""},
    };
    const catalog_accepted accepted = catalog_accept("catalog.example", conf, reading);
    EXPECT_EQ(members_text(accepted), "a.example.com /zones/members/a.example.com.zone command\n"
                                      "b.example.net /zones/knot/b.example.net control\n"
                                      "example.com /zones/members/example.com.zone command\n"
                                      "x.example.net /zones/members/a.x.example.net.zone command\n"
                                      "*.example.com /zones/members/*.example.com.zone command\n");
    EXPECT_EQ(refusals_text(accepted.refused),
              "catalog catalog.example: member x.example.com (id bad) refused: its ID lists more than one zone "
              "(x.example.com, y.example.com)\n"
              "catalog catalog.example: member a\\047b.example.com (id 4) refused: it is not a zone name\n"
              "catalog catalog.example: member a.example.org (id 5) refused: it is outside MEMBER_ALLOW "
              "(example.com, example.net)\n"
              "catalog catalog.example: member notexample.com (id 6) refused: it is outside MEMBER_ALLOW "
              "(example.com, example.net)\n"
              "catalog catalog.example: member catalog.example (id 7) refused: it is the catalog itself\n"
              "catalog catalog.example: member twice.example.com (id 8) refused: it is listed under more than "
              "one ID (8, 9)\n"
              "catalog catalog.example: member twice.example.com (id 9) refused: it is listed under more than "
              "one ID (8, 9)\n"
              "catalog catalog.example: member a.x.example.net (id 11) refused: its file "
              "/zones/members/a.x.example.net.zone is also member x.example.net's\n");
}

// A name listed again under another ID: a member already held keeps its
// ID and the new instance is refused; one not held yet is refused under
// every ID, and so is a held one whose ID is gone from the list.
TEST(CatalogMembers, NameListedAgainKeepsTheMemberItHas)
{
    catalog_reading reading;
    reading.ok = true;
    reading.entries = {{"new", "held.example", "", ""},  {"old", "held.example", "", ""},
                       {"a", "fresh.example", "", ""},   {"b", "fresh.example", "", ""},
                       {"c", "moved.example", "", ""},   {"d", "moved.example", "", ""}};
    const std::map<std::string, std::string> held = {{"held.example", "old"}, {"moved.example", "gone"}};
    const catalog_accepted accepted = catalog_accept("catalog.example", members_conf(), reading, held);
    EXPECT_EQ(members_text(accepted), "held.example /zones/members/held.example.zone command\n");
    ASSERT_EQ(accepted.members.size(), 1u);
    EXPECT_EQ(accepted.members[0].entry.id, "old");
    EXPECT_EQ(refusals_text(accepted.refused),
              "catalog catalog.example: member held.example (id new) refused: it is listed again under ID new; "
              "the member keeps ID old\n"
              "catalog catalog.example: member fresh.example (id a) refused: it is listed under more than one ID "
              "(a, b)\n"
              "catalog catalog.example: member fresh.example (id b) refused: it is listed under more than one ID "
              "(a, b)\n"
              "catalog catalog.example: member moved.example (id c) refused: it is listed under more than one ID "
              "(c, d)\n"
              "catalog catalog.example: member moved.example (id d) refused: it is listed under more than one ID "
              "(c, d)\n");
}

// Names whose file would not lie directly in the template's directory, the
// catalog itself with no MEMBER_ALLOW in the way, and MEMBER_MAX.
TEST(CatalogMembers, FilesStayInTheirDirectoryAndTheCountIsBounded)
{
    catalog_conf conf = members_conf();
    conf.max_members = 2;
    catalog_reading reading;
    reading.ok = true;
    reading.entries = {
        {"root", ".", "", ""},
        {"self", "Catalog.Example", "", ""},
        {"long", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(61, 'd'),
         "", ""},
        {"1", "one.example", "", ""},
        {"2", "two.example", "", ""},
        {"3", "three.example", "", ""},
    };
    const catalog_accepted accepted = catalog_accept("catalog.example", conf, reading);
    EXPECT_EQ(members_text(accepted), "one.example /zones/members/one.example.zone command\n"
                                      "two.example /zones/members/two.example.zone command\n");
    EXPECT_EQ(refusals_text(accepted.refused),
              "catalog catalog.example: member . (id root) refused: its file would not lie directly in the "
              "directory of MEMBER_ZONE_FILE (/zones/members/)\n"
              "catalog catalog.example: member catalog.example (id self) refused: it is the catalog itself\n"
              "catalog catalog.example: member " +
                  reading.entries[2].zone +
                  " (id long) refused: its file's name would be longer than 255 bytes\n"
                  "catalog catalog.example: member three.example (id 3) refused: it is past MEMBER_MAX (2)\n");

    // A template that a conf's check would refuse still keeps names in one directory.
    conf.member.zone_file_template = "/zones/{zone}/db";
    conf.max_members = 10;
    const catalog_accepted nested = catalog_accept("catalog.example", conf, reading);
    for (const catalog_member& m : nested.members)
        ADD_FAILURE() << m.zone_file;
}

TEST(CatalogMembers, AllowMatchesWholeLabelsWithoutCase)
{
    catalog_conf conf;
    EXPECT_TRUE(catalog_allows(conf, "anything.example"));
    EXPECT_NE(catalog_start_note("catalog.example", conf).find("MEMBER_ALLOW is not set"), std::string::npos);
    conf.allow = {"example.com"};
    EXPECT_EQ(catalog_start_note("catalog.example", conf), "");
    const struct {
        const char* zone;
        bool allowed;
    } cases[] = {{"example.com", true},      {"a.b.example.com", true}, {"A.EXAMPLE.COM", true},
                 {"badexample.com", false},  {"example.com.evil", false}, {"com", false},
                 {"xexample.com", false}};
    for (const auto& c : cases)
        EXPECT_EQ(catalog_allows(conf, c.zone), c.allowed) << c.zone;
    conf.allow = {"."};
    EXPECT_TRUE(catalog_allows(conf, "example.org"));
}

// The placeholders are replaced inside each word: a word stays one word
// whatever the name holds, and what was put in is not read again.
TEST(CatalogMembers, SubstitutionKeepsEachWordOneWord)
{
    const words argv = {"knotc", "zone-set", "--name={zone}", "{zone}", "file={file};", "{zone}{zone}", "{other}"};
    EXPECT_EQ(catalog_substitute(argv, "a.example", "/zones/a.example.zone"),
              (words{"knotc", "zone-set", "--name=a.example", "a.example", "file=/zones/a.example.zone;",
                     "a.examplea.example", "{other}"}));
    EXPECT_EQ(catalog_substitute({"echo", "{zone}"}, "a b; rm -rf / {file}", "F"),
              (words{"echo", "a b; rm -rf / {file}"}));
    EXPECT_EQ(catalog_substitute({}, "a", "b"), words{});
}

}  // namespace
