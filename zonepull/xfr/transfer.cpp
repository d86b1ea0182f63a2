// SOA check and zone transfer over TCP.
//
// getzone asks the servers of a zone_request one after another. With each it
// opens a TCP connection, asks for the zone's SOA record, and when the
// server's serial is newer than the one held, pulls the whole zone (AXFR) over
// the same connection, into db_stream: one record per message, or as many as
// each message holds when ZONEPULL_AXFR_MULTI is on (settings.hpp).
#include "xfr/transfer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/os.hpp"
#include "wire/dns.hpp"
#include "xfr/framed_reader.hpp"
#include "dump/message_dump.hpp"
#include "zonefile/modern_writer.hpp"
#include "zonefile/passed_over.hpp"
#include "wire/serial.hpp"
#include "run/settings.hpp"
#include "xfr/soa_reader.hpp"
#include "tsig/tsig.hpp"
#include "wire/cursor.hpp"
#include "wire/zone_scope.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// Whether a transfer message may carry many records (ZONEPULL_AXFR_MULTI),
// as most primaries pack them; else each must carry exactly one.
bool multi_record_messages = false;

// The record writer of the profile in force, and its serial comparison.
int (*write_record)(const uint8_t* msg, int msglen, const uint8_t* rr,
                    const expanded_owner* owner) = print_output_owned;
bool (*serial_newer)(uint32_t server, uint32_t held) = serial_newer_plain;

// Closes its socket exactly once: on release() or when it goes out of scope.
struct socket_holder {
    int fd = -1;

    explicit socket_holder(int descriptor) : fd(descriptor) {}
    socket_holder(const socket_holder&) = delete;
    socket_holder& operator=(const socket_holder&) = delete;
    ~socket_holder() { release(); }

    void release()
    {
        if (fd >= 0)
            os.soclose(fd);
        fd = -1;
    }
};

// What one attempt with one server leads to.
enum class attempt_outcome {
    next_server,      // go on with the next server (the error flag says how it went)
    transfer_failed,  // a transfer ended with an error: reported, then the next server
    leave_loop,       // no server can be tried any more
    up_to_date,       // RESULT_UPTODATE
    complete,         // RESULT_SUCCESS
    fail_now,         // RESULT_FAIL, no other server tried
};

// What handling one message of a transfer leads to.
enum class message_outcome {
    next_pass,     // go on reading the transfer
    restart,       // the serial changed: start the transfer again
    complete,      // the closing SOA record has come
    failed,        // the attempt ends with an error
    malformed_soa, // an SOA record that cannot be read: next server
};

// One attempt with one server.
struct attempt {
    const zone_request* zp;
    int position;       // 1-based, for messages
    char address[OS_ADDRESS_TEXT_SIZE];  // the server's address as text, for messages
    bool error;         // the attempt's error flag
    tsig_session* tsig; // the run's TSIG chain; null without a key
};

// Per-transfer state, reset at the start of a transfer and at a restart.
struct transfer_state {
    bool soa_seen;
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
};

// Dumps a received message at debug level 3 and more.
void trace_message(int length)
{
    if (debug_level >= 3) {
        fprintf(stderr, "len = %d\n", length);
        dump_message(message_buffer, length, trace_stream);
    }
}

// Opens the connection, waiting no longer than the read time-out; false
// (error flag set) when connect fails or the time runs out.
bool connect_server(attempt& at, int sock, uint16_t port, const os_address& addr)
{
    if (debug_level >= 2)
        fprintf(stderr, "connecting to server #%d %s, %d\n", at.position, at.address,
                int(os_htons(port)));
    if (os.connect(sock, &addr, port, read_timeout()) < 0) {
        const int sock_error = os.sock_errno();
        at.error = true;
        if (debug_level >= 2)
            fprintf(stderr, "connect failed, %s\n", strerror(sock_error - SOCK_ERRNO_BASE));
        return false;
    }
    return true;
}

// Writes the "malformed SOA" pair of lines.
void report_malformed_soa(const attempt& at)
{
    if (!quiet)
        fprintf(stderr, "malformed SOA from %s, zone %s: too short\n", at.address, at.zp->origin);
    if (debug_level != 0)
        fprintf(stderr, "malformed SOA from %s: too short\n", at.address);
}

// An answer that carries an error RCODE: one line naming the server, the
// zone and the RCODE, unless -q. `query` says which query it answers.
void report_rcode(const attempt& at, unsigned rcode, const char* query)
{
    if (!quiet)
        fprintf(stderr, "rcode %s to %s query from %s, zone %s\n",
                DNS_RCODE_NAMES[rcode & DNS_RCODE_MASK], query, at.address, at.zp->origin);
}

// Checks the SOA answer's header; false (and the lines written) for a bad one.
// In an answer shorter than the header, the missing bytes are those of the
// query still in the buffer.
bool soa_header_good(const attempt& at, int length)
{
    const int header_end = length < DNS_HEADER_LENGTH ? DNS_HEADER_LENGTH : length;
    wire_cursor header = wire_at(message_buffer, message_buffer + header_end, message_buffer);
    wire_skip(header, 2);
    const uint8_t flags1 = wire_u8(header);
    const uint8_t flags2 = wire_u8(header);
    wire_skip(header, 2);
    const unsigned ancount = wire_u16(header);
    const unsigned nscount = wire_u16(header);
    const int rcode = flags2 & DNS_RCODE_MASK;
    const int aa = (flags1 & DNS_FLAG1_AA) != 0 ? 1 : 0;
    if (rcode == 0 && aa != 0 && (ancount != 0 || nscount != 0))
        return true;
    for (int copy = 0; copy < 2; ++copy) {
        if (copy == 0 ? quiet == 0 : debug_level != 0)
            fprintf(stderr, "%s from %s, zone %s: rcode %d, aa %d, ancount %d, aucount %d\n",
                    "bad response to SOA query", at.address, at.zp->origin, rcode, aa,
                    int(ancount), int(nscount));
    }
    if (rcode != 0)
        report_rcode(at, unsigned(rcode), "SOA");
    return false;
}

// Reads the serial of the SOA answer into `copy`: the first record behind the
// one question, whatever its type or section. False when it is malformed.
bool parse_soa_answer(int length, zone_request& copy)
{
    if (length < 16)
        return false;
    const uint8_t* end = message_buffer + length;
    wire_cursor c = wire_at(message_buffer, end, message_buffer + DNS_HEADER_LENGTH);
    wire_skip_name(c);
    wire_skip(c, DNS_QUESTION_FIXED_LENGTH);
    wire_skip_name(c);
    if (c.failed)
        return false;
    return read_soa(&copy, message_buffer, c.pos, end) == 0;
}

// ---- TSIG, with a key from ZONEPULL_TSIG_KEY ----

int64_t clock_seconds()
{
    os_timeval now{};
    return os.gettimeofday(&now) == 0 ? now.sec : 0;
}

// The one line of a failed TSIG check; the attempt ends in error.
void report_tsig(attempt& at, tsig_verdict verdict)
{
    at.error = true;
    char scratch[32];
    if (!quiet)
        fprintf(stderr, "TSIG failed from %s, zone %s: %s\n", at.address, at.zp->origin,
                tsig_verdict_text(*at.tsig, verdict, scratch, sizeof scratch));
}

// Signs the query of `length` bytes just built, when there is a key; gives
// its new length, or -1 (with a line) when it cannot be signed.
int sign_query(const attempt& at, int length)
{
    if (at.tsig == nullptr)
        return length;
    const int signed_length = tsig_sign_query(*at.tsig, *tsig_run_key(), message_buffer,
                                              size_t(message_buffer_size), size_t(length),
                                              clock_seconds());
    if (signed_length < 0 && !quiet)
        fprintf(stderr, "zone %s: TSIG signing failed\n", at.zp->origin);
    return signed_length;
}

// Checks the received message of `length` bytes against the chain; a signed
// one that verifies comes back without its TSIG record. Without a key every
// message counts as verified.
tsig_verdict check_answer(attempt& at, int& length)
{
    if (at.tsig == nullptr)
        return tsig_verdict::signed_ok;
    size_t checked = size_t(length);
    const tsig_verdict verdict =
        tsig_check_message(*at.tsig, message_buffer, checked, clock_seconds());
    length = int(checked);
    if (verdict != tsig_verdict::signed_ok && verdict != tsig_verdict::held)
        report_tsig(at, verdict);
    return verdict;
}

// Builds a query of `type` (named `type_name` in the line of a failure) for
// the zone in the buffer, signed when there is a key; its length, or -1
// (with a line) when it cannot be built or signed.
int build_query(const attempt& at, int type, const char* type_name)
{
    message_buffer_writable();
    const int length = os.res_mkquery(DNS_OPCODE_QUERY, at.zp->origin, C_IN, type, nullptr, 0,
                                      nullptr, message_buffer, message_buffer_size);
    if (length < 0) {
        if (!quiet)
            fprintf(stderr, "zone %s: res_mkquery %s failed", at.zp->origin, type_name);
        return -1;
    }
    return sign_query(at, length);
}

bool holding_unsigned(const attempt& at) { return at.tsig != nullptr && at.tsig->held_count > 0; }

// Receives and checks the SOA answer; true with the server's serial in
// `serial`, false (error flag set where the failure counts) to go on with
// the next server.
bool receive_soa_answer(attempt& at, int sock, int query_length, uint32_t& serial)
{
    const frame_result frame = receive_framed_message(sock, true, query_length);
    int length = frame.length;
    switch (frame.status) {
    case frame_status::message:
        break;
    case frame_status::length_failed:
        at.error = true;
        return false;
    case frame_status::empty:
        return false;
    case frame_status::no_room:
        // The old buffer stays valid and keeps serving the next server.
        fprintf(stderr, "malloc(%u) failed for SOA from server %s, zone %s\n", unsigned(length),
                at.address, at.zp->origin);
        return false;
    case frame_status::body_failed:
        at.error = true;
        if (debug_level >= 11)
            fprintf(stderr, "recv failed: n= %d, sock_errno = %d\n", frame.last, frame.sock_error);
        return false;
    }
    trace_message(length);
    if (check_answer(at, length) != tsig_verdict::signed_ok)
        return false;
    if (!soa_header_good(at, length)) {
        at.error = true;
        return false;
    }
    zone_request copy = *at.zp;
    if (!parse_soa_answer(length, copy)) {
        report_malformed_soa(at);
        at.error = true;
        return false;
    }
    serial = copy.serial;
    return true;
}

// Begins the transfer again: no SOA seen, the writer at the file's start.
void restart_zone_file(transfer_state& ts, const zone_request* zp)
{
    ts.soa_seen = false;
    ts.outside = 0;
    reset_output(zp->origin);
}

// Empties the temporary file; the next text goes to its start. False, with
// the system error line written, when it cannot be emptied: text of an
// earlier copy could stay behind a shorter new one.
bool empty_zone_file()
{
    if (os.empty_stream(db_stream) == 0)
        return true;
    const int err = errno;
    fprintf(stderr, "%s: %s\n", tmp_name != nullptr ? tmp_name : "", strerror(err));
    return false;
}

// Receives one framed transfer message into the buffer, growing the buffer
// for a message longer than it (the same rule as for the SOA answer). Gives
// next_pass with `length` set, failed otherwise (a length of 0 too).
message_outcome receive_transfer_message(attempt& at, int sock, int& length)
{
    const frame_result frame = receive_framed_message(sock, false, 0);
    length = frame.length;
    switch (frame.status) {
    case frame_status::message:
        return message_outcome::next_pass;
    case frame_status::empty:
        // The closing SOA record has not come: what was received is part of
        // a zone at most.
        at.error = true;
        if (!quiet)
            fprintf(stderr, "message of length 0 before the closing SOA from %s, zone %s\n",
                    at.address, at.zp->origin);
        return message_outcome::failed;
    case frame_status::length_failed:
        at.error = true;
        if (debug_level >= 2)
            fprintf(stderr, "recv failed: n= %d, sock_errno = %d\n", frame.last, frame.sock_error);
        return message_outcome::failed;
    case frame_status::no_room:
        at.error = true;
        fprintf(stderr, "malloc(%u) failed for AXFR from server %s, zone %s\n", unsigned(length),
                at.address, at.zp->origin);
        return message_outcome::failed;
    case frame_status::body_failed:
        break;
    }
    at.error = true;
    if (debug_level >= 2)
        fputs("recv failed\n", stderr);
    return message_outcome::failed;
}

// The opening SOA record, its owner in ts.owner and its TYPE field at
// `type_pos`: its owner and serial, read no further than the message's end.
message_outcome opening_soa(transfer_state& ts, const uint8_t* type_pos, const uint8_t* end)
{
    ts.soa_seen = true;
    std::memcpy(ts.opening_owner, ts.owner, ts.owner_length + 1);
    wire_cursor c = wire_at(message_buffer, end, type_pos);
    wire_skip(c, 2);  // TYPE
    if (wire_left(c) <= 8)
        return message_outcome::malformed_soa;
    wire_skip(c, 8);  // CLASS, TTL, RDLENGTH
    wire_skip_name(c);
    wire_skip_name(c);
    if (c.failed || wire_left(c) <= 4)
        return message_outcome::malformed_soa;
    ts.opening_serial = wire_u32(c);
    if (debug_level >= 3)
        fprintf(stderr, "first SOA for %s, serial %d\n", ts.opening_owner,
                int(ts.opening_serial));
    return message_outcome::next_pass;
}

// A later SOA record, its owner in ts.owner: another owner is passed over;
// the zone's own either closes the transfer (same serial) or restarts it.
message_outcome later_soa(transfer_state& ts, const uint8_t* type_pos, const uint8_t* end)
{
    if (strcasecmp(ts.owner, ts.opening_owner) != 0) {
        if (debug_level >= 2)
            fprintf(stderr, "extraneous SOA for %s\n", ts.owner);
        return message_outcome::next_pass;
    }
    if (read_soa(&ts.scratch, message_buffer, type_pos, end) != 0)
        return message_outcome::malformed_soa;
    if (debug_level >= 2)
        fprintf(stderr, "SOA, serial %d\n", int(ts.scratch.serial));
    if (ts.scratch.serial == ts.opening_serial)
        return message_outcome::complete;
    return message_outcome::restart;
}

// Writes the "record too short" pair of lines; the attempt ends in error.
message_outcome short_record(attempt& at)
{
    at.error = true;
    if (!quiet)
        fprintf(stderr, "record too short from %s, zone %s\n", at.address, at.zp->origin);
    if (debug_level != 0)
        fprintf(stderr, "record too short from %s\n", at.address);
    return message_outcome::failed;
}

// Writes the print_update line for the record at `offset`; the attempt ends
// in error.
message_outcome record_does_not_fit(attempt& at, int offset, int written)
{
    if (debug_level != 0)
        fprintf(stderr, "getzone: print_update failed (%d, %d)\n", offset, written);
    at.error = true;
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
    at.error = true;
    if (!quiet)
        fprintf(stderr, "opening SOA for %s from %s, zone %s\n", owner[0] != '\0' ? owner : ".",
                at.address, at.zp->origin);
    return message_outcome::failed;
}

// A record whose owner lies outside the zone: counted and stepped over, not
// written. `fields` stands behind the owner, which has been stepped over
// already. Gives the bytes the record takes (owner, fixed fields, RDATA), or
// -1 when they run past the message's end.
int pass_over_outside_record(transfer_state& ts, const uint8_t* record, wire_cursor fields,
                             unsigned type)
{
    wire_skip(fields, DNS_RR_FIXED_LENGTH - 2);
    const unsigned rdlength = wire_u16(fields);
    wire_skip(fields, rdlength);
    if (fields.failed)
        return -1;
    ++ts.outside;
    if (debug_level >= 3)
        fprintf(stderr, "outside the zone, not written: %s type %u\n",
                ts.owner[0] != '\0' ? ts.owner : ".", type);
    return int(fields.pos - record);
}

// The offset a name at `record` points to when it is a compression pointer
// alone, else -1.
int owner_pointer(const uint8_t* record, const uint8_t* end)
{
    wire_cursor c = wire_at(message_buffer, end, record);
    const unsigned first = wire_u16(c);
    return !c.failed && (first & DNS_POINTER_BITS) == DNS_POINTER_BITS ? int(first & ~DNS_POINTER_BITS)
                                                                       : -1;
}

// Handles the record that starts at `c`'s position: written by print_output
// unless its owner lies outside the zone, then, for an SOA record, the
// bookkeeping. The last record of the message must end exactly at the
// message's end, the others within it; `c` is left where the record ends,
// where the next one starts.
message_outcome handle_record(attempt& at, transfer_state& ts, int length, bool last,
                              wire_cursor& c)
{
    const uint8_t* end = message_buffer + length;
    const uint8_t* record = c.pos;
    // An owner that cannot be expanded is the writer's failure to report;
    // one that cannot even be stepped over makes the record too short. An
    // owner expanded takes the bytes that stepping over it would.
    const int pointer = owner_pointer(record, end);
    const bool same_owner = pointer >= 0 && pointer == ts.owner_at;
    wire_cursor owner_name = wire_at(message_buffer, end, record);
    if (same_owner)
        wire_skip(owner_name, 2);
    size_t label_length = ts.owner_label_length;
    const int owner_length = same_owner ? 2
                                        : wire_expand_name(owner_name, ts.owner, DNS_NAME_TEXT_SIZE,
                                                           &ts.owner_length, &label_length);
    const bool owner_known = owner_length >= 0;
    if (owner_known)
        c = owner_name;
    else if (wire_skip_name(c) < 0)
        return short_record(at);
    if (!same_owner) {
        ts.owner_at = !owner_known ? -1 : pointer >= 0 ? pointer : int(record - message_buffer);
        ts.owner_in_zone = owner_known && name_in_zone(ts.owner, ts.owner_length, ts.zone);
        if (owner_known)
            ts.owner_label_length = label_length != WIRE_LABEL_LENGTH_UNKNOWN
                                        ? label_length
                                        : first_label_length(ts.owner);
    }
    const uint8_t* type_pos = c.pos;
    const int offset = int(record - message_buffer);
    wire_cursor type_field = c;
    const unsigned record_type = wire_u16(type_field);
    if (owner_known && record_type == T_SOA && !ts.soa_seen &&
        !is_zone_name(ts.owner, ts.owner_length, ts.zone))
        return opening_soa_of_another_zone(at, ts.owner);
    // The writer takes the owner as expanded here.
    const expanded_owner owner{ts.owner, size_t(owner_length), ts.owner_length,
                               ts.owner_label_length};
    const int written = !owner_known ? write_record(message_buffer, length, record, nullptr)
                        : !ts.owner_in_zone
                            ? pass_over_outside_record(ts, record, c, record_type)
                            : write_record(message_buffer, length, record, &owner);
    // Compared as counts, not as pointers, so a count past the end is safe.
    if (written < 0 || written > length - offset || (last && written != length - offset))
        return record_does_not_fit(at, offset, written);
    c = wire_at(message_buffer, end, record + written);
    if (record_type != T_SOA)
        return message_outcome::next_pass;
    // The writer expands the owner as it was expanded here, so a record it
    // took has its owner in ts.owner.
    if (!ts.soa_seen)
        return opening_soa(ts, type_pos, end);
    return later_soa(ts, type_pos, end);
}

// Handles a transfer message of `length` bytes: its one record, or with
// multi-record messages its ANCOUNT records (none at all allowed once the
// opening SOA record has come), one after another. A closing SOA record or a serial change ends the message
// where it stands: the records behind it are not written.
message_outcome handle_message(attempt& at, transfer_state& ts, int length)
{
    const uint8_t* end = message_buffer + length;
    wire_cursor c = wire_at(message_buffer, end, message_buffer);
    ts.owner_at = -1;
    unsigned records = 1;
    if (multi_record_messages && length >= DNS_HEADER_LENGTH) {
        wire_cursor header = wire_at(message_buffer, end, message_buffer + 6);
        records = wire_u16(header);  // ANCOUNT
    }
    // A message without a record before the opening SOA record is a primary's
    // refusal (NOTAUTH, REFUSED): taken as an empty message it would be
    // answered by the next AXFR query, and that by the next refusal, for ever.
    if (records == 0 && !ts.soa_seen)
        return short_record(at);
    if (!skip_to_records(length, records > 0, c))
        return short_record(at);
    if (records == 0 && c.pos != end)
        return record_does_not_fit(at, int(c.pos - message_buffer), 0);
    for (unsigned i = 0; i < records; ++i) {
        const message_outcome outcome = handle_record(at, ts, length, i + 1 == records, c);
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
    wire_cursor header = wire_at(message_buffer, message_buffer + length, message_buffer);
    wire_skip(header, 3);
    const unsigned rcode = wire_u8(header) & DNS_RCODE_MASK;
    if (header.failed || rcode == 0)
        return outcome;
    report_rcode(at, rcode, "AXFR");
    if (outcome == message_outcome::failed || outcome == message_outcome::malformed_soa)
        return outcome;
    at.error = true;
    return message_outcome::failed;
}

// Handles a verified message: with unsigned messages held before it, those
// first (each copied back to the buffer's start) and then it, so that records
// reach the writer only once a MAC has covered them. The transfer's end (or
// a serial change) must come in the signed message itself.
message_outcome handle_verified(attempt& at, transfer_state& ts, int length)
{
    if (!holding_unsigned(at))
        return check_transfer_rcode(at, length, handle_message(at, ts, length));
    int left = at.tsig->held_count;
    size_t offset = 0;
    const uint8_t* held = nullptr;
    size_t held_length = 0;
    message_outcome outcome = message_outcome::next_pass;
    while (outcome == message_outcome::next_pass &&
           tsig_next_held(*at.tsig, offset, held, held_length)) {
        --left;
        message_buffer_writable();
        memmove(message_buffer, held, held_length);
        const int n = int(held_length);
        message_buffer_fence(n);
        outcome = check_transfer_rcode(at, n, handle_message(at, ts, n));
        if (left > 0 && (outcome == message_outcome::complete || outcome == message_outcome::restart)) {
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

// Pulls the zone over the open connection into db_stream. Gives complete
// (the error flag clear), transfer_failed, next_server for a malformed SOA
// record (reported as such, not as a failed transfer) or fail_now when a
// query cannot be built.
attempt_outcome transfer_zone(attempt& at, int sock)
{
    transfer_state ts{};
    ts.scratch = *at.zp;
    ts.zone = zone_text_of(at.zp->origin);
    restart_zone_file(ts, at.zp);
    if (!empty_zone_file()) {
        at.error = true;
        return attempt_outcome::transfer_failed;
    }
    for (;;) {
        if (!ts.soa_seen && !holding_unsigned(at)) {
            const int query_length = build_query(at, T_AXFR, "T_AXFR");
            if (query_length < 0)
                return attempt_outcome::fail_now;
            if (writemsg(sock, message_buffer, query_length) != 0) {
                at.error = true;
                if (debug_level >= 2)
                    fputs("writemsg failed\n", stderr);
                return attempt_outcome::transfer_failed;
            }
        }
        int length = 0;
        message_outcome outcome = receive_transfer_message(at, sock, length);
        if (outcome == message_outcome::next_pass) {
            trace_message(length);
            // Without a key every message counts as verified.
            const tsig_verdict verdict =
                at.tsig == nullptr ? tsig_verdict::signed_ok : check_answer(at, length);
            if (verdict == tsig_verdict::held)
                continue;
            outcome = verdict == tsig_verdict::signed_ok ? handle_verified(at, ts, length)
                                                         : message_outcome::failed;
        } else if (holding_unsigned(at)) {
            // A stream that stops behind unsigned messages never had them
            // verified: its end was not signed.
            report_tsig(at, tsig_verdict::unsigned_answer);
            outcome = message_outcome::failed;
        }
        switch (outcome) {
        case message_outcome::next_pass:
            break;
        case message_outcome::restart:
            restart_zone_file(ts, at.zp);
            if (debug_level != 0)
                fputs("serial changed, restart\n", stderr);
            if (!empty_zone_file()) {
                at.error = true;
                return attempt_outcome::transfer_failed;
            }
            break;
        case message_outcome::complete:
            report_outside_records(at, ts);
            return attempt_outcome::complete;
        case message_outcome::failed:
            return attempt_outcome::transfer_failed;
        case message_outcome::malformed_soa:
            report_malformed_soa(at);
            at.error = true;
            return attempt_outcome::next_server;
        }
    }
}

// One attempt with server `index` (0-based) of the request.
attempt_outcome try_server(attempt& at, uint32_t serial_no, uint16_t port, int index)
{
    const os_address& addr = at.zp->addr_list[index];
    os.address_text(&addr, at.address, sizeof at.address);
    const read_timer_stop timer_stop;
    socket_holder sock(os.socket(addr.family, OS_SOCK_STREAM, 0));
    if (sock.fd < 0) {
        fprintf(stderr, "socket: %s", strerror(errno));
        at.error = true;
        return attempt_outcome::leave_loop;
    }
    if (!connect_server(at, sock.fd, port, addr))
        return attempt_outcome::next_server;
    const int query_length = build_query(at, T_SOA, "T_SOA");
    if (query_length < 0)
        return attempt_outcome::fail_now;
    if (writemsg(sock.fd, message_buffer, query_length) != 0) {
        at.error = true;
        if (debug_level >= 2)
            fputs("writemsg failed\n", stderr);
        return attempt_outcome::next_server;
    }
    uint32_t server_serial = 0;
    if (!receive_soa_answer(at, sock.fd, query_length, server_serial))
        return attempt_outcome::next_server;
    if (serial_no != 0 && !serial_newer(server_serial, serial_no)) {
        sock.release();
        if (debug_level != 0)
            fprintf(stderr, "zone up-to-date, serial %d\n", int(server_serial));
        return attempt_outcome::up_to_date;
    }
    if (debug_level != 0)
        fprintf(stderr, "need update, serial %d\n", int(server_serial));
    const attempt_outcome outcome = transfer_zone(at, sock.fd);
    sock.release();
    if (outcome != attempt_outcome::transfer_failed)
        return outcome;
    if (debug_level >= 2)
        fputs("error receiving zone transfer\n", stderr);
    return attempt_outcome::next_server;
}

}  // namespace

int writemsg(int sock, const uint8_t* msg, int len)
{
    // The error of the write that failed; 0 when none did (a short write,
    // a length that does not fit the field).
    int sock_error = 0;
    if (len >= 0 && len <= 0xffff) {
        const uint8_t length_field[2] = {uint8_t(len >> 8), uint8_t(len)};
        const os_iovec pieces[2] = {{length_field, 2}, {msg, size_t(len)}};
        const int written = os.writev(sock, pieces, 2);
        if (written == len + 2) {
            // A query written soon after an answer arrived makes the system
            // treat the connection as request and response, and hold back
            // its acknowledgements of what arrives next (up to 40 ms) to
            // send them with our next data; but after the AXFR query we send
            // nothing more. A primary that holds its last small segment until
            // the one before is acknowledged (Nagle's rule) would then wait
            // out that delay at the end of every transfer. Acknowledging at
            // once until our next write avoids it; a socket that refuses the
            // option is only slower.
            (void)os.set_socket_option(sock, OS_TCP_QUICKACK, 1);
            return 0;
        }
        if (written < 0)
            sock_error = os.sock_errno();
    }
    if (debug_level != 0)
        fprintf(stderr, "write failed %d\n", sock_error);
    return -1;
}

int getzone(zone_request* zp, uint32_t serial_no, uint16_t port)
{
    // A write to a connection the server has closed must fail as a write,
    // not end the process.
    os.ignore_sigpipe();
    if (debug_level != 0)
        fprintf(stderr, "getzone() %s\n", zp->origin);
    read_settings();
    framed_reader_setup();
    multi_record_messages = settings.axfr_multi;
    const bool modern = settings.profile == record_profile::modern;
    write_record = modern ? print_output_modern_owned : print_output_owned;
    serial_newer = modern ? serial_newer_rfc1982 : serial_newer_plain;
    reset_output(zp->origin);

    tsig_session tsig;
    attempt at{zp, 0, {}, false, tsig_run_key() != nullptr ? &tsig : nullptr};
    for (int index = 0; index < zp->addrcnt && index < NSMAX; ++index) {
        at.position = index + 1;
        at.error = false;
        if (!message_buffer_ready()) {
            fprintf(stderr, "malloc(%u) failed", unsigned(INITIAL_BUFFER_SIZE));
            at.error = true;
            break;
        }
        const attempt_outcome outcome = try_server(at, serial_no, port, index);
        if (outcome == attempt_outcome::up_to_date)
            return RESULT_UPTODATE;
        if (outcome == attempt_outcome::complete) {
            report_passed_over(zp->origin);
            return RESULT_SUCCESS;
        }
        if (outcome == attempt_outcome::fail_now)
            return RESULT_FAIL;
        if (outcome == attempt_outcome::leave_loop)
            break;
    }
    return at.error ? RESULT_TIMEOUT : RESULT_FAIL;
}
