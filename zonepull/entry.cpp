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
#include "run/temp_directory.hpp"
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

// The descriptor the result line goes to (ZONEPULL_RESULT_FD); -1: none.
int result_fd = -1;

// Takes ZONEPULL_RESULT_FD, which only the program that starts zonepull sets:
// a number of 3 or more that names an open pipe. Anything else is said in
// one line and no result line is written, as a number that names nothing
// yet could name the temporary file once it is made.
void take_result_fd()
{
    const char* text = os.getenv(RESULT_FD_VARIABLE);
    if (text == nullptr)
        return;
    int value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value < 1000000; ++p)
        value = value * 10 + (*p - '0');
    if (p != text && *p == '\0' && value >= 3 && os.is_pipe(value)) {
        result_fd = value;
        return;
    }
    std::fprintf(stderr, "zonepull: %s names no open pipe of 3 or above; no result line is written\n",
                 RESULT_FD_VARIABLE);
}

// Ends the run with `status`, its result line written first when one is
// asked for. A status of 0 or 1 is its own reason; a failure has the reason
// noted where it happened.
[[noreturn]] void end_run(int status)
{
    if (result_fd >= 0) {
        if (status == RESULT_UPTODATE)
            current_result.reason = run_reason::up_to_date;
        else if (status == RESULT_SUCCESS)
            current_result.reason = run_reason::transferred;
        else if (current_result.reason == run_reason::none ||
                 current_result.reason == run_reason::up_to_date ||
                 current_result.reason == run_reason::transferred)
            current_result.reason =
                status == RESULT_LAST_SERVER_FAILED ? run_reason::no_answer : run_reason::start_up;
        const std::string line = result_line(status, zone_name != nullptr ? zone_name : "", current_result);
        const os_iovec piece{line.data(), line.size()};
        (void)os.writev(result_fd, &piece, 1);
    }
    std::exit(status);
}

[[noreturn]] void end_run(run_reason reason, int status)
{
    note_reason(reason);
    end_run(status);
}

// Writes the usage text and ends the run as failed.
[[noreturn]] void show_usage()
{
    std::fputs("Usage: zonepull\n\t-z zone_to_transfer\n\t-f db_file\n\t-s serial_no\n"
               "\t[-d debug_level]\n\t[-t trace_file]\n\t[-p port]\n\tservers...\n",
               stderr);
    end_run(run_reason::start_up, RESULT_FAIL);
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
        end_run(run_reason::tsig_key, RESULT_FAIL);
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
        end_run(run_reason::start_up, RESULT_FAIL);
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
    const temp_directory verdict = judge_temp_directory(dir.c_str());
    if (verdict == temp_directory::safe)
        return;
    std::fprintf(stderr, "zonepull: temporary directory %s: %s\n", dir.c_str(),
                 temp_directory_problem(verdict));
    end_run(run_reason::start_up, RESULT_FAIL);
}

// ETC, when set, is where the new file is made beside the zone file. One
// that names no directory ends the run before any server is asked: the
// temporary file would otherwise go to the working directory, and the
// rename onto the zone file fail only after the whole transfer.
void check_etc(const char* etc)
{
    if (etc == nullptr || *etc == '\0')
        return;
    errno = 0;
    if (os.is_directory(etc))
        return;
    const int error = errno != 0 ? errno : ENOTDIR;
    std::fprintf(stderr, "zonepull: ETC %s: %s\n", etc, std::strerror(error));
    end_run(run_reason::start_up, RESULT_FAIL);
}

// Points TMP at the ETC directory, whatever its length.
void set_tmp_from_etc()
{
    const char* etc = os.getenv("ETC");
    check_etc(etc);
    if (os.setenv("TMP", etc != nullptr ? etc : "") != 0) {
        std::fputs("_putenv() failed\n", stdout);
        end_run(run_reason::start_up, RESULT_FAIL);
    }
}

// The system error line for the temporary file, then the quiet-able note;
// exit 3.
[[noreturn]] void fail_temp_file(const char* tmp_name)
{
    std::perror(tmp_name);
    if (!quiet)
        std::fprintf(stderr, "can't fdopen tmpfile (%s)", tmp_name);
    end_run(run_reason::write, RESULT_FAIL);
}

// Chooses the temporary file's name (`tmp_name`, from tempnam) and creates
// that file exclusively; a name taken in the meantime is replaced by a new
// one a bounded number of times. Gives the descriptor; ends the run when no
// name or no file can be had.
int create_temp_file(char*& tmp_name)
{
    for (int attempt = 1;; ++attempt) {
        std::free(tmp_name);
        tmp_name = os.tempnam(TEMP_FALLBACK_DIR, TEMP_PREFIX);
        if (tmp_name == nullptr) {
            std::fputs("tempnam() failed\n", stdout);
            end_run(run_reason::start_up, RESULT_FAIL);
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
            fail_temp_file(tmp_name);
    }
}

// The zone file's stream's buffer: the zone's text reaches the file in
// writes of this size rather than of the file system's block size (4 KiB).
// The writer gathers records' text in a buffer of the same size and hands
// it over when full (gather), so the writes stay the same.
constexpr size_t DB_STREAM_BUFFER_SIZE = RECORD_OUTPUT_ROOM;

// The temporary zone file and what the run writes it through; the reader
// the transfer receives it with.
struct zone_file {
    char* tmp_name = nullptr;  // from tempnam; the process's end frees it
    zone_file_writer writer;
    char stream_buffer[DB_STREAM_BUFFER_SIZE];
    tcp_reader reader;
};

// Creates the temporary zone file and opens the writer's stream on it for
// update.
void open_zone_file(zone_file& file)
{
    const int fd = create_temp_file(file.tmp_name);
    FILE* stream = os.fdopen(fd, "r+");
    // The run ends here on failure; the process's end closes the descriptor.
    if (stream == nullptr)
        fail_temp_file(file.tmp_name);
    std::setvbuf(stream, file.stream_buffer, _IOFBF, sizeof file.stream_buffer);
    file.writer.out.attach(stream, file.tmp_name);
    file.writer.out.gather(true);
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
// same way). The stream is closed first; what it and the writer still hold
// is dropped.
void remove_partial_temp_file(zone_file& file)
{
    file.writer.out.discard();
    os.remove(file.tmp_name);
    os.remove_on_end_signal(nullptr);
}

// A write error on the temporary file while the zone's text was still
// being written to it: "<tmp_name>: <error>", the partial file removed,
// exit 3; the zone file is not touched.
[[noreturn]] void fail_writing_zone(zone_file& file)
{
    const int err = errno;
    remove_partial_temp_file(file);
    errno = err;
    std::perror(file.tmp_name);
    end_run(run_reason::write, RESULT_FAIL);
}

// The zone's text is all in the temporary file, but putting it on the disk
// or closing it failed: "<tmp_name>: <error>", exit 3. The file stays, as
// after a failed rename, with the whole new zone for a look; the zone file
// is not touched.
[[noreturn]] void fail_finishing_zone(const zone_file& file)
{
    std::perror(file.tmp_name);
    end_run(run_reason::write, RESULT_FAIL);
}

// Puts the received zone in place of the zone file in one step, after its
// data is on the disk; a failed move keeps the old zone file. The text is
// complete only once the stream has taken the last of it: a failure before
// that is a write error, one after it (sync, close, rename) keeps the file.
[[noreturn]] void install_zone_file(zone_file& file, const char* db_file)
{
    zone_text_output& out = file.writer.out;
    if (!out.flush())
        fail_writing_zone(file);
    if (out.sync() != 0) {
        const int err = errno;
        out.close();
        errno = err;
        fail_finishing_zone(file);
    }
    if (out.close() != 0)
        fail_finishing_zone(file);
    const char* tmp_name = file.tmp_name;
    if (os.rename(tmp_name, db_file) != 0) {
        const int err = errno;
        std::perror("rename");
        if (!quiet)
            std::fprintf(stderr, "rename %s to %s: %s", tmp_name, db_file, std::strerror(err));
        end_run(run_reason::write, RESULT_FAIL);
    }
    os.remove_on_end_signal(nullptr);
    // The new zone is in place either way; a failed directory sync only
    // leaves the entry's durability to the system, so the run still succeeds.
    (void)os.sync_parent_dir(db_file);
    end_run(RESULT_SUCCESS);
}

// Writing the zone file failed during the transfer, and its line is
// written: status 3 at once, nothing more said, the partial temporary file
// removed and the zone file untouched.
[[noreturn]] void end_after_write_error(zone_file& file)
{
    remove_partial_temp_file(file);
    end_run(run_reason::write, RESULT_FAIL);
}

// Throws the temporary file away and exits with the outcome (3 for any
// value that is no outcome code).
[[noreturn]] void discard_temp_file(zone_file& file, int outcome)
{
    file.writer.out.discard();
    os.remove(file.tmp_name);
    end_run(outcome == RESULT_UPTODATE || outcome == RESULT_LAST_SERVER_FAILED ? outcome : RESULT_FAIL);
}

}  // namespace

void zonepull_main(int argc, char* argv[])
{
    guard_std_descriptors();
    take_result_fd();
    os.umask(022);
    command_line cmd;
    cmd.port = os_htons(53);
    scan_options(argc, argv, cmd);
    if (zone_name == nullptr || cmd.db_file == nullptr || option_index >= argc)
        show_usage();
    if (std::strlen(zone_name) > ZONE_NAME_MAX) {
        std::fputs("zonepull: zone name longer than 255 bytes\n", stderr);
        end_run(run_reason::start_up, RESULT_FAIL);
    }

    // zonepull_main never returns: the key lives as long as the run.
    tsig_key key{};
    const tsig_key* run_key = load_tsig_key(key);
    set_tmp_from_etc();
    // The zone file is the entry's: the transfer writes it through the
    // writer, and the entry puts it in place or throws it away.
    zone_file file;
    open_zone_file(file);
    open_trace_stream(cmd.trace_file);
    if (debug_level != 0 && trace_stream != nullptr)
        std::fprintf(trace_stream, "domain `%s' file `%s' ser no %lu \n", zone_name, cmd.db_file,
                     static_cast<unsigned long>(cmd.serial_no));

    prepare_zone_request(argc, argv, cmd);
    current_zone.key = run_key;
    os.set_res_options(os.res_options() & ~RESOPT_CLEARED);

    const int outcome =
        getzone(file.writer, file.reader, &current_zone, cmd.serial_no, cmd.port);
    if (outcome == RESULT_WRITE_FAILED)
        end_after_write_error(file);
    if (outcome == RESULT_SUCCESS)
        install_zone_file(file, cmd.db_file);
    discard_temp_file(file, outcome);
}

