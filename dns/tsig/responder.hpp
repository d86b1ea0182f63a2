// The responder's side of TSIG: a signed request, and the answer to it.
//
// zonepulld answers NOTIFYs: it verifies the request with the zone's key and
// signs its answer over the request's MAC (RFC 8945, sections 5.2 and 5.3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tsig/key.hpp"
#include "wire/dns.hpp"

enum class tsig_request_verdict {
    unsigned_request,  // no TSIG record
    verified,
    bad_key,    // another key or algorithm: BADKEY
    bad_sig,    // the MAC does not verify: BADSIG
    bad_time,   // signed outside the fudge of our clock: BADTIME
    malformed,  // a TSIG record that is not last or cannot be read
};

struct tsig_request {
    tsig_request_verdict verdict = tsig_request_verdict::unsigned_request;
    uint16_t error = 0;  // the TSIG error our answer carries
    uint64_t time_signed = 0;
    uint16_t fudge = 0;
    uint8_t mac[TSIG_MAC_MAX] = {};  // the request's MAC, when it verified or was late
    size_t mac_length = 0;
    size_t unsigned_length = 0;  // the request's bytes before its TSIG record
    // The request's key and algorithm names in wire form, for a BADKEY answer.
    uint8_t key_name_wire[DNS_NAME_WIRE_MAX] = {};
    size_t key_name_wire_length = 0;
    uint8_t algorithm_wire[DNS_NAME_WIRE_MAX] = {};
    size_t algorithm_wire_length = 0;
};

// Verifies the request of `length` bytes at `msg` with `key` at clock
// second `now`; the message is not changed.
void tsig_verify_request(const tsig_key& key, const uint8_t* msg, size_t length, int64_t now,
                         tsig_request& out);

// The Other Data of a BADTIME answer: our clock's 48 bits.
constexpr size_t TSIG_BADTIME_OTHER_LENGTH = 6;

// The bytes the TSIG record of our answer to `request` takes: with the
// request's names for BADKEY (up to 255 bytes each), ours otherwise.
size_t tsig_response_length(const tsig_key& key, const tsig_request& request);

// Appends the TSIG record of our answer (`length` bytes at `msg`, room for
// `size`) to `request`, and counts it in ARCOUNT: signed with `key` when the
// request verified, and for BADTIME with our time as its Other Data; without
// a MAC, carrying the error, for BADKEY and BADSIG, BADKEY naming the
// request's key and algorithm. The new length, or -1 when there is no room
// (tsig_response_length), a BADKEY request's names could not be read or the
// digest fails.
int tsig_sign_response(const tsig_key& key, const tsig_request& request, uint8_t* msg, size_t size,
                       size_t length, int64_t now);
