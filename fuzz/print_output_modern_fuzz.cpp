// Fuzz target: the modern profile's writer on the records of a transfer.
//
// The input is a run of TCP frames (2-byte length, then the message), as a
// server sends them after the AXFR query. Each message's records are handed
// to print_output_modern one after another, as getzone hands them over with
// many records per message: behind one question when QDCOUNT is not 0, up to
// ANCOUNT records (at least one), the next where the writer says the last
// one ended. The writer's state runs on from message to message.
//
// Part of the writer's work is done by libknot, which the sanitizers do not
// see into; so each message ends where an inaccessible page begins, and a
// read one byte past the message, from our code or the library's, stops
// the run. Checked besides: print_output_modern gives -1 or a count that
// stays inside the message, and the file holds only printable ASCII, tabs
// and line ends (every other byte is written as \DDD).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "agent_setup.hpp"
#include "zonefile/service_tables.hpp"
#include "fuzz_support.hpp"
#include "zonefile/modern_writer.hpp"
#include "run/run_state.hpp"
#include "wire/cursor.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

char fuzz_tmp_name[] = "print_output_modern-fuzz.db";

// The largest message a frame can hold, and the pages for it: the message
// is copied to the end of `room`, right before `guard`.
constexpr size_t MESSAGE_MAX = 65535;
uint8_t* room = nullptr;
size_t room_size = 0;

void map_room()
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    room_size = (MESSAGE_MAX + page - 1) / page * page;
    void* area = mmap(nullptr, room_size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fuzz_check(area != MAP_FAILED, "the message pages can be mapped");
    room = static_cast<uint8_t*>(area);
    fuzz_check(mprotect(room + room_size, page, PROT_NONE) == 0, "the guard page can be set");
}

// Whether every byte written so far is printable ASCII, a tab or a line end.
bool file_is_plain_text()
{
    std::fflush(db_stream);
    std::rewind(db_stream);
    int c;
    bool plain = true;
    while ((c = std::fgetc(db_stream)) != EOF)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'))
            plain = false;
    std::fseek(db_stream, 0, SEEK_END);
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_agent(fuzz_tmp_name);
    map_room();
    debug_level = 3;  // the writer's own debug lines too
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    empty_db_stream();
    reset_output("modern.example");

    for_each_frame(data, size, [](const uint8_t* frame, size_t len) {
        uint8_t* msg = room + room_size - len;
        std::memcpy(msg, frame, len);
        const unsigned records = len >= 12 && getshort(msg + 6) > 0 ? getshort(msg + 6) : 1;
        const uint8_t* rr = records_start(msg, len);
        for (unsigned i = 0; i < records && rr < msg + len; ++i) {
            const int used = print_output_modern(msg, int(len), rr);
            fuzz_check(used == -1 || used > 0, "print_output_modern gives -1 or a positive count");
            if (used < 0)
                break;
            fuzz_check(size_t(used) <= size_t(msg + len - rr), "a record ends inside its message");
            rr += used;
        }
        fuzz_check(!std::ferror(db_stream), "db_stream has no error");
    });
    fuzz_check(file_is_plain_text(), "the file holds only printable ASCII, tabs and line ends");
    return 0;
}
