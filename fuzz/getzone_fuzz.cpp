// Fuzz target: the whole SOA check and transfer, getzone, against a server
// whose side of the connection is the fuzz input.
//
// os.socket/connect/recv/writev/soclose are replaced by fakes: every byte
// that getzone receives comes from the input, in the order it asks for them
// (the SOA answer's frame, then the frames of the transfer). The request
// names two servers; when the first attempt ends, the second connection
// goes on with the rest of the input. No real network is used. Each input
// runs three times: with one record per transfer message, with
// ZONEPULL_AXFR_MULTI=1 (many records per message), and with
// ZONEPULL_PROFILE=modern, through a fake getenv.
//
// A read past the message in hand is caught by the address sanitizer: the
// reader fences the message buffer behind each message it puts there
// (message_buffer_fence; the first 12 bytes stay readable, as a short SOA
// answer's header is read where the query's header was). The buffer comes
// from a fake os.malloc/os.realloc that knows its blocks; a receive that
// lands in one of them straight away poisons the bytes behind it as well.
// Now and then a receive finds nothing queued (EAGAIN) and the wait for data
// says it has come, so the read-ahead's waiting path runs.
//
// Checked after each input: the outcome is one of the four codes, every
// socket opened was closed exactly once, and every query is framed by its
// own length.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fuzz_support.hpp"
#include "run/run_state.hpp"
#include "xfr/transfer.hpp"
#include "agent_setup.hpp"
#include "zonefile/service_tables.hpp"
#include "wire/cursor.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#endif
#ifdef FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr int FIRST_SOCKET = 1000;
constexpr size_t HEADER_BYTES = 12;

struct heap_block {
    uint8_t* start;
    size_t size;
};

// The fake server side of the current input.
struct fake_server {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    int next_socket = FIRST_SOCKET;
    std::vector<int> open_sockets;
    unsigned receives = 0;
    int last_errno = 0;
};

fake_server server;
// The blocks from the fake os.malloc. getzone keeps its buffer from one
// call to the next, so they live as long as the process.
std::vector<heap_block> blocks;
char fuzz_tmp_name[] = "getzone-fuzz.db";
// The reader getzone receives with, kept from one input to the next as the
// entry keeps it for its run.
tcp_reader fuzz_reader;

bool is_open(int sock)
{
    for (int s : server.open_sockets)
        if (s == sock)
            return true;
    return false;
}

heap_block* block_holding(const void* p, size_t n)
{
    const auto* at = static_cast<const uint8_t*>(p);
    for (heap_block& b : blocks)
        if (at >= b.start && at <= b.start + b.size && n <= size_t(b.start + b.size - at))
            return &b;
    return nullptr;
}

int fake_socket(int family, int type, int)
{
    fuzz_check(family == OS_AF_INET && type == OS_SOCK_STREAM, "getzone asks for a TCP socket");
    server.open_sockets.push_back(server.next_socket);
    return server.next_socket++;
}

int fake_connect(int sock, const os_address* addr, uint16_t, unsigned)
{
    fuzz_check(is_open(sock), "connect on an open socket");
    fuzz_check(addr->family == OS_AF_INET, "an IPv4 address");
    return 0;
}

// Hands out the input in pieces of varying size, now and then interrupted,
// so that the receive loops run as against a real stream.
int fake_recv(int sock, void* buf, int len, int)
{
    fuzz_check(is_open(sock), "recv on an open socket");
    fuzz_check(len > 0, "recv asks for at least one byte");
    // A buffer that is not from os.malloc is not poisoned; a store past
    // its end still shows, as the sanitizer checks the memcpy below.
    heap_block* block = block_holding(buf, size_t(len));
    ++server.receives;
    if (server.receives % 17 == 0) {
        server.last_errno = SOCK_EINTR;
        return -1;
    }
    if (server.receives % 13 == 0) {
        server.last_errno = SOCK_EWOULDBLOCK;
        return -1;
    }
    server.last_errno = 0;
    if (server.pos == server.size)
        return 0;
    size_t n = size_t(len);
    const size_t piece = 1 + (server.receives * 7919u) % 613u;
    if (n > piece)
        n = piece;
    if (n > server.size - server.pos)
        n = server.size - server.pos;
    auto* dest = static_cast<uint8_t*>(buf);
    UNPOISON(dest, n);
    std::memcpy(dest, server.data + server.pos, n);
    server.pos += n;
    if (block == nullptr)
        return int(n);
    uint8_t* readable_end = dest + n;
    if (readable_end < block->start + HEADER_BYTES)
        readable_end = block->start + (block->size < HEADER_BYTES ? block->size : HEADER_BYTES);
    if (readable_end < block->start + block->size)
        POISON(readable_end, size_t(block->start + block->size - readable_end));
    return int(n);
}

int fake_writev(int sock, const os_iovec* pieces, int count)
{
    fuzz_check(is_open(sock), "writev on an open socket");
    fuzz_check(count == 2 && pieces[0].len == 2, "a query leaves as a length and a message");
    const auto* length = static_cast<const uint8_t*>(pieces[0].base);
    fuzz_check(getshort(length) == pieces[1].len, "the length field frames the message");
    return int(pieces[0].len + pieces[1].len);
}

void fake_soclose(int sock)
{
    for (size_t i = 0; i < server.open_sockets.size(); ++i)
        if (server.open_sockets[i] == sock) {
            server.open_sockets.erase(server.open_sockets.begin() + long(i));
            return;
        }
    fuzz_check(false, "soclose of a socket that is open (no double close)");
}

int fake_wait_readable(int sock, int)
{
    fuzz_check(is_open(sock), "a wait for data on an open socket");
    return 1;
}

int fake_set_socket_option(int sock, int, int)
{
    fuzz_check(is_open(sock), "a socket option on an open socket");
    return 0;
}

int fake_sock_errno() { return server.last_errno ? server.last_errno : SOCK_ERRNO_BASE + ECONNRESET; }

void* fake_malloc(size_t size)
{
    auto* p = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (p)
        blocks.push_back({p, size});
    return p;
}

void* fake_realloc(void* old, size_t size)
{
    if (old == nullptr)
        return fake_malloc(size);
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].start == old) {
            UNPOISON(blocks[i].start, blocks[i].size);
            auto* p = static_cast<uint8_t*>(std::realloc(old, size ? size : 1));
            if (p)
                blocks[i] = {p, size};
            return p;
        }
    fuzz_check(false, "realloc of a block from os.malloc");
    return nullptr;
}

// The switches of the run in progress: ZONEPULL_AXFR_MULTI=1, and
// ZONEPULL_PROFILE=modern (which takes many records per message as well).
bool multi_records = false;
bool modern_profile = false;

const char* fake_getenv(const char* name)
{
    if (std::strcmp(name, "ZONEPULL_AXFR_MULTI") == 0)
        return multi_records ? "1" : nullptr;
    if (std::strcmp(name, "ZONEPULL_PROFILE") == 0)
        return modern_profile ? "modern" : nullptr;
    return os_posix_services().getenv(name);
}

void no_timer(unsigned, void (*)()) {}
void no_disarm() {}

// The SOA records in the zone text of db_stream: lines that begin a record
// (the line before does not end in a backslash, TXT's escaped newline)
// with SOA as their type field. The writer escapes tabs inside names and
// texts, so a tab-delimited "SOA" on such a line is the type field.
int soa_lines_written()
{
    std::fflush(db_stream);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fileno(db_stream), chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        text.append(chunk, size_t(n));
        at += n;
    }
    int count = 0;
    bool record_start = true;
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        const std::string_view line(text.data() + line_start, line_end - line_start);
        if (record_start && line.find("\tSOA\t") != std::string_view::npos)
            ++count;
        record_start = line.empty() || line.back() != '\\';
        line_start = line_end + 1;
    }
    return count;
}

void unpoison_blocks()
{
    for (heap_block& b : blocks)
        UNPOISON(b.start, b.size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_agent(fuzz_tmp_name);
    trace_stream = null_stream();
    debug_level = 3;  // every received message goes through the dump as well
    quiet = 0;
    os.socket = fake_socket;
    os.connect = fake_connect;
    os.recv = fake_recv;
    os.writev = fake_writev;
    os.soclose = fake_soclose;
    os.sock_errno = fake_sock_errno;
    os.wait_readable = fake_wait_readable;
    os.set_socket_option = fake_set_socket_option;
    os.malloc = fake_malloc;
    os.realloc = fake_realloc;
    os.getenv = fake_getenv;
    os.arm_read_timer = no_timer;
    os.disarm_read_timer = no_disarm;
    return 0;
}

namespace {

void run_getzone(const uint8_t* data, size_t size)
{
    server = fake_server{};
    server.data = data;
    server.size = size;
    std::rewind(db_stream);
    fuzz_check(ftruncate(fileno(db_stream), 0) == 0, "db_stream can be emptied");
    read_interrupt = 0;

    zone_request request{};
    request.zone_type = 2;
    request.origin = "sales.example";
    request.source = "zone.db";
    request.addrcnt = 2;
    request.addr_list[0] = os_ipv4_address(os_htonl(0x7f000001));
    request.addr_list[1] = os_ipv4_address(os_htonl(0x7f000002));

    const int outcome = getzone(fuzz_writer, fuzz_reader, &request, 1, os_htons(53));
    fuzz_check(outcome >= RESULT_UPTODATE && outcome <= RESULT_FAIL, "an outcome code");
    fuzz_check(server.open_sockets.empty(), "every socket is closed before getzone returns");
    fuzz_check(request.serial == 0 && request.addrcnt == 2, "the caller's request is unchanged");
    // A restart or a second server begins the file anew, and a transfer
    // completes only with the closing SOA record of the zone whose opening
    // SOA record was written: exactly one SOA record.
    if (outcome == RESULT_SUCCESS)
        fuzz_check(soa_lines_written() == 1, "a completed transfer holds exactly one SOA record");
    unpoison_blocks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    heap_copy input = copy_to_heap(data, size);
    const struct {
        bool multi, modern;
    } runs[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& run : runs) {
        multi_records = run.multi;
        modern_profile = run.modern;
        run_getzone(input.bytes.get(), size);
    }
    return 0;
}
