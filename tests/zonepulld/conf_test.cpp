// The conf checks: what a good conf gives, and the line and reason of each
// refused one.
#include "conf.hpp"
#include "fake_world.hpp"

#include <gtest/gtest.h>

namespace {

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
    fake_world w;
    fake_world_guard guard(w);
    const conf_result r = conf_parse("/etc/zonepull/a.conf", GOOD);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    EXPECT_EQ(r.conf.zone, "example.org");
    EXPECT_EQ(r.conf.servers, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "ns.example.net"}));
    EXPECT_EQ(r.conf.port, "5353");
    EXPECT_EQ(r.conf.zone_file_mode, 0644);
    EXPECT_EQ(r.conf.reload_command, (std::vector<std::string>{"nsd-control", "reload", "example.org"}));
    EXPECT_EQ(r.conf.expire_command.size(), 2u);
    EXPECT_EQ(r.conf.refresh_min, 30u);
    EXPECT_EQ(r.conf.refresh_max, 3600u);
    EXPECT_EQ(r.conf.etc, "/zones");  // the zone file's directory, so the new file is renamed onto the old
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
    EXPECT_FALSE(conf_same(r.conf, own.conf));
}

// RELOAD_CONTROL names the consumer's kind and its socket; a longest path
// still fits a socket's address.
TEST(Conf, ReloadControlGivesKindAndSocket)
{
    fake_world w;
    fake_world_guard guard(w);
    const std::string base = "ZONE=example.org\nZONE_FILE=/zones/z\nSERVERS=192.0.2.1\n";
    const conf_result knot = conf_parse("/etc/zonepull/k.conf", base + "RELOAD_CONTROL=knot:/run/knot/knot.sock\n");
    ASSERT_TRUE(knot.ok) << conf_error_text(knot.error);
    EXPECT_EQ(knot.conf.reload_control_kind, proc_control_kind::knot);
    EXPECT_EQ(knot.conf.reload_control, "/run/knot/knot.sock");
    EXPECT_TRUE(knot.conf.reload_command.empty());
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
                             "ZONEPULL_DNSSEC_TIME=20261224000000\n";
    const conf_result r = conf_parse("/etc/zonepull/b.conf", text);
    ASSERT_TRUE(r.ok) << conf_error_text(r.error);
    ASSERT_EQ(r.conf.settings.size(), 6u);
    EXPECT_EQ(r.conf.settings[0], (std::pair<std::string, std::string>{"ZONEPULL_MAX_BYTES", "64M"}));
    EXPECT_EQ(r.conf.settings[5], (std::pair<std::string, std::string>{"ZONEPULL_DNSSEC_TIME", "20261224000000"}));
}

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

TEST(Conf, DirectoryRefusesConfsSharingAZoneFileOrZoneAndKeepsTheOthers)
{
    fake_world w;
    fake_world_guard guard(w);
    const auto conf = [](const char* zone, const char* file) {
        return std::string("ZONE=") + zone + "\nZONE_FILE=" + file + "\nSERVERS=192.0.2.1\n";
    };
    w.files["/etc/zonepull/a.conf"] = conf("a.example", "/zones/shared.zone");
    w.files["/etc/zonepull/b.conf"] = conf("b.example", "/zones/shared.zone");
    w.files["/etc/zonepull/c.conf"] = conf("c.example", "/zones/c.zone");
    w.files["/etc/zonepull/d.conf"] = conf("C.Example", "/zones/d.zone");
    w.files["/etc/zonepull/e.conf"] = conf("e.example", "/zones/e.zone");
    w.files["/etc/zonepull/e.conf.dpkg-old"] = "junk";
    w.files["/etc/zonepull/f.conf"] = "NAME=x\n";
    const conf_set set = conf_load_directory("/etc/zonepull");
    ASSERT_TRUE(set.listed);
    ASSERT_EQ(set.zones.size(), 1u);
    EXPECT_EQ(set.zones[0].zone, "e.example");
    ASSERT_EQ(set.refused.size(), 5u);
    std::string all;
    for (const conf_error& e : set.refused)
        all += conf_error_text(e) + "\n";
    EXPECT_NE(all.find("/etc/zonepull/a.conf: the zone file /zones/shared.zone is also named by "
                       "/etc/zonepull/b.conf"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("/etc/zonepull/b.conf: the zone file /zones/shared.zone is also named by "
                       "/etc/zonepull/a.conf"),
              std::string::npos);
    EXPECT_NE(all.find("/etc/zonepull/d.conf: the zone c.example is also named by /etc/zonepull/c.conf"),
              std::string::npos);
    EXPECT_NE(all.find("/etc/zonepull/f.conf:1: unknown key NAME"), std::string::npos);
    EXPECT_EQ(all.find("dpkg-old"), std::string::npos);
}

}  // namespace
