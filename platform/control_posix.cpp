// Asking a name server over its control socket to load a zone again: the
// same request its own control tool sends, without starting that tool
// (whose start-up costs several milliseconds, most of a reload's delay).
// The request runs in a forked child, so that a server that never answers,
// or answers a byte at a time, holds only that child, which one timer ends.
#include "platform/control_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libknot/control/control.h>
#include <libknot/errcode.h>
}

namespace {

int64_t monotonic_now_ms() { return proc_posix_services().monotonic_ms(); }

// A libknot result as text. Its own table would link its database and
// DNSSEC code in; the failures of a control exchange are system errors,
// a time-out or a connection closed early.
std::string knot_result_text(int ret)
{
    if (ret < 0 && ret > KNOT_ERRNO_ERROR)
        return std::strerror(-ret);
    if (ret == KNOT_ETIMEOUT)
        return std::strerror(ETIMEDOUT);
    if (ret == KNOT_ECONN)
        return "the connection ended";
    return "control error " + std::to_string(ret);
}

// Knot's control protocol, through libknot: one zone-reload request in a
// block, then its answer block, which holds an error text when the server
// refused.
bool knot_reload(const std::string& socket_path, const std::string& zone, int timeout_ms, std::string* error)
{
    knot_ctl_t* ctl = knot_ctl_alloc();
    if (ctl == nullptr) {
        *error = "out of memory";
        return false;
    }
    knot_ctl_set_timeout(ctl, timeout_ms);
    const std::string zone_name = zone == "." ? zone : zone + ".";  // the root is "." already
    int ret = knot_ctl_connect(ctl, socket_path.c_str());
    if (ret == KNOT_EOK) {
        knot_ctl_data_t request{};
        request[KNOT_CTL_IDX_CMD] = "zone-reload";
        request[KNOT_CTL_IDX_ZONE] = zone_name.c_str();
        ret = knot_ctl_send(ctl, KNOT_CTL_TYPE_DATA, &request);
        if (ret == KNOT_EOK)
            ret = knot_ctl_send(ctl, KNOT_CTL_TYPE_BLOCK, nullptr);
    }
    std::string refused;
    while (ret == KNOT_EOK) {
        knot_ctl_type_t type = KNOT_CTL_TYPE_END;
        knot_ctl_data_t answer{};
        ret = knot_ctl_receive(ctl, &type, &answer);
        if (ret != KNOT_EOK || type == KNOT_CTL_TYPE_BLOCK || type == KNOT_CTL_TYPE_END)
            break;
        if (answer[KNOT_CTL_IDX_ERROR] != nullptr && refused.empty())
            refused = answer[KNOT_CTL_IDX_ERROR];
    }
    if (ret == KNOT_EOK)
        (void)knot_ctl_send(ctl, KNOT_CTL_TYPE_END, nullptr);
    knot_ctl_close(ctl);
    knot_ctl_free(ctl);
    if (ret != KNOT_EOK) {
        *error = knot_result_text(ret);
        return false;
    }
    if (!refused.empty()) {
        *error = refused;
        return false;
    }
    return true;
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool wait_for(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - monotonic_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready > 0)
            return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

// Closes the descriptor on every way out.
struct socket_holder {
    int fd;
    ~socket_holder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// NSD's control protocol on a local socket (where it uses no TLS): the
// version word and the command on one line; the answer is "ok" or an error
// line, and the server closes the connection after it.
bool nsd_reload(const std::string& socket_path, const std::string& zone, int timeout_ms, std::string* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        *error = "the socket path is too long";
        return false;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int64_t deadline_ms = monotonic_now_ms() + timeout_ms;
    const socket_holder sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0 || ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    const std::string request = "NSDCT1 reload " + zone + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_for(sock.fd, POLLOUT, deadline_ms)) {
            *error = std::strerror(errno);
            return false;
        }
        const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            *error = std::strerror(errno);
            return false;
        }
        if (n > 0)
            sent += size_t(n);
    }
    // The answer is a line or two; more than that is not waited for.
    std::string answer;
    char buf[512];
    while (answer.size() < 4096) {
        if (!wait_for(sock.fd, POLLIN, deadline_ms)) {
            *error = std::strerror(errno);
            return false;
        }
        const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            *error = std::strerror(errno);
            return false;
        }
        answer.append(buf, size_t(n));
    }
    const std::string first_line = answer.substr(0, answer.find('\n'));
    if (first_line == "ok")
        return true;
    *error = first_line.empty() ? std::string("no answer") : first_line;
    return false;
}

// The reason a child writes is at most this long: NSD's answer is read up
// to 4 KiB.
constexpr size_t REASON_MAX = 4096;

// What the child writes when the whole request's time is up, made before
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
// whole request, the request, the reason, the status.
[[noreturn]] void control_child(int output_fd, proc_control_kind kind, const std::string& socket_path,
                                const std::string& zone, int timeout_ms)
{
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_DFL);
    // A server that went away fails the send; it does not end the child unsaid.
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
    const bool taken = posix_control_reload(kind, socket_path, zone, timeout_ms, &error);
    // One reason only: the timer may not add its own now.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
    if (!taken) {
        error.resize(std::min(error.size(), REASON_MAX));
        error.push_back('\n');
        write_fully(STDOUT_FILENO, error.data(), error.size());
    }
    ::_exit(taken ? 0 : 1);
}

}  // namespace

bool posix_control_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone,
                          int timeout_ms, std::string* error)
{
    return kind == proc_control_kind::knot ? knot_reload(socket_path, zone, timeout_ms, error)
                                           : nsd_reload(socket_path, zone, timeout_ms, error);
}

proc_child posix_start_control_reload(proc_control_kind kind, const std::string& socket_path,
                                      const std::string& zone, int timeout_ms)
{
    proc_child child{-1, -1, 0, -1};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        control_child(fds[1], kind, socket_path, zone, timeout_ms);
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
