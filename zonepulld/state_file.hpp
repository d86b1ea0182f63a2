// The state files: STATE_DIR/zonepulld/ZONE.state, one per zone, NAME=value
// lines, each written in one rename; and STATE_DIR/zonepulld/refused, the
// confs not started, a line each.
#pragma once

#include "zone_record.hpp"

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
// Every record in the directory, sorted by zone. With `problems`, a line
// "PATH: reason" for the folder or a state file that could not be read
// (a missing folder is none).
std::vector<zone_record> state_read_all(const std::string& state_dir, std::vector<std::string>* problems = nullptr);
bool state_remove(const std::string& state_dir, const std::string& zone);

bool state_write_refused(const std::string& state_dir, const std::vector<std::string>& lines);
std::vector<std::string> state_read_refused(const std::string& state_dir);
