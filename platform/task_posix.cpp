// A task of ours in a forked child, as a started program would run: no
// program is loaded (whose start-up would cost several milliseconds), and
// what the task waits on holds only that child, which one timer ends.
#include "platform/task_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The reason a child writes is at most this long.
constexpr size_t REASON_MAX = 4096;

// What the child writes when the whole task's time is up, made before
// the timer is set, so that its handler only writes.
const char* deadline_reason = "";
size_t deadline_reason_size = 0;

void write_fully(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        size -= size_t(n);
    }
}

extern "C" void deadline_passed(int)
{
    write_fully(STDOUT_FILENO, deadline_reason, deadline_reason_size);
    ::_exit(1);
}

// Descriptors from 3 up closed: the child holds none of the loop's
// sockets, pipes or files, so that a daemon started again can bind its
// ports while the child still waits.
void close_inherited_descriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < std::min(most, 65536L); ++fd)
        ::close(int(fd));
}

// The child: signals as a started program has them (none blocked, so that
// the loop's SIGTERM ends it), its output on the pipe, one timer for the
// whole task, the task, the reason, the status.
[[noreturn]] void task_child(int output_fd, proc_task task, const std::vector<std::string>& args, int timeout_ms)
{
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_DFL);
    // A peer that went away fails the send; it does not end the child unsaid.
    ::signal(SIGPIPE, SIG_IGN);
    if (output_fd != STDOUT_FILENO)
        ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    close_inherited_descriptors();

    static const std::string timed_out = std::string(std::strerror(ETIMEDOUT)) + "\n";
    deadline_reason = timed_out.data();
    deadline_reason_size = timed_out.size();
    struct sigaction on_deadline{};
    on_deadline.sa_handler = deadline_passed;
    sigemptyset(&on_deadline.sa_mask);
    ::sigaction(SIGALRM, &on_deadline, nullptr);
    const int whole_ms = std::max(timeout_ms, 1);
    itimerval deadline{};
    deadline.it_value.tv_sec = whole_ms / 1000;
    deadline.it_value.tv_usec = (whole_ms % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &deadline, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    std::string error;
    const bool done = task(args, timeout_ms, &error);
    // One reason only: the timer may not add its own now.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
    if (!done) {
        error.resize(std::min(error.size(), REASON_MAX));
        error.push_back('\n');
        write_fully(STDOUT_FILENO, error.data(), error.size());
    }
    ::_exit(done ? 0 : 1);
}

}  // namespace

proc_child posix_start_task(proc_task task, const std::vector<std::string>& args, int timeout_ms)
{
    proc_child child{-1, -1, 0, -1};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        task_child(fds[1], task, args, timeout_ms);
    const int fork_error = errno;
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        child.error = fork_error;
        return child;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    child.pid = int(pid);
    child.output_fd = fds[0];
    return child;
}
