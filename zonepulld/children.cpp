// Starting children and reading their output.
#include "children.hpp"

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

bool child_start(child& c, child_kind kind, const std::string& zone, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, std::string* error)
{
    c = child{};
    c.kind = kind;
    c.zone = zone;
    const proc_child started = proc.spawn(argv, env);
    if (started.pid <= 0) {
        *error = argv.empty() ? "no program" : argv[0] + ": " + std::strerror(started.error);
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
    log_zone(c.zone, line);
    if (c.kind == child_kind::transfer && c.lines.size() < CHILD_KEPT_LINES)
        c.lines.push_back(std::move(line));
}

void close_output(child& c)
{
    if (!c.partial.empty())
        take_line(c, std::move(c.partial));
    c.partial.clear();
    proc.close(c.output_fd);
    c.output_fd = -1;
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
            if (flush)
                close_output(c);
            return;
        }
        if (n <= 0) {
            close_output(c);
            return;
        }
        c.partial.append(buf, size_t(n));
        size_t start = 0;
        for (size_t end; (end = c.partial.find('\n', start)) != std::string::npos; start = end + 1)
            take_line(c, c.partial.substr(start, end - start));
        c.partial.erase(0, start);
    }
}

int child_status(const child& c) { return c.exit.exited ? c.exit.status : -1; }
