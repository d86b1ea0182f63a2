// zonepull's reasons, in words an operator can act on.
#include "outcome.hpp"

#include <array>

namespace {

// Turns the end of a zonepull run into a short label and a sentence. A successful status settles
// it at once. Otherwise the result line is believed when it parses, carries the same status and
// gives a reason found in the table; what is left is judged by the status and the running time.
// Both ways take their words from the table, so a refused connection reads the same whether
// zonepull named it or the time gave it away.
struct reason_words {
    run_reason reason;
    const char* words;
};

// The failures zonepull's result line names.
constexpr std::array<reason_words, 19> REASON_WORDS = {{
    {run_reason::primary_down,
     "no primary answered: the connection was refused at once (primary down, or not on that port)"},
    {run_reason::no_answer,
     "no primary answered within the time-out (unreachable, stopped or slow; zonepull status 2)"},
    {run_reason::refused, "the primary refused the query (is this server allowed to transfer the zone?)"},
    {run_reason::not_authoritative,
     "the primary is not authoritative for the zone (TSIG key or zone name wrong?)"},
    {run_reason::no_such_zone, "the primary knows no such zone (wrong zone name?)"},
    {run_reason::server_failure, "the primary failed to answer (SERVFAIL: its copy may be broken)"},
    {run_reason::error_answer, "the primary answered with an error"},
    {run_reason::no_soa, "the primary's answer holds no SOA record of the zone (wrong zone name?)"},
    {run_reason::bad_answer, "the primary's answer was malformed or cut short"},
    {run_reason::tsig, "the primary's answer failed the TSIG check (wrong key?)"},
    {run_reason::tsig_key, "the TSIG key file cannot be used"},
    {run_reason::bad_server, "a server is neither an address nor a known host name"},
    {run_reason::packed_messages,
     "the primary packs records into its messages (ZONEPULL_PROFILE=modern or ZONEPULL_AXFR_MULTI=1 takes them)"},
    {run_reason::record_too_long,
     "a record is longer than the default profile writes (ZONEPULL_PROFILE=modern writes it)"},
    {run_reason::transfer_bound, "the transfer went past ZONEPULL_MAX_BYTES or ZONEPULL_MAX_SECONDS"},
    {run_reason::zonemd, "the zone received failed its ZONEMD check; the old zone file is kept"},
    {run_reason::dnssec, "the zone received failed its DNSSEC check; the old zone file is kept"},
    {run_reason::write, "zonepull could not write the new zone file (disk full, or no permission?)"},
    {run_reason::start_up, "zonepull could not set itself up (command line, ETC, temporary directory or memory)"},
}};

// Null for a reason without an entry; outcome_of_transfer then falls back to the status.
const char* words_of(run_reason reason)
{
    for (const reason_words& known : REASON_WORDS)
        if (known.reason == reason)
            return known.words;
    return nullptr;
}

// A failure without a result line: zonepull's status alone.
outcome outcome_of_status(int status, double seconds)
{
    if (status < 0)
        return {"killed", "zonepull was killed"};
    // Two causes share this status and only the time tells them apart: an end after 0.2 s is
    // primary_down, one after 1.0 s or more is no_answer.
    if (status == RESULT_LAST_SERVER_FAILED && seconds < REFUSED_AT_ONCE_SECONDS)
        return {"primary_down", words_of(run_reason::primary_down)};
    if (status == RESULT_LAST_SERVER_FAILED)
        return {"no_answer", words_of(run_reason::no_answer)};
    // Other statuses share one label and the number goes into the words alone, so counters kept by
    // label do not split by status.
    return {"zonepull_failed", "zonepull failed (status " + std::to_string(status) + ")"};
}

}  // namespace

outcome outcome_of_transfer(int status, const std::string& result_line, double seconds)
{
    // The two successes are settled before the line is looked at, so a line naming a failure
    // cannot overrule them.
    if (status == RESULT_UPTODATE)
        return {"", "up to date"};
    if (status == RESULT_SUCCESS)
        return {"", "new zone file"};
    // Its fields are read only after a successful parse, and a killed run, with its negative
    // status, skips the line altogether.
    result_fields said;
    // A line of another status is not this run's.
    if (status >= 0 && result_line_parse(result_line, &said) && said.status == status)
        if (const char* words = words_of(said.reason))
            return {run_reason_label(said.reason), words};
    return outcome_of_status(status, seconds);
}
