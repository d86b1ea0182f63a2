// `zonepulld status [--state-dir DIR] [--catalog NAME] [ZONE]`: the zones
// as the state files show them, one line each, the catalogs with their
// members' count, and the refused confs; with --catalog, that catalog, its
// members and the members it refused.
#pragma once

#include <string>

// Exit statuses of the status command.
constexpr int STATUS_ALL_WELL = 0;
constexpr int STATUS_ALARM = 1;        // a zone expired, or a conf refused
constexpr int STATUS_NOTHING = 2;      // no state to show (or no such zone)
constexpr int STATUS_UNREADABLE = 3;   // the state folder or a state file cannot be read

// Prints the lines on stdout, and on stderr one line for each state that
// cannot be read (a user other than root or the service's is most often
// kept out of the folder): never taken for a folder without zones.
int status_command(const std::string& state_dir, const std::string& zone, const std::string& catalog = "");
