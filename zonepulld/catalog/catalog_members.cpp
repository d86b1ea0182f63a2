// Which members are taken: each entry checked alone, then against the
// others (a name under two IDs, a file twice), then MEMBER_MAX.
#include "catalog_members.hpp"

#include "zone_name.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

// The longest name a directory entry may have.
constexpr size_t FILE_NAME_MAX = 255;

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string directory_part(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

// Why the name cannot be its file's name in the template's directory:
// nothing that leaves the directory or hides in it ("/", "..", a NUL byte,
// a leading dot, which the root's "." is too), nothing longer than a
// directory entry; empty when it can.
std::string file_problem(const std::string& zone, const std::string& template_path, const std::string& file)
{
    if (template_path.empty())
        return "no MEMBER_ZONE_FILE gives its file";
    if (zone.empty() || zone.front() == '.' || zone.find('/') != std::string::npos ||
        zone.find('\0') != std::string::npos || zone.find("..") != std::string::npos ||
        directory_part(file) != directory_part(template_path))
        return "its file would not lie directly in the directory of MEMBER_ZONE_FILE (" +
               directory_part(template_path) + ")";
    if (file.size() - directory_part(file).size() > FILE_NAME_MAX)
        return "its file's name would be longer than 255 bytes";
    return {};
}

// Why the entry is refused for what it is alone; empty when it is not.
std::string entry_problem(const std::string& catalog_zone, const catalog_conf& conf, const catalog_entry& entry,
                          const catalog_member& member)
{
    if (!is_zone_name(entry.zone))
        return "it is not a zone name";
    if (lower(entry.zone) == lower(catalog_zone))
        return "it is the catalog itself";
    if (!catalog_allows(conf, entry.zone))
        return "it is outside MEMBER_ALLOW (" + joined(conf.allow) + ")";
    return file_problem(lower(entry.zone), member.keys.zone_file_template, member.zone_file);
}

// Why the entry, under an ID of several its name is listed under, is
// refused; empty for the one ID the member is held under.
std::string listed_twice_problem(const std::string& zone, const std::string& id, const std::vector<std::string>& ids,
                                 const std::map<std::string, std::string>& held_ids)
{
    const auto held = held_ids.find(zone);
    const bool held_listed =
        held != held_ids.end() && std::find(ids.begin(), ids.end(), held->second) != ids.end();
    if (!held_listed)
        return "it is listed under more than one ID (" + joined(ids) + ")";
    if (held->second == id)
        return {};
    return "it is listed again under ID " + id + "; the member keeps ID " + held->second;
}

}  // namespace

catalog_accepted catalog_accept(const std::string& catalog_zone, const catalog_conf& conf,
                                const catalog_reading& reading, const std::map<std::string, std::string>& held_ids)
{
    catalog_accepted accepted;
    accepted.refused = reading.broken;
    std::map<std::string, std::vector<std::string>> ids_of;  // zone in lower case: its IDs
    for (const catalog_entry& entry : reading.entries)
        ids_of[lower(entry.zone)].push_back(entry.id);
    std::map<std::string, std::string> file_owner;  // zone file: the member taken with it
    for (const catalog_entry& entry : reading.entries) {
        catalog_member member{entry, catalog_keys_for_group(conf, entry.group), {}};
        member.entry.zone = lower(entry.zone);
        member.zone_file = catalog_substitute_text(member.keys.zone_file_template, member.entry.zone, "");
        const auto refuse = [&](std::string reason) {
            accepted.refused.push_back({member.entry.zone, entry.id, std::move(reason)});
        };
        if (std::string problem = entry_problem(catalog_zone, conf, entry, member); !problem.empty()) {
            refuse(std::move(problem));
            continue;
        }
        if (const std::vector<std::string>& ids = ids_of[member.entry.zone]; ids.size() > 1) {
            if (std::string problem = listed_twice_problem(member.entry.zone, entry.id, ids, held_ids);
                !problem.empty()) {
                refuse(std::move(problem));
                continue;
            }
        }
        if (auto [at, fresh] = file_owner.try_emplace(member.zone_file, member.entry.zone); !fresh) {
            refuse("its file " + member.zone_file + " is also member " + at->second + "'s");
            continue;
        }
        if (accepted.members.size() >= conf.max_members) {
            file_owner.erase(member.zone_file);
            refuse("it is past MEMBER_MAX (" + std::to_string(conf.max_members) + ")");
            continue;
        }
        accepted.members.push_back(std::move(member));
    }
    return accepted;
}

std::string catalog_refusal_line(const std::string& catalog_zone, const catalog_refusal& refusal)
{
    return "catalog " + catalog_zone + ": member " + (refusal.zone.empty() ? "(none)" : refusal.zone) + " (id " +
           refusal.id + ") refused: " + refusal.reason;
}
