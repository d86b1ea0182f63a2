// POSIX implementation of the process services table.
#include "platform/process.hpp"
#include "platform/file_trust.hpp"
#include "platform/open_regular.hpp"
#include "platform/task_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Fills the service table with functions over Linux system calls and defines the one mutable copy
// that callers go through. The event loop's path is open_signals first, which blocks the signals
// and yields a descriptor, then wait on that descriptor and others, then signals_pending and reap.
// Files are replaced by writing a temporary neighbour and renaming it. Addresses pass between
// proc_address and the kernel's form through one pair of converters. Failures are told by the
// result with the reason in errno, so clean-up code saves errno across close or unlink. Signal
// mask, environment and umask are process state that some of these functions change.
extern char** environ;

namespace {

// Pointers into `strings` ended by a null, as exec takes them.
std::vector<char*> pointer_list(const std::vector<std::string>& strings)
{
    // The list borrows the characters of `strings`, which must outlive it and stay unchanged. An
    // empty vector gives a list holding just the null, a valid empty environment.
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        list.push_back(const_cast<char*>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

// One set serves both for blocking and for signalfd, since a signal read through the descriptor
// must also be blocked, or its ordinary action would still run.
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

// A pipe for a child's result line, both ends closed on exec, its writing
// end above the descriptor the child is to hold it as (a dup2 onto itself
// would leave it closed on exec). False with errno set.
bool result_pipe(int fd_in_child, int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // With fd_in_child 3, a writing end of 7 stays, while one of 3 is duplicated to the lowest
    // free descriptor from 4 up and the old one closed.
    if (fds[1] > fd_in_child)
        return true;
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, fd_in_child + 1);
    // The close that follows could overwrite errno, so the reason of a failed duplication is kept
    // first.
    const int err = errno;
    ::close(fds[1]);
    if (moved < 0) {
        ::close(fds[0]);
        errno = err;
        return false;
    }
    fds[1] = moved;
    return true;
}

proc_child posix_spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                             int result_fd_in_child)
{
    // A failed start returns these values with only `error` changed: no process id and no
    // descriptors for the caller to close.
    proc_child child{-1, -1, 0, -1};
    if (argv.empty()) {
        child.error = EINVAL;
        return child;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    const bool with_result = result_fd_in_child >= 3;
    int result_fds[2] = {-1, -1};
    if (with_result && !result_pipe(result_fd_in_child, result_fds)) {
        child.error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The output pipe is copied to 1 and 2 before the result pipe takes its number, because that
    // number may be the output pipe's own. With output ends 3 and 4, result number 4 and result
    // ends 5 and 6, the child copies 4 to 1, 4 to 2, then 6 onto 4; the other way round its output
    // would land in the result pipe. The copies made by dup2 lose the close-on-exec flag, while
    // the originals vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (with_result)
        posix_spawn_file_actions_adddup2(&actions, result_fds[1], result_fd_in_child);
    // The child starts with no signal blocked or ignored, whatever the loop holds.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Both settings are needed because exec keeps the signal mask and keeps ignored signals
    // ignored. Without them a child would inherit the block set by posix_open_signals and not
    // react to the SIGTERM of posix_terminate.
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
    // The error number comes back as the result, not in errno. A name without a slash is looked up
    // on this process's PATH, not on one given in `envp`.
    const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // The parent must drop its copies of the writing ends, or the reading ends would never report
    // the end after the child has gone.
    if (with_result)
        ::close(result_fds[1]);
    if (failed != 0) {
        ::close(fds[0]);
        if (with_result)
            ::close(result_fds[0]);
        child.error = failed;
        return child;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    // Only the reading ends are made non-blocking. The two ends of a pipe have separate status
    // flags, so the child's own writes still wait as programs expect.
    if (with_result)
        ::fcntl(result_fds[0], F_SETFL, ::fcntl(result_fds[0], F_GETFL) | O_NONBLOCK);
    child.pid = pid;
    child.output_fd = fds[0];
    child.result_fd = result_fds[0];
    return child;
}

// Takes any one ended child without waiting; no child at all and none ended both give pid 0.
// Several ends can merge into one SIGCHLD, so a caller must repeat this until pid is 0. An exit
// with 3 gives {pid, true, 3, 0}, a death by SIGKILL {pid, false, 0, 9}.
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
    // The guard matters: kill with 0 would signal the whole process group and with -1 every
    // process it may reach, and -1 is the pid of a failed start.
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
        // An empty pipe must not look like its end, so it gets a value apart from 0 (all writers
        // closed) and -1 (a real failure).
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return PROC_READ_AGAIN;
        return -1;
    }
}

void posix_close(int fd)
{
    // Negative descriptors are accepted and ignored, so the -1 fields of a proc_child can be
    // passed without a test.
    if (fd >= 0)
        ::close(fd);
}

int posix_open_signals()
{
    const sigset_t set = loop_signals();
    // Blocking comes before the descriptor is made: a signal arriving in between stays pending and
    // is read later instead of ending the process. The mask is the calling thread's and is
    // inherited by threads it starts afterwards.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

unsigned posix_signals_pending(int signal_fd)
{
    unsigned bits = 0;
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty, so it does not stay readable for signals
    // already reported. Repeats fold into one bit: a SIGCHLD with a SIGTERM and a SIGINT gives 1 |
    // 4 = 5.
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
    // poll skips an entry with a negative descriptor, so such a watch is never ready.
    for (size_t i = 0; i < count; ++i)
        fds[i] = {watches[i].fd, short(watches[i].for_writing ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(fds.data(), nfds_t(count), timeout_ms);
    // Any event counts, including hang-up and error, which poll reports unasked. The caller learns
    // which it was from its next read or write. On time-out or failure each flag is cleared, so no
    // old value survives.
    for (size_t i = 0; i < count; ++i)
        watches[i].ready = ready > 0 && fds[i].revents != 0;
    // An interrupted wait is reported as a time-out, possibly before `timeout_ms` has passed, so
    // callers must look at the clock rather than take 0 as proof of elapsed time.
    if (ready < 0 && errno == EINTR)
        return 0;
    return ready;
}

int64_t posix_wall_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are widened before multiplying, and parts of a millisecond are dropped: 5 s and
    // 250999999 ns give 5250.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t posix_monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The starting point of this clock is arbitrary, so only differences between two readings mean
    // something; the deadlines of wait_ready and posix_ask_local are built on it.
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
    // readdir gives names in no useful order. The sort is by byte value, so "10" comes before "9"
    // and capitals before small letters.
    std::sort(names->begin(), names->end());
    return true;
}

int open_regular(const std::string& path, struct stat* st) { return ::open_regular(path.c_str(), st); }

// The rest of `fd` into `text`, at most `limit` bytes (0: no limit); with
// `over` set, one byte more is asked for and `*over` tells whether it came.
bool read_rest(int fd, std::string* text, size_t limit, bool* over)
{
    text->clear();
    // With limit 100 and `over` set, 101 bytes are wanted: a 150-byte file stops at 101, is
    // flagged and cut back to 100, while one of exactly 100 reads to its end unflagged. Without
    // `over` the read just stops at 100. A `most` of 0 means no bound.
    const size_t most = limit == 0 ? 0 : over != nullptr ? limit + 1 : limit;
    char buf[8192];
    for (;;) {
        const size_t want = most == 0 ? sizeof buf : std::min(sizeof buf, most - text->size());
        // Reached only when the bound is full. Asking read for 0 bytes would return 0 and look
        // like the end of the file.
        if (want == 0)
            break;
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        // After a failure `text` may hold the part read so far and `*over` is left as the caller
        // set it.
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text->append(buf, size_t(n));
    }
    if (over != nullptr) {
        *over = limit != 0 && text->size() > limit;
        if (*over)
            text->resize(limit);
    }
    return true;
}

bool posix_read_file(const std::string& path, std::string* text, size_t limit)
{
    struct stat st{};
    const int fd = open_regular(path, &st);
    if (fd < 0)
        return false;
    const bool read = read_rest(fd, text, limit, nullptr);
    const int err = errno;
    ::close(fd);
    errno = err;
    return read;
}

proc_file_check trust_check(const struct stat& st, bool sticky_suffices)
{
    switch (judge_file_trust(st.st_uid, st.st_mode, ::geteuid(), sticky_suffices)) {
    case file_trust::trusted: return proc_file_check::ok;
    case file_trust::foreign_owner: return proc_file_check::foreign_owner;
    case file_trust::writable_by_others: return proc_file_check::writable_by_others;
    }
    // A verdict that none of the cases names is taken as a refusal, not as ok.
    return proc_file_check::foreign_owner;
}

proc_file_check posix_read_owned_file(const std::string& path, std::string* text, size_t limit)
{
    struct stat st{};
    const int fd = open_regular(path, &st);
    // EINVAL is how the opening reports something other than a regular file; other reasons stay in
    // errno for the caller.
    if (fd < 0)
        return errno == EINVAL ? proc_file_check::not_regular : proc_file_check::cannot_open;
    // Owner and mode are judged before any content is read, so a refused file leaves `text`
    // untouched. `over` then stays false and the refusal is not replaced by too_large. A file that
    // is too large does leave its first `limit` bytes in `text`.
    proc_file_check result = trust_check(st, false);
    bool over = false;
    if (result == proc_file_check::ok && !read_rest(fd, text, limit, &over))
        result = proc_file_check::cannot_open;
    else if (over)
        result = proc_file_check::too_large;
    const int err = errno;
    ::close(fd);
    errno = err;
    return result;
}

proc_file_check posix_directory_check(const std::string& dir, bool sticky_suffices)
{
    struct stat st{};
    // stat follows links, so for a link it is the directory behind it that is judged.
    if (::stat(dir.c_str(), &st) != 0)
        return proc_file_check::cannot_open;
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded, so errno has to be set by hand to give cannot_open a reason.
        errno = ENOTDIR;
        return proc_file_check::cannot_open;
    }
    return trust_check(st, sticky_suffices);
}

bool posix_owned_files(const std::string& dir, const std::string& prefix, std::vector<std::string>* names)
{
    // The directory is opened once and the entries are examined relative to that descriptor, so
    // names and their details come from the same directory even if the path is renamed meanwhile.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return false;
    DIR* d = ::fdopendir(dir_fd);
    // A failed fdopendir leaves the descriptor to its caller, who closes it here. After success it
    // belongs to `d`, and closedir closes it, so a separate close at the end would be a second
    // one.
    if (d == nullptr) {
        const int err = errno;
        ::close(dir_fd);
        errno = err;
        return false;
    }
    names->clear();
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        struct stat st{};
        // A name shorter than the prefix fails the comparison, and an empty prefix matches all
        // names. An entry that vanished since it was listed is skipped, not treated as a failure.
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            names->push_back(name);
    }
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

proc_file_info posix_file_info(const std::string& path)
{
    struct stat st{};
    // Every failure of stat reads as "does not exist", a forbidden path or a dangling link
    // included.
    if (::stat(path.c_str(), &st) != 0)
        return {false, false, 0};
    return {true, S_ISDIR(st.st_mode), int64_t(st.st_size)};
}

bool write_all(int fd, std::string_view text)
{
    size_t done = 0;
    // write may take only part of the text, so it goes on from `done`. A result of 0 counts as
    // failure, which keeps the loop from spinning; an empty text succeeds without a call.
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
    // "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".". The name created by a rename
    // lives in this directory, so syncing the file alone would not make the name durable.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Declared early because the temporary names need it; its body stands further down.
uint64_t posix_random();

// Letters and digits no one can guess in advance, for a temporary name.
std::string random_letters()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t value = posix_random();
    std::string letters;
    // The array's size counts its closing null, so sizeof is 63 and the base 62. Ten base-62
    // digits span about 8.4e17 values, which a 64-bit number covers with room to spare.
    for (int i = 0; i < 10; ++i, value /= sizeof alphabet - 1)
        letters += alphabet[value % (sizeof alphabet - 1)];
    return letters;
}

// A new file "PATH.new.LETTERS" for writing, made exclusively and never
// through a link, so that nothing planted under a name (a link, a named pipe)
// is opened; a name taken is replaced by another a few times.
int create_temporary(const std::string& path, std::string* temp)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        *temp = path + ".new." + random_letters();
        const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name already taken is worth another try; any other error returns at once. After
        // eight taken names the result is -1 with errno still EEXIST.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool posix_write_file_atomic_pieces(const std::string& path, const proc_piece_producer& produce, bool durable,
                                    unsigned mode)
{
    std::string temp;
    const int fd = create_temporary(path, &temp);
    if (fd < 0)
        return false;
    // The steps stop at the first failure. fchmod sets the exact mode, which open could not since
    // the mask cuts it, and does so before any content exists. The sync must precede the rename,
    // or a crash could leave the final name on a file whose data never reached the disk.
    bool written = ::fchmod(fd, mode_t(mode)) == 0 &&
                   produce([fd](std::string_view piece) { return write_all(fd, piece); }) &&
                   (!durable || ::fsync(fd) == 0);
    // close stands first in the condition so that it runs even when writing failed; its own
    // failure also counts, as some file systems report write errors only there.
    written = (::close(fd) == 0) && written;
    // Both names are in one directory, so the rename swaps the file in one step and a reader sees
    // either the old text or the new. When only the directory sync fails, the result is false
    // although the new text is already in place.
    if (written && ::rename(temp.c_str(), path.c_str()) == 0)
        return !durable || sync_directory_of(path);
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return false;
}

bool posix_write_file_atomic(const std::string& path, const std::string& text, bool durable, unsigned mode)
{
    // The whole text is handed over as a single piece. Capturing it by reference is fine because
    // the producer runs before this call returns.
    return posix_write_file_atomic_pieces(
        path, [&text](const proc_piece_writer& write) { return write(text); }, durable, mode);
}

bool posix_make_directory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    struct stat st{};
    // An existing directory, or a link to one, counts as success and keeps its mode; any other
    // file of that name does not. Missing parents are not made.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool posix_remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

int posix_chmod(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode_t(mode)); }

int posix_file_mode(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    // The mask strips the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
    return int(st.st_mode & 07777);
}

std::vector<std::string> posix_environment()
{
    std::vector<std::string> vars;
    // `environ` itself can be null, as after clearenv, hence the test before looking at the first
    // entry.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        vars.emplace_back(*e);
    return vars;
}

const char* posix_getenv(const char* name) { return std::getenv(name); }

bool posix_notify(const std::string& socket_name, const std::string& message)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refusing a name that fills sun_path completely keeps a zero byte after a path, supplied by
    // the zeroed structure.
    if (socket_name.empty() || socket_name.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
    // An abstract name starts with a zero byte in place of the "@".
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // The length covers just the name. An abstract name is all the bytes within the length, so
    // passing the full structure would add trailing zeros and address a different socket.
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

bool posix_parse_address(const std::string& text, proc_address* out)
{
    *out = proc_address{};
    in_addr v4{};
    in6_addr v6{};
    // `out` was zeroed first, so an IPv4 address leaves its last 12 bytes zero and text that is
    // neither kind leaves family 0.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out->family = 4;
        std::memcpy(out->bytes, &v4, 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        out->family = 6;
        std::memcpy(out->bytes, &v6, 16);
        return true;
    }
    return false;
}

std::string posix_address_text(const proc_address& address)
{
    // The buffer starts empty, so a failed conversion returns an empty string. Any family but 4 is
    // printed as IPv6, which makes the all-zero "none" address "::".
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(address.family == 4 ? AF_INET : AF_INET6, address.bytes, text, sizeof text);
    return text;
}

socklen_t to_sockaddr(const proc_address& address, sockaddr_storage* out)
{
    // Clearing everything also zeroes the IPv6 flow and scope fields, which proc_address does not
    // carry.
    std::memset(out, 0, sizeof *out);
    if (address.family == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        // proc_address holds the port in host order and it is swapped only here and in
        // from_sockaddr. Port 53 (0x0035) goes out as the bytes 00 35.
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.bytes, 4);
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    return sizeof *in6;
}

proc_address from_sockaddr(const sockaddr_storage& in)
{
    // A sender of another family, such as a local socket, comes out as family 0 with port 0.
    proc_address out{};
    if (in.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
        out.family = 4;
        std::memcpy(out.bytes, &v4->sin_addr, 4);
        out.port = ntohs(v4->sin_port);
    } else if (in.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
        out.port = ntohs(v6->sin6_port);
        // An IPv4 peer on an IPv6 socket that takes both appears in mapped form. Its address is
        // the last 4 of the 16 bytes, so the same peer looks alike whichever socket received it.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            out.family = 4;
            std::memcpy(out.bytes, reinterpret_cast<const uint8_t*>(&v6->sin6_addr) + 12, 4);
        } else {
            out.family = 6;
            std::memcpy(out.bytes, &v6->sin6_addr, 16);
        }
    }
    return out;
}

// A primary that restarts notifies every zone it serves at once: room for
// some thousands of NOTIFYs queued while the loop reads them in passes.
// Root may go past net.core.rmem_max; any other user gets up to it.
constexpr int DATAGRAM_RECEIVE_BUFFER = 8 << 20;

void widen_receive_buffer(int fd)
{
    const int size = DATAGRAM_RECEIVE_BUFFER;
    // The forced option needs a privilege, and the plain one is capped by the system's maximum. If
    // both fail the socket keeps its default buffer and still works.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int posix_listen(const proc_address& address, proc_socket_kind kind)
{
    const int type = (kind == proc_socket_kind::datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = ::socket(address.family == 4 ? AF_INET : AF_INET6, type, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before bind, this keeps the IPv6 socket from also claiming IPv4, so wildcard sockets of
    // both families can share a port.
    if (address.family == 6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage sa;
    const socklen_t length = to_sockaddr(address, &sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
        (kind == proc_socket_kind::stream && ::listen(fd, 64) != 0)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (kind == proc_socket_kind::datagram)
        widen_receive_buffer(fd);
    return fd;
}

// The two calls change different flag sets, each read first so that its other flags survive.
// O_NONBLOCK belongs to the open socket and is shared with other holders of it; FD_CLOEXEC belongs
// to this descriptor alone.
void make_nonblocking_cloexec(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::vector<proc_socket> posix_inherited_sockets()
{
    // The first descriptor systemd passes (SD_LISTEN_FDS_START).
    constexpr int FIRST_FD = 3;
    std::vector<proc_socket> sockets;
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    // The variables are inherited like any others, so the pid test keeps this process from
    // claiming descriptors meant for an ancestor.
    if (pid_text != nullptr && count_text != nullptr && std::strtol(pid_text, nullptr, 10) == long(::getpid())) {
        const long count = std::strtol(count_text, nullptr, 10);
        // LISTEN_FDS=2 examines descriptors 3 and 4. Text that is not a number counts as 0, and a
        // descriptor that is no socket is passed over.
        for (long i = 0; i < count && i < 1024; ++i) {
            const int fd = FIRST_FD + int(i);
            int type = 0;
            socklen_t length = sizeof type;
            if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
                continue;
            make_nonblocking_cloexec(fd);
            sockets.push_back({fd, type == SOCK_DGRAM ? proc_socket_kind::datagram : proc_socket_kind::stream});
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return sockets;
}

long posix_receive_from(int fd, uint8_t* buf, size_t size, proc_address* from)
{
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    for (;;) {
        // With MSG_TRUNC the result is the datagram's full length even when it did not fit: 600
        // bytes into a buffer of 512 return 600 with 512 stored. A caller must compare the result
        // with `size` before using it as a count of bytes in `buf`.
        const ssize_t n = ::recvfrom(fd, buf, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &length);
        if (n >= 0) {
            *from = from_sockaddr(sa);
            return long(n);
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? PROC_READ_AGAIN : -1;
    }
}

bool posix_send_to(int fd, const uint8_t* bytes, size_t size, const proc_address& to)
{
    sockaddr_storage sa;
    const socklen_t length = to_sockaddr(to, &sa);
    // A full send buffer gives false rather than a wait, even on a blocking socket.
    return ::sendto(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), length) ==
           ssize_t(size);
}

int posix_accept(int fd, proc_address* from)
{
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    // The flags must be given here because on Linux an accepted socket does not take them over
    // from the listening one.
    const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0)
        *from = from_sockaddr(sa);
    return client;
}

int posix_connect_local(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The extra byte is the closing zero, for which the length test above left room.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A local connect does not stay under way as a TCP one does: it succeeds or fails at once,
    // with EAGAIN when the server's queue is full.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

long posix_write(int fd, const uint8_t* bytes, size_t size)
{
    for (;;) {
        // send is used so that MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE;
        // it also means `fd` must be a socket. A short count is possible, and the caller sends the
        // rest.
        const ssize_t n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? PROC_READ_AGAIN : -1;
    }
}

uint64_t posix_random()
{
    uint64_t value = 0;
    // The function has no failure result, so without all eight bytes from the system a value is
    // mixed from the clock and the process id.
    if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value))
        value = uint64_t(posix_monotonic_ms()) * 0x9e3779b97f4a7c15ull ^ uint64_t(::getpid());
    return value;
}

int64_t posix_descriptor_limit(int64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // With a soft limit of 1024 and a hard one of 4096, a wish for 65536 gives 4096 and a wish for
    // 512 leaves 1024: the limit is never lowered.
    if (limit.rlim_cur != RLIM_INFINITY && wanted > 0 && rlim_t(wanted) > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(wanted) : std::min(rlim_t(wanted), limit.rlim_max);
        // If raising fails, `limit` still holds the old values, so the limit really in force is
        // returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(limit.rlim_cur);
}

int posix_self_pid() { return int(::getpid()); }

bool local_address(const std::string& path, sockaddr_un* out)
{
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    // An empty path is refused too, since Linux would read an empty name as an abstract address,
    // not as a file. Both cases share one errno.
    if (path.empty() || path.size() >= sizeof out->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    path.copy(out->sun_path, path.size());
    return true;
}

// Whether a process still takes connections on the socket at `path`.
bool local_socket_answers(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // This socket blocks on purpose of the answer: with a full queue a non-blocking connect would
    // fail with EAGAIN, and posix_listen_local would take a busy server for a dead one and remove
    // its file.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

int posix_listen_local(const std::string& path)
{
    sockaddr_un address{};
    if (!local_address(path, &address))
        return -1;
    struct stat st{};
    // lstat looks at the name itself, so a link is refused like any other file that is no socket,
    // and nothing but a socket file is ever unlinked here.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (local_socket_answers(address)) {
            errno = EADDRINUSE;
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The mode is the socket file's from its start: no moment in which
    // another user could connect.
    const mode_t mask = ::umask(0177);
    // bind creates the file with 0777 less the mask, and 0777 without 0177 is 0600. The mask
    // belongs to the whole process, so it is put back straight after this one call.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        // Only a file that this call created is removed; if bind failed, the name may belong to
        // another process.
        if (bound)
            ::unlink(path.c_str());
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int posix_accept_local(int fd, uint32_t* peer_uid)
{
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return -1;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel recorded these credentials when the peer connected. A connection whose user
    // cannot be told is closed and looks to the caller like none waiting.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(client);
        return -1;
    }
    *peer_uid = uint32_t(credentials.uid);
    return client;
}

// Waits until `fd` is ready for `events` or `deadline_ms` (monotonic) passed.
bool wait_ready(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        // The remaining time is worked out afresh on each pass, so interruptions cannot stretch
        // the wait. Once the deadline has passed the answer is false, even if `fd` is ready.
        const int64_t left = deadline_ms - posix_monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

int posix_ask_local(const std::string& path, const std::string& request, std::string* answer, int timeout_ms)
{
    sockaddr_un address{};
    if (!local_address(path, &address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int64_t deadline = posix_monotonic_ms() + timeout_ms;
    // -2 also stands for "not decided yet": the reading loop runs while it holds, and it is what
    // remains when time runs out.
    int result = -2;
    // A full backlog refuses at once (EAGAIN): tried again until the deadline.
    int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (connected != 0 && (errno == EAGAIN || errno == EINTR) && posix_monotonic_ms() < deadline) {
        ::poll(nullptr, 0, 10);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (connected != 0) {
        result = errno == EAGAIN ? -2 : -1;
    } else {
        // A server that answers before it has read the request (to refuse
        // it) may close while the request is still unread: the send fails
        // or the end comes as a reset, after the answer.
        size_t sent = 0;
        bool closed_early = false;
        // An interrupted or refused send adds 0 and is tried again. If time runs out with part
        // unsent, the reading loop is skipped and the result stays -2.
        while (sent < request.size() && wait_ready(fd, POLLOUT, deadline)) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                closed_early = true;
                break;
            }
            sent += n > 0 ? size_t(n) : 0;
        }
        answer->clear();
        char buf[4096];
        while (result == -2 && (sent == request.size() || closed_early) && wait_ready(fd, POLLIN, deadline)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A reset after some bytes counts as the end of the answer; a reset before any is a
            // failure. `answer` may hold a partial text whenever the result is not 0.
            if (n == 0 || (n < 0 && errno == ECONNRESET && !answer->empty()))
                result = 0;
            else if (n > 0)
                answer->append(buf, size_t(n));
            else if (errno != EINTR && errno != EAGAIN)
                result = -1;
        }
        // After a failed send, running out of time counts as a failure to send, not as a late
        // answer.
        if (result == -2 && closed_early)
            result = -1;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

uint32_t posix_effective_uid() { return uint32_t(::geteuid()); }

bool posix_sync_file_system(const std::string& path)
{
    // `path` must itself be a directory; syncfs needs only some open descriptor on the file
    // system.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

int posix_connect_socket(const proc_address& to, proc_socket_kind kind)
{
    const int type = (kind == proc_socket_kind::datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = ::socket(to.family == 4 ? AF_INET : AF_INET6, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage sa;
    const socklen_t length = to_sockaddr(to, &sa);
    // EINPROGRESS is the normal start of a stream connection and counts as success. A datagram
    // connect merely records the peer and ends at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 && errno != EINPROGRESS) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Designated initialisers must follow the order of the members in proc_services, and a member left
// out would be a null pointer, failing only when called.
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
    .write_file_atomic_pieces = posix_write_file_atomic_pieces,
    .make_directory = posix_make_directory,
    .remove_file = posix_remove_file,
    .chmod = posix_chmod,
    .file_mode = posix_file_mode,
    .environment = posix_environment,
    .getenv = posix_getenv,
    .notify = posix_notify,
    .parse_address = posix_parse_address,
    .address_text = posix_address_text,
    .listen = posix_listen,
    .inherited_sockets = posix_inherited_sockets,
    .receive_from = posix_receive_from,
    .send_to = posix_send_to,
    .accept = posix_accept,
    .write = posix_write,
    .connect_local = posix_connect_local,
    .start_task = posix_start_task,
    .descriptor_limit = posix_descriptor_limit,
    .read_owned_file = posix_read_owned_file,
    .directory_check = posix_directory_check,
    .owned_files = posix_owned_files,
    .listen_local = posix_listen_local,
    .accept_local = posix_accept_local,
    .ask_local = posix_ask_local,
    .effective_uid = posix_effective_uid,
    .random = posix_random,
    .self_pid = posix_self_pid,
    .connect_socket = posix_connect_socket,
    .sync_file_system = posix_sync_file_system,
};

}  // namespace

// The initialiser is a constant expression, so the table is filled before any constructor of a
// global object runs and such constructors may already use it.
proc_services proc = POSIX_PROCESS_SERVICES;

// Hands out the constant table, which overwriting entries of `proc` does not touch, so single
// entries can be copied back from it.
const proc_services& proc_posix_services() { return POSIX_PROCESS_SERVICES; }
