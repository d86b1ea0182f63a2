// Tests of the event semaphores: the name mapping and the posted/reset states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_platform.hpp"
#include "platform/event_sem.hpp"

namespace {

// Puts a prefix that no other test process uses in the environment.
class EventSemTest : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart. The variable has to be set before the test body
    // runs, since the semaphore calls build the system name from it.
    void SetUp() override
    {
        prefix = "evsem-test-" + std::to_string(getpid()) + "-";
        setenv(EVSEM_PREFIX_VARIABLE, prefix.c_str(), 1);
    }
    void TearDown() override
    {
        // This goes before the unsetenv because the name is mapped through the prefix; the other
        // way round, the unprefixed name would be removed and the test's own left behind. The
        // result is ignored, as a test may have removed the name already.
        event_sem_remove(test_name);
        unsetenv(EVSEM_PREFIX_VARIABLE);
    }
    std::string prefix;
    const char* test_name = "\\SEM32\\EVTEST";
};

// A null prefix and an empty one are different cases: the first unsets the variable, the second
// sets it to "". Both must give the name without a prefix.
struct name_case {
    const char* label;
    const char* prefix; // null: the variable is unset
    std::string name;
    std::string system_name; // empty: the mapping must fail
};

TEST(EventSemName, MapsToOneSystemNameOrFails)
{
    // 245 letters, so "SEM32." and the rest make 251 characters, not counting the leading slash.
    // The "one too long" case adds a single letter to step just over the limit.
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
        // Each case sets or clears the variable itself, so the prefix of the case before cannot
        // leak into it.
        if (c.prefix != nullptr)
            setenv(EVSEM_PREFIX_VARIABLE, c.prefix, 1);
        else
            unsetenv(EVSEM_PREFIX_VARIABLE);
        // The longest expected result takes 253 bytes: a slash, 251 characters and the null byte.
        // The buffer is larger, so the "one too long" case fails by the name limit and not for
        // want of room.
        char out[300];
        const int result = event_sem_system_name(c.name.c_str(), out);
        if (c.system_name.empty()) {
            EXPECT_EQ(result, -1);
        } else {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(std::string(out), c.system_name);
        }
    }
    // The last case leaves the prefix "a/b", which makes the mapping fail by itself. It must go
    // before the next check, or the -1 there would say nothing about the buffer size.
    unsetenv(EVSEM_PREFIX_VARIABLE);
    char small[14]; // "/SEM32.NSONHUP" needs 15 with its null byte
    EXPECT_EQ(event_sem_system_name("\\SEM32\\NSONHUP", small), -1);
}

TEST_F(EventSemTest, OpenNeverCreates)
{
    event_sem_handle handle = 0;
    // The handle starts at 0 and must still be 0 after the failed open, so a caller can tell by it
    // that nothing was opened.
    EXPECT_EQ(DosOpenEventSem(test_name, &handle), EVSEM_SEM_NOT_FOUND);
    EXPECT_EQ(handle, 0u);
    // Had the failed open made one, this would find the name taken.
    event_sem_handle created = 0;
    ASSERT_EQ(event_sem_create(test_name, 0600, &created), EVSEM_OK);
    // The name is taken although the caller is the same process and user: creating never falls
    // back to opening what exists.
    EXPECT_EQ(event_sem_create(test_name, 0600, &handle), EVSEM_DUPLICATE_NAME);
    EXPECT_EQ(event_sem_close(created), EVSEM_OK);
    EXPECT_EQ(DosOpenEventSem("NSONHUP", &handle), EVSEM_INVALID_NAME);
}

// Two handles refer to one semaphore: the owner waits and resets, the poster posts. Each step
// checks that a change made through one handle is seen through the other, so the order of the
// calls matters throughout.
TEST_F(EventSemTest, PostedUntilResetThenPostableAgain)
{
    event_sem_handle owner = 0;
    ASSERT_EQ(event_sem_create(test_name, 0600, &owner), EVSEM_OK);
    event_sem_handle poster = 0;
    ASSERT_EQ(DosOpenEventSem(test_name, &poster), EVSEM_OK);
    ASSERT_NE(poster, 0u);

    EXPECT_EQ(event_sem_wait(owner, 20), EVSEM_TIMEOUT) << "a new semaphore starts reset";
    // Starts at a value other than 1, so the 1 checked further down must have been written by a
    // reset.
    uint32_t count = 99;
    EXPECT_EQ(event_sem_reset(owner, &count), EVSEM_ALREADY_RESET);

    EXPECT_EQ(DosPostEventSem(poster), EVSEM_OK);
    // A refused post must not add to the count. One post succeeds and two are refused before the
    // reset, which therefore reports 1 and not 3.
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_ALREADY_POSTED);
    EXPECT_EQ(event_sem_wait(owner, 0), EVSEM_OK);
    // If the wait before this one had used up the post, this call would block for good instead of
    // failing.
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
    // The semaphore is still posted from before the name was removed, because the wait did not
    // clear it. So this reset succeeds, and the post after it finds the semaphore reset.
    EXPECT_EQ(event_sem_reset(owner, &count), EVSEM_OK);
    EXPECT_EQ(DosPostEventSem(poster), EVSEM_OK);
    EXPECT_EQ(event_sem_remove(test_name), EVSEM_SEM_NOT_FOUND);
    EXPECT_EQ(event_sem_close(poster), EVSEM_OK);
    EXPECT_EQ(event_sem_close(owner), EVSEM_OK);
    EXPECT_EQ(DosPostEventSem(0), EVSEM_INVALID_HANDLE);
}

// ---- on the fake semaphores' system: owners and failures that a test
// process cannot make for real ----

const char* const FAKE_NAME = "\\SEM32\\NSONHUP";
// This name and the path below are FAKE_NAME mapped by hand without a prefix, so all three must
// change together. On Linux the C library keeps a named semaphore in /dev/shm with "sem." before
// its name.
const char* const FAKE_SYSTEM_NAME = "/SEM32.NSONHUP";
const char* const FAKE_PATH = "/dev/shm/sem.SEM32.NSONHUP";

// What DosOpenEventSem makes of each object the system may hold under the
// name; every file it opens it closes once, and only a semaphore it took is
// mapped (and let go at the close).
TEST(EventSemOnFakeSystem, OpenTakesOnlyAnUnwritableSemaphoreOfItsUserOrRoot)
{
    const uint64_t size = sem_posix_services().semaphore_size;
    // Neither may be 0, or the cases for root's semaphores would no longer differ from those for
    // the user's own.
    constexpr uint32_t SELF = 1000, OTHER = 1001;
    struct open_case {
        const char* label;
        os_file_status status;
        int open_error;  // open_file fails with it when not 0
        bool map_fails;
        uint32_t result;
    };
    // The status fields are kind, owner, mode and size. Modes fail on a write bit for group or
    // others: 0644 has neither, 0620 has the group's, 0602 the others'. The case with both a wrong
    // owner and a wrong size expects "not found", which fixes the order: kind and size are judged
    // before owner and mode.
    const open_case cases[] = {
        {"own, 0600", {os_file_kind::regular, SELF, 0600, size}, 0, false, EVSEM_OK},
        {"root's, 0644", {os_file_kind::regular, 0, 0644, size}, 0, false, EVSEM_OK},
        {"another user's", {os_file_kind::regular, OTHER, 0600, size}, 0, false, EVSEM_ACCESS_DENIED},
        {"group may write", {os_file_kind::regular, SELF, 0620, size}, 0, false, EVSEM_ACCESS_DENIED},
        {"others may write", {os_file_kind::regular, 0, 0602, size}, 0, false, EVSEM_ACCESS_DENIED},
        {"FIFO", {os_file_kind::fifo, SELF, 0600, 0}, 0, false, EVSEM_SEM_NOT_FOUND},
        {"one byte too long", {os_file_kind::regular, SELF, 0600, size + 1}, 0, false, EVSEM_SEM_NOT_FOUND},
        {"another user's, wrong size", {os_file_kind::regular, OTHER, 0666, 0}, 0, false,
         EVSEM_SEM_NOT_FOUND},
        {"open not permitted", {os_file_kind::regular, SELF, 0600, size}, EACCES, false,
         EVSEM_ACCESS_DENIED},
        {"a link in the way", {os_file_kind::symbolic_link, SELF, 0777, 9}, ELOOP, false,
         EVSEM_SEM_NOT_FOUND},
        {"cannot be mapped", {os_file_kind::regular, SELF, 0600, size}, 0, true,
         EVSEM_NOT_ENOUGH_MEMORY},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new scope for each case starts the counters at zero and drops the object planted
        // before; the exact counts below depend on that.
        fake_platform_scope scope(FAKE_SEMAPHORES | FAKE_ENVIRONMENT);
        fake.semaphores.effective_user = SELF;
        fake_plant_semaphore(FAKE_SYSTEM_NAME, c.status);
        if (c.open_error != 0)
            fake.semaphores.open_errors[FAKE_PATH] = c.open_error;
        fake.semaphores.map_fails = c.map_fails;
        event_sem_handle handle = 0;
        EXPECT_EQ(DosOpenEventSem(FAKE_NAME, &handle), c.result);
        EXPECT_EQ(handle != 0, c.result == EVSEM_OK);
        EXPECT_EQ(fake.semaphores.files_closed, fake.semaphores.files_opened);
        // An open that fails yields no file, so nothing is counted as opened and nothing is left
        // to close.
        EXPECT_EQ(fake.semaphores.files_opened, c.open_error == 0 ? 1 : 0);
        // Refused objects must be turned away before mapping, so their count stays 0. It is also 0
        // when the mapping itself fails.
        EXPECT_EQ(fake.semaphores.mapped, c.result == EVSEM_OK ? 1 : 0);
        if (handle != 0) {
            EXPECT_EQ(event_sem_close(handle), EVSEM_OK);
            EXPECT_EQ(fake.semaphores.unmapped, 1);
        }
    }
}

// The prefix comes from the environment (the fake's here) into the path.
TEST(EventSemOnFakeSystem, OpenLooksUnderThePrefixedName)
{
    fake_platform_scope scope(FAKE_SEMAPHORES | FAKE_ENVIRONMENT);
    fake_setenv(EVSEM_PREFIX_VARIABLE, "run9-");
    // A decoy under the plain name: if the prefix were ignored, the first open would find it and
    // succeed.
    fake_plant_semaphore(FAKE_SYSTEM_NAME, fake_semaphore_status(0600));
    event_sem_handle handle = 0;
    EXPECT_EQ(DosOpenEventSem(FAKE_NAME, &handle), EVSEM_SEM_NOT_FOUND);
    fake_plant_semaphore("/run9-SEM32.NSONHUP", fake_semaphore_status(0600));
    ASSERT_EQ(DosOpenEventSem(FAKE_NAME, &handle), EVSEM_OK);
    // The file is closed by the time the open returns, while the handle is still in use; a mapping
    // outlives the descriptor it was made from.
    EXPECT_EQ(fake.semaphores.open_files.size(), 0u);
    EXPECT_EQ(event_sem_close(handle), EVSEM_OK);
}

// describe says what holds the name, whose it is (by login name, "?" for
// a user without one) and why an open would refuse it.
TEST(EventSemOnFakeSystem, DescribeSaysWhoseItIsAndWhyItIsRefused)
{
    const uint64_t size = sem_posix_services().semaphore_size;
    struct describe_case {
        const char* label;
        os_file_status status;
        const char* kind;
        const char* owner_name;
        const char* refusal;  // null: it would open
    };
    // Where several reasons apply, one is reported: kind before the rest, as for the link with
    // mode 0777, and owner before mode, as for alice's 0666 semaphore.
    const describe_case cases[] = {
        {"own semaphore", {os_file_kind::regular, 1000, 0600, size}, "regular file", "me", nullptr},
        {"another user's", {os_file_kind::regular, 1001, 0666, size}, "regular file", "alice",
         "owned by another user"},
        {"user without a name", {os_file_kind::regular, 4242, 0600, size}, "regular file", "?",
         "owned by another user"},
        {"writable by others", {os_file_kind::regular, 1000, 0606, size}, "regular file", "me",
         "writable by group or others"},
        {"link", {os_file_kind::symbolic_link, 1000, 0777, 20}, "symbolic link", "me",
         "not a regular file"},
        {"directory", {os_file_kind::directory, 1000, 0700, 4096}, "directory", "me", "not a regular file"},
        {"socket", {os_file_kind::socket, 1000, 0600, 0}, "socket", "me", "not a regular file"},
        {"device", {os_file_kind::device, 0, 0600, 0}, "device", "?", "not a regular file"},
        {"short file", {os_file_kind::regular, 1000, 0600, 0}, "regular file", "me",
         "not the size of a semaphore"},
    };
    for (const describe_case& c : cases) {
        SCOPED_TRACE(c.label);
        fake_platform_scope scope(FAKE_SEMAPHORES | FAKE_ENVIRONMENT);
        // Users 0 and 4242 are left out on purpose, so the device and the "user without a name"
        // cases get "?" as owner name.
        fake.semaphores.users = {{1000, "me"}, {1001, "alice"}};
        event_sem_object object{};
        // With nothing planted yet, describe must report a missing name rather than an empty
        // object.
        EXPECT_EQ(event_sem_describe(FAKE_NAME, &object), EVSEM_SEM_NOT_FOUND);
        fake_plant_semaphore(FAKE_SYSTEM_NAME, c.status);
        ASSERT_EQ(event_sem_describe(FAKE_NAME, &object), EVSEM_OK);
        EXPECT_STREQ(object.path, FAKE_PATH);
        EXPECT_STREQ(object.kind, c.kind);
        EXPECT_EQ(object.owner, c.status.owner);
        EXPECT_STREQ(object.owner_name, c.owner_name);
        EXPECT_EQ(object.mode, c.status.mode);
        EXPECT_EQ(object.size, c.status.size);
        if (c.refusal == nullptr)
            EXPECT_EQ(object.refusal, nullptr);
        else
            EXPECT_STREQ(object.refusal, c.refusal);
    }
}

// The system's failures of a post or a wait give their own codes.
TEST(EventSemOnFakeSystem, FailedPostsAndWaitsGiveTheirCodes)
{
    fake_platform_scope scope(FAKE_SEMAPHORES | FAKE_ENVIRONMENT);
    event_sem_handle owner = 0;
    ASSERT_EQ(event_sem_create(FAKE_NAME, 0600, &owner), EVSEM_OK);
    // The failed create is given the live handle and must leave it alone, since the posts below
    // still use it. A handle set to 0 would give EVSEM_INVALID_HANDLE where EVSEM_TOO_MANY_POSTS
    // is expected.
    EXPECT_EQ(event_sem_create(FAKE_NAME, 0600, &owner), EVSEM_DUPLICATE_NAME);
    fake.semaphores.post_errno = EOVERFLOW;
    EXPECT_EQ(DosPostEventSem(owner), EVSEM_TOO_MANY_POSTS);
    fake.semaphores.post_errno = EINVAL;
    EXPECT_EQ(DosPostEventSem(owner), EVSEM_INVALID_HANDLE);
    struct wait_case {
        int error;
        uint32_t result;
    };
    // EINTR has a result of its own: an interrupted wait returns to the caller and is not taken
    // for a timeout.
    for (const wait_case c : {wait_case{ETIMEDOUT, EVSEM_TIMEOUT}, wait_case{EINTR, EVSEM_INTERRUPT},
                              wait_case{EINVAL, EVSEM_INVALID_HANDLE}}) {
        fake.semaphores.take_errno = c.error;
        EXPECT_EQ(event_sem_wait(owner, 10), c.result) << c.error;
    }
    // The post and take errors are still set here; closing and removing must succeed regardless of
    // them.
    EXPECT_EQ(event_sem_close(owner), EVSEM_OK);
    EXPECT_EQ(event_sem_remove(FAKE_NAME), EVSEM_OK);
    EXPECT_EQ(event_sem_remove(FAKE_NAME), EVSEM_SEM_NOT_FOUND);
}

} // namespace
