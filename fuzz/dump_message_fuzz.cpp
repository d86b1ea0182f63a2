// Fuzz target: the message dump.
//
// The input is one received message, copied to a heap buffer of exactly its
// size and dumped with its length to a stream that keeps nothing.
#include <cstdint>

#include "fuzz_support.hpp"
#include "dump/message_dump.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    heap_copy msg = copy_to_heap(data, size);
    dump_message(msg.bytes.get(), int(size), null_stream());
    return 0;
}
