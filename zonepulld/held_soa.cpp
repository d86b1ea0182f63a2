// The held copy's SOA through libzscanner: it knows every spelling of the
// master-file format (escapes, parentheses, comments, $ORIGIN and $TTL),
// which a reader of our own would only approximate.
#include "held_soa.hpp"

#include "platform/process.hpp"
#include "wire/cursor.hpp"
#include "wire/nocase.hpp"
#include "wire/record.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

// The library's headers declare C functions without saying so.
extern "C" {
#include <libzscanner/scanner.h>
}

namespace {

constexpr uint16_t TYPE_SOA = 6;
constexpr uint16_t CLASS_IN = 1;
// The SOA is the first record; comments before it are short. Reading only
// the head keeps a check of a large zone cheap.
constexpr size_t HEAD_LIMIT = 64 * 1024;

// The owner's presentation form, for the line that names it.
std::string owner_text(const uint8_t* name, size_t length)
{
    std::string text;
    size_t at = 0;
    while (at < length && name[at] != 0) {
        const size_t label = name[at];
        for (size_t i = 1; i <= label && at + i < length; ++i) {
            const char c = char(name[at + i]);
            if (c == '.' || c == '\\')
                text.push_back('\\');
            text.push_back(c >= 0x21 && c < 0x7f ? c : '?');
        }
        text.push_back('.');
        at += label + 1;
    }
    return text.empty() ? "." : text;
}

// The zone's name in wire form (the conf's check allows no escapes in it).
std::string wire_name(const std::string& zone)
{
    std::string wire;
    if (zone == ".")
        return std::string(1, '\0');
    size_t start = 0;
    while (start <= zone.size()) {
        size_t dot = zone.find('.', start);
        if (dot == std::string::npos)
            dot = zone.size();
        wire.push_back(char(dot - start));
        wire.append(zone, start, dot - start);
        start = dot + 1;
    }
    wire.push_back('\0');
    return wire;
}

// Frees what zs_init took; the context itself is kept for the next read.
struct scanner_deinit {
    void operator()(zs_scanner_t* s) const { zs_deinit(s); }
};

}  // namespace

held_soa held_soa_read(const std::string& zone_file, const std::string& zone)
{
    held_soa soa;
    std::string head;
    if (!proc.read_file(zone_file, &head, HEAD_LIMIT)) {
        if (errno != ENOENT) {
            soa.status = held_soa_status::cannot_read;
            soa.detail = std::strerror(errno);
        }
        return soa;
    }
    soa.status = held_soa_status::unreadable;
    const std::string origin = zone == "." ? zone : zone + ".";
    // The scanner's context is some 200 KiB: one for the process, taken
    // again for every read, spares a fresh mapping and its page faults.
    static zs_scanner_t* const context = new zs_scanner_t{};
    if (zs_init(context, origin.c_str(), CLASS_IN, 3600) != 0) {
        soa.detail = "the zone name is not one the parser takes";
        return soa;
    }
    std::unique_ptr<zs_scanner_t, scanner_deinit> scanner(context);
    if (zs_set_input_string(scanner.get(), head.data(), head.size()) != 0) {
        soa.detail = zs_strerror(scanner->error.code);
        return soa;
    }
    zs_scanner_t* s = scanner.get();
    if (zs_parse_record(s) != 0 || s->state != ZS_STATE_DATA) {
        soa.detail = s->state == ZS_STATE_ERROR
                         ? "line " + std::to_string(s->line_counter) + ": " + zs_strerror(s->error.code)
                         : "it holds no record";
        return soa;
    }
    if (s->r_type != TYPE_SOA) {
        soa.detail = "its first record is no SOA record";
        return soa;
    }
    // A label length is at most 63, below every letter: comparing the wire
    // forms without regard to case compares the names.
    const std::string zone_wire = wire_name(zone);
    if (s->r_owner_length != zone_wire.size() ||
        !same_bytes_nocase(reinterpret_cast<const char*>(s->r_owner), zone_wire.data(), zone_wire.size())) {
        soa.status = held_soa_status::other_owner;
        soa.detail = owner_text(s->r_owner, s->r_owner_length);
        return soa;
    }
    wire_cursor rdata = wire_at(s->r_data, s->r_data + s->r_data_length, s->r_data);
    wire_soa fields{};
    if (!wire_read_soa(rdata, fields)) {
        soa.detail = "its SOA record is cut short";
        return soa;
    }
    soa.status = held_soa_status::found;
    soa.serial = fields.serial;
    soa.refresh = fields.refresh;
    soa.retry = fields.retry;
    soa.expire = fields.expire;
    return soa;
}
