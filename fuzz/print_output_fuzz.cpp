// Fuzz target: the zone file writer on the records of a transfer.
//
// The input is a run of TCP frames (2-byte length, then the message), as a
// server sends them after the AXFR query. Each message is copied to a heap
// buffer of exactly its size and its record is handed to print_output where
// getzone finds it: behind one question when QDCOUNT is not 0. The writer's
// state runs on from message to message, as in one transfer.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "agent_setup.hpp"
#include "db_glue.hpp"
#include "fuzz_support.hpp"
#include "ns.hpp"
#include "wire.hpp"
#include "zone_writer.hpp"

namespace {

char fuzz_tmp_name[] = "print_output-fuzz.db";

// Where getzone finds the record of a transfer message: offset 12, behind
// one question when QDCOUNT is not 0; the message start when it is shorter
// than a header.
const uint8_t* record_start(const uint8_t* msg, size_t len)
{
    if (len < 12)
        return msg;
    wire_cursor c = wire_at(msg, msg + len, msg + 12);
    if (getshort(msg + 4) != 0) {
        wire_skip_name(c);
        wire_skip(c, 4);
    }
    return c.failed ? msg + 12 : c.pos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_agent(fuzz_tmp_name);
    debug_level = 3;  // the writer's own debug lines too
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::rewind(db_stream);
    fuzz_check(ftruncate(fileno(db_stream), 0) == 0, "db_stream can be emptied");
    reset_output("sales.example");

    size_t pos = 0;
    while (size - pos >= 2) {
        const size_t announced = getshort(data + pos);
        pos += 2;
        const size_t len = announced < size - pos ? announced : size - pos;
        heap_copy msg = copy_to_heap(data + pos, len);
        pos += len;
        const uint8_t* rr = record_start(msg.bytes.get(), len);
        const int used = print_output(msg.bytes.get(), int(len), rr);
        fuzz_check(used == -1 || used > 0, "print_output gives -1 or a positive count");
        fuzz_check(!std::ferror(db_stream), "db_stream has no error");
    }
    return 0;
}
