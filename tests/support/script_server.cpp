// Scripted DNS-over-TCP servers on loopback, one thread each.
#include "script_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Plays fixed DNS-over-TCP conversations to a client, so that a test decides how each server
// answers, stalls or drops a connection. start_scripts binds the whole group to one port and
// starts a serve thread per server with scripts; that thread accepts connections one at a time and
// passes them to play_script, which walks the steps. What is read goes into the group's `received`
// lists under its lock, where the test fetches it. Waits for input and pauses run in short slices
// that recheck the shared stop flag and deadline. stop_scripts must run before the group is
// destroyed, because the threads stay joinable even after their lifetime.
constexpr int POLL_SLICE_MS = 20;

struct server_run {
    script_group* group;
    size_t index;
    steady::time_point deadline;
};

// The steady clock keeps the deadline unaffected by changes to the system time.
bool time_left(const server_run& run)
{
    return !run.group->stopping.load() && steady::now() < run.deadline;
}

// Waits until `fd` is readable; false when the lifetime ends first.
bool wait_readable(const server_run& run, int fd)
{
    while (time_left(run)) {
        pollfd p{fd, POLLIN, 0};
        // A short timeout instead of one long wait lets the loop notice a stop within about 20 ms.
        // A timeout (0) or an interrupted call just goes round again.
        const int ready = ::poll(&p, 1, POLL_SLICE_MS);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// TCP may deliver a message in pieces, so this loops until `want` bytes are there. A `want` of 0
// succeeds at once, without waiting.
bool read_exactly(const server_run& run, int fd, uint8_t* dst, size_t want)
{
    size_t got = 0;
    while (got < want) {
        if (!wait_readable(run, fd))
            return false;
        const ssize_t n = ::recv(fd, dst + got, want - got, 0);
        // 0 means that the peer ended its side, which before `want` bytes counts as a failure just
        // like an error.
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

bool send_all(int fd, const uint8_t* bytes, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE it
        // would otherwise raise ends the process by default.
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool send_all(int fd, const dns_bytes& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// The 2-byte length and the message in one write, so they travel together.
bool send_framed(int fd, const dns_bytes& message)
{
    // High byte first, as DNS over TCP has it: 300 bytes give 1 and 44.
    const uint8_t length[2] = {uint8_t(message.size() >> 8), uint8_t(message.size())};
    iovec pieces[2] = {{const_cast<uint8_t*>(length), 2},
                       {const_cast<uint8_t*>(message.data()), message.size()}};
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n < 0)
        return false;
    // sendmsg may take only part of the data. With a 5-byte message and n = 4, the length and 2
    // message bytes are out, so the last 3 follow from offset 2. With n below 2, the rest of the
    // length must go first, then the whole message.
    if (size_t(n) >= 2)
        return send_all(fd, message.data() + (size_t(n) - 2), message.size() - (size_t(n) - 2));
    return send_all(fd, length + n, 2 - size_t(n)) && send_all(fd, message);
}

// `received` must already have its entry for `connection`, which serve adds before it plays the
// script.
void record_query(const server_run& run, size_t connection, dns_bytes query)
{
    std::lock_guard<std::mutex> hold(run.group->lock);
    run.group->servers[run.index].received[connection].push_back(std::move(query));
}

void reset_close(int fd)
{
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
    // of the orderly end.
    linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
}

// Plays one script on an accepted connection; closes it in the end.
void play_script(const server_run& run, int fd, const connection_script& script, size_t connection)
{
    for (const script_step& step : script) {
        bool ok = true;
        switch (step.kind) {
        case step_kind::read_query: {
            uint8_t length[2];
            ok = read_exactly(run, fd, length, 2);
            if (ok) {
                // A length of 0 gives an empty query, which is recorded too.
                dns_bytes query(size_t((length[0] << 8) | length[1]));
                ok = read_exactly(run, fd, query.data(), query.size());
                if (ok)
                    record_query(run, connection, std::move(query));
            }
            break;
        }
        case step_kind::send_message:
            ok = send_framed(fd, step.bytes);
            break;
        case step_kind::send_raw:
            ok = send_all(fd, step.bytes);
            break;
        case step_kind::send_zero:
            ok = send_framed(fd, {});
            break;
        case step_kind::close_now:
            ::close(fd);
            // Returns rather than breaks, because the close after the loop would hit a descriptor
            // number that another thread may have got by then.
            return;
        case step_kind::close_reset:
            reset_close(fd);
            return;
        case step_kind::end_output:
            // Only the sending side ends, so later read steps still work, while a later send step
            // fails and ends the script.
            ok = ::shutdown(fd, SHUT_WR) == 0;
            break;
        case step_kind::pause: {
            const auto until = steady::now() + std::chrono::milliseconds(step.ms);
            while (time_left(run) && steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        }
        // A failed step ends the script, since the steps after it depend on the exchange so far.
        if (!ok || !time_left(run))
            break;
    }
    ::close(fd);
}

void serve(server_run run)
{
    script_server& server = run.group->servers[run.index];
    for (size_t connection = 0; time_left(run); ++connection) {
        if (!wait_readable(run, server.listener))
            break;
        const int fd = ::accept(server.listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        {
            // Adding an entry can move the whole list, so it needs the lock against a test that
            // reads it meanwhile.
            std::lock_guard<std::mutex> hold(run.group->lock);
            server.received.emplace_back();
        }
        if (connection < server.scripts.size())
            play_script(run, fd, server.scripts[connection], connection);
        else
            ::close(fd);
    }
    ::close(server.listener);
    // Marks the socket as closed, so that close_listeners does not close the number a second time.
    server.listener = -1;
}

// The socket address of `address` (IPv4 or IPv6 text) at `port`; its
// length, 0 when the text is neither.
socklen_t socket_address(const std::string& address, uint16_t port, sockaddr_storage& out)
{
    out = {};
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        return sizeof sin;
    }
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
    if (::inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        return sizeof sin6;
    }
    return 0;
}

// A socket bound to `address`:`port` (0: any free port), listening when
// `listening`; -1 on failure.
int bind_on(const std::string& address, uint16_t port, bool listening)
{
    sockaddr_storage where{};
    const socklen_t length = socket_address(address, port, where);
    if (length == 0)
        return -1;
    // Close-on-exec keeps a program started from this process from inheriting the socket and
    // holding the port open.
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd)
{
    // After a bind to port 0 only the system knows the chosen port, so it is asked for here.
    sockaddr_storage where{};
    socklen_t len = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len);
    return where.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(where).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(where).sin_port);
}

// Starts a connection to `address`:`port` without waiting; true when it
// was accepted into the listen queue within `wait_ms`. The socket goes to
// `fd` either way.
bool connects_within(const std::string& address, uint16_t port, int wait_ms, int& fd)
{
    sockaddr_storage where{};
    const socklen_t length = socket_address(address, port, where);
    fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || length == 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t error_length = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
    // failure.
    return ::poll(&p, 1, wait_ms) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

void close_listeners(script_group& group)
{
    for (script_server& server : group.servers) {
        if (server.listener >= 0)
            ::close(server.listener);
        server.listener = -1;
        for (const int fd : server.fillers)
            ::close(fd);
        server.fillers.clear();
    }
}

// Binds every server, the first on a free port, the others on the same one;
// only those with scripts listen. A bound socket that does not listen refuses
// connections, and keeps the agent's own end from taking the port (a TCP
// connection of a port to itself). False when one of the others finds the
// port taken.
bool bind_group(script_group& group)
{
    group.port = 0;
    for (script_server& server : group.servers) {
        // The port is 0 for the first server, which lets the system choose; the others get the
        // number stored below.
        server.listener = bind_on(server.address, group.port, !server.scripts.empty());
        if (server.listener < 0) {
            close_listeners(group);
            return false;
        }
        if (group.port == 0)
            group.port = bound_port(server.listener);
    }
    return group.port != 0;
}

}  // namespace

bool start_scripts(script_group& group, std::vector<std::vector<connection_script>> scripts,
                   int lifetime_ms)
{
    return start_scripts(group, std::move(scripts), lifetime_ms, {});
}

// The list of servers must keep its size while threads run, since serve holds a reference into it.
bool start_scripts(script_group& group, std::vector<std::vector<connection_script>> scripts,
                   int lifetime_ms, const std::vector<std::string>& addresses)
{
    group.servers.clear();
    group.servers.resize(scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i) {
        group.servers[i].scripts = std::move(scripts[i]);
        group.servers[i].address =
            i < addresses.size() ? addresses[i] : "127.0.0." + std::to_string(i + 1);
    }
    bool bound = false;
    // A port free on the first address may be taken on another. Each attempt begins again at port
    // 0 and so can get a different one.
    for (int attempt = 0; attempt < 20 && !bound; ++attempt)
        bound = bind_group(group);
    if (!bound)
        return false;
    // Has to come before the threads start: a flag left set by an earlier stop_scripts would end
    // them at once.
    group.stopping = false;
    const auto deadline = steady::now() + std::chrono::milliseconds(lifetime_ms);
    for (size_t i = 0; i < group.servers.size(); ++i) {
        if (!group.servers[i].scripts.empty())
            group.threads.emplace_back(serve, server_run{&group, i, deadline});
    }
    return true;
}

bool fill_listen_queue(script_group& group, size_t index)
{
    script_server& server = group.servers.at(index);
    if (!server.scripts.empty() || server.listener < 0 || ::listen(server.listener, 0) != 0)
        return false;
    // The queue takes one or two connections, by the system; the first one
    // that hangs shows that it is full.
    for (int i = 0; i < 8; ++i) {
        int fd = -1;
        const bool queued = connects_within(server.address, group.port, 300, fd);
        // The sockets are kept open, the hanging one included, to hold their places until
        // close_listeners closes them.
        if (fd >= 0)
            server.fillers.push_back(fd);
        // If connections 0 and 1 queue and number 2 gets no answer in 300 ms, i is 2 and the queue
        // counts as full. A failure at i = 0 shows nothing of the kind and gives false.
        if (!queued)
            return i > 0 && fd >= 0;
    }
    return false;
}

void stop_scripts(script_group& group)
{
    // The order matters: the flag lets the threads finish, and only after the joins may
    // close_listeners touch the listeners they use. The `received` lists survive until the next
    // start_scripts.
    group.stopping = true;
    for (std::thread& thread : group.threads)
        thread.join();
    group.threads.clear();
    close_listeners(group);
}

// Returns a copy made under the lock, so a test may call it while the servers run. An unknown
// connection gives an empty list, an unknown server throws.
std::vector<dns_bytes> received_queries(script_group& group, size_t index, size_t connection)
{
    std::lock_guard<std::mutex> hold(group.lock);
    const auto& received = group.servers.at(index).received;
    return connection < received.size() ? received[connection] : std::vector<dns_bytes>{};
}

// Connections past the last script count too, as serve records them before it looks for a script.
size_t accepted_connections(script_group& group, size_t index)
{
    std::lock_guard<std::mutex> hold(group.lock);
    return group.servers.at(index).received.size();
}
