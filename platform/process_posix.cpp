// POSIX implementation of the process services table.
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Pointers into `strings` ended by a null, as exec takes them.
std::vector<char*> pointer_list(const std::vector<std::string>& strings)
{
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        list.push_back(const_cast<char*>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

sigset_t loop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

proc_child posix_spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp)
{
    proc_child child{-1, -1, 0};
    if (argv.empty()) {
        child.error = EINVAL;
        return child;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The child starts with no signal blocked or ignored, whatever the loop holds.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args = pointer_list(argv);
    std::vector<char*> env = pointer_list(envp);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (failed != 0) {
        ::close(fds[0]);
        child.error = failed;
        return child;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.output_fd = fds[0];
    return child;
}

proc_exit posix_reap()
{
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0)
        return {0, false, 0, 0};
    if (WIFEXITED(status))
        return {pid, true, WEXITSTATUS(status), 0};
    return {pid, false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void posix_terminate(int pid, bool kill_hard)
{
    if (pid > 0)
        ::kill(pid, kill_hard ? SIGKILL : SIGTERM);
}

long posix_read(int fd, char* buf, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return PROC_READ_AGAIN;
        return -1;
    }
}

void posix_close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int posix_open_signals()
{
    const sigset_t set = loop_signals();
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

unsigned posix_signals_pending(int signal_fd)
{
    unsigned bits = 0;
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        switch (int(info.ssi_signo)) {
        case SIGCHLD: bits |= PROC_SIG_CHILD; break;
        case SIGHUP: bits |= PROC_SIG_HANGUP; break;
        case SIGTERM:
        case SIGINT: bits |= PROC_SIG_TERMINATE; break;
        default: break;
        }
    }
    return bits;
}

int posix_wait(proc_watch* watches, size_t count, int timeout_ms)
{
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i)
        fds[i] = {watches[i].fd, POLLIN, 0};
    const int ready = ::poll(fds.data(), nfds_t(count), timeout_ms);
    for (size_t i = 0; i < count; ++i)
        watches[i].ready = ready > 0 && fds[i].revents != 0;
    if (ready < 0 && errno == EINTR)
        return 0;
    return ready;
}

int64_t posix_wall_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t posix_monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool posix_list_directory(const std::string& dir, std::vector<std::string>* names)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    names->clear();
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

bool posix_read_file(const std::string& path, std::string* text, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buf[8192];
    for (;;) {
        const size_t want = limit == 0 ? sizeof buf : std::min(sizeof buf, limit - text->size());
        if (want == 0)
            break;
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

proc_file_info posix_file_info(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return {false, false, 0};
    return {true, S_ISDIR(st.st_mode), int64_t(st.st_size)};
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool sync_directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool posix_write_file_atomic(const std::string& path, const std::string& text, bool durable)
{
    const std::string temp = path + ".new." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = write_all(fd, text) && (!durable || ::fsync(fd) == 0);
    written = (::close(fd) == 0) && written;
    if (written && ::rename(temp.c_str(), path.c_str()) == 0)
        return !durable || sync_directory_of(path);
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return false;
}

bool posix_make_directory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    struct stat st{};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool posix_remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

int posix_chmod(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode_t(mode)); }

std::vector<std::string> posix_environment()
{
    std::vector<std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        vars.emplace_back(*e);
    return vars;
}

const char* posix_getenv(const char* name) { return std::getenv(name); }

bool posix_notify(const std::string& socket_name, const std::string& message)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_name.empty() || socket_name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
    // An abstract name starts with a zero byte in place of the "@".
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + socket_name.size());
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    const bool sent = ::sendto(sock, message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length) ==
                      ssize_t(message.size());
    ::close(sock);
    return sent;
}

uint64_t posix_random()
{
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value))
        value = uint64_t(posix_monotonic_ms()) * 0x9e3779b97f4a7c15ull ^ uint64_t(::getpid());
    return value;
}

int posix_self_pid() { return int(::getpid()); }

constexpr proc_services POSIX_PROCESS_SERVICES{
    .spawn = posix_spawn_child,
    .reap = posix_reap,
    .terminate = posix_terminate,
    .read = posix_read,
    .close = posix_close,
    .open_signals = posix_open_signals,
    .signals_pending = posix_signals_pending,
    .wait = posix_wait,
    .wall_ms = posix_wall_ms,
    .monotonic_ms = posix_monotonic_ms,
    .list_directory = posix_list_directory,
    .read_file = posix_read_file,
    .file_info = posix_file_info,
    .write_file_atomic = posix_write_file_atomic,
    .make_directory = posix_make_directory,
    .remove_file = posix_remove_file,
    .chmod = posix_chmod,
    .environment = posix_environment,
    .getenv = posix_getenv,
    .notify = posix_notify,
    .random = posix_random,
    .self_pid = posix_self_pid,
};

}  // namespace

proc_services proc = POSIX_PROCESS_SERVICES;

const proc_services& proc_posix_services() { return POSIX_PROCESS_SERVICES; }
