// What a zonepull run's status and its result line mean, in words.
#pragma once

#include "run/result.hpp"

#include <string>

struct outcome {
    std::string reason;  // a short label for counters ("refused"); empty for a success
    std::string words;   // what happened, for the log and the status
};

// A status 2 without a result line that came sooner than this was a
// connection refused at once: no time-out ran out.
constexpr double REFUSED_AT_ONCE_SECONDS = 1.0;

// The outcome of a zonepull run that exited with `status` (or was killed,
// `status` -1) after handing `result_line` on its result pipe, `seconds`
// after it started. The line's reason is the reason; a run without a line of
// that status (another program in ZONEPULL=, one that ended before it) is
// told by its status and, for a status 2, how long it took.
outcome outcome_of_transfer(int status, const std::string& result_line, double seconds);
