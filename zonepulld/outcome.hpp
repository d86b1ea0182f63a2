// What a zonepull run's status and its lines mean, in words.
#pragma once

#include <string>
#include <vector>

// zonepull's exit statuses.
constexpr int ZONEPULL_UP_TO_DATE = 0;
constexpr int ZONEPULL_NEW_FILE = 1;
constexpr int ZONEPULL_LAST_SERVER_FAILED = 2;
constexpr int ZONEPULL_FAILED = 3;

struct outcome {
    std::string reason;  // a short label for counters ("refused"); empty for a success
    std::string words;   // what happened, for the log and the status
};

// A status 2 without a telling line that came sooner than this was a
// connection refused at once: no time-out ran out.
constexpr double REFUSED_AT_ONCE_SECONDS = 1.0;

// The outcome of a zonepull run that exited with `status` (or was killed,
// `status` -1) after writing `lines`, `seconds` after it started; the most
// telling line decides the reason.
outcome outcome_of_transfer(int status, const std::vector<std::string>& lines, double seconds);

// Every reason label a failure can have, for the metrics.
const std::vector<std::string>& outcome_reasons();
