// Fuzz target: the zone file writer on the records of a transfer.
//
// The input is a run of TCP frames (2-byte length, then the message), as a
// server sends them after the AXFR query. Each message is copied to a heap
// buffer of exactly its size and its record is handed to print_output where
// getzone finds it: behind one question when QDCOUNT is not 0. The writer's
// state runs on from message to message, as in one transfer.
#include <cstdint>
#include <cstdio>

#include "agent_setup.hpp"
#include "zonefile/service_tables.hpp"
#include "fuzz_support.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

char fuzz_tmp_name[] = "print_output-fuzz.db";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_agent(fuzz_tmp_name);
    debug_level = 3;  // the writer's own debug lines too
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    empty_db_stream();
    reset_output(fuzz_writer, "sales.example");

    for_each_frame(data, size, [](const uint8_t* frame, size_t len) {
        heap_copy msg = copy_to_heap(frame, len);
        const uint8_t* rr = records_start(msg.bytes.get(), len);
        const int used = print_output(fuzz_writer, msg.bytes.get(), int(len), rr);
        fuzz_check(used == -1 || used > 0, "print_output gives -1 or a positive count");
        fuzz_check(!std::ferror(db_stream), "db_stream has no error");
    });
    return 0;
}
