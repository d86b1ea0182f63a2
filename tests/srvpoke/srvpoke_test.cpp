// Tests of srvpoke as a program: its command line, its failure lines and its
// posts to a running semwatch, which stands in for the daemon.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <semaphore.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/event_sem.hpp"

extern char** environ;

namespace {

const std::string usage_text = "Usage: srvpoke -HUP   - reload the database  \n"
                               "       srvpoke -INT   - dump the database \n"
                               "       srvpoke -IOT   - dump the status   \n"
                               "       srvpoke -USR1  - increments debug level \n"
                               "       srvpoke -USR2  - turns off debuging \n";

const std::string not_running = "zonesrv.exe may not be running:\n";

// One request as the daemon's administrators see it.
struct request_row {
    const char* argument;
    const char* sem_name;
    std::string open_failure;
    std::string post_failure;
};

const request_row request_rows[] = {
    {"-HUP", "\\SEM32\\NSONHUP", "Could not open NSONHUP semaphor:\n",
     "Could not post to NSONHUP semaphor:\n" + not_running},
    {"-INT", "\\SEM32\\NSDUMP", "Could not open NSDUMP semaphor:\n" + not_running,
     "Could not post to NSDUMP semaphor:\n" + not_running},
    {"-IOT", "\\SEM32\\NSSTAT", "Could not open NSSTAT semaphor:\n" + not_running,
     "Could not post to NSSTAT semaphor:\n"},
    {"-USR1", "\\SEM32\\NSUSR1", "Could not open NSUSR1 semaphor:\n" + not_running,
     "Could not post to NSUSR1 semaphor:\n"},
    {"-USR2", "\\SEM32\\NSUSR2", "Could not open NSUSR2 semaphor:\n" + not_running,
     "Could not post to NSUSR2 semaphor:\n"},
};

const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};

std::string helper_line(const request_row& row)
{
    return std::string("post ") + row.argument + " " + row.sem_name + " count=1";
}

struct run_result {
    int status = -1; // exit status, or 128 plus the signal that ended it
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(got));
    return text;
}

std::vector<char*> argv_of(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts `args` (found on PATH) with its standard output on `out_pipe` and its
// errors on `err_pipe` (-1: inherited). Gives the process id, or -1.
pid_t spawn_with_pipes(const std::vector<std::string>& args, const int out_pipe[2], const int err_pipe[2])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
    if (err_pipe != nullptr) {
        posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = argv_of(args);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `args` to its end and gives what it wrote and its status. The outputs
// are small, so the pipes hold them until the process has ended.
run_result run(const std::vector<std::string>& args)
{
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    const pid_t pid = spawn_with_pipes(args, out_pipe, err_pipe);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0)
        result.status = wait_status(pid);
    result.out = read_all(out_pipe[0]);
    result.err = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}

run_result srvpoke(std::vector<std::string> args, const std::vector<std::string>& wrapper = {})
{
    std::vector<std::string> full = wrapper;
    full.push_back(SRVPOKE_PATH);
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
}

// A running semwatch and the lines it has written so far.
struct helper_process {
    pid_t pid = -1;
    int out_fd = -1;
    std::string pending;
};

// Starts semwatch with `args`; its errors go to the test's log.
helper_process start_helper(const std::vector<std::string>& args)
{
    helper_process helper;
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return helper;
    std::vector<std::string> full = {SEMWATCH_PATH};
    full.insert(full.end(), args.begin(), args.end());
    helper.pid = spawn_with_pipes(full, out_pipe, nullptr);
    close(out_pipe[1]);
    helper.out_fd = out_pipe[0];
    return helper;
}

// The helper's next line without its line end, or "(timeout)" when none
// comes within `timeout_ms`, or "(end)" when the helper closed its output.
std::string next_line(helper_process& helper, int timeout_ms = 10000)
{
    for (;;) {
        const size_t end = helper.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = helper.pending.substr(0, end);
            helper.pending.erase(0, end + 1);
            return line;
        }
        pollfd ready{helper.out_fd, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0)
            return "(timeout)";
        char buffer[512];
        const ssize_t got = read(helper.out_fd, buffer, sizeof buffer);
        if (got <= 0)
            return "(end)";
        helper.pending.append(buffer, size_t(got));
    }
}

// Ends the helper (if it still runs) and gives its exit status.
int stop_helper(helper_process& helper)
{
    int status = -1;
    if (helper.pid > 0) {
        kill(helper.pid, SIGTERM);
        status = wait_status(helper.pid);
        helper.pid = -1;
    }
    if (helper.out_fd >= 0) {
        close(helper.out_fd);
        helper.out_fd = -1;
    }
    return status;
}

// The file that holds the semaphore \SEM32\<name> under the test's prefix.
std::string semaphore_path(const std::string& name)
{
    const char* prefix = getenv(EVSEM_PREFIX_VARIABLE);
    return std::string("/dev/shm/sem.") + (prefix != nullptr ? prefix : "") + "SEM32." + name;
}

// Removes whatever a test put at `path` (a directory too).
void remove_planted(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        rmdir(path.c_str());
}

// Each test gets semaphore names of its own, and leaves none behind.
class SrvpokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        const std::string prefix =
            "srvpoke-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + "-";
        setenv(EVSEM_PREFIX_VARIABLE, prefix.c_str(), 1);
    }
    void TearDown() override
    {
        stop_helper(helper);
        for (const request_row& row : request_rows)
            event_sem_remove(row.sem_name);
        unsetenv(EVSEM_PREFIX_VARIABLE);
    }
    // Starts the helper with a lifetime that ends it should the test not.
    void start_watching(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-t", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        helper = start_helper(args);
        ASSERT_GT(helper.pid, 0);
        ASSERT_EQ(next_line(helper), "ready");
    }
    helper_process helper;
};

struct usage_case {
    std::vector<std::string> args;
    int status;
};

TEST_F(SrvpokeTest, WrongArgumentsGiveTheUsageText)
{
    const usage_case cases[] = {
        {{}, 1},           {{"-HUP", "-INT"}, 1}, {{"hup"}, 0}, {{"-hup"}, 0}, {{"-HUPX"}, 0},
        {{"HUP"}, 0},      {{"-USR"}, 0},         {{""}, 0},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result result = srvpoke(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, usage_text);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(SrvpokeTest, WithoutTheDaemonEachRequestWritesItsOpenFailure)
{
    for (const request_row& row : request_rows) {
        SCOPED_TRACE(row.argument);
        const run_result result = srvpoke({row.argument});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.open_failure);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(SrvpokeTest, AFileTooSmallForASemaphoreIsNoSemaphore)
{
    // Any user may leave such a file where the system keeps semaphores
    // (Linux: "sem." plus the name in /dev/shm); it must not crash srvpoke.
    const std::string path = std::string("/dev/shm/sem.") + getenv(EVSEM_PREFIX_VARIABLE) + "SEM32.NSONHUP";
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd < 0)
        GTEST_SKIP() << "cannot make " << path << ": " << strerror(errno);
    close(fd);
    const run_result result = srvpoke({"-HUP"});
    unlink(path.c_str());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, request_rows[0].open_failure);
}

TEST_F(SrvpokeTest, EachRequestReachesTheHelperAndTheSemaphoresGoWithIt)
{
    ASSERT_NO_FATAL_FAILURE(start_watching());
    // One at a time: after the helper's line the semaphore is reset again.
    for (int round = 0; round < 2; ++round) {
        for (const request_row& row : request_rows) {
            SCOPED_TRACE(row.argument);
            const run_result result = srvpoke({row.argument});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(next_line(helper), helper_line(row));
        }
    }
    EXPECT_EQ(stop_helper(helper), 0);
    const run_result after = srvpoke({"-USR2"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, request_rows[4].open_failure);
}

TEST_F(SrvpokeTest, SecondPostBeforeTheHelperTakesTheFirstFails)
{
    ASSERT_NO_FATAL_FAILURE(start_watching({"-H"}));
    for (const request_row& row : request_rows) {
        SCOPED_TRACE(row.argument);
        const run_result first = srvpoke({row.argument});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.err, "");
        const run_result second = srvpoke({row.argument});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, row.post_failure);
        EXPECT_EQ(second.out, "");
    }
    // Let the helper take them: each first post arrives once.
    ASSERT_EQ(kill(helper.pid, SIGUSR1), 0);
    std::set<std::string> expected;
    std::set<std::string> reported;
    for (const request_row& row : request_rows) {
        expected.insert(helper_line(row));
        reported.insert(next_line(helper));
    }
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(next_line(helper, 300), "(timeout)");
}

// Whether this test may run srvpoke as nobody; when not, says why.
std::string cannot_drop_privileges()
{
    if (geteuid() != 0)
        return "not root: cannot drop privileges to nobody to run srvpoke";
    const run_result probe = srvpoke({}, as_nobody);
    if (probe.status != 1 || probe.err != usage_text)
        return "setpriv cannot run srvpoke as nobody here (status " + std::to_string(probe.status) + ")";
    return "";
}

TEST_F(SrvpokeTest, AnotherUserCannotPostTheHelpersSemaphores)
{
    const std::string reason = cannot_drop_privileges();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_NO_FATAL_FAILURE(start_watching());
    const run_result refused = srvpoke({"-USR1"}, as_nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, request_rows[3].open_failure);
    EXPECT_EQ(refused.out, "");
    // The semaphore is there and root may post it; only that post arrives.
    EXPECT_EQ(srvpoke({"-USR1"}).status, 0);
    EXPECT_EQ(next_line(helper), helper_line(request_rows[3]));
    EXPECT_EQ(next_line(helper, 300), "(timeout)");
}

TEST_F(SrvpokeTest, CreatedModeIsExactWhateverTheMask)
{
    // Under this mask a mode that went through it would lose its group bit.
    const mode_t saved_mask = umask(077);
    event_sem_handle handle = 0;
    const uint32_t created = event_sem_create("\\SEM32\\NSUSR1", 0640, &handle);
    umask(saved_mask);
    ASSERT_EQ(created, EVSEM_OK);
    struct stat status {};
    ASSERT_EQ(stat(semaphore_path("NSUSR1").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const run_result posted = srvpoke({"-USR1"});
    EXPECT_EQ(posted.status, 0);
    EXPECT_EQ(posted.err, "");
    EXPECT_EQ(event_sem_wait(handle, 0), EVSEM_OK);
    event_sem_close(handle);
}

// What a local user can leave under a semaphore's name before the daemon
// takes it (the directory is writable by everyone). srvpoke must refuse each
// with the open-failure lines: never block, never die of a signal, never post.
struct planted_object {
    const char* label;
    // Makes the object at `path`; gives "" or why it could not.
    std::string (*make)(const std::string& path, const std::string& good_semaphore);
};

std::string make_fifo(const std::string& path, const std::string&)
{
    return mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0 ? "" : strerror(errno);
}

// Exactly a semaphore's size, its bytes a crafted futex word and flags.
std::string make_crafted_file(const std::string& path, const std::string&)
{
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd < 0)
        return strerror(errno);
    std::array<unsigned char, sizeof(sem_t)> bytes;
    bytes.fill(0xa5);
    const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    fchmod(fd, 0666);
    close(fd);
    return written ? "" : "short write";
}

std::string make_symlink(const std::string& path, const std::string& good_semaphore)
{
    return symlink(good_semaphore.c_str(), path.c_str()) == 0 ? "" : strerror(errno);
}

std::string make_directory(const std::string& path, const std::string&)
{
    return mkdir(path.c_str(), 0777) == 0 ? "" : strerror(errno);
}

// A well-formed semaphore that anyone may write: the caller's own (the
// test's user) but mode 0666.
std::string make_open_semaphore(const std::string& path, const std::string&)
{
    const std::string name = path.substr(path.rfind('.') + 1);
    event_sem_handle handle = 0;
    if (event_sem_create(("\\SEM32\\" + name).c_str(), 0666, &handle) != EVSEM_OK)
        return "cannot create it";
    event_sem_close(handle);
    return "";
}

// A well-formed semaphore, mode 0666, of another user (nobody).
std::string make_others_semaphore(const std::string& path, const std::string& good)
{
    if (geteuid() != 0)
        return "not root: cannot give a file to another user";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        return "no user nobody";
    const std::string made = make_open_semaphore(path, good);
    if (!made.empty())
        return made;
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0)
        return strerror(errno);
    const bool given = fchown(fd, nobody->pw_uid, nobody->pw_gid) == 0;
    close(fd);
    return given ? "" : "fchown failed";
}

// A file too small to hold a semaphore.
std::string make_short_file(const std::string& path, const std::string&)
{
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return strerror(errno);
    close(fd);
    return "";
}

const planted_object planted_objects[] = {
    {"FIFO", make_fifo},
    {"crafted file of a semaphore's size, mode 0666", make_crafted_file},
    {"symbolic link to a good semaphore", make_symlink},
    {"directory", make_directory},
    {"semaphore of the caller, mode 0666", make_open_semaphore},
    {"semaphore of another user, mode 0666", make_others_semaphore},
    {"empty file", make_short_file},
};

TEST_F(SrvpokeTest, WhatALocalUserPlantsUnderANameIsRefused)
{
    // The link's target: a semaphore srvpoke would post if it followed it.
    event_sem_handle target = 0;
    ASSERT_EQ(event_sem_create("\\SEM32\\LINKTARGET", 0600, &target), EVSEM_OK);
    const std::string target_path = semaphore_path("LINKTARGET");
    // Each run is bounded: a hang shows as the status of SIGKILL.
    const std::vector<std::string> time_limit = {"timeout", "-s", "KILL", "10"};
    std::vector<std::string> skipped;
    for (const planted_object& object : planted_objects) {
        for (const request_row& row : request_rows) {
            SCOPED_TRACE(std::string(object.label) + ", " + row.argument);
            const std::string name = std::string(row.sem_name).substr(7);
            const std::string path = semaphore_path(name);
            const std::string why_not = object.make(path, target_path);
            if (!why_not.empty()) {
                skipped.push_back(std::string(object.label) + ": " + why_not);
                remove_planted(path);
                continue;
            }
            const run_result result = srvpoke({row.argument}, time_limit);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, row.open_failure);
            EXPECT_EQ(result.out, "");
            remove_planted(path);
        }
    }
    EXPECT_EQ(event_sem_wait(target, 0), EVSEM_TIMEOUT) << "the link's target was posted";
    event_sem_close(target);
    event_sem_remove("\\SEM32\\LINKTARGET");
    if (!skipped.empty())
        GTEST_SKIP() << "not tried: " << skipped.front() << " (" << skipped.size() << " runs)";
}

// semwatch, taking the names as the daemon does, says what holds one
// already and whose it is, and gives up.
TEST_F(SrvpokeTest, SemwatchNamesWhatTakesAName)
{
    const std::string path = semaphore_path("NSSTAT");
    ASSERT_EQ(make_fifo(path, ""), "");
    const run_result result = run({SEMWATCH_PATH, "-t", "5"});
    remove_planted(path);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const passwd* me = getpwuid(geteuid());
    const std::string expected = "semwatch: cannot create \\SEM32\\NSSTAT: the name is taken by " + path +
                                 ", a FIFO of user " + std::to_string(geteuid()) + " (" +
                                 (me != nullptr ? me->pw_name : "?") +
                                 "), mode 0666, 0 bytes; srvpoke refuses it (not a regular file)\n";
    EXPECT_EQ(result.err, expected);
    // It left none of the names it had taken before it met this one.
    for (const char* name : {"NSONHUP", "NSDUMP"})
        EXPECT_NE(access(semaphore_path(name).c_str(), F_OK), 0) << name;
}

} // namespace
