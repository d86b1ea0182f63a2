// The daemon's SOA check of a zone.
#include "soa_check.hpp"

#include "conf.hpp"
#include "soa_query.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"
#include "wire/serial.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The zone's name as the wire layer writes a name it expands: the root empty.
std::string name_of(const std::string& zone) { return zone == "." ? std::string() : zone_key(zone); }

// The record behind the one question, which must be the zone's own SOA,
// in whichever section it stands (as zonepull reads it).
soa_reading read_first_record(wire_cursor& c, const std::string& zone)
{
    char owner[DNS_NAME_TEXT_SIZE];
    if (wire_expand_name(c, owner, DNS_NAME_TEXT_SIZE) < 0)
        return {soa_reading_kind::unreadable};
    wire_fields fields{};
    if (!wire_read_fields(c, fields) || fields.rdata.failed)
        return {soa_reading_kind::unreadable};
    if (fields.type != T_SOA || fields.cls != C_IN)
        return {soa_reading_kind::no_soa};
    if (zone_key(owner) != name_of(zone))
        return {soa_reading_kind::other_owner};
    wire_cursor rdata = fields.rdata;
    wire_soa soa{};
    if (!wire_read_soa(rdata, soa))
        return {soa_reading_kind::unreadable};
    return {soa_reading_kind::serial, soa.serial};
}

// Wall-clock seconds for signing and checking TSIG; the `now` passed around in this file is the
// monotonic clock of the deadlines, and the two must not be mixed.
int64_t clock_seconds() { return proc.wall_ms() / 1000; }

// Resetting fd to -1 makes a second call harmless and keeps the destructor from closing a number
// the system has since given to something else.
void close_socket(soa_check& check)
{
    if (check.fd >= 0)
        proc.close(check.fd);
    check.fd = -1;
}

// Ends the check: leaving `pending` is what stops read_datagrams' loop and later steps, while
// server_serial and queries stay for the caller to read.
void conclude(soa_check& check, soa_verdict verdict)
{
    close_socket(check);
    check.verdict = verdict;
    check.deadline_ms = 0;
    check.in.clear();
    check.out.clear();
}

// ask_server and next_server call each other when a socket cannot be opened; each round raises
// `at`, so the chain ends at the latest after the plan's last server.
void ask_server(soa_check& check, int64_t now);

void next_server(soa_check& check, int64_t now)
{
    close_socket(check);
    ++check.at;
    // A switch to TCP holds for one server; the next one starts with the plan's transport again.
    check.over = check.plan.transport;
    ask_server(check, now);
}

// The query with a new ID (and, when keyed, a new signature); empty when
// it cannot be signed.
std::vector<uint8_t> new_query(soa_check& check)
{
    // Each try has its own random ID, so a late answer to the first try will almost surely read as
    // not_ours and move the check to TCP.
    check.id = uint16_t(proc.random());
    ++check.queries;
    return soa_query(check.plan.zone, check.id, check.plan.key, check.tsig, clock_seconds());
}

void send_datagram(soa_check& check, int64_t now)
{
    const std::vector<uint8_t> query = new_query(check);
    ++check.tries;
    const int64_t timeout = check.plan.tcp_timeout_ms;
    // The tries share the time-out: with tcp_timeout_ms 1500 each waits 750 ms, from 2000 up each
    // waits the full 1000. 0 means no time-out for TCP, but a lost datagram gives no sign, so the
    // wait is still 1000.
    check.deadline_ms = now + (timeout == 0 ? SOA_UDP_WAIT_MS : std::min(SOA_UDP_WAIT_MS, timeout / SOA_UDP_TRIES));
    // A send that fails is a query not answered: its wait runs out.
    if (!query.empty())
        proc.write(check.fd, query.data(), query.size());
}

int64_t tcp_deadline(const soa_check& check, int64_t now)
{
    return check.plan.tcp_timeout_ms == 0 ? 0 : now + check.plan.tcp_timeout_ms;
}

void open_connection(soa_check& check, int64_t now)
{
    close_socket(check);
    check.over = soa_transport::tcp;
    check.fd = proc.connect_socket(check.plan.servers[check.at], proc_socket_kind::stream);
    if (check.fd < 0) {
        next_server(check, now);
        return;
    }
    const std::vector<uint8_t> query = new_query(check);
    if (query.empty()) {
        next_server(check, now);
        return;
    }
    // DNS over TCP puts the length in front, high byte first: a query of 271 bytes begins with 1
    // and 15.
    check.out = {uint8_t(query.size() >> 8), uint8_t(query.size())};
    check.out.insert(check.out.end(), query.begin(), query.end());
    check.out_at = 0;
    check.in.clear();
    check.writing = true;
    check.deadline_ms = tcp_deadline(check, now);
}

void ask_server(soa_check& check, int64_t now)
{
    // An empty server list ends here too, so a check can have its verdict before soa_check_start
    // returns.
    if (check.at >= check.plan.servers.size()) {
        conclude(check, soa_verdict::no_answer);
        return;
    }
    if (check.over == soa_transport::tcp) {
        open_connection(check, now);
        return;
    }
    check.fd = proc.connect_socket(check.plan.servers[check.at], proc_socket_kind::datagram);
    check.tries = 0;
    if (check.fd < 0) {
        next_server(check, now);
        return;
    }
    send_datagram(check, now);
}

// What an answer of the server asked means for the check.
void take_reading(soa_check& check, const soa_reading& r, int64_t now)
{
    switch (r.kind) {
    case soa_reading_kind::not_ours:
        // Over TCP the connection is the server's: a wrong answer. By UDP a
        // datagram from the server's address and port that is not the
        // answer may be a guess at the ID: the server is asked again over
        // TCP, so that a blind spoof has one datagram to be right with.
        if (check.over == soa_transport::tcp)
            next_server(check, now);
        else
            open_connection(check, now);
        return;
    case soa_reading_kind::truncated:
        open_connection(check, now);
        return;
    case soa_reading_kind::serial: {
        // By RFC 1982 serials wrap: 5 is newer than a held 4294967290, being 11 steps ahead.
        const bool newer = check.plan.rfc1982 ? serial_newer_rfc1982(r.serial, check.plan.held_serial)
                                              : serial_newer_plain(r.serial, check.plan.held_serial);
        check.server_serial = r.serial;
        conclude(check, newer ? soa_verdict::newer : soa_verdict::not_newer);
        return;
    }
    case soa_reading_kind::bad_tsig:
    case soa_reading_kind::rcode:
    case soa_reading_kind::no_authority:
    case soa_reading_kind::no_soa:
    case soa_reading_kind::other_owner:
    case soa_reading_kind::unreadable:
        next_server(check, now);
        return;
    }
}

bool from_server(const proc_address& from, const proc_address& asked)
{
    return from.family == asked.family && from.port == asked.port && std::memcmp(from.bytes, asked.bytes, 16) == 0;
}

void read_datagrams(soa_check& check, int64_t now)
{
    uint8_t buf[SOA_DATAGRAM_MAX];
    // take_reading may conclude, switch to TCP or open the next server's socket, so all three are
    // tested before each read; after a move to another UDP server the loop goes on with the new
    // socket.
    while (check.verdict == soa_verdict::pending && check.fd >= 0 && check.over == soa_transport::udp) {
        proc_address from{};
        const long n = proc.receive_from(check.fd, buf, sizeof buf, &from);
        if (n == PROC_READ_AGAIN)
            return;
        if (n < 0) {  // refused: nothing listens there
            next_server(check, now);
            return;
        }
        // Such a datagram is dropped without touching the deadline, so stray traffic does not
        // prolong the wait. The size test keeps the span below within the buffer.
        if (!from_server(from, check.plan.servers[check.at]) || size_t(n) > sizeof buf)
            continue;
        take_reading(check,
                     soa_read_answer({buf, size_t(n)}, check.plan.zone, check.id, check.plan.key != nullptr,
                                     check.tsig, clock_seconds(), true),
                     now);
    }
}

void write_query(soa_check& check, int64_t now)
{
    const long n = proc.write(check.fd, check.out.data() + check.out_at, check.out.size() - check.out_at);
    if (n == PROC_READ_AGAIN)
        return;
    if (n < 0) {  // the connection did not come about
        next_server(check, now);
        return;
    }
    check.out_at += size_t(n);
    if (check.out_at < check.out.size())
        return;
    check.writing = false;
    // The answer gets a full time-out of its own, counted from the moment the query is all
    // written.
    check.deadline_ms = tcp_deadline(check, now);
}

void read_stream(soa_check& check, int64_t now)
{
    char buf[4096];
    for (;;) {
        const long n = proc.read(check.fd, buf, sizeof buf);
        if (n == PROC_READ_AGAIN)
            return;
        if (n <= 0) {  // closed or failed before the whole answer
            next_server(check, now);
            return;
        }
        check.in.insert(check.in.end(), buf, buf + n);
        // The cursor is made anew on each pass, because inserting may move the buffer. With 0 and
        // 60 in front the message is whole at 62 bytes; fewer than two bytes fail the cursor and
        // more is read.
        wire_cursor framed = wire_at(check.in.data(), check.in.data() + check.in.size(), check.in.data());
        const size_t length = wire_u16(framed);
        if (framed.failed || check.in.size() < 2 + length)
            continue;
        std::vector<uint8_t> message(check.in.begin() + 2, check.in.begin() + 2 + long(length));
        // Every reading possible over TCP closes this connection, so bytes after the first message
        // are ignored and the loop must not go on with it.
        take_reading(check,
                     soa_read_answer(message, check.plan.zone, check.id, check.plan.key != nullptr, check.tsig,
                                     clock_seconds(), false),
                     now);
        return;
    }
}

}  // namespace

std::vector<uint8_t> soa_query(const std::string& zone, uint16_t id, const tsig_key* key, tsig_session& session,
                               int64_t now)
{
    std::vector<uint8_t> query = soa_query(zone, id);
    if (key == nullptr)
        return query;
    const size_t length = query.size();
    query.resize(length + TSIG_RECORD_MAX);
    const int signed_length = tsig_sign_query(session, *key, query.data(), query.size(), length, now);
    if (signed_length < 0)
        return {};
    query.resize(size_t(signed_length));
    return query;
}

soa_reading soa_read_answer(std::span<uint8_t> message, const std::string& zone, uint16_t id, bool keyed,
                            tsig_session& session, int64_t now, bool over_udp)
{
    wire_cursor c = wire_at(message.data(), message.data() + message.size(), message.data());
    const soa_answer_head head = soa_read_head(c, zone, id);
    if (!head.ours)
        return {};
    // Looked at before the TSIG, since an unverified TC bit only leads to a question over TCP,
    // never to a verdict.
    if (over_udp && (head.flags1 & DNS_FLAG1_TC) != 0)
        return {soa_reading_kind::truncated};
    size_t length = message.size();
    // RCODE, AA and the record are judged only after this, so with a key they come from verified
    // bytes.
    if (keyed && tsig_check_message(session, message.data(), length, now) != tsig_verdict::signed_ok)
        return {soa_reading_kind::bad_tsig};
    // Read again: the TSIG record is off, ARCOUNT lowered.
    c = wire_at(message.data(), message.data() + length, message.data());
    wire_skip(c, 2);
    const uint8_t aa_flags = wire_u8(c);
    const uint8_t rcode = wire_u8(c) & DNS_RCODE_MASK;
    wire_skip(c, 2);
    const uint16_t ancount = wire_u16(c);
    const uint16_t nscount = wire_u16(c);
    wire_skip(c, 2);
    wire_skip_name(c);
    wire_skip(c, DNS_QUESTION_FIXED_LENGTH);
    if (c.failed)
        return {soa_reading_kind::unreadable};
    if (rcode != DNS_RCODE_NOERROR)
        return {soa_reading_kind::rcode};
    if ((aa_flags & DNS_FLAG1_AA) == 0)
        return {soa_reading_kind::no_authority};
    if (ancount == 0 && nscount == 0)
        return {soa_reading_kind::no_soa};
    return read_first_record(c, zone);
}

// A check can be started again after a verdict or midway, as its old socket is closed first.
// plan.key is only pointed to, so the key must outlive the check.
void soa_check_start(soa_check& check, soa_plan plan, int64_t now)
{
    close_socket(check);
    check.plan = std::move(plan);
    check.at = 0;
    check.over = check.plan.transport;
    check.verdict = soa_verdict::pending;
    check.server_serial = 0;
    check.queries = 0;
    check.writing = false;
    ask_server(check, now);
}

void soa_check_step(soa_check& check, bool ready, int64_t now)
{
    if (check.verdict != soa_verdict::pending)
        return;
    if (ready && check.over == soa_transport::udp)
        read_datagrams(check, now);
    else if (ready && check.writing)
        write_query(check, now);
    else if (ready)
        read_stream(check, now);
    // The deadline comes after the reading, so an answer waiting in the socket still counts when
    // the time is up.
    if (check.verdict != soa_verdict::pending || check.deadline_ms == 0 || now < check.deadline_ms)
        return;
    // With two tries the first deadline finds `tries` at 1 and sends again on the same socket, the
    // second finds 2 and moves on; TCP moves on at once.
    if (check.over == soa_transport::udp && check.tries < SOA_UDP_TRIES) {
        send_datagram(check, now);
        return;
    }
    next_server(check, now);
}

// Ask for this after each step, as the socket changes with the server and the transport.
proc_watch soa_check_watch(const soa_check& check)
{
    if (check.verdict != soa_verdict::pending)
        return {-1, false};
    return {check.fd, false, check.over == soa_transport::tcp && check.writing};
}

soa_check::~soa_check()
{
    if (fd >= 0)
        proc.close(fd);
}
