// Removing what killed runs left behind.
#include "leftovers.hpp"

#include "children.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace {

// zonepull's temporary file: this prefix and as many letters or digits.
constexpr std::string_view ZONEPULL_TEMP_PREFIX = "NSXX";
// An exact count: with the prefix, a whole name is 12 characters long.
constexpr size_t ZONEPULL_TEMP_LETTERS = 8;
// zonepulld's own: "NAME" and this, then up to as many letters or digits.
constexpr std::string_view OWN_TEMP_MARK = ".new.";
constexpr size_t OWN_TEMP_LETTERS_MAX = 10;
constexpr std::string_view METRICS_NAME = "zonepulld.prom";

// True for an empty text, so the callers check the length themselves. The cast matters because
// isalnum is undefined for a negative char.
bool letters_or_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The prefix narrows the listing and `matches` has the last word on each name. A directory that
// can't be listed is passed over silently, and only a file really removed is logged.
void remove_matching(const std::string& dir, const std::string& prefix, bool (*matches)(const std::string&),
                     const char* whose)
{
    std::vector<std::string> names;
    if (!proc.owned_files(dir, prefix, &names))
        return;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        if (matches(name) && proc.remove_file(path))
            log_daemon("removed " + path + ", a temporary file left by " + whose + " that did not end");
    }
}

}  // namespace

bool is_zonepull_temporary(const std::string& name)
{
    return name.size() == ZONEPULL_TEMP_PREFIX.size() + ZONEPULL_TEMP_LETTERS && name.starts_with(ZONEPULL_TEMP_PREFIX) &&
           letters_or_digits(std::string_view(name).substr(ZONEPULL_TEMP_PREFIX.size()));
}

bool is_own_temporary(const std::string& name)
{
    // The last mark counts: in "a.new.b.new.x7" the letters are "x7". A mark at position 0 has no
    // NAME before it, so such a file is left alone.
    const size_t mark = name.rfind(OWN_TEMP_MARK);
    if (mark == std::string::npos || mark == 0)
        return false;
    const std::string_view letters = std::string_view(name).substr(mark + OWN_TEMP_MARK.size());
    return !letters.empty() && letters.size() <= OWN_TEMP_LETTERS_MAX && letters_or_digits(letters);
}

void remove_leftovers(const std::vector<std::string>& zonepull_dirs, const std::string& state_folder,
                      const std::string& metrics_dir)
{
    // zonepull itself refuses a directory others could plant files in; so
    // is it passed over here.
    const std::set<std::string> dirs(zonepull_dirs.begin(), zonepull_dirs.end());
    // The set holds each directory once, however many zones share it.
    for (const std::string& dir : dirs)
        if (proc.directory_check(dir, true) == proc_file_check::ok)
            remove_matching(dir, std::string(ZONEPULL_TEMP_PREFIX), is_zonepull_temporary, "a zonepull");
    // No prefix here, as any state file may have a temporary; in the metrics directory only those
    // of the metrics file itself are considered.
    remove_matching(state_folder, "", is_own_temporary, "zonepulld");
    if (!metrics_dir.empty())
        remove_matching(metrics_dir, std::string(METRICS_NAME) + std::string(OWN_TEMP_MARK), is_own_temporary,
                        "zonepulld");
}
