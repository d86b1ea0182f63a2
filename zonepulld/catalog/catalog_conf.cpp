// The member keys: a group's overrides, the placeholders, MEMBER_ALLOW.
#include "catalog_conf.hpp"

#include <array>
#include <cctype>

namespace {

// Turns a catalog's conf into what one member zone needs: its effective keys, its commands with
// the placeholders filled in, and whether its name is permitted. Group names and zone names pass
// through the same lower-casing before they are compared, so the conf must hold both group keys
// and suffixes in lower case to match. Nothing here changes the conf; results are returned as new
// values.
std::string lower(std::string text)
{
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool catalog_group_key(std::string_view key)
{
    constexpr std::array<std::string_view, 7> KEYS = {"ZONE_FILE",   "SERVERS",        "RELOAD_COMMAND", "RELOAD_CONTROL",
                                                       "ADD_COMMAND", "REMOVE_COMMAND", "REMOVE"};
    for (std::string_view known : KEYS)
        if (key == known)
            return true;
    return false;
}

catalog_member_keys catalog_keys_for_group(const catalog_conf& conf, const std::string& group)
{
    catalog_member_keys keys = conf.member;
    // The result is a full set of keys, not a group's overrides, so no bits stay set.
    keys.overrides = 0;
    if (group.empty())
        return keys;
    const auto found = conf.groups.find(lower(group));
    if (found == conf.groups.end())
        return keys;
    const catalog_member_keys& over = found->second;
    // The bit decides, not the value, so a group can also set a key back to empty or false.
    if (over.overrides & CATALOG_KEY_ZONE_FILE)
        keys.zone_file_template = over.zone_file_template;
    if (over.overrides & CATALOG_KEY_SERVERS)
        keys.servers = over.servers;
    // Copied together, so a group's control socket also displaces the catalog's command, and the
    // reverse.
    if (over.overrides & CATALOG_KEY_RELOAD) {
        keys.reload_command = over.reload_command;
        keys.reload_control_kind = over.reload_control_kind;
        keys.reload_control = over.reload_control;
    }
    if (over.overrides & CATALOG_KEY_ADD_COMMAND)
        keys.add_command = over.add_command;
    if (over.overrides & CATALOG_KEY_REMOVE_COMMAND)
        keys.remove_command = over.remove_command;
    if (over.overrides & CATALOG_KEY_REMOVE)
        keys.remove_deletes_file = over.remove_deletes_file;
    return keys;
}

std::string catalog_substitute_text(const std::string& text, const std::string& zone, const std::string& file)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        // Inserted values are never scanned again: a zone text holding "{file}" stays literal.
        const std::string_view rest = std::string_view(text).substr(at);
        if (rest.starts_with(CATALOG_ZONE_PLACEHOLDER)) {
            out += zone;
            at += CATALOG_ZONE_PLACEHOLDER.size();
        } else if (rest.starts_with(CATALOG_FILE_PLACEHOLDER)) {
            out += file;
            at += CATALOG_FILE_PLACEHOLDER.size();
        } else {
            out.push_back(text[at++]);
        }
    }
    return out;
}

std::vector<std::string> catalog_substitute(const std::vector<std::string>& argv, const std::string& zone,
                                            const std::string& file)
{
    std::vector<std::string> out;
    out.reserve(argv.size());
    for (const std::string& element : argv)
        out.push_back(catalog_substitute_text(element, zone, file));
    return out;
}

bool catalog_allows(const catalog_conf& conf, const std::string& zone)
{
    if (conf.allow.empty())
        return true;
    const std::string name = lower(zone);
    for (const std::string& suffix : conf.allow) {
        if (suffix == "." || name == suffix)
            return true;
        // With suffix "example.org" (11), "a.example.org" (13) has its dot at index 1 and passes;
        // "badexample.org" (14) has 'd' at index 2 and does not. The size test keeps that index
        // from wrapping below zero.
        if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string catalog_start_note(const std::string& catalog_zone, const catalog_conf& conf)
{
    if (!conf.allow.empty())
        return {};
    return "catalog " + catalog_zone + ": MEMBER_ALLOW is not set: its producer may add any zone";
}
