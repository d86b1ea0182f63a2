// The conf checks: what a good conf gives, and the line and reason of each
// refused one.
#include "conf.hpp"
#include "fake_world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Checks conf_parse on whole conf texts, then conf_error_text, and conf_load_directory on a
// directory of confs. Tests that parse or load first install a fake_world through its guard, so
// paths and files come from there and not from the machine. Accepted confs are compared value by
// value, refused ones by line number and part of the reason. The text here mixes a comment line,
// both kinds of quotes, an unquoted value with a space, and blanks and a tab between servers.
const std::string GOOD = "# a comment\n"
                         "ZONE=example.org\n"
                         "ZONE_FILE=/zones/example.org.zone\n"
                         "SERVERS=\"192.0.2.1  2001:db8::1\tns.example.net\"\n"
                         "PORT=5353\n"
                         "ZONE_FILE_MODE=0644\n"
                         "RELOAD_COMMAND='nsd-control reload example.org'\n"
                         "EXPIRE_COMMAND=/usr/local/bin/page-me example.org\n"
                         "REFRESH_MIN=30\n"
                         "REFRESH_MAX=3600\n"
                         "ZONEPULL_PROFILE=modern\n"
                         "ZONEPULL_TSIG_KEY=/etc/zonepull/example.org.key\n";

TEST(Conf, GoodConfGivesEveryValue)
{
    // ZONE_FILE's directory must exist for a conf to pass. /zones does in the fake world, while
    // /nowhere in the table of refusals does not.
    fake_world w;
    fake_world_guard guard(w);
    const conf_result r = conf_parse("/etc/zonepull/a.conf", GOOD);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    EXPECT_EQ(r.conf.zone, "example.org");
    // Two blanks or a tab separate entries just as one blank does, and no empty entry results.
    EXPECT_EQ(r.conf.servers, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "ns.example.net"}));
    EXPECT_EQ(r.conf.port, "5353");
    // The value is read as octal, as the literal here is.
    EXPECT_EQ(r.conf.zone_file_mode, 0644);
    EXPECT_EQ(r.conf.reload_command, (std::vector<std::string>{"nsd-control", "reload", "example.org"}));
    // Without quotes the value runs to the end of the line, and is then split into program and
    // argument.
    EXPECT_EQ(r.conf.expire_command.size(), 2u);
    EXPECT_EQ(r.conf.refresh_min, 30u);
    EXPECT_EQ(r.conf.refresh_max, 3600u);
    EXPECT_EQ(r.conf.etc, "/zones");  // the zone file's directory, so the new file is renamed onto the old
    // The two ZONEPULL_ keys are kept as name and value pairs, in the order of the file.
    ASSERT_EQ(r.conf.settings.size(), 2u);
    EXPECT_EQ(r.conf.settings[0], (std::pair<std::string, std::string>{"ZONEPULL_PROFILE", "modern"}));
    // NOTIFYs from the addresses among SERVERS; the name is not looked up.
    ASSERT_EQ(r.conf.notify_from.size(), 2u);
    EXPECT_EQ(proc.address_text(r.conf.notify_from[0].address), "192.0.2.1");
    EXPECT_EQ(proc.address_text(r.conf.notify_from[1].address), "2001:db8::1");

    const conf_result own = conf_parse("/etc/zonepull/a.conf", GOOD + "NOTIFY_FROM=\"10.0.0.0/8 ::1\"\n");
    ASSERT_TRUE(own.ok) << conf_error_text(own.error);
    ASSERT_EQ(own.conf.notify_from.size(), 2u);  // in place of SERVERS'
    EXPECT_EQ(own.conf.notify_from[0].bits, 8);
    EXPECT_EQ(proc.address_text(own.conf.notify_from[1].address), "::1");
    // The two confs differ in NOTIFY_FROM alone, so conf_same has to take the notify addresses
    // into account.
    EXPECT_FALSE(conf_same(r.conf, own.conf));
}

// RELOAD_CONTROL names the consumer's kind and its socket; a longest path
// still fits a socket's address.
TEST(Conf, ReloadControlGivesKindAndSocket)
{
    fake_world w;
    fake_world_guard guard(w);
    // Three lines that are enough for a valid conf. The lines added to it are what the test is
    // about.
    const std::string base = "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n";
    const conf_result knot = conf_parse("/etc/zonepull/k.conf", base + "RELOAD_CONTROL=knot:/run/knot/knot.sock\n");
    ASSERT_TRUE(knot.ok) << conf_error_text(knot.error);
    EXPECT_EQ(knot.conf.reload_control_kind, proc_control_kind::knot);
    EXPECT_EQ(knot.conf.reload_control, "/run/knot/knot.sock");
    // With RELOAD_CONTROL set the command stays empty. Setting both is refused.
    EXPECT_TRUE(knot.conf.reload_command.empty());
    // 107 bytes with the slash, which leaves room for the ending zero in the 108 bytes Linux gives
    // a socket path. The table below has a path one byte longer and expects it refused.
    const std::string longest = "/" + std::string(106, 'n');
    const conf_result nsd = conf_parse("/etc/zonepull/k.conf", base + "RELOAD_CONTROL=nsd:" + longest + "\n");
    ASSERT_TRUE(nsd.ok) << conf_error_text(nsd.error);
    EXPECT_EQ(nsd.conf.reload_control_kind, proc_control_kind::nsd);
    EXPECT_EQ(nsd.conf.reload_control, longest);
    EXPECT_FALSE(conf_same(knot.conf, nsd.conf));
}

// The settings of the transfer's bounds and checks reach zonepull's
// environment as written.
TEST(Conf, BoundAndCheckSettingsArePassedOn)
{
    fake_world w;
    fake_world_guard guard(w);
    const std::string text = std::string("ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n") +
                             "ZONEPULL_MAX_BYTES=64M\nZONEPULL_MAX_SECONDS=600\nZONEPULL_ZONEMD=require\n"
                             "ZONEPULL_TRUST_ANCHOR=/usr/share/dns/root.ds\nZONEPULL_DNSSEC=full\n"
                             "ZONEPULL_DNSSEC_TIME=20261224000000\nZONEPULL_IXFR=off\n";
    const conf_result r = conf_parse("/etc/zonepull/b.conf", text);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    ASSERT_EQ(r.conf.settings.size(), 7u);
    EXPECT_EQ(r.conf.settings[6], (std::pair<std::string, std::string>{"ZONEPULL_IXFR", "off"}));
    EXPECT_EQ(r.conf.settings[0], (std::pair<std::string, std::string>{"ZONEPULL_MAX_BYTES", "64M"}));
    EXPECT_EQ(r.conf.settings[5], (std::pair<std::string, std::string>{"ZONEPULL_DNSSEC_TIME", "20261224000000"}));
}

// One conf that must be refused. The line is 0 when no line is at fault, as for a key that is not
// set. The reason is a part of the expected message, so it may leave out the rest.
struct refused_case {
    const char* name;
    std::string text;
    unsigned line;
    const char* reason;
};

TEST(Conf, RefusedConfsNameTheLineAndTheReason)
{
    const std::string base = "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n";
    const refused_case cases[] = {
        {"unknown key", base + "RELOAD_COMAND=nsd-control reload\n", 4, "unknown key RELOAD_COMAND"},
        {"mode misspelt", base + "ZONE_FILE_MOD=0644\n", 4, "unknown key ZONE_FILE_MOD"},
        {"port not a number", base + "PORT=53x\n", 4, "PORT is not a port number"},
        {"port too large", base + "PORT=65536\n", 4, "PORT is not a port number"},
        {"mode not octal", base + "ZONE_FILE_MODE=0648\n", 4, "ZONE_FILE_MODE is not an octal mode"},
        {"relative zone file", "ZONE=example.org\nZONE_FILE=z.zone\n", 2, "ZONE_FILE must be an absolute path"},
        {"missing directory", "ZONE=example.org\nZONE_FILE=/nowhere/z.zone\n", 2,
         "the directory of ZONE_FILE /nowhere/z.zone does not exist: /nowhere"},
        {"final dot", "ZONE=example.org.\n", 1, "ZONE is not a zone name"},
        {"quote not closed", base + "RELOAD_COMMAND=\"knotc zone-reload\n", 4, "a quote is not closed"},
        {"set twice", base + "ZONE=example.net\n", 4, "ZONE is set twice (line 1 set it first)"},
        {"no equals", base + "SERVERS 192.0.2.2\n", 4, "not NAME=value"},
        {"lower-case key", base + "zone=x\n", 4, "not NAME=value"},
        {"no servers", "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=\" \"\n", 3, "SERVERS names no server"},
        {"option as server", "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=-d9\n", 3, "no address or host name"},
        {"profile word", base + "ZONEPULL_PROFILE=modrn\n", 4, "neither seed nor modern"},
        {"unknown setting", base + "ZONEPULL_TIMOUT=5\n", 4, "unknown key ZONEPULL_TIMOUT"},
        {"byte bound", base + "ZONEPULL_MAX_BYTES=64T\n", 4, "ZONEPULL_MAX_BYTES is not a number of bytes"},
        {"time bound", base + "ZONEPULL_MAX_SECONDS=1m\n", 4, "ZONEPULL_MAX_SECONDS is not a number of seconds"},
        {"zonemd word", base + "ZONEPULL_ZONEMD=yes\n", 4, "ZONEPULL_ZONEMD is none of off, check, require"},
        {"ixfr word", base + "ZONEPULL_IXFR=maybe\n", 4, "ZONEPULL_IXFR is not a switch (yes or no)"},
        {"anchor path", base + "ZONEPULL_TRUST_ANCHOR=root.ds\n", 4, "ZONEPULL_TRUST_ANCHOR must be an absolute path"},
        {"dnssec word", base + "ZONEPULL_DNSSEC=partial\n", 4, "ZONEPULL_DNSSEC is neither full nor off"},
        {"dnssec time", base + "ZONEPULL_DNSSEC_TIME=2026-12-24\n", 4, "ZONEPULL_DNSSEC_TIME is not a UTC time"},
        {"bounds swapped", base + "REFRESH_MIN=600\nREFRESH_MAX=60\n", 4, "REFRESH_MIN is above REFRESH_MAX"},
        {"no zone", "ZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n", 0, "ZONE is not set"},
        {"no servers key", "ZONE=example.org\nZONE_FILE=/zones/z\n", 0, "SERVERS is not set"},
        {"notify from a name", base + "NOTIFY_FROM=ns.example.net\n", 4,
         "NOTIFY_FROM holds \"ns.example.net\", which is no address or prefix"},
        {"notify prefix too long", base + "NOTIFY_FROM=192.0.2.0/33\n", 4, "no address or prefix"},
        {"notify from nobody", base + "NOTIFY_FROM=\n", 4, "NOTIFY_FROM names no address"},
        {"consumer without port", base + "CONSUMER=127.0.0.1\n", 4,
         "CONSUMER holds \"127.0.0.1\", which is no numeric ADDRESS@PORT"},
        {"consumer by name", base + "CONSUMER=127.0.0.1@53 localhost@53\n", 4,
         "CONSUMER holds \"localhost@53\", which is no numeric ADDRESS@PORT"},
        {"consumer port 0", base + "CONSUMER=::1@0\n", 4, "which is no numeric ADDRESS@PORT"},
        {"no consumer", base + "CONSUMER=\n", 4, "CONSUMER names no consumer"},
        {"control kind", base + "RELOAD_CONTROL=frob:/run/frob/frob.sock\n", 4, "RELOAD_CONTROL is not knot:PATH or nsd:PATH"},
        {"control without kind", base + "RELOAD_CONTROL=/run/knot/knot.sock\n", 4, "RELOAD_CONTROL is not knot:PATH"},
        {"control path relative", base + "RELOAD_CONTROL=nsd:nsd.ctl\n", 4, "RELOAD_CONTROL is not knot:PATH"},
        {"control path too long", base + "RELOAD_CONTROL=knot:/" + std::string(107, 'k') + "\n", 4,
         "RELOAD_CONTROL is not knot:PATH"},
        {"two reloads", base + "RELOAD_CONTROL=knot:/run/knot/knot.sock\nRELOAD_COMMAND=/bin/true\n", 5,
         "RELOAD_COMMAND and RELOAD_CONTROL are both set"},
    };
    fake_world w;
    fake_world_guard guard(w);
    for (const refused_case& c : cases) {
        const conf_result r = conf_parse("/etc/zonepull/a.conf", c.text);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.line, c.line) << c.name;
        EXPECT_NE(r.error.reason.find(c.reason), std::string::npos) << c.name << ": " << r.error.reason;
    }
}

// The root is written "." alone; every other name has no final dot.
TEST(Conf, TheRootIsADotAlone)
{
    fake_world w;
    fake_world_guard guard(w);
    const struct {
        const char* zone;
        bool ok;
    } cases[] = {{".", true}, {"", false}, {"..", false}, {".org", false}, {"org.", false}};
    for (const auto& c : cases) {
        const conf_result r =
            conf_parse("/etc/zonepull/root.conf",
                       std::string("ZONE=") + c.zone + "\nZONE_FILE=/zones/root.zone\nSERVERS=192.0.2.1\n");
        EXPECT_EQ(r.ok, c.ok) << '"' << c.zone << "\": " << r.error.reason;
        if (r.ok)
            EXPECT_EQ(r.conf.zone, c.zone);
        else
            EXPECT_NE(r.error.reason.find("ZONE is not a zone name without a final dot (or . for the root)"),
                      std::string::npos)
                << r.error.reason;
    }
}

TEST(Conf, ErrorTextNamesFileAndLine)
{
    EXPECT_EQ(conf_error_text({"/etc/zonepull/a.conf", 3, "unknown key X", ""}), "/etc/zonepull/a.conf:3: unknown key X");
    EXPECT_EQ(conf_error_text({"/etc/zonepull/a.conf", 0, "ZONE is not set", ""}),
              "/etc/zonepull/a.conf: ZONE is not set");
}

std::string zone_conf_text(const std::string& zone, const std::string& file, const std::string& extra = "")
{
    return "ZONE=" + zone + "\nZONE_FILE=" + file + "\n" + extra;
}

// Every refusal's line, one a line, in the order they came.
std::string refusal_lines(const conf_set& set)
{
    std::string all;
    for (const conf_error& e : set.refused)
        all += conf_refusal_line(e) + "\n";
    return all;
}

std::string sources_of(const conf_set& set)
{
    std::string all;
    for (const zone_conf& c : set.zones)
        all += c.source + " " + c.zone + "\n";
    return all;
}

// Of the confs that name one zone or one zone file, the first by name is
// taken and each later one refused with a line naming it.
TEST(Conf, DirectoryTakesTheFirstOfConfsSharingAZoneFileOrZone)
{
    fake_world w;
    fake_world_guard guard(w);
    const std::string servers = "SERVERS=192.0.2.1\n";
    w.files["/etc/zonepull/a.conf"] = zone_conf_text("a.example", "/zones/shared.zone", servers);
    w.files["/etc/zonepull/b.conf"] = zone_conf_text("b.example", "/zones/shared.zone", servers);
    w.files["/etc/zonepull/c.conf"] = zone_conf_text("c.example", "/zones/c.zone", servers);
    w.files["/etc/zonepull/d.conf"] = zone_conf_text("C.Example", "/zones/d.zone", servers);
    w.files["/etc/zonepull/e.conf"] = zone_conf_text("e.example", "/zones/e.zone", servers);
    w.files["/etc/zonepull/e.conf.dpkg-old"] = "junk";
    w.files["/etc/zonepull/f.conf"] = "NAME=x\n";
    const conf_set set = conf_load_directory("/etc/zonepull");
    ASSERT_TRUE(set.listed);
    EXPECT_EQ(sources_of(set), "/etc/zonepull/a.conf a.example\n/etc/zonepull/c.conf c.example\n"
                               "/etc/zonepull/e.conf e.example\n");
    EXPECT_EQ(refusal_lines(set),
              "/etc/zonepull/f.conf:1: unknown key NAME; that zone is not started\n"
              "/etc/zonepull/b.conf: the zone file /zones/shared.zone is also named by /etc/zonepull/a.conf, "
              "which keeps it; this conf is not taken\n"
              "/etc/zonepull/d.conf: the zone C.Example is also named by /etc/zonepull/c.conf, which keeps it; "
              "this conf is not taken\n");
}

// A conf read again never takes a running zone's conf or state away: a
// new conf naming its zone or its file is refused alone, a running zone's
// conf that is now refused leaves it with the conf it had; a conf removed
// still removes its zone.
TEST(Conf, RunningZonesKeepTheirConfsAgainstNewOrBrokenOnes)
{
    const std::string servers = "SERVERS=192.0.2.1\n";
    const struct {
        const char* name;
        std::map<std::string, std::string> change;  // path: new text, empty to remove
        const char* zones;
        const char* lines;
    } cases[] = {
        {"a new conf naming a running zone sorts first",
         {{"/etc/zonepull/0.conf", zone_conf_text("A.example", "/zones/new.zone", servers)}},
         "/etc/zonepull/a.conf a.example\n/etc/zonepull/z.conf z.example\n",
         "/etc/zonepull/0.conf: the zone A.example is also named by /etc/zonepull/a.conf, which keeps it; "
         "this conf is not taken\n"},
        {"a new conf naming a running zone's file",
         {{"/etc/zonepull/m.conf", zone_conf_text("m.example", "/zones/z.zone", servers)}},
         "/etc/zonepull/a.conf a.example\n/etc/zonepull/z.conf z.example\n",
         "/etc/zonepull/m.conf: the zone file /zones/z.zone is also named by /etc/zonepull/z.conf, which keeps "
         "it; this conf is not taken\n"},
        {"a running zone's conf broken",
         {{"/etc/zonepull/a.conf", zone_conf_text("a.example", "/zones/a.zone", servers + "PORT=x\n")}},
         "/etc/zonepull/a.conf a.example\n/etc/zonepull/z.conf z.example\n",
         "/etc/zonepull/a.conf:4: PORT is not a port number (1 to 65535): \"x\"; a.example runs on with the conf "
         "it had\n"},
        {"a running zone's conf moved onto another's file",
         {{"/etc/zonepull/z.conf", zone_conf_text("z.example", "/zones/a.zone", servers)}},
         "/etc/zonepull/a.conf a.example\n/etc/zonepull/z.conf z.example\n",
         "/etc/zonepull/z.conf: the zone file /zones/a.zone is also named by /etc/zonepull/a.conf, which keeps "
         "it; z.example runs on with the conf it had\n"},
        {"the defaults broken",
         {{"/etc/zonepull/defaults.conf", "REFRESH_MAX=1d\n"}},
         "/etc/zonepull/a.conf a.example\n/etc/zonepull/z.conf z.example\n",
         "/etc/zonepull/defaults.conf:1: REFRESH_MAX is not a number of seconds (1 to 2147483647): \"1d\"; no "
         "zone conf is taken with these defaults\n"
         "/etc/zonepull/a.conf: its defaults are refused: /etc/zonepull/defaults.conf:1: REFRESH_MAX is not a "
         "number of seconds (1 to 2147483647): \"1d\"; a.example runs on with the conf it had\n"
         "/etc/zonepull/z.conf: its defaults are refused: /etc/zonepull/defaults.conf:1: REFRESH_MAX is not a "
         "number of seconds (1 to 2147483647): \"1d\"; z.example runs on with the conf it had\n"},
        {"a running zone's conf removed", {{"/etc/zonepull/a.conf", ""}}, "/etc/zonepull/z.conf z.example\n", ""},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        w.files["/etc/zonepull/a.conf"] = zone_conf_text("a.example", "/zones/a.zone", servers);
        w.files["/etc/zonepull/z.conf"] = zone_conf_text("z.example", "/zones/z.zone", servers);
        const conf_set before = conf_load_directory("/etc/zonepull");
        ASSERT_EQ(before.zones.size(), 2u);
        for (const auto& [path, text] : c.change)
            if (text.empty())
                w.files.erase(path);
            else
                w.files[path] = text;
        const conf_set after = conf_load_directory("/etc/zonepull", before.zones);
        EXPECT_EQ(sources_of(after), c.zones) << c.name;
        EXPECT_EQ(refusal_lines(after), c.lines) << c.name;
        for (const zone_conf& kept : after.zones) {  // the very conf it ran with
            const auto was = std::find_if(before.zones.begin(), before.zones.end(),
                                          [&](const zone_conf& b) { return b.source == kept.source; });
            ASSERT_NE(was, before.zones.end()) << c.name;
            EXPECT_TRUE(conf_same(*was, kept)) << c.name << ": " << kept.source;
        }
    }
}

// defaults.conf holds what every zone shares, so a zone's conf can be its
// name and its file; a key the zone's conf sets is its own.
TEST(Conf, DefaultsFillWhatAZoneConfLeavesOut)
{
    fake_world w;
    fake_world_guard guard(w);
    w.files["/etc/zonepull/defaults.conf"] = "# every zone\nSERVERS=\"192.0.2.1 2001:db8::1\"\nPORT=5353\n"
                                             "ZONEPULL_TSIG_KEY=/etc/zonepull/xfr.key\nZONEPULL_PROFILE=modern\n"
                                             "RELOAD_COMMAND=nsd-control reload\nREFRESH_MAX=3600\n";
    w.files["/etc/zonepull/a.conf"] = zone_conf_text("a.example", "/zones/a.zone");
    w.files["/etc/zonepull/b.conf"] =
        zone_conf_text("b.example", "/zones/b.zone",
                       "SERVERS=198.51.100.7\nRELOAD_CONTROL=knot:/run/knot/knot.sock\nZONEPULL_PROFILE=seed\n");
    const conf_set set = conf_load_directory("/etc/zonepull");
    EXPECT_EQ(refusal_lines(set), "");
    ASSERT_EQ(sources_of(set), "/etc/zonepull/a.conf a.example\n/etc/zonepull/b.conf b.example\n");
    const zone_conf& a = set.zones[0];
    EXPECT_EQ(a.servers, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(a.port, "5353");
    EXPECT_EQ(a.reload_command, (std::vector<std::string>{"nsd-control", "reload"}));
    EXPECT_EQ(a.refresh_max, 3600u);
    EXPECT_EQ(a.etc, "/zones");
    EXPECT_EQ(a.settings, (std::vector<std::pair<std::string, std::string>>{
                              {"ZONEPULL_TSIG_KEY", "/etc/zonepull/xfr.key"}, {"ZONEPULL_PROFILE", "modern"}}));
    ASSERT_EQ(a.notify_from.size(), 2u);  // from the default SERVERS
    EXPECT_EQ(proc.address_text(a.notify_from[1].address), "2001:db8::1");

    const zone_conf& b = set.zones[1];
    EXPECT_EQ(b.servers, (std::vector<std::string>{"198.51.100.7"}));
    ASSERT_EQ(b.notify_from.size(), 1u);
    EXPECT_EQ(proc.address_text(b.notify_from[0].address), "198.51.100.7");
    // The zone's reload socket takes the place of the default command.
    EXPECT_TRUE(b.reload_command.empty());
    EXPECT_EQ(b.reload_control, "/run/knot/knot.sock");
    EXPECT_EQ(b.port, "5353");
    EXPECT_EQ(b.settings, (std::vector<std::pair<std::string, std::string>>{
                              {"ZONEPULL_PROFILE", "seed"}, {"ZONEPULL_TSIG_KEY", "/etc/zonepull/xfr.key"}}));
}

// defaults.conf is checked as strictly as a zone's conf and held to the same
// owners; a refusal names its file and line, and no zone conf is taken
// without its defaults.
TEST(Conf, DefaultsRefusalsNameTheirFileAndLine)
{
    const std::string defaults = "/etc/zonepull/defaults.conf";
    const std::string own_refusal = "/etc/zonepull/a.conf: its defaults are refused: ";
    const struct {
        const char* name;
        std::string defaults_text;
        std::string zone_extra;
        fake_owner owner;
        std::string lines;
    } cases[] = {
        {"unknown key", "SERVERS=192.0.2.1\nRELOAD_COMAND=x\n", "", {},
         defaults + ":2: unknown key RELOAD_COMAND; no zone conf is taken with these defaults\n" + own_refusal +
             defaults + ":2: unknown key RELOAD_COMAND; that zone is not started\n"},
        {"zone in the defaults", "ZONE=a.example\n", "", {},
         defaults + ":1: ZONE is each zone's own and no default; set it in the zone's conf; no zone conf is taken "
                    "with these defaults\n" +
             own_refusal + defaults +
             ":1: ZONE is each zone's own and no default; set it in the zone's conf; that zone is not started\n"},
        {"zone file in the defaults", "SERVERS=192.0.2.1\n\nZONE_FILE=/zones/x\n", "", {},
         defaults + ":3: ZONE_FILE is each zone's own and no default; set it in the zone's conf; no zone conf is "
                    "taken with these defaults\n" +
             own_refusal + defaults +
             ":3: ZONE_FILE is each zone's own and no default; set it in the zone's conf; that zone is not "
             "started\n"},
        {"two reloads", "RELOAD_CONTROL=nsd:/run/nsd.ctl\nRELOAD_COMMAND=x\n", "", {},
         defaults + ":2: RELOAD_COMMAND and RELOAD_CONTROL are both set; one reload is asked for; no zone conf is "
                    "taken with these defaults\n" +
             own_refusal + defaults +
             ":2: RELOAD_COMMAND and RELOAD_CONTROL are both set; one reload is asked for; that zone is not "
             "started\n"},
        {"writable by others", "SERVERS=192.0.2.1\n", "", {0, 0666},
         defaults + ": writable by group or others; no zone conf is taken with these defaults\n" + own_refusal +
             defaults + ": writable by group or others; that zone is not started\n"},
        {"another user's", "SERVERS=192.0.2.1\n", "", {1234, 0644},
         defaults + ": owned by neither root nor the user zonepulld runs as; no zone conf is taken with these "
                    "defaults\n" +
             own_refusal + defaults + ": owned by neither root nor the user zonepulld runs as; that zone is not "
                                      "started\n"},
        {"a default bound above the zone's", "REFRESH_MIN=600\nSERVERS=192.0.2.1\n", "REFRESH_MAX=60\n", {},
         "/etc/zonepull/a.conf:3: REFRESH_MIN is above REFRESH_MAX (REFRESH_MIN is the default of " + defaults +
             ":1); that zone is not started\n"},
        {"the zone's bound above a default", "\nREFRESH_MAX=60\nSERVERS=192.0.2.1\n", "REFRESH_MIN=600\n", {},
         "/etc/zonepull/a.conf:3: REFRESH_MIN is above REFRESH_MAX (REFRESH_MAX is the default of " + defaults +
             ":2); that zone is not started\n"},
        {"servers nowhere", "PORT=5353\n", "", {},
         "/etc/zonepull/a.conf: SERVERS is not set, here nor in " + defaults + "; that zone is not started\n"},
    };
    for (const auto& c : cases) {
        fake_world w;
        fake_world_guard guard(w);
        w.files[defaults] = c.defaults_text;
        w.owners[defaults] = c.owner;
        w.files["/etc/zonepull/a.conf"] = zone_conf_text("a.example", "/zones/a.zone", c.zone_extra);
        const conf_set set = conf_load_directory("/etc/zonepull");
        EXPECT_TRUE(set.zones.empty()) << c.name;
        EXPECT_EQ(refusal_lines(set), c.lines) << c.name;
        // The zone is named even when the defaults are refused, for --once.
        ASSERT_FALSE(set.refused.empty()) << c.name;
        EXPECT_EQ(set.refused.back().zone, "a.example") << c.name;
    }
}

}  // namespace
