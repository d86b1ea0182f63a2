// The process, file and clock services that zonepulld uses, behind one table.
//
// zonepulld starts programs (never through a shell), reads their output
// through pipes, waits on them and on signals with poll, lists and reads its
// configuration directory, writes its state files in one rename and takes
// NOTIFYs on UDP and TCP sockets. Every such call goes through `proc`; the
// POSIX implementation fills it at start and a test may overwrite single
// entries with fakes, putting the saved table back after. The header stays free of system headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a started program gave: its id, the reading end of the one pipe
// that holds both its standard output and its standard error (-1 when the
// start failed, errno in `error`), and the reading end of its result pipe
// (-1 when none was asked for).
struct proc_child {
    int pid;
    int output_fd;
    int error;
    int result_fd;
};

// How a child ended: `exited` with `status`, or killed by `signal`.
struct proc_exit {
    int pid;  // 0: no child has ended
    bool exited;
    int status;
    int signal;
};

// Signals the loop waits for, as bits of proc_signals_pending.
constexpr unsigned PROC_SIG_CHILD = 1;
constexpr unsigned PROC_SIG_HANGUP = 2;
constexpr unsigned PROC_SIG_TERMINATE = 4;  // SIGTERM or SIGINT

// One descriptor the loop waits on, and whether it became readable (or its
// writer went away); with `for_writing`, whether it can take more bytes.
struct proc_watch {
    int fd;
    bool ready;
    bool for_writing = false;
};

// Result of reading a pipe that may not wait.
constexpr long PROC_READ_AGAIN = -2;  // nothing queued right now

struct proc_file_info {
    bool exists;
    bool is_directory;
    int64_t size;
};

// An IPv4 or IPv6 address and a port, in network byte order. An IPv4
// address mapped into IPv6 (::ffff:a.b.c.d) is kept as IPv4.
// Hands each piece of a file's text to `write`, in order; false when a
// write failed.
using proc_piece_writer = std::function<bool(std::string_view piece)>;
using proc_piece_producer = std::function<bool(const proc_piece_writer& write)>;

struct proc_address {
    uint8_t family;  // 4 or 6; 0: none
    uint8_t bytes[16];
    uint16_t port;
};

// What a listening socket is for.
enum class proc_socket_kind : uint8_t { datagram, stream };

struct proc_socket {
    int fd;
    proc_socket_kind kind;
};

// What reading a file whose content decides what zonepulld does (a conf)
// gave, or examining a directory that holds such files; the owner and mode
// are judged by the rule of platform/file_trust.hpp.
enum class proc_file_check : uint8_t {
    ok,
    cannot_open,         // errno says why
    not_regular,         // a named pipe, device, socket or directory
    too_large,           // longer than the limit
    foreign_owner,       // owned by neither root nor the effective user
    writable_by_others,  // group or others may write it
};

// What a child started by start_task does in place of a program, given the
// arguments and time-out start_task was given: true when it succeeded, else
// false with the reason for its one line of output.
using proc_task = bool (*)(const std::vector<std::string>& args, int timeout_ms, std::string* reason);

struct proc_services {
    // Starts `argv[0]` (a path, or a name looked up on PATH) with `argv` and
    // the environment `envp` ("NAME=value"), its standard input on
    // /dev/null and its standard output and error on a new pipe whose
    // reading end the caller gets, non-blocking and closed on exec. With
    // `result_fd_in_child` 3 or above, a second pipe whose writing end the
    // child holds as that descriptor, its reading end in result_fd.
    proc_child (*spawn)(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                        int result_fd_in_child);
    // Gives one child that has ended (pid 0 when none has), not waiting.
    proc_exit (*reap)();
    // Sends SIGTERM (`kill_hard` false) or SIGKILL to the child.
    void (*terminate)(int pid, bool kill_hard);
    // Reads what is queued on a non-blocking descriptor: the bytes read,
    // 0 at the end, PROC_READ_AGAIN when nothing is queued, -1 on failure.
    long (*read)(int fd, char* buf, size_t size);
    void (*close)(int fd);

    // Blocks SIGCHLD, SIGHUP, SIGTERM and SIGINT and gives a descriptor that
    // becomes readable when one of them arrives (-1 on failure).
    int (*open_signals)();
    // The signals that arrived since the last call, as PROC_SIG_* bits.
    unsigned (*signals_pending)(int signal_fd);
    // Waits until one of `watches` is readable or `timeout_ms` passed
    // (negative: no limit); the number ready, 0 on time-out, -1 on failure.
    int (*wait)(proc_watch* watches, size_t count, int timeout_ms);

    // Milliseconds since the epoch (the state's clock, which survives a reboot)
    // and milliseconds of a clock that never steps back (for durations).
    int64_t (*wall_ms)();
    int64_t (*monotonic_ms)();

    // The names in a directory (without . and ..), sorted; false when it
    // cannot be read, errno set.
    bool (*list_directory)(const std::string& dir, std::vector<std::string>* names);
    // A file into `text`, the whole of it or its first `limit` bytes (0: no
    // limit); false with errno set. Only a regular file is read: a named
    // pipe or device in its place fails at once (EINVAL), never waited on.
    bool (*read_file)(const std::string& path, std::string* text, size_t limit);
    proc_file_info (*file_info)(const std::string& path);
    // Writes `text` to a new file beside `path`, "PATH.new." and random
    // letters made exclusively, never through a link, given `mode` whatever
    // the mask (a service's UMask=0077 would keep a reader of the metrics
    // out), then renames it onto `path`; with `durable` the data and the
    // directory entry are synced first. False with errno set; no temporary
    // file is left behind.
    bool (*write_file_atomic)(const std::string& path, const std::string& text, bool durable, unsigned mode);
    // The same with the text handed over in pieces: `produce` calls its
    // writer with each (false once a write failed), so that a large file is
    // never held whole.
    bool (*write_file_atomic_pieces)(const std::string& path, const proc_piece_producer& produce, bool durable,
                                     unsigned mode);
    // Makes a directory (0755 less the mask) unless it exists.
    bool (*make_directory)(const std::string& path);
    bool (*remove_file)(const std::string& path);
    int (*chmod)(const std::string& path, unsigned mode);
    // The permission bits of `path` (07777 of st_mode); -1 with errno set.
    int (*file_mode)(const std::string& path);

    // The environment as "NAME=value" strings, and one variable (null if unset).
    std::vector<std::string> (*environment)();
    const char* (*getenv)(const char* name);
    // Sends one datagram to the service manager's notify socket (a path or,
    // with a leading "@", an abstract name); false when it cannot.
    bool (*notify)(const std::string& socket_name, const std::string& message);
    // A numeric IPv4 or IPv6 address (no name is looked up) into `out`, port 0.
    bool (*parse_address)(const std::string& text, proc_address* out);
    // The address without its port, as inet_ntop writes it.
    std::string (*address_text)(const proc_address& address);
    // A non-blocking socket bound to `address` (with SO_REUSEADDR, and for
    // a stream listening; for datagrams a receive buffer of 8 MiB, or what
    // net.core.rmem_max allows), closed on exec; -1 with errno set.
    int (*listen)(const proc_address& address, proc_socket_kind kind);
    // The sockets systemd handed over (LISTEN_FDS from fd 3, when LISTEN_PID
    // is ours), made non-blocking and closed on exec; the variables are
    // unset so that no child takes them for its own.
    std::vector<proc_socket> (*inherited_sockets)();
    // One datagram into `buf`: its size, PROC_READ_AGAIN when none is
    // queued, -1 on failure; the sender in `from`.
    long (*receive_from)(int fd, uint8_t* buf, size_t size, proc_address* from);
    // Sends one datagram; false when it cannot.
    bool (*send_to)(int fd, const uint8_t* bytes, size_t size, const proc_address& to);
    // A connection waiting on a listening stream, non-blocking and closed on
    // exec; -1 when none is waiting (or on failure), the peer in `from`.
    int (*accept)(int fd, proc_address* from);
    // Writes what it can of `bytes` on a non-blocking descriptor: the bytes
    // written, PROC_READ_AGAIN when none could be, -1 on failure.
    long (*write)(int fd, const uint8_t* bytes, size_t size);

    // A stream socket connected to the local (AF_UNIX) socket at `path`,
    // non-blocking and closed on exec; -1 with errno set, ENAMETOOLONG when
    // the path does not fit a socket address.
    int (*connect_local)(const std::string& path);

    // Starts a child that runs `task` with `args` in a copy of this process,
    // no program loaded: pid and output pipe as spawn gives them. Its
    // signals are as a started program has them and it holds no descriptor
    // from 3 up. It exits 0 when the task succeeded, else 1 with the reason
    // as its one line of output; `timeout_ms` bounds the whole task, after
    // which the child says so (ETIMEDOUT's text) and exits 1.
    proc_child (*start_task)(proc_task task, const std::vector<std::string>& args, int timeout_ms);

    // The most descriptors the process may hold open (RLIMIT_NOFILE's soft
    // limit), raised first toward `wanted` when it is lower, as far as the
    // hard limit allows; -1 when it cannot be read. Children inherit it.
    int64_t (*descriptor_limit)(int64_t wanted);

    // The whole of `path` into `text` when it is a regular file of at most
    // `limit` bytes, owned by root or the effective user and writable by no
    // one else; checked on the open file, which is opened without waiting
    // (a named pipe in its place is refused at once).
    proc_file_check (*read_owned_file)(const std::string& path, std::string* text, size_t limit);
    // Whether the files of directory `dir` are safe from other users: owned
    // by root or the effective user and writable by no one else, or (with
    // `sticky_suffices`) writable by others under the sticky bit.
    proc_file_check (*directory_check)(const std::string& dir, bool sticky_suffices);
    // The regular files directly in `dir` (links not followed) owned by the
    // effective user whose names start with `prefix`, sorted; false when the
    // directory cannot be read, errno set.
    bool (*owned_files)(const std::string& dir, const std::string& prefix, std::vector<std::string>* names);

    // A local stream socket listening at `path`, mode 0600, non-blocking
    // and closed on exec. A socket file left there by a process that has
    // ended is replaced; one that still takes connections is not (-1 with
    // EADDRINUSE). -1 with errno set on failure.
    int (*listen_local)(const std::string& path);
    // A connection waiting on a local listening socket, non-blocking and
    // closed on exec, with the peer's user id (SO_PEERCRED); -1 when none
    // is waiting (or on failure).
    int (*accept_local)(int fd, uint32_t* peer_uid);
    // Connects to the local socket at `path`, sends `request` and reads the
    // answer until the other side closes, all within `timeout_ms`: 0 with
    // the answer, -1 when it cannot connect or send (errno set), -2 when
    // no whole answer came in time.
    int (*ask_local)(const std::string& path, const std::string& request, std::string* answer, int timeout_ms);
    uint32_t (*effective_uid)();

    // A random 64-bit number, for jitter.
    uint64_t (*random)();
    int (*self_pid)();

    // A non-blocking socket of `to`'s family, closed on exec, connected to
    // `to` from a port the system picks: a datagram socket at once (only
    // `to`'s datagrams reach it, and a refusal comes back as the failure of
    // a receive), a stream one under way (it is writable once connected,
    // and a write fails when the connection did not come about). -1 with
    // errno set.
    int (*connect_socket)(const proc_address& to, proc_socket_kind kind);

    // Everything written to the file system that holds `path` (a folder)
    // reaches the disk: one commit for many files written without a sync
    // of their own. False with errno set.
    bool (*sync_file_system)(const std::string& path);
};

// The one table of the process, filled with the POSIX services.
extern proc_services proc;

// The POSIX services, for a test that wants to put single entries back.
const proc_services& proc_posix_services();
