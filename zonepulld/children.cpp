// Starting children and reading their output.
#include "children.hpp"

#include "control/control_client.hpp"
#include "run/result.hpp"
#include "platform/printable.hpp"

#include <cstdio>
#include <cstring>

// Lines may carry text of others (a conf's line, a child's output, a name
// server's answer, a state file): written printable, one line each.
void log_zone(const std::string& zone, const std::string& text)
{
    std::fprintf(stderr, "zonepulld: %s: %s\n", printable(zone).c_str(), printable(text).c_str());
}

void log_daemon(const std::string& text) { std::fprintf(stderr, "zonepulld: %s\n", printable(text).c_str()); }

const char* child_command_name(child_kind kind)
{
    switch (kind) {
    case child_kind::reload: return "the reload command";
    case child_kind::expire: return "the expire command";
    case child_kind::member_add: return "the member add command";
    case child_kind::member_remove: return "the member remove command";
    case child_kind::transfer: return "zonepull";
    case child_kind::control: return "the control request";
    }
    return "?";
}

bool child_start(child& c, child_kind kind, const std::string& zone, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string* error)
{
    c = child{};
    c.kind = kind;
    c.zone = zone;
    const bool transfer = kind == child_kind::transfer;
    std::vector<std::string> child_env = env;
    if (transfer)
        child_env.push_back(std::string(RESULT_FD_VARIABLE) + "=" + std::to_string(RESULT_FD_IN_CHILD));
    const proc_child started = proc.spawn(argv, child_env, transfer ? RESULT_FD_IN_CHILD : -1);
    if (started.pid <= 0) {
        *error = argv.empty() ? "no program" : argv[0] + ": " + std::strerror(started.error);
        return false;
    }
    c.pid = started.pid;
    c.output_fd = started.output_fd;
    c.result_fd = started.result_fd;
    c.started_ms = proc.monotonic_ms();
    return true;
}

bool child_start_control(child& c, const std::string& zone, proc_control_kind kind, const std::string& socket_path,
                         int timeout_ms, std::string* error)
{
    c = child{};
    c.kind = child_kind::control;
    c.zone = zone;
    c.control_socket = socket_path;
    const proc_child started = control_start_reload(kind, socket_path, zone, timeout_ms);
    if (started.pid <= 0) {
        *error = std::strerror(started.error);
        return false;
    }
    c.pid = started.pid;
    c.output_fd = started.output_fd;
    c.started_ms = proc.monotonic_ms();
    return true;
}

namespace {

void take_line(child& c, std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;
    // The control child's reason comes in the check's line, escaped there.
    // zonepull's lines name themselves; a command's are said to be its own,
    // so that its "OK" or "error: ..." is not read as the zone's news.
    if (c.kind == child_kind::transfer)
        log_zone(c.zone, line);
    else if (c.kind != child_kind::control)
        log_zone(c.zone, std::string(child_command_name(c.kind)) + " said: " + line);
    if (c.kind == child_kind::control && c.lines.size() < CHILD_KEPT_LINES)
        c.lines.push_back(std::move(line));
}

// The child wrote its result line before it exited, and its output ended
// when it did: the line is in the pipe now, whole.
void read_result(child& c)
{
    if (c.result_fd < 0)
        return;
    char buf[1024];
    for (long n; c.result.size() <= CHILD_RESULT_MAX && (n = proc.read(c.result_fd, buf, sizeof buf)) > 0;)
        c.result.append(buf, size_t(n));
    if (c.result.size() > CHILD_RESULT_MAX)
        c.result.clear();
    proc.close(c.result_fd);
    c.result_fd = -1;
}

void close_output(child& c)
{
    if (!c.partial.empty())
        take_line(c, std::move(c.partial));
    c.partial.clear();
    proc.close(c.output_fd);
    c.output_fd = -1;
    read_result(c);
}

}  // namespace

void child_read_output(child& c, bool flush)
{
    if (c.output_fd < 0)
        return;
    char buf[4096];
    for (;;) {
        const long n = proc.read(c.output_fd, buf, sizeof buf);
        if (n == PROC_READ_AGAIN) {
            // A program the child started can hold the pipe open; with flush the reading ends here
            // instead of waiting for end of file.
            if (flush)
                close_output(c);
            return;
        }
        if (n <= 0) {
            close_output(c);
            return;
        }
        // A line may be split over two reads: "ab" and then "c\nd" logs "abc" and keeps "d".
        c.partial.append(buf, size_t(n));
        size_t start = 0;
        for (size_t end; (end = c.partial.find('\n', start)) != std::string::npos; start = end + 1)
            take_line(c, c.partial.substr(start, end - start));
        c.partial.erase(0, start);
    }
}

int child_status(const child& c) { return c.exit.exited ? c.exit.status : -1; }
