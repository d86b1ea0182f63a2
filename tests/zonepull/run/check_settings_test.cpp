// The settings of the checks of a received zone: their words, the UTC time
// of ZONEPULL_DNSSEC_TIME, and the one line an unknown value gets.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/os.hpp"
#include "run/settings.hpp"

namespace {

// Kept at namespace scope because fake_getenv gets only a name and has no other way to reach the
// values. It also outlives read_with, so pointers handed out from it stay good until the next
// read_with call replaces the contents.
std::map<std::string, std::string> environment;

const char* fake_getenv(const char* name)
{
    // Looks up with find because operator[] would insert an empty string for a missing name, and
    // an unset variable would then read as one set to nothing. Null stands for unset, as with the
    // real getenv.
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
}

// Reads the settings from `values`; the stderr it wrote in `err`.
zonepull_settings read_with(std::map<std::string, std::string> values, std::string& err)
{
    environment = std::move(values);
    // The whole table is copied and put back after the read, so later tests in the same program
    // see the real getenv again. The capture has to start before read_settings and end after it,
    // or its messages would go to the real stderr and `err` would miss them.
    const os_services saved = os;
    os.getenv = fake_getenv;
    testing::internal::CaptureStderr();
    const zonepull_settings settings = read_settings();
    err = testing::internal::GetCapturedStderr();
    os = saved;
    return settings;
}

TEST(CheckSettings, DefaultsCheckNothing)
{
    std::string err;
    const zonepull_settings s = read_with({}, err);
    EXPECT_EQ(s.zonemd, zonemd_mode::off);
    EXPECT_EQ(s.trust_anchor, nullptr);
    EXPECT_FALSE(s.dnssec_full);
    // -1 stands for no time given. 0 could not serve, since it is a real time: 19700101000000 in
    // the table below.
    EXPECT_EQ(s.dnssec_time, -1);
    EXPECT_EQ(err, "");
}

TEST(CheckSettings, WordsAndTimes)
{
    // Each row sets one variable and still checks all three settings, so a value that leaked into
    // another setting would show. Second 60 runs over into the next day: 20000229235960 gives
    // 951868800, midnight of 1 March 2000. 21060207062816 gives 2^32, which a 32-bit time would
    // turn into 0. The refused times have 13 digits, month 13 and 15 digits.
    const struct {
        const char* name;
        const char* value;
        zonemd_mode zonemd;
        bool full;
        int64_t time;
        const char* err;
    } cases[] = {
        {"ZONEPULL_ZONEMD", "check", zonemd_mode::check, false, -1, ""},
        {"ZONEPULL_ZONEMD", "REQUIRE", zonemd_mode::require, false, -1, ""},
        {"ZONEPULL_ZONEMD", "off", zonemd_mode::off, false, -1, ""},
        {"ZONEPULL_ZONEMD", "on", zonemd_mode::off, false, -1,
         "zonepull: ZONEPULL_ZONEMD: unknown value \"on\"; no ZONEMD check\n"},
        {"ZONEPULL_DNSSEC", "full", zonemd_mode::off, true, -1, ""},
        {"ZONEPULL_DNSSEC", "yes", zonemd_mode::off, true, -1, ""},
        {"ZONEPULL_DNSSEC", "off", zonemd_mode::off, false, -1, ""},
        {"ZONEPULL_DNSSEC", "all", zonemd_mode::off, false, -1,
         "zonepull: ZONEPULL_DNSSEC: unknown value \"all\"; taken as off\n"},
        {"ZONEPULL_DNSSEC_TIME", "19700101000000", zonemd_mode::off, false, 0, ""},
        {"ZONEPULL_DNSSEC_TIME", "20261224120000", zonemd_mode::off, false, 1798113600, ""},
        {"ZONEPULL_DNSSEC_TIME", "20000229235960", zonemd_mode::off, false, 951868800, ""},
        {"ZONEPULL_DNSSEC_TIME", "21060207062816", zonemd_mode::off, false, 4294967296, ""},
        {"ZONEPULL_DNSSEC_TIME", "2026122412000", zonemd_mode::off, false, -1,
         "zonepull: ZONEPULL_DNSSEC_TIME: unknown value \"2026122412000\"; the current time is used\n"},
        {"ZONEPULL_DNSSEC_TIME", "20261324120000", zonemd_mode::off, false, -1,
         "zonepull: ZONEPULL_DNSSEC_TIME: unknown value \"20261324120000\"; the current time is used\n"},
        {"ZONEPULL_DNSSEC_TIME", "202612241200001", zonemd_mode::off, false, -1,
         "zonepull: ZONEPULL_DNSSEC_TIME: unknown value \"202612241200001\"; the current time is used\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        const zonepull_settings s = read_with({{c.name, c.value}}, err);
        EXPECT_EQ(s.zonemd, c.zonemd) << c.name << "=" << c.value;
        EXPECT_EQ(s.dnssec_full, c.full) << c.name << "=" << c.value;
        EXPECT_EQ(s.dnssec_time, c.time) << c.name << "=" << c.value;
        // Compares the whole output, so a good value must print nothing and an unknown one exactly
        // its one line.
        EXPECT_EQ(err, c.err) << c.name << "=" << c.value;
    }
}

TEST(CheckSettings, TrustAnchorIsThePath)
{
    std::string err;
    const zonepull_settings s = read_with({{"ZONEPULL_TRUST_ANCHOR", "/usr/share/dns/root.ds"}}, err);
    ASSERT_NE(s.trust_anchor, nullptr);
    EXPECT_STREQ(s.trust_anchor, "/usr/share/dns/root.ds");
}

}  // namespace

namespace {

// ZONEPULL_IXFR: on by default in the modern profile only; the usual words;
// an unknown value keeps the profile's default with one line.
TEST(CheckSettings, IxfrFollowsTheProfileUnlessSet)
{
    // The same word "sometimes" appears twice because the result and the end of the message both
    // depend on the profile: "taken as on" with modern, "taken as off" with none set.
    const struct {
        const char* profile;  // null: unset
        const char* ixfr;     // null: unset
        bool on;
        const char* err;
    } cases[] = {
        {nullptr, nullptr, false, ""},
        {"modern", nullptr, true, ""},
        {"seed", "on", true, ""},
        {"modern", "0", false, ""},
        {"modern", "No", false, ""},
        {nullptr, "TRUE", true, ""},
        {"modern", "sometimes", true, "zonepull: ZONEPULL_IXFR: unknown value \"sometimes\"; taken as on\n"},
        {nullptr, "sometimes", false, "zonepull: ZONEPULL_IXFR: unknown value \"sometimes\"; taken as off\n"},
    };
    for (const auto& c : cases) {
        // A null column is left out of the map, so that fake_getenv reports the variable as unset.
        // Assigning the null to a std::string would be undefined behaviour.
        std::map<std::string, std::string> values;
        if (c.profile != nullptr)
            values["ZONEPULL_PROFILE"] = c.profile;
        if (c.ixfr != nullptr)
            values["ZONEPULL_IXFR"] = c.ixfr;
        std::string err;
        const zonepull_settings s = read_with(values, err);
        // The parentheses are needed, since << binds tighter than ?:.
        EXPECT_EQ(s.ixfr, c.on) << (c.profile ? c.profile : "-") << " " << (c.ixfr ? c.ixfr : "-");
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
