// The programs zonepulld starts: zonepull for a transfer, a zone's reload
// and expire commands, and the child that asks for a reload over a control
// socket. Each child's output is read line by line and logged with the
// zone's name; the control child's reason is kept for the check's line, and
// zonepull's result line comes on a pipe of its own.
#pragma once

#include "control/control_client.hpp"
#include "platform/process.hpp"

#include <cstddef>
#include <string>
#include <vector>

// member_add and member_remove: a catalog's MEMBER_ADD_COMMAND and
// MEMBER_REMOVE_COMMAND for one of its members.
enum class child_kind { transfer, reload, expire, control, member_add, member_remove };

// "the reload command", "the member add command", ... for its lines.
const char* child_command_name(child_kind kind);

struct child {
    int pid = -1;
    int output_fd = -1;
    int result_fd = -1;               // a transfer's result pipe, until its output ends
    child_kind kind = child_kind::transfer;
    std::string zone;
    std::string control_socket;       // a control request's socket
    std::string partial;              // an unfinished last line
    std::vector<std::string> lines;   // kept for a control request's reason
    std::string result;               // what came on the result pipe
    bool ended = false;
    proc_exit exit{};
    int64_t started_ms = 0;           // monotonic
};

// Lines kept of a control request's answer, for its reason.
constexpr size_t CHILD_KEPT_LINES = 64;

// The most of a result line taken; zonepull's is some hundred bytes.
constexpr size_t CHILD_RESULT_MAX = 4096;

// Logs "zonepulld: ZONE: TEXT" on stderr, every byte that is not printable
// as \xHH (platform/printable.hpp).
void log_zone(const std::string& zone, const std::string& text);
// Logs "zonepulld: TEXT", escaped alike.
void log_daemon(const std::string& text);

// Starts `argv` for `zone`; false (with the reason in `error`) when it cannot.
// A transfer's zonepull is given a result pipe, named in its environment.
bool child_start(child& c, child_kind kind, const std::string& zone, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string* error);

// Starts the reload of `zone` over its control socket; false (with the
// reason in `error`) when the child cannot be started.
bool child_start_control(child& c, const std::string& zone, proc_control_kind kind, const std::string& socket_path,
                         int timeout_ms, std::string* error);

// Reads what the child wrote, logging each whole line; at the end of its
// output (or with `flush` once it has ended) the unfinished line too, the
// pipe is closed, and the result pipe is read and closed.
void child_read_output(child& c, bool flush);

// The status for check_after_*: its exit status, or -1 when a signal ended it.
int child_status(const child& c);
