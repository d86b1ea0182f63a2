// The descriptor budget: what fits under a limit, and the POSIX limit
// raised toward what is wanted, in a child process of its own.
#include "descriptors.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Descriptors, TransfersAndSlotsFitUnderTheLimit)
{
    const struct {
        const char* name;
        int64_t limit;
        size_t listening;
        size_t slots_wanted;
        uint32_t transfers_wanted;
        uint32_t transfers;
        size_t slots;
    } cases[] = {
        {"ample", 1'048'576, 2, 32, 10, 10, 32},
        {"1,200 transfers under 1,024", 1024, 2, 32, 1200, 479, 32},
        {"no listener", 1024, 0, 0, 1200, 496, 0},
        {"exactly what is needed", descriptor_budget_need(2, 32, 100), 2, 32, 100, 100, 32},
        {"one short of it", descriptor_budget_need(2, 32, 100) - 1, 2, 32, 100, 99, 32},
        {"scarce: the listener takes at most half", 40, 2, 32, 10, 2, 2},
        {"below the reserve: one transfer still", 20, 2, 32, 10, 1, 0},
    };
    for (const auto& c : cases) {
        const descriptor_budget fit = descriptor_budget_fit(c.limit, c.listening, c.slots_wanted, c.transfers_wanted);
        EXPECT_EQ(fit.max_transfers, c.transfers) << c.name;
        EXPECT_EQ(fit.listener_slots, c.slots) << c.name;
    }
}

// The soft limit rises toward what is asked, never past the hard limit and
// never down; checked in a child, whose limits the test may change.
TEST(Descriptors, PosixLimitRaisedTowardWhatIsWanted)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const rlimit start{64, 128};
        std::string said = ::setrlimit(RLIMIT_NOFILE, &start) == 0 ? "" : "setrlimit failed ";
        for (const int64_t wanted : {100, 1000, 10}) {
            const int64_t got = proc_posix_services().descriptor_limit(wanted);
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            said += std::to_string(got) + "/" + std::to_string(now.rlim_cur) + " ";
        }
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, "100/100 128/128 128/128 ");
}

}  // namespace
