// The one check of a zone's name as a conf or a catalog gives it.
#pragma once

#include <string_view>

// A zone name as zonepull takes it: labels of 1 to 63 letters, digits, "-",
// "_" or "*", dots between, at most 253 bytes, no final dot; or "." alone,
// the root.
bool is_zone_name(std::string_view name);
