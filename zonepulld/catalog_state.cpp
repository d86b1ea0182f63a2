// The catalogs' member files.
#include "catalog_state.hpp"

#include "conf.hpp"
#include "line_escape.hpp"
#include "platform/process.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* MEMBERS_SUFFIX = ".members";
constexpr unsigned MEMBERS_FILE_MODE = 0644;

// Splits at the raw tabs first and unescapes each piece after, so a tab that unescaping yields
// cannot start a new field. Even an empty line gives one field, which lets catalog_saved_parse
// read f[0] unchecked.
std::vector<std::string> fields_of(std::string_view line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line_unescape(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start)));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

}  // namespace

std::string catalog_saved_path(const std::string& state_dir, const std::string& catalog)
{
    // The file name is built from zone_key, not from the name as written, so catalog_saved_read
    // compares keys too.
    return state_folder_path(state_dir) + "/" + zone_key(catalog) + MEMBERS_SUFFIX;
}

std::string catalog_saved_format(const catalog_saved& saved)
{
    std::string text = "catalog\t" + line_escape(saved.catalog) + "\nserial\t" + std::to_string(saved.serial) + "\n";
    for (const catalog_entry& e : saved.members)
        text += "member\t" + line_escape(e.id) + "\t" + line_escape(e.zone) + "\t" + line_escape(e.group) + "\t" + line_escape(e.coo) + "\n";
    // ID before zone here, though catalog_refusal holds the zone first; catalog_saved_parse swaps
    // them back, so both must change together.
    const auto refusal = [&](const char* kind, const catalog_refusal& r) {
        text += std::string(kind) + "\t" + line_escape(r.id) + "\t" + line_escape(r.zone) + "\t" + line_escape(r.reason) + "\n";
    };
    for (const catalog_refusal& r : saved.broken)
        refusal("broken", r);
    for (const catalog_refusal& r : saved.refused)
        refusal("refused", r);
    return text;
}

// Fills a local copy and moves it out at the end, so `*saved` is untouched on false.
bool catalog_saved_parse(const std::string& text, catalog_saved* saved)
{
    catalog_saved s;
    size_t start = 0;
    for (std::string_view line; next_line(text, start, line);) {
        const std::vector<std::string> f = fields_of(line);
        // The tag counts as a field, and the count must match exactly. A member without group or
        // coo still has its tabs: "member", ID, zone and two empty fields make 5. A line with
        // another count is skipped, not an error.
        if (f[0] == "catalog" && f.size() == 2)
            s.catalog = f[1];
        else if (f[0] == "serial" && f.size() == 2)
            s.serial = uint32_t(std::strtoul(f[1].c_str(), nullptr, 10));
        else if (f[0] == "member" && f.size() == 5 && !f[2].empty())
            s.members.push_back({f[1], f[2], f[3], f[4]});
        else if (f[0] == "broken" && f.size() == 4)
            s.broken.push_back({f[2], f[1], f[3]});
        else if (f[0] == "refused" && f.size() == 4)
            s.refused.push_back({f[2], f[1], f[3]});
    }
    if (s.catalog.empty())
        return false;
    *saved = std::move(s);
    return true;
}

bool catalog_saved_write(const std::string& state_dir, const catalog_saved& saved)
{
    return proc.write_file_atomic(catalog_saved_path(state_dir, saved.catalog), catalog_saved_format(saved), true,
                                  MEMBERS_FILE_MODE);
}

// The name inside the file must have the same key as the one asked for; `*saved` changes only once
// reading, parsing and that check have all passed.
bool catalog_saved_read(const std::string& state_dir, const std::string& catalog, catalog_saved* saved)
{
    std::string text;
    catalog_saved read;
    if (!proc.read_file(catalog_saved_path(state_dir, catalog), &text, 0) || !catalog_saved_parse(text, &read) ||
        zone_key(read.catalog) != zone_key(catalog))
        return false;
    *saved = std::move(read);
    return true;
}

// A file that cannot be read or parsed is left out and the rest still load; a folder that cannot
// be listed gives an empty result.
std::vector<catalog_saved> catalog_saved_read_all(const std::string& state_dir)
{
    std::vector<catalog_saved> all;
    std::vector<std::string> names;
    if (!proc.list_directory(state_folder_path(state_dir), &names))
        return all;
    for (const std::string& name : names) {
        if (!name.ends_with(MEMBERS_SUFFIX))
            continue;
        std::string text;
        catalog_saved saved;
        if (proc.read_file(state_folder_path(state_dir) + "/" + name, &text, 0) && catalog_saved_parse(text, &saved))
            all.push_back(std::move(saved));
    }
    // Sorted by key, so the result does not hang on the order the directory was listed in.
    std::sort(all.begin(), all.end(),
              [](const catalog_saved& a, const catalog_saved& b) { return zone_key(a.catalog) < zone_key(b.catalog); });
    return all;
}

bool catalog_saved_remove(const std::string& state_dir, const std::string& catalog)
{
    return proc.remove_file(catalog_saved_path(state_dir, catalog));
}
