// The agent's entry: command line, working files and outcome.
#include "entry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "options.hpp"
#include "xfr/transfer.hpp"
#include "run/settings.hpp"
#include "tsig/tsig.hpp"
#include "zonefile/record_writer.hpp"

namespace {

constexpr const char* OPTION_STRING = "d:l:s:t:z:f:p:P:q";
constexpr const char* TEMP_PREFIX = "NSXX";
constexpr const char* TEMP_FALLBACK_DIR = "c:\\tmp";
// Names tried when the chosen temporary name is taken by the time it is created.
constexpr int TEMP_CREATE_TRIES = 10;
// Longest zone name the wire format can carry.
constexpr size_t ZONE_NAME_MAX = 255;
constexpr uint32_t ADDR_NONE = 0xffffffffu;
constexpr uint32_t RESOPT_CLEARED = RESOPT_RECURSE | RESOPT_DEFNAMES | RESOPT_DNSRCH;

// The one zone request of the process, handed to getzone.
zone_request current_zone;

// The command line as the entry keeps it.
struct command_line {
    const char* db_file = nullptr;
    const char* trace_file = nullptr;
    uint32_t serial_no = 0;
    uint16_t port = 0;  // network byte order
};

// Decimal value of `text`: leading white space, one sign, digits up to the
// first non-digit; no digits is 0; taken modulo 2^32.
uint32_t decimal_value(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + uint32_t(*text - '0');
    return negative ? 0u - value : value;
}

// Writes the usage text and ends the run as failed.
[[noreturn]] void show_usage()
{
    std::fputs("Usage: zonepull\n\t-z zone_to_transfer\n\t-f db_file\n\t-s serial_no\n"
               "\t[-d debug_level]\n\t[-t trace_file]\n\t[-p port]\n\tservers...\n",
               stderr);
    std::exit(RESULT_FAIL);
}

// Scans the options into `cmd` and the shared state; the usage text on "?".
void scan_options(int argc, char* argv[], command_line& cmd)
{
    int c;
    while ((c = next_option(argc, argv, OPTION_STRING)) != -1) {
        switch (c) {
        case 'd': debug_level = int(decimal_value(option_arg)); break;
        case 'l': break;
        case 's': cmd.serial_no = decimal_value(option_arg); break;
        case 't': cmd.trace_file = option_arg; break;
        case 'z': zone_name = option_arg; break;
        case 'f': cmd.db_file = option_arg; break;
        case 'p': cmd.port = os_htons(uint16_t(decimal_value(option_arg))); break;
        case 'P': cmd.port = uint16_t(decimal_value(option_arg)); break;
        case 'q': ++quiet; break;
        default: show_usage();
        }
    }
}

// ZONEPULL_TSIG_KEY names the key file that signs the queries and checks the
// answers: read into `key`, which the caller keeps for the run; null without
// one. A file that cannot be used ends the run before anything is created or
// any server asked; the line never shows the secret.
const tsig_key* load_tsig_key(tsig_key& key)
{
    const char* path = read_key_setting();
    if (path == nullptr)
        return nullptr;
    const tsig_key_problem problem = tsig_load_key_file(path, key);
    if (problem != tsig_key_problem::none) {
        std::fprintf(stderr, "zonepull: TSIG key file %s: %s\n", path,
                     tsig_key_problem_text(problem));
        std::exit(RESULT_FAIL);
    }
    if (debug_level != 0)
        std::fprintf(stderr, "TSIG key %s, %s\n", key.name, tsig_algorithm_text(key.algorithm));
    return &key;
}

// Descriptors 0 to 2 that the caller left closed are opened on /dev/null
// before anything else is opened: otherwise the temporary file or a socket
// takes one of them, and lines meant for stderr end up in the zone file or
// are sent to the primary. When even that fails nothing can be said.
void guard_std_descriptors()
{
    if (os.open_missing_std_descriptors() != 0)
        std::exit(RESULT_FAIL);
}

// Why a temporary directory is refused, for its line.
const char* directory_problem_text(os_directory verdict)
{
    switch (verdict) {
    case os_directory::safe: return "safe";
    case os_directory::cannot_examine: return std::strerror(errno);
    case os_directory::owned_by_other_user: return "owned by another user";
    case os_directory::writable_by_others:
        return "writable by group or others without the sticky bit";
    }
    return "unknown";
}

// The temporary file is renamed onto the zone file, so a directory in which
// another user could replace it (or have planted it) is refused before the
// file is made and before any server is asked. `name` is the chosen
// temporary name; its directory is the part before the last '/', else the
// current directory.
void check_temp_directory(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    std::string dir = slash == nullptr ? "." : slash == name ? "/" : std::string(name, slash);
    const os_directory verdict = os.directory_safety(dir.c_str());
    if (verdict == os_directory::safe)
        return;
    std::fprintf(stderr, "zonepull: temporary directory %s: %s\n", dir.c_str(),
                 directory_problem_text(verdict));
    std::exit(RESULT_FAIL);
}

// Points TMP at the ETC directory, whatever its length.
void set_tmp_from_etc()
{
    const char* etc = os.getenv("ETC");
    if (os.setenv("TMP", etc != nullptr ? etc : "") != 0) {
        std::fputs("_putenv() failed\n", stdout);
        std::exit(RESULT_FAIL);
    }
}

// The system error line for tmp_name, then the quiet-able note; exit 3.
[[noreturn]] void fail_temp_file()
{
    std::perror(tmp_name);
    if (!quiet)
        std::fprintf(stderr, "can't fdopen tmpfile (%s)", tmp_name);
    std::exit(RESULT_FAIL);
}

// Chooses tmp_name and creates that file exclusively; a name taken in the
// meantime is replaced by a new one a bounded number of times. Gives the
// descriptor; ends the run when no name or no file can be had.
int create_temp_file()
{
    for (int attempt = 1;; ++attempt) {
        std::free(tmp_name);
        tmp_name = os.tempnam(TEMP_FALLBACK_DIR, TEMP_PREFIX);
        if (tmp_name == nullptr) {
            std::fputs("tempnam() failed\n", stdout);
            std::exit(RESULT_FAIL);
        }
        check_temp_directory(tmp_name);
        // An ending signal removes the file, and only once it is ours.
        os.hold_end_signals(true);
        const int fd = os.create_file(tmp_name, 0600);
        const int create_error = errno;
        if (fd >= 0)
            os.remove_on_end_signal(tmp_name);
        os.hold_end_signals(false);
        if (fd >= 0)
            return fd;
        errno = create_error;
        if (errno != EEXIST || attempt == TEMP_CREATE_TRIES)
            fail_temp_file();
    }
}

// db_stream's buffer: the zone's text reaches the file in writes of this
// size rather than of the file system's block size (4 KiB). The writer
// gathers records' text in a buffer of the same size and hands it over when
// full (gather_output), so the writes stay the same.
constexpr size_t DB_STREAM_BUFFER_SIZE = 64 * 1024;
char db_stream_buffer[DB_STREAM_BUFFER_SIZE];

// Creates the temporary zone file and opens db_stream on it for update.
void open_db_stream()
{
    const int fd = create_temp_file();
    db_stream = os.fdopen(fd, "r+");
    // The run ends here on failure; the process's end closes the descriptor.
    if (db_stream == nullptr)
        fail_temp_file();
    std::setvbuf(db_stream, db_stream_buffer, _IOFBF, sizeof db_stream_buffer);
    gather_output(true);
}

// Opens trace_stream on the -t file when debugging; a file that cannot be
// opened is reported and the run goes on without a trace.
void open_trace_stream(const char* trace_file)
{
    if (debug_level == 0 || trace_file == nullptr)
        return;
    trace_stream = os.open_append(trace_file);
    if (trace_stream == nullptr)
        std::perror(trace_file);
}

// The address of host `name`: its first IPv4 address, or its first IPv6
// address when it has none. False when it has neither.
bool host_address(const char* name, os_address& out)
{
    if (const unsigned char* host = os.gethostbyname(name)) {
        uint32_t host_addr = 0;
        std::memcpy(&host_addr, host, sizeof host_addr);
        out = os_ipv4_address(host_addr);
        return true;
    }
    return os.gethostbyname6(name, &out);
}

// Gives the address of one server argument: a dotted IPv4 address, an IPv6
// address, or a host name (host_address). 255.255.255.255 when it is none of
// these.
os_address server_address(const char* server)
{
    const uint32_t addr = os.inet_addr(server);
    if (addr != ADDR_NONE)
        return os_ipv4_address(addr);
    os_address found{};
    if (os.ipv6_literal(server, &found))
        return found;
    if (host_address(server, found)) {
        if (debug_level != 0)
            std::fprintf(stderr, ", %s", server);
        return found;
    }
    std::fprintf(stderr, "uninterpretable server %s\n", server);
    return os_ipv4_address(ADDR_NONE);
}

// Fills addr_list from the server arguments, at most NSMAX of them.
void build_server_list(int argc, char* argv[])
{
    for (int i = option_index; i < argc; ++i) {
        const os_address addr = server_address(argv[i]);
        if (current_zone.addrcnt >= NSMAX) {
            if (debug_level != 0)
                std::fputs("\nns NSMAX reached\n", stderr);
            return;
        }
        current_zone.addr_list[current_zone.addrcnt++] = addr;
    }
}

// Fills the zone request and its server list.
void prepare_zone_request(int argc, char* argv[], const command_line& cmd)
{
    current_zone.zone_type = 2;
    current_zone.origin = zone_name;
    current_zone.source = cmd.db_file;
    current_zone.addrcnt = 0;
    if (debug_level != 0) {
        std::fprintf(stderr, "zone found (%d): ", int(current_zone.zone_type));
        if (*current_zone.origin != '\0')
            std::fprintf(stderr, "'%s'", current_zone.origin);
        else
            std::fputs("'.'", stderr);
        std::fprintf(stderr, ", source = %s\n", current_zone.source);
    }
    build_server_list(argc, argv);
    if (debug_level != 0)
        std::fprintf(stderr, " (addrcnt) = %d\n", int(current_zone.addrcnt));
}

// Removes the temporary file, which holds no complete zone: a write failed
// while it was written, so what it holds is part of a zone at most and
// would only take up room (on a full disk, every later run would fail the
// same way). The stream is closed first; what it still holds is dropped.
void remove_partial_temp_file()
{
    if (db_stream != nullptr)
        std::fclose(db_stream);
    db_stream = nullptr;
    os.remove(tmp_name);
    os.remove_on_end_signal(nullptr);
}

// A write error on the temporary file while the zone's text was still
// being written to it: "<tmp_name>: <error>", the partial file removed,
// exit 3; the zone file is not touched.
[[noreturn]] void fail_writing_zone()
{
    const int err = errno;
    remove_partial_temp_file();
    errno = err;
    std::perror(tmp_name);
    std::exit(RESULT_FAIL);
}

// The zone's text is all in the temporary file, but putting it on the disk
// or closing it failed: "<tmp_name>: <error>", exit 3. The file stays, as
// after a failed rename, with the whole new zone for a look; the zone file
// is not touched.
[[noreturn]] void fail_finishing_zone()
{
    std::perror(tmp_name);
    std::exit(RESULT_FAIL);
}

// Puts the received zone in place of the zone file in one step, after its
// data is on the disk; a failed move keeps the old zone file. The text is
// complete only once the stream has taken the last of it: a failure before
// that is a write error, one after it (sync, close, rename) keeps the file.
[[noreturn]] void install_zone_file(const char* db_file)
{
    if (!hand_over_output() || std::fflush(db_stream) != 0)
        fail_writing_zone();
    if (os.sync_stream(db_stream) != 0) {
        const int err = errno;
        std::fclose(db_stream);
        db_stream = nullptr;
        errno = err;
        fail_finishing_zone();
    }
    const int closed = std::fclose(db_stream);
    db_stream = nullptr;
    if (closed != 0)
        fail_finishing_zone();
    if (os.rename(tmp_name, db_file) != 0) {
        const int err = errno;
        std::perror("rename");
        if (!quiet)
            std::fprintf(stderr, "rename %s to %s: %s", tmp_name, db_file, std::strerror(err));
        std::exit(RESULT_FAIL);
    }
    os.remove_on_end_signal(nullptr);
    // The new zone is in place either way; a failed directory sync only
    // leaves the entry's durability to the system, so the run still succeeds.
    (void)os.sync_parent_dir(db_file);
    std::exit(RESULT_SUCCESS);
}

// Writing the zone file failed during the transfer, and its line is
// written: status 3 at once, nothing more said, the partial temporary file
// removed and the zone file untouched.
[[noreturn]] void end_after_write_error()
{
    remove_partial_temp_file();
    std::exit(RESULT_FAIL);
}

// Throws the temporary file away and exits with the outcome (3 for any
// value that is no outcome code).
[[noreturn]] void discard_temp_file(int outcome)
{
    std::fclose(db_stream);
    db_stream = nullptr;
    os.remove(tmp_name);
    std::exit(outcome == RESULT_UPTODATE || outcome == RESULT_TIMEOUT ? outcome : RESULT_FAIL);
}

}  // namespace

void zonepull_main(int argc, char* argv[])
{
    guard_std_descriptors();
    os.umask(022);
    command_line cmd;
    cmd.port = os_htons(53);
    scan_options(argc, argv, cmd);
    if (zone_name == nullptr || cmd.db_file == nullptr || option_index >= argc)
        show_usage();
    if (std::strlen(zone_name) > ZONE_NAME_MAX) {
        std::fputs("zonepull: zone name longer than 255 bytes\n", stderr);
        std::exit(RESULT_FAIL);
    }

    // zonepull_main never returns: the key lives as long as the run.
    tsig_key key{};
    const tsig_key* run_key = load_tsig_key(key);
    set_tmp_from_etc();
    open_db_stream();
    open_trace_stream(cmd.trace_file);
    if (debug_level != 0 && trace_stream != nullptr)
        std::fprintf(trace_stream, "domain `%s' file `%s' ser no %lu \n", zone_name, cmd.db_file,
                     static_cast<unsigned long>(cmd.serial_no));

    prepare_zone_request(argc, argv, cmd);
    current_zone.key = run_key;
    os.set_res_options(os.res_options() & ~RESOPT_CLEARED);

    const int outcome = getzone(&current_zone, cmd.serial_no, cmd.port);
    if (outcome == RESULT_WRITE_FAILED)
        end_after_write_error();
    if (outcome == RESULT_SUCCESS)
        install_zone_file(cmd.db_file);
    discard_temp_file(outcome);
}

