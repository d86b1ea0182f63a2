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

// The outcome of a zonepull run that exited with `status` (or was killed,
// `status` -1) after writing `lines`; the most telling line decides the reason.
outcome outcome_of_transfer(int status, const std::vector<std::string>& lines);

// Every reason label a failure can have, for the metrics.
const std::vector<std::string>& outcome_reasons();
