// One attempt with one server: its state, the queries it sends, the TSIG
// checks of what it receives, and the lines that name the server. Both the
// SOA check (server_loop.cpp) and the transfer (axfr.cpp) work through it.
#pragma once

#include <cstdint>
#include <span>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "run/settings.hpp"
#include "tsig/tsig.hpp"
#include "xfr/framed_reader.hpp"
#include "xfr/ixfr_difference.hpp"
#include "zonefile/record_writer.hpp"

// What one attempt with one server leads to. When no server serves, the
// last attempt's outcome decides between RESULT_LAST_SERVER_FAILED (it ended in an
// error) and RESULT_FAIL.
enum class attempt_outcome {
    next_server,              // ended without an error (an SOA answer of length 0, or
                              // one there is no room for): the next server
    next_server_after_error,  // ended in an error: the next server
    transfer_failed,          // a transfer ended in an error: reported, then the next server
    leave_loop,               // no server can be tried any more (an error): RESULT_LAST_SERVER_FAILED
    up_to_date,               // RESULT_UPTODATE
    complete,                 // RESULT_SUCCESS
    fail_now,                 // RESULT_FAIL, no other server tried
    write_failed,             // the zone file cannot be written, its line written: the
                              // run ends at once, nothing more printed
    ixfr_fell_back,           // an IXFR did not add up, its line written: AXFR from
                              // the same server on a connection of its own
};

// Room for a query: the zone's name (255 bytes at most), the header and the
// question's fixed fields, and a TSIG record (a key name of 255 bytes, the
// algorithm's name, a MAC of 64 bytes), and for an IXFR query the SOA
// record of the file held (two names of 255 bytes at most, its numbers).
constexpr int QUERY_ROOM = 2048;

// One attempt with one server.
struct attempt {
    const zone_request* zp;
    const zonepull_settings& settings;  // the run's ZONEPULL_* values
    tcp_reader& reader;  // the answers' buffer and the connection's reading state
    zone_file_writer& writer;  // the zone file the transfer writes
    int position;       // 1-based, for messages
    char address[OS_ADDRESS_TEXT_SIZE];  // the server's address as text, for messages
    tsig_session* tsig; // the run's TSIG chain; null without a key
    // The query in hand, built apart from the answers, so that reading an
    // answer never meets the query's bytes.
    uint8_t query[QUERY_ROOM];
    // The zone file held when an IXFR is to be asked from it: its serial and
    // SOA; null for AXFR (ZONEPULL_IXFR off, no usable file, or after an
    // IXFR fell back).
    const ixfr_held* ixfr_from;
    const char* axfr_why;  // with ZONEPULL_IXFR on, why an AXFR is asked; else null
};

// Dumps the received message of `length` bytes in the buffer at debug
// level 3 and more.
void trace_message(const attempt& at, int length);

// Writes the "malformed SOA" pair of lines.
void report_malformed_soa(const attempt& at);

// An answer that carries an error RCODE: one line naming the server, the
// zone and the RCODE, unless -q. `query` says which query it answers.
void report_rcode(const attempt& at, unsigned rcode, const char* query);

// The one line of a failed TSIG check, after which the attempt ends in error.
void report_tsig(const attempt& at, tsig_verdict verdict);

// Builds a query of `type` (named `type_name` in the line of a failure) for
// the zone in at.query, signed when there is a key; its length, or -1
// (with a line) when it cannot be built or signed.
int build_query(attempt& at, int type, const char* type_name);

// Builds the IXFR query for the zone in at.query: the question, and in the
// authority section the SOA of the file held, of data `soa_rdata`, signed
// when there is a key; its length, or -1 (with a line).
int build_ixfr_query(attempt& at, std::span<const uint8_t> soa_rdata);

// Checks the received message of `length` bytes against the chain; a signed
// one that verifies comes back without its TSIG record. Without a key every
// message counts as verified. A verdict other than signed_ok and held has
// had its line written (report_tsig).
tsig_verdict check_answer(attempt& at, int& length);
