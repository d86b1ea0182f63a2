// Checks of the POSIX platform layer that the agent relies on: the resolver
// option word, socket error numbers and calls, temporary names and exclusive
// creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_platform.hpp"
#include "platform/file_trust.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/sem_os.hpp"

namespace {

constexpr uint32_t CLEARED = RESOPT_RECURSE | RESOPT_DEFNAMES | RESOPT_DNSRCH;

// The table holds nothing but function pointers; a member the POSIX table
// leaves out would be null, and the first call through it would crash.
TEST(PlatformTable, EveryPosixEntryIsFilled)
{
    using entry = void (*)();
    static_assert(sizeof(os_services) % sizeof(entry) == 0);
    entry entries[sizeof(os_services) / sizeof(entry)];
    std::memcpy(entries, &os_posix_services(), sizeof entries);
    for (size_t i = 0; i < std::size(entries); ++i)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// The shared fake's scope puts back both whole tables, the entries a test
// set by hand as well as those it installed, and starts with an empty fake.
TEST(FakePlatformScope, PutsBothTablesBackWholeAndStartsAfresh)
{
    const os_services os_before = os;
    const sem_services sem_before = sem_os;
    {
        fake_platform_scope scope(FAKE_CLOCK | FAKE_ENVIRONMENT);
        fake.clock.seconds = 77;
        fake_setenv("ZP_FAKE_ONLY", "yes");
        os.rename = [](const char*, const char*) { return -1; };
        sem_os.effective_user = [] { return 0u; };
        os_timeval now{};
        EXPECT_EQ(os.gettimeofday(&now), 0);
        EXPECT_EQ(now.sec, 77);
        EXPECT_STREQ(os.getenv("ZP_FAKE_ONLY"), "yes");
        EXPECT_STREQ(sem_os.getenv("ZP_FAKE_ONLY"), "yes");
        EXPECT_EQ(os.getenv("PATH"), nullptr);
    }
    EXPECT_EQ(std::memcmp(&os, &os_before, sizeof os), 0);
    EXPECT_EQ(std::memcmp(&sem_os, &sem_before, sizeof sem_os), 0);
    fake_platform_scope again(0);
    EXPECT_EQ(fake.clock.seconds, 1000);
    EXPECT_TRUE(fake.environment.values.empty());
}

// The RD bit of an SOA query built now; -1 when no query could be built.
int query_rd_bit()
{
    unsigned char buf[512];
    const int len = os.res_mkquery(0, "example.com", 1, 6, nullptr, 0, nullptr, buf, sizeof buf);
    if (len < 12)
        return -1;
    return buf[2] & 0x01;
}

// In a fresh process (re-executed, so the resolver has not been touched
// yet), clearing the options before any query must hold for the query built
// after: glibc would otherwise reset them when it sets up its state.
TEST(PlatformResolverDeathTest, QueryAfterClearingAtStartHasNoRecursion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint32_t before = os.res_options();
            os.set_res_options(before & ~CLEARED);
            const bool kept = os.res_options() == (before & ~CLEARED);
            std::exit(kept && query_rd_bit() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PlatformResolver, RecursionBitFollowsTheOptionWord)
{
    const uint32_t saved = os.res_options();
    os.set_res_options(saved | RESOPT_RECURSE);
    EXPECT_EQ(query_rd_bit(), 1);
    os.set_res_options(saved & ~CLEARED);
    EXPECT_EQ(query_rd_bit(), 0);
    EXPECT_EQ(os.res_options() & CLEARED, 0u);
    os.set_res_options(saved);
}

TEST(PlatformSockets, ErrnoIsOffsetByTenThousand)
{
    const struct {
        int err;
        int expected;
    } cases[] = {{EINTR, 10004}, {ECONNREFUSED, 10000 + ECONNREFUSED}, {EBADF, 10000 + EBADF}};
    for (const auto& c : cases) {
        errno = c.err;
        EXPECT_EQ(os.sock_errno(), c.expected) << std::strerror(c.err);
    }
    EXPECT_EQ(SOCK_EINTR, 10004);
    // A real failed call reports through the same word.
    char byte;
    EXPECT_LT(os.recv(-1, &byte, 1, 0), 0);
    EXPECT_EQ(os.sock_errno(), 10000 + EBADF);
}

// The calls the read-ahead uses, on a real connected pair: a receive that
// may not wait, the wait for data and the low-water mark.
TEST(PlatformSockets, ReceiveWithoutWaitingAndTheWaitForData)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buf[8];
    EXPECT_EQ(os.recv(pair[0], buf, sizeof buf, OS_MSG_DONTWAIT), -1);
    EXPECT_EQ(os.sock_errno(), SOCK_EWOULDBLOCK);
    EXPECT_EQ(os.wait_readable(pair[0], 0), 0);
    EXPECT_EQ(os.set_socket_option(pair[0], OS_SO_RCVLOWAT, 1), 0);
    EXPECT_EQ(os.set_socket_option(pair[0], 9999, 1), -1);
    ASSERT_EQ(::write(pair[1], "abc", 3), 3);
    EXPECT_EQ(os.wait_readable(pair[0], -1), 1);
    EXPECT_EQ(os.recv(pair[0], buf, sizeof buf, OS_MSG_DONTWAIT), 3);
    ::close(pair[1]);
    EXPECT_EQ(os.wait_readable(pair[0], 1000), 1);  // the peer's close ends a wait too
    EXPECT_EQ(os.recv(pair[0], buf, sizeof buf, OS_MSG_DONTWAIT), 0);
    ::close(pair[0]);
}

// The immediate-ACK switch on a real TCP socket: set, it reads back as on.
TEST(PlatformSockets, ImmediateAcknowledgementsOnATcpSocket)
{
    const int sock = os.socket(OS_AF_INET, OS_SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(os.set_socket_option(sock, OS_TCP_QUICKACK, 1), 0);
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &value, &length), 0);
    EXPECT_EQ(value, 1);
    os.soclose(sock);
}

// A UDP socket zonepulld listens on has room for a primary's burst of
// NOTIFYs: 8 MiB asked for, which root gets whatever net.core.rmem_max
// says and any other user up to it (the kernel reports twice what it
// grants, for its own bookkeeping).
TEST(PlatformSockets, AListeningDatagramSocketHasRoomForABurst)
{
    proc_address loopback{};
    ASSERT_TRUE(proc_posix_services().parse_address("127.0.0.1", &loopback));
    const int fd = proc_posix_services().listen(loopback, proc_socket_kind::datagram);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int granted = 0;
    socklen_t length = sizeof granted;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    long most = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> most;
    const long asked = 8L << 20;
    EXPECT_GE(granted, 2 * (::geteuid() == 0 ? asked : std::min(asked, most)));
    proc_posix_services().close(fd);
}

// In a child whose descriptors `closed` are shut: after the call, 0 to 2
// are all open, the shut ones on /dev/null and the others untouched.
// Gives the child's exit status: 0 when all held.
int std_descriptors_child(std::initializer_list<int> closed)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct stat before1{};
        ::fstat(1, &before1);
        const int lowest_free = ::dup(2);  // 0 to 2 are open here
        ::close(lowest_free);
        for (int fd : closed)
            ::close(fd);
        if (os.open_missing_std_descriptors() != 0)
            ::_exit(1);
        struct stat null_device{};
        ::stat("/dev/null", &null_device);
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st{};
            if (::fstat(fd, &st) != 0)
                ::_exit(10 + fd);
            const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            if (was_closed && st.st_rdev != null_device.st_rdev)
                ::_exit(20 + fd);
            if (fd == 1 && !was_closed && (st.st_ino != before1.st_ino || st.st_dev != before1.st_dev))
                ::_exit(30);
        }
        // Nothing else was left open.
        ::_exit(::dup(0) == lowest_free ? 0 : 40);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformStart, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    EXPECT_EQ(std_descriptors_child({}), 0);
    EXPECT_EQ(std_descriptors_child({2}), 0);
    EXPECT_EQ(std_descriptors_child({0, 2}), 0);
    EXPECT_EQ(std_descriptors_child({0, 1, 2}), 0);
}

class PlatformFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zp_platform_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* tmp = std::getenv("TMP");
        had_tmp = tmp != nullptr;
        if (had_tmp)
            old_tmp = tmp;
    }
    void TearDown() override
    {
        if (had_tmp)
            ::setenv("TMP", old_tmp.c_str(), 1);
        else
            ::unsetenv("TMP");
        std::filesystem::remove_all(dir);
    }

    // The name tempnam gives, freed; "(null)" when it gives none.
    static std::string temp_name(const char* dir_arg, const char* prefix = "NSXX")
    {
        char* name = os.tempnam(dir_arg, prefix);
        if (name == nullptr)
            return "(null)";
        std::string copy = name;
        std::free(name);
        return copy;
    }

    std::string dir;
    bool had_tmp = false;
    std::string old_tmp;
};

// What the system says of a file's owner and mode, for the rules that
// judge them above the platform; a missing file says why.
TEST_F(PlatformFiles, FileOwnerGivesOwnerModeAndEffectiveUser)
{
    const std::string sub = dir + "/d";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    for (const unsigned mode : {0700u, 0755u, 01777u, 0702u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(sub.c_str(), mode), 0);
        os_file_owner found{};
        ASSERT_TRUE(os.file_owner(sub.c_str(), &found));
        EXPECT_EQ(found.mode & 07777, mode);
        EXPECT_EQ(found.owner, uint32_t(::geteuid()));
        EXPECT_EQ(found.effective_user, uint32_t(::geteuid()));
    }
    os_file_owner root_dir{};
    ASSERT_TRUE(os.file_owner("/", &root_dir));
    EXPECT_EQ(root_dir.owner, 0u);
    os_file_owner missing{};
    EXPECT_FALSE(os.file_owner((dir + "/missing").c_str(), &missing));
    EXPECT_EQ(errno, ENOENT);
}

// The one rule for files that steer the programs, for each owner and mode.
TEST(FileTrust, RootOrTheEffectiveUserAndNoOneElseWriting)
{
    const struct {
        uint32_t owner;
        uint32_t mode;
        bool sticky_suffices;
        file_trust verdict;
    } cases[] = {
        {0, 0644, false, file_trust::trusted},
        {1000, 0600, false, file_trust::trusted},  // the effective user's
        {1001, 0600, false, file_trust::foreign_owner},
        {1001, 01777, true, file_trust::foreign_owner},
        {0, 0664, false, file_trust::writable_by_others},
        {0, 0646, false, file_trust::writable_by_others},
        {1000, 0620, false, file_trust::writable_by_others},
        {0, 01777, true, file_trust::trusted},  // /tmp, for a temporary file
        {0, 01777, false, file_trust::writable_by_others},
        {0, 0777, true, file_trust::writable_by_others},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.owner << " " << std::oct << c.mode << " " << c.sticky_suffices);
        EXPECT_EQ(judge_file_trust(c.owner, c.mode, 1000, c.sticky_suffices), c.verdict);
    }
}

// A regular file read whoever may read it; a named pipe in its place is
// refused at once rather than waited on.
TEST_F(PlatformFiles, ReadRegularFileNeverWaitsOnAPipe)
{
    const std::string file = dir + "/f", fifo = dir + "/p";
    std::ofstream(file) << "abc";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    char buf[4];
    size_t length = 9;
    EXPECT_EQ(os.read_regular_file(file.c_str(), buf, sizeof buf, &length), os_private_file::ok);
    EXPECT_EQ(std::string(buf, length), "abc");
    EXPECT_EQ(os.read_regular_file(file.c_str(), buf, 2, &length), os_private_file::too_large);
    EXPECT_EQ(os.read_regular_file(fifo.c_str(), buf, sizeof buf, &length), os_private_file::not_regular);
    EXPECT_EQ(os.read_regular_file(dir.c_str(), buf, sizeof buf, &length), os_private_file::not_regular);
    EXPECT_EQ(os.read_regular_file((dir + "/none").c_str(), buf, sizeof buf, &length), os_private_file::cannot_open);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFiles, TempnamPicksTheDirectoryInOrder)
{
    const std::string tmp_dir = dir + "/tmpdir";
    const std::string fallback = dir + "/fallback";
    fake_platform_scope scope(FAKE_FILES);
    const struct {
        const char* label;
        bool tmp_set;
        std::string tmp;
        std::string exist[3];
        std::string expected_start;
    } cases[] = {
        {"TMP exists", true, tmp_dir, {tmp_dir, fallback, "\\"}, tmp_dir + "/NSXX"},
        {"TMP missing", true, dir + "/none", {fallback, "\\", ""}, fallback + "/NSXX"},
        {"TMP empty", true, "", {fallback, "", ""}, fallback + "/NSXX"},
        {"TMP unset", false, "", {fallback, "", ""}, fallback + "/NSXX"},
        {"root next", false, "", {"\\", "", ""}, "\\NSXX"},
        {"current directory last", false, "", {"", "", ""}, "./NSXX"},
        {"TMP ending in slash", true, tmp_dir + "/", {tmp_dir + "/", "", ""}, tmp_dir + "/NSXX"},
        {"TMP ending in backslash", true, "d:\\tmp\\", {"d:\\tmp\\", "", ""}, "d:\\tmp\\NSXX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.tmp_set)
            ::setenv("TMP", c.tmp.c_str(), 1);
        else
            ::unsetenv("TMP");
        fake.files.directories.emplace();  // only these directories exist
        for (const std::string& d : c.exist)
            if (!d.empty())
                fake.files.directories->push_back(d);
        const std::string name = temp_name(fallback.c_str());
        ASSERT_GT(name.size(), c.expected_start.size()) << name;  // characters follow the prefix
        EXPECT_EQ(name.substr(0, c.expected_start.size()), c.expected_start) << name;
        EXPECT_EQ(name.find('/', c.expected_start.size()), std::string::npos) << name;
    }
}

TEST_F(PlatformFiles, TempnamSkipsNamesThatExistAndGivesUpInTheEnd)
{
    ::setenv("TMP", dir.c_str(), 1);
    // Real files: many names drawn, none names a file already there.
    for (int i = 0; i < 20; ++i) {
        const std::string name = temp_name(nullptr);
        ASSERT_EQ(name.rfind(dir + "/NSXX", 0), 0u) << name;
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
        std::ofstream(name) << "x";  // so later names must differ
    }
    fake_platform_scope scope(FAKE_FILES);
    fake.files.scripted_exists = true;
    fake.files.taken_marker = "taken";
    fake.files.exists_calls = 0;
    fake.files.taken_first = 3;
    EXPECT_NE(temp_name(nullptr), "(null)");
    EXPECT_EQ(fake.files.exists_calls, 4);  // three taken names, then a free one
    fake.files.exists_calls = 0;
    EXPECT_EQ(temp_name(nullptr, "taken"), "(null)");
    EXPECT_GT(fake.files.exists_calls, 1);
}

TEST_F(PlatformFiles, CreateFileIsExclusiveOwnerOnlyAndNeverFollowsALink)
{
    const std::string path = dir + "/NSXXnew";
    const unsigned old_mask = os.umask(022);
    const int fd = os.create_file(path.c_str(), 0600);
    os.umask(old_mask);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::write(fd, "zone", 4), 4);
    ::close(fd);

    errno = 0;
    EXPECT_EQ(os.create_file(path.c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);  // not truncated

    const std::string target = dir + "/target", link = dir + "/NSXXlink";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(os.create_file(link.c_str(), 0600), -1);
    EXPECT_FALSE(std::filesystem::exists(target));  // nothing made through the link
}

TEST_F(PlatformFiles, RenameReplacesInOneStepAndSyncsSucceed)
{
    const std::string from = dir + "/new", to = dir + "/zone.db";
    std::ofstream(to) << "old";
    FILE* stream = std::fopen(from.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("new", stream);
    EXPECT_EQ(os.sync_stream(stream), 0);
    std::fclose(stream);
    EXPECT_EQ(std::filesystem::file_size(from), 3u);  // flushed by the sync
    ASSERT_EQ(os.rename(from.c_str(), to.c_str()), 0);
    std::ifstream in(to);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_EQ(os.sync_parent_dir(to.c_str()), 0);
    EXPECT_EQ(os.sync_parent_dir((dir + "/no/such/file").c_str()), -1);
    EXPECT_LT(os.rename((dir + "/missing").c_str(), to.c_str()), 0);
}

TEST_F(PlatformFiles, OpenAppendKeepsWhatIsThere)
{
    const std::string path = dir + "/trace";
    std::ofstream(path) << "first\n";
    FILE* stream = os.open_append(path.c_str());
    ASSERT_NE(stream, nullptr);
    std::fputs("second\n", stream);
    std::fclose(stream);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "first\nsecond\n");
    errno = 0;
    EXPECT_EQ(os.open_append((dir + "/no/trace").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
