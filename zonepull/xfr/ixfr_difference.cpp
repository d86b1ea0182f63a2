// The difference of an IXFR answer, condensed, and its application to the
// zone file held (see ixfr_difference.hpp).
#include "xfr/ixfr_difference.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
extern "C" {
#include <libzscanner/error.h>
#include <libzscanner/scanner.h>
}

#include "platform/os.hpp"
#include "text/type_class_text.hpp"
#include "verify/canonical.hpp"
#include "verify/zone_check.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"
#include "zonefile/modern_writer.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// The records of a file are checked against the deadline in batches: the
// clock is not read for every one.
constexpr uint64_t DEADLINE_BATCH = 4096;

// The zone's name in lower-case wire form; the root is its one 0 byte.
std::vector<uint8_t> zone_wire_of(const char* origin)
{
    uint8_t wire[DNS_NAME_WIRE_MAX];
    const size_t length = name_to_wire(origin, origin + std::strlen(origin), wire);
    if (length == 0)
        return {0};
    return std::vector<uint8_t>(wire, wire + length);
}

// The zone's labels right to left, as a canonical blob holds its owner.
std::vector<uint8_t> reversed_of(const std::vector<uint8_t>& wire)
{
    size_t starts[128];
    size_t labels = 0;
    for (size_t i = 0; i < wire.size() && wire[i] != 0 && labels < 128; i += wire[i] + 1u)
        starts[labels++] = i;
    std::vector<uint8_t> out;
    for (size_t k = labels; k > 0; --k) {
        const size_t s = starts[k - 1];
        out.insert(out.end(), wire.begin() + long(s), wire.begin() + long(s + wire[s] + 1u));
    }
    return out;
}

// A record's name and type, for a line: "www.example. A".
void describe_record(const uint8_t* start, const uint8_t* msg, const uint8_t* end, char* out,
                     size_t room)
{
    wire_cursor c = wire_at(msg, end, start);
    wire_record record;
    if (!wire_read_record(c, record)) {
        std::snprintf(out, room, "(unreadable)");
        return;
    }
    char type_room[RECORD_TYPE_TEXT_SIZE];
    std::snprintf(out, room, "%s. %s", record.owner, record_type_text(record.type, type_room));
}

constexpr size_t OWNER_BITS = size_t(1) << 16;

// The hash of an owner in wire form, its letters taken in lower case.
size_t owner_hash(const uint8_t* owner, size_t length)
{
    uint64_t h = 1469598103934665603u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = owner[i] >= 'A' && owner[i] <= 'Z' ? uint8_t(owner[i] - 'A' + 'a') : owner[i];
        h = (h ^ b) * 1099511628211u;
    }
    return size_t(h % OWNER_BITS);
}

// Marks the owner of the record at `start` as one the difference names.
void mark_owner(ixfr_difference& d, const uint8_t* start, const wire_cursor& c)
{
    wire_cursor at = wire_at(c.start, c.end, start);
    uint8_t owner[DNS_NAME_WIRE_MAX];
    const int length = canonical_name(at, owner, true);
    if (length <= 0)
        return;
    const size_t bit = owner_hash(owner, size_t(length));
    d.owner_bits[bit / 64] |= uint64_t(1) << (bit % 64);
}

bool owner_marked(const ixfr_difference& d, const uint8_t* owner, size_t length)
{
    const size_t bit = owner_hash(owner, length);
    return (d.owner_bits[bit / 64] >> (bit % 64) & 1) != 0;
}

// A record's name and type from its key (key_of): "www.example. A".
void describe_key(const std::string& key, char* out, size_t room)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
    const size_t owner_length = bytes[0];
    uint8_t wire[DNS_NAME_WIRE_MAX + 1];
    canonical_owner_wire({bytes + 1, owner_length}, wire);
    wire_cursor c = wire_at(wire, wire + sizeof wire, wire);
    char owner[DNS_NAME_TEXT_SIZE];
    wire_expand_name(c, owner, int(sizeof owner));
    const uint16_t type = uint16_t(bytes[1 + owner_length] << 8 | bytes[2 + owner_length]);
    char type_room[RECORD_TYPE_TEXT_SIZE];
    std::snprintf(out, room, "%s. %s", owner, record_type_text(type, type_room));
}

// A record as the difference names it: its canonical blob without the
// length head and with the TTL cleared.
std::string key_of(std::span<const uint8_t> blob)
{
    std::string key(reinterpret_cast<const char*>(blob.data()) + 4, blob.size() - 4);
    const size_t ttl_at = 1 + size_t(blob[4]) + 4;
    std::memset(key.data() + ttl_at, 0, 4);
    return key;
}

// The serial in an SOA's canonical data (its numbers are the last 20 bytes).
uint32_t soa_serial(std::span<const uint8_t> rdata)
{
    if (rdata.size() < DNS_SOA_NUMBERS_LENGTH)
        return 0;
    wire_cursor numbers = wire_at(rdata.data(), rdata.data() + rdata.size(),
                                  rdata.data() + rdata.size() - DNS_SOA_NUMBERS_LENGTH);
    return wire_u32(numbers);
}

bool starts_with(std::span<const uint8_t> bytes, const std::vector<uint8_t>& prefix)
{
    return bytes.size() >= prefix.size() &&
           (prefix.empty() || std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0);
}

ixfr_step fail(ixfr_difference& d, const char* what, const uint8_t* start, const wire_cursor& c)
{
    char named[DNS_NAME_TEXT_SIZE + 32];
    describe_record(start, c.start, c.end, named, sizeof named);
    std::snprintf(d.why, sizeof d.why, "%s %s", what, named);
    return ixfr_step::failed;
}

ixfr_step take_deletion(ixfr_difference& d, const std::string& key, const uint8_t* start,
                        const wire_cursor& c)
{
    const auto found = d.changes.find(key);
    if (found == d.changes.end()) {
        ixfr_change change;
        change.in_held = true;
        d.changes.emplace(key, std::move(change));
        return ixfr_step::more;
    }
    if (!found->second.in_new)
        return fail(d, "deleted record not in the zone held:", start, c);
    found->second.in_new = false;
    return ixfr_step::more;
}

ixfr_step take_addition(ixfr_difference& d, const std::string& key, const uint8_t* start,
                        wire_cursor& after, std::string record)
{
    auto found = d.changes.find(key);
    if (found == d.changes.end()) {
        ixfr_change change;
        change.in_new = true;
        change.record = std::move(record);
        // The map's elements stay where they are as it grows.
        d.added_order.push_back(&*d.changes.emplace(key, std::move(change)).first);
        return ixfr_step::more;
    }
    if (found->second.in_new)
        return fail(d, "added record already in the zone held:", start, after);
    found->second.in_new = true;
    found->second.record = std::move(record);
    return ixfr_step::more;
}

// An SOA record of the zone in the sequences' places.
ixfr_step take_sequence_soa(ixfr_difference& d, uint32_t serial, std::span<const uint8_t> rdata)
{
    if (d.stage == ixfr_stage::deleting) {
        d.current_serial = serial;
        d.stage = ixfr_stage::adding;
        return ixfr_step::more;
    }
    if (d.current_serial == d.new_serial) {
        if (serial != d.new_serial) {
            std::snprintf(d.why, sizeof d.why,
                          "closing SOA serial %u is not the opening one's, %u", unsigned(serial),
                          unsigned(d.new_serial));
            return ixfr_step::failed;
        }
        // The closing SOA repeats the opening one; one of the same serial
        // with other timers or names is not the zone the difference ends at.
        if (std::string_view(reinterpret_cast<const char*>(rdata.data()), rdata.size()) != d.new_soa_rdata) {
            std::snprintf(d.why, sizeof d.why,
                          "closing SOA of serial %u differs from the opening one", unsigned(serial));
            return ixfr_step::failed;
        }
        d.stage = ixfr_stage::complete;
        return ixfr_step::complete;
    }
    if (serial != d.current_serial) {
        std::snprintf(d.why, sizeof d.why,
                      "a sequence starts at serial %u, not at %u where the one before ended",
                      unsigned(serial), unsigned(d.current_serial));
        return ixfr_step::failed;
    }
    ++d.sequences;
    d.stage = ixfr_stage::deleting;
    return ixfr_step::more;
}

// The record's uncompressed wire form, from `start` within `c`'s span.
std::string uncompressed_at(ixfr_difference& d, const uint8_t* start, const wire_cursor& c)
{
    wire_cursor at = wire_at(c.start, c.end, start);
    const size_t length = uncompressed_record(at, d.scratch.data() + CANONICAL_BLOB_MAX);
    return std::string(reinterpret_cast<const char*>(d.scratch.data()) + CANONICAL_BLOB_MAX,
                       length);
}

// Writes the record in wire form `bytes` (names uncompressed) as the
// profile writes a received one, and hands it to the checks.
record_outcome write_wire_record(zone_file_writer& w, const ixfr_apply_limits& limits,
                                 const uint8_t* bytes, size_t length)
{
    wire_cursor c = wire_at(bytes, bytes + length, bytes);
    wire_record record;
    if (!wire_read_record(c, record))
        return record_outcome::refused;
    const record_outcome outcome = limits.profile == record_profile::modern
                                       ? write_modern_record(w, record)
                                       : write_seed_record(w, record);
    if (outcome == record_outcome::taken && limits.check != nullptr)
        check_collect(*limits.check, wire_at(bytes, bytes + length, bytes));
    return outcome;
}

// The zone file held, read a piece at a time and each piece handed to the
// scanner: memory stays that of a piece, whatever the file's size. A
// piece ends at a line end outside parentheses, quotes and comments, so no
// record is cut; the scanner keeps $ORIGIN, $TTL and the last owner from
// one piece to the next.
struct held_reader {
    // A piece is at least this much of the file; one record longer than
    // the room doubles it, up to the most any record's text can take.
    static constexpr size_t PIECE = 64 * 1024;
    static constexpr size_t MOST = 4 * 1024 * 1024;

    std::unique_ptr<zs_scanner_t> scanner = std::make_unique<zs_scanner_t>();
    bool ready = false;
    FILE* stream = nullptr;
    std::vector<char> buffer = std::vector<char>(PIECE);
    size_t length = 0;     // bytes in the buffer
    size_t fed = 0;        // of them, those handed to the scanner
    bool at_end = false;   // the stream has no more
    bool fed_last = false; // the last piece is with the scanner
    const char* problem = nullptr;  // why reading stopped, beyond the scanner's state

    held_reader() = default;
    held_reader(const held_reader&) = delete;
    held_reader& operator=(const held_reader&) = delete;
    ~held_reader()
    {
        if (ready)
            zs_deinit(scanner.get());
        if (stream != nullptr)
            std::fclose(stream);
    }
};

// Where the last line end lies behind which no record goes on, in the
// `length` bytes of `text` that start at a record's start; 0 for none.
// The bytes last_record_end looks at; any other is stepped over at once.
constexpr std::array<bool, 256> LEXICAL = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'\n', '\\', '"', ';', '(', ')'})
        table[c] = true;
    return table;
}();

size_t last_record_end(const char* text, size_t length)
{
    int depth = 0;
    bool quoted = false;
    bool comment = false;
    size_t last = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!LEXICAL[static_cast<unsigned char>(c)])
            continue;
        if (comment) {
            comment = c != '\n';
        } else if (c == '\\') {
            ++i;
            continue;
        } else if (quoted) {
            quoted = c != '"';
            continue;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            comment = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        }
        if (c == '\n' && depth == 0)
            last = i + 1;
    }
    return last;
}

// Hands the scanner the next piece of the file; false (with `problem`)
// when the file cannot be read or holds a record longer than MOST.
bool feed_piece(held_reader& r)
{
    std::memmove(r.buffer.data(), r.buffer.data() + r.fed, r.length - r.fed);
    r.length -= r.fed;
    r.fed = 0;
    for (;;) {
        while (!r.at_end && r.length < r.buffer.size()) {
            const size_t n =
                std::fread(r.buffer.data() + r.length, 1, r.buffer.size() - r.length, r.stream);
            r.length += n;
            if (n == 0 && std::ferror(r.stream)) {
                r.problem = "a read failed";
                return false;
            }
            r.at_end = n == 0;
        }
        const size_t end = r.at_end ? r.length : last_record_end(r.buffer.data(), r.length);
        if (end > 0 || r.at_end) {
            r.fed = end;
            r.fed_last = r.at_end;
            return zs_set_input_string(r.scanner.get(), r.buffer.data(), end) == 0;
        }
        if (r.buffer.size() >= held_reader::MOST) {
            r.problem = "a record runs past 4 MiB of text";
            return false;
        }
        r.buffer.resize(r.buffer.size() * 2);
    }
}

// Opens the zone file at `path` for reading with origin `origin`; false
// with `why` set when it cannot be read.
bool open_held(held_reader& r, const char* path, const char* origin, char* why, size_t room)
{
    zs_scanner_t* s = r.scanner.get();
    std::string origin_text = origin;
    origin_text += '.';
    if (zs_init(s, origin_text.c_str(), C_IN, 3600) != 0) {
        std::snprintf(why, room, "the zone file reader cannot be set up");
        return false;
    }
    r.ready = true;
    r.stream = os.open_read_stream(path);
    if (r.stream == nullptr) {
        std::snprintf(why, room, "zone file %s cannot be read: %s", path, std::strerror(errno));
        return false;
    }
    if (!feed_piece(r)) {
        std::snprintf(why, room, "zone file %s cannot be read: %s", path,
                      r.problem != nullptr ? r.problem : "the reader refused it");
        return false;
    }
    return true;
}

// The record the scanner holds in wire form, into `out`.
size_t scanned_record(const zs_scanner_t* s, uint8_t* out)
{
    size_t at = 0;
    std::memcpy(out, s->r_owner, s->r_owner_length);
    at += s->r_owner_length;
    const uint8_t fixed[10] = {uint8_t(s->r_type >> 8),   uint8_t(s->r_type),
                               uint8_t(s->r_class >> 8),  uint8_t(s->r_class),
                               uint8_t(s->r_ttl >> 24),   uint8_t(s->r_ttl >> 16),
                               uint8_t(s->r_ttl >> 8),    uint8_t(s->r_ttl),
                               uint8_t(s->r_data_length >> 8), uint8_t(s->r_data_length)};
    std::memcpy(out + at, fixed, sizeof fixed);
    at += sizeof fixed;
    std::memcpy(out + at, s->r_data, s->r_data_length);
    return at + s->r_data_length;
}

// Reads the next record of the file, the next piece when one is used up;
// false at the file's end or on an error (the scanner's state, or the
// reader's problem, tells which).
bool next_record(held_reader& r)
{
    zs_scanner_t* s = r.scanner.get();
    for (;;) {
        if (zs_parse_record(s) != 0)
            return false;
        if (s->state == ZS_STATE_DATA)
            return true;
        if (s->state != ZS_STATE_EOF || r.fed_last || !feed_piece(r))
            return false;
    }
}

// Why the reading stopped, when it was not at the file's end.
bool scan_ended_well(const held_reader& r, const char* path, char* why, size_t room)
{
    const zs_scanner_t* s = r.scanner.get();
    if (r.problem != nullptr) {
        std::snprintf(why, room, "zone file %s cannot be read: %s", path, r.problem);
        return false;
    }
    if (s->state == ZS_STATE_EOF)
        return true;
    if (s->state == ZS_STATE_INCLUDE)
        std::snprintf(why, room, "zone file %s has an $INCLUDE", path);
    else
        std::snprintf(why, room, "zone file %s does not parse: %s, line %llu", path,
                      zs_strerror(s->error.code),
                      static_cast<unsigned long long>(s->line_counter));
    return false;
}

// Checks that the scanned record is the zone's SOA at `serial`; its data
// into `rdata`.
bool held_soa_good(const zs_scanner_t* s, const std::vector<uint8_t>& zone_wire, uint32_t serial,
                   const char* path, char* why, size_t room, std::vector<uint8_t>* rdata)
{
    std::vector<uint8_t> owner(s->r_owner, s->r_owner + s->r_owner_length);
    for (uint8_t& b : owner)
        b = b >= 'A' && b <= 'Z' ? uint8_t(b - 'A' + 'a') : b;
    if (s->r_type != T_SOA || owner != zone_wire) {
        std::snprintf(why, room, "zone file %s does not start with the zone's SOA", path);
        return false;
    }
    const uint32_t held = soa_serial({s->r_data, s->r_data_length});
    if (held != serial) {
        std::snprintf(why, room, "zone file %s has serial %u, not %u", path, unsigned(held),
                      unsigned(serial));
        return false;
    }
    if (rdata != nullptr)
        rdata->assign(s->r_data, s->r_data + s->r_data_length);
    return true;
}

}  // namespace

ixfr_held read_held_soa(const char* path, const char* origin, uint32_t serial)
{
    ixfr_held held;
    held_reader reader;
    if (!open_held(reader, path, origin, held.why, sizeof held.why))
        return held;
    const zs_scanner_t* s = reader.scanner.get();
    if (!next_record(reader)) {
        if (scan_ended_well(reader, path, held.why, sizeof held.why))
            std::snprintf(held.why, sizeof held.why, "zone file %s holds no record", path);
        return held;
    }
    held.usable = held_soa_good(s, zone_wire_of(origin), serial, path, held.why,
                                sizeof held.why, &held.soa_rdata);
    held.serial = serial;
    return held;
}

void ixfr_begin(ixfr_difference& d, const char* origin, uint32_t held_serial)
{
    d = ixfr_difference{};
    d.held_serial = held_serial;
    d.zone_wire = zone_wire_of(origin);
    d.zone_reversed = reversed_of(d.zone_wire);
    d.owner_bits.assign(OWNER_BITS / 64, 0);
    d.scratch.resize(2 * CANONICAL_BLOB_MAX);
}

ixfr_step ixfr_take_record(ixfr_difference& d, wire_cursor& c)
{
    const uint8_t* start = c.pos;
    if (d.stage == ixfr_stage::complete)
        return ixfr_step::complete;
    const size_t blob_length = canonical_blob(c, d.scratch.data());
    if (blob_length == 0) {
        std::snprintf(d.why, sizeof d.why, "malformed record at offset %ld",
                      long(start - c.start));
        return ixfr_step::failed;
    }
    const std::span<const uint8_t> blob(d.scratch.data(), blob_length);
    const canonical_record parts = canonical_parts(blob);
    const std::vector<uint8_t>& zone_reversed = d.zone_reversed;
    const bool at_apex = parts.owner_reversed.size() == zone_reversed.size() &&
                         starts_with(parts.owner_reversed, zone_reversed);
    const bool in_zone = starts_with(parts.owner_reversed, zone_reversed);
    const bool zone_soa = parts.type == T_SOA && at_apex;
    // The file is read back as class IN, the one class its reader takes.
    if (parts.klass != C_IN)
        return fail(d, "record of a class other than IN:", start, c);
    if (parts.type == T_SOA && !at_apex && d.stage != ixfr_stage::second)
        return fail(d, "SOA of another zone:", start, c);
    const uint32_t serial = zone_soa ? soa_serial(parts.rdata) : 0;
    switch (d.stage) {
    case ixfr_stage::opening:
        if (!zone_soa)
            return fail(d, "the answer does not open with the zone's SOA but", start, c);
        d.new_serial = serial;
        if (serial == d.held_serial)
            return ixfr_step::up_to_date;
        d.new_soa_rdata.assign(parts.rdata.begin(), parts.rdata.end());
        d.new_soa = uncompressed_at(d, start, c);
        d.stage = ixfr_stage::second;
        return ixfr_step::more;
    case ixfr_stage::second:
        if (!zone_soa || serial == d.new_serial)
            return ixfr_step::axfr_form;
        if (serial != d.held_serial) {
            std::snprintf(d.why, sizeof d.why,
                          "the difference starts at serial %u, not at the serial held, %u",
                          unsigned(serial), unsigned(d.held_serial));
            return ixfr_step::failed;
        }
        d.current_serial = serial;
        d.sequences = 1;
        d.stage = ixfr_stage::deleting;
        return ixfr_step::more;
    case ixfr_stage::deleting:
    case ixfr_stage::adding:
        break;
    case ixfr_stage::complete:
        return ixfr_step::complete;
    }
    if (zone_soa)
        return take_sequence_soa(d, serial, parts.rdata);
    if (!in_zone)
        return fail(d, "record outside the zone:", start, c);
    const std::string key = key_of(blob);
    mark_owner(d, start, c);
    if (d.stage == ixfr_stage::deleting)
        return take_deletion(d, key, start, c);
    return take_addition(d, key, start, c, uncompressed_at(d, start, c));
}

ixfr_applied ixfr_apply(ixfr_difference& d, const char* path, const char* origin,
                        zone_file_writer& w, ixfr_apply_limits& limits)
{
    limits.records = 0;
    held_reader reader;
    if (!open_held(reader, path, origin, d.why, sizeof d.why))
        return ixfr_applied::failed;
    const zs_scanner_t* s = reader.scanner.get();
    if (!next_record(reader)) {
        if (scan_ended_well(reader, path, d.why, sizeof d.why))
            std::snprintf(d.why, sizeof d.why, "zone file %s holds no record", path);
        return ixfr_applied::failed;
    }
    if (!held_soa_good(s, d.zone_wire, d.held_serial, path, d.why, sizeof d.why, nullptr))
        return ixfr_applied::failed;
    for (auto& [key, change] : d.changes)
        change.seen = false;
    uint8_t* record = d.scratch.data() + CANONICAL_BLOB_MAX;
    // Each record written: the writer's verdict, the bounds.
    auto written = [&](const uint8_t* bytes, size_t length) -> ixfr_applied {
        switch (write_wire_record(w, limits, bytes, length)) {
        case record_outcome::taken:
            break;
        case record_outcome::refused: {
            char named[DNS_NAME_TEXT_SIZE + 32];
            describe_record(bytes, bytes, bytes + length, named, sizeof named);
            std::snprintf(d.why, sizeof d.why, "record %s not written", named);
            return ixfr_applied::failed;
        }
        case record_outcome::write_failed:
            return ixfr_applied::write_failed;
        }
        ++limits.records;
        if (limits.max_bytes != 0 && w.out.size() > limits.max_bytes)
            return ixfr_applied::past_max_bytes;
        if (limits.deadline_ms >= 0 && limits.records % DEADLINE_BATCH == 0 &&
            os.monotonic_ms() > limits.deadline_ms)
            return ixfr_applied::past_deadline;
        return ixfr_applied::written;
    };
    ixfr_applied step = written(reinterpret_cast<const uint8_t*>(d.new_soa.data()),
                                d.new_soa.size());
    while (step == ixfr_applied::written && next_record(reader)) {
        const size_t length = scanned_record(s, record);
        if (!owner_marked(d, s->r_owner, s->r_owner_length)) {
            step = written(record, length);
            continue;
        }
        wire_cursor c = wire_at(record, record + length, record);
        const size_t blob_length = canonical_blob(c, d.scratch.data());
        if (blob_length == 0) {
            std::snprintf(d.why, sizeof d.why, "zone file %s: a record does not read, line %llu",
                          path, static_cast<unsigned long long>(s->line_counter));
            return ixfr_applied::failed;
        }
        const auto found = d.changes.find(key_of({d.scratch.data(), blob_length}));
        if (found == d.changes.end()) {
            step = written(record, length);
            continue;
        }
        ixfr_change& change = found->second;
        if (!change.in_held) {
            char named[DNS_NAME_TEXT_SIZE + 32];
            describe_record(record, record, record + length, named, sizeof named);
            std::snprintf(d.why, sizeof d.why, "added record already in the zone held: %s",
                          named);
            return ixfr_applied::failed;
        }
        // A record the file holds twice is one record: written once.
        const bool first = !change.seen;
        change.seen = true;
        if (first && change.in_new)
            step = written(reinterpret_cast<const uint8_t*>(change.record.data()),
                           change.record.size());
    }
    if (step != ixfr_applied::written)
        return step;
    if (!scan_ended_well(reader, path, d.why, sizeof d.why))
        return ixfr_applied::failed;
    for (const auto& [key, change] : d.changes) {
        if (change.in_held && !change.seen) {
            char named[DNS_NAME_TEXT_SIZE + 32];
            describe_key(key, named, sizeof named);
            std::snprintf(d.why, sizeof d.why, "deleted record not in the zone held: %s", named);
            return ixfr_applied::failed;
        }
    }
    for (const auto* added : d.added_order) {
        const ixfr_change& change = added->second;
        if (change.in_held || !change.in_new)
            continue;
        step = written(reinterpret_cast<const uint8_t*>(change.record.data()),
                       change.record.size());
        if (step != ixfr_applied::written)
            return step;
    }
    return ixfr_applied::written;
}
