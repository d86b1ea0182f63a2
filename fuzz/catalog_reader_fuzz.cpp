// Fuzz target: zonepulld's reading of a catalog zone's file and the members
// it takes from what was read.
//
// The input: one byte of switches (bit 0: MEMBER_ALLOW is example and
// example.com; bit 1: MEMBER_MAX is 3; bit 2: group "a" has files of its
// own, "/zones/members/a.{zone}.zone", which can be another member's; bit
// 3: the members are held already, each under its last ID read), then the
// catalog's text, copied to a heap buffer of exactly its size. The catalog
// is catalog.example; the members' files are /zones/members/{zone}.zone.
// Checked besides the sanitizers: a catalog not read says why and gives no
// member; every member taken is a zone name, not the catalog, allowed,
// with its file directly in the template's directory under a name that
// hides nothing (no "/", no leading dot); no two members share a name or a
// file; at most MEMBER_MAX are taken; and each entry read is either taken
// or refused, one line each.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "catalog/catalog_members.hpp"
#include "catalog/zone_name.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr const char* CATALOG = "catalog.example";
constexpr std::string_view MEMBERS_DIR = "/zones/members/";

catalog_conf conf_of(uint8_t switches)
{
    catalog_conf conf;
    conf.member.zone_file_template = std::string(MEMBERS_DIR) + "{zone}.zone";
    conf.member.servers = {"192.0.2.1"};
    if (switches & 1)
        conf.allow = {"example", "example.com"};
    if (switches & 2)
        conf.max_members = 3;
    if (switches & 4) {
        catalog_member_keys a;
        a.zone_file_template = std::string(MEMBERS_DIR) + "a.{zone}.zone";
        a.overrides = CATALOG_KEY_ZONE_FILE;
        conf.groups["a"] = a;
    }
    return conf;
}

void check_members(const catalog_conf& conf, const catalog_reading& reading, const catalog_accepted& accepted)
{
    fuzz_check(accepted.members.size() <= conf.max_members, "no more members than MEMBER_MAX");
    fuzz_check(accepted.refused.size() >= reading.broken.size(), "the catalog's broken entries are refused");
    fuzz_check(accepted.members.size() + accepted.refused.size() - reading.broken.size() == reading.entries.size(),
               "each entry is taken or refused, once");
    std::set<std::string> zones, files;
    for (const catalog_member& m : accepted.members) {
        fuzz_check(is_zone_name(m.entry.zone), "a member is a zone name");
        fuzz_check(m.entry.zone != CATALOG, "the catalog is no member of its own");
        fuzz_check(catalog_allows(conf, m.entry.zone), "a member is under MEMBER_ALLOW");
        fuzz_check(m.zone_file.starts_with(MEMBERS_DIR), "a member's file is in the template's directory");
        const std::string_view name = std::string_view(m.zone_file).substr(MEMBERS_DIR.size());
        fuzz_check(!name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
                       name.find('\0') == std::string_view::npos && name.size() <= 255,
                   "a member's file's name hides nothing");
        fuzz_check(zones.insert(m.entry.zone).second, "no two members share a name");
        fuzz_check(files.insert(m.zone_file).second, "no two members share a file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t switches = data[0];
    heap_copy text = copy_to_heap(data + 1, size - 1);
    const catalog_reading reading =
        catalog_read_text(std::string_view(reinterpret_cast<const char*>(text.bytes.get()), text.size), CATALOG);
    if (!reading.ok) {
        fuzz_check(!reading.error.empty(), "a catalog not read says why");
        fuzz_check(reading.entries.empty() && reading.broken.empty(), "a catalog not read gives no member");
        return 0;
    }
    const catalog_conf conf = conf_of(switches);
    std::map<std::string, std::string> held;
    if (switches & 8)
        for (const catalog_entry& entry : reading.entries)
            held[entry.zone] = entry.id;
    check_members(conf, reading, catalog_accept(CATALOG, conf, reading, held));
    return 0;
}
