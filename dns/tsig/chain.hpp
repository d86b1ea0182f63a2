// The client's side of TSIG: signing a query and checking its chain of
// answers message by message. The first answer must be signed; a signed
// message's MAC covers the MAC before it, every unsigned message in between
// and the message itself; at most 99 unsigned messages in a row; the
// signer's clock within the fudge of ours.
//
// Unsigned messages cannot be checked when they arrive, only with the next
// signed one. A session therefore holds them (copied) until then: the caller
// hands their records on only after the signed message that covers them has
// verified, so no record of an unverified message is ever written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tsig/key.hpp"
#include "wire/dns.hpp"

constexpr int TSIG_UNSIGNED_RUN_MAX = 99;  // unsigned answers in a row

// What checking one received message gives.
enum class tsig_verdict {
    signed_ok,        // signed and verified: hand on the held messages, then this one
    held,             // unsigned, allowed here: held until the next signed message
    server_badsig,    // the server's TSIG error: BADSIG
    server_badkey,    // BADKEY
    server_badtime,   // BADTIME
    server_error,     // another TSIG error of the server's
    unsigned_answer,  // an answer that must be signed is not
    bad_mac,          // the MAC (or the TSIG record) does not verify
    bad_time,         // the signer's time lies outside the fudge
    unsigned_run,     // more than 99 unsigned messages in a row
    no_memory,        // no room to hold an unsigned message
};

// One query's chain of answers.
struct tsig_session {
    const tsig_key* key = nullptr;
    uint8_t prior_mac[TSIG_MAC_MAX] = {};
    size_t prior_mac_length = 0;
    bool answer_signed = false;  // a signed answer has verified since the query
    int unsigned_run = 0;        // unsigned messages since the last signed one
    uint16_t server_error = 0;   // the TSIG error of a server_* verdict
    void* running = nullptr;     // the MAC over the prior MAC and unsigned messages
    // Held messages, each as its 2-byte length and its bytes.
    uint8_t* held = nullptr;
    size_t held_size = 0;
    size_t held_length = 0;
    int held_count = 0;

    tsig_session() = default;
    tsig_session(const tsig_session&) = delete;
    tsig_session& operator=(const tsig_session&) = delete;
    ~tsig_session();
};

// Room a signed query needs behind the unsigned one, at most.
constexpr size_t TSIG_RECORD_MAX = DNS_NAME_WIRE_MAX + DNS_RR_FIXED_LENGTH + 32 + 16 + TSIG_MAC_MAX;

// Signs the query of `length` bytes at `msg` (room for `size`) with the
// session's key at clock second `now`: appends the TSIG record, counts it in
// ARCOUNT and starts a new chain of answers. Gives the new length, or -1
// when there is no room or the digest fails.
int tsig_sign_query(tsig_session& session, const tsig_key& key, uint8_t* msg, size_t size,
                    size_t length, int64_t now);

// Starts a chain of answers whose first must be signed over `prior_mac`
// (the query's MAC): what signing a query does after it has signed. False
// when the digest cannot be set up.
bool tsig_start_chain(tsig_session& session, const tsig_key& key, const uint8_t* prior_mac,
                      size_t prior_mac_length);

// Checks the next answer of the chain, `length` bytes at `msg`. A signed
// message that verifies has its TSIG record taken off (the length set to
// what is left, ARCOUNT lowered, the original ID back) and gives signed_ok;
// when messages are held, it is held behind them, to be handed on in order.
tsig_verdict tsig_check_message(tsig_session& session, uint8_t* msg, size_t& length, int64_t now);

// Steps through the held messages in order: the message at `offset` (start
// with 0), and `offset` moved behind it. False when none is left.
bool tsig_next_held(const tsig_session& session, size_t& offset, const uint8_t*& msg,
                    size_t& length);

// Forgets the held messages (after they were handed on).
void tsig_clear_held(tsig_session& session);

// The reason a failing verdict stands for: "BADSIG", "BADKEY", "BADTIME",
// "unsigned", "bad MAC", "time", "unsigned run", or "TSIG error N" in
// `scratch` (at least 32 bytes) for another server error.
const char* tsig_verdict_text(const tsig_session& session, tsig_verdict verdict, char* scratch,
                              size_t scratch_size);
