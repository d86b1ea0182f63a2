// The zone's consumers asked which serial they serve, so that "live" is
// what a consumer answers rather than what was last asked of it: after a
// check, one SOA query by UDP to each consumer in turn, each waited for a
// bounded time and asked again once, never blocking the loop.
#pragma once

#include "platform/process.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Each query is waited for this long, and sent this often before the
// consumer counts as silent. An answer other than the file's serial is
// asked again after the wait too (a consumer may load the file a moment
// after it took the reload); the last answer is what is said.
constexpr int64_t CONSUMER_WAIT_MS = 1000;
constexpr int CONSUMER_TRIES = 2;

// "ADDRESS@PORT", numeric, into `out`; false for anything else.
bool consumer_address_parse(const std::string& text, proc_address* out);
std::string consumer_address_text(const proc_address& address);

enum class consumer_reading_kind {
    not_ours,    // not the answer to the query (another ID or question, or no response): still waited for
    serves,      // an authoritative answer with the zone's SOA: `serial`
    rcode,       // answered with an error RCODE: `rcode`
    no_authority,  // answered, but without AA
    no_soa,      // answered without the zone's SOA in its answer section
    unreadable,  // the answer to the query, but it cannot be read past its header
};

struct consumer_reading {
    consumer_reading_kind kind = consumer_reading_kind::not_ours;
    uint32_t serial = 0;
    uint8_t rcode = 0;
};

// Reads a datagram that came back for the query `id` of `zone`.
consumer_reading consumer_read_answer(std::span<const uint8_t> message, const std::string& zone, uint16_t id);

// A client's UDP socket, closed with its holder.
struct consumer_socket {
    int fd = -1;
    consumer_socket() = default;
    consumer_socket(const consumer_socket&) = delete;
    consumer_socket& operator=(const consumer_socket&) = delete;
    ~consumer_socket();
};

// The asking under way for one check.
struct consumer_ask {
    std::vector<proc_address> consumers;
    size_t at = 0;       // the consumer asked now
    consumer_socket socket;
    int tries = 0;
    uint16_t id = 0;
    int64_t deadline_ms = 0;  // monotonic: the query's wait ends
    // The end: every consumer serves `disk`, or the first that did not and
    // what it answered.
    bool done = false;
    bool served = false;
    bool serial_known = false;  // the consumer that did not serve it served this
    uint32_t serial = 0;
    std::string failure;  // "the consumer ADDRESS@PORT serves serial 18, not 19"
    // The answer of this consumer's last query that was not the serial, if any.
    bool answered = false;
    std::string answer_failure;
    bool answer_serial_known = false;
    uint32_t answer_serial = 0;
};

// Starts asking `consumers` for `zone`'s SOA at monotonic `now`; done at
// once (failed, said) when no socket can be had.
void consumer_ask_start(consumer_ask& ask, const std::vector<proc_address>& consumers, const std::string& zone,
                        int64_t now);

// The socket's datagrams read when `readable`, the deadline kept: the next
// try, the next consumer, or the end. The socket is closed at the end.
void consumer_ask_step(consumer_ask& ask, const std::string& zone, uint32_t disk, bool readable, int64_t now);

// The socket waited on while the asking is under way (-1: none).
inline int consumer_ask_fd(const consumer_ask& ask) { return ask.done ? -1 : ask.socket.fd; }
