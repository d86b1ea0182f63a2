// A catalog's conf: the keys of a zone conf with CATALOG=yes that say how
// its members are kept (MEMBER_*), and a group's overrides of them
// (GROUP_<name>_<key>). zonepulld/conf.cpp reads and checks them; this is
// what the members are made from.
#pragma once

#include "control/control_client.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The members a catalog may hold unless MEMBER_MAX says otherwise, and the
// most MEMBER_MAX may say.
constexpr uint32_t DEFAULT_MEMBER_MAX = 100000;
constexpr uint32_t MEMBER_MAX_LIMIT = 1000000;

// The placeholders of the member keys, substituted without a shell.
constexpr std::string_view CATALOG_ZONE_PLACEHOLDER = "{zone}";
constexpr std::string_view CATALOG_FILE_PLACEHOLDER = "{file}";

// Which keys a group's conf sets, as bits of catalog_member_keys::overrides.
// The reload is one choice, of a command or a control socket.
enum catalog_key_bit : uint32_t {
    CATALOG_KEY_ZONE_FILE = 1u << 0,
    CATALOG_KEY_SERVERS = 1u << 1,
    CATALOG_KEY_RELOAD = 1u << 2,
    CATALOG_KEY_ADD_COMMAND = 1u << 3,
    CATALOG_KEY_REMOVE_COMMAND = 1u << 4,
    CATALOG_KEY_REMOVE = 1u << 5,
};

// The member keys, or a group's overrides of them. The commands are argv
// with their placeholders kept; a member's are substituted when they run.
struct catalog_member_keys {
    // MEMBER_ZONE_FILE: absolute, "{zone}" in its last part only, which is
    // the member's name in lower case without the final dot.
    std::string zone_file_template;
    // MEMBER_SERVERS; in the catalog's own keys never empty after
    // conf_parse (the catalog's SERVERS when not set).
    std::vector<std::string> servers;
    std::vector<std::string> reload_command;  // MEMBER_RELOAD_COMMAND; empty: none
    // MEMBER_RELOAD_CONTROL=knot:PATH or nsd:PATH; empty path: none.
    proc_control_kind reload_control_kind = proc_control_kind::knot;
    std::string reload_control;
    std::vector<std::string> add_command;     // MEMBER_ADD_COMMAND; empty: none
    std::vector<std::string> remove_command;  // MEMBER_REMOVE_COMMAND; empty: none
    bool remove_deletes_file = false;         // MEMBER_REMOVE=delete (keep is the default)
    uint32_t overrides = 0;                   // for a group: the catalog_key_bit it sets

    bool operator==(const catalog_member_keys&) const = default;
};

struct catalog_conf {
    catalog_member_keys member;
    // GROUP_<name>_<key>, by the group's name in lower case (a catalog's
    // group is matched without regard to case).
    std::map<std::string, catalog_member_keys> groups;
    // MEMBER_ALLOW: the suffixes a member must be at or under, in lower
    // case without the final dot; empty: any name.
    std::vector<std::string> allow;
    uint32_t max_members = DEFAULT_MEMBER_MAX;  // MEMBER_MAX

    bool operator==(const catalog_conf&) const = default;
};

// The key names a group may override (GROUP_<name>_<key>), the MEMBER_ key
// less its prefix: ZONE_FILE SERVERS RELOAD_COMMAND RELOAD_CONTROL
// ADD_COMMAND REMOVE_COMMAND REMOVE.
bool catalog_group_key(std::string_view key);

// The member keys with the overrides of `group` (matched without regard to
// case; none for an empty or unknown group).
catalog_member_keys catalog_keys_for_group(const catalog_conf& conf, const std::string& group);

// Each "{zone}" and "{file}" inside each element replaced; an element stays
// one element whatever the values hold, and nothing else is touched.
std::vector<std::string> catalog_substitute(const std::vector<std::string>& argv, const std::string& zone,
                                            const std::string& file);
std::string catalog_substitute_text(const std::string& text, const std::string& zone, const std::string& file);

// Whether `zone` (lower case, no final dot) is at or under a MEMBER_ALLOW
// suffix, on a label boundary; true for any name when MEMBER_ALLOW is empty.
bool catalog_allows(const catalog_conf& conf, const std::string& zone);

// The line for the start of a catalog whose MEMBER_ALLOW is empty, saying
// that the producer may give it any zone; empty when MEMBER_ALLOW is set.
std::string catalog_start_note(const std::string& catalog_zone, const catalog_conf& conf);
