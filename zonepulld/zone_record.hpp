// What zonepulld knows of one zone, kept in its state file across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// How the zone stands, as `zonepulld status` says it.
enum class zone_phase { ok, refreshing, retrying, expired, refused };

const char* zone_phase_name(zone_phase phase);

struct zone_record {
    std::string zone;
    bool running = false;           // a check was under way when written
    bool has_copy = false;          // a zone file with the zone's SOA is held
    uint32_t disk_serial = 0;
    bool live_known = false;        // a reload (or a copy without one) made a serial live
    uint32_t live_serial = 0;
    uint32_t refresh = 0, retry = 0, expire = 0;  // the held copy's SOA timers
    int64_t last_check_ms = 0;      // when the last check ended (0: never)
    int64_t last_success_ms = 0;    // when zonepull last answered 0 or 1
    int64_t next_check_ms = 0;
    bool last_ok = false;           // the last check ended with the zone served right
    std::string last_result;        // in words
    std::string last_reason;        // the failure's label ("" after a success)
    bool expired = false;
    // Since when the copy on disk has failed to become live, checks in a
    // row (a failed reload, a consumer that does not serve it); 0: live.
    int64_t not_live_since_ms = 0;
    double last_transfer_seconds = 0;
    int64_t last_transfer_bytes = 0;
    // The kind of the last transfer that wrote a new file ("IXFR", "AXFR";
    // empty: none known), and per kind ("ixfr", "axfr") the transfers that
    // wrote one and the bytes their messages took as received.
    std::string last_transfer_kind;
    std::map<std::string, uint64_t> transfers;
    std::map<std::string, uint64_t> received_bytes;
    std::map<std::string, uint64_t> failures;  // by reason label
    // The last NOTIFY that was answered for the zone (0: none yet).
    int64_t last_notify_ms = 0;
    std::string last_notify_source;
    bool last_notify_has_serial = false;
    uint32_t last_notify_serial = 0;
    // A catalog's member: the catalog and the member's group there (empty:
    // a conf's own zone, or no group).
    std::string catalog;
    std::string group;
};

// The phase `record` shows (refused zones have no record of their own).
zone_phase zone_record_phase(const zone_record& record);
