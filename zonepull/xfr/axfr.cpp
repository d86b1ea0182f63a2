// The zone transfer (AXFR) over a connection whose SOA check found the
// server's copy newer: the AXFR query, then message after message handed
// record by record to the writer of the profile in force, from the opening
// SOA record to the closing one, restarting when the serial changes.
#include "xfr/axfr.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "text/type_class_text.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/nocase.hpp"
#include "wire/record.hpp"
#include "wire/zone_scope.hpp"
#include "verify/zone_check.hpp"
#include "xfr/framed_reader.hpp"
#include "xfr/ixfr_difference.hpp"
#include "xfr/soa_reader.hpp"
#include "xfr/transfer.hpp"
#include "zonefile/modern_writer.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// What handling one message of a transfer leads to.
enum class message_outcome {
    next_pass,     // go on reading the transfer
    restart,       // the serial changed: start the transfer again
    complete,      // the closing SOA record has come
    failed,        // the attempt ends in an error, its lines written
    malformed_soa, // an SOA record that cannot be read: next server, in error
    write_failed,  // the zone file cannot be written, its line written: the
                   // run ends at once, nothing more printed
    up_to_date,    // an IXFR answered with the serial held
    fall_back,     // an IXFR did not add up, its line written: ask AXFR
};

// Where the transfer stands. Before the opening SOA record every message is
// asked for by an AXFR query of its own; behind it the server sends on up to
// the closing one. With a key, unsigned messages may come before a signed
// one that covers them: they are held, and while they are no query goes out;
// the signed message hands them on first, in the phase they came in.
enum class axfr_phase {
    opening,       // no opening SOA record yet
    opening_held,  // no opening SOA record yet, unsigned messages held
    zone,          // the opening SOA record has come
    zone_held,     // the opening SOA record has come, unsigned messages held
};

bool messages_held(axfr_phase phase)
{
    return phase == axfr_phase::opening_held || phase == axfr_phase::zone_held;
}

// The same phase with unsigned messages held, or with them handed on.
axfr_phase with_messages_held(axfr_phase phase, bool held)
{
    const bool opening = phase == axfr_phase::opening || phase == axfr_phase::opening_held;
    if (opening)
        return held ? axfr_phase::opening_held : axfr_phase::opening;
    return held ? axfr_phase::zone_held : axfr_phase::zone;
}

// Writes a record as the profile says.
record_outcome write_record(zone_file_writer& w, record_profile profile, const wire_record& record)
{
    switch (profile) {
    case record_profile::modern:
        return write_modern_record(w, record);
    case record_profile::seed:
        break;
    }
    return write_seed_record(w, record);
}

// Where the profile says a record ends: the bytes it takes from its owner
// name on, or -1.
int record_extent(record_profile profile, const wire_record& record)
{
    switch (profile) {
    case record_profile::modern:
        return wire_record_length(record);
    case record_profile::seed:
        break;
    }
    return seed_record_extent(record);
}

// Per-transfer state, reset at the start of a transfer and at a restart.
struct transfer_state {
    axfr_phase phase;
    record_profile profile;          // the profile in force, chosen once
    char opening_owner[DNS_NAME_TEXT_SIZE];
    uint32_t opening_serial;
    char owner[DNS_NAME_TEXT_SIZE];  // the owner of the record in hand
    size_t owner_length;             // its text's length
    size_t owner_label_length;       // its first label's (first_label_length)
    zone_text zone;                  // the zone's name, as names are compared with it
    // Within one message: where the name of the owner above lies (the
    // record's own offset, or where its owner's compression pointer leads;
    // -1 when it did not expand), and whether it lies in the zone. The
    // records of one owner point to one name; a record whose owner is a
    // pointer to that name has that same text and place.
    int owner_at;
    bool owner_in_zone;
    unsigned outside;                // records outside the zone, not written
    zone_request scratch;
    zone_check* check;               // the records held for the checks; null: none asked for
    // With an IXFR asked: its difference, and whether the answer has shown
    // its form. Once it is a whole zone the AXFR state above takes it.
    ixfr_difference* ixfr;           // null: AXFR
    bool ixfr_incremental;           // the answer is a difference
};

// Whether the messages go to the IXFR reader rather than the AXFR state.
bool reading_ixfr(const transfer_state& ts)
{
    return ts.ixfr != nullptr;
}

// Whether the opening SOA record is still to come (messages held or not).
bool before_opening_soa(const transfer_state& ts)
{
    return ts.phase == axfr_phase::opening || ts.phase == axfr_phase::opening_held;
}

// Begins the transfer again: no SOA seen, the writer at the file's start.
void restart_zone_file(const attempt& at, transfer_state& ts)
{
    ts.phase = axfr_phase::opening;
    ts.outside = 0;
    if (ts.check != nullptr)
        check_restart(*ts.check);
    reset_output(at.writer, at.zp->origin);
    current_result.transfer_begun = true;
    current_result.incremental = false;
    current_result.records = 0;
    current_result.bytes = 0;
}

// Empties the temporary file; the next text goes to its start. False, with
// the system error line written, when it cannot be emptied: text of an
// earlier copy could stay behind a shorter new one.
bool empty_zone_file(zone_file_writer& writer)
{
    if (writer.out.empty() == 0)
        return true;
    const int err = errno;
    const char* path = writer.out.path();
    fprintf(stderr, "%s: %s\n", path != nullptr ? path : "", strerror(err));
    note_reason(run_reason::write);
    return false;
}

// The reason a transfer ends with when its next message does not come whole.
run_reason frame_reason(frame_status status)
{
    switch (status) {
    case frame_status::message: return current_result.reason;
    case frame_status::empty: return run_reason::bad_answer;  // before the closing SOA
    case frame_status::no_room: return run_reason::start_up;
    case frame_status::past_deadline: return run_reason::transfer_bound;
    case frame_status::length_failed:
    case frame_status::body_failed: break;
    }
    return run_reason::no_answer;
}

// The line of a transfer that passed ZONEPULL_MAX_SECONDS.
void say_past_max_seconds(const attempt& at)
{
    if (!quiet)
        fprintf(stderr, "zonepull: zone %s: transfer from %s passed ZONEPULL_MAX_SECONDS, %u second%s\n",
                at.zp->origin, at.address, at.settings.max_seconds, at.settings.max_seconds == 1 ? "" : "s");
}

// Receives one framed transfer message into the buffer, growing the buffer
// for a message longer than it (the same rule as for the SOA answer). Gives
// next_pass with `length` set, failed otherwise (a length of 0 too).
message_outcome receive_transfer_message(attempt& at, int sock, int& length)
{
    const frame_result frame = receive_framed_message(at.reader, sock, false, 0);
    length = frame.length;
    note_reason(frame_reason(frame.status));
    switch (frame.status) {
    case frame_status::message:
        current_result.received += uint64_t(frame.length) + 2;
        return message_outcome::next_pass;
    case frame_status::empty:
        // The closing SOA record has not come: what was received is part of
        // a zone at most.
        if (!quiet)
            fprintf(stderr, "message of length 0 before the closing SOA from %s, zone %s\n",
                    at.address, at.zp->origin);
        return message_outcome::failed;
    case frame_status::length_failed:
        if (debug_level >= 2)
            fprintf(stderr, "recv failed: n= %d, sock_errno = %d\n", frame.last, frame.sock_error);
        return message_outcome::failed;
    case frame_status::no_room:
        fprintf(stderr, "malloc(%u) failed for AXFR from server %s, zone %s\n", unsigned(length),
                at.address, at.zp->origin);
        return message_outcome::failed;
    case frame_status::past_deadline:
        say_past_max_seconds(at);
        return message_outcome::failed;
    case frame_status::body_failed:
        break;
    }
    if (debug_level >= 2)
        fputs("recv failed\n", stderr);
    return message_outcome::failed;
}

// The opening SOA record, its owner in ts.owner: its owner and serial.
message_outcome opening_soa(transfer_state& ts, const wire_record& record)
{
    ts.phase = axfr_phase::zone;
    std::memcpy(ts.opening_owner, ts.owner, ts.owner_length + 1);
    if (!record.soa_read)
        return message_outcome::malformed_soa;
    ts.opening_serial = record.soa.serial;
    if (debug_level >= 3)
        fprintf(stderr, "first SOA for %s, serial %d\n", ts.opening_owner,
                int(ts.opening_serial));
    return message_outcome::next_pass;
}

// A later SOA record, its owner in ts.owner: another owner is passed over;
// the zone's own either closes the transfer (same serial) or restarts it.
message_outcome later_soa(transfer_state& ts, const wire_record& record)
{
    if (!same_text_nocase(ts.owner, ts.opening_owner)) {
        if (debug_level >= 2)
            fprintf(stderr, "extraneous SOA for %s\n", ts.owner);
        return message_outcome::next_pass;
    }
    if (!record.soa_read)
        return message_outcome::malformed_soa;
    take_soa_values(&ts.scratch, record.soa);
    if (debug_level >= 2)
        fprintf(stderr, "SOA, serial %d\n", int(ts.scratch.serial));
    if (ts.scratch.serial == ts.opening_serial)
        return message_outcome::complete;
    return message_outcome::restart;
}

// Writes the "record too short" pair of lines; the attempt ends in error.
message_outcome short_record(attempt& at)
{
    note_reason(run_reason::bad_answer);
    if (!quiet)
        fprintf(stderr, "record too short from %s, zone %s\n", at.address, at.zp->origin);
    if (debug_level != 0)
        fprintf(stderr, "record too short from %s\n", at.address);
    return message_outcome::failed;
}

// Writes the print_update line for the record at `offset`; the attempt ends
// in error.
message_outcome record_does_not_fit(const attempt&, int offset, int written)
{
    note_reason(run_reason::bad_answer);
    if (debug_level != 0)
        fprintf(stderr, "getzone: print_update failed (%d, %d)\n", offset, written);
    return message_outcome::failed;
}

// Steps over the header and the one question of a transfer message of
// `length` bytes (exactly one, whatever QDCOUNT says above 0), to the first
// record. When a record is to follow, at least one byte must remain behind
// the question. False when the message is too short for that.
bool skip_to_records(int length, bool record_follows, wire_cursor& c)
{
    if (length < DNS_HEADER_LENGTH)
        return false;
    wire_skip(c, 4);
    const unsigned qdcount = wire_u16(c);
    wire_skip(c, 6);
    if (qdcount == 0)
        return true;
    const uint8_t* question = c.pos;
    const int name_length = wire_skip_name(c);
    if (name_length < 0)
        return false;
    const size_t need = size_t(name_length) + 4 + (record_follows ? 1 : 0);
    if (size_t(c.end - question) < need)
        return false;
    wire_skip(c, 4);
    return true;
}

// The opening SOA record of another zone ends the attempt in error.
message_outcome opening_soa_of_another_zone(attempt& at, const char* owner)
{
    note_reason(run_reason::no_soa);
    if (!quiet)
        fprintf(stderr, "opening SOA for %s from %s, zone %s\n", owner[0] != '\0' ? owner : ".",
                at.address, at.zp->origin);
    return message_outcome::failed;
}

// A record whose owner lies outside the zone: counted and stepped over, not
// written. Gives the bytes the record takes (owner, fixed fields, RDATA), or
// -1 when they run past the message's end.
int pass_over_outside_record(transfer_state& ts, const wire_record& record)
{
    const int taken = wire_record_length(record);
    if (taken < 0)
        return -1;
    ++ts.outside;
    if (debug_level >= 3)
        fprintf(stderr, "outside the zone, not written: %s type %u\n",
                ts.owner[0] != '\0' ? ts.owner : ".", unsigned(record.type));
    return taken;
}

// Why take_record gave -1, beyond a record that is refused.
enum class record_stop {
    none,
    write_failed,  // the writer cannot write the zone file (its line written)
    too_long,      // the default writer refused a record for the length of its data
    past_max_bytes,  // the zone file has grown past ZONEPULL_MAX_BYTES
};

// The bytes of the sorted runs on disk that the checks hold.
uint64_t held_on_disk(const transfer_state& ts)
{
    return ts.check != nullptr ? ts.check->store.on_disk : 0;
}

// The record goes to the writer, or is passed over when its owner lies
// outside the zone. Gives the bytes it takes as the profile counts them, or
// -1 when the writer refuses it or the transfer is to stop (`stop` says why).
int take_record(const attempt& at, transfer_state& ts, const wire_record& record,
                record_stop& stop)
{
    if (!ts.owner_in_zone)
        return pass_over_outside_record(ts, record);
    switch (write_record(at.writer, ts.profile, record)) {
    case record_outcome::taken:
        // The sorted runs of the records held for the checks take the same
        // disk as the file.
        if (at.settings.max_bytes != 0 &&
            at.writer.out.size() + held_on_disk(ts) > at.settings.max_bytes) {
            stop = record_stop::past_max_bytes;
            return -1;
        }
        return record_extent(ts.profile, record);
    case record_outcome::refused:
        if (ts.profile == record_profile::seed && seed_data_size(record) > SEED_MAX_DATA_SIZE)
            stop = record_stop::too_long;
        return -1;
    case record_outcome::write_failed:
        break;
    }
    stop = record_stop::write_failed;
    return -1;
}

// The zone file, with the runs the checks hold on disk, has grown past
// ZONEPULL_MAX_BYTES: that server's transfer ends in error, unless -q with
// a line.
message_outcome past_max_bytes(const attempt& at, const transfer_state& ts)
{
    note_reason(run_reason::transfer_bound);
    if (!quiet)
        fprintf(stderr,
                "zonepull: zone %s: transfer from %s passed ZONEPULL_MAX_BYTES, %llu bytes of "
                "zone file%s\n",
                at.zp->origin, at.address, static_cast<unsigned long long>(at.settings.max_bytes),
                held_on_disk(ts) != 0 ? " and records held on disk for the checks" : "");
    return message_outcome::failed;
}

// A record whose data is longer than the default writer takes: besides the
// print_update line, one line unless -q naming it; the attempt ends in error.
message_outcome record_too_long(const attempt& at, const transfer_state& ts,
                                const wire_record& record, int offset)
{
    record_does_not_fit(at, offset, -1);
    note_reason(run_reason::record_too_long);
    if (!quiet)
        fprintf(stderr,
                "zonepull: zone %s: record %s %s of %d bytes from %s is longer than the %d bytes "
                "the default profile writes; ZONEPULL_PROFILE=modern writes it\n",
                at.zp->origin, ts.owner[0] != '\0' ? ts.owner : ".", type_name(int(record.type)).text,
                seed_data_size(record), at.address, SEED_MAX_DATA_SIZE);
    return message_outcome::failed;
}

// The offset a name at `record` points to when it is a compression pointer
// alone, else -1.
int owner_pointer(const uint8_t* msg, const uint8_t* record, const uint8_t* end)
{
    wire_cursor c = wire_at(msg, end, record);
    const unsigned first = wire_u16(c);
    return !c.failed && (first & DNS_POINTER_BITS) == DNS_POINTER_BITS ? int(first & ~DNS_POINTER_BITS)
                                                                       : -1;
}

// A record that does not end the message while one record a message is
// taken: when the header counts more than one record, the primary packs
// them, and a line unless -q says which settings take such messages.
void report_packed_records(const attempt& at, const uint8_t* msg, int length)
{
    wire_cursor header = wire_at(msg, msg + length, msg + 6);
    const unsigned ancount = wire_u16(header);
    if (header.failed || ancount < 2)
        return;
    note_reason(run_reason::packed_messages);
    if (quiet)
        return;
    fprintf(stderr,
            "zonepull: zone %s: %u records in one message from %s; ZONEPULL_PROFILE=modern or "
            "ZONEPULL_AXFR_MULTI=1 takes them\n",
            at.zp->origin, ancount, at.address);
}

// What take_owner gives for an owner that cannot even be stepped over.
constexpr int OWNER_TOO_SHORT = -2;

// The owner of the record at `c`'s position, and `c` left behind its name:
// expanded into ts.owner, or, when it is a pointer to the name of the
// owner above, that owner as it stands; whether it lies in the zone. Gives
// the bytes the name takes, -1 when it does not expand (the record then
// cannot be read: the writer's failure to report) or OWNER_TOO_SHORT.
int take_owner(transfer_state& ts, const uint8_t* msg, const uint8_t* end, wire_cursor& c)
{
    const uint8_t* record = c.pos;
    const int pointer = owner_pointer(msg, record, end);
    wire_cursor owner_name = wire_at(msg, end, record);
    if (pointer >= 0 && pointer == ts.owner_at) {
        wire_skip(owner_name, 2);
        c = owner_name;
        return 2;
    }
    // An owner expanded takes the bytes that stepping over it would.
    size_t label_length = ts.owner_label_length;
    const int owner_length = wire_expand_name(owner_name, ts.owner, DNS_NAME_TEXT_SIZE,
                                              &ts.owner_length, &label_length);
    const bool owner_known = owner_length >= 0;
    if (owner_known)
        c = owner_name;
    else if (wire_skip_name(c) < 0)
        return OWNER_TOO_SHORT;
    ts.owner_at = !owner_known ? -1 : pointer >= 0 ? pointer : int(record - msg);
    ts.owner_in_zone = owner_known && name_in_zone(ts.owner, ts.owner_length, ts.zone);
    if (owner_known)
        ts.owner_label_length = label_length != WIRE_LABEL_LENGTH_UNKNOWN
                                    ? label_length
                                    : first_label_length(ts.owner);
    return owner_length;
}

// Reads the record at `start` once, its owner (of `owner_length` bytes) as
// take_owner left it in ts.owner; false when its fixed fields run past the
// message's end.
bool read_record(const transfer_state& ts, const uint8_t* msg, const uint8_t* end,
                 const uint8_t* start, int owner_length, wire_record& record)
{
    const wire_owner owner{ts.owner, size_t(owner_length), ts.owner_length,
                           ts.owner_label_length};
    wire_cursor c = wire_at(msg, end, start);
    return wire_read_record(c, record, &owner);
}

// The TYPE field at `c`, for a record too short to be read whole (0 when
// even that is cut short).
unsigned type_field_at(wire_cursor c) { return wire_u16(c); }

// Whether the SOA record that would open the transfer belongs to another
// zone.
bool opens_another_zone(const transfer_state& ts, unsigned type)
{
    return type == T_SOA && before_opening_soa(ts) &&
           !names_the_zone(ts.owner, ts.owner_length, ts.zone);
}

// Whether the record at `offset` took `written` bytes within the message of
// `length` bytes, and, as the last of it, up to its end. Else the lines and
// false.
bool record_fits(const attempt& at, const uint8_t* msg, int length, int offset, int written,
                 bool last)
{
    // Compared as counts, not as pointers, so a count past the end is safe.
    if (written >= 0 && written <= length - offset && (!last || written == length - offset))
        return true;
    record_does_not_fit(at, offset, written);
    if (!at.settings.axfr_multi)
        report_packed_records(at, msg, length);
    return false;
}

// Every record of the zone, written or passed over, goes to the checks.
void collect_for_checks(transfer_state& ts, const wire_record& record)
{
    if (ts.check != nullptr && ts.owner_in_zone)
        check_collect(*ts.check, wire_at(record.data.start, record.data.end, record.start));
}

// Handles the record that starts at `c`'s position: its owner taken, the
// record read once, written (unless its owner lies outside the zone) and
// collected for the checks, then, for an SOA record, the bookkeeping. The
// last record of the message must end exactly at the message's end, the
// others within it; `c` is left where the record ends, where the next one
// starts.
message_outcome handle_record(attempt& at, transfer_state& ts, const uint8_t* msg, int length,
                              bool last, wire_cursor& c)
{
    const uint8_t* end = msg + length;
    const uint8_t* start = c.pos;
    const int offset = int(start - msg);
    const int owner_length = take_owner(ts, msg, end, c);
    if (owner_length == OWNER_TOO_SHORT)
        return short_record(at);
    const bool owner_known = owner_length >= 0;
    wire_record record;
    const bool read = owner_known && read_record(ts, msg, end, start, owner_length, record);
    if (owner_known && opens_another_zone(ts, read ? record.type : type_field_at(c)))
        return opening_soa_of_another_zone(at, ts.owner);
    record_stop stop = record_stop::none;
    const int written = read ? take_record(at, ts, record, stop) : -1;
    switch (stop) {
    case record_stop::none:
        break;
    case record_stop::write_failed:
        return message_outcome::write_failed;
    case record_stop::too_long:
        return record_too_long(at, ts, record, offset);
    case record_stop::past_max_bytes:
        return past_max_bytes(at, ts);
    }
    if (!record_fits(at, msg, length, offset, written, last))
        return message_outcome::failed;
    c = wire_at(msg, end, start + written);
    ++current_result.records;
    current_result.bytes = at.writer.out.size();
    collect_for_checks(ts, record);
    if (record.type != T_SOA)
        return message_outcome::next_pass;
    if (before_opening_soa(ts))
        return opening_soa(ts, record);
    return later_soa(ts, record);
}

// Handles a transfer message of `length` bytes: its one record, or with
// multi-record messages its ANCOUNT records (none at all allowed once the
// opening SOA record has come), one after another. A closing SOA record or a serial change ends the message
// where it stands: the records behind it are not written.
message_outcome handle_message(attempt& at, transfer_state& ts, int length)
{
    const uint8_t* msg = at.reader.buffer.bytes;
    const uint8_t* end = msg + length;
    wire_cursor c = wire_at(msg, end, msg);
    ts.owner_at = -1;
    unsigned records = 1;
    // Whether a transfer message may carry many records (ZONEPULL_AXFR_MULTI),
    // as most primaries pack them; else each must carry exactly one.
    if (at.settings.axfr_multi && length >= DNS_HEADER_LENGTH) {
        wire_cursor header = wire_at(msg, end, msg + 6);
        records = wire_u16(header);  // ANCOUNT
    }
    // A message without a record before the opening SOA record is a primary's
    // refusal (NOTAUTH, REFUSED): taken as an empty message it would be
    // answered by the next AXFR query, and that by the next refusal, for ever.
    if (records == 0 && before_opening_soa(ts))
        return short_record(at);
    if (!skip_to_records(length, records > 0, c))
        return short_record(at);
    if (records == 0 && c.pos != end)
        return record_does_not_fit(at, int(c.pos - msg), 0);
    for (unsigned i = 0; i < records; ++i) {
        const message_outcome outcome = handle_record(at, ts, msg, length, i + 1 == records, c);
        if (outcome != message_outcome::next_pass)
            return outcome;
    }
    return message_outcome::next_pass;
}

// A transfer message with an error RCODE (a refusal, NOTAUTH for a missing
// key, SERVFAIL) ends the attempt in error whatever records it carries, with
// a line naming the RCODE besides those of the message's own handling.
message_outcome check_transfer_rcode(attempt& at, int length, message_outcome outcome)
{
    const uint8_t* msg = at.reader.buffer.bytes;
    wire_cursor header = wire_at(msg, msg + length, msg);
    wire_skip(header, 3);
    const unsigned rcode = wire_u8(header) & DNS_RCODE_MASK;
    if (header.failed || rcode == 0 || outcome == message_outcome::write_failed)
        return outcome;
    report_rcode(at, rcode, "AXFR");
    if (outcome == message_outcome::failed || outcome == message_outcome::malformed_soa)
        return outcome;
    return message_outcome::failed;
}

// The one line of an IXFR that falls back to AXFR on the same server.
message_outcome fall_back(const attempt& at, const char* why)
{
    if (!quiet)
        fprintf(stderr, "IXFR from %s, zone %s failed: %s; asking AXFR\n", at.address,
                at.zp->origin, why);
    return message_outcome::fall_back;
}

// Handles a message of an IXFR answer whose form is not known yet or is a
// difference: its records go to the difference. A message that leaves the
// form open (the opening SOA alone) goes to the AXFR state too, so that a
// whole zone behind it finds its opening SOA there; the message that shows
// a whole zone goes there from its start, and the AXFR state takes over.
message_outcome handle_ixfr_message(attempt& at, transfer_state& ts, int length)
{
    const uint8_t* msg = at.reader.buffer.bytes;
    const uint8_t* end = msg + length;
    wire_cursor header = wire_at(msg, end, msg + 3);
    const unsigned rcode = wire_u8(header) & DNS_RCODE_MASK;
    wire_skip(header, 2);
    const unsigned ancount = wire_u16(header);
    if (header.failed)
        return fall_back(at, "message too short");
    if (rcode != 0) {
        char why[64];
        snprintf(why, sizeof why, "rcode %s", DNS_RCODE_NAMES[rcode]);
        return fall_back(at, why);
    }
    wire_cursor c = wire_at(msg, end, msg);
    if (ancount == 0 || !skip_to_records(length, true, c))
        return fall_back(at, "a message without records");
    ixfr_difference& d = *ts.ixfr;
    for (unsigned i = 0; i < ancount; ++i) {
        switch (ixfr_take_record(d, c)) {
        case ixfr_step::more:
            continue;
        case ixfr_step::up_to_date:
            return message_outcome::up_to_date;
        case ixfr_step::axfr_form:
            if (debug_level != 0)
                fprintf(stderr, "IXFR from %s, zone %s: the whole zone came back\n", at.address,
                        at.zp->origin);
            ts.ixfr = nullptr;
            return check_transfer_rcode(at, length, handle_message(at, ts, length));
        case ixfr_step::complete:
            ts.ixfr_incremental = true;
            return message_outcome::complete;
        case ixfr_step::failed:
            return fall_back(at, d.why);
        }
    }
    if (c.pos != end)
        return fall_back(at, "a message longer than its records");
    if (d.stage == ixfr_stage::second)
        return check_transfer_rcode(at, length, handle_message(at, ts, length));
    ts.ixfr_incremental = true;
    return message_outcome::next_pass;
}

// A verified message to the reader of the answer's form.
message_outcome dispatch_message(attempt& at, transfer_state& ts, int length)
{
    if (reading_ixfr(ts))
        return handle_ixfr_message(at, ts, length);
    return check_transfer_rcode(at, length, handle_message(at, ts, length));
}

// Handles a verified message: with unsigned messages held before it, those
// first (each copied back to the buffer's start) and then it, so that records
// reach the writer only once a MAC has covered them. The transfer's end (or
// a serial change) must come in the signed message itself.
message_outcome handle_verified(attempt& at, transfer_state& ts, int length)
{
    if (!messages_held(ts.phase))
        return dispatch_message(at, ts, length);
    ts.phase = with_messages_held(ts.phase, false);
    int left = at.tsig->held_count;
    size_t offset = 0;
    const uint8_t* held = nullptr;
    size_t held_length = 0;
    message_outcome outcome = message_outcome::next_pass;
    while (outcome == message_outcome::next_pass &&
           tsig_next_held(*at.tsig, offset, held, held_length)) {
        --left;
        message_buffer& buffer = at.reader.buffer;
        message_buffer_writable(buffer);
        memmove(buffer.bytes, held, held_length);
        const int n = int(held_length);
        message_buffer_fence(buffer, n);
        outcome = dispatch_message(at, ts, n);
        if (left > 0 && (outcome == message_outcome::complete || outcome == message_outcome::restart ||
                         outcome == message_outcome::up_to_date)) {
            report_tsig(at, tsig_verdict::unsigned_answer);
            outcome = message_outcome::failed;
        }
    }
    tsig_clear_held(*at.tsig);
    return outcome;
}

// The records of the zone file's copy that lay outside the zone, unless -q.
void report_outside_records(const attempt& at, const transfer_state& ts)
{
    if (ts.outside > 0 && !quiet)
        fprintf(stderr, "zonepull: zone %s: %u record%s from %s outside the zone not written\n",
                at.zp->origin, ts.outside, ts.outside == 1 ? "" : "s", at.address);
}

int64_t clock_now()
{
    os_timeval now{};
    return os.gettimeofday(&now) == 0 ? now.sec : 0;
}

// The checks over the zone just received; false (one line unless -q) when
// it fails them: the transfer then fails.
bool zone_passes_checks(const attempt& at, zone_check& check)
{
    const check_verdict verdict = zone_check_finish(check);
    if (verdict.passed)
        return true;
    note_reason(verdict.area == check_area::zonemd ? run_reason::zonemd : run_reason::dnssec);
    if (!quiet)
        fprintf(stderr, "%s check failed from %s, zone %s: %s\n",
                verdict.area == check_area::zonemd ? "ZONEMD" : "DNSSEC", at.address,
                at.zp->origin, verdict.reason);
    return false;
}

// Sends the transfer's query: the IXFR query once, when one is asked, else
// the AXFR query. False, with its reason, when it cannot be sent; `built`
// false when it cannot even be built.
bool send_transfer_query(attempt& at, const transfer_state& ts, int sock, bool& built)
{
    const int query_length = reading_ixfr(ts) ? build_ixfr_query(at, at.ixfr_from->soa_rdata)
                                              : build_query(at, T_AXFR, "T_AXFR");
    built = query_length >= 0;
    if (!built)
        return false;
    if (writemsg(sock, at.query, query_length) != 0) {
        if (debug_level >= 2)
            fputs("writemsg failed\n", stderr);
        note_reason(run_reason::no_answer);
        return false;
    }
    reader_query_sent(at.reader);
    return true;
}

// The new zone from the file held and the difference, written through the
// writer as a transfer's; then the checks. complete, fall_back (its line
// written), failed or write_failed.
message_outcome apply_difference(attempt& at, transfer_state& ts)
{
    restart_zone_file(at, ts);
    if (!empty_zone_file(at.writer))
        return message_outcome::failed;
    ixfr_apply_limits limits;
    limits.profile = ts.profile;
    limits.max_bytes = at.settings.max_bytes;
    limits.deadline_ms = at.reader.timer.deadline_ms;
    limits.check = ts.check;
    const ixfr_applied applied = ixfr_apply(*ts.ixfr, at.zp->source, at.zp->origin, at.writer,
                                            limits);
    current_result.incremental = true;
    current_result.records = limits.records;
    current_result.bytes = at.writer.out.size();
    switch (applied) {
    case ixfr_applied::written:
        break;
    case ixfr_applied::failed:
        return fall_back(at, ts.ixfr->why);
    case ixfr_applied::write_failed:
        return message_outcome::write_failed;
    case ixfr_applied::past_max_bytes:
        return past_max_bytes(at, ts);
    case ixfr_applied::past_deadline:
        note_reason(run_reason::transfer_bound);
        say_past_max_seconds(at);
        return message_outcome::failed;
    }
    if (ts.check != nullptr && !zone_passes_checks(at, *ts.check))
        return fall_back(at, "the new zone fails its checks");
    if (debug_level >= 2)
        fprintf(stderr, "IXFR applied: %u sequence%s, %llu records written\n",
                ts.ixfr->sequences, ts.ixfr->sequences == 1 ? "" : "s",
                static_cast<unsigned long long>(limits.records));
    return message_outcome::complete;
}

// Whether a transfer message that did not come whole ends an IXFR with a
// fall-back (the connection broke off or timed out) rather than in error
// (a bound passed, no memory).
bool cut_short(const transfer_state& ts)
{
    return reading_ixfr(ts) && (current_result.reason == run_reason::no_answer ||
                                current_result.reason == run_reason::bad_answer);
}

}  // namespace

attempt_outcome transfer_zone(attempt& at, int sock)
{
    transfer_state ts{};
    std::unique_ptr<ixfr_difference> difference;
    if (at.ixfr_from != nullptr) {
        difference = std::make_unique<ixfr_difference>();
        ixfr_begin(*difference, at.zp->origin, at.ixfr_from->serial);
        ts.ixfr = difference.get();
    }
    bool ixfr_asked = false;
    // Records are held only while a check is asked for.
    check_request request = check_request_of(at.settings, 0);
    std::unique_ptr<zone_check> check;
    if (check_wanted(request)) {
        // The clock is read only for the signatures' validity.
        if (at.settings.dnssec_time < 0)
            request = check_request_of(at.settings, clock_now());
        check = std::make_unique<zone_check>();
        zone_check_begin(*check, request, at.zp->origin, at.writer.out.path());
        ts.check = check.get();
    }
    ts.profile = at.settings.profile;
    ts.scratch = *at.zp;
    ts.zone = zone_text_of(at.zp->origin);
    restart_zone_file(at, ts);
    if (!empty_zone_file(at.writer))
        return attempt_outcome::transfer_failed;
    // From the first AXFR query on, restarts included, to the end of the
    // checks at the closing SOA record.
    reader_set_deadline(at.reader, at.settings.max_seconds);
    if (check != nullptr) {
        check->request.deadline_ms = at.reader.timer.deadline_ms;
        check->request.max_seconds = at.settings.max_seconds;
    }
    for (;;) {
        // An IXFR is asked once; an AXFR before every message up to the
        // opening SOA record.
        const bool ask = reading_ixfr(ts) ? !ixfr_asked : ts.phase == axfr_phase::opening;
        if (ask) {
            bool built = true;
            if (!send_transfer_query(at, ts, sock, built))
                return built ? attempt_outcome::transfer_failed : attempt_outcome::fail_now;
            ixfr_asked = true;
        }
        int length = 0;
        message_outcome outcome = receive_transfer_message(at, sock, length);
        if (outcome == message_outcome::failed && cut_short(ts))
            outcome = fall_back(at, "the connection broke off or timed out before the closing SOA");
        if (outcome == message_outcome::next_pass) {
            trace_message(at, length);
            // Without a key every message counts as verified.
            const tsig_verdict verdict =
                at.tsig == nullptr ? tsig_verdict::signed_ok : check_answer(at, length);
            if (verdict == tsig_verdict::held) {
                ts.phase = with_messages_held(ts.phase, true);
                continue;
            }
            outcome = verdict == tsig_verdict::signed_ok ? handle_verified(at, ts, length)
                                                         : message_outcome::failed;
        } else if (messages_held(ts.phase)) {
            // A stream that stops behind unsigned messages never had them
            // verified: its end was not signed.
            report_tsig(at, tsig_verdict::unsigned_answer);
            outcome = message_outcome::failed;
        }
        switch (outcome) {
        case message_outcome::next_pass:
            break;
        case message_outcome::restart:
            restart_zone_file(at, ts);
            if (debug_level != 0)
                fputs("serial changed, restart\n", stderr);
            if (!empty_zone_file(at.writer))
                return attempt_outcome::transfer_failed;
            break;
        case message_outcome::complete:
            if (reading_ixfr(ts)) {
                outcome = apply_difference(at, ts);
                if (outcome == message_outcome::fall_back)
                    return attempt_outcome::ixfr_fell_back;
                if (outcome == message_outcome::write_failed) {
                    note_reason(run_reason::write);
                    return attempt_outcome::write_failed;
                }
                if (outcome != message_outcome::complete)
                    return attempt_outcome::transfer_failed;
                return attempt_outcome::complete;
            }
            if (ts.check != nullptr && !zone_passes_checks(at, *ts.check))
                return attempt_outcome::transfer_failed;
            report_outside_records(at, ts);
            return attempt_outcome::complete;
        case message_outcome::failed:
            return attempt_outcome::transfer_failed;
        case message_outcome::malformed_soa:
            report_malformed_soa(at);
            return attempt_outcome::next_server_after_error;
        case message_outcome::write_failed:
            note_reason(run_reason::write);
            return attempt_outcome::write_failed;
        case message_outcome::up_to_date:
            note_reason(run_reason::up_to_date);
            if (debug_level != 0)
                fprintf(stderr, "zone up-to-date, serial %d\n", int(at.ixfr_from->serial));
            return attempt_outcome::up_to_date;
        case message_outcome::fall_back:
            return attempt_outcome::ixfr_fell_back;
        }
    }
}
