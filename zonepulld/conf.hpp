// The zone confs: DIR/*.conf, one zone each, NAME=value a line as a systemd
// environment file holds them, checked strictly before a zone is started;
// DIR/defaults.conf, no zone, holds the keys every zone takes unless its own
// conf sets them.
#pragma once

#include "catalog/catalog_conf.hpp"
#include "control/control_client.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Bounds of the interval between two checks of a zone, in seconds, unless a
// conf sets REFRESH_MIN or REFRESH_MAX.
constexpr uint32_t DEFAULT_REFRESH_MIN = 60;
constexpr uint32_t DEFAULT_REFRESH_MAX = 86400;

// An address, or a prefix of addresses ("192.0.2.0/24", "2001:db8::/32").
struct address_prefix {
    proc_address address;
    uint8_t bits;  // of the address that must match: 32 or 128 for one address
};

// Reads "ADDRESS" or "ADDRESS/BITS"; false for anything else.
bool address_prefix_parse(const std::string& text, address_prefix* out);
bool address_prefix_matches(const address_prefix& prefix, const proc_address& address);

struct zone_conf {
    std::string source;       // the conf file's path
    std::string zone;         // without a final dot, as written
    std::string zone_file;    // absolute
    std::vector<std::string> servers;
    std::string port;         // empty: zonepull's default
    std::vector<std::string> reload_command;  // argv; empty: none
    // In place of a reload command: the name server asked over its control
    // socket (RELOAD_CONTROL=knot:PATH or nsd:PATH); empty path: none.
    proc_control_kind reload_control_kind = proc_control_kind::knot;
    std::string reload_control;  // the socket's absolute path
    std::vector<std::string> expire_command;
    // CONSUMER: the name servers asked for the zone's SOA after a check;
    // what they serve is what is live. Empty: live is what was last reloaded.
    std::vector<proc_address> consumers;
    int zone_file_mode = -1;  // -1: left as zonepull writes it
    uint32_t refresh_min = DEFAULT_REFRESH_MIN;
    uint32_t refresh_max = DEFAULT_REFRESH_MAX;
    std::string etc;          // zonepull's temporary-file directory
    std::string zonepull;     // empty: the daemon's --zonepull
    // Who may send the zone a NOTIFY: NOTIFY_FROM's addresses and prefixes,
    // or else the addresses among SERVERS (names are not looked up).
    std::vector<address_prefix> notify_from;
    std::vector<std::pair<std::string, std::string>> settings;  // ZONEPULL_*, in order
    // CATALOG=yes: the zone is a catalog (RFC 9432), read in the modern
    // profile, whose members are kept by `catalog_keys` (MEMBER_*, GROUP_*):
    // made for a catalog only (null: none, as an empty catalog_conf), as it
    // is large beside a zone's own keys; shared by the conf's copies and
    // not changed after conf_parse.
    bool catalog = false;
    std::shared_ptr<catalog_conf> catalog_keys;
};

// What becomes of a refused conf's zone, for the line that says so.
enum class conf_outcome : uint8_t {
    not_started,     // the zone is not started (nor kept, when it ran)
    keeps_running,   // the zone runs on with the conf it had before
    not_taken,       // another conf holds the zone or its file
    defaults,        // defaults.conf: the confs that take it are refused
};

// Why a conf was refused: the file, the line (0 for the whole file) and the reason.
struct conf_error {
    std::string source;
    unsigned line = 0;
    std::string reason;
    std::string zone;  // the conf's ZONE when it was read before the fault
    conf_outcome outcome = conf_outcome::not_started;
};

// The one line that says so: "FILE:LINE: REASON" (no line number for 0).
std::string conf_error_text(const conf_error& error);
// The same with what becomes of the zone: "...; that zone is not started".
std::string conf_refusal_line(const conf_error& error);

struct conf_result {
    bool ok = false;
    zone_conf conf;
    conf_error error;
};

// Reads the text of the conf file `source` and checks every key and value,
// and that the zone file's and ETC's directories exist (through proc).
conf_result conf_parse(const std::string& source, const std::string& text);

// The name of the defaults' file in the conf directory; no zone conf.
constexpr const char* DEFAULTS_CONF = "defaults.conf";

// One NAME=value line as written.
struct conf_setting {
    std::string key;
    std::string value;
    unsigned line = 0;
};

// defaults.conf read and checked: its settings in order; no source when the
// directory holds none.
struct conf_defaults {
    std::string source;
    std::vector<conf_setting> settings;
};
struct conf_defaults_result {
    bool ok = false;
    conf_defaults defaults;
    conf_error error;
};

// Checks every value of defaults.conf as a zone conf's; ZONE and ZONE_FILE,
// each zone's own, are refused there.
conf_defaults_result conf_parse_defaults(const std::string& source, const std::string& text);

// A zone conf with the defaults it does not set itself (RELOAD_COMMAND and
// RELOAD_CONTROL are one choice: a zone setting either takes neither
// default). A refusal for a default's value or bound names its file and line.
conf_result conf_parse(const std::string& source, const std::string& text, const conf_defaults& defaults);

// The confs of a directory: DIR/defaults.conf and every other DIR/*.conf
// read and checked. `listed` false when the directory cannot be read, or is
// refused (`dir_refused`) because a user other than root or zonepulld's own
// owns it or may write it; a conf is refused for the same of its own file,
// for being no regular file, or for being larger than 1 MiB, and every zone
// conf when defaults.conf is refused.
//
// Confs never hurt a running zone: `running` holds the confs the zones run
// with. A running zone whose conf is now refused keeps the conf it had (in
// `zones`, the refusal marked keeps_running). Of the confs that name one
// zone or one zone file, the running zone's conf is taken, else the first by
// file name; each other is refused with a line naming the one taken.
struct conf_set {
    bool listed = false;
    bool dir_refused = false;
    std::string list_error;  // "DIR: reason"
    std::vector<zone_conf> zones;
    std::vector<conf_error> refused;
};
// `running`: the confs the zones run with, pointed to rather than copied
// (a reading with many zones would otherwise hold them all twice).
conf_set conf_load_directory(const std::string& dir, const std::vector<const zone_conf*>& running);
conf_set conf_load_directory(const std::string& dir, const std::vector<zone_conf>& running = {});

// Why a file or directory is not taken, for its line (errno read for
// cannot_open); empty for ok.
std::string file_check_problem(proc_file_check check);

// Whether two confs ask for the same checks (a SIGHUP leaves such a zone be).
bool conf_same(const zone_conf& a, const zone_conf& b);

// The zone's name in lower case, for comparisons and the state file's name.
std::string zone_key(const std::string& zone);
