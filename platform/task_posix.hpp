// The POSIX implementation of proc_services::start_task.
#pragma once

#include "platform/process.hpp"

#include <string>
#include <vector>

proc_child posix_start_task(proc_task task, const std::vector<std::string>& args, int timeout_ms);
