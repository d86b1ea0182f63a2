// Helpers shared by the fuzz targets and their replay driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Where the targets' own reports go: the stderr of the start, kept before
// silence_diagnostics moves stderr away.
inline FILE* const fuzz_report_stream = stderr;

// Ends the run with a message when a property of the code under test does
// not hold; libFuzzer and the replay driver both report the abort.
inline void fuzz_check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(fuzz_report_stream, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

// A heap copy of exactly `size` bytes, so that the address sanitizer sees
// any read one byte past the end.
struct heap_copy {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

inline heap_copy copy_to_heap(const uint8_t* data, size_t size)
{
    heap_copy copy{std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]), size};
    if (size)
        std::memcpy(copy.bytes.get(), data, size);
    return copy;
}

// A stream that takes text and keeps none; the formatting still runs.
inline FILE* null_stream()
{
    static FILE* stream = std::fopen("/dev/null", "w");
    fuzz_check(stream != nullptr, "/dev/null opens");
    return stream;
}

// Sends the diagnostics that the code under test writes on stderr to
// /dev/null. The sanitizers and libFuzzer write to descriptor 2 directly
// (libFuzzer keeps the stream it took at start), so their reports still show.
inline void silence_diagnostics() { stderr = null_stream(); }
