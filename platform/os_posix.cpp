// POSIX implementation of the services table.
#include "platform/os.hpp"
#include "platform/file_trust.hpp"
#include "platform/open_regular.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

// Turns each service of the table into POSIX, socket, resolver and libc calls, translating the
// table's own constants, address form and error numbers on the way in and out. The functions are
// internal and are reached through `os`, which starts as a copy of the constant table at the end.
// Some call back through `os` themselves, so a replaced entry changes their behaviour too. Shared
// state is small: the last services and protocols entries, the timer's callback and the path the
// ending signals remove. Failures travel in errno, so cleanup that could overwrite it saves and
// restores it first.
static_assert(FILE_MODE_GROUP_WRITE == S_IWGRP && FILE_MODE_OTHER_WRITE == S_IWOTH && FILE_MODE_STICKY == S_ISVTX,
              "the trust rule's permission bits are the system's");

namespace {

// The table's IPv6 number is its own: 24 becomes AF_INET6, which is 10 on Linux. A family that is
// neither of the two passes through unchanged for the system to judge.
int system_family(int family)
{
    return family == OS_AF_INET ? AF_INET : family == OS_AF_INET6 ? AF_INET6 : family;
}

int posix_socket(int family, int type, int protocol)
{
    return ::socket(system_family(family), type == OS_SOCK_STREAM ? SOCK_STREAM : type, protocol);
}

// The system's socket address for `addr` at `port` (network byte order);
// its length, or 0 for a family that is neither IPv4 nor IPv6.
socklen_t system_address(const os_address& addr, uint16_t port, sockaddr_storage& out)
{
    // Zeroing the whole storage clears the padding and the fields not set below, such as the IPv6
    // flow label.
    out = {};
    if (addr.family == OS_AF_INET) {
        auto& sin = reinterpret_cast<sockaddr_in&>(out);
        sin.sin_family = AF_INET;
        sin.sin_port = port;
        std::memcpy(&sin.sin_addr, addr.bytes, 4);
        return sizeof sin;
    }
    if (addr.family == OS_AF_INET6) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = port;
        std::memcpy(&sin6.sin6_addr, addr.bytes, 16);
        sin6.sin6_scope_id = addr.scope;
        return sizeof sin6;
    }
    return 0;
}

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Both divisions cut off the fraction: 5 s and 250999999 ns give 5250.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the non-blocking connect in progress on `sock` to end, at most
// `seconds`. Gives 0 when it is connected, else its error (ETIMEDOUT when
// the time ran out). A signal does not end the wait early.
int wait_connected(int sock, unsigned seconds)
{
    // The deadline is fixed once, before the loop, so that interrupted waits use up the same
    // allowance instead of starting it again.
    const int64_t deadline = monotonic_ms() + int64_t(seconds) * 1000;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{sock, POLLOUT, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR)
            return errno;
        // Time up (0) and an interrupting signal both go back to the top, where the time left
        // decides between ETIMEDOUT and another wait.
        if (ready <= 0)
            continue;
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 when
        // connected, or for example ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }
}

// A blocking connect runs until the kernel gives up (minutes for a server
// whose listen queue is full); with a time-out the socket connects without
// blocking and the wait is bounded.
int posix_connect(int sock, const os_address* addr, uint16_t port, unsigned timeout_seconds)
{
    sockaddr_storage target{};
    const socklen_t length = system_address(*addr, port, target);
    // The address is checked before the socket is touched, so an unknown family leaves the
    // socket's flags as they were.
    if (length == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const auto* where = reinterpret_cast<const sockaddr*>(&target);
    if (timeout_seconds == 0)
        return ::connect(sock, where, length);
    // The flags are kept whole so that the socket gets back exactly the mode it came with,
    // whichever way the attempt ends.
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    // A non-blocking connect may succeed at once. EINPROGRESS is the one error that means "still
    // trying"; any other is final and skips the wait.
    int error = ::connect(sock, where, length) == 0 ? 0 : errno;
    if (error == EINPROGRESS)
        error = wait_connected(sock, timeout_seconds);
    // Failing to restore the flags counts as an error only when the connection itself worked;
    // otherwise the earlier cause is the one reported.
    if (::fcntl(sock, F_SETFL, flags) < 0 && error == 0)
        error = errno;
    if (error == 0)
        return 0;
    // Set again here because the fcntl above may have changed errno since the connect failed.
    errno = error;
    return -1;
}

int posix_recv(int sock, void* buf, int len, int flags)
{
    // Only OS_MSG_DONTWAIT is translated; other bits in `flags` are dropped, not handed to the
    // system.
    const int system_flags = (flags & OS_MSG_DONTWAIT) != 0 ? MSG_DONTWAIT : 0;
    return int(::recv(sock, buf, size_t(len), system_flags));
}

int posix_writev(int sock, const os_iovec* pieces, int count)
{
    iovec iov[8];
    // The pieces are copied into a fixed array of 8, so a larger count is refused with EINVAL
    // before anything is sent. The result may be less than the sum of the lengths, as with any
    // writev; sending the rest is up to the caller.
    if (count < 0 || count > 8) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The system's struct has a non-const pointer because readv shares it; writev only reads
        // through it.
        iov[i].iov_base = const_cast<void*>(pieces[i].base);
        iov[i].iov_len = pieces[i].len;
    }
    return int(::writev(sock, iov, count));
}

void posix_soclose(int sock) { ::close(sock); }

int posix_sock_errno()
{
    // The two names for "nothing queued" become one fixed value: on Linux errno 11 gives 10035,
    // not 10011. Other errors keep the system's number, so ETIMEDOUT (110) gives 10110. The value
    // is read from errno at the time of the call, so ask before another call changes it.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return SOCK_EWOULDBLOCK;
    return SOCK_ERRNO_BASE + errno;
}

// glibc sets up its resolver state on first use and would then overwrite
// options set before; initialise it before the option word is read or set.
void resolver_ready()
{
    if (!(_res.options & RES_INIT))
        res_init();
}

int posix_res_mkquery(int op, const char* dname, int cls, int type, const unsigned char* data,
                      int datalen, const unsigned char* newrr, unsigned char* buf, int buflen)
{
    resolver_ready();
    return ::res_mkquery(op, dname, cls, type, data, datalen, newrr, buf, buflen);
}

int posix_dn_expand(const unsigned char* msg, const unsigned char* eom,
                    const unsigned char* comp_dn, char* exp_dn, int length)
{
    return ::dn_expand(msg, eom, comp_dn, exp_dn, length);
}

int posix_dn_skipname(const unsigned char* comp_dn, const unsigned char* eom)
{
    return ::dn_skipname(comp_dn, eom);
}

uint32_t posix_res_options()
{
    resolver_ready();
    return uint32_t(_res.options);
}

void posix_set_res_options(uint32_t options)
{
    // The whole option word is replaced, including the RES_INIT bit that resolver_ready tests.
    // Start from what res_options gave and change single bits: a word without RES_INIT makes the
    // next resolver call initialise again and lose these options.
    resolver_ready();
    _res.options = options;
}

uint32_t posix_inet_addr(const char* text) { return ::inet_addr(text); }

const unsigned char* posix_gethostbyname(const char* name)
{
    const hostent* host = ::gethostbyname(name);
    // The table promises 4 bytes of IPv4, so an answer of another family, a shorter address or an
    // empty list counts as no host.
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length < 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
        return nullptr;
    // Points into the resolver's own storage, which the next gethostbyname overwrites; copy the 4
    // bytes before looking up another host.
    return reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
}

// The first IPv6 address of a getaddrinfo answer into `out`.
bool first_ipv6(const addrinfo* found, os_address* out)
{
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The length is checked before the cast, so that a full sockaddr_in6 is there to read.
        if (entry->ai_family != AF_INET6 || entry->ai_addrlen < socklen_t(sizeof(sockaddr_in6)))
            continue;
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        *out = os_address{OS_AF_INET6, {}, sin6->sin6_scope_id};
        // The address is copied out because the list it lies in is freed as soon as ipv6_lookup
        // has its answer.
        std::memcpy(out->bytes, &sin6->sin6_addr, 16);
        return true;
    }
    return false;
}

// Serves both the literal and the host name case; only `flags` differs. `out` is written only when
// true is returned.
bool ipv6_lookup(const char* text, int flags, os_address* out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
    const bool have = first_ipv6(found, out);
    ::freeaddrinfo(found);
    return have;
}

bool posix_ipv6_literal(const char* text, os_address* out)
{
    return ipv6_lookup(text, AI_NUMERICHOST, out);
}

bool posix_gethostbyname6(const char* name, os_address* out) { return ipv6_lookup(name, 0, out); }

const char* posix_address_text(const os_address* addr, char* out, size_t size)
{
    sockaddr_storage sa{};
    const socklen_t length = system_address(*addr, 0, sa);
    // With no room even for the terminating zero, `out` is left untouched.
    if (size == 0)
        return out;
    // An unknown family, or text that does not fit in `size`, gives "?", so with a nonzero size
    // the caller gets a terminated string to print. NI_NUMERICHOST prevents a reverse lookup.
    if (length == 0 || ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), length, out,
                                     socklen_t(size), nullptr, 0, NI_NUMERICHOST) != 0)
        std::snprintf(out, size, "?");
    return out;
}

// One slot for each database, reused by every call. Only the struct is ours: its strings stay in
// the system's storage, so copy the text as well if it must outlive the next get call.
os_servent current_service;
os_protoent current_protocol;

void posix_setservent(int stayopen) { ::setservent(stayopen); }
const os_servent* posix_getservent()
{
    const servent* entry = ::getservent();
    if (entry == nullptr)
        return nullptr;
    current_service = {entry->s_name, entry->s_proto, uint16_t(entry->s_port)};
    return &current_service;
}
void posix_endservent() { ::endservent(); }

void posix_setprotoent(int stayopen) { ::setprotoent(stayopen); }
const os_protoent* posix_getprotoent()
{
    const protoent* entry = ::getprotoent();
    if (entry == nullptr)
        return nullptr;
    current_protocol = {entry->p_name, entry->p_proto};
    return &current_protocol;
}
void posix_endprotoent() { ::endprotoent(); }

int posix_gettimeofday(os_timeval* tv)
{
    timeval now{};
    if (::gettimeofday(&now, nullptr) < 0)
        return -1;
    tv->sec = now.tv_sec;
    tv->usec = now.tv_usec;
    return 0;
}

const char* posix_getenv(const char* name) { return ::getenv(name); }

int posix_setenv(const char* name, const char* value)
{
    // The 1 makes a new value replace one already set.
    return ::setenv(name, value, 1) == 0 ? 0 : -1;
}

bool posix_is_directory(const char* path)
{
    struct stat st{};
    // stat follows links, so a link to a directory counts as one. A null path gives false.
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool posix_path_exists(const char* path)
{
    struct stat st{};
    // lstat looks at the name itself, so a link whose target is gone still counts as taken.
    return ::lstat(path, &st) == 0;
}

// Characters after the prefix: random letters and digits, so that a name is
// hard to guess in advance; the exclusive creation is what makes it safe.
std::string random_suffix()
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8] = {};
    // Anything but all 8 bytes falls back to a seed mixed from the process id, a counter and the
    // time. The counter keeps two calls within one second from starting with the same seed.
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        static unsigned counter;
        unsigned seed = unsigned(::getpid()) * 2654435761u + ++counter * 40503u + unsigned(::time(nullptr));
        for (auto& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<unsigned char>(seed >> 16);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += alphabet[b % (sizeof alphabet - 1)];
    return suffix;
}

// The directory for a temporary name: the one given if it exists, else the
// system's old fallbacks, else the current directory.
std::string temp_directory(const char* dir)
{
    // TMP comes first and wins over `dir` when it names an existing directory; an unset, empty or
    // stale TMP is passed over.
    const char* tmp = os.getenv("TMP");
    if (tmp != nullptr && *tmp != '\0' && os.is_directory(tmp))
        return tmp;
    if (dir != nullptr && os.is_directory(dir))
        return dir;
    if (os.is_directory("\\"))
        return "\\";
    return ".";
}

char* posix_tempnam(const char* dir, const char* prefix)
{
    std::string base = temp_directory(dir);
    // A separator is added only where one is missing: "/tmp" and prefix "ab" give "/tmp/ab" plus 8
    // random characters. `prefix` must not be null.
    if (base.back() != '/' && base.back() != '\\')
        base += '/';
    base += prefix;
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = base + random_suffix();
        // This only finds a name free at the moment and reserves nothing. Another process may
        // still take it, which create_file then reports as EEXIST. The copy comes from strdup, so
        // the caller releases it with free.
        if (!os.path_exists(name.c_str()))
            return ::strdup(name.c_str());
    }
    return nullptr;
}

int posix_create_file(const char* path, unsigned mode)
{
    // O_EXCL makes the check and the creation one step, so an existing file or link is never
    // opened. The process's mask still removes bits from `mode`.
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
}

FILE* posix_fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }

int posix_remove(const char* path) { return ::remove(path); }

int posix_rename(const char* from, const char* to) { return ::rename(from, to); }

int posix_sync_stream(FILE* stream)
{
    // The stream's buffer must reach the kernel first, since fsync knows nothing of data still
    // held in the process.
    if (::fflush(stream) != 0)
        return -1;
    return ::fsync(::fileno(stream)) == 0 ? 0 : -1;
}

int posix_empty_stream(FILE* stream)
{
    // Flushing first keeps buffered text from being written after the cut. The rewind before the
    // cut matters too: at the old position, the next write would leave a gap of zeros at the
    // start.
    if (::fflush(stream) != 0)
        return -1;
    ::rewind(stream);
    return ::ftruncate(::fileno(stream), 0) == 0 ? 0 : -1;
}

int posix_sync_parent_dir(const char* path)
{
    std::string dir = path;
    const auto slash = dir.find_last_of('/');
    // "zones/a.db" gives "zones", "/a.db" gives "/" and a bare "a.db" gives the current directory.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = ::fsync(fd);
    ::close(fd);
    return result == 0 ? 0 : -1;
}

unsigned posix_umask(unsigned mask) { return unsigned(::umask(mode_t(mask))); }

void* posix_malloc(size_t size) { return ::malloc(size); }
void* posix_realloc(void* block, size_t size) { return ::realloc(block, size); }

void (*timer_expiry)() = nullptr;

extern "C" void on_alarm(int)
{
    if (timer_expiry != nullptr)
        timer_expiry();
}

void posix_arm_read_timer(unsigned seconds, void (*on_expiry)())
{
    // Set before the handler and the timer, so that the handler cannot run with an old callback.
    // The callback runs inside a signal handler and may do only what is allowed there.
    timer_expiry = on_expiry;
    struct sigaction action{};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the receive must come back with EINTR
    ::sigaction(SIGALRM, &action, nullptr);
    // The interval stays zero, so the timer fires once. A value of 0 seconds starts no timer and
    // stops one already running.
    itimerval timer{};
    timer.it_value.tv_sec = time_t(seconds);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void posix_disarm_read_timer()
{
    // A zero time stops the timer; the handler and its callback stay in place for the next arming.
    itimerval timer{};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void posix_ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler removes: written only while `end_removal_armed` is 0.
char end_removal_path[PATH_MAX];
// Volatile and of type sig_atomic_t because the handler may read it between any two steps of the
// normal code.
volatile sig_atomic_t end_removal_armed = 0;
bool end_handlers_installed = false;

// Runs with the other ending signals blocked, and with the default action
// already back in place (SA_RESETHAND) and this signal not blocked
// (SA_NODEFER), so that raising it again ends the process by it.
extern "C" void on_end_signal(int signal_number)
{
    // unlink and raise are both allowed in a signal handler; anything that allocates or uses a
    // stream is not.
    if (end_removal_armed)
        ::unlink(end_removal_path);
    ::raise(signal_number);
}

void install_end_handlers()
{
    if (end_handlers_installed)
        return;
    // Installation happens once for the process; later calls only change the path and the flag.
    end_handlers_installed = true;
    struct sigaction action{};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (int number : end_signals)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int number : end_signals) {
        struct sigaction before{};
        // A signal already ignored, as SIGHUP is under nohup, is left alone, so the program goes
        // on surviving it.
        if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &action, nullptr);
    }
}

void posix_remove_on_end_signal(const char* path)
{
    install_end_handlers();
    // Disarmed first, then copied, then armed: a signal during the copy finds 0 and does not
    // unlink a half-written path. A null path, or one too long for the buffer, leaves removal off.
    end_removal_armed = 0;
    if (path == nullptr || std::strlen(path) >= sizeof end_removal_path)
        return;
    std::memcpy(end_removal_path, path, std::strlen(path) + 1);
    end_removal_armed = 1;
}

void posix_hold_end_signals(bool hold)
{
    // A signal that arrives while held stays pending and is delivered on release. The order is
    // hold, create the file, pass its path to remove_on_end_signal, release.
    sigset_t set;
    sigemptyset(&set);
    for (int number : end_signals)
        sigaddset(&set, number);
    ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Never through a symbolic link: the path may lie in a directory that
// other users can write to.
FILE* posix_open_append(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, "a");
    if (stream == nullptr) {
        // When fdopen fails the descriptor is still ours to close, and the close may change errno.
        // On success the stream owns it and fclose closes both.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

FILE* posix_open_read_stream(const char* path)
{
    struct stat st {};
    // The two-argument function of the header, which has already put the descriptor back to
    // blocking reads.
    const int fd = open_regular(path, &st);
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

// open_regular with its failure as a key file's verdict: not_regular for a
// file that is not one, else cannot_open (errno set).
int open_regular(const char* path, os_private_file* verdict, struct stat* st)
{
    // Cleared so that an EINVAL from the open itself, which never fills `st`, is not taken for a
    // file of the wrong kind.
    st->st_mode = 0;
    // The leading :: is needed: inside this namespace the plain name finds this function, which
    // hides the header's.
    const int fd = ::open_regular(path, st);
    *verdict = fd >= 0 ? os_private_file::ok
               : errno == EINVAL && st->st_mode != 0 && !S_ISREG(st->st_mode) ? os_private_file::not_regular
                                                                             : os_private_file::cannot_open;
    return fd;
}

// Reads the rest of `fd` into `buf`; too_large when more than `size` bytes.
os_private_file read_whole(int fd, char* buf, size_t size, size_t* length)
{
    size_t got = 0;
    os_private_file result = os_private_file::ok;
    for (;;) {
        // A full buffer does not yet mean too large; one more byte decides. With size 4, a 4-byte
        // file reads nothing more and is ok with length 4, while a 5-byte file is too_large, also
        // with length 4.
        if (got == size) {
            char extra;
            if (::read(fd, &extra, 1) > 0)
                result = os_private_file::too_large;
            break;
        }
        const ssize_t n = ::read(fd, buf + got, size - got);
        // A signal before any data arrived is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            result = os_private_file::cannot_open;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    *length = got;
    // No terminating zero is added, so the caller must go by `*length`. After a failure it tells
    // how many bytes had arrived.
    return result;
}

// What the owner and mode of a key say, checked on the open file.
os_private_file private_verdict(const struct stat& st)
{
    // Tested before ownership, so a key of mode 0644 is reported as readable by others whoever
    // owns it.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return os_private_file::readable_by_others;
    switch (judge_file_trust(st.st_uid, st.st_mode, ::geteuid(), false)) {
    case file_trust::trusted: return os_private_file::ok;
    case file_trust::foreign_owner: return os_private_file::owned_by_other_user;
    case file_trust::writable_by_others: return os_private_file::writable_by_others;
    }
    // A value that none of the cases names ends in refusal, not in ok.
    return os_private_file::owned_by_other_user;
}

os_private_file read_checked(const char* path, char* buf, size_t size, size_t* length, bool private_file)
{
    *length = 0;
    struct stat st{};
    os_private_file result = os_private_file::ok;
    const int fd = open_regular(path, &result, &st);
    if (fd < 0)
        return result;
    // The verdict comes before the read, so no byte of a refused key reaches `buf`.
    if (private_file)
        result = private_verdict(st);
    if (result == os_private_file::ok)
        result = read_whole(fd, buf, size, length);
    // cannot_open promises a reason in errno, which the close could overwrite.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

os_private_file posix_read_private_file(const char* path, char* buf, size_t size, size_t* length)
{
    return read_checked(path, buf, size, length, true);
}

os_private_file posix_read_regular_file(const char* path, char* buf, size_t size, size_t* length)
{
    return read_checked(path, buf, size, length, false);
}

int posix_wait_readable(int sock, int timeout_ms)
{
    pollfd ready{sock, POLLIN, 0};
    const int n = ::poll(&ready, 1, timeout_ms < 0 ? -1 : timeout_ms);
    // A closed or failed peer also makes poll return above 0; the receive that follows then shows
    // which it was. Unlike wait_connected, a signal ends this wait with -1, so the caller can act
    // on it.
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

int posix_set_socket_option(int sock, int option, int value)
{
    if (option == OS_SO_RCVLOWAT)
        return ::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0 ? 0 : -1;
    if (option == OS_TCP_QUICKACK)
        return ::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value) == 0 ? 0 : -1;
    // An option outside the table's own numbers is refused here and never passed on as a system
    // number.
    errno = EINVAL;
    return -1;
}

// RTLD_LOCAL: the library's symbols serve only the caller that asked for
// them, never the lookups of other code.
void* posix_load_library(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* posix_library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

int posix_open_missing_std_descriptors()
{
    // The upward order matters: open gives the lowest free number, so with 0 open and 1 closed it
    // gives 1. Run this before opening other files, which could otherwise take these numbers.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is `fd` itself: those below it are open.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        // Another number, or a failed open, means that the gap could not be filled; a stray
        // descriptor is closed so it does not leak.
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return -1;
        }
    }
    return 0;
}

bool posix_file_owner(const char* path, os_file_owner* out)
{
    struct stat st{};
    // `out` is written only on success. The mode holds the file type bits as well as the
    // permissions.
    if (::stat(path, &st) != 0)
        return false;
    *out = {uint32_t(st.st_uid), uint32_t(st.st_mode), uint32_t(::geteuid())};
    return true;
}

bool posix_is_pipe(int fd)
{
    struct stat st{};
    // A descriptor that is not open fails fstat and so counts as no pipe.
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Each entry names its member, so two of one type cannot be cross-wired by
// their order; the names must come in the members' order, and one left out
// is a warning (-Wmissing-field-initializers), an error under -Werror.
constexpr os_services posix_services = {
    .socket = posix_socket,
    .connect = posix_connect,
    .recv = posix_recv,
    .writev = posix_writev,
    .soclose = posix_soclose,
    .sock_errno = posix_sock_errno,
    .res_mkquery = posix_res_mkquery,
    .dn_expand = posix_dn_expand,
    .dn_skipname = posix_dn_skipname,
    .res_options = posix_res_options,
    .set_res_options = posix_set_res_options,
    .inet_addr = posix_inet_addr,
    .gethostbyname = posix_gethostbyname,
    .ipv6_literal = posix_ipv6_literal,
    .gethostbyname6 = posix_gethostbyname6,
    .address_text = posix_address_text,
    .setservent = posix_setservent,
    .getservent = posix_getservent,
    .endservent = posix_endservent,
    .setprotoent = posix_setprotoent,
    .getprotoent = posix_getprotoent,
    .endprotoent = posix_endprotoent,
    .gettimeofday = posix_gettimeofday,
    .monotonic_ms = monotonic_ms,
    .getenv = posix_getenv,
    .setenv = posix_setenv,
    .tempnam = posix_tempnam,
    .create_file = posix_create_file,
    .fdopen = posix_fdopen,
    .remove = posix_remove,
    .rename = posix_rename,
    .sync_stream = posix_sync_stream,
    .empty_stream = posix_empty_stream,
    .sync_parent_dir = posix_sync_parent_dir,
    .is_directory = posix_is_directory,
    .path_exists = posix_path_exists,
    .umask = posix_umask,
    .malloc = posix_malloc,
    .realloc = posix_realloc,
    .arm_read_timer = posix_arm_read_timer,
    .disarm_read_timer = posix_disarm_read_timer,
    .ignore_sigpipe = posix_ignore_sigpipe,
    .remove_on_end_signal = posix_remove_on_end_signal,
    .hold_end_signals = posix_hold_end_signals,
    .open_append = posix_open_append,
    .read_private_file = posix_read_private_file,
    .wait_readable = posix_wait_readable,
    .set_socket_option = posix_set_socket_option,
    .load_library = posix_load_library,
    .library_symbol = posix_library_symbol,
    .open_missing_std_descriptors = posix_open_missing_std_descriptors,
    .file_owner = posix_file_owner,
    .is_pipe = posix_is_pipe,
    .read_regular_file = posix_read_regular_file,
    .open_read_stream = posix_open_read_stream,
};

}  // namespace

// A writable copy of a constant table, set before any code runs, so that even constructors of
// global objects can use it.
os_services os = posix_services;

// Gives the constant table itself, which entries overwritten in `os` do not change.
const os_services& os_posix_services() { return posix_services; }

// On a little-endian machine port 53 (0x0035) becomes 0x3500; on a big-endian one the value stays
// the same. Applying it twice gives the original back, so it serves both directions.
uint16_t os_htons(uint16_t v) { return htons(v); }
uint32_t os_htonl(uint32_t v) { return htonl(v); }
