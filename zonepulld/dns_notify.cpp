// Reading, checking and answering one NOTIFY.
#include "dns_notify.hpp"

#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"
#include "wire/serial.hpp"

#include <cctype>

namespace {

struct parsed_question {
    std::string zone;          // lower case, no final dot (the root: ".")
    std::vector<uint8_t> echo;  // the question for the answer, its name written out
};

// The question's name as text, lower case, without a final dot; the root
// stays ".", as a conf names it.
std::string lower_name(const char* text)
{
    std::string name(text);
    if (name.empty() || name == ".")
        return ".";
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The one question: SOA, IN. False when it is not there or not so.
// The name is echoed written out, as the sender wrote it: a compression
// pointer copied would point into the request, not the answer.
bool read_question(wire_cursor& c, parsed_question& out)
{
    wire_cursor copy = c;
    uint8_t name_wire[DNS_NAME_WIRE_MAX];
    const size_t name_wire_length = wire_copy_name(copy, name_wire);
    char name[DNS_NAME_TEXT_SIZE];
    if (name_wire_length == 0 || wire_expand_name(c, name, DNS_NAME_TEXT_SIZE) < 0)
        return false;
    const uint16_t type = wire_u16(c);
    const uint16_t cls = wire_u16(c);
    if (c.failed || type != T_SOA || cls != C_IN)
        return false;
    out.zone = lower_name(name);
    out.echo.assign(name_wire, name_wire + name_wire_length);
    for (const uint16_t field : {type, cls}) {
        out.echo.push_back(uint8_t(field >> 8));
        out.echo.push_back(uint8_t(field));
    }
    return true;
}

// The serial of the SOA in the answer section, when the first answer is
// the zone's SOA. False when the answer section cannot be read.
bool read_serial(wire_cursor& c, unsigned ancount, const std::string& zone, notify_result& out)
{
    if (ancount == 0)
        return true;
    char owner[DNS_NAME_TEXT_SIZE];
    if (wire_expand_name(c, owner, DNS_NAME_TEXT_SIZE) < 0)
        return false;
    wire_fields fields{};
    if (!wire_read_fields(c, fields))
        return false;
    wire_skip(c, fields.rdlength);
    if (c.failed)
        return false;
    if (fields.type != T_SOA || lower_name(owner) != zone)
        return true;
    wire_cursor rd = fields.rdata;
    wire_soa soa{};
    if (!wire_read_soa(rd, soa))
        return false;
    out.has_serial = true;
    out.serial = soa.serial;
    return true;
}

// The request's header fields that its answer repeats.
struct request_header {
    unsigned id;
    uint8_t flags1;
};

// Our answer: the request's ID and opcode, QR and AA set, `rcode`, the
// question echoed when there is one.
std::vector<uint8_t> answer_for(const request_header& request, std::span<const uint8_t> question, uint8_t rcode)
{
    std::vector<uint8_t> answer(size_t(DNS_HEADER_LENGTH) + question.size(), 0);
    answer[0] = uint8_t(request.id >> 8);
    answer[1] = uint8_t(request.id);
    answer[2] = uint8_t(DNS_FLAG1_QR | (request.flags1 & DNS_OPCODE_MASK) | DNS_FLAG1_AA);
    answer[3] = rcode;
    answer[5] = question.empty() ? 0 : 1;
    for (size_t i = 0; i < question.size(); ++i)
        answer[size_t(DNS_HEADER_LENGTH) + i] = question[i];
    return answer;
}

// Appends the TSIG record for `request`, room made for what it holds;
// false when it cannot be made.
bool sign_answer(std::vector<uint8_t>& answer, const tsig_key& key, const tsig_request& request, int64_t now)
{
    const size_t length = answer.size();
    answer.resize(length + tsig_response_length(key, request));
    const int signed_length = tsig_sign_response(key, request, answer.data(), answer.size(), length, now);
    if (signed_length < 0) {
        answer.resize(length);
        return false;
    }
    answer.resize(size_t(signed_length));
    return true;
}

bool allowed(const notify_zone& zone, const proc_address& source)
{
    if (zone.allowed == nullptr)
        return false;
    for (const address_prefix& prefix : *zone.allowed)
        if (address_prefix_matches(prefix, source))
            return true;
    return false;
}

}  // namespace

const char* notify_decision_label(notify_decision decision)
{
    switch (decision) {
    case notify_decision::dropped: return "dropped";
    case notify_decision::not_implemented: return "not_implemented";
    case notify_decision::unknown_zone: return "unknown_zone";
    case notify_decision::source_refused: return "refused_source";
    case notify_decision::bad_signature: return "bad_signature";
    case notify_decision::not_newer: return "not_newer";
    case notify_decision::check: return "check";
    }
    return "dropped";
}

namespace {

notify_result handle(std::span<const uint8_t> message, const proc_address& source,
                     const notify_zone_lookup& lookup, int64_t now)
{
    notify_result result;
    if (message.size() < size_t(DNS_HEADER_LENGTH) || message.size() > NOTIFY_MESSAGE_MAX)
        return result;
    const uint8_t* start = message.data();
    wire_cursor c = wire_at(start, start + message.size(), start);
    const unsigned id = wire_u16(c);
    const uint8_t flags1 = wire_u8(c);
    wire_u8(c);
    const unsigned qdcount = wire_u16(c);
    const unsigned ancount = wire_u16(c);
    if ((flags1 & DNS_FLAG1_QR) != 0 || (flags1 & DNS_FLAG1_TC) != 0)
        return result;
    wire_skip(c, 4);  // NSCOUNT, ARCOUNT: the TSIG code walks them

    const request_header header{id, flags1};
    parsed_question question;
    const bool has_question = qdcount == 1 && read_question(c, question);
    if (((flags1 & DNS_OPCODE_MASK) >> DNS_OPCODE_SHIFT) != DNS_OPCODE_NOTIFY) {
        result.decision = notify_decision::not_implemented;
        result.answer = answer_for(header, has_question ? std::span<const uint8_t>(question.echo)
                                                        : std::span<const uint8_t>(),
                                   DNS_RCODE_NOTIMP);
        return result;
    }
    if (!has_question || !read_serial(c, ancount, question.zone, result))
        return result;
    result.zone = question.zone;

    notify_zone zone;
    if (!lookup(question.zone, &zone)) {
        result.decision = notify_decision::unknown_zone;
        result.answer = answer_for(header, question.echo, DNS_RCODE_REFUSED);
        return result;
    }
    if (!allowed(zone, source)) {
        result.decision = notify_decision::source_refused;
        result.answer = answer_for(header, question.echo, DNS_RCODE_REFUSED);
        return result;
    }

    // A zone without a key takes unsigned NOTIFYs; a signed one names a
    // key it does not know. A key that could not be read verifies nothing.
    static const tsig_key no_key{};
    const tsig_key& key = zone.key != nullptr ? *zone.key : no_key;
    tsig_request request;
    tsig_verify_request(key, start, message.size(), now, request);
    result.tsig = request.verdict;
    if (request.verdict == tsig_request_verdict::malformed) {
        result.decision = notify_decision::dropped;
        result.answer.clear();
        return result;
    }
    const bool unsigned_ok = !zone.keyed && request.verdict == tsig_request_verdict::unsigned_request;
    if (!unsigned_ok && request.verdict != tsig_request_verdict::verified) {
        result.decision = notify_decision::bad_signature;
        result.key_unreadable = zone.keyed && zone.key == nullptr;
        result.answer = answer_for(header, question.echo, DNS_RCODE_NOTAUTH);
        if (request.verdict != tsig_request_verdict::unsigned_request)
            sign_answer(result.answer, key, request, now);
        return result;
    }

    result.answer = answer_for(header, question.echo, DNS_RCODE_NOERROR);
    if (request.verdict == tsig_request_verdict::verified && !sign_answer(result.answer, key, request, now)) {
        result.decision = notify_decision::dropped;
        result.answer.clear();
        return result;
    }
    const bool stale = result.has_serial && zone.has_copy && !serial_newer_rfc1982(result.serial, zone.held_serial);
    result.decision = stale ? notify_decision::not_newer : notify_decision::check;
    return result;
}

}  // namespace

// An answer goes to the request's source, which a datagram may forge: it
// is never larger than the request, but for the six bytes of our clock a
// BADTIME answer carries (only a request with a valid MAC gets one). One
// that would be larger (a BADKEY answer echoing names the request
// compressed) is not sent; the decision stands.
notify_result notify_handle(std::span<const uint8_t> message, const proc_address& source,
                            const notify_zone_lookup& lookup, int64_t now)
{
    notify_result result = handle(message, source, lookup, now);
    const size_t allowed_growth =
        result.tsig == tsig_request_verdict::bad_time ? TSIG_BADTIME_OTHER_LENGTH : 0;
    if (result.answer.size() > message.size() + allowed_growth)
        result.answer.clear();
    return result;
}
