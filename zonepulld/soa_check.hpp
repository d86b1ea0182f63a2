// The daemon's own SOA check of a zone, so that a zone whose primaries
// have nothing newer costs no zonepull run: the zone's servers asked in
// order, by UDP (TCP when the answer is truncated, or always when asked
// for) from a port the system picks, with a random ID, the zone's TSIG key
// signing each query and checking each answer. Only an answer that passes
// every check zonepull makes of its own SOA answer (the ID and question
// ours, from the server asked; the MAC; AA, RCODE, the zone's own SOA)
// can end the check as "not newer"; anything else moves on to the next
// server, and when no server gave such an answer zonepull is started as
// ever and says what went wrong in its own words. A datagram from the
// server that is not the answer (another ID or question) has the server
// asked again over TCP.
//
// The reading of messages is pure over bytes; the asking works through
// proc's sockets, never waiting: the loop waits on soa_check_watch.
#pragma once

#include "platform/process.hpp"
#include "tsig/tsig.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Each UDP query is waited for this long, and sent this often, before the
// server counts as silent (zonepull, started then, waits its own time-out);
// no longer in all than zonepull's time-out, so that a silent primary
// delays the check's failure by that time at most.
constexpr int64_t SOA_UDP_WAIT_MS = 1000;
constexpr int SOA_UDP_TRIES = 2;
// The largest answer read by UDP; a larger one cannot be ours (no EDNS).
constexpr size_t SOA_DATAGRAM_MAX = 4096;

enum class soa_transport : uint8_t { udp, tcp };

// What one check needs, taken from the zone's conf and its held copy.
struct soa_plan {
    std::string zone;
    std::vector<proc_address> servers;  // in order, each with the conf's PORT
    const tsig_key* key = nullptr;      // null: unsigned queries
    bool rfc1982 = true;                // the modern profile's comparison; else plain
    uint32_t held_serial = 0;
    int64_t tcp_timeout_ms = 0;         // per connection and per answer; 0: none
    soa_transport transport = soa_transport::udp;
};

// ---- messages ----

// The query for `zone`'s SOA (IN) with `id`, signed by `session` with
// `key` at clock second `now` when there is a key; empty when it cannot be
// signed.
std::vector<uint8_t> soa_query(const std::string& zone, uint16_t id, const tsig_key* key, tsig_session& session,
                               int64_t now);

enum class soa_reading_kind {
    not_ours,      // another ID or question, or no response: not the answer
    truncated,     // TC over UDP: ask again over TCP
    serial,        // the zone's SOA, authoritative, verified: `serial`
    bad_tsig,      // unsigned, or its MAC or time does not verify
    rcode,         // an error RCODE
    no_authority,  // no AA
    no_soa,        // no record behind the question, or not an SOA
    other_owner,   // the SOA of another zone
    unreadable,
};

struct soa_reading {
    soa_reading_kind kind = soa_reading_kind::not_ours;
    uint32_t serial = 0;
};

// Reads the answer `message` to the query `id` for `zone`; checks its TSIG
// (in place) with `session` when `keyed`. `over_udp`: TC asks for TCP.
soa_reading soa_read_answer(std::span<uint8_t> message, const std::string& zone, uint16_t id, bool keyed,
                            tsig_session& session, int64_t now, bool over_udp);

// ---- the asking ----

enum class soa_verdict {
    pending,
    not_newer,  // a server answered a serial not newer than the held one
    newer,      // a server answered a newer serial: zonepull transfers
    no_answer,  // no server gave an answer that passed the checks
};

struct soa_check {
    soa_plan plan;
    size_t at = 0;  // the server asked now
    soa_transport over = soa_transport::udp;
    int fd = -1;
    int tries = 0;
    uint16_t id = 0;
    int64_t deadline_ms = 0;  // monotonic; 0: none
    bool writing = false;     // TCP: the query not yet all written
    std::vector<uint8_t> out;  // TCP: the framed query
    size_t out_at = 0;
    std::vector<uint8_t> in;  // TCP: the answer received so far, framed
    tsig_session tsig;
    soa_verdict verdict = soa_verdict::pending;
    uint32_t server_serial = 0;
    size_t queries = 0;  // sent, for the figures

    soa_check() = default;
    soa_check(const soa_check&) = delete;
    soa_check& operator=(const soa_check&) = delete;
    ~soa_check();
};

// Starts asking the plan's servers at monotonic `now`.
void soa_check_start(soa_check& check, soa_plan plan, int64_t now);

// The socket's answers read (or the query written) when `ready`, the
// deadline kept: the next try, the next server, or the verdict. The socket
// is closed once there is a verdict.
void soa_check_step(soa_check& check, bool ready, int64_t now);

// What the loop waits on while the check is under way (fd -1: nothing).
proc_watch soa_check_watch(const soa_check& check);
