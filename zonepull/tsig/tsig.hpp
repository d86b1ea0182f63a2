// Transaction signatures (TSIG, RFC 8945) for the SOA and AXFR exchanges.
//
// A key comes from a file of one line `algorithm:name:secret` (the form
// `kdig -y` takes; the algorithm may be left out for hmac-sha256), or of
// one `key:` clause with name, algorithm and secret fields. With a
// key, every query is signed and the answers are checked message by
// message: the first answer must be signed; a signed message's MAC covers
// the MAC before it, every unsigned message in between and the message
// itself; at most 99 unsigned messages in a row; the signer's clock within
// the fudge of ours.
//
// Unsigned messages cannot be checked when they arrive, only with the next
// signed one. A session therefore holds them (copied) until then: the caller
// hands their records on only after the signed message that covers them has
// verified, so no record of an unverified message is ever written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/dns.hpp"

// HMAC digests a key can name.
enum class tsig_algorithm : uint8_t {
    hmac_md5, hmac_sha1, hmac_sha224, hmac_sha256, hmac_sha384, hmac_sha512,
};

constexpr size_t TSIG_SECRET_MAX = 512;  // decoded bytes of a secret
constexpr size_t TSIG_MAC_MAX = 64;      // the longest digest (SHA-512)
constexpr uint16_t TSIG_FUDGE = 300;     // seconds our queries allow
constexpr int TSIG_UNSIGNED_RUN_MAX = 99;

struct tsig_key {
    tsig_algorithm algorithm;
    char name[DNS_NAME_TEXT_SIZE];  // lower case, no final dot
    uint8_t name_wire[DNS_NAME_WIRE_MAX];  // the same in wire form
    size_t name_wire_length;
    uint8_t secret[TSIG_SECRET_MAX];
    size_t secret_length;
};

// Why a key file was refused. None of the texts shows a secret.
enum class tsig_key_problem {
    none,
    cannot_open,         // with errno
    not_regular_file,
    readable_by_others,  // group or others may read it
    too_large,
    no_key,              // no key line
    several_keys,        // more than one key line
    bad_form,            // not [algorithm:]name:secret
    unknown_algorithm,
    bad_name,
    bad_secret,          // not base64, or empty
    bad_clause_line,        // a line of a key clause that is not field: value
    unknown_clause_field,   // a field other than id, name, algorithm, secret
    repeated_clause_field,  // the algorithm or the secret given twice
    incomplete_clause,      // a key clause without a name or a secret
    crypto_unavailable,  // libcrypto, loaded for the first key, cannot be loaded
};

// Parses the key text (one key line, or one key clause as name servers'
// configurations write it: `key:`, then `id:` or `name:`, `algorithm:` and
// `secret:` lines, values optionally quoted; `#` starts a comment, blank
// lines and spaces around fields are ignored) into `key`. The first call loads
// libcrypto (crypto_library.hpp), which nothing before a key needs.
tsig_key_problem tsig_parse_key(const char* text, size_t length, tsig_key& key);

// Reads and parses the key file at `path` through the platform layer: it
// must be a regular file that neither group nor others may read.
tsig_key_problem tsig_load_key_file(const char* path, tsig_key& key);

// The run's key (ZONEPULL_TSIG_KEY): loaded once by the entry, before any
// server is asked; null while there is none.
tsig_key_problem tsig_load_run_key(const char* path);
const tsig_key* tsig_run_key();

// What a problem means, for the key file's line; errno is read for
// cannot_open.
const char* tsig_key_problem_text(tsig_key_problem problem);

// The algorithm's name as it is written in a key file.
const char* tsig_algorithm_text(tsig_algorithm algorithm);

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

// ---- the responder's side: a signed request, and the answer to it ----
//
// zonepulld answers NOTIFYs: it verifies the request with the zone's key and
// signs its answer over the request's MAC (RFC 8945, sections 5.2 and 5.3).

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
