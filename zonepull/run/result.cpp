// The result line: its reasons, and writing and reading it.
#include "run/result.hpp"

#include <array>
#include <charconv>

namespace {

// Indexed by the numeric value of run_reason, so the strings must stand in the enumerators' order;
// a new reason needs its label at the same position and the array's size raised with it.
constexpr std::array<const char*, 22> REASON_LABELS = {
    "none",          "up_to_date",      "transferred",  "primary_down",   "no_answer",    "refused",
    "not_authoritative", "no_such_zone", "server_failure", "error_answer", "no_soa",      "bad_answer",
    "tsig",          "tsig_key",        "bad_server",   "packed_messages", "record_too_long",
    "transfer_bound", "zonemd",         "dnssec",       "write",          "start_up",
};
static_assert(REASON_LABELS.size() == size_t(run_reason::start_up) + 1, "one label per reason");

// A byte that a value holds as it is.
bool plain_value_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\'; }

// Bytes outside printable ASCII, the space and the backslash become a backslash and three decimal
// digits: a space (32) is written \032, a newline \010, a backslash \092. A value therefore can't
// end its field or the line early. '=' stays as it is, since the parser splits a field at its
// first '=' only.
void put_value(std::string& line, std::string_view value)
{
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain_value_byte(c)) {
            line.push_back(ch);
            continue;
        }
        line.push_back('\\');
        line.push_back(char('0' + c / 100));
        line.push_back(char('0' + c / 10 % 10));
        line.push_back(char('0' + c % 10));
    }
}

void put_field(std::string& line, const char* name, std::string_view value)
{
    line.push_back(' ');
    line.append(name);
    line.push_back('=');
    put_value(line, value);
}

// The value's bytes, its \DDD escapes undone; false for a broken escape.
bool take_value(std::string_view text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        unsigned value = 0;
        // The backslash needs three more bytes: in a text of 4 bytes an escape at index 0 passes
        // (3 < 4), one at index 1 is cut short and fails.
        if (i + 3 >= text.size())
            return false;
        for (size_t d = 1; d <= 3; ++d) {
            const char digit = text[i + d];
            if (digit < '0' || digit > '9')
                return false;
            value = value * 10 + unsigned(digit - '0');
        }
        // Three digits reach 999, but a byte ends at 255, so \256 is refused rather than wrapped.
        if (value > 255)
            return false;
        out->push_back(char(value));
        // Skips the digits; the loop's own step passes the backslash.
        i += 3;
    }
    return true;
}

template <typename Number>
bool take_number(std::string_view text, Number* out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The whole text must be the number: "12x" stops before the end and fails, as do an empty text
    // and a value too large for Number.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

const char* run_reason_label(run_reason reason)
{
    const size_t index = size_t(reason);
    return index < REASON_LABELS.size() ? REASON_LABELS[index] : "none";
}

run_reason run_reason_of(std::string_view label)
{
    // Starts past "none", as that label and an unknown one both give run_reason::none.
    for (size_t i = 1; i < REASON_LABELS.size(); ++i)
        if (label == REASON_LABELS[i])
            return run_reason(i);
    return run_reason::none;
}

std::string result_line(int status, std::string_view zone, const run_result& result)
{
    std::string line = "result";
    put_field(line, "status", std::to_string(status));
    put_field(line, "reason", run_reason_label(result.reason));
    put_field(line, "zone", zone);
    if (!result.server.empty())
        put_field(line, "server", result.server);
    if (result.serial_known)
        put_field(line, "serial", std::to_string(result.serial));
    // Without a server there is neither a kind nor any count. The counts also need a begun
    // transfer; before that the kind is "soa", whatever `incremental` holds.
    if (!result.server.empty()) {
        if (result.transfer_begun) {
            put_field(line, "records", std::to_string(result.records));
            put_field(line, "bytes", std::to_string(result.bytes));
            put_field(line, "received", std::to_string(result.received));
        }
        put_field(line, "kind", !result.transfer_begun ? "soa" : result.incremental ? "ixfr" : "axfr");
    }
    line.push_back('\n');
    return line;
}

// Undoes result_line, with or without the final newline. Fields may come in any order, an unknown
// name is skipped and a repeated one overwrites the earlier value. On false, `out` may hold the
// fields read so far.
bool result_line_parse(std::string_view line, result_fields* out)
{
    *out = result_fields{};
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    constexpr std::string_view head = "result";
    if (!line.starts_with(head))
        return false;
    line.remove_prefix(head.size());
    bool has_status = false;
    while (!line.empty()) {
        if (line.front() != ' ')
            return false;
        line.remove_prefix(1);
        const size_t end = line.find(' ');
        const std::string_view field = line.substr(0, end);
        // Leaves the separating space in place for the next round to check; a doubled or trailing
        // space then yields an empty field, which fails for want of '='.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return false;
        const std::string_view name = field.substr(0, equals);
        std::string value;
        if (!take_value(field.substr(equals + 1), &value))
            return false;
        bool good = true;
        if (name == "status")
            good = has_status = take_number(value, &out->status);
        else if (name == "reason")
            out->reason = run_reason_of(value);
        else if (name == "zone")
            out->zone = value;
        else if (name == "server")
            out->server = value;
        else if (name == "serial")
            good = out->serial_known = take_number(value, &out->serial);
        else if (name == "records")
            good = take_number(value, &out->records);
        else if (name == "bytes")
            good = take_number(value, &out->bytes);
        else if (name == "received")
            good = take_number(value, &out->received);
        else if (name == "kind")
            out->kind = value;
        if (!good)
            return false;
    }
    // The status is the one field a line must have; a bare "result" is refused.
    return has_status;
}
