// Trust anchors through libzscanner.
#include "verify/trust_anchor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// The scanner's headers declare C functions without saying so.
extern "C" {
#include <libzscanner/error.h>
#include <libzscanner/scanner.h>
}

#include "platform/os.hpp"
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

void take_record(const zs_scanner_t* s, scan_target& target)
{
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

namespace {

// An anchor file is a few DS or DNSKEY lines; a bigger one is no anchor.
constexpr size_t ANCHOR_FILE_MAX = 1 << 20;

// The file's text through the platform layer, which refuses a named pipe or
// device in its place at once rather than wait on it.
bool read_anchor_text(const char* path, std::vector<char>& text, char* why, size_t why_size)
{
    text.resize(ANCHOR_FILE_MAX);
    size_t length = 0;
    const os_private_file result = os.read_regular_file(path, text.data(), text.size(), &length);
    text.resize(length);
    if (result == os_private_file::ok)
        return true;
    const char* reason = result == os_private_file::not_regular ? "not a regular file"
                         : result == os_private_file::too_large ? "larger than 1 MiB"
                                                                : std::strerror(errno);
    std::snprintf(why, why_size, "%s", reason);
    return false;
}

}  // namespace

bool read_trust_anchor(const char* path, const uint8_t* zone, trust_anchor& anchor, char* why,
                       size_t why_size)
{
    anchor.records.clear();
    std::vector<char> text;
    if (!read_anchor_text(path, text, why, why_size))
        return false;
    // The scanner's state is large (its buffers hold a record's text and data).
    auto scanner = std::make_unique<zs_scanner_t>();
    zs_scanner_t* s = scanner.get();
    scan_target target{zone, wire_name_length(zone), &anchor};
    if (zs_init(s, ".", C_IN, 3600) != 0) {
        std::snprintf(why, why_size, "the scanner cannot start");
        return false;
    }
    // Record by record: the scanner then hands an $INCLUDE back rather than
    // open the file it names, which is refused. An anchor needs no other
    // file, and one named there could be a pipe that holds the run.
    bool good = zs_set_input_string(s, text.data(), text.size()) == 0;
    while (good && zs_parse_record(s) == 0 && s->state == ZS_STATE_DATA)
        take_record(s, target);
    if (good && s->state == ZS_STATE_INCLUDE) {
        std::snprintf(why, why_size, "$INCLUDE is not taken in a trust anchor file, line %llu",
                      static_cast<unsigned long long>(s->line_counter));
        good = false;
    } else if (good && s->state != ZS_STATE_EOF) {
        std::snprintf(why, why_size, "%s, line %llu", zs_strerror(s->error.code),
                      static_cast<unsigned long long>(s->line_counter));
        good = false;
    } else if (!good) {
        std::snprintf(why, why_size, "%s", zs_strerror(s->error.code));
    }
    zs_deinit(s);
    if (good && anchor.records.empty()) {
        std::snprintf(why, why_size, "no DS or DNSKEY record of the zone");
        good = false;
    }
    return good;
}
