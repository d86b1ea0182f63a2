// The operating-system services that zonepull and srvpoke use, behind one table.
//
// Every call on the system's networking, resolver, naming, file and memory
// services goes through `os`. The POSIX implementation fills it at start; a test
// may overwrite single entries with fakes and put the saved table back after.
// This header stays free of system headers so that callers are platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int OS_AF_INET = 2;
constexpr int OS_AF_INET6 = 24;
constexpr int OS_SOCK_STREAM = 1;

// A server's address: IPv4 in the first 4 bytes of `bytes`, or IPv6 in all
// 16, network byte order. `scope` is the interface of a link-local IPv6
// address given with a zone index (fe80::1%eth0), else 0.
struct os_address {
    int family;  // OS_AF_INET or OS_AF_INET6
    uint8_t bytes[16];
    uint32_t scope;
};

// Room for the text form of any os_address, its zone index included.
constexpr size_t OS_ADDRESS_TEXT_SIZE = 64;

// The IPv4 address `addr` (network byte order) as an os_address.
inline os_address os_ipv4_address(uint32_t addr)
{
    os_address a{OS_AF_INET, {}, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addr);
    for (int i = 0; i < 4; ++i)
        a.bytes[i] = bytes[i];
    return a;
}

// One piece of a gather write.
struct os_iovec {
    const void* base;
    size_t len;
};

// One entry of the services database: official name, protocol name, port in
// network byte order. Valid until the next call of getservent.
struct os_servent {
    const char* name;
    const char* proto;
    uint16_t port;
};

// One entry of the protocols database. Valid until the next getprotoent.
struct os_protoent {
    const char* name;
    int number;
};

struct os_timeval {
    int64_t sec;
    int64_t usec;
};

// sock_errno gives the system's errno plus this base, so an interrupted call
// reads 10004 whatever the system's own number for it is.
constexpr int SOCK_ERRNO_BASE = 10000;
constexpr int SOCK_EINTR = SOCK_ERRNO_BASE + 4;
// A receive that may not wait found nothing queued (EAGAIN or EWOULDBLOCK).
constexpr int SOCK_EWOULDBLOCK = SOCK_ERRNO_BASE + 35;

// recv flag: take what is queued and do not wait for more.
constexpr int OS_MSG_DONTWAIT = 0x40;

// Socket options for set_socket_option.
constexpr int OS_SO_RCVLOWAT = 1;  // bytes queued before a wait for data ends
// 1: acknowledge received data at once rather than wait to send the
// acknowledgement with data of our own; holds until the next write.
constexpr int OS_TCP_QUICKACK = 2;

// Bits of the resolver's option word.
constexpr uint32_t RESOPT_RECURSE = 0x40;
constexpr uint32_t RESOPT_DEFNAMES = 0x80;
constexpr uint32_t RESOPT_DNSRCH = 0x200;

// What reading a private file (a key) gave.
enum class os_private_file {
    ok,
    cannot_open,         // errno says why
    not_regular,         // a directory, device, pipe...
    readable_by_others,  // group or others may read it
    too_large,           // longer than the buffer
    owned_by_other_user, // neither root nor the effective user owns it
    writable_by_others,  // group or others may write it
};

// Who owns a file and its permission bits (POSIX values, as
// platform/file_trust.hpp reads them), with the user the process runs as,
// whom a rule compares the owner with.
struct os_file_owner {
    uint32_t owner;
    uint32_t mode;
    uint32_t effective_user;
};

struct os_services {
    // Sockets. Results as the BSD calls give them: negative on failure.
    int (*socket)(int family, int type, int protocol);
    // Connects to `addr` at `port` (network byte order), waiting no longer
    // than `timeout_seconds` (0: as long as the system takes); on a time-out
    // it fails with errno ETIMEDOUT. The socket is blocking again afterwards.
    int (*connect)(int sock, const os_address* addr, uint16_t port, unsigned timeout_seconds);
    int (*recv)(int sock, void* buf, int len, int flags);
    int (*writev)(int sock, const os_iovec* pieces, int count);
    void (*soclose)(int sock);
    // The last socket error of this thread, SOCK_ERRNO_BASE plus errno.
    int (*sock_errno)();

    // Resolver. Same arguments and results as the BSD resolver library.
    int (*res_mkquery)(int op, const char* dname, int cls, int type, const unsigned char* data,
                       int datalen, const unsigned char* newrr, unsigned char* buf, int buflen);
    int (*dn_expand)(const unsigned char* msg, const unsigned char* eom,
                     const unsigned char* comp_dn, char* exp_dn, int length);
    int (*dn_skipname)(const unsigned char* comp_dn, const unsigned char* eom);
    // The resolver's option word; the resolver is initialised first, so that
    // options set here are those in force for the queries built afterwards.
    uint32_t (*res_options)();
    void (*set_res_options)(uint32_t options);

    // Hosts and addresses. inet_addr gives 0xffffffff for text that is no
    // dotted address; gethostbyname gives the 4 bytes of the host's first
    // address or null.
    uint32_t (*inet_addr)(const char* text);
    const unsigned char* (*gethostbyname)(const char* name);
    // IPv6: ipv6_literal reads text that is an IPv6 address (a zone index
    // after "%" allowed) without any lookup; gethostbyname6 gives the first
    // IPv6 address of a host. Both false when there is none.
    bool (*ipv6_literal)(const char* text, os_address* out);
    bool (*gethostbyname6)(const char* name, os_address* out);
    // The usual text form of `addr` (dotted IPv4, RFC 5952 IPv6) in `out`.
    const char* (*address_text)(const os_address* addr, char* out, size_t size);

    // Services and protocols databases; the get calls give null at the end.
    void (*setservent)(int stayopen);
    const os_servent* (*getservent)();
    void (*endservent)();
    void (*setprotoent)(int stayopen);
    const os_protoent* (*getprotoent)();
    void (*endprotoent)();

    // Time of day; negative on failure.
    int (*gettimeofday)(os_timeval* tv);
    // Milliseconds of a clock that only goes forward (not the time of day),
    // for measuring how long something takes.
    int64_t (*monotonic_ms)();

    // Environment. setenv gives 0, or -1 when the environment cannot take it.
    const char* (*getenv)(const char* name);
    int (*setenv)(const char* name, const char* value);

    // Files. tempnam gives a heap copy of a name no file has, or null.
    // create_file makes a new file exclusively (never through a link) and
    // gives its descriptor, or -1 with errno set (EEXIST when the name is taken).
    char* (*tempnam)(const char* dir, const char* prefix);
    int (*create_file)(const char* path, unsigned mode);
    FILE* (*fdopen)(int fd, const char* mode);
    int (*remove)(const char* path);
    // Replaces `to` by `from` in one step; negative on failure.
    int (*rename)(const char* from, const char* to);
    // Puts the stream's written data on the disk (flush and sync); -1 on failure.
    int (*sync_stream)(FILE* stream);
    // Empties the stream's file: flushes it, sets it back to the start and
    // cuts the file to length 0; -1 with errno set when a step fails.
    int (*empty_stream)(FILE* stream);
    // Puts the directory entry of `path` on the disk; -1 on failure.
    int (*sync_parent_dir)(const char* path);
    // Whether `path` names an existing directory, or any existing file.
    bool (*is_directory)(const char* path);
    bool (*path_exists)(const char* path);
    unsigned (*umask)(unsigned mask);

    // Heap memory.
    void* (*malloc)(size_t size);
    void* (*realloc)(void* block, size_t size);

    // Signals. arm_read_timer starts a one-shot timer of `seconds` whose
    // handler runs on_expiry and interrupts a receive in progress (no restart);
    // disarm stops it. ignore_sigpipe makes writes to a closed peer fail
    // with an error instead of ending the process.
    void (*arm_read_timer)(unsigned seconds, void (*on_expiry)());
    void (*disarm_read_timer)();
    void (*ignore_sigpipe)();

    // Ending signals (SIGTERM, SIGINT, SIGHUP). remove_on_end_signal makes
    // each of them remove `path` (copied here; null: remove nothing) and then
    // end the process by that same signal, as its default action would; a
    // signal that was ignored when the process started stays ignored. The
    // handler does nothing else. hold_end_signals(true) keeps them pending
    // until hold_end_signals(false), so that a file can be made and handed
    // over without a moment in which a signal would leave it behind.
    void (*remove_on_end_signal)(const char* path);
    void (*hold_end_signals)(bool hold);

    // Opens `path` for appending (made if missing, mode 0666 less the mask),
    // never through a symbolic link; null with errno set (ELOOP for a link).
    FILE* (*open_append)(const char* path);

    // Reads the whole of `path` into `buf` (at most `size` bytes, its length
    // in `*length`) when it is a regular file that neither group nor others
    // may read or write, owned by root or the effective user; checked on the
    // open file, so the file read is the one checked.
    os_private_file (*read_private_file)(const char* path, char* buf, size_t size, size_t* length);

    // Waits until `sock` has data queued (or its peer has closed or failed),
    // at most `timeout_ms` milliseconds (negative: no limit). 1 when ready,
    // 0 when the time is up, -1 on failure (a signal: SOCK_EINTR).
    int (*wait_readable)(int sock, int timeout_ms);
    // Sets an integer socket option (OS_SO_*); 0, or -1 on failure.
    int (*set_socket_option)(int sock, int option, int value);

    // Shared libraries taken only when a feature needs them. load_library
    // loads the library of that file name (searched as the system searches
    // for a program's libraries), all its symbols bound at once, and gives a
    // handle that stays valid for the rest of the process, or null;
    // library_symbol gives the address of a symbol of it, or null.
    void* (*load_library)(const char* name);
    void* (*library_symbol)(void* library, const char* name);

    // Descriptors 0, 1 and 2 that are not open are opened on /dev/null, so
    // that no file or socket opened later takes one of them and gets the
    // text meant for standard output or error. 0, or -1 when one of them
    // cannot be opened.
    int (*open_missing_std_descriptors)();
    // The owner and mode of `path` (a link followed) and the effective
    // user; false when it cannot be examined, errno set.
    bool (*file_owner)(const char* path, os_file_owner* out);
    // Whether `fd` is open on a pipe (or FIFO): where the result line may go
    // without landing in a file.
    bool (*is_pipe)(int fd);

    // Reads the whole of `path` into `buf` (at most `size` bytes, its length
    // in `*length`) when it is a regular file, whoever may read it: a named
    // pipe or device in its place is refused (not_regular) without waiting
    // for a writer; checked on the open file. Gives ok, cannot_open,
    // not_regular or too_large.
    os_private_file (*read_regular_file)(const char* path, char* buf, size_t size, size_t* length);

    // Opens `path`, a regular file (a named pipe or device in its place is
    // refused without waiting, errno EINVAL), as a stream for reading; null
    // with errno set. The zone file held is read so, a piece at a time.
    FILE* (*open_read_stream)(const char* path);
};

// The one table of the process, filled with the POSIX services.
extern os_services os;

// The POSIX services, for a test that wants to put single entries back.
const os_services& os_posix_services();

// Big-endian reads of 16 and 32 bits at `p`. The caller has checked the bound.
inline uint16_t getshort(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getlong(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t swap16(uint16_t v) { return uint16_t((v << 8) | (v >> 8)); }
// Host to network (and back) for 16 and 32 bits.
uint16_t os_htons(uint16_t v);
uint32_t os_htonl(uint32_t v);
