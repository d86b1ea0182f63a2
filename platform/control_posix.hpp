// The POSIX implementation of proc_services::control_reload.
#pragma once

#include "platform/process.hpp"

#include <string>

// Pass `zone` without a final dot, since the Knot path appends one; failures write `*error`
// unchecked.
bool posix_control_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone,
                          int timeout_ms, std::string* error);
