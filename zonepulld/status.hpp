// `zonepulld status [--state-dir DIR] [ZONE]`: the zones as the state files
// show them, one line each, and the refused confs.
#pragma once

#include <string>

// Prints the lines on stdout. 0 when every zone shown is ok, refreshing or
// retrying; 1 when one is expired or a conf is refused; 2 when there is no
// state to show (or no such zone).
int status_command(const std::string& state_dir, const std::string& zone);
