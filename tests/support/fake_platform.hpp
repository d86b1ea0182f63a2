// One fake platform for the tests: a scripted network, a settable clock and
// read timer, a heap, hosts, environment and files that fail on demand, the
// services databases, the library loader and the event semaphores' system.
//
// A fake_platform_scope installs the fakes of the parts it is given into
// `os` (and `sem_os`) and empties `fake`, the one state they all read; when
// the scope ends both tables are put back whole, whatever a test changed in
// them meanwhile. Entries of a part not asked for stay the POSIX ones, and
// a fake whose script says nothing does what the POSIX entry does (files,
// heap, queries, libraries) or the plain thing (no host, unset variable,
// no semaphore). Everything the fakes read and record is in `fake`, so a
// test may reset it (fake = fake_state{}) between the cases of a table.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "platform/sem_os.hpp"

using fake_bytes = std::vector<uint8_t>;

// The parts a scope can fake, to be or-ed together.
enum fake_part : unsigned {
    FAKE_NETWORK = 1u << 0,      // socket, connect, recv, writev, soclose, wait_readable, set_socket_option
    FAKE_CLOCK = 1u << 1,        // gettimeofday, monotonic_ms
    FAKE_TIMER = 1u << 2,        // arm_read_timer, disarm_read_timer, ignore_sigpipe
    FAKE_HEAP = 1u << 3,         // malloc, realloc
    FAKE_QUERIES = 1u << 4,      // res_mkquery
    FAKE_HOSTS = 1u << 5,        // gethostbyname, gethostbyname6
    FAKE_ENVIRONMENT = 1u << 6,  // os.getenv, os.setenv, sem_os.getenv
    FAKE_FILES = 1u << 7,        // tempnam, create_file, fdopen, rename, sync_stream,
                                 // empty_stream, sync_parent_dir, is_directory, path_exists
    FAKE_SERVICE_DB = 1u << 8,   // set/get/endservent, set/get/endprotoent
    FAKE_LIBRARIES = 1u << 9,    // load_library, library_symbol
    FAKE_SEMAPHORES = 1u << 10,  // every sem_os entry but getenv
};

// ---- network ----

// A stretch of silence on a fake connection: receives that may not wait
// find nothing (EAGAIN), short waits (under a second) run out, and a wait
// for the first byte ends as the kind says.
enum class fake_silence {
    none,
    until_data,   // the wait for the first byte sees data come
    for_ever,     // the wait for the first byte runs out
    until_timer,  // the read timer runs out during the wait for the first byte
};

// What one receive of a fake connection gives.
struct fake_receive {
    fake_bytes bytes;      // data to hand out (over as many receives as it takes)
    int error = 0;         // else: -1 with this errno
    bool expire = false;   // the read timer runs out during this receive
    fake_silence quiet = fake_silence::none;
};

inline fake_receive fake_data(const fake_bytes& bytes) { return {bytes, 0, false}; }
inline fake_receive fake_interrupted() { return {{}, EINTR, false}; }
inline fake_receive fake_timer_runs_out() { return {{}, EINTR, true}; }
inline fake_receive fake_silent(fake_silence kind) { return {{}, 0, false, kind}; }

// One server: whether it takes the connection, and what it sends.
struct fake_server {
    bool refuses = false;
    std::vector<fake_receive> receives;
};

// Sockets are numbered from here, in the order they are made; the n-th
// socket connects to servers[n].
constexpr int FAKE_FIRST_SOCKET = 100;

struct fake_network {
    std::vector<fake_server> servers;
    int socket_errno = 0;      // socket() fails with this when not 0
    int writev_error = 0;      // writev fails with this errno when not 0
    bool writev_short = false; // writev writes one byte less than asked
    // What happened:
    int sockets_made = 0;
    std::map<int, std::deque<fake_receive>> pending;  // per connected socket
    std::map<int, int> closes;                        // per socket made
    std::vector<fake_bytes> written;                  // every writev's bytes
    std::vector<int> waits;                           // every wait_readable's limit, ms
    std::vector<int> low_water;                       // every receive low-water mark set
    std::vector<size_t> quick_acks;                   // writes made when each immediate-ACK switch was set
};

// ---- the rest ----

struct fake_clock {
    int64_t seconds = 1000;
    int64_t usec = 0;
    int64_t step = 0;   // seconds added at every reading
    int error = 0;      // gettimeofday fails with this errno when not 0
    // monotonic_ms: its reading, and the milliseconds added at every reading
    int64_t monotonic_ms = 5000;
    int64_t monotonic_step_ms = 0;
    int monotonic_reads = 0;
};

struct fake_timer {
    std::vector<unsigned> armed_seconds;
    int disarms = 0;
    void (*expiry)() = nullptr;  // the handler of the last arm
};

struct fake_heap {
    size_t malloc_fails = 0;   // malloc of this size fails
    size_t realloc_fails = 0;  // realloc to this size fails
    std::vector<size_t> realloc_sizes;
};

struct fake_queries {
    int mkquery_fails_for = -1;  // res_mkquery fails for this type
};

struct fake_hosts {
    std::map<std::string, std::vector<uint8_t>> ipv4;  // 4 bytes each
    std::map<std::string, os_address> ipv6;
};

// getenv reads `values` (which setenv writes); a name missing there is
// unset, or looked up in the process's environment when `system_underneath`.
struct fake_environment {
    std::map<std::string, std::string> values;
    bool system_underneath = false;
    bool setenv_fails = false;  // setenv gives -1, as for a full environment
};

struct fake_files {
    // tempnam hands these out in order, the last one again and again; with
    // none it gives a name as the POSIX entry does, or null when it fails.
    std::vector<std::string> temp_names;
    size_t next_temp_name = 0;
    bool tempnam_fails = false;
    int first_create_errno = 0;  // the first create_file fails with it
    int fdopen_errno = 0;        // these fail with their errno when not 0
    int rename_errno = 0;
    int sync_errno = 0;          // sync_stream
    int empty_fails_at = 0;      // the call of empty_stream (1 the first) that fails
    int empty_errno = EIO;
    // sync_stream, rename and sync_parent_dir each write a line to stderr
    // ("sync_stream", "rename NSXX" (the first four characters of the
    // source's name), "sync_parent_dir zone.db") before they run.
    bool log_finishing = false;
    // is_directory says yes to these only, when set.
    std::optional<std::vector<std::string>> directories;
    // path_exists, when scripted: the first `taken_first` calls find the
    // name taken, and so does every name holding `taken_marker`.
    bool scripted_exists = false;
    int taken_first = 0;
    std::string taken_marker;
    // What happened:
    int create_calls = 0;
    int empty_calls = 0;
    int exists_calls = 0;
};

struct fake_service_db {
    std::vector<os_servent> services;  // ports in host order here
    std::vector<os_protoent> protocols;
    // What happened:
    size_t next_service = 0;
    size_t next_protocol = 0;
    int service_stayopen = -1;
    int protocol_stayopen = -1;
    int closes = 0;
};

struct fake_libraries {
    std::vector<std::string> refused;  // these names give no library
    std::string missing_symbol;        // this symbol is not found
    std::vector<std::string> asked;    // every name asked for
};

// One semaphore of the fake system: the status of its file and its count.
struct fake_semaphore_file {
    os_file_status status{};
    int count = 0;
};

struct fake_semaphores {
    std::deque<fake_semaphore_file> objects;  // every one made; handles point here
    std::map<std::string, size_t> names;      // file path -> object, while the name exists
    std::map<std::string, int> open_errors;   // open_file of the path fails with it
    bool map_fails = false;
    int post_errno = 0;          // post_semaphore fails with it when not 0
    int take_errno = ETIMEDOUT;  // a take that finds nothing fails with it
    uint32_t effective_user = 1000;
    std::map<uint32_t, std::string> users;  // login names
    // What happened:
    std::map<int, std::string> open_files;  // open descriptor -> path
    int files_opened = 0;
    int files_closed = 0;
    int mapped = 0;
    int unmapped = 0;
};

struct fake_state {
    fake_network network;
    fake_clock clock;
    fake_timer timer;
    fake_heap heap;
    fake_queries queries;
    fake_hosts hosts;
    fake_environment environment;
    fake_files files;
    fake_service_db service_db;
    fake_libraries libraries;
    fake_semaphores semaphores;
};

// What the fakes read and record; a scope starts it empty.
extern fake_state fake;

// Puts `value` in the fake environment; null unsets the name.
void fake_setenv(const char* name, const char* value);

// Puts a file of `status` where the event semaphores look for the semaphore
// of `system_name` ("/" and the name); gives it.
fake_semaphore_file& fake_plant_semaphore(const char* system_name, const os_file_status& status);
// The status of a well-formed semaphore of the fake's effective user.
os_file_status fake_semaphore_status(uint32_t mode);

// Installs the fakes of `parts` for the scope's life; puts back the whole
// of both tables, as they were when it began, at its end.
class fake_platform_scope {
public:
    explicit fake_platform_scope(unsigned parts);
    ~fake_platform_scope();
    fake_platform_scope(const fake_platform_scope&) = delete;
    fake_platform_scope& operator=(const fake_platform_scope&) = delete;

private:
    os_services saved_os;
    sem_services saved_sem;
};
