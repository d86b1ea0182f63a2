// Trust anchors through libzscanner.
#include "verify/trust_anchor.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

// The scanner's headers declare C functions without saying so.
extern "C" {
#include <libzscanner/error.h>
#include <libzscanner/scanner.h>
}

#include "wire/dns.hpp"

namespace {

bool same_name_nocase(const uint8_t* a, size_t a_length, const uint8_t* b)
{
    for (size_t i = 0; i < a_length; ++i) {
        const uint8_t x = a[i] >= 'A' && a[i] <= 'Z' ? uint8_t(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
        if (b[i] == 0 && i + 1 == a_length)
            return true;
    }
    return false;
}

struct scan_target {
    const uint8_t* zone;
    size_t zone_length;
    trust_anchor* anchor;
};

void take_record(zs_scanner_t* s)
{
    scan_target& target = *static_cast<scan_target*>(s->process.data);
    if ((s->r_type != T_DS && s->r_type != T_DNSKEY) || s->r_owner_length != target.zone_length ||
        !same_name_nocase(s->r_owner, s->r_owner_length, target.zone))
        return;
    target.anchor->records.push_back(
        {s->r_type, std::vector<uint8_t>(s->r_data, s->r_data + s->r_data_length)});
}

size_t wire_name_length(const uint8_t* name)
{
    size_t i = 0;
    while (name[i] != 0)
        i += name[i] + 1u;
    return i + 1;
}

}  // namespace

bool read_trust_anchor(const char* path, const uint8_t* zone, trust_anchor& anchor, char* why,
                       size_t why_size)
{
    anchor.records.clear();
    // The scanner's state is large (its buffers hold a record's text and data).
    auto scanner = std::make_unique<zs_scanner_t>();
    zs_scanner_t* s = scanner.get();
    scan_target target{zone, wire_name_length(zone), &anchor};
    if (zs_init(s, ".", C_IN, 3600) != 0) {
        std::snprintf(why, why_size, "the scanner cannot start");
        return false;
    }
    bool good = zs_set_input_file(s, path) == 0 &&
                zs_set_processing(s, take_record, nullptr, &target) == 0 && zs_parse_all(s) == 0 &&
                s->error.counter == 0;
    if (!good)
        std::snprintf(why, why_size, "%s, line %llu", zs_strerror(s->error.code),
                      static_cast<unsigned long long>(s->line_counter));
    zs_deinit(s);
    if (good && anchor.records.empty()) {
        std::snprintf(why, why_size, "no DS or DNSKEY record of the zone");
        good = false;
    }
    return good;
}
