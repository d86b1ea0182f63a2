// The difference an IXFR answer (RFC 1995) carries, read record by record,
// and its application to the zone file held.
//
// The sequences are condensed as they come into one change per record: a
// record is named by its canonical form (owner and the names in its data in
// lower case, type, class, data; not the TTL), and the change says whether
// the file held must have it and whether the new file has it, with the text
// it is written with then. Applying one sequence after the other gives the
// same file, and a step that would not apply (a record deleted twice, added
// while present) fails as it comes. Memory grows with the difference: the
// file held is read as a stream, each record looked up, and written to the
// new file through the zone file writer as a received record is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "run/settings.hpp"
#include "wire/cursor.hpp"
#include "zonefile/record_writer.hpp"

struct zone_check;

// The SOA of the zone file held, when IXFR can start from it.
struct ixfr_held {
    bool usable = false;
    uint32_t serial = 0;
    std::vector<uint8_t> soa_rdata;  // its data in wire form, names uncompressed
    char why[2048] = {};             // why not, when it is not usable
};

// Reads the first record of the zone file at `path`: usable when it reads
// (libzscanner, origin `origin`) as the SOA record of zone `origin` with
// serial `serial`.
ixfr_held read_held_soa(const char* path, const char* origin, uint32_t serial);

// One record's change, relative to the file held.
struct ixfr_change {
    bool in_held = false;   // the file held must have the record
    bool in_new = false;    // the new file has it
    bool seen = false;      // met in the file held
    std::string record;     // when in_new: the record in wire form, names
                            // uncompressed, as the last addition gave it
};

// Where the reading of the answer stands.
enum class ixfr_stage {
    opening,   // the first record, the new SOA, is to come
    second,    // the record that tells the answer's form is to come
    deleting,  // behind a sequence's old SOA
    adding,    // behind a sequence's new SOA
    complete,  // the closing SOA has come
};

// What taking one record leads to.
enum class ixfr_step {
    more,        // go on
    up_to_date,  // the first SOA is the serial held
    axfr_form,   // the answer is a whole zone (RFC 1995 section 4)
    complete,    // the closing SOA has come
    failed,      // the difference does not add up; `why` says how
};

struct ixfr_difference {
    uint32_t held_serial = 0;
    std::vector<uint8_t> zone_wire;   // the zone's name, lower case, wire form
    std::vector<uint8_t> zone_reversed;  // its labels right to left
    ixfr_stage stage = ixfr_stage::opening;
    uint32_t new_serial = 0;          // the opening SOA's
    uint32_t current_serial = 0;      // the serial the sequences have reached
    std::string new_soa;              // the opening SOA record, names uncompressed
    std::string new_soa_rdata;        // its RDATA in canonical form, for the closing SOA
    unsigned sequences = 0;
    std::unordered_map<std::string, ixfr_change> changes;
    // The records the file held lacks, in the order they were added.
    std::vector<const std::pair<const std::string, ixfr_change>*> added_order;
    // A bit for each hash of the owners the difference names (lower-case
    // wire form): a record of the file held whose owner's bit is clear is
    // kept as it is, without its canonical form being made and looked up.
    std::vector<uint64_t> owner_bits;
    std::vector<uint8_t> scratch;     // room for one record's forms
    char why[2048] = {};
};

// Starts reading an answer to an IXFR from serial `held_serial` of zone
// `origin`.
void ixfr_begin(ixfr_difference& d, const char* origin, uint32_t held_serial);

// Takes the record at `c`'s position (within the message `c` spans, for its
// compressed names) and steps `c` over it.
ixfr_step ixfr_take_record(ixfr_difference& d, wire_cursor& c);

// What applying the difference gives.
enum class ixfr_applied {
    written,         // the new file is written through the writer
    failed,          // it does not apply; `why` says how
    write_failed,    // the writer failed (its line written)
    past_max_bytes,  // the new file passed `max_bytes`
    past_deadline,   // os.monotonic_ms passed `deadline_ms`
};

// The bounds and companions of one application.
struct ixfr_apply_limits {
    record_profile profile = record_profile::modern;
    uint64_t max_bytes = 0;     // 0: no bound
    int64_t deadline_ms = -1;   // negative: no bound
    zone_check* check = nullptr;  // every record written goes to it; null: none
    uint64_t records = 0;       // out: records written
};

// Reads the zone file at `path` (zone `origin`) as a stream and writes the
// new zone through `w` (reset by the caller): the new SOA first, the records
// held that the difference keeps, each with its new text when it changed,
// then the records it adds. Fails when the file does not read as a zone
// file of this zone at the serial held, when it lacks a record deleted, or
// holds one added.
ixfr_applied ixfr_apply(ixfr_difference& d, const char* path, const char* origin,
                        zone_file_writer& w, ixfr_apply_limits& limits);
