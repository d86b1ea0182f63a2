// The directory zonepull takes for its temporary file, judged on real
// directories: owned by the effective user or root, and writable by others
// only with the sticky bit.
#include "run/temp_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a fresh directory of its own, whose modes and owner can be changed without
// touching anything shared.
class TempDirectory : public testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's in place.
        char pattern[] = "/tmp/zp_temp_dir_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
};

TEST_F(TempDirectory, OwnerAndModeDecide)
{
    struct mode_case {
        unsigned mode;
        temp_directory verdict;
    };
    const mode_case cases[] = {
        {0700, temp_directory::safe},
        {0755, temp_directory::safe},
        {01777, temp_directory::safe},
        {01770, temp_directory::safe},
        {0777, temp_directory::writable_by_others},
        {0770, temp_directory::writable_by_others},
        {0702, temp_directory::writable_by_others},
    };
    const std::string sub = dir + "/d";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is set with chmod since the umask would clear bits from the one given to mkdir;
        // 0777 could arrive as 0755.
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        EXPECT_EQ(judge_temp_directory(sub.c_str()), c.verdict);
    }
    EXPECT_EQ(judge_temp_directory("/"), temp_directory::safe);  // root's
    EXPECT_EQ(judge_temp_directory((dir + "/missing").c_str()), temp_directory::cannot_examine);
    // Must follow the judging directly, as another call in between could change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(temp_directory_problem(temp_directory::cannot_examine), std::strerror(ENOENT));
    if (::geteuid() == 0) {
        // The loop leaves the mode at 0702, which has a verdict of its own. With 0700 only the
        // owner can decide. The block needs root, as other users may not give a directory away;
        // uid_t(-1) leaves the group unchanged.
        ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
        ASSERT_EQ(::chown(sub.c_str(), 65534, uid_t(-1)), 0);
        EXPECT_EQ(judge_temp_directory(sub.c_str()), temp_directory::owned_by_other_user);
    }
}

}  // namespace
