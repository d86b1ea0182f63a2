// zonepull's exit statuses, the reasons a run ends with, and the one result
// line in which zonepull hands its outcome to the program that started it
// (zonepulld), on the descriptor that ZONEPULL_RESULT_FD names. Both programs
// read this header: the line is written and read by the same code.
//
// The line, one per run, written just before zonepull exits:
//
//   result status=2 reason=zonemd zone=example.org server=192.0.2.1 serial=5 records=12 bytes=345 received=456 kind=axfr
//
// "result", then FIELD=VALUE pairs, each behind one space, and a line end.
// status, reason and zone are always there; server is there once a server
// was asked, serial once its SOA serial was read, records, bytes, received and kind
// once a transfer began (kind soa when only the SOA was asked, ixfr when a
// difference was applied). A value
// holds no space: a byte outside printable ASCII, a space or a backslash
// is written as \DDD (three decimal digits). A reader takes the fields in
// any order and passes over those it does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The exit statuses; getzone returns one and zonepull exits with it.
constexpr int RESULT_UPTODATE = 0;            // no server has a newer serial
constexpr int RESULT_SUCCESS = 1;             // a newer zone was written
constexpr int RESULT_LAST_SERVER_FAILED = 2;  // no zone; the last server's attempt ended in an error
constexpr int RESULT_FAIL = 3;                // no zone, for any other reason

// The environment variable that names the result line's descriptor, and
// the descriptor zonepulld gives the line in the child.
constexpr const char* RESULT_FD_VARIABLE = "ZONEPULL_RESULT_FD";
constexpr int RESULT_FD_IN_CHILD = 3;

// Why a run ended as it did: the last server's attempt decides, as it
// decides the status.
enum class run_reason : uint8_t {
    none,               // not known (a reader's value for a line without one)
    up_to_date,         // status 0
    transferred,        // status 1
    primary_down,       // the connection was refused
    no_answer,          // no connection or no answer in time, or it broke off
    refused,            // RCODE REFUSED
    not_authoritative,  // RCODE NOTAUTH
    no_such_zone,       // RCODE NXDOMAIN
    server_failure,     // RCODE SERVFAIL
    error_answer,       // another error RCODE
    no_soa,             // the SOA answer holds no SOA of the zone
    bad_answer,         // a malformed or cut-short answer or transfer
    tsig,               // an answer failed the TSIG check, or a query could not be signed
    tsig_key,           // the TSIG key file cannot be used
    bad_server,         // the last server is neither an address nor a known host
    packed_messages,    // many records a message, not taken
    record_too_long,    // a record longer than the default profile writes
    transfer_bound,     // past ZONEPULL_MAX_BYTES or ZONEPULL_MAX_SECONDS
    zonemd,             // the zone failed its ZONEMD check
    dnssec,             // the zone failed its DNSSEC check
    write,              // the zone file could not be written or put in place
    start_up,           // command line, ETC, temporary directory or file, socket, memory
};

// The reason's label in the line ("zonemd"); and the reason of a label,
// run_reason::none for one not known.
const char* run_reason_label(run_reason reason);
run_reason run_reason_of(std::string_view label);

// What a run found, for its line. The transfer's figures are those of the
// last transfer begun.
struct run_result {
    run_reason reason = run_reason::none;
    std::string server;     // the last server asked, as text; empty: none
    bool serial_known = false;
    uint32_t serial = 0;    // that server's SOA serial
    bool transfer_begun = false;
    bool incremental = false;  // the transfer was an IXFR's difference, applied
    uint64_t records = 0;   // records received in the transfer (of the new file for an IXFR)
    uint64_t bytes = 0;     // bytes of zone file text written
    uint64_t received = 0;  // bytes of transfer messages received from the server, framing
                            // included (an IXFR that fell back and the AXFR after it)
};

// The line for `status` and zone `zone`, its line end included.
std::string result_line(int status, std::string_view zone, const run_result& result);

// A line read back: its fields, or false when it is no result line.
struct result_fields {
    int status = -1;
    run_reason reason = run_reason::none;
    std::string zone;
    std::string server;
    bool serial_known = false;
    uint32_t serial = 0;
    std::string kind;       // "soa", "axfr", "ixfr"; empty: not given
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t received = 0;
};
bool result_line_parse(std::string_view line, result_fields* out);
