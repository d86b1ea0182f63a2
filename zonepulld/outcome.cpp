// zonepull's known lines, mapped to reasons an operator can act on.
#include "outcome.hpp"

#include <array>
#include <string_view>

namespace {

struct line_reason {
    std::string_view starts;    // the line begins with this
    std::string_view contains;  // and holds this ("" for any)
    const char* reason;
    const char* words;
};

// zonepull's lines without -d: an error answer, a failed TSIG check, a bad
// server or key, a packed message or a record too long for the default
// profile, a transfer past its bound. A connection refused or timed out
// writes no line (only with -d 2): the run's duration tells those two apart.
// The first entry that a line matches wins; more specific entries first.
constexpr std::array<line_reason, 12> LINE_REASONS = {{
    {"rcode REFUSED", "", "refused", "the primary refused the query (is this server allowed to transfer the zone?)"},
    {"rcode NOTAUTH", "", "not_authoritative", "the primary is not authoritative for the zone (TSIG key or zone name wrong?)"},
    {"rcode NXDOMAIN", "", "no_such_zone", "the primary knows no such zone (wrong zone name?)"},
    {"rcode SERVFAIL", "", "server_failure", "the primary failed to answer (SERVFAIL: its copy may be broken)"},
    {"rcode ", "", "error_answer", "the primary answered with an error"},
    {"bad response to SOA query", "", "no_soa", "the primary's answer holds no SOA record of the zone (wrong zone name?)"},
    {"TSIG failed", "", "tsig", "the primary's answer failed the TSIG check (wrong key?)"},
    {"zonepull: TSIG key file", "", "tsig_key", "the TSIG key file cannot be used"},
    {"uninterpretable server", "", "bad_server", "a server is neither an address nor a known host name"},
    {"zonepull: zone ", "records in one message from", "packed_messages",
     "the primary packs records into its messages (ZONEPULL_AXFR_MULTI=1 or ZONEPULL_PROFILE=modern takes them)"},
    {"zonepull: zone ", "the default profile writes", "record_too_long",
     "a record is longer than the default profile writes (ZONEPULL_PROFILE=modern writes it)"},
    {"zonepull: zone ", "passed ZONEPULL_MAX_", "transfer_bound",
     "the transfer went past ZONEPULL_MAX_BYTES or ZONEPULL_MAX_SECONDS"},
}};

const line_reason* match(const std::string& line)
{
    for (const line_reason& known : LINE_REASONS)
        if (std::string_view(line).starts_with(known.starts) &&
            (known.contains.empty() || line.find(known.contains) != std::string::npos))
            return &known;
    return nullptr;
}

}  // namespace

outcome outcome_of_transfer(int status, const std::vector<std::string>& lines, double seconds)
{
    if (status == ZONEPULL_UP_TO_DATE)
        return {"", "up to date"};
    if (status == ZONEPULL_NEW_FILE)
        return {"", "new zone file"};
    if (status < 0)
        return {"killed", "zonepull was killed"};
    // The last server's line is the one that decided the status.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (const line_reason* known = match(*it))
            return {known->reason, known->words};
    // zonepull says nothing of a connection refused or timed out; how long
    // it took tells them apart.
    if (status == ZONEPULL_LAST_SERVER_FAILED && seconds < REFUSED_AT_ONCE_SECONDS)
        return {"primary_down",
                "no primary answered: the connection was refused at once (primary down, or not on that port)"};
    if (status == ZONEPULL_LAST_SERVER_FAILED)
        return {"no_answer", "no primary answered within the time-out (unreachable, stopped or slow; zonepull "
                             "status 2)"};
    return {"zonepull_failed", "zonepull failed (status " + std::to_string(status) + ")"};
}

const std::vector<std::string>& outcome_reasons()
{
    static const std::vector<std::string> reasons = [] {
        std::vector<std::string> all;
        for (const line_reason& known : LINE_REASONS)
            if (all.empty() || all.back() != known.reason)
                all.emplace_back(known.reason);
        for (const char* more : {"killed", "primary_down", "no_answer", "zonepull_failed", "start_failed",
                                 "reload_failed", "held_copy_other_zone", "held_copy_cannot_read",
                                 "held_copy_unreadable"})
            all.emplace_back(more);
        return all;
    }();
    return reasons;
}
