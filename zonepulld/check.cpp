// The steps of one check.
#include "check.hpp"

#include "held_soa.hpp"
#include "run/result.hpp"
#include "platform/printable.hpp"
#include "platform/process.hpp"
#include "schedule.hpp"

#include <cerrno>
#include <cstring>

namespace {

// Carries out one check of a zone in steps that its caller runs in order, all working on the
// zone_run and its record. check_begin gives the zonepull command, and check_soa_plan may fill a
// plan for asking the servers' SOA; check_after_transfer judges the outcome and may give a reload
// step; after the reload and the consumers' confirmation, check_finish records the result and sets
// the next check. On the way run.result grows into one sentence, served_right tells whether the
// check holds good and transfer_ok whether the pull did. A returned step with `run` false has
// nothing to start.
std::string serial_text(uint32_t serial) { return std::to_string(serial); }

// Pads to four octal digits, as chmod takes them: the mode 420 comes out as "0644".
std::string octal(int mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode));
    return text;
}

// Leaves transfer_ok alone, so a failed reload after a good pull still counts as a successful
// transfer in check_finish. The reason becomes a key of the failure counters, and check_finish
// compares it with "reload_failed", so its spelling matters.
void fail(zone_run& run, std::string reason, std::string words)
{
    run.served_right = false;
    run.reason = std::move(reason);
    run.result = std::move(words);
}

// Takes the held file's SOA into the record; false (and the check's
// failure said) when the file is another zone's or unreadable.
bool take_held_soa(zone_run& run)
{
    const held_soa soa = held_soa_read(run.conf.zone_file, run.conf.zone);
    zone_record& r = run.record;
    switch (soa.status) {
    case held_soa_status::found:
        r.has_copy = true;
        r.disk_serial = soa.serial;
        r.refresh = soa.refresh;
        r.retry = soa.retry;
        r.expire = soa.expire;
        return true;
    // A missing file is no failure: the check goes on, and check_begin asks with serial 0.
    case held_soa_status::no_file:
        r.has_copy = false;
        r.disk_serial = 0;
        return true;
    case held_soa_status::other_owner:
        r.has_copy = false;
        fail(run, "held_copy_other_zone",
             "the zone file " + run.conf.zone_file + " holds the SOA of " + soa.detail +
                 ", not of this zone; it is not pulled over it");
        return false;
    case held_soa_status::cannot_read:
        // Not the file's fault, most often (descriptors used up, a
        // permission): said as the system says it, and tried again; what
        // the record knew of the copy stays.
        fail(run, "held_copy_cannot_read",
             "cannot read the zone file " + run.conf.zone_file + ": " + soa.detail + "; it is not pulled over it");
        return false;
    case held_soa_status::unreadable:
        r.has_copy = false;
        fail(run, "held_copy_unreadable",
             "the zone file " + run.conf.zone_file + " has no readable SOA record of the zone (" + soa.detail +
                 "); it is not pulled over it");
        return false;
    }
    return false;
}

// Status 1 calls for a reload whatever is live. Otherwise the live serial decides: with 12 on disk
// and 11 live, an up-to-date answer still leads to a reload, which is how one that failed at an
// earlier check is tried again.
bool reload_needed(const zone_run& run, int status)
{
    const zone_record& r = run.record;
    return r.has_copy && (status == 1 || !r.live_known || r.live_serial != r.disk_serial);
}

}  // namespace

std::vector<std::string> check_environment(const zone_conf& conf, const std::vector<std::string>& base)
{
    std::vector<std::string> env;
    // ZONEPULL_ variables and ETC come from the conf below and not from the daemon's own
    // environment. NOTIFY_SOCKET and WATCHDOG_ belong to the daemon's service manager; a child
    // that had them could report in the daemon's place.
    for (const std::string& var : base)
        if (!var.starts_with("ZONEPULL_") && !var.starts_with("ETC=") && !var.starts_with("NOTIFY_SOCKET=") &&
            !var.starts_with("WATCHDOG_"))
            env.push_back(var);
    bool profile_set = false;
    for (const auto& [key, value] : conf.settings) {
        env.push_back(key + "=" + value);
        profile_set = profile_set || key == "ZONEPULL_PROFILE";
    }
    // The daemon's format writes what today's primaries send only in part
    // (records packed many a message refused, no TTLs, no new types): a
    // secondary's zone file is the modern one unless the conf asks for the
    // daemon's format.
    if (!profile_set)
        env.push_back("ZONEPULL_PROFILE=modern");
    env.push_back("ETC=" + conf.etc);
    return env;
}

check_step check_begin(zone_run& run, const std::string& zonepull, const std::vector<std::string>& base_env)
{
    // Clears what the last check left, since the later steps append to run.result and check_finish
    // counts a reason that is not empty.
    run.result_line.clear();
    run.transfer_status = -1;
    run.transfer_ok = false;
    run.served_right = false;
    run.result.clear();
    run.reason.clear();
    check_step step;
    // The file is another zone's or could not be read: fail() has set the reason, and no command
    // is given that could write over it.
    if (!take_held_soa(run))
        return step;
    const zone_conf& c = run.conf;
    step.run = true;
    // Serial 0 has zonepull transfer whatever the server's serial is.
    const bool by_serial = run.record.has_copy && !run.force_transfer;
    // Cleared as soon as it has been used, so that a reset arriving during this check can set it
    // again for the next one.
    run.force_transfer = false;
    step.command.argv = {c.zonepull.empty() ? zonepull : c.zonepull, "-z", c.zone, "-f", c.zone_file, "-s",
                         serial_text(by_serial ? run.record.disk_serial : 0)};
    if (!c.port.empty()) {
        step.command.argv.push_back("-p");
        step.command.argv.push_back(c.port);
    }
    // Ends the options, so a server's text is not taken for one.
    step.command.argv.push_back("--");
    step.command.argv.insert(step.command.argv.end(), c.servers.begin(), c.servers.end());
    step.command.env = check_environment(c, base_env);
    // A held serial of 0 does not count as asking by serial, because the 0 on the command line
    // already means a transfer in any case.
    step.by_serial = by_serial && run.record.disk_serial != 0;
    return step;
}

namespace {

// The conf's setting `key`; empty when unset.
std::string conf_setting(const zone_conf& conf, const std::string& key)
{
    for (const auto& [name, value] : conf.settings)
        if (name == key)
            return value;
    return {};
}

// The comparison of the profile zonepull runs with (modern unless set).
bool compares_rfc1982(const zone_conf& conf)
{
    // An unset profile has to give the same answer as "modern", which check_environment adds in
    // that case; the two defaults must change together. RFC 1982 compares serials around the wrap,
    // so 5 is newer than 4294967290. The words are matched exactly, upper and lower case included.
    const std::string profile = conf_setting(conf, "ZONEPULL_PROFILE");
    if (profile.empty())
        return true;
    for (const char* word : {"modern", "1", "yes", "true", "on"})
        if (profile == word)
            return true;
    return false;
}

// zonepull's time-out for a connection and for each answer, in ms.
int64_t read_timeout_ms(const zone_conf& conf)
{
    constexpr int64_t DEFAULT_TIMEOUT_S = 120;  // zonepull's, unset
    const std::string text = conf_setting(conf, "ZONEPULL_TIMEOUT");
    // Text that is not all digits, or longer than nine of them, falls back to 120000 ms. The
    // length limit keeps std::stoll and the product in range: 999999999 gives 999999999000, while
    // "30" gives 30000.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return DEFAULT_TIMEOUT_S * 1000;
    return std::stoll(text) * 1000;
}

}  // namespace

// On false the plan must not be used, as it may be half filled. It is refused for a transfer
// wanted whatever the serial and for a conf with a zonepull program of its own, whose behaviour
// the plan could not match.
bool check_soa_plan(const zone_run& run, const check_step& step, const tsig_key* key, soa_transport transport,
                    soa_plan* plan)
{
    const zone_conf& c = run.conf;
    if (!step.run || !step.by_serial || !c.zonepull.empty() || c.servers.empty())
        return false;
    // zonepull's bound on servers, and its default port.
    constexpr size_t SERVERS_MAX = 16;
    const uint16_t port = c.port.empty() ? 53 : uint16_t(std::stoul(c.port));
    plan->servers.clear();
    for (const std::string& server : c.servers) {
        proc_address address{};
        // One server that does not parse as an address refuses the whole plan. That holds beyond
        // the bound too: of 20 servers the first 16 are kept, but a bad 18th still returns false.
        if (!proc.parse_address(server, &address))
            return false;
        address.port = port;
        if (plan->servers.size() < SERVERS_MAX)
            plan->servers.push_back(address);
    }
    plan->zone = c.zone;
    // Takes the caller's pointer, so the key has to outlive the plan.
    plan->key = key;
    plan->rfc1982 = compares_rfc1982(c);
    plan->held_serial = run.record.disk_serial;
    plan->tcp_timeout_ms = read_timeout_ms(c);
    plan->transport = transport;
    return true;
}

namespace {

std::string control_words(const zone_conf& c)
{
    return std::string(c.reload_control_kind == proc_control_kind::knot ? "knot" : "nsd") + " control " +
           c.reload_control;
}

// The reason of a control request that failed, as one line: the server's
// words come escaped and cut short.
std::string control_failure(int status, const std::string& start_error, const std::vector<std::string>& said)
{
    // A request that never started has no status or words worth showing, so this error comes
    // first; next come the server's words, and the status last.
    if (!start_error.empty())
        return "could not be started: " + start_error;
    std::string text;
    for (const std::string& line : said)
        text += (text.empty() ? "" : "\n") + line;
    if (!text.empty())
        return printable(text, CONTROL_REASON_SHOWN);
    return status < 0 ? "the request was killed" : "no reason given";
}

// The new file's transfer, as zonepull's result line names it: its kind
// and the bytes received, counted per kind.
void count_transfer(zone_record& r, const std::string& result_line)
{
    result_fields said;
    // A line that does not parse, or names another kind, leaves the counters and the last
    // transfer's kind as they were.
    if (!result_line_parse(result_line, &said) || (said.kind != "axfr" && said.kind != "ixfr"))
        return;
    r.last_transfer_kind = said.kind == "ixfr" ? "IXFR" : "AXFR";
    ++r.transfers[said.kind];
    r.received_bytes[said.kind] += said.received;
}

}  // namespace

check_step check_after_transfer(zone_run& run, int status, double seconds,
                                const std::vector<std::string>& base_env)
{
    check_step step;
    run.transfer_status = status;
    const outcome said = outcome_of_transfer(status, run.result_line, seconds);
    if (status != RESULT_UPTODATE && status != RESULT_SUCCESS) {
        fail(run, said.reason, said.words);
        return step;
    }
    // Set before the file is read again: the pull has worked, and check_finish counts it as such
    // even if the SOA then cannot be taken.
    run.transfer_ok = true;
    // The file may be new, so the serials and timers are read afresh; the texts and the reload
    // decision below rest on them.
    if (!take_held_soa(run))
        return step;
    zone_record& r = run.record;
    if (status == RESULT_SUCCESS) {
        r.last_transfer_seconds = seconds;
        r.last_transfer_bytes = proc.file_info(run.conf.zone_file).size;
        count_transfer(r, run.result_line);
        run.result = "new zone file (serial " + serial_text(r.disk_serial) + ")";
    } else {
        run.result = "up to date at serial " + serial_text(r.disk_serial);
    }
    run.served_right = true;
    // The mode is set whenever it differs, not only on a new file: a mode
    // added to the conf takes effect at the next check, and the consumer
    // is reloaded to read the file it may not have been able to.
    const int mode = run.conf.zone_file_mode;
    // A negative mode means that none is asked for, and the file's mode is then left alone.
    const bool mode_differs = mode >= 0 && proc.file_mode(run.conf.zone_file) != mode;
    if (!mode_differs && !reload_needed(run, status))
        return step;
    // Up to date and yet to be reloaded: the text says why, such as "up to date at serial 12 while
    // serial 11 is live".
    if (status == RESULT_UPTODATE && reload_needed(run, status))
        run.result += r.live_known ? " while serial " + serial_text(r.live_serial) + " is live"
                                   : std::string(" while none is known live");
    // Comes before the reload, so that the consumer finds the file with its new mode. If it fails,
    // no reload is given.
    if (mode_differs && proc.chmod(run.conf.zone_file, unsigned(mode)) != 0) {
        fail(run, "reload_failed", run.result + ", but chmod " + octal(mode) + " failed: " + std::strerror(errno));
        return step;
    }
    if (mode_differs && status == RESULT_UPTODATE)
        run.result += ", its mode set to " + octal(mode);
    // A control channel goes before a reload command when the conf has both.
    if (!run.conf.reload_control.empty()) {
        step.run = true;
        step.control = true;
        return step;
    }
    // With no way to reload, the serial on disk is taken as live; otherwise reload_needed would be
    // true at each later check. Consumers, if there are any, can still correct it in
    // check_after_confirm.
    if (run.conf.reload_command.empty()) {
        r.live_known = true;
        r.live_serial = r.disk_serial;
        return step;
    }
    step.run = true;
    step.command.argv = run.conf.reload_command;
    step.command.env = check_environment(run.conf, base_env);
    return step;
}

// Takes the step check_after_transfer returned with `run` set. A control step carries no command,
// so it is started from the conf alone, with a time limit.
bool check_start_reload(child& c, const zone_run& run, const check_step& step, std::string* error)
{
    const zone_conf& conf = run.conf;
    if (step.control)
        return child_start_control(c, conf.zone, conf.reload_control_kind, conf.reload_control, CONTROL_TIMEOUT_MS,
                                   error);
    return child_start(c, child_kind::reload, conf.zone, step.command.argv, step.command.env, error);
}

void check_after_reload(zone_run& run, int status, const std::string& start_error,
                        const std::vector<std::string>& said)
{
    const bool by_control = !run.conf.reload_control.empty();
    std::string command;
    for (const std::string& word : run.conf.reload_command)
        command += (command.empty() ? "" : " ") + word;
    const std::string how = by_control ? control_words(run.conf) : command;
    // A start error counts as a failure even with status 0. On failure the live serial stays as it
    // was: with 12 on disk and 11 live, the next check reloads again.
    if (status == 0 && start_error.empty()) {
        run.record.live_known = true;
        run.record.live_serial = run.record.disk_serial;
        run.result += ", reloaded: " + how;
        return;
    }
    if (by_control) {
        fail(run, "reload_failed",
             run.result + ", but the reload through " + how + " failed: " + control_failure(status, start_error, said));
        return;
    }
    const std::string why = !start_error.empty() ? "could not be started: " + start_error
                            : status < 0         ? "was killed"
                                                 : "failed (status " + std::to_string(status) + ")";
    fail(run, "reload_failed", run.result + ", but the reload command " + why + ": " + command);
}

// False after a failed reload, as fail() has cleared served_right; true also for an up-to-date
// zone that needed no reload, so the consumers are asked then as well.
bool check_wants_confirm(const zone_run& run)
{
    return !run.conf.consumers.empty() && run.served_right && run.record.has_copy;
}

void check_after_confirm(zone_run& run)
{
    zone_record& r = run.record;
    // run.confirm must be set by now; it is read without a test.
    const consumer_ask& ask = *run.confirm;
    if (ask.served) {
        r.live_known = true;
        r.live_serial = r.disk_serial;
        run.result += run.conf.consumers.size() == 1 ? ", served by the consumer" : ", served by the consumers";
        return;
    }
    // Records what the consumers really serve, over what the reload had assumed. With 12 on disk
    // and 11 served, or no serial known, reload_needed is true at the next check.
    r.live_known = ask.serial_known;
    r.live_serial = ask.serial_known ? ask.serial : 0;
    fail(run, "reload_failed", run.result + ", but " + ask.failure);
}

void check_finish(zone_run& run, int64_t now_ms, uint64_t random)
{
    zone_record& r = run.record;
    r.running = false;
    r.last_check_ms = now_ms;
    r.last_ok = run.served_right;
    r.last_result = run.result;
    r.last_reason = run.reason;
    // Goes by the pull and not by served_right: a zone whose reload failed has still been
    // confirmed by its servers, so it is not expired.
    if (run.transfer_ok) {
        r.last_success_ms = now_ms;
        r.expired = false;
    }
    if (!run.reason.empty())
        ++r.failures[run.reason];
    // Keeps the time of the first failure in a row: failed reloads at 1000 and 2000 leave 1000. A
    // check that ends in any other way sets it back to 0.
    if (run.reason != "reload_failed")
        r.not_live_since_ms = 0;
    else if (r.not_live_since_ms == 0)
        r.not_live_since_ms = now_ms;
    schedule_kind kind = schedule_kind::after_success;
    // A missing copy goes before a failure, so a zone with no file and a failed check is scheduled
    // as no_copy.
    if (!r.has_copy)
        kind = schedule_kind::no_copy;
    else if (!run.served_right)
        kind = schedule_kind::after_failure;
    const uint32_t interval =
        schedule_interval(kind, r.refresh, r.retry, {run.conf.refresh_min, run.conf.refresh_max});
    // The jitter comes from the caller's random number, so zones with equal intervals need not all
    // be checked at the same moment.
    r.next_check_ms = now_ms + schedule_jittered_ms(interval, random);
    run.stage = zone_stage::idle;
    ++run.generation;
}
