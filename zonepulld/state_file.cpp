// Reading and writing the state files.
#include "state_file.hpp"

#include "conf.hpp"
#include "line_escape.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

// Turns a zone record into NAME=value text and back, and keeps the files built from it under one
// folder. Nothing is cached here: each read goes to the disk through `proc`, and each write
// replaces a whole file. A full read parses the zone files first, then lays the shared clocks file
// over them, so a clock moves only where that file saw a later check. Callers compare the two
// digests to decide whether a zone's file needs writing and whether that write must be synced.
// File names and lookups go through zone_key, so spellings with the same key meet in one entry.
const char* zone_phase_name(zone_phase phase)
{
    switch (phase) {
    case zone_phase::ok: return "ok";
    case zone_phase::refreshing: return "refreshing";
    case zone_phase::retrying: return "retrying";
    case zone_phase::expired: return "expired";
    case zone_phase::refused: return "refused";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the result is a
    // valid string even then.
    return "?";
}

// The order of the tests is the rule: expiry outranks a check under way, and a check under way
// outranks the last failure. A zone that failed its last check thus shows refreshing while the
// next one runs, and retrying again if that fails too. The refused phase is never returned from
// here.
zone_phase zone_record_phase(const zone_record& record)
{
    if (record.expired)
        return zone_phase::expired;
    // Under way, or waiting for its first check.
    if (record.running || record.last_check_ms == 0)
        return zone_phase::refreshing;
    if (record.last_check_ms != 0 && !record.last_ok)
        return zone_phase::retrying;
    return zone_phase::ok;
}

namespace {

// The ending tells zone files from the other two in the folder: "clocks" and "refused" lack it, so
// state_read_all passes over them, while a zone called clocks would be kept in "clocks.state".
constexpr const char* STATE_SUFFIX = ".state";
// Nothing in them is secret; who may read them is the folder's to say.
constexpr unsigned STATE_FILE_MODE = 0644;
constexpr const char* REFUSED_NAME = "refused";
constexpr const char* CLOCKS_NAME = "clocks";

std::string state_folder(const std::string& state_dir) { return state_dir + "/zonepulld"; }

// A failure reason as the daemon names them (primary_down, reload_failed):
// it becomes a metrics label, so a planted file's other text is passed over.
bool is_reason_word(std::string_view word)
{
    // An empty word is refused first, since all_of is true for an empty range. The ranges are
    // spelled out rather than left to isalnum, whose answer depends on the locale.
    return !word.empty() && word.size() <= 64 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The copy is needed because strtoll wants a terminated string and a view into the file's text has
// no end of its own. Text that does not begin with a number gives 0, and a value out of range is
// held at the nearest int64_t limit.
int64_t number(std::string_view text) { return std::strtoll(std::string(text).c_str(), nullptr, 10); }

}  // namespace

bool state_prepare(const std::string& state_dir)
{
    // The outer folder must exist before the inner one can be made, and && stops at the first
    // failure so that its errno is the one the caller sees.
    return proc.make_directory(state_dir) && proc.make_directory(state_folder(state_dir));
}

std::string state_folder_path(const std::string& state_dir) { return state_folder(state_dir); }

std::string state_refusal(const std::string& state_dir)
{
    // The state directory's parent may be shared under a sticky bit, as
    // zonepull's temporary directory may; the folder itself is ours alone.
    const std::string folder = state_folder(state_dir);
    // The outer directory is checked first and the first problem found is the one returned, so a
    // message about the inner folder means the outer one passed.
    if (const proc_file_check check = proc.directory_check(state_dir, true); check != proc_file_check::ok)
        return state_dir + ": " + file_check_problem(check);
    if (const proc_file_check check = proc.directory_check(folder, false); check != proc_file_check::ok)
        return folder + ": " + file_check_problem(check);
    return {};
}

std::string state_path(const std::string& state_dir, const std::string& zone)
{
    // The name comes from zone_key and not from the spelling given, so writing, reading and
    // removing a zone reach the same file however its name was typed.
    return state_folder(state_dir) + "/" + zone_key(zone) + STATE_SUFFIX;
}

std::string state_format(const zone_record& r)
{
    std::string text;
    // Values are escaped so that a line end inside one cannot start a new NAME=value line. Keys
    // are written as they are, so they must hold neither '=' nor a line end.
    const auto put = [&](const char* key, const std::string& value) {
        text += key;
        text += '=';
        text += line_escape(value);
        text += '\n';
    };
    put("zone", r.zone);
    put("running", r.running ? "1" : "0");
    put("has_copy", r.has_copy ? "1" : "0");
    put("disk_serial", std::to_string(r.disk_serial));
    put("live_known", r.live_known ? "1" : "0");
    put("live_serial", std::to_string(r.live_serial));
    put("refresh", std::to_string(r.refresh));
    put("retry", std::to_string(r.retry));
    put("expire", std::to_string(r.expire));
    put("last_check_ms", std::to_string(r.last_check_ms));
    put("last_success_ms", std::to_string(r.last_success_ms));
    put("next_check_ms", std::to_string(r.next_check_ms));
    put("last_ok", r.last_ok ? "1" : "0");
    put("not_live_since_ms", std::to_string(r.not_live_since_ms));
    put("last_result", r.last_result);
    put("last_reason", r.last_reason);
    put("expired", r.expired ? "1" : "0");
    // Kept as whole milliseconds, the added 0.5 rounding to the nearest: 0.0126 s becomes 12.6,
    // then 13.1, and is written as 13. Reading divides by 1000 and gives 0.013.
    put("last_transfer_ms", std::to_string(int64_t(r.last_transfer_seconds * 1000 + 0.5)));
    put("last_transfer_bytes", std::to_string(r.last_transfer_bytes));
    for (const auto& [reason, count] : r.failures)
        put(("failures." + reason).c_str(), std::to_string(count));
    if (!r.last_transfer_kind.empty())
        put("last_transfer_kind", r.last_transfer_kind);
    for (const auto& [kind, count] : r.transfers)
        put(("transfers." + kind).c_str(), std::to_string(count));
    for (const auto& [kind, bytes] : r.received_bytes)
        put(("received_bytes." + kind).c_str(), std::to_string(bytes));
    // Optional groups are left out whole when unset, and state_parse then leaves their fields at
    // the defaults, so absence and default mean the same.
    if (r.last_notify_ms != 0) {
        put("notify_ms", std::to_string(r.last_notify_ms));
        put("notify_source", r.last_notify_source);
        // An empty value stands for a NOTIFY without a serial, which keeps it apart from one that
        // carried serial 0.
        put("notify_serial", r.last_notify_has_serial ? std::to_string(r.last_notify_serial) : "");
    }
    if (!r.catalog.empty()) {
        put("catalog", r.catalog);
        put("group", r.group);
    }
    return text;
}

bool state_parse(const std::string& text, zone_record* record)
{
    // Parsed into a local record, so the caller's is left untouched when the text is rejected.
    zone_record r;
    size_t start = 0;
    for (std::string_view line; next_line(text, start, line);) {
        // Only the first '=' splits the line, so a value may hold more of them. A line without one
        // is passed over rather than failing the file.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // Only the exact text "1" is true; anything else, an empty value included, reads as false.
        const bool flag = value == "1";
        if (key == "zone") r.zone = line_unescape(value);
        else if (key == "running") r.running = flag;
        else if (key == "has_copy") r.has_copy = flag;
        else if (key == "disk_serial") r.disk_serial = uint32_t(number(value));
        else if (key == "live_known") r.live_known = flag;
        else if (key == "live_serial") r.live_serial = uint32_t(number(value));
        else if (key == "refresh") r.refresh = uint32_t(number(value));
        else if (key == "retry") r.retry = uint32_t(number(value));
        else if (key == "expire") r.expire = uint32_t(number(value));
        else if (key == "last_check_ms") r.last_check_ms = number(value);
        else if (key == "last_success_ms") r.last_success_ms = number(value);
        else if (key == "next_check_ms") r.next_check_ms = number(value);
        else if (key == "last_ok") r.last_ok = flag;
        else if (key == "not_live_since_ms") r.not_live_since_ms = number(value);
        else if (key == "last_result") r.last_result = line_unescape(value);
        else if (key == "last_reason") r.last_reason = line_unescape(value);
        else if (key == "expired") r.expired = flag;
        else if (key == "last_transfer_ms") r.last_transfer_seconds = double(number(value)) / 1000;
        else if (key == "last_transfer_bytes") r.last_transfer_bytes = number(value);
        else if (key == "notify_ms") r.last_notify_ms = number(value);
        else if (key == "notify_source") r.last_notify_source = line_unescape(value);
        else if (key == "catalog") r.catalog = line_unescape(value);
        else if (key == "group") r.group = line_unescape(value);
        else if (key == "notify_serial") {
            // Presence is taken from the text before the conversion, because number() gives 0 for
            // an empty value as well as for serial 0.
            r.last_notify_has_serial = !value.empty();
            r.last_notify_serial = uint32_t(number(value));
        }
        else if (key.starts_with("failures.") && is_reason_word(key.substr(9)))
            r.failures[std::string(key.substr(9))] = uint64_t(number(value));
        else if (key == "last_transfer_kind" && (value == "IXFR" || value == "AXFR"))
            r.last_transfer_kind = std::string(value);
        else if (key == "transfers.ixfr" || key == "transfers.axfr")
            r.transfers[std::string(key.substr(10))] = uint64_t(number(value));
        else if (key == "received_bytes.ixfr" || key == "received_bytes.axfr")
            r.received_bytes[std::string(key.substr(15))] = uint64_t(number(value));
    }
    // The zone name is the one key a record cannot do without: state_read_all sorts and matches
    // clocks by it.
    if (r.zone.empty())
        return false;
    *record = std::move(r);
    return true;
}

bool state_write(const std::string& state_dir, const zone_record& record, bool durable)
{
    return proc.write_file_atomic(state_path(state_dir, record.zone), state_format(record), durable, STATE_FILE_MODE);
}

bool state_read(const std::string& state_dir, const std::string& zone, zone_record* record)
{
    std::string text;
    // A limit of 0 is passed for the read, as for the other files here. False covers both a file
    // that cannot be read and one that names no zone, and in either case `record` keeps what it
    // held.
    return proc.read_file(state_path(state_dir, zone), &text, 0) && state_parse(text, record);
}

uint64_t state_digest(const zone_record& record)
{
    // Works on a copy with the fields that change at every check blanked, then hashes the text
    // state_format gives. A field added to that format therefore counts here by itself, and one
    // that changes at each check must be blanked too, or the file would be rewritten every time.
    zone_record lasting = record;
    lasting.running = false;
    lasting.last_check_ms = lasting.last_success_ms = lasting.next_check_ms = 0;
    lasting.last_result.clear();
    return std::hash<std::string>{}(state_format(lasting));
}

uint64_t state_lasting_digest(const zone_record& r)
{
    // Unlike state_digest this lists its fields by hand, so a new field that must survive a crash
    // has to be added here. The space before each number keeps neighbours apart: 1 then 23 and 12
    // then 3 give different texts.
    std::string text = r.last_reason;
    for (const uint64_t n : {uint64_t(r.has_copy), uint64_t(r.disk_serial), uint64_t(r.live_known),
                             uint64_t(r.live_serial), uint64_t(r.last_ok), uint64_t(r.expired), uint64_t(r.refresh),
                             uint64_t(r.retry), uint64_t(r.expire)})
        text += ' ' + std::to_string(n);
    return std::hash<std::string>{}(text);
}

bool state_write_clocks(const std::string& state_dir, const std::vector<const zone_record*>& records)
{
    // "LAST_CHECK LAST_SUCCESS NEXT_CHECK LENGTH ZONE RESULT", LENGTH the
    // bytes of ZONE as written, so that either may hold any character but
    // the escaped line end.
    std::string text;
    // An estimate of the line length to save reallocations, not a limit; the string grows past it
    // when names or results are long.
    text.reserve(records.size() * 96);
    for (const zone_record* r : records) {
        const std::string zone = line_escape(r->zone);
        // The length is taken after escaping, because the reader counts bytes in the line as it
        // stands and unescapes only afterwards.
        for (const int64_t n : {r->last_check_ms, r->last_success_ms, r->next_check_ms, int64_t(zone.size())}) {
            text += std::to_string(n);
            text += ' ';
        }
        text += zone;
        text += ' ';
        text += line_escape(r->last_result);
        text += '\n';
    }
    return proc.write_file_atomic(state_folder(state_dir) + "/" + CLOCKS_NAME, text, false, STATE_FILE_MODE);
}

std::map<std::string, zone_clocks> state_read_clocks(const std::string& state_dir)
{
    std::map<std::string, zone_clocks> clocks;
    std::string text;
    if (!proc.read_file(state_folder(state_dir) + "/" + CLOCKS_NAME, &text, 0))
        return clocks;
    size_t start = 0;
    // A line is taken only once its '\n' is found, so an unfinished tail ends the loop without
    // being parsed.
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        zone_clocks c;
        int used = 0;
        long long check = 0, success = 0, next = 0, length = 0;
        // For "1000 1000 4600 11 example.org ok", %n sets `used` to 18, the zone takes bytes 18 to
        // 28, byte 29 must be the space and the result starts at 30. `length` is tested for a
        // positive value before the cast to size_t, where a negative one would turn huge. An empty
        // result still passes, since the space after the zone is there.
        if (std::sscanf(line.c_str(), "%lld %lld %lld %lld %n", &check, &success, &next, &length, &used) != 4 ||
            used == 0 || length <= 0 || size_t(used) + size_t(length) >= line.size() ||
            line[size_t(used) + size_t(length)] != ' ')
            continue;
        c.last_check_ms = check;
        c.last_success_ms = success;
        c.next_check_ms = next;
        c.last_result = line_unescape(std::string_view(line).substr(size_t(used) + size_t(length) + 1));
        // Unescaped before the key is formed, to match the keys made from a record's zone. If two
        // lines give the same key, the later one wins.
        clocks[zone_key(line_unescape(std::string_view(line).substr(size_t(used), size_t(length))))] = std::move(c);
    }
    return clocks;
}

void state_take_clocks(zone_record& record, const zone_clocks& clocks)
{
    // Equal times count as not newer, so the record's own values stand when both files tell of the
    // same check. The check time, its result and the next check are then replaced together, as
    // they belong to one check.
    if (clocks.last_check_ms <= record.last_check_ms)
        return;
    record.last_check_ms = clocks.last_check_ms;
    record.last_result = clocks.last_result;
    record.next_check_ms = clocks.next_check_ms;
    record.last_success_ms = std::max(record.last_success_ms, clocks.last_success_ms);
}

std::vector<zone_record> state_read_all(const std::string& state_dir, std::vector<std::string>* problems)
{
    std::vector<zone_record> records;
    std::vector<std::string> names;
    // Reads errno, so it has to be called right after the call that failed, before another can
    // overwrite it.
    const auto note = [&](const std::string& path) {
        if (problems != nullptr)
            problems->push_back(path + ": " + std::strerror(errno));
    };
    if (!proc.list_directory(state_folder(state_dir), &names)) {
        // A folder that does not exist yet means no zones have been kept, which is an empty answer
        // and not a problem.
        if (errno != ENOENT)
            note(state_folder(state_dir));
        return records;
    }
    const std::string_view suffix = STATE_SUFFIX;
    for (const std::string& name : names) {
        if (!name.ends_with(suffix))
            continue;
        const std::string path = state_folder(state_dir) + "/" + name;
        std::string text;
        zone_record record;
        // Only a failed read is noted. A file that is read but names no zone is dropped without a
        // word in `problems`.
        if (!proc.read_file(path, &text, 0))
            note(path);
        else if (state_parse(text, &record))
            records.push_back(std::move(record));
    }
    // Read once for all the zones and merged after the parsing. Clocks whose zone has no state
    // file find no match here, so they never create a record.
    const std::map<std::string, zone_clocks> clocks = state_read_clocks(state_dir);
    for (zone_record& record : records)
        if (auto it = clocks.find(zone_key(record.zone)); it != clocks.end())
            state_take_clocks(record, it->second);
    // Ordered by zone_key, so the order does not hang on how each name was spelled.
    std::sort(records.begin(), records.end(),
              [](const zone_record& a, const zone_record& b) { return zone_key(a.zone) < zone_key(b.zone); });
    return records;
}

bool state_remove(const std::string& state_dir, const std::string& zone)
{
    return proc.remove_file(state_path(state_dir, zone));
}

bool state_write_refused(const std::string& state_dir, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line_escape(line) + "\n";
    // Replaces the whole list, so an empty `lines` leaves an empty file and clears earlier
    // refusals. Unlike the clocks, it is written with the durable flag set.
    return proc.write_file_atomic(state_folder(state_dir) + "/" + REFUSED_NAME, text, true, STATE_FILE_MODE);
}

std::vector<std::string> state_read_refused(const std::string& state_dir)
{
    std::vector<std::string> lines;
    std::string text;
    // A file that cannot be read gives an empty list, the same as no refusals.
    if (!proc.read_file(state_folder(state_dir) + "/" + REFUSED_NAME, &text, 0))
        return lines;
    size_t start = 0;
    for (std::string_view line; next_line(text, start, line);)
        if (!line.empty())
            lines.push_back(line_unescape(line));
    return lines;
}
