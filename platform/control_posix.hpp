// The POSIX implementation of proc_services::start_control_reload, and the
// request itself, which the child it starts makes.
#pragma once

#include "platform/process.hpp"

#include <string>

// Asks in this process: NSD's exchange bounded by `timeout_ms` in all,
// Knot's by `timeout_ms` for each receive (libknot's time-out), so a server
// that trickles its answer holds it longer; the child below bounds both.
bool posix_control_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone,
                          int timeout_ms, std::string* error);

proc_child posix_start_control_reload(proc_control_kind kind, const std::string& socket_path,
                                      const std::string& zone, int timeout_ms);
