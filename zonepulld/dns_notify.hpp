// DNS NOTIFY (RFC 1996) from a zone's primaries: one received message
// read, checked and answered, and what the loop does with it. Pure: the
// loop gives the zones and the clock, and sends the answer itself.
#pragma once

#include "conf.hpp"
#include "platform/process.hpp"
#include "tsig/tsig.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// What handling needs to know of a zone.
struct notify_zone {
    const std::vector<address_prefix>* allowed = nullptr;  // who may notify
    bool keyed = false;               // the zone has a TSIG key
    const tsig_key* key = nullptr;    // null for a keyed zone whose key could not be read
    bool has_copy = false;
    uint32_t held_serial = 0;
};

// The zone of a question's name (in lower case, no final dot; the root
// "."); false when it is not one of ours.
using notify_zone_lookup = std::function<bool(const std::string& zone_key, notify_zone* out)>;

enum class notify_decision {
    dropped,         // a response, malformed or truncated: no answer
    not_implemented, // another opcode: NOTIMP
    unknown_zone,    // REFUSED
    source_refused,  // REFUSED
    bad_signature,   // NOTAUTH, with the TSIG error when it was signed
    not_newer,       // answered; the serial is not newer than the copy held
    check,           // answered; the zone is to be checked at once
};

// The label of a decision in the metrics and the log ("check", "refused_source").
const char* notify_decision_label(notify_decision decision);

struct notify_result {
    notify_decision decision = notify_decision::dropped;
    std::string zone;  // the question's name, lower case (empty when unread)
    bool has_serial = false;  // the NOTIFY carried the zone's SOA
    uint32_t serial = 0;
    tsig_request_verdict tsig = tsig_request_verdict::unsigned_request;
    // Refused because the zone's own key file could not be read: whatever
    // the NOTIFY was signed with, nothing verifies.
    bool key_unreadable = false;
    std::vector<uint8_t> answer;  // empty: none is sent
};

// Largest message taken: a NOTIFY is small, this leaves room for a TSIG
// record and an SOA with long names.
constexpr size_t NOTIFY_MESSAGE_MAX = 4096;

// Reads `message` from `source` at clock second `now`. The answer is never
// larger than `message`, but a BADTIME answer by its six bytes of our clock.
notify_result notify_handle(std::span<const uint8_t> message, const proc_address& source,
                            const notify_zone_lookup& lookup, int64_t now);
