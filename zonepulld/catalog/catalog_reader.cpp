// The catalog's records read with libzscanner, the zone parser zonepull's
// read-back uses, then sorted into members by their unique IDs.
#include "catalog_reader.hpp"

#include "platform/process.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "wire/nocase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

// The library's headers declare C functions without saying so.
extern "C" {
#include <libzscanner/error.h>
#include <libzscanner/scanner.h>
}

namespace {

// Lines of records passed over, kept for -d; a catalog of junk says no more.
constexpr size_t PASSED_OVER_LINES = 100;

// A name's labels in wire form (uncompressed, as the parser gives it), from
// the leftmost; false for a name that runs past its bytes.
bool split_labels(const uint8_t* name, size_t length, std::vector<std::string_view>& labels)
{
    wire_cursor c = wire_at(name, name + length, name);
    for (uint8_t size = wire_u8(c); !c.failed && size != 0; size = wire_u8(c)) {
        const std::span<const uint8_t> label = wire_bytes(c, size);
        labels.emplace_back(reinterpret_cast<const char*>(label.data()), label.size());
    }
    return !c.failed;
}

// A label in presentation form and lower case: what is no letter, digit,
// "-", "_" or "*" escaped as \DDD, so that no such name passes for a zone
// name nor names a path.
std::string label_text(std::string_view label)
{
    std::string text;
    for (const char raw : label) {
        const unsigned char c = static_cast<unsigned char>(raw);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*') {
            text.push_back(char(c));
        } else if (c >= 'A' && c <= 'Z') {
            text.push_back(char(c - 'A' + 'a'));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", c);
            text += escaped;
        }
    }
    return text;
}

// A name in presentation form, lower case, without the final dot ("." for
// the root).
template <typename Label>
std::string name_text(const std::vector<Label>& labels, size_t from = 0)
{
    std::string text;
    for (size_t i = from; i < labels.size(); ++i) {
        if (!text.empty())
            text.push_back('.');
        text += label_text(labels[i]);
    }
    return text.empty() ? "." : text;
}

bool same_label(std::string_view label, std::string_view word)
{
    return label.size() == word.size() && same_bytes_nocase(label.data(), word.data(), word.size());
}

// The character-strings of a TXT record's data; false when one runs past it.
bool txt_strings(const uint8_t* data, size_t length, std::vector<std::string>& strings)
{
    wire_cursor c = wire_at(data, data + length, data);
    while (!c.failed && wire_left(c) > 0) {
        const std::span<const uint8_t> text = wire_bytes(c, wire_u8(c));
        strings.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return !c.failed;
}

// The records under one unique ID.
struct id_records {
    std::string id;
    std::vector<std::string> zones;                // its PTRs
    std::vector<std::vector<std::string>> groups;  // group.<id> TXTs, their strings
    std::vector<std::string> coos;                 // coo.<id> PTRs
    size_t order = 0;                              // where its first record came
};

// What the records said, gathered before the members are made.
struct catalog_gathering {
    std::vector<std::string> apex;  // the catalog's labels
    std::vector<std::vector<std::string>> versions;
    std::map<std::string, id_records> ids;  // by the ID in lower case
    size_t passed_over_total = 0;
};

void pass_over(catalog_reading& reading, catalog_gathering& gathered, const std::string& line)
{
    if (++gathered.passed_over_total <= PASSED_OVER_LINES)
        reading.passed_over.push_back(line);
}

// DNSSEC's records and the apex's own, which a signed catalog holds and no
// line need mention.
bool is_zone_machinery(uint16_t type)
{
    switch (type) {
    case T_SOA: case T_NS: case T_RRSIG: case T_NSEC: case T_NSEC3: case T_NSEC3PARAM: case T_DNSKEY:
    case T_CDS: case T_CDNSKEY: case T_ZONEMD:
        return true;
    default:
        return false;
    }
}

std::string record_text(const std::string& owner, uint16_t type)
{
    return owner + " type " + std::to_string(type);
}

id_records& records_of(catalog_gathering& gathered, std::string_view id_label)
{
    const std::string id = label_text(id_label);
    auto [at, fresh] = gathered.ids.try_emplace(id);
    if (fresh) {
        at->second.id = id;
        at->second.order = gathered.ids.size();
    }
    return at->second;
}

// A record of the catalog, by where its owner lies (RFC 9432 §4): the
// version, a member's PTR, a member's property, or something passed over.
void take_record(const zs_scanner_t& s, catalog_reading& reading, catalog_gathering& gathered)
{
    std::vector<std::string_view> labels;
    if (!split_labels(s.r_owner, s.r_owner_length, labels))
        return;
    const std::string owner = name_text(labels);
    const auto passed_over = [&](const std::string& why) {
        pass_over(reading, gathered, record_text(owner, s.r_type) + " passed over: " + why);
    };
    const size_t apex_size = gathered.apex.size();
    bool under = labels.size() >= apex_size;
    for (size_t i = 0; under && i < apex_size; ++i)
        under = same_label(labels[labels.size() - apex_size + i], gathered.apex[i]);
    if (!under || s.r_class != C_IN)
        return passed_over(under ? "not of class IN" : "outside the catalog");
    labels.resize(labels.size() - apex_size);  // the labels above the apex
    if (labels.empty() || is_zone_machinery(s.r_type)) {
        if (!labels.empty() || !is_zone_machinery(s.r_type))
            passed_over("not a catalog's record at its apex");
        return;
    }
    const std::string_view top = labels.back();
    if (same_label(top, "ext"))
        return;  // custom properties, which this consumer defines none of
    if (labels.size() == 1 && same_label(top, "version")) {
        if (s.r_type != T_TXT)
            return passed_over("version is a TXT record");
        std::vector<std::string> strings;
        if (!txt_strings(s.r_data, s.r_data_length, strings))
            return passed_over("a TXT record that runs past its data");
        gathered.versions.push_back(std::move(strings));
        return;
    }
    if (same_label(top, "zones") && labels.size() >= 3 && same_label(labels[labels.size() - 3], "ext"))
        return;  // a member's custom properties (ext.<id>, NAME.ext.<id>)
    if (!same_label(top, "zones") || labels.size() == 1 || labels.size() > 3)
        return passed_over("no property this consumer knows");
    id_records& records = records_of(gathered, labels[labels.size() - 2]);
    if (labels.size() == 2) {
        if (s.r_type != T_PTR)
            return passed_over("a member is a PTR record");
        std::vector<std::string_view> target;
        if (split_labels(s.r_data, s.r_data_length, target))
            records.zones.push_back(name_text(target));
        return;
    }
    const std::string_view property = labels[0];
    if (same_label(property, "group") && s.r_type == T_TXT) {
        std::vector<std::string> strings;
        if (!txt_strings(s.r_data, s.r_data_length, strings))
            return passed_over("a TXT record that runs past its data");
        records.groups.push_back(std::move(strings));
    } else if (same_label(property, "coo") && s.r_type == T_PTR) {
        std::vector<std::string_view> target;
        if (split_labels(s.r_data, s.r_data_length, target))
            records.coos.push_back(name_text(target));
    } else {
        passed_over(same_label(property, "group")  ? "a group is a TXT record"
                    : same_label(property, "coo") ? "a change of ownership is a PTR record"
                                                  : "no property this consumer knows");
    }
}

// The version's one TXT record with one string, "2"; else why not.
std::string version_problem(const catalog_gathering& gathered)
{
    if (gathered.versions.empty())
        return "the catalog has no version (a TXT record at version." + name_text(gathered.apex) + ")";
    if (gathered.versions.size() > 1)
        return "the catalog has more than one version record";
    const std::vector<std::string>& strings = gathered.versions.front();
    if (strings.size() == 1 && strings.front() == "2")
        return {};
    std::string written;
    for (const std::string& part : strings)
        written += (written.empty() ? "\"" : " \"") + part + "\"";
    return "version " + (written.empty() ? std::string("(empty)") : written) +
           " of the catalog is not supported; version \"2\" is";
}

// One ID's records as a member, or its zones refused for a catalog that
// breaks them (RFC 9432 §4.1: an ID with more than one PTR names none).
void make_member(const id_records& records, catalog_reading& reading)
{
    if (records.zones.empty()) {
        if (!records.groups.empty() || !records.coos.empty())
            reading.passed_over.push_back("id " + records.id + ": properties without a member passed over");
        return;
    }
    std::string names;
    for (const std::string& zone : records.zones)
        names += (names.empty() ? "" : ", ") + zone;
    if (records.zones.size() > 1) {
        for (const std::string& zone : records.zones)
            reading.broken.push_back({zone, records.id, "its ID lists more than one zone (" + names + ")"});
        return;
    }
    catalog_entry entry{records.id, records.zones.front(), {}, {}};
    if (records.groups.size() > 1 || (records.groups.size() == 1 && records.groups.front().size() > 1)) {
        reading.broken.push_back({entry.zone, entry.id, "it has more than one group"});
        return;
    }
    if (records.groups.size() == 1)
        entry.group = records.groups.front().front();
    if (records.coos.size() == 1)
        entry.coo = records.coos.front();
    else if (records.coos.size() > 1)
        reading.passed_over.push_back("id " + records.id + ": more than one change of ownership passed over");
    reading.entries.push_back(std::move(entry));
}

struct scanner_free {
    void operator()(zs_scanner_t* s) const
    {
        zs_deinit(s);
        delete s;
    }
};

}  // namespace

catalog_reading catalog_read_text(std::string_view text, const std::string& catalog_zone)
{
    catalog_reading reading;
    const std::string origin = catalog_zone == "." ? catalog_zone : catalog_zone + ".";
    std::unique_ptr<zs_scanner_t, scanner_free> scanner(new zs_scanner_t{});
    zs_scanner_t* s = scanner.get();
    if (zs_init(s, origin.c_str(), C_IN, 0) != 0) {
        reading.error = "the catalog's name is not one the zone parser takes: " + catalog_zone;
        return reading;
    }
    catalog_gathering gathered;
    // The origin as the parser holds it, in wire form; $ORIGIN may change
    // the parser's, not the catalog's.
    std::vector<std::string_view> apex;
    if (!split_labels(s->zone_origin, s->zone_origin_length, apex)) {
        reading.error = "the catalog's name is not one the zone parser takes: " + catalog_zone;
        return reading;
    }
    gathered.apex.assign(apex.begin(), apex.end());
    if (zs_set_input_string(s, text.data(), text.size()) != 0) {
        reading.error = zs_strerror(s->error.code);
        return reading;
    }
    while (zs_parse_record(s) == 0 && s->state == ZS_STATE_DATA)
        take_record(*s, reading, gathered);
    if (s->state == ZS_STATE_ERROR || s->state == ZS_STATE_INCLUDE) {
        reading.error = "line " + std::to_string(s->line_counter) + ": " +
                        (s->state == ZS_STATE_INCLUDE ? "an $INCLUDE, which a catalog's file holds none of"
                                                      : zs_strerror(s->error.code));
        reading.passed_over.clear();
        return reading;
    }
    if (std::string problem = version_problem(gathered); !problem.empty()) {
        reading.error = std::move(problem);
        return reading;
    }
    if (gathered.passed_over_total > PASSED_OVER_LINES)
        reading.passed_over.push_back("and " + std::to_string(gathered.passed_over_total - PASSED_OVER_LINES) +
                                      " more records passed over");
    std::vector<const id_records*> in_order;
    for (const auto& [id, records] : gathered.ids)
        in_order.push_back(&records);
    std::sort(in_order.begin(), in_order.end(),
              [](const id_records* a, const id_records* b) { return a->order < b->order; });
    for (const id_records* records : in_order)
        make_member(*records, reading);
    reading.ok = true;
    return reading;
}

catalog_reading catalog_read_file(const std::string& path, const std::string& catalog_zone)
{
    std::string text;
    if (!proc.read_file(path, &text, 0)) {
        catalog_reading reading;
        reading.error = "cannot read " + path + ": " + std::strerror(errno);
        return reading;
    }
    catalog_reading reading = catalog_read_text(text, catalog_zone);
    if (!reading.ok && reading.error.starts_with("line "))
        reading.error = path + ", " + reading.error;
    return reading;
}
