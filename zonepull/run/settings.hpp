// The ZONEPULL_* switches of the environment, read once per run.
//
// The transfer's switches are read by one call of read_settings, at the
// start of getzone, and the value it gives is passed down to whoever needs
// it; the key file's switch is read by the entry alone (read_key_setting).
// Nothing else reads the environment for them. A value that is not one of
// the switch's words writes one line on stderr and the switch keeps its
// default: a setting is never ignored in silence.
#pragma once

#include <cstdint>
#include <span>

// Which master-file text a transfer is written as.
enum class record_profile {
    seed,    // the daemon's format: its own record types, the others passed over
    modern,  // every record, in the presentation form today's parsers read
};

// Seconds one framed message may take to arrive when ZONEPULL_TIMEOUT is
// unset, and the most it may be set to.
constexpr unsigned DEFAULT_READ_TIMEOUT = 120;
constexpr unsigned MAX_READ_TIMEOUT = 1000000;
// The most ZONEPULL_MAX_SECONDS may be set to (0 is no bound).
constexpr unsigned MAX_TRANSFER_SECONDS = 1000000;

// Whether a received zone's ZONEMD digest is checked (ZONEPULL_ZONEMD): not
// at all, when the zone has a usable one, or always (a zone without one fails).
enum class zonemd_mode { off, check, require };

// The switches of one transfer.
struct zonepull_settings {
    record_profile profile = record_profile::seed;  // ZONEPULL_PROFILE
    bool axfr_multi = false;  // ZONEPULL_AXFR_MULTI: many records per transfer message
    // ZONEPULL_TIMEOUT: seconds per framed message, connecting included; 0 is no limit
    unsigned read_timeout = DEFAULT_READ_TIMEOUT;
    // ZONEPULL_MAX_BYTES: the most bytes the zone file may take; 0 is no bound
    uint64_t max_bytes = 0;
    // ZONEPULL_MAX_SECONDS: the most seconds one server's transfer may take,
    // from its first AXFR query on, restarts included; 0 is no bound
    unsigned max_seconds = 0;
    zonemd_mode zonemd = zonemd_mode::off;  // ZONEPULL_ZONEMD
    const char* trust_anchor = nullptr;  // ZONEPULL_TRUST_ANCHOR: DS/DNSKEY file; null for none
    bool dnssec_full = false;            // ZONEPULL_DNSSEC=full: every RRSIG checked
    int64_t dnssec_time = -1;            // ZONEPULL_DNSSEC_TIME, seconds since 1970; -1: now
    // ZONEPULL_IXFR: ask for the difference from the file held (RFC 1995);
    // on by default in the modern profile, off in the default one
    bool ixfr = false;
};

// Reads the transfer's switches from the environment (os.getenv), writing
// one stderr line for each value that is not known, in the order
// ZONEPULL_PROFILE, ZONEPULL_AXFR_MULTI, ZONEPULL_TIMEOUT, ZONEPULL_MAX_BYTES,
// ZONEPULL_MAX_SECONDS, ZONEPULL_ZONEMD, ZONEPULL_DNSSEC, ZONEPULL_DNSSEC_TIME,
// ZONEPULL_IXFR.
zonepull_settings read_settings();

// ZONEPULL_TSIG_KEY: the key file's path, null when unset or empty. The
// entry reads it once, before the temporary file is made, since a bad key
// file ends the run before anything is created.
const char* read_key_setting();

// One word a switch takes, and what it stands for. Words match in any case.
struct setting_word {
    const char* text;
    int value;
};

// The value of switch `name` among `words`. Unset or empty: `fallback`.
// Any other text writes
//   zonepull: NAME: unknown value "TEXT"; FALLBACK_MEANING
// on stderr and gives `fallback`.
int setting_choice(const char* name, std::span<const setting_word> words, int fallback,
                   const char* fallback_meaning);

// A yes/no switch: 1, yes, true, on / 0, no, false, off, in any case. Unset
// or empty: `fallback`; anything else: the stderr line, then `fallback`.
bool setting_switch(const char* name, bool fallback);

// A number of seconds, decimal digits only, from 0 to `most`. Unset or empty:
// `fallback`; anything else: the stderr line, then `fallback`.
unsigned setting_seconds(const char* name, unsigned fallback, unsigned most);

// A number of bytes: decimal digits, optionally followed by one of B, K, M or
// G (in any case) for units of 1, 1024, 1024^2 or 1024^3; 0 is no bound. Unset or
// empty: 0; anything else, or more than 2^62: the stderr line, then 0.
uint64_t setting_bytes(const char* name);

// A UTC time written YYYYMMDDHHmmSS, as seconds since 1970. Unset or empty:
// -1; anything else: the stderr line, then -1.
int64_t setting_utc_time(const char* name);
