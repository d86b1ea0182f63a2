// Tests of the event semaphores: the name mapping and the posted/reset states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/event_sem.hpp"

namespace {

// Puts a prefix that no other test process uses in the environment.
class EventSemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix = "evsem-test-" + std::to_string(getpid()) + "-";
        setenv(EVSEM_PREFIX_VARIABLE, prefix.c_str(), 1);
    }
    void TearDown() override
    {
        event_sem_remove(test_name);
        unsetenv(EVSEM_PREFIX_VARIABLE);
    }
    std::string prefix;
    const char* test_name = "\\SEM32\\EVTEST";
};

struct name_case {
    const char* label;
    const char* prefix; // null: the variable is unset
    std::string name;
    std::string system_name; // empty: the mapping must fail
};

TEST(EventSemName, MapsToOneSystemNameOrFails)
{
    const std::string longest_rest(251 - 6, 'L'); // with "SEM32." it fills the limit
    const name_case cases[] = {
        {"table name", nullptr, "\\SEM32\\NSONHUP", "/SEM32.NSONHUP"},
        {"with prefix", "run7-", "\\SEM32\\NSUSR2", "/run7-SEM32.NSUSR2"},
        {"empty prefix", "", "\\SEM32\\NSDUMP", "/SEM32.NSDUMP"},
        {"deeper name", nullptr, "\\SEM32\\A\\B", "/SEM32.A.B"},
        {"longest name", nullptr, "\\SEM32\\" + longest_rest, "/SEM32." + longest_rest},
        {"one too long", nullptr, "\\SEM32\\" + longest_rest + "L", ""},
        {"nothing after root", nullptr, "\\SEM32\\", ""},
        {"other root", nullptr, "\\SEM\\NSONHUP", ""},
        {"no leading backslash", nullptr, "SEM32\\NSONHUP", ""},
        {"root in other case", nullptr, "\\sem32\\NSONHUP", ""},
        {"slash in name", nullptr, "\\SEM32\\NS/HUP", ""},
        {"slash in prefix", "a/b", "\\SEM32\\NSONHUP", ""},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.prefix != nullptr)
            setenv(EVSEM_PREFIX_VARIABLE, c.prefix, 1);
        else
            unsetenv(EVSEM_PREFIX_VARIABLE);
        char out[300];
        const int result = event_sem_system_name(c.name.c_str(), out);
        if (c.system_name.empty()) {
            EXPECT_EQ(result, -1);
        } else {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(std::string(out), c.system_name);
        }
    }
    unsetenv(EVSEM_PREFIX_VARIABLE);
    char small[14]; // "/SEM32.NSONHUP" needs 15 with its null byte
    EXPECT_EQ(event_sem_system_name("\\SEM32\\NSONHUP", small), -1);
}

TEST_F(EventSemTest, OpenNeverCreates)
{
    event_sem_handle handle = 0;
    EXPECT_EQ(DosOpenEventSem(test_name, &handle), EVSEM_SEM_NOT_FOUND);
    EXPECT_EQ(handle, 0u);
    // Had the failed open made one, this would find the name taken.
    event_sem_handle created = 0;
    ASSERT_EQ(event_sem_create(test_name, 0600, &created), EVSEM_OK);
    EXPECT_EQ(event_sem_create(test_name, 0600, &handle), EVSEM_DUPLICATE_NAME);
    EXPECT_EQ(event_sem_close(created), EVSEM_OK);
    EXPECT_EQ(DosOpenEventSem("NSONHUP", &handle), EVSEM_INVALID_NAME);
}

TEST_F(EventSemTest, PostedUntilResetThenPostableAgain)
{
    event_sem_handle owner = 0;
    ASSERT_EQ(event_sem_create(test_name, 0600, &owner), EVSEM_OK);
    event_sem_handle poster = 0;
    ASSERT_EQ(DosOpenEventSem(test_name, &poster), EVSEM_OK);
    ASSERT_NE(poster, 0u);

    EXPECT_EQ(event_sem_wait(owner, 20), EVSEM_TIMEOUT) << "a new semaphore starts reset";
    uint32_t count = 99;
    EXPECT_EQ(event_sem_reset(owner, &count), EVSEM_ALREADY_RESET);

    EXPECT_EQ(DosPostEventSem(poster), EVSEM_OK);
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_ALREADY_POSTED);
    EXPECT_EQ(event_sem_wait(owner, 0), EVSEM_OK);
    EXPECT_EQ(event_sem_wait(owner, EVSEM_WAIT_FOREVER), EVSEM_OK) << "waiting leaves it posted";
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_ALREADY_POSTED);

    ASSERT_EQ(event_sem_reset(owner, &count), EVSEM_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(event_sem_reset(owner, &count), EVSEM_ALREADY_RESET);
    EXPECT_EQ(event_sem_wait(owner, 20), EVSEM_TIMEOUT);
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_OK);
    EXPECT_EQ(event_sem_wait(owner, 0), EVSEM_OK);

    // Removing the name ends new opens; open handles go on working.
    EXPECT_EQ(event_sem_remove(test_name), EVSEM_OK);
    event_sem_handle late = 0;
    EXPECT_EQ(DosOpenEventSem(test_name, &late), EVSEM_SEM_NOT_FOUND);
    EXPECT_EQ(event_sem_reset(owner, &count), EVSEM_OK);
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_OK);
    EXPECT_EQ(event_sem_remove(test_name), EVSEM_SEM_NOT_FOUND);
    EXPECT_EQ(event_sem_close(poster), EVSEM_OK);
    EXPECT_EQ(event_sem_close(owner), EVSEM_OK);
    EXPECT_EQ(DosPostEventSem(0), EVSEM_INVALID_HANDLE);
}

} // namespace
