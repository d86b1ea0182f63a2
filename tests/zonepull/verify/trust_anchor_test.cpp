// The trust anchor file: read as the operator wrote it, and never waited on
// when something other than a regular file stands in its place.
#include "verify/trust_anchor.hpp"

#include "bounded_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

const uint8_t EXAMPLE[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
const std::string DS_LINE =
    "example.\tIN\tDS\t3558 13 2 1fd8c027f391eafdb41b22f7f2c95cb63a1fa4e162503fcf8ff795300549b9ea\n";

struct TrustAnchorFile : testing::Test {
    void SetUp() override
    {
        char name[] = "/tmp/zp-anchor-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
    std::string dir;
};

// What reading `path` gives: "ok" for the one DS of the zone, or the reason.
std::string read_anchor(const std::string& path, std::string* why_out)
{
    trust_anchor anchor;
    char why[200] = "";
    const bool good = read_trust_anchor(path.c_str(), EXAMPLE, anchor, why, sizeof why);
    *why_out = good ? (anchor.records.size() == 1 ? "ok" : "records: " + std::to_string(anchor.records.size())) : why;
    return *why_out;
}

// A named pipe as the anchor, or behind an $INCLUDE of it, has no writer:
// an open that waits for one holds zonepull for ever.
TEST_F(TrustAnchorFile, NamedPipesAreRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    write("good.ds", DS_LINE);
    write("includes.ds", DS_LINE + "$INCLUDE " + dir + "/pipe\n");
    write("includes-good.ds", "$INCLUDE " + dir + "/good.ds\n");
    const struct {
        const char* file;
        const char* reason;  // a part of it
    } cases[] = {
        {"good.ds", "ok"},
        {"pipe", "not a regular file"},
        {"includes.ds", "$INCLUDE is not taken in a trust anchor file, line 2"},
        // Not followed even to a regular file: an anchor needs none.
        {"includes-good.ds", "$INCLUDE is not taken"},
        {"missing.ds", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        const std::string reason = c.reason;
        std::string why;
        EXPECT_EQ(run_bounded([&] { return read_anchor(path, &why).find(reason) != std::string::npos; }), "ok");
    }
}

}  // namespace
