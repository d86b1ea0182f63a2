// Asking the consumers for the zone's SOA.
#include "consumer.hpp"

#include "conf.hpp"
#include "listener.hpp"
#include "soa_query.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"

#include <cstring>

namespace {

// A reply is small: the SOA and perhaps the zone's NS in authority.
constexpr size_t CONSUMER_MESSAGE_MAX = 4096;

// Whole seconds print bare, anything else with one truncated decimal: 1000 gives "1 s", 1550 gives
// "1.5 s".
std::string seconds_text(int64_t ms)
{
    return std::to_string(ms / 1000) + (ms % 1000 == 0 ? "" : "." + std::to_string(ms % 1000 / 100)) + " s";
}

// The serial of the zone's SOA among the answer section's `count` records.
consumer_reading read_answers(wire_cursor& c, unsigned count, const std::string& zone)
{
    // Every record is consumed in full, owner name, fixed fields, then RDATA, before its type is
    // looked at, so that `continue` leaves the cursor on the next owner name. The first matching
    // SOA decides; a count of 0 falls through to no_soa.
    for (unsigned i = 0; i < count; ++i) {
        const bool owner_is_zone = soa_names_zone(c, zone);
        wire_fields fields{};
        // One check covers the owner name too: a name that could not be read leaves `c.failed`
        // set.
        if (c.failed || !wire_read_fields(c, fields))
            return {consumer_reading_kind::unreadable};
        wire_skip(c, fields.rdlength);
        if (c.failed)
            return {consumer_reading_kind::unreadable};
        if (!owner_is_zone || fields.type != T_SOA || fields.cls != C_IN)
            continue;
        wire_cursor rd = fields.rdata;
        wire_soa soa{};
        if (!wire_read_soa(rd, soa))
            return {consumer_reading_kind::unreadable};
        return {consumer_reading_kind::serves, soa.serial};
    }
    return {consumer_reading_kind::no_soa};
}

void send_query(consumer_ask& ask, const std::string& zone, int64_t now)
{
    // A new ID for each try makes a late reply to the previous query read as not_ours. `answered`
    // is left alone here, so what the first try learned outlives a silent second one.
    ask.id = uint16_t(proc.random());
    ++ask.tries;
    ask.deadline_ms = now + CONSUMER_WAIT_MS;
    const std::vector<uint8_t> query = soa_query(zone, ask.id);
    // A send that fails is a query not answered: its wait runs out.
    proc.send_to(ask.socket.fd, query.data(), query.size(), ask.consumers[ask.at]);
}

void close_socket(consumer_ask& ask)
{
    if (ask.socket.fd >= 0)
        proc.close(ask.socket.fd);
    ask.socket.fd = -1;
}

// A fresh asking, its socket closed.
void reset(consumer_ask& ask)
{
    close_socket(ask);
    ask.consumers.clear();
    ask.at = 0;
    ask.tries = 0;
    ask.id = 0;
    ask.deadline_ms = 0;
    ask.done = ask.served = ask.serial_known = false;
    ask.serial = 0;
    ask.failure.clear();
    ask.answered = ask.answer_serial_known = false;
    ask.answer_failure.clear();
    ask.answer_serial = 0;
}

// Leaves `serial_known` and `serial` as they are: a caller that knows the wrong serial sets them
// before it calls. `failure` is taken by value, so passing `ask.answer_failure` moves from a copy
// and leaves that field intact.
void end(consumer_ask& ask, bool served, std::string failure)
{
    close_socket(ask);
    ask.done = true;
    ask.served = served;
    ask.failure = std::move(failure);
}

// The consumer asked now: a socket of its family, its first query.
void ask_current(consumer_ask& ask, const std::string& zone, int64_t now)
{
    // The previous consumer's socket goes first, since its descriptor is about to be overwritten.
    // Only the family is filled in below; address and port stay zero.
    close_socket(ask);
    proc_address any{};
    any.family = ask.consumers[ask.at].family;
    ask.socket.fd = proc.listen(any, proc_socket_kind::datagram);
    // Tries and the kept answer belong to one consumer. Were they carried over, the next one would
    // lose its second query or be blamed for another's answer.
    ask.tries = 0;
    ask.answered = false;
    if (ask.socket.fd < 0) {
        end(ask, false,
            "the consumer " + consumer_address_text(ask.consumers[ask.at]) + " could not be asked: " +
                std::strerror(errno));
        return;
    }
    send_query(ask, zone, now);
}

// An answer other than the file's serial: kept, and said at once when no
// try is left; else the query goes again when its wait is over.
void take_wrong_answer(consumer_ask& ask, std::string failure, bool serial_known, uint32_t serial)
{
    ask.answered = true;
    ask.answer_failure = std::move(failure);
    ask.answer_serial_known = serial_known;
    ask.answer_serial = serial;
    // With two tries, a wrong answer to query 1 returns here and the deadline in consumer_ask_step
    // sends query 2; a wrong answer to that one ends the asking at once.
    if (ask.tries < CONSUMER_TRIES)
        return;
    ask.serial_known = serial_known;
    ask.serial = serial;
    end(ask, false, ask.answer_failure);
}

// What a consumer's reading means for the asking.
void take_reading(consumer_ask& ask, const consumer_reading& r, const std::string& zone, uint32_t disk,
                  int64_t now)
{
    const std::string who = "the consumer " + consumer_address_text(ask.consumers[ask.at]);
    switch (r.kind) {
    case consumer_reading_kind::not_ours:
        return;
    case consumer_reading_kind::serves:
        if (r.serial != disk) {
            take_wrong_answer(ask, who + " serves serial " + std::to_string(r.serial) + ", not " + std::to_string(disk),
                              true, r.serial);
            return;
        }
        // With two consumers, `at` goes 0 to 1 and the second is asked, then 1 to 2 and the asking
        // ends as served. `at` is then past the last consumer, so `done` must be checked before it
        // is used as an index again.
        if (++ask.at == ask.consumers.size()) {
            end(ask, true, "");
            return;
        }
        ask_current(ask, zone, now);
        return;
    case consumer_reading_kind::rcode:
        take_wrong_answer(ask, who + " answered " + DNS_RCODE_NAMES[r.rcode & DNS_RCODE_MASK], false, 0);
        return;
    case consumer_reading_kind::no_authority:
        take_wrong_answer(ask, who + " answered without authority for the zone", false, 0);
        return;
    case consumer_reading_kind::no_soa:
        take_wrong_answer(ask, who + " answered without the zone's SOA", false, 0);
        return;
    case consumer_reading_kind::unreadable:
        take_wrong_answer(ask, who + " answered with a message that cannot be read", false, 0);
        return;
    }
}

}  // namespace

bool consumer_address_parse(const std::string& text, proc_address* out) { return listen_address_parse(text, out); }

std::string consumer_address_text(const proc_address& address)
{
    return proc.address_text(address) + "@" + std::to_string(address.port);
}

consumer_reading consumer_read_answer(std::span<const uint8_t> message, const std::string& zone, uint16_t id)
{
    wire_cursor c = wire_at(message.data(), message.data() + message.size(), message.data());
    // The question must be ours, whatever the RCODE: else it is not the answer.
    const soa_answer_head head = soa_read_head(c, zone, id);
    if (!head.ours)
        return {};
    // The RCODE is looked at before AA, so an error reply that lacks AA is reported by its RCODE
    // and not as no_authority.
    if (head.rcode != DNS_RCODE_NOERROR)
        return {consumer_reading_kind::rcode, 0, head.rcode};
    if ((head.flags1 & DNS_FLAG1_AA) == 0)
        return {consumer_reading_kind::no_authority};
    return read_answers(c, head.ancount, zone);
}

void consumer_ask_start(consumer_ask& ask, const std::vector<proc_address>& consumers, const std::string& zone,
                        int64_t now)
{
    // Closes the socket of an asking still under way, so one `ask` can be started again at any
    // point.
    reset(ask);
    ask.consumers = consumers;
    if (consumers.empty()) {
        // With no consumers there is nothing to contradict the file, so the asking ends as served,
        // without a socket.
        end(ask, true, "");
        return;
    }
    ask_current(ask, zone, now);
}

void consumer_ask_step(consumer_ask& ask, const std::string& zone, uint32_t disk, bool readable, int64_t now)
{
    uint8_t buf[CONSUMER_MESSAGE_MAX];
    // Datagrams are read before the deadline is looked at, so an answer already waiting counts
    // even when the step comes late. A good answer may move `ask` to the next consumer and a new
    // socket within this loop, hence the conditions and `asked` are taken afresh each round.
    while (readable && !ask.done && ask.socket.fd >= 0) {
        proc_address from{};
        const long n = proc.receive_from(ask.socket.fd, buf, sizeof buf, &from);
        if (n < 0)
            break;
        const proc_address& asked = ask.consumers[ask.at];
        // All 16 address bytes are compared whatever the family. A mismatch drops the datagram
        // without using up a try or moving the deadline.
        if (from.family != asked.family || from.port != asked.port || std::memcmp(from.bytes, asked.bytes, 16) != 0)
            continue;  // not from the consumer asked
        take_reading(ask, consumer_read_answer({buf, size_t(n)}, zone, ask.id), zone, disk, now);
    }
    if (ask.done || now < ask.deadline_ms)
        return;
    // For a silent consumer first asked at 0 ms: the step at 1000 sends query 2 with its deadline
    // at 2000, and the step at 2000 finds no try left and ends below.
    if (ask.tries < CONSUMER_TRIES) {
        send_query(ask, zone, now);
        return;
    }
    // Query 1 got a wrong answer and query 2 none: the consumer is reported by what it did answer,
    // not as silent.
    if (ask.answered) {
        ask.serial_known = ask.answer_serial_known;
        ask.serial = ask.answer_serial;
        end(ask, false, ask.answer_failure);
        return;
    }
    end(ask, false,
        "the consumer " + consumer_address_text(ask.consumers[ask.at]) + " did not answer within " +
            seconds_text(CONSUMER_WAIT_MS) + " (" + std::to_string(CONSUMER_TRIES) + " queries)");
}

consumer_socket::~consumer_socket()
{
    // close_socket leaves -1 behind, so a socket already closed at the end of an asking is not
    // closed twice.
    if (fd >= 0)
        proc.close(fd);
}
