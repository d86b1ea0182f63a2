// Reading and checking the zone confs.
#include "conf.hpp"

#include "catalog/zone_name.hpp"
#include "consumer.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

namespace {

// Turns conf files into checked zone_conf values. conf_load_directory lists a directory and gives
// each .conf file to conf_parse, which splits it into NAME=value lines, lets take_value check and
// store each one, and then checks the rules that span several keys. The first problem ends the
// parse of that file with one conf_error. What passes goes through refuse_shared, which drops
// confs that clash with each other, so one bad file leaves the others in use.
// address_prefix_matches and conf_same work on the finished values.
constexpr uint32_t MAX_INTERVAL = 0x7fffffff;
// A conf is a few lines; a bigger file is no conf.
constexpr size_t CONF_LIMIT = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks count as one and quotes mean nothing here, so no word of a command or server list
// can hold a blank. A text of blanks alone gives no words, which the callers refuse.
std::vector<std::string> split_blanks(std::string_view text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !is_blank(text[i]))
            ++i;
        if (i > start)
            words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Taking off the carriage return lets files with CRLF line ends parse like others.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value after "=": quoted wholly in "" (with \" and \\) or '', or bare.
// False for a quote that is not closed or text after the closing quote.
bool unquote(std::string_view raw, std::string* value)
{
    raw = trim(raw);
    value->clear();
    // A bare value is kept as it stands, with no trailing comment cut off: 53 # dns stays 53 # dns
    // and then fails as a PORT.
    if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) {
        value->assign(raw);
        return true;
    }
    const char quote = raw.front();
    size_t i = 1;
    for (; i < raw.size() && raw[i] != quote; ++i) {
        // In double quotes a backslash drops out and the next character is taken whatever it is,
        // so an escaped quote does not end the value. In single quotes a backslash is plain text.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size())
            ++i;
        value->push_back(raw[i]);
    }
    // The closing quote must be the last character. For "a" b the loop stops at index 2 of 5, so
    // it fails; with no closing quote i reaches the size.
    return i < raw.size() && i + 1 == raw.size();
}

bool is_key(std::string_view key)
{
    if (key.empty() || !(std::isupper(static_cast<unsigned char>(key[0])) || key[0] == '_'))
        return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
               c == '_';
    });
}

// A number of at most 10 digits within [low, high].
bool read_number(std::string_view text, uint64_t low, uint64_t high, uint64_t* out)
{
    // Ten digits reach at most 9999999999, far inside 64 bits, so the sum below cannot overflow
    // and the range test sees the true number.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + uint64_t(c - '0');
    }
    *out = n;
    // The number is stored before the range is tested, so out counts only when the result is true.
    return n >= low && n <= high;
}

// A zone name as zonepull takes it (catalog/zone_name.hpp).
bool is_valid_zone_name(std::string_view name) { return is_zone_name(name); }

// A server as zonepull's command line takes it: an address or a host name.
bool is_server(std::string_view server)
{
    // A leading - is refused because it would look like an option on zonepull's command line. The
    // colon admits IPv6 addresses and % their zone, as in fe80::1%eth0.
    return !server.empty() && server.front() != '-' && std::all_of(server.begin(), server.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == ':' || c == '%';
    });
}

// Needs a path with a slash. /a gives /, where cutting at the slash would give an empty text;
// /etc/z/a gives /etc/z.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the value is lowered, so the words must be given in lower case.
bool is_lower_word(std::string_view value, std::initializer_list<std::string_view> words)
{
    std::string lower(value);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::find(words.begin(), words.end(), lower) != words.end();
}

constexpr std::array<std::string_view, 11> ZONEPULL_SETTINGS = {
    "ZONEPULL_PROFILE",   "ZONEPULL_TSIG_KEY",     "ZONEPULL_TIMEOUT",     "ZONEPULL_AXFR_MULTI",
    "ZONEPULL_MAX_BYTES", "ZONEPULL_MAX_SECONDS",  "ZONEPULL_ZONEMD",      "ZONEPULL_TRUST_ANCHOR",
    "ZONEPULL_DNSSEC",    "ZONEPULL_DNSSEC_TIME",  "ZONEPULL_IXFR"};

// A byte count as zonepull takes it: digits, then at most one of B, K, M, G.
bool is_byte_count(std::string_view value)
{
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    // A digit is needed and only one unit may follow: 4G passes, G and 4GB do not.
    if (digits == 0 || digits > 18)
        return false;
    const std::string_view unit = value.substr(digits);
    return unit.empty() || (unit.size() == 1 && std::string_view("bBkKmMgG").find(unit[0]) != std::string_view::npos);
}

// A UTC time as YYYYMMDDHHmmSS: fourteen digits.
bool is_utc_time(std::string_view value)
{
    return value.size() == 14 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The checks of the ZONEPULL_* settings that zonepull would otherwise only
// report at run time; the reason when one is refused, else empty.
std::string zonepull_setting_problem(const std::string& key, const std::string& value)
{
    uint64_t n = 0;
    if (key == "ZONEPULL_PROFILE" &&
        !is_lower_word(value, {"seed", "modern", "1", "yes", "true", "on", "0", "no", "false", "off"}))
        return "ZONEPULL_PROFILE is neither seed nor modern: \"" + value + "\"";
    if (key == "ZONEPULL_AXFR_MULTI" && !is_lower_word(value, {"1", "yes", "true", "on", "0", "no", "false", "off"}))
        return "ZONEPULL_AXFR_MULTI is not a switch (yes or no): \"" + value + "\"";
    if (key == "ZONEPULL_IXFR" && !is_lower_word(value, {"1", "yes", "true", "on", "0", "no", "false", "off"}))
        return "ZONEPULL_IXFR is not a switch (yes or no): \"" + value + "\"";
    if (key == "ZONEPULL_TIMEOUT" && !read_number(value, 1, MAX_INTERVAL, &n))
        return "ZONEPULL_TIMEOUT is not a number of seconds: \"" + value + "\"";
    if ((key == "ZONEPULL_TSIG_KEY" || key == "ZONEPULL_TRUST_ANCHOR") && (value.empty() || value.front() != '/'))
        return key + " must be an absolute path: \"" + value + "\"";
    if (key == "ZONEPULL_MAX_BYTES" && !is_byte_count(value))
        return "ZONEPULL_MAX_BYTES is not a number of bytes (with K, M or G): \"" + value + "\"";
    if (key == "ZONEPULL_MAX_SECONDS" && !read_number(value, 0, 1000000, &n))
        return "ZONEPULL_MAX_SECONDS is not a number of seconds (0 to 1000000): \"" + value + "\"";
    if (key == "ZONEPULL_ZONEMD" && !is_lower_word(value, {"off", "check", "require"}))
        return "ZONEPULL_ZONEMD is none of off, check, require: \"" + value + "\"";
    if (key == "ZONEPULL_DNSSEC" &&
        !is_lower_word(value, {"full", "1", "yes", "true", "on", "0", "no", "false", "off"}))
        return "ZONEPULL_DNSSEC is neither full nor off: \"" + value + "\"";
    if (key == "ZONEPULL_DNSSEC_TIME" && !is_utc_time(value))
        return "ZONEPULL_DNSSEC_TIME is not a UTC time as YYYYMMDDHHmmSS: \"" + value + "\"";
    return {};
}

// RELOAD_CONTROL's "knot:PATH" or "nsd:PATH" into `conf`; false when it is
// neither, or PATH is not absolute or too long for a socket's address.
bool parse_reload_control(const std::string& value, proc_control_kind* kind_out, std::string* path_out)
{
    constexpr size_t SOCKET_PATH_MAX = 107;  // sun_path, less its final NUL
    const size_t colon = value.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string kind = value.substr(0, colon), path = value.substr(colon + 1);
    if ((kind != "knot" && kind != "nsd") || path.empty() || path.front() != '/' || path.size() > SOCKET_PATH_MAX)
        return false;
    *kind_out = kind == "knot" ? proc_control_kind::knot : proc_control_kind::nsd;
    *path_out = path;
    return true;
}

bool take_reload_control(const std::string& value, zone_conf& conf)
{
    return parse_reload_control(value, &conf.reload_control_kind, &conf.reload_control);
}

constexpr const char* RELOAD_CONTROL_FORM =
    "is not knot:PATH or nsd:PATH with the control socket's absolute path (at most 107 bytes)";

bool is_catalog_key(std::string_view key)
{
    return key.starts_with("MEMBER_") || key.starts_with("GROUP_");
}

// A command of the member keys: its words, each placeholder {zone} or
// {file}; the reason when it is refused, else empty.
std::string take_member_command(const std::string& key, const std::string& value, std::vector<std::string>& command)
{
    command = split_blanks(value);
    if (command.empty())
        return key + " is empty";
    for (const std::string& word : command)
        for (size_t open = word.find('{'); open != std::string::npos; open = word.find('{', open + 1)) {
            const size_t close = word.find('}', open);
            if (close == std::string::npos)
                break;
            const std::string_view name = std::string_view(word).substr(open, close - open + 1);
            const bool is_word = std::all_of(name.begin() + 1, name.end() - 1,
                                             [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
            if (is_word && name.size() > 2 && name != CATALOG_ZONE_PLACEHOLDER && name != CATALOG_FILE_PLACEHOLDER)
                return key + " holds " + std::string(name) + ", which is neither {zone} nor {file}";
        }
    return {};
}

// MEMBER_ZONE_FILE or a group's: absolute, {zone} in the file's name and
// not in its directory, which exists.
std::string take_member_zone_file(const std::string& key, const std::string& value, std::string& zone_file)
{
    if (value.empty() || value.front() != '/')
        return key + " must be an absolute path: \"" + value + "\"";
    const std::string directory = directory_of(value);
    const std::string name = value.substr(value.rfind('/') + 1);
    if (name.find(CATALOG_ZONE_PLACEHOLDER) == std::string::npos)
        return key + " holds no {zone} in its file's name: \"" + value + "\"";
    if (directory.find(CATALOG_ZONE_PLACEHOLDER) != std::string::npos)
        return key + " may hold {zone} in its file's name only, not in its directory: \"" + value + "\"";
    if (name.find(CATALOG_FILE_PLACEHOLDER) != std::string::npos)
        return key + " holds {file}, which is the zone file itself: \"" + value + "\"";
    const proc_file_info dir = proc.file_info(directory);
    if (!dir.exists || !dir.is_directory)
        return "the directory of " + key + " " + value + " does not exist: " + directory;
    zone_file = value;
    return {};
}

// One member key (`name` less MEMBER_ or GROUP_<group>_) into `keys`, its
// bit set in keys.overrides; the reason when it is refused, else empty.
std::string take_member_value(const std::string& key, std::string_view name, const std::string& value,
                              catalog_member_keys& keys)
{
    std::string reason;
    if (name == "ZONE_FILE") {
        reason = take_member_zone_file(key, value, keys.zone_file_template);
        keys.overrides |= CATALOG_KEY_ZONE_FILE;
    } else if (name == "SERVERS") {
        keys.servers = split_blanks(value);
        if (keys.servers.empty())
            return key + " names no server";
        for (const std::string& server : keys.servers)
            if (!is_server(server))
                return key + " holds \"" + server + "\", which is no address or host name";
        keys.overrides |= CATALOG_KEY_SERVERS;
    } else if (name == "RELOAD_COMMAND") {
        reason = take_member_command(key, value, keys.reload_command);
        keys.overrides |= CATALOG_KEY_RELOAD;
    } else if (name == "RELOAD_CONTROL") {
        if (!parse_reload_control(value, &keys.reload_control_kind, &keys.reload_control))
            return key + " " + RELOAD_CONTROL_FORM + ": \"" + value + "\"";
        keys.overrides |= CATALOG_KEY_RELOAD;
    } else if (name == "ADD_COMMAND") {
        reason = take_member_command(key, value, keys.add_command);
        keys.overrides |= CATALOG_KEY_ADD_COMMAND;
    } else if (name == "REMOVE_COMMAND") {
        reason = take_member_command(key, value, keys.remove_command);
        keys.overrides |= CATALOG_KEY_REMOVE_COMMAND;
    } else if (name == "REMOVE") {
        if (!is_lower_word(value, {"keep", "delete"}))
            return key + " is neither keep nor delete: \"" + value + "\"";
        keys.remove_deletes_file = is_lower_word(value, {"delete"});
        keys.overrides |= CATALOG_KEY_REMOVE;
    } else {
        return "unknown key " + key;
    }
    return reason;
}

// GROUP_<name>_<key>: the group's name and the key it overrides, the
// longest key that ends it; false when none does or the name is empty.
bool split_group_key(std::string_view key, std::string* group, std::string* name)
{
    std::string_view rest = key.substr(std::string_view("GROUP_").size());
    size_t best = std::string_view::npos;
    for (size_t under = rest.find('_'); under != std::string_view::npos; under = rest.find('_', under + 1))
        if (catalog_group_key(rest.substr(under + 1))) {
            best = under;
            break;  // the first underscore that leaves a key leaves the longest
        }
    if (best == std::string_view::npos || best == 0)
        return false;
    group->assign(rest.substr(0, best));
    for (char& c : *group)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    name->assign(rest.substr(best + 1));
    return true;
}

// A catalog's key (MEMBER_*, GROUP_*) into `conf`; the reason when it is
// refused, else empty. That the conf is a catalog's is checked once it is read.
std::string take_catalog_value(const std::string& key, const std::string& value, catalog_conf& conf)
{
    uint64_t n = 0;
    if (key == "MEMBER_ALLOW") {
        const std::vector<std::string> suffixes = split_blanks(value);
        if (suffixes.empty())
            return "MEMBER_ALLOW names no suffix (leave it out to take any name)";
        conf.allow.clear();
        for (std::string suffix : suffixes) {
            if (suffix.size() > 1 && suffix.back() == '.')
                suffix.pop_back();
            if (!is_valid_zone_name(suffix))
                return "MEMBER_ALLOW holds \"" + suffix + "\", which is no zone name";
            conf.allow.push_back(zone_key(suffix));
        }
        return {};
    }
    if (key == "MEMBER_MAX") {
        if (!read_number(value, 1, MEMBER_MAX_LIMIT, &n))
            return "MEMBER_MAX is not a number of members (1 to " + std::to_string(MEMBER_MAX_LIMIT) + "): \"" +
                   value + "\"";
        conf.max_members = uint32_t(n);
        return {};
    }
    if (key.starts_with("MEMBER_")) {
        std::string reason = take_member_value(key, std::string_view(key).substr(7), value, conf.member);
        conf.member.overrides = 0;  // the catalog's own keys override nothing
        return reason;
    }
    std::string group, name;
    if (!split_group_key(key, &group, &name))
        return "unknown key " + key +
               " (GROUP_<name>_ takes ZONE_FILE, SERVERS, RELOAD_COMMAND, RELOAD_CONTROL, ADD_COMMAND, "
               "REMOVE_COMMAND or REMOVE)";
    return take_member_value(key, name, value, conf.groups[group]);
}

// Checks one key's value into `conf`; the reason when it is refused, else empty.
std::string take_value(const std::string& key, const std::string& value, zone_conf& conf)
{
    uint64_t n = 0;
    if (key == "ZONE") {
        if (!is_valid_zone_name(value))
            return "ZONE is not a zone name without a final dot (or . for the root): \"" + value + "\"";
        conf.zone = value;
    } else if (key == "ZONE_FILE") {
        if (value.empty() || value.front() != '/')
            return "ZONE_FILE must be an absolute path: \"" + value + "\"";
        if (value.back() == '/')
            return "ZONE_FILE names a directory: " + value;
        const proc_file_info dir = proc.file_info(directory_of(value));
        if (!dir.exists || !dir.is_directory)
            return "the directory of ZONE_FILE " + value + " does not exist: " + directory_of(value);
        conf.zone_file = value;
    } else if (key == "SERVERS") {
        conf.servers = split_blanks(value);
        if (conf.servers.empty())
            return "SERVERS names no server";
        for (const std::string& server : conf.servers)
            if (!is_server(server))
                return "SERVERS holds \"" + server + "\", which is no address or host name";
    } else if (key == "PORT") {
        if (!read_number(value, 1, 65535, &n))
            return "PORT is not a port number (1 to 65535): \"" + value + "\"";
        conf.port = std::to_string(n);
    } else if (key == "ZONE_FILE_MODE") {
        const bool octal = (value.size() == 3 || value.size() == 4) &&
                           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '7'; });
        if (!octal)
            return "ZONE_FILE_MODE is not an octal mode: \"" + value + "\"";
        conf.zone_file_mode = int(std::stoul(value, nullptr, 8));
    } else if (key == "RELOAD_COMMAND" || key == "EXPIRE_COMMAND") {
        auto& command = key == "RELOAD_COMMAND" ? conf.reload_command : conf.expire_command;
        command = split_blanks(value);
        if (command.empty())
            return key + " is empty";
    } else if (key == "CONSUMER") {
        conf.consumers.clear();
        const std::vector<std::string> words = split_blanks(value);
        if (words.empty())
            return "CONSUMER names no consumer";
        for (const std::string& word : words) {
            proc_address address{};
            if (!consumer_address_parse(word, &address))
                return "CONSUMER holds \"" + word + "\", which is no numeric ADDRESS@PORT";
            conf.consumers.push_back(address);
        }
    } else if (key == "RELOAD_CONTROL") {
        if (!take_reload_control(value, conf))
            return std::string("RELOAD_CONTROL ") + RELOAD_CONTROL_FORM + ": \"" + value + "\"";
    } else if (key == "REFRESH_MIN" || key == "REFRESH_MAX") {
        if (!read_number(value, 1, MAX_INTERVAL, &n))
            return key + " is not a number of seconds (1 to 2147483647): \"" + value + "\"";
        (key == "REFRESH_MIN" ? conf.refresh_min : conf.refresh_max) = uint32_t(n);
    } else if (key == "ETC") {
        const proc_file_info dir = proc.file_info(value);
        if (value.empty() || value.front() != '/' || !dir.exists || !dir.is_directory)
            return "ETC is not an existing directory's absolute path: \"" + value + "\"";
        conf.etc = value;
    } else if (key == "ZONEPULL") {
        if (value.empty() || value.front() != '/')
            return "ZONEPULL must be an absolute path: \"" + value + "\"";
        conf.zonepull = value;
    } else if (key == "NOTIFY_FROM") {
        const std::vector<std::string> sources = split_blanks(value);
        if (sources.empty())
            return "NOTIFY_FROM names no address";
        conf.notify_from.clear();
        for (const std::string& source : sources) {
            address_prefix prefix{};
            if (!address_prefix_parse(source, &prefix))
                return "NOTIFY_FROM holds \"" + source + "\", which is no address or prefix";
            conf.notify_from.push_back(prefix);
        }
    } else if (key == "CATALOG") {
        if (!is_lower_word(value, {"1", "yes", "true", "on", "0", "no", "false", "off"}))
            return "CATALOG is not a switch (yes or no): \"" + value + "\"";
        conf.catalog = is_lower_word(value, {"1", "yes", "true", "on"});
    } else if (is_catalog_key(key)) {
        if (!conf.catalog_keys)
            conf.catalog_keys = std::make_shared<catalog_conf>();
        return take_catalog_value(key, value, *conf.catalog_keys);
    } else if (std::find(ZONEPULL_SETTINGS.begin(), ZONEPULL_SETTINGS.end(), key) != ZONEPULL_SETTINGS.end()) {
        if (std::string problem = zonepull_setting_problem(key, value); !problem.empty())
            return problem;
        conf.settings.emplace_back(key, value);
    } else {
        return "unknown key " + key;
    }
    return {};
}

}  // namespace

bool address_prefix_parse(const std::string& text, address_prefix* out)
{
    const size_t slash = text.find('/');
    // With no slash, substr takes the whole text and the prefix covers the full address: 32 bits
    // for IPv4, 128 for IPv6.
    if (!proc.parse_address(text.substr(0, slash), &out->address))
        return false;
    const uint64_t most = out->address.family == 4 ? 32 : 128;
    uint64_t bits = most;
    if (slash != std::string::npos && !read_number(std::string_view(text).substr(slash + 1), 0, most, &bits))
        return false;
    out->bits = uint8_t(bits);
    return true;
}

bool address_prefix_matches(const address_prefix& prefix, const proc_address& address)
{
    if (prefix.address.family != address.family)
        return false;
    const unsigned whole = prefix.bits / 8;
    if (std::memcmp(prefix.address.bytes, address.bytes, whole) != 0)
        return false;
    const unsigned rest = prefix.bits % 8;
    // Returns before bytes[whole] is read, which for a full IPv6 prefix would be index 16, past
    // the address.
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (prefix.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::string conf_error_text(const conf_error& error)
{
    if (error.line == 0)
        return error.source + ": " + error.reason;
    return error.source + ":" + std::to_string(error.line) + ": " + error.reason;
}

// DNS names compare without regard to case, so Example.org and example.org give one key.
std::string zone_key(const std::string& zone)
{
    std::string key = zone;
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

namespace {

// Reads the NAME=value lines of `text` in order, each handed to `take` with
// its line number (`take` gives the reason it is refused, else empty); the
// first line that is no setting, sets a key twice or is refused fills
// `error`'s line and reason and ends the reading with false.
template <typename Take>
bool read_settings(const std::string& text, conf_error& error, Take take)
{
    std::map<std::string, unsigned> seen;
    unsigned line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++line_number;
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const auto refuse = [&](std::string reason) {
            error.line = line_number;
            error.reason = std::move(reason);
            return false;
        };
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return refuse("not NAME=value: \"" + std::string(line) + "\"");
        const std::string key(trim(line.substr(0, equals)));
        if (!is_key(key))
            return refuse("not NAME=value: \"" + std::string(line) + "\"");
        std::string value;
        if (!unquote(line.substr(equals + 1), &value))
            return refuse(key + ": a quote is not closed, or text follows it");
        if (auto [at, fresh] = seen.emplace(key, line_number); !fresh)
            return refuse(key + " is set twice (line " + std::to_string(at->second) + " set it first)");
        if (std::string reason = take(key, value, line_number); !reason.empty())
            return refuse(std::move(reason));
    }
    return true;
}

// Whether the zone's own conf, having set the keys of `own`, leaves `key`
// to the defaults: the reload is one choice, of a command or a socket.
bool takes_default(const std::map<std::string, unsigned>& own, const std::string& key)
{
    if (key == "RELOAD_COMMAND" || key == "RELOAD_CONTROL")
        return !own.contains("RELOAD_COMMAND") && !own.contains("RELOAD_CONTROL");
    return !own.contains(key);
}

std::string defaults_place(const conf_defaults& defaults, unsigned line)
{
    return defaults.source + ":" + std::to_string(line);
}

// The defaults the zone's conf does not set, into `result`; `taken` gets
// the line of defaults.conf each came from. False when one is refused.
bool take_defaults(conf_result& result, const std::map<std::string, unsigned>& own, const conf_defaults& defaults,
                   std::map<std::string, unsigned>& taken)
{
    for (const conf_setting& setting : defaults.settings) {
        if (!takes_default(own, setting.key))
            continue;
        // Checked when defaults.conf was read; a directory may have gone since.
        if (std::string reason = take_value(setting.key, setting.value, result.conf); !reason.empty()) {
            result.error.zone = result.conf.zone;
            result.error.reason = reason + " (the default of " + defaults_place(defaults, setting.line) + ")";
            return false;
        }
        taken[setting.key] = setting.line;
    }
    return true;
}

bool is_modern_profile(const std::string& value)
{
    return is_lower_word(value, {"modern", "1", "yes", "true", "on"});
}

// A catalog's keys checked together once its conf is read, into `result`'s
// error; false when one is refused. A catalog's zone is read in the modern
// profile whatever the defaults say; its members' servers are its own
// unless MEMBER_SERVERS names others.
bool check_catalog_keys(conf_result& result, const std::map<std::string, unsigned>& seen)
{
    zone_conf& conf = result.conf;
    const auto refuse = [&](unsigned line, std::string reason) {
        result.error.zone = conf.zone;
        result.error.line = line;
        result.error.reason = std::move(reason);
        return false;
    };
    if (!conf.catalog) {
        const auto first = std::min_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
            return std::make_pair(!is_catalog_key(a.first), a.second) < std::make_pair(!is_catalog_key(b.first), b.second);
        });
        if (first != seen.end() && is_catalog_key(first->first))
            return refuse(first->second, first->first + " is a catalog's key, and this conf has no CATALOG=yes");
        return true;
    }
    if (!seen.contains("MEMBER_ZONE_FILE"))
        return refuse(0, "MEMBER_ZONE_FILE is not set; a catalog's conf names its members' zone files");
    for (const auto& [key, line] : seen) {
        if (!key.ends_with("RELOAD_COMMAND") || !is_catalog_key(key))
            continue;
        const std::string control = key.substr(0, key.size() - 7) + "CONTROL";
        if (const auto other = seen.find(control); other != seen.end())
            return refuse(std::max(line, other->second),
                          key + " and " + control + " are both set; one reload is asked for");
    }
    if (const auto own = seen.find("ZONEPULL_PROFILE"); own != seen.end())
        for (const auto& [key, value] : conf.settings)
            if (key == "ZONEPULL_PROFILE" && !is_modern_profile(value))
                return refuse(own->second, "ZONEPULL_PROFILE is \"" + value +
                                               "\", but a catalog is read in the modern profile; leave it out");
    std::erase_if(conf.settings, [](const auto& setting) { return setting.first == "ZONEPULL_PROFILE"; });
    conf.settings.emplace_back("ZONEPULL_PROFILE", "modern");
    if (!conf.catalog_keys)
        conf.catalog_keys = std::make_shared<catalog_conf>();
    if (conf.catalog_keys->member.servers.empty())
        conf.catalog_keys->member.servers = conf.servers;
    return true;
}

}  // namespace

conf_result conf_parse(const std::string& source, const std::string& text)
{
    return conf_parse(source, text, conf_defaults{});
}

conf_result conf_parse(const std::string& source, const std::string& text, const conf_defaults& defaults)
{
    conf_result result;
    result.conf.source = source;
    result.error.source = source;
    std::map<std::string, unsigned> seen;
    const bool read = read_settings(text, result.error, [&](const std::string& key, const std::string& value,
                                                              unsigned line) {
        seen.emplace(key, line);
        return take_value(key, value, result.conf);
    });
    if (!read) {
        result.error.zone = result.conf.zone;
        return result;
    }
    std::map<std::string, unsigned> defaulted;  // the keys taken from defaults.conf, by its line
    if (!take_defaults(result, seen, defaults, defaulted))
        return result;
    for (const char* required : {"ZONE", "ZONE_FILE", "SERVERS"})
        if (!seen.contains(required) && !defaulted.contains(required)) {
            result.error.zone = result.conf.zone;
            result.error.reason = std::string(required) + " is not set";
            if (!defaults.source.empty() && std::string_view(required) == "SERVERS")
                result.error.reason += ", here nor in " + defaults.source;
            return result;
        }
    if (result.conf.refresh_min > result.conf.refresh_max) {
        result.error.zone = result.conf.zone;
        result.error.reason = "REFRESH_MIN is above REFRESH_MAX";
        // The line of the bound the zone's conf sets; the other's when it
        // is a default (defaults.conf alone holds no such pair).
        const bool min_own = seen.contains("REFRESH_MIN");
        result.error.line = min_own ? seen["REFRESH_MIN"] : seen["REFRESH_MAX"];
        const std::string other = min_own ? "REFRESH_MAX" : "REFRESH_MIN";
        if (defaulted.contains(other))
            result.error.reason +=
                " (" + other + " is the default of " + defaults_place(defaults, defaulted[other]) + ")";
        return result;
    }
    if (seen.contains("RELOAD_COMMAND") && seen.contains("RELOAD_CONTROL")) {
        result.error.line = std::max(seen["RELOAD_COMMAND"], seen["RELOAD_CONTROL"]);
        result.error.reason = "RELOAD_COMMAND and RELOAD_CONTROL are both set; one reload is asked for";
        return result;
    }
    if (!check_catalog_keys(result, seen))
        return result;
    if (result.conf.etc.empty())
        result.conf.etc = directory_of(result.conf.zone_file);
    if (!seen.contains("NOTIFY_FROM") && !defaulted.contains("NOTIFY_FROM"))
        for (const std::string& server : result.conf.servers) {
            address_prefix prefix{};
            if (address_prefix_parse(server, &prefix) && prefix.bits == (prefix.address.family == 4 ? 32 : 128))
                result.conf.notify_from.push_back(prefix);
        }
    result.ok = true;
    return result;
}

conf_defaults_result conf_parse_defaults(const std::string& source, const std::string& text)
{
    conf_defaults_result result;
    result.defaults.source = source;
    result.error.source = source;
    result.error.outcome = conf_outcome::defaults;
    zone_conf checked;  // the values as a zone would take them, for their checks
    std::map<std::string, unsigned> lines;
    const bool read = read_settings(text, result.error, [&](const std::string& key, const std::string& value,
                                                              unsigned line) -> std::string {
        if (key == "ZONE" || key == "ZONE_FILE")
            return key + " is each zone's own and no default; set it in the zone's conf";
        if (key == "CATALOG" || is_catalog_key(key))
            return key + " is a catalog's own and no default; set it in the catalog's conf";
        if (std::string reason = take_value(key, value, checked); !reason.empty())
            return reason;
        lines[key] = line;
        result.defaults.settings.push_back({key, value, line});
        return {};
    });
    if (!read)
        return result;
    if (checked.refresh_min > checked.refresh_max) {
        result.error.line = lines.contains("REFRESH_MIN") ? lines["REFRESH_MIN"] : lines["REFRESH_MAX"];
        result.error.reason = "REFRESH_MIN is above REFRESH_MAX";
        return result;
    }
    if (lines.contains("RELOAD_COMMAND") && lines.contains("RELOAD_CONTROL")) {
        result.error.line = std::max(lines["RELOAD_COMMAND"], lines["RELOAD_CONTROL"]);
        result.error.reason = "RELOAD_COMMAND and RELOAD_CONTROL are both set; one reload is asked for";
        return result;
    }
    result.ok = true;
    return result;
}

namespace {

bool is_conf_name(const std::string& name)
{
    return name.size() > 5 && name.front() != '.' && name.compare(name.size() - 5, 5, ".conf") == 0;
}

// What the confs taken so far hold: the zones and the zone files. The
// views are of the confs' own strings, which stay put while the confs are
// settled.
struct conf_claims {
    std::map<std::string, std::string_view, std::less<>> zones;  // zone_key: the conf's source
    std::map<std::string_view, std::string_view> files;          // zone file: the conf's source
};

// Why `conf` cannot be taken beside those taken so far; empty when it can.
std::string clash_reason(const conf_claims& claims, const zone_conf& conf)
{
    if (auto it = claims.zones.find(zone_key(conf.zone)); it != claims.zones.end())
        return "the zone " + conf.zone + " is also named by " + std::string(it->second) + ", which keeps it";
    if (auto it = claims.files.find(conf.zone_file); it != claims.files.end())
        return "the zone file " + conf.zone_file + " is also named by " + std::string(it->second) + ", which keeps it";
    return {};
}

void claim(conf_claims& claims, const zone_conf& conf)
{
    claims.zones.emplace(zone_key(conf.zone), conf.source);
    claims.files.emplace(conf.zone_file, conf.source);
}

// The running zones' confs by their file: looked up once per conf read, so
// that a SIGHUP with many zones costs no more than the first reading.
using running_index = std::unordered_map<std::string, const zone_conf*>;

running_index index_running(const std::vector<const zone_conf*>& running)
{
    running_index index;
    index.reserve(running.size());
    for (const zone_conf* conf : running)
        index.emplace(conf->source, conf);
    return index;
}

const zone_conf* running_from(const running_index& running, const std::string& source)
{
    auto it = running.find(source);
    return it == running.end() ? nullptr : it->second;
}

// A refused conf of a running zone leaves the zone with the conf it had.
void keep_running_zones(conf_set& set, const running_index& running, conf_claims& claims,
                        std::vector<zone_conf>& kept)
{
    for (conf_error& error : set.refused) {
        const zone_conf* was = running_from(running, error.source);
        if (was == nullptr || error.outcome != conf_outcome::not_started || !clash_reason(claims, *was).empty())
            continue;
        error.outcome = conf_outcome::keeps_running;
        error.zone = was->zone;
        claim(claims, *was);
        kept.push_back(*was);
    }
}

// Of the confs that name one zone or one zone file, one is taken: first the
// running zones' own (the conf a zone runs with, naming it still), then the
// others by file name. A running zone's conf that is not taken leaves the
// zone with the conf it had.
// Moves set.zones[i] to place rank[i] (each rank once, those beyond the
// ranks' count last) without a second vector of confs: a reading of many
// zones holds them once.
void put_in_rank_order(std::vector<zone_conf>& confs, std::vector<size_t>& rank)
{
    for (size_t i = 0; i < confs.size(); ++i)
        while (rank[i] != i) {
            const size_t to = rank[i];
            std::swap(confs[i], confs[to]);
            std::swap(rank[i], rank[to]);
        }
}

void settle_clashes(conf_set& set, const std::vector<const zone_conf*>& running_confs)
{
    const running_index running = index_running(running_confs);
    conf_claims claims;
    // The running zones' confs kept (copies, placed first or where their
    // refused conf stood): few.
    std::vector<zone_conf> kept;
    std::vector<size_t> kept_rank;
    keep_running_zones(set, running, claims, kept);
    for (size_t i = 0; i < kept.size(); ++i)
        kept_rank.push_back(i);
    size_t next_rank = kept.size();
    std::vector<size_t> rank(set.zones.size(), SIZE_MAX);
    // Each conf with whether it is a running zone's own (first), then by file.
    std::vector<std::pair<bool, zone_conf*>> order;
    order.reserve(set.zones.size());
    for (zone_conf& conf : set.zones) {
        const zone_conf* was = running_from(running, conf.source);
        order.emplace_back(was == nullptr || zone_key(was->zone) != zone_key(conf.zone), &conf);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->source < b.second->source;
    });
    for (const auto& entry : order) {
        zone_conf* conf = entry.second;
        std::string reason = clash_reason(claims, *conf);
        if (reason.empty()) {
            claim(claims, *conf);
            rank[size_t(conf - set.zones.data())] = next_rank++;
            continue;
        }
        conf_error error{conf->source, 0, std::move(reason), conf->zone, conf_outcome::not_taken};
        const zone_conf* was = running_from(running, conf->source);
        if (was != nullptr && clash_reason(claims, *was).empty()) {
            error.outcome = conf_outcome::keeps_running;
            error.zone = was->zone;
            claim(claims, *was);
            kept.push_back(*was);
            kept_rank.push_back(next_rank++);
        }
        set.refused.push_back(std::move(error));
    }
    // The claims' views are not read again: the confs may move.
    const size_t taken = next_rank;
    for (size_t i = 0; i < kept.size(); ++i) {
        set.zones.push_back(std::move(kept[i]));
        rank.push_back(kept_rank[i]);
    }
    // The confs not taken go last, in any order, and are cut off.
    for (size_t& r : rank)
        if (r == SIZE_MAX)
            r = next_rank++;
    put_in_rank_order(set.zones, rank);
    set.zones.resize(taken);
}

// defaults.conf of `dir`, read under the rules of a conf; no source when
// there is none. False, with the refusal in `set`, when it is refused.
bool load_defaults(const std::string& dir, conf_set& set, conf_defaults* defaults)
{
    const std::string path = dir + "/" + DEFAULTS_CONF;
    const proc_file_info info = proc.file_info(path);
    if (!info.exists)
        return true;
    std::string text;
    if (const proc_file_check check = proc.read_owned_file(path, &text, CONF_LIMIT); check != proc_file_check::ok) {
        set.refused.push_back({path, 0, file_check_problem(check), "", conf_outcome::defaults});
        return false;
    }
    conf_defaults_result parsed = conf_parse_defaults(path, text);
    if (!parsed.ok) {
        set.refused.push_back(std::move(parsed.error));
        return false;
    }
    *defaults = std::move(parsed.defaults);
    return true;
}

}  // namespace

std::string file_check_problem(proc_file_check check)
{
    switch (check) {
    case proc_file_check::ok: return {};
    case proc_file_check::cannot_open: return std::string("cannot read it: ") + std::strerror(errno);
    case proc_file_check::not_regular: return "not a regular file";
    case proc_file_check::too_large: return "larger than 1 MiB, which no conf is";
    case proc_file_check::foreign_owner: return "owned by neither root nor the user zonepulld runs as";
    case proc_file_check::writable_by_others: return "writable by group or others";
    }
    return "not taken";
}

conf_set conf_load_directory(const std::string& dir, const std::vector<zone_conf>& running)
{
    std::vector<const zone_conf*> pointed;
    pointed.reserve(running.size());
    for (const zone_conf& conf : running)
        pointed.push_back(&conf);
    return conf_load_directory(dir, pointed);
}

conf_set conf_load_directory(const std::string& dir, const std::vector<const zone_conf*>& running)
{
    conf_set set;
    std::vector<std::string> names;
    // A conf's commands run as zonepulld: a directory in which another user
    // could put or replace a conf is refused whole, even under a sticky bit.
    if (const proc_file_check check = proc.directory_check(dir, false); check != proc_file_check::ok) {
        set.list_error = dir + ": " + file_check_problem(check);
        set.dir_refused = check != proc_file_check::cannot_open;
        return set;
    }
    if (!proc.list_directory(dir, &names)) {
        set.list_error = dir + ": " + std::strerror(errno);
        return set;
    }
    set.listed = true;
    std::sort(names.begin(), names.end());
    conf_defaults defaults;
    std::string defaults_refusal;  // why every zone conf is refused, when defaults.conf is
    if (!load_defaults(dir, set, &defaults))
        defaults_refusal = "its defaults are refused: " + conf_error_text(set.refused.back());
    set.zones.reserve(names.size());  // no copies of the confs as the vector grows
    for (const std::string& name : names) {
        if (!is_conf_name(name) || name == DEFAULTS_CONF)
            continue;
        const std::string path = dir + "/" + name;
        if (proc.file_info(path).is_directory)
            continue;
        std::string text;
        if (const proc_file_check check = proc.read_owned_file(path, &text, CONF_LIMIT); check != proc_file_check::ok) {
            set.refused.push_back({path, 0, file_check_problem(check), ""});
            continue;
        }
        if (!defaults_refusal.empty()) {
            const conf_result alone = conf_parse(path, text);  // for the zone it names
            set.refused.push_back({path, 0, defaults_refusal, alone.ok ? alone.conf.zone : alone.error.zone});
            continue;
        }
        conf_result parsed = conf_parse(path, text, defaults);
        if (parsed.ok)
            set.zones.push_back(std::move(parsed.conf));
        else
            set.refused.push_back(std::move(parsed.error));
    }
    settle_clashes(set, running);
    return set;
}

std::string conf_refusal_line(const conf_error& error)
{
    const std::string text = conf_error_text(error);
    switch (error.outcome) {
    case conf_outcome::not_started: return text + "; that zone is not started";
    case conf_outcome::keeps_running: return text + "; " + error.zone + " runs on with the conf it had";
    case conf_outcome::not_taken: return text + "; this conf is not taken";
    case conf_outcome::defaults: return text + "; no zone conf is taken with these defaults";
    }
    return text;
}

namespace {

// All 16 bytes are compared even for IPv4, so the tail past its four bytes must match too; the
// callers of address_prefix_parse start from a zeroed prefix.
bool conf_same_sources(const std::vector<address_prefix>& a, const std::vector<address_prefix>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const address_prefix& x, const address_prefix& y) {
        return x.bits == y.bits && x.address.family == y.address.family &&
               std::memcmp(x.address.bytes, y.address.bytes, 16) == 0;
    });
}

bool conf_same_consumers(const std::vector<proc_address>& a, const std::vector<proc_address>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const proc_address& x, const proc_address& y) {
        return x.family == y.family && x.port == y.port && std::memcmp(x.bytes, y.bytes, 16) == 0;
    });
}

// Null is an empty catalog_conf.
bool conf_same_catalog_keys(const catalog_conf* a, const catalog_conf* b)
{
    const catalog_conf none;
    return (a != nullptr ? *a : none) == (b != nullptr ? *b : none);
}

}  // namespace

bool conf_same(const zone_conf& a, const zone_conf& b)
{
    return a.source == b.source && a.zone == b.zone && a.zone_file == b.zone_file && a.servers == b.servers &&
           a.port == b.port && a.reload_command == b.reload_command &&
           a.reload_control_kind == b.reload_control_kind && a.reload_control == b.reload_control &&
           a.expire_command == b.expire_command && conf_same_consumers(a.consumers, b.consumers) &&
           a.zone_file_mode == b.zone_file_mode && a.refresh_min == b.refresh_min &&
           a.refresh_max == b.refresh_max && a.etc == b.etc && a.zonepull == b.zonepull &&
           a.settings == b.settings && conf_same_sources(a.notify_from, b.notify_from) &&
           a.catalog == b.catalog && conf_same_catalog_keys(a.catalog_keys.get(), b.catalog_keys.get());
}
