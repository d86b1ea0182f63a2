// Sorted runs in memory and on disk, merged.
#include "verify/record_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os.hpp"
#include "verify/canonical.hpp"

namespace {

std::span<const uint8_t> arena_blob(const record_store& store, uint32_t at)
{
    const uint8_t* p = store.arena.data() + at;
    const uint32_t length = getlong(p);
    return {p, length};
}

void sort_arena(record_store& store)
{
    std::sort(store.index.begin(), store.index.end(), [&store](uint32_t a, uint32_t b) {
        return canonical_compare(arena_blob(store, a), arena_blob(store, b)) < 0;
    });
}

// A file for a run, removed from its directory at once: it lives as long
// as its stream. Null when none can be made.
FILE* open_run_file(const char* directory)
{
    char* name = os.tempnam(directory != nullptr ? directory : ".", "zpv");
    if (name == nullptr)
        return nullptr;
    const int fd = os.create_file(name, 0600);
    FILE* stream = fd >= 0 ? os.fdopen(fd, "w+b") : nullptr;
    if (fd >= 0)
        os.remove(name);
    std::free(name);
    return stream;
}

// Writes the arena, sorted, as a run and empties it.
bool spill(record_store& store)
{
    sort_arena(store);
    FILE* stream = open_run_file(store.directory);
    if (stream == nullptr)
        return false;
    store.runs.push_back(store_run{stream, {}, false});
    for (const uint32_t at : store.index) {
        const std::span<const uint8_t> blob = arena_blob(store, at);
        if (std::fwrite(blob.data(), 1, blob.size(), stream) != blob.size())
            return false;
        store.on_disk += blob.size();
    }
    if (std::fflush(stream) != 0 || std::fseek(stream, 0, SEEK_SET) != 0)
        return false;
    store.arena.clear();
    store.index.clear();
    return true;
}

// The run's next blob into its head; false at its end or on a read error.
bool advance_run(record_store& store, store_run& run)
{
    uint8_t length_field[4];
    const size_t got = std::fread(length_field, 1, 4, run.stream);
    if (got == 0 && std::feof(run.stream)) {
        run.done = true;
        return false;
    }
    const uint32_t length = got == 4 ? getlong(length_field) : 0;
    if (got != 4 || length < 4 || length > CANONICAL_BLOB_MAX) {
        store.failed = true;
        run.done = true;
        return false;
    }
    run.head.resize(length);
    std::memcpy(run.head.data(), length_field, 4);
    if (std::fread(run.head.data() + 4, 1, length - 4, run.stream) != length - 4) {
        store.failed = true;
        run.done = true;
        return false;
    }
    return true;
}

void start_reading(record_store& store)
{
    store.reading = true;
    sort_arena(store);
    store.memory_next = 0;
    for (store_run& run : store.runs) {
        run.done = false;
        if (std::fseek(run.stream, 0, SEEK_SET) != 0)
            store.failed = true;
        else
            advance_run(store, run);
    }
}

// The smallest blob in hand, from a run (`from` its index) or from memory
// (`from` == runs.size()); false when all are used up.
bool smallest(record_store& store, std::span<const uint8_t>& blob, size_t& from)
{
    bool found = false;
    if (store.memory_next < store.index.size()) {
        blob = arena_blob(store, store.index[store.memory_next]);
        from = store.runs.size();
        found = true;
    }
    for (size_t i = 0; i < store.runs.size(); ++i) {
        const store_run& run = store.runs[i];
        if (run.done)
            continue;
        const std::span<const uint8_t> head(run.head.data(), run.head.size());
        if (!found || canonical_compare(head, blob) < 0) {
            blob = head;
            from = i;
            found = true;
        }
    }
    return found;
}

}  // namespace

record_store::~record_store() { store_clear(*this); }

bool store_add(record_store& store, std::span<const uint8_t> blob)
{
    if (store.failed)
        return false;
    if (!store.arena.empty() && store.arena.size() + blob.size() > store.bound && !spill(store)) {
        store.failed = true;
        return false;
    }
    // Room for the whole bound at once: grown by doubling, the arena would
    // take up to twice the bound. Pages not yet written cost no memory.
    if (store.arena.capacity() < store.bound + CANONICAL_BLOB_MAX)
        store.arena.reserve(store.bound + CANONICAL_BLOB_MAX);
    store.index.push_back(uint32_t(store.arena.size()));
    store.arena.insert(store.arena.end(), blob.begin(), blob.end());
    ++store.records;
    return true;
}

void store_clear(record_store& store)
{
    for (store_run& run : store.runs)
        std::fclose(run.stream);
    store.runs.clear();
    store.arena.clear();
    store.index.clear();
    store.last.clear();
    store.memory_next = 0;
    store.reading = false;
    store.failed = false;
    store.records = 0;
    store.on_disk = 0;
}

bool store_next(record_store& store, std::span<const uint8_t>& blob)
{
    if (!store.reading)
        start_reading(store);
    for (;;) {
        size_t from = 0;
        if (store.failed || !smallest(store, blob, from))
            return false;
        const bool repeated =
            !store.last.empty() &&
            canonical_compare(blob, {store.last.data(), store.last.size()}) == 0;
        if (!repeated)
            store.last.assign(blob.begin(), blob.end());
        if (from == store.runs.size())
            ++store.memory_next;
        else
            advance_run(store, store.runs[from]);
        if (!repeated) {
            blob = {store.last.data(), store.last.size()};
            return true;
        }
    }
}
