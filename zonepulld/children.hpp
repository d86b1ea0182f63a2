// The programs zonepulld starts: zonepull for a transfer, a zone's reload
// and expire commands. Each child's output is read line by line and logged
// with the zone's name.
#pragma once

#include "platform/process.hpp"

#include <cstddef>
#include <string>
#include <vector>

enum class child_kind { transfer, reload, expire };

struct child {
    int pid = -1;
    int output_fd = -1;
    child_kind kind = child_kind::transfer;
    std::string zone;
    std::string partial;              // an unfinished last line
    std::vector<std::string> lines;   // kept for a transfer's reason
    bool ended = false;
    proc_exit exit{};
    int64_t started_ms = 0;           // monotonic
};

// Lines kept of one transfer; zonepull writes a few, with -d many more.
constexpr size_t CHILD_KEPT_LINES = 64;

// Logs "zonepulld: ZONE: TEXT" on stderr, every byte that is not printable
// as \xHH (platform/printable.hpp).
void log_zone(const std::string& zone, const std::string& text);
// Logs "zonepulld: TEXT", escaped alike.
void log_daemon(const std::string& text);

// Starts `argv` for `zone`; false (with the reason in `error`) when it cannot.
bool child_start(child& c, child_kind kind, const std::string& zone, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string* error);

// Reads what the child wrote, logging each whole line; at the end of its
// output (or with `flush` once it has ended) the unfinished line too and the
// pipe is closed.
void child_read_output(child& c, bool flush);

// The status for check_after_*: its exit status, or -1 when a signal ended it.
int child_status(const child& c);
