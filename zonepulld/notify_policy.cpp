// NOTIFY keys, refusals and coalescing.
#include "notify_policy.hpp"

#include "children.hpp"
#include "platform/process.hpp"
#include "tsig/tsig.hpp"
#include "wire/serial.hpp"

namespace {

// Prepares what the NOTIFY handler needs to know of a zone, words the log lines for refused
// messages and decides what an accepted NOTIFY does to the zone's check. The key and the pending
// mark live in run.notify. notify_zone_of hands out pointers into the zone_run, so that must stay
// in place while the result is used. notify_check queues an idle zone or leaves a mark on a busy
// one, and notify_take_again, asked when the check ends, turns the mark into at most one more
// check.
std::string conf_key_path(const zone_conf& conf)
{
    for (const auto& [name, value] : conf.settings)
        if (name == "ZONEPULL_TSIG_KEY")
            return value;
    return "";
}

const zone_notify& loaded_key(zone_run& run)
{
    zone_notify& z = run.notify;
    const std::string path = conf_key_path(run.conf);
    // A failed load counts as loaded too, so an unreadable key file is read and logged once, not
    // at each NOTIFY. Another path or notify_forget_key brings the next read.
    if (z.loaded && z.key_path == path)
        return z;
    z.loaded = true;
    z.key_path = path;
    // Cleared before the load, so that a key read earlier is not used on when the new file fails
    // or the conf no longer names one.
    z.key_ok = false;
    if (!path.empty()) {
        if (!z.key)
            z.key = std::make_unique<tsig_key>();
        const tsig_key_problem problem = tsig_load_key_file(path.c_str(), *z.key);
        z.key_ok = problem == tsig_key_problem::none;
        if (!z.key_ok)
            log_zone(run.conf.zone, "cannot read the TSIG key file " + path + ": " + tsig_key_problem_text(problem) +
                                        "; its NOTIFYs are refused");
    }
    return z;
}

const char* refusal_words(const notify_result& r)
{
    switch (r.decision) {
    case notify_decision::dropped: return "dropped: a response, or malformed or truncated";
    case notify_decision::not_implemented: return "answered NOTIMP: not a NOTIFY";
    case notify_decision::unknown_zone: return "refused: no such zone here";
    case notify_decision::source_refused: return "refused: the address is not allowed (SERVERS or NOTIFY_FROM)";
    case notify_decision::bad_signature:
        // Asked before the signature's verdict, so that the log points to the local key file and
        // not to the sender's signature.
        if (r.key_unreadable)
            return "refused (NOTAUTH): the zone's TSIG key file cannot be read here";
        switch (r.tsig) {
        case tsig_request_verdict::unsigned_request: return "refused (NOTAUTH): not signed with the zone's key";
        case tsig_request_verdict::bad_key: return "refused (NOTAUTH, BADKEY): signed with another key";
        case tsig_request_verdict::bad_time: return "refused (NOTAUTH, BADTIME): signed too far from our clock";
        default: return "refused (NOTAUTH, BADSIG): the signature does not verify";
        }
    default: return "";
    }
}

}  // namespace

notify_zone notify_zone_of(zone_run& run)
{
    const zone_notify& z = loaded_key(run);
    notify_zone out;
    out.allowed = &run.conf.notify_from;
    // Follows the path, not the load: with an unreadable key file the zone is still keyed but its
    // key is null, which keeps it apart from a zone that needs no signature.
    out.keyed = !z.key_path.empty();
    out.key = z.key_ok ? z.key.get() : nullptr;
    out.has_copy = run.record.has_copy;
    out.held_serial = run.record.disk_serial;
    return out;
}

void notify_forget_key(zone_run& run) { run.notify.loaded = false; }

void notify_log_refusal(refusal_tally& tally, const proc_address& from, const notify_result& r, int64_t now_ms)
{
    const bool notify = r.decision != notify_decision::dropped && r.decision != notify_decision::not_implemented;
    // The address is part of the words, so refusal_note takes the same refusal from two addresses
    // for two different ones.
    const std::string words = (notify ? "NOTIFY from " : "a message from ") + proc.address_text(from) +
                              (r.zone.empty() ? "" : " for " + r.zone) + " " + refusal_words(r);
    if (const std::string line = refusal_note(tally, from, words, now_ms); !line.empty())
        log_daemon(line);
}

void notify_log_refusal_counts(refusal_tally& tally, int64_t now_ms)
{
    if (const std::string line = refusal_summary(tally, now_ms); !line.empty())
        log_daemon(line);
}

void notify_check(zone_run& run, const notify_result& r, const std::string& source, int64_t now_ms,
                  std::deque<std::string>& queue)
{
    const std::string serial = r.has_serial ? ", serial " + std::to_string(r.serial) : "";
    zone_notify& z = run.notify;
    switch (run.stage) {
    case zone_stage::idle:
        run.stage = zone_stage::queued;
        run.due_ms = now_ms;
        run.record.next_check_ms = run.due_ms;
        ++run.generation;  // its planned wake is void
        queue.push_front(zone_key(run.conf.zone));
        log_zone(run.conf.zone, "NOTIFY from " + source + serial + ": checking now");
        break;
    // The check has not started yet, so it will see this change as well.
    case zone_stage::queued:
        break;
    case zone_stage::transfer:
    case zone_stage::reload:
    case zone_stage::confirm:
        // Serials 7, 9 and 8 arriving in turn leave 9. A NOTIFY without a serial makes it unknown,
        // and later ones in the same check do not change that, so one more check is certain.
        if (!z.again || !r.has_serial) {
            z.again_serial_known = r.has_serial;
            z.again_serial = r.serial;
        } else if (z.again_serial_known && serial_newer_rfc1982(r.serial, z.again_serial)) {
            z.again_serial = r.serial;
        }
        z.again = true;
        break;
    }
}

bool notify_take_again(zone_run& run)
{
    zone_notify& z = run.notify;
    if (!z.again)
        return false;
    z.again = false;
    // Needs the record as the check left it: with 9 noted and 9 now on disk no check follows, with
    // 8 on disk one does.
    return !z.again_serial_known || !run.record.has_copy || serial_newer_rfc1982(z.again_serial, run.record.disk_serial);
}
