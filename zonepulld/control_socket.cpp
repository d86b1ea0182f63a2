// The control socket, the daemon's side and the command's.
#include "control_socket.hpp"

#include "children.hpp"
#include "platform/printable.hpp"
#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Connections taken from the backlog in one pass.
constexpr size_t CONTROL_ACCEPTS_PER_PASS = 4;

// Closes the descriptor but leaves the client in its list: the caller must drop it at once, since
// the number may soon belong to another connection.
void answer_and_close(const control_client& c, const std::string& answer)
{
    // An answer is a few lines, far less than a socket's buffer: what does
    // not go at once is not waited for.
    proc.write(c.fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    proc.close(c.fd);
}

void accept_clients(control_socket& cs, int64_t now_ms)
{
    const uint32_t self = proc.effective_uid();
    // Refused clients use up the pass's count as well, so a run of them cannot hold the loop.
    for (size_t n = 0; n < CONTROL_ACCEPTS_PER_PASS && cs.clients.size() < CONTROL_CLIENTS_MAX; ++n) {
        uint32_t uid = 0;
        const int fd = proc.accept_local(cs.fd, &uid);
        if (fd < 0)
            return;
        if (uid != 0 && uid != self) {
            log_daemon("control socket: refused a client of uid " + std::to_string(uid) + " (only root and uid " +
                       std::to_string(self) + " may use it)");
            answer_and_close({fd, {}, now_ms}, "error uid " + std::to_string(uid) + " may not use this socket\n");
            continue;
        }
        // The time allowed counts from here and no read renews it: a client sending byte by byte
        // has the same 2000 ms for its whole line.
        cs.clients.push_back({fd, {}, now_ms});
    }
}

// Reads once from `c`: true when it is done with (answered or closed).
bool read_client(control_client& c, const control_handler& handle)
{
    char buf[CONTROL_REQUEST_MAX];
    // Reads only into the room left: with 500 bytes held, at most 12. The room is never 0, because
    // a client that reaches 512 bytes is closed below, so a result of 0 means the peer has ended.
    const long n = proc.read(c.fd, buf, CONTROL_REQUEST_MAX - c.in.size());
    // Told apart from an ending or a failure before the next test, so that a client with nothing
    // to read yet stays.
    if (n == PROC_READ_AGAIN)
        return false;
    if (n <= 0) {
        proc.close(c.fd);
        return true;
    }
    c.in.append(buf, size_t(n));
    // Searched in all that has come so far, so a line may arrive in pieces. Bytes after the first
    // newline are dropped with the connection.
    const size_t end = c.in.find('\n');
    if (end != std::string::npos) {
        answer_and_close(c, handle(c.in.substr(0, end)));
        return true;
    }
    // Comes after the search for a newline: 511 bytes and a newline still pass, 512 bytes without
    // one do not.
    if (c.in.size() >= CONTROL_REQUEST_MAX) {
        answer_and_close(c, "error the request is longer than " + std::to_string(CONTROL_REQUEST_MAX) + " bytes\n");
        return true;
    }
    return false;
}

}  // namespace

control_socket::~control_socket()
{
    for (const control_client& c : clients)
        proc.close(c.fd);
    // The file is removed only by an object that opened it: after a failed open, the path may be
    // the socket of another running daemon.
    if (fd >= 0) {
        proc.close(fd);
        proc.remove_file(path);
    }
}

std::string control_socket_path(const std::string& state_dir) { return state_folder_path(state_dir) + "/control.sock"; }

bool control_socket_open(control_socket& cs, const std::string& path, std::string* error)
{
    // On failure the descriptor stays negative, which turns the watches and the serving into
    // no-ops, so the caller may go on without a control socket.
    cs.fd = proc.listen_local(path);
    if (cs.fd < 0) {
        *error = errno == EADDRINUSE ? "another zonepulld answers on it" : std::strerror(errno);
        return false;
    }
    cs.path = path;
    return true;
}

void control_socket_watches(const control_socket& cs, std::vector<proc_watch>& watches)
{
    if (cs.fd < 0)
        return;
    // Watched while full, the socket would wake the loop again and again for a connection that
    // accept_clients does not take.
    if (cs.clients.size() < CONTROL_CLIENTS_MAX)
        watches.push_back({cs.fd, false});
    for (const control_client& c : cs.clients)
        watches.push_back({c.fd, false});
}

void control_socket_serve(control_socket& cs, const std::vector<int>& ready, int64_t now_ms,
                          const control_handler& handle)
{
    if (cs.fd < 0)
        return;
    const auto is_ready = [&](int fd) { return std::find(ready.begin(), ready.end(), fd) != ready.end(); };
    // The test itself reads, answers and closes. It returns true only once the descriptor is
    // closed, so no open one is lost and no closed one is kept.
    std::erase_if(cs.clients, [&](control_client& c) {
        // Reading comes before the test of age, so a request that arrives just at its deadline is
        // still answered.
        if (is_ready(c.fd) && read_client(c, handle))
            return true;
        if (now_ms - c.since_ms < CONTROL_IDLE_MS)
            return false;
        answer_and_close(c, "error no request line in " + std::to_string(CONTROL_IDLE_MS) + " ms\n");
        return true;
    });
    // Last, so that places freed above can be filled in this pass, and so that a new client given
    // a just closed number is not mistaken for one in `ready`.
    if (is_ready(cs.fd))
        accept_clients(cs, now_ms);
}

int64_t control_socket_next_ms(const control_socket& cs, int64_t now_ms)
{
    // For a client taken at 10000 the wait at 11500 is 500 ms; an overdue one gives 0, not a
    // negative wait. `now_ms` must be of the clock that control_socket_serve was given.
    int64_t next = std::numeric_limits<int32_t>::max();
    for (const control_client& c : cs.clients)
        next = std::min(next, std::max<int64_t>(c.since_ms + CONTROL_IDLE_MS - now_ms, 0));
    return next;
}

namespace {

// 0 with the daemon's answer, else the line that says why there is none.
int ask(const std::string& state_dir, const std::string& request, std::string* answer, std::string* why)
{
    const std::string path = control_socket_path(state_dir);
    const int result = proc.ask_local(path, request + "\n", answer, CONTROL_ASK_TIMEOUT_MS);
    if (result == -1)
        *why = "no zonepulld runs for " + state_dir + " (cannot connect to " + path + ": " + std::strerror(errno) + ")";
    else if (result != 0)
        *why = "the zonepulld of " + state_dir + " did not answer on " + path + " in " +
               std::to_string(CONTROL_ASK_TIMEOUT_MS / 1000) + " seconds";
    return result;
}

}  // namespace

int control_command(const std::string& state_dir, const std::string& request)
{
    std::string answer;
    std::string why;
    if (ask(state_dir, request, &answer, &why) != 0) {
        std::fprintf(stderr, "zonepulld: %s\n", printable(why).c_str());
        return CONTROL_NO_DAEMON;
    }
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    if (answer.starts_with("ok ")) {
        std::printf("%s\n", printable(answer.substr(3)).c_str());
        return CONTROL_DONE;
    }
    // An answer with neither prefix is shown whole and also counts as refused, since a daemon did
    // answer.
    std::fprintf(stderr, "zonepulld: %s\n",
                 printable(answer.starts_with("error ") ? answer.substr(6) : "an answer not understood: " + answer)
                     .c_str());
    return CONTROL_REFUSED;
}

// The reason for a failure is dropped: no daemon, no answer in time and an "error" answer all give
// the empty string.
std::string control_status_line(const std::string& state_dir, const std::string& request)
{
    std::string answer;
    std::string why;
    if (ask(state_dir, request, &answer, &why) != 0 || !answer.starts_with("ok "))
        return {};
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return printable(answer.substr(3));
}
