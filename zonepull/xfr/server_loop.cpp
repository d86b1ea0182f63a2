// The SOA check and the loop over the servers.
//
// getzone asks the servers of a zone_request one after another. With each it
// opens a TCP connection, asks for the zone's SOA record, and when the
// server's serial is newer than the one held, pulls the whole zone over the
// same connection (axfr.cpp). A failure at one server moves on to the next.
#include "xfr/transfer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.hpp"
#include "run/settings.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/serial.hpp"
#include "wire/zone_scope.hpp"
#include "xfr/attempt.hpp"
#include "xfr/axfr.hpp"
#include "xfr/framed_reader.hpp"
#include "xfr/soa_reader.hpp"
#include "zonefile/passed_over.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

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

// Opens the connection, waiting no longer than the read time-out; false
// when connect fails or the time runs out.
bool connect_server(const attempt& at, int sock, uint16_t port, const os_address& addr)
{
    if (debug_level >= 2)
        fprintf(stderr, "connecting to server #%d %s, %d\n", at.position, at.address,
                int(os_htons(port)));
    if (os.connect(sock, &addr, port, at.settings.read_timeout) < 0) {
        const int sock_error = os.sock_errno();
        // An argument that named no host stands as 255.255.255.255.
        const bool no_host = std::strcmp(at.address, "255.255.255.255") == 0;
        note_reason(no_host                                         ? run_reason::bad_server
                    : sock_error == SOCK_ERRNO_BASE + ECONNREFUSED ? run_reason::primary_down
                                                                    : run_reason::no_answer);
        if (debug_level >= 2)
            fprintf(stderr, "connect failed, %s\n", strerror(sock_error - SOCK_ERRNO_BASE));
        return false;
    }
    return true;
}

// What the SOA answer's header says of it.
struct soa_header {
    int rcode;
    int aa;  // 0 or 1
    unsigned ancount;
    unsigned nscount;
};

// The header of the answer of `length` bytes in the reader's buffer; in an
// answer shorter than a header, the missing bytes are 0 (as in the query:
// no AA, RCODE 0, no records).
std::array<uint8_t, DNS_HEADER_LENGTH> answer_header(const attempt& at, int length)
{
    std::array<uint8_t, DNS_HEADER_LENGTH> header{};
    const size_t present = length < DNS_HEADER_LENGTH ? size_t(length > 0 ? length : 0)
                                                      : size_t(DNS_HEADER_LENGTH);
    if (present > 0)
        std::memcpy(header.data(), at.reader.buffer.bytes, present);
    return header;
}

soa_header read_soa_header(const attempt& at, int length)
{
    const std::array<uint8_t, DNS_HEADER_LENGTH> bytes = answer_header(at, length);
    wire_cursor header = wire_at(bytes.data(), bytes.data() + bytes.size(), bytes.data());
    wire_skip(header, 2);
    const uint8_t flags1 = wire_u8(header);
    const uint8_t flags2 = wire_u8(header);
    wire_skip(header, 2);
    const unsigned ancount = wire_u16(header);
    const unsigned nscount = wire_u16(header);
    return {flags2 & DNS_RCODE_MASK, (flags1 & DNS_FLAG1_AA) != 0 ? 1 : 0, ancount, nscount};
}

// The "bad response to SOA query" line, unless -q, and again at -d.
void report_bad_response(const attempt& at, const soa_header& h)
{
    for (int copy = 0; copy < 2; ++copy) {
        if (copy == 0 ? quiet == 0 : debug_level != 0)
            fprintf(stderr, "%s from %s, zone %s: rcode %d, aa %d, ancount %d, aucount %d\n",
                    "bad response to SOA query", at.address, at.zp->origin, h.rcode, h.aa,
                    int(h.ancount), int(h.nscount));
    }
}

// Checks the SOA answer's header; false (and the lines written) for a bad one.
bool soa_header_good(const attempt& at, int length)
{
    const soa_header h = read_soa_header(at, length);
    if (h.rcode == 0 && h.aa != 0 && (h.ancount != 0 || h.nscount != 0))
        return true;
    note_reason(run_reason::no_soa);  // an error RCODE's own reason follows
    report_bad_response(at, h);
    if (h.rcode != 0)
        report_rcode(at, unsigned(h.rcode), "SOA");
    return false;
}

// What reading the SOA out of the answer gave.
enum class soa_parse {
    read,         // the zone's serial is in the copy
    malformed,    // too short, or a name or the record cannot be read
    other_owner,  // the record behind the question is not the zone's own
};

// Reads the serial of the SOA answer into `copy`: the first record behind
// the one question, in whichever section it stands, when its owner is the
// zone. A server that lost the zone but serves its parent answers with the
// parent's SOA in the authority section: that serial is not the zone's.
soa_parse parse_soa_answer(const uint8_t* msg, int length, const zone_request& zone,
                           zone_request& copy, char (&owner)[DNS_NAME_TEXT_SIZE])
{
    if (length < 16)
        return soa_parse::malformed;
    const uint8_t* end = msg + length;
    wire_cursor c = wire_at(msg, end, msg + DNS_HEADER_LENGTH);
    wire_skip_name(c);
    wire_skip(c, DNS_QUESTION_FIXED_LENGTH);
    size_t owner_length = 0;
    wire_expand_name(c, owner, DNS_NAME_TEXT_SIZE, &owner_length);
    if (c.failed)
        return soa_parse::malformed;
    if (read_soa(&copy, msg, c.pos, end) != 0)
        return soa_parse::malformed;
    if (!names_the_zone(owner, owner_length, zone_text_of(zone.origin)))
        return soa_parse::other_owner;
    return soa_parse::read;
}

// An SOA answer whose record is another zone's: the bad-response pair as
// for an answer without an SOA, then the owner it holds, unless -q.
void report_other_owner(const attempt& at, const char* owner, int length)
{
    report_bad_response(at, read_soa_header(at, length));
    if (!quiet)
        fprintf(stderr, "bad response to SOA query from %s, zone %s: the SOA of %s, not of the zone\n",
                at.address, at.zp->origin, owner[0] != '\0' ? owner : ".");
    note_reason(run_reason::no_soa);
}

// How receiving the SOA answer ended.
enum class soa_answer {
    serial_read,  // the server's serial is in hand
    none,         // nothing to go on with, but no error (a length of 0, no room for it)
    failed,       // the attempt ends in error
};

// Receives and checks the SOA answer; serial_read with the server's serial
// in `serial`, else how the attempt ends.
soa_answer receive_soa_answer(attempt& at, int sock, int query_length, uint32_t& serial)
{
    const frame_result frame = receive_framed_message(at.reader, sock, true, query_length);
    int length = frame.length;
    switch (frame.status) {
    case frame_status::message:
        break;
    case frame_status::length_failed:
    case frame_status::past_deadline:  // no deadline before the transfer
        note_reason(run_reason::no_answer);
        return soa_answer::failed;
    case frame_status::empty:
        note_reason(run_reason::bad_answer);
        return soa_answer::none;
    case frame_status::no_room:
        note_reason(run_reason::start_up);
        // The old buffer stays valid and keeps serving the next server.
        fprintf(stderr, "malloc(%u) failed for SOA from server %s, zone %s\n", unsigned(length),
                at.address, at.zp->origin);
        return soa_answer::none;
    case frame_status::body_failed:
        note_reason(run_reason::no_answer);
        if (debug_level >= 11)
            fprintf(stderr, "recv failed: n= %d, sock_errno = %d\n", frame.last, frame.sock_error);
        return soa_answer::failed;
    }
    trace_message(at, length);
    const tsig_verdict verdict = check_answer(at, length);
    // A held answer (an unsigned one that a signed one could still cover)
    // ends the attempt without an error; every other failing verdict is one.
    if (verdict == tsig_verdict::held) {
        note_reason(run_reason::tsig);
        return soa_answer::none;
    }
    if (verdict != tsig_verdict::signed_ok)
        return soa_answer::failed;
    if (!soa_header_good(at, length))
        return soa_answer::failed;
    zone_request copy = *at.zp;
    char owner[DNS_NAME_TEXT_SIZE];
    switch (parse_soa_answer(at.reader.buffer.bytes, length, *at.zp, copy, owner)) {
    case soa_parse::read:
        break;
    case soa_parse::malformed:
        report_malformed_soa(at);
        return soa_answer::failed;
    case soa_parse::other_owner:
        report_other_owner(at, owner, length);
        return soa_answer::failed;
    }
    serial = copy.serial;
    current_result.serial_known = true;
    current_result.serial = serial;
    return soa_answer::serial_read;
}

// Whether the server's serial is newer than the one held, by the profile's
// rule: a plain comparison, or RFC 1982 sequence space in the modern one.
bool server_serial_newer(const zonepull_settings& settings, uint32_t server, uint32_t held)
{
    return settings.profile == record_profile::modern ? serial_newer_rfc1982(server, held)
                                                      : serial_newer_plain(server, held);
}

// At -d 1, which transfer is asked, and for an AXFR with ZONEPULL_IXFR on,
// why it is not an IXFR.
void report_transfer_kind(const attempt& at, uint32_t server_serial)
{
    if (debug_level == 0)
        return;
    if (at.ixfr_from != nullptr)
        fprintf(stderr, "IXFR from %s, zone %s: serial %u to %u\n", at.address, at.zp->origin,
                unsigned(at.ixfr_from->serial), unsigned(server_serial));
    else if (at.axfr_why != nullptr)
        fprintf(stderr, "AXFR from %s, zone %s: %s\n", at.address, at.zp->origin, at.axfr_why);
}

enum class connection_made { connected, no_socket, not_connected };

// A TCP connection to `addr` in `sock`; without a socket the run cannot go
// on (said here), a failed connect is said by connect_server.
connection_made open_connection(attempt& at, socket_holder& sock, uint16_t port, const os_address& addr)
{
    sock.fd = os.socket(addr.family, OS_SOCK_STREAM, 0);
    if (sock.fd < 0) {
        note_reason(run_reason::start_up);
        fprintf(stderr, "socket: %s", strerror(errno));
        return connection_made::no_socket;
    }
    return connect_server(at, sock.fd, port, addr) ? connection_made::connected : connection_made::not_connected;
}

// An IXFR that did not add up: the AXFR from the same server, on a new
// connection (the old one may still carry the rest of the answer). No IXFR
// is asked again in this run.
attempt_outcome axfr_after_ixfr(attempt& at, uint16_t port, const os_address& addr)
{
    at.ixfr_from = nullptr;
    at.axfr_why = nullptr;
    // What the IXFR's connection had sent beyond the failure is not the
    // AXFR's answer.
    reader_end_connection(at.reader);
    socket_holder sock(-1);
    switch (open_connection(at, sock, port, addr)) {
    case connection_made::no_socket: return attempt_outcome::leave_loop;
    case connection_made::not_connected: return attempt_outcome::transfer_failed;
    case connection_made::connected: break;
    }
    return transfer_zone(at, sock.fd);
}

// One attempt with server `index` (0-based) of the request.
attempt_outcome try_server(attempt& at, uint32_t serial_no, uint16_t port, int index)
{
    const os_address& addr = at.zp->addr_list[index];
    os.address_text(&addr, at.address, sizeof at.address);
    // The last attempt's findings are the run's.
    current_result = run_result{};
    current_result.server = at.address;
    const reader_connection connection(at.reader, at.settings.read_timeout);
    socket_holder sock(-1);
    switch (open_connection(at, sock, port, addr)) {
    case connection_made::no_socket: return attempt_outcome::leave_loop;
    case connection_made::not_connected: return attempt_outcome::next_server_after_error;
    case connection_made::connected: break;
    }
    const int query_length = build_query(at, T_SOA, "T_SOA");
    if (query_length < 0)
        return attempt_outcome::fail_now;
    if (writemsg(sock.fd, at.query, query_length) != 0) {
        if (debug_level >= 2)
            fputs("writemsg failed\n", stderr);
        note_reason(run_reason::no_answer);
        return attempt_outcome::next_server_after_error;
    }
    uint32_t server_serial = 0;
    switch (receive_soa_answer(at, sock.fd, query_length, server_serial)) {
    case soa_answer::serial_read:
        break;
    case soa_answer::none:
        return attempt_outcome::next_server;
    case soa_answer::failed:
        return attempt_outcome::next_server_after_error;
    }
    if (serial_no != 0 && !server_serial_newer(at.settings, server_serial, serial_no)) {
        sock.release();
        note_reason(run_reason::up_to_date);
        if (debug_level != 0)
            fprintf(stderr, "zone up-to-date, serial %d\n", int(server_serial));
        return attempt_outcome::up_to_date;
    }
    if (debug_level != 0)
        fprintf(stderr, "need update, serial %d\n", int(server_serial));
    report_transfer_kind(at, server_serial);
    attempt_outcome outcome = transfer_zone(at, sock.fd);
    sock.release();
    if (outcome == attempt_outcome::ixfr_fell_back)
        outcome = axfr_after_ixfr(at, port, addr);
    if (outcome != attempt_outcome::transfer_failed)
        return outcome;
    if (debug_level >= 2)
        fputs("error receiving zone transfer\n", stderr);
    return attempt_outcome::next_server_after_error;
}

// The zone file held, when an IXFR can be asked from it: ZONEPULL_IXFR on,
// the modern profile, a serial held, and the file a zone file of the zone
// at that serial; else why not in `why`.
ixfr_held held_for_ixfr(const zonepull_settings& settings, const zone_request& zone,
                        uint32_t serial_no, char* why, size_t room)
{
    if (!settings.ixfr)
        return {};
    if (settings.profile != record_profile::modern) {
        snprintf(why, room, "IXFR is applied to modern-profile files only (ZONEPULL_PROFILE=modern)");
        return {};
    }
    if (serial_no == 0) {
        snprintf(why, room, "no serial held");
        return {};
    }
    ixfr_held held = read_held_soa(zone.source, zone.origin, serial_no);
    if (!held.usable)
        snprintf(why, room, "%s", held.why);
    return held;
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

int getzone(zone_file_writer& writer, tcp_reader& reader, zone_request* zp, uint32_t serial_no,
            uint16_t port)
{
    // A write to a connection the server has closed must fail as a write,
    // not end the process.
    os.ignore_sigpipe();
    if (debug_level != 0)
        fprintf(stderr, "getzone() %s\n", zp->origin);
    // Read here, behind the line above, so that their lines follow it.
    const zonepull_settings settings = read_settings();
    reset_output(writer, zp->origin);

    tsig_session tsig;
    char axfr_why[sizeof ixfr_held::why + 64] = {};
    const ixfr_held held = held_for_ixfr(settings, *zp, serial_no, axfr_why, sizeof axfr_why);
    attempt at{zp, settings, reader, writer, 0, {}, zp->key != nullptr ? &tsig : nullptr,
               {}, held.usable ? &held : nullptr, settings.ixfr && !held.usable ? axfr_why : nullptr};
    // Only the last attempt decides between a time-out and a failure.
    bool last_in_error = false;
    for (int index = 0; index < zp->addrcnt && index < NSMAX; ++index) {
        at.position = index + 1;
        if (!message_buffer_ready(reader.buffer)) {
            note_reason(run_reason::start_up);
            fprintf(stderr, "malloc(%u) failed", unsigned(INITIAL_BUFFER_SIZE));
            return RESULT_LAST_SERVER_FAILED;
        }
        switch (try_server(at, serial_no, port, index)) {
        case attempt_outcome::next_server:
            last_in_error = false;
            break;
        case attempt_outcome::next_server_after_error:
        case attempt_outcome::transfer_failed:
        case attempt_outcome::ixfr_fell_back:  // an AXFR follows in try_server: not met here
            last_in_error = true;
            break;
        case attempt_outcome::leave_loop:
            return RESULT_LAST_SERVER_FAILED;
        case attempt_outcome::up_to_date:
            return RESULT_UPTODATE;
        case attempt_outcome::complete:
            note_reason(run_reason::transferred);
            report_passed_over(writer.passed_over, zp->origin);
            return RESULT_SUCCESS;
        case attempt_outcome::fail_now:
            return RESULT_FAIL;
        case attempt_outcome::write_failed:
            return RESULT_WRITE_FAILED;
        }
    }
    return last_in_error ? RESULT_LAST_SERVER_FAILED : RESULT_FAIL;
}
