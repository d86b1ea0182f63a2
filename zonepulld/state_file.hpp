// The state files: STATE_DIR/zonepulld/ZONE.state, one per zone, NAME=value
// lines, each written in one rename; STATE_DIR/zonepulld/clocks, every
// zone's clocks (its last check and its result's words, last success and
// next check) in one file, a line each, newer than those of ZONE.state
// when a check changed nothing else; and STATE_DIR/zonepulld/refused, the confs not started, a line each.
#pragma once

#include "zone_record.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// STATE_DIR/zonepulld, made when missing; false with errno set.
bool state_prepare(const std::string& state_dir);
// STATE_DIR/zonepulld, which holds the files.
std::string state_folder_path(const std::string& state_dir);
// Why STATE_DIR or STATE_DIR/zonepulld may not be used (a user other than
// root or zonepulld's own owns it, or it may be written by others), as
// "DIR: reason"; empty when both may.
std::string state_refusal(const std::string& state_dir);
std::string state_path(const std::string& state_dir, const std::string& zone);

std::string state_format(const zone_record& record);
// Reads what state_format wrote; keys it does not know are passed over.
// False when the text names no zone.
bool state_parse(const std::string& text, zone_record* record);

// Writes the record's file; `durable` syncs it to the disk first (a check's
// end), a check's start need not.
bool state_write(const std::string& state_dir, const zone_record& record, bool durable);
// The record of `zone`; false when there is none.
bool state_read(const std::string& state_dir, const std::string& zone, zone_record* record);
// Every record in the directory, with the clocks file's newer clocks,
// sorted by zone. With `problems`, a line
// "PATH: reason" for the folder or a state file that could not be read
// (a missing folder is none).
std::vector<zone_record> state_read_all(const std::string& state_dir, std::vector<std::string>* problems = nullptr);
bool state_remove(const std::string& state_dir, const std::string& zone);

// What a zone's file holds besides its clocks and the last result's words
// (and whether a check was under way), as a digest: the file need not be written again while it is
// the same.
uint64_t state_digest(const zone_record& record);
// What a crash must not lose, as a digest: the copy and its serial, the
// serial live, the timers, the last check's success and reason, the
// expiry. A file whose digest this changes is synced to the disk.
uint64_t state_lasting_digest(const zone_record& record);

// The clocks of one zone as the clocks file holds them.
struct zone_clocks {
    int64_t last_check_ms = 0;
    std::string last_result;
    int64_t last_success_ms = 0;
    int64_t next_check_ms = 0;
};

// Every record's clocks in the one file, renamed into place (not synced: a
// crash that loses it only brings an expiry and the checks sooner).
bool state_write_clocks(const std::string& state_dir, const std::vector<const zone_record*>& records);
// The clocks file by zone_key; empty when there is none. Only whole lines
// are taken, so a file cut short gives no zone another's clocks.
std::map<std::string, zone_clocks> state_read_clocks(const std::string& state_dir);
// Takes `clocks` into `record` when they are newer than its own (a later
// check); the last success is never taken back to an earlier time.
void state_take_clocks(zone_record& record, const zone_clocks& clocks);

bool state_write_refused(const std::string& state_dir, const std::vector<std::string>& lines);
std::vector<std::string> state_read_refused(const std::string& state_dir);
