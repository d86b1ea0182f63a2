// Asking a name server over its control socket to load a zone again: the
// same request its own control tool sends, without starting that tool
// (whose start-up costs several milliseconds, most of a reload's delay).
// The request runs in a child of its own (proc.start_task), so that a
// server that never answers, or answers a byte at a time, holds only that
// child, which one timer ends.
#include "control/control_client.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libknot/control/control.h>
#include <libknot/errcode.h>
}

namespace {

// A libknot result as text. Its own table would link its database and
// DNSSEC code in; the failures of a control exchange are system errors,
// a time-out or a connection closed early.
std::string knot_result_text(int ret)
{
    if (ret < 0 && ret > KNOT_ERRNO_ERROR)
        return std::strerror(-ret);
    if (ret == KNOT_ETIMEOUT)
        return std::strerror(ETIMEDOUT);
    if (ret == KNOT_ECONN)
        return "the connection ended";
    return "control error " + std::to_string(ret);
}

// Knot's control protocol, through libknot: one zone-reload request in a
// block, then its answer block, which holds an error text when the server
// refused.
bool knot_reload(const std::string& socket_path, const std::string& zone, int timeout_ms, std::string* error)
{
    knot_ctl_t* ctl = knot_ctl_alloc();
    if (ctl == nullptr) {
        *error = "out of memory";
        return false;
    }
    knot_ctl_set_timeout(ctl, timeout_ms);
    const std::string zone_name = zone == "." ? zone : zone + ".";  // the root is "." already
    int ret = knot_ctl_connect(ctl, socket_path.c_str());
    if (ret == KNOT_EOK) {
        knot_ctl_data_t request{};
        request[KNOT_CTL_IDX_CMD] = "zone-reload";
        request[KNOT_CTL_IDX_ZONE] = zone_name.c_str();
        ret = knot_ctl_send(ctl, KNOT_CTL_TYPE_DATA, &request);
        if (ret == KNOT_EOK)
            ret = knot_ctl_send(ctl, KNOT_CTL_TYPE_BLOCK, nullptr);
    }
    std::string refused;
    while (ret == KNOT_EOK) {
        knot_ctl_type_t type = KNOT_CTL_TYPE_END;
        knot_ctl_data_t answer{};
        ret = knot_ctl_receive(ctl, &type, &answer);
        if (ret != KNOT_EOK || type == KNOT_CTL_TYPE_BLOCK || type == KNOT_CTL_TYPE_END)
            break;
        if (answer[KNOT_CTL_IDX_ERROR] != nullptr && refused.empty())
            refused = answer[KNOT_CTL_IDX_ERROR];
    }
    if (ret == KNOT_EOK)
        (void)knot_ctl_send(ctl, KNOT_CTL_TYPE_END, nullptr);
    knot_ctl_close(ctl);
    knot_ctl_free(ctl);
    if (ret != KNOT_EOK) {
        *error = knot_result_text(ret);
        return false;
    }
    if (!refused.empty()) {
        *error = refused;
        return false;
    }
    return true;
}

// Waits until `fd` can be read (or, `for_writing`, written) or the deadline
// has passed; a wait the time-out or a signal ended is taken again until
// then.
bool wait_for(int fd, bool for_writing, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - proc.monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        proc_watch watch{fd, false, for_writing};
        const int ready = proc.wait(&watch, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0)
            return false;
    }
}

// Closes the descriptor on every way out.
struct socket_holder {
    int fd;
    ~socket_holder()
    {
        if (fd >= 0)
            proc.close(fd);
    }
};

// NSD's control protocol on a local socket (where it uses no TLS): the
// version word and the command on one line; the answer is "ok" or an error
// line, and the server closes the connection after it.
bool nsd_reload(const std::string& socket_path, const std::string& zone, int timeout_ms, std::string* error)
{
    const int64_t deadline_ms = proc.monotonic_ms() + timeout_ms;
    const socket_holder sock{proc.connect_local(socket_path)};
    if (sock.fd < 0) {
        *error = errno == ENAMETOOLONG ? std::string("the socket path is too long") : std::strerror(errno);
        return false;
    }
    const std::string request = "NSDCT1 reload " + zone + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_for(sock.fd, true, deadline_ms)) {
            *error = std::strerror(errno);
            return false;
        }
        const long n = proc.write(sock.fd, reinterpret_cast<const uint8_t*>(request.data()) + sent,
                                  request.size() - sent);
        if (n == -1) {
            *error = std::strerror(errno);
            return false;
        }
        if (n > 0)
            sent += size_t(n);
    }
    // The answer is a line or two; more than that is not waited for.
    std::string answer;
    char buf[512];
    while (answer.size() < 4096) {
        if (!wait_for(sock.fd, false, deadline_ms)) {
            *error = std::strerror(errno);
            return false;
        }
        const long n = proc.read(sock.fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n == PROC_READ_AGAIN)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return false;
        }
        answer.append(buf, size_t(n));
    }
    const std::string first_line = answer.substr(0, answer.find('\n'));
    if (first_line == "ok")
        return true;
    *error = first_line.empty() ? std::string("no answer") : first_line;
    return false;
}

// The child's task: its arguments are the kind, the socket and the zone,
// as control_start_reload gives them.
bool reload_task(const std::vector<std::string>& args, int timeout_ms, std::string* reason)
{
    if (args.size() != 3) {
        *reason = "a control request needs its kind, socket and zone";
        return false;
    }
    const proc_control_kind kind = args[0] == "knot" ? proc_control_kind::knot : proc_control_kind::nsd;
    return control_reload(kind, args[1], args[2], timeout_ms, reason);
}

}  // namespace

bool control_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone, int timeout_ms,
                    std::string* error)
{
    return kind == proc_control_kind::knot ? knot_reload(socket_path, zone, timeout_ms, error)
                                           : nsd_reload(socket_path, zone, timeout_ms, error);
}

proc_child control_start_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone,
                                int timeout_ms)
{
    return proc.start_task(reload_task, {kind == proc_control_kind::knot ? "knot" : "nsd", socket_path, zone},
                           timeout_ms);
}
