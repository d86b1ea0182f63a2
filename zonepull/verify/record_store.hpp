// The records of one transfer, held for a check that needs them in
// canonical order: in memory up to a bound, beyond it in sorted runs on
// disk (files made in the temporary zone file's directory and removed at
// once, so nothing stays behind), merged as they are read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

// Bytes of blobs held in memory before they are sorted and written out.
constexpr size_t RECORD_STORE_DEFAULT_BOUND = size_t(32) << 20;

// A run on disk as it is read back: its stream and the blob in hand.
struct store_run {
    FILE* stream = nullptr;
    std::vector<uint8_t> head;
    bool done = false;
};

struct record_store {
    size_t bound = RECORD_STORE_DEFAULT_BOUND;
    const char* directory = nullptr;  // where runs go; null: the current one
    std::vector<uint8_t> arena;       // blobs, one after another
    std::vector<uint32_t> index;      // where each blob of the arena starts
    std::vector<store_run> runs;
    bool failed = false;              // a run could not be written or read
    uint64_t on_disk = 0;             // bytes of the runs written
    // Reading back: the arena's next blob, and the blob given last (so that
    // a record that came twice is given once).
    size_t memory_next = 0;
    std::vector<uint8_t> last;
    bool reading = false;
    size_t records = 0;

    record_store() = default;
    record_store(const record_store&) = delete;
    record_store& operator=(const record_store&) = delete;
    ~record_store();
};

// Adds one blob (canonical.hpp); false when a run could not be written.
bool store_add(record_store& store, std::span<const uint8_t> blob);

// Forgets every record (a transfer starting again); runs are closed.
void store_clear(record_store& store);

// The next record in canonical order, each record once (the first of those
// equal but for the TTL); false at the end or when a run cannot be read
// (then `failed`). The span stays valid until the next call.
bool store_next(record_store& store, std::span<const uint8_t>& blob);
