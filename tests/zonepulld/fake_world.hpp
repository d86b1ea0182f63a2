// A fake of the process services for zonepulld's tests: files in memory
// (key files among them), a clock that a wait moves forward instead of
// sleeping, children whose status, output and effect on the files a test
// scripts, and DNS messages that come by UDP or over TCP connections.
// Installed for a scope by fake_world_guard; one world at a time.
#pragma once

#include "platform/os.hpp"
#include "platform/file_trust.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct fake_run {
    int status = 0;
    std::string output;
    int64_t duration_ms = 0;  // the child ends this long after its start
    std::string result;       // what it hands on its result pipe, when it has one
};

struct fake_spawn {
    int64_t at_ms;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// Who owns a file or directory of the world, and its permission bits.
struct fake_owner {
    uint32_t uid = 0;
    unsigned mode = 0644;
};

struct fake_world {
    int64_t wall_ms = 1'800'000'000'000;
    std::map<std::string, std::string> files;
    std::map<std::string, int> read_errors;  // errno of a file or directory that cannot be read
    std::map<std::string, int> write_errors;  // errno of a file that cannot be written
    // Every file written whole (renamed into place), when, and whether synced.
    struct file_write {
        int64_t at_ms;
        std::string path;
        bool durable;
    };
    std::vector<file_write> writes;
    // Each sync of a file system (sync_file_system): when, and the folder named.
    struct file_system_sync {
        int64_t at_ms;
        std::string path;
    };
    std::vector<file_system_sync> syncs;
    std::set<std::string> dirs{"/", "/etc", "/etc/zonepull", "/var", "/var/lib", "/zones"};
    std::map<std::string, unsigned> modes;
    // Owners and modes; a path not named here is root's, mode 0644 (a
    // directory 0755). zonepulld runs as `effective_user`.
    std::map<std::string, fake_owner> owners;
    uint32_t effective_user = 0;
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "ZONEPULL_PROFILE=seed"};
    std::vector<fake_spawn> spawns;
    // Decides each child; may change files (a zonepull writing its zone file).
    std::function<fake_run(const fake_spawn&)> on_spawn = [](const fake_spawn&) { return fake_run{}; };
    // Things that happen at a time: a conf changed, a signal sent.
    std::multimap<int64_t, std::function<void()>> events;
    unsigned signals = 0;
    int64_t terminate_at_ms = INT64_MAX;
    uint64_t random_value = 0;  // the fake's random numbers: this, always
    int chmod_result = 0;
    // Reloads asked over a control socket ("knot SOCKET ZONE"), the error
    // the next ones give (empty: they succeed) and how long each takes.
    std::vector<std::string> control_reloads;
    std::vector<int64_t> control_started_ms;
    std::string control_error;
    int64_t control_ms = 0;
    std::map<std::string, std::string> variables;  // what getenv finds
    // RLIMIT_NOFILE: its soft and hard limits, the soft one raised as asked.
    int64_t descriptor_soft = 1'048'576;
    int64_t descriptor_hard = 1'048'576;
    std::vector<std::pair<int64_t, std::string>> notified;  // datagrams to the notify socket
    // DNS messages: the listening sockets made, the datagrams that arrive on
    // them (at a time, from an address) and the answers sent.
    std::set<int> listen_fds;
    std::set<int> stream_listen_fds;  // of them, those that accept connections
    std::vector<proc_socket> handed_sockets;
    struct datagram {
        proc_address from;
        std::vector<uint8_t> bytes;
        int error = 0;  // else the receive fails with this errno (a refusal)
    };
    std::multimap<int64_t, datagram> inbox;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> answers;
    // A socket bound to port 0 of the unspecified address is a client's: each datagram it sends is a
    // query to a consumer, whose reply (when it gives one) arrives on that
    // socket `delay_ms` later. Silent unless a test scripts it.
    struct reply {
        bool answers = false;
        int64_t delay_ms = 0;
        std::vector<uint8_t> bytes;
    };
    std::function<reply(const proc_address& to, const std::vector<uint8_t>& query)> consumer =
        [](const proc_address&, const std::vector<uint8_t>&) { return reply{}; };
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> consumer_queries;
    // The zones' primaries, asked for the SOA by the daemon itself over a
    // connected socket (connect_socket): each query, by UDP or over TCP,
    // handed to `primary`, whose answers come back on that socket. By
    // default nothing listens there: the datagram is refused at once (as
    // a port unreachable says), and so is the connection.
    struct primary_answer {
        int64_t delay_ms = 0;
        std::vector<uint8_t> bytes;
        std::optional<proc_address> from;  // UDP: sent from elsewhere than the server asked
    };
    struct primary_reply {
        bool refused = true;
        std::vector<primary_answer> answers;
    };
    std::function<primary_reply(const proc_address& to, bool tcp, const std::vector<uint8_t>& query)> primary =
        [](const proc_address&, bool, const std::vector<uint8_t>&) { return primary_reply{}; };
    struct primary_query {
        int64_t at_ms;
        proc_address to;
        bool tcp;
        std::vector<uint8_t> bytes;
    };
    std::vector<primary_query> primary_queries;
    std::map<int, proc_address> primary_datagram_sockets;
    struct primary_connection {
        proc_address to{};
        std::vector<uint8_t> written;
        bool asked = false;
        bool refused = false;
        int64_t reply_at_ms = INT64_MAX;
        std::vector<uint8_t> reply;  // framed
    };
    std::map<int, primary_connection> primary_connections;
    std::map<int, std::multimap<int64_t, datagram>> client_inbox;  // by the client socket
    // TCP: connections that wait to be accepted from a time on, each
    // sending its bytes at once and then `repeated` again and again, each
    // read of it taking 1 ms (a peer that sends faster than it is read),
    // until `endless_reads` have been read.
    struct stream {
        int64_t at_ms = 0;
        proc_address from{};
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> repeated;
        size_t repeated_at = 0;
        int endless_reads = 60'000;
        int fd = -1;  // once accepted
        // On the control socket (accept_local), from this user.
        bool local = false;
        uint32_t uid = 0;
        int64_t accepted_ms = -1;
        bool closed = false;
        int64_t closed_ms = 0;
        std::vector<uint8_t> written;  // zonepulld's answers, framed
    };
    std::vector<stream> streams;
    std::set<int> local_listen_fds;  // control sockets made
    std::set<std::string> local_paths;
    // Until then accept fails with this errno, the connection left waiting.
    int64_t accept_fails_until_ms = 0;
    int accept_errno = 0;
    size_t waits = 0;  // calls of wait
    // A loop that waits this often without the clock moving is spinning:
    // it is asked to stop, so that the test ends and sees it.
    size_t waits_before_terminate = 1'000'000;

    struct running {
        int pid;
        int fd;
        int64_t ends_ms;
        int status;
        std::string output;
        bool ended = false;
        int result_fd = -1;
        std::string result;
    };
    // Ended children stay in the list, so that output they left behind can still be read.
    std::vector<running> children;
    std::vector<proc_exit> exits;
    int next_pid = 100;
    // Starts above 3, the descriptor that open_signals returns, so a child or listening socket
    // isn't mistaken for it.
    int next_fd = 10;
    size_t most_running = 0;

    size_t alive() const
    {
        return size_t(std::count_if(children.begin(), children.end(), [](const running& r) { return !r.ended; }));
    }
    // The pointers lead into spawns and become invalid when a later spawn makes that vector grow.
    // Use them after the run, or fetch them again.
    std::vector<const fake_spawn*> spawns_of(const std::string& program) const
    {
        std::vector<const fake_spawn*> found;
        for (const fake_spawn& s : spawns)
            if (!s.argv.empty() && s.argv[0] == program)
                found.push_back(&s);
        return found;
    }
};

inline fake_world* world = nullptr;

namespace fake_proc {

// Turns children whose time has come into exit records. A status of 2 becomes a normal exit with
// code 2; a status of -1 becomes an end by signal 15. The ended flag keeps a child from being
// reported twice.
inline void end_due_children()
{
    for (auto& c : world->children)
        if (!c.ended && c.ends_ms <= world->wall_ms) {
            c.ended = true;
            world->exits.push_back({c.pid, c.status >= 0, c.status >= 0 ? c.status : 0, c.status < 0 ? 15 : 0});
            world->signals |= PROC_SIG_CHILD;
        }
}

inline void run_events()
{
    while (!world->events.empty() && world->events.begin()->first <= world->wall_ms) {
        // Copied and erased before the call, because an event may itself add events. One added for
        // the present time or earlier still runs in this loop.
        auto event = world->events.begin()->second;
        world->events.erase(world->events.begin());
        event();
    }
    // Not cleared once the time has passed, so the signal is raised again on each later call even
    // if it was collected before.
    if (world->wall_ms >= world->terminate_at_ms)
        world->signals |= PROC_SIG_TERMINATE;
}

inline proc_child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                        int result_fd_in_child)
{
    world->spawns.push_back({world->wall_ms, argv, envp});
    const fake_run run = world->on_spawn(world->spawns.back());
    const int pid = world->next_pid++;
    const int fd = world->next_fd++;
    const int result_fd = result_fd_in_child >= 3 ? world->next_fd++ : -1;
    world->children.push_back({pid, fd, world->wall_ms + run.duration_ms, run.status, run.output, false,
                               result_fd, result_fd >= 0 ? run.result : std::string()});
    world->most_running = std::max(world->most_running, world->alive());
    end_due_children();
    return {pid, fd, 0, result_fd};
}

// Hands out exits in the order in which they happened; a pid of 0 means that there are none left.
inline proc_exit reap()
{
    if (world->exits.empty())
        return {0, false, 0, 0};
    const proc_exit e = world->exits.front();
    world->exits.erase(world->exits.begin());
    return e;
}

// Ends the child at the present time with a negative status, so its exit is ready at once. An
// unknown pid or one already ended changes nothing.
inline void terminate(int pid, bool)
{
    for (auto& c : world->children)
        if (c.pid == pid && !c.ended) {
            c.status = -1;
            c.ends_ms = world->wall_ms;
        }
    end_due_children();
}

inline fake_world::running* child_of(int fd)
{
    for (auto& c : world->children)
        if (c.fd == fd)
            return &c;
    return nullptr;
}

// The result pipe: its line is there from the start, and its end once the
// child has ended.
inline long read_result(fake_world::running& c, char* buf, size_t size)
{
    const size_t n = std::min(size, c.result.size());
    c.result.copy(buf, n);
    c.result.erase(0, n);
    return n > 0 ? long(n) : c.ended ? 0 : PROC_READ_AGAIN;
}

inline fake_world::stream* stream_of(int fd)
{
    for (auto& s : world->streams)
        if (s.fd == fd && fd >= 0)
            return &s;
    return nullptr;
}

inline fake_world::stream* stream_waiting(bool local = false)
{
    for (auto& s : world->streams)
        if (s.fd < 0 && !s.closed && s.at_ms <= world->wall_ms && s.local == local)
            return &s;
    return nullptr;
}

inline int accept(int, proc_address* from)
{
    fake_world::stream* s = stream_waiting();
    if (s == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    if (world->wall_ms < world->accept_fails_until_ms) {
        errno = world->accept_errno;
        return -1;
    }
    s->fd = world->next_fd++;
    *from = s->from;
    return s->fd;
}

inline int listen_local(const std::string& path)
{
    const int fd = world->next_fd++;
    world->local_listen_fds.insert(fd);
    world->local_paths.insert(path);
    return fd;
}

inline int accept_local(int, uint32_t* peer_uid)
{
    fake_world::stream* s = stream_waiting(true);
    if (s == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    s->fd = world->next_fd++;
    s->accepted_ms = world->wall_ms;
    *peer_uid = s->uid;
    return s->fd;
}

inline long read_stream(fake_world::stream& s, char* buf, size_t size)
{
    if (s.closed)
        return -1;
    if (!s.bytes.empty()) {
        const size_t n = std::min(size, s.bytes.size());
        std::copy_n(s.bytes.begin(), n, buf);
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + long(n));
        return long(n);
    }
    if (s.repeated.empty())
        return PROC_READ_AGAIN;
    if (s.endless_reads-- <= 0)
        return 0;
    ++world->wall_ms;
    const size_t n = size;
    for (size_t i = 0; i < n; ++i, s.repeated_at = (s.repeated_at + 1) % s.repeated.size())
        buf[i] = char(s.repeated[s.repeated_at]);
    return long(n);
}

inline bool stream_readable(const fake_world::stream& s)
{
    return !s.closed && (!s.bytes.empty() || (!s.repeated.empty() && s.endless_reads >= 0));
}

// The answer, once due; then the end of the connection.
inline long read_primary(fake_world::primary_connection& c, char* buf, size_t size)
{
    if (c.refused) {
        errno = ECONNREFUSED;
        return -1;
    }
    if (world->wall_ms < c.reply_at_ms)
        return PROC_READ_AGAIN;
    const size_t n = std::min(size, c.reply.size());
    std::copy_n(c.reply.begin(), n, buf);
    c.reply.erase(c.reply.begin(), c.reply.begin() + long(n));
    return long(n);
}

inline long read(int fd, char* buf, size_t size)
{
    if (auto p = world->primary_connections.find(fd); p != world->primary_connections.end())
        return read_primary(p->second, buf, size);
    for (auto& r : world->children)
        if (r.result_fd == fd)
            return read_result(r, buf, size);
    if (fake_world::stream* s = stream_of(fd))
        return read_stream(*s, buf, size);
    fake_world::running* c = child_of(fd);
    if (c == nullptr)
        return -1;
    if (!c->output.empty()) {
        const size_t n = std::min(size, c->output.size());
        c->output.copy(buf, n);
        c->output.erase(0, n);
        return long(n);
    }
    return c->ended ? 0 : PROC_READ_AGAIN;
}

inline bool datagram_due()
{
    return !world->inbox.empty() && world->inbox.begin()->first <= world->wall_ms;
}

inline bool client_datagram_due(int fd)
{
    auto it = world->client_inbox.find(fd);
    return it != world->client_inbox.end() && !it->second.empty() && it->second.begin()->first <= world->wall_ms;
}

inline int listen(const proc_address& address, proc_socket_kind kind)
{
    const int fd = world->next_fd++;
    const bool unspecified = std::all_of(address.bytes, address.bytes + 16, [](uint8_t b) { return b == 0; });
    if (unspecified && address.port == 0 && kind == proc_socket_kind::datagram) {
        world->client_inbox[fd];
        return fd;
    }
    world->listen_fds.insert(fd);
    if (kind == proc_socket_kind::stream)
        world->stream_listen_fds.insert(fd);
    return fd;
}

inline long receive_from(int fd, uint8_t* buf, size_t size, proc_address* from)
{
    auto client = world->client_inbox.find(fd);
    if (client != world->client_inbox.end() ? !client_datagram_due(fd) : !datagram_due())
        return PROC_READ_AGAIN;
    auto& inbox = client != world->client_inbox.end() ? client->second : world->inbox;
    auto first = inbox.begin();
    if (const int error = first->second.error; error != 0) {
        inbox.erase(first);
        errno = error;
        return -1;
    }
    const size_t n = std::min(size, first->second.bytes.size());
    std::copy_n(first->second.bytes.begin(), n, buf);
    *from = first->second.from;
    inbox.erase(first);
    return long(n);
}

inline bool send_to(int fd, const uint8_t* bytes, size_t size, const proc_address& to)
{
    if (auto client = world->client_inbox.find(fd); client != world->client_inbox.end()) {
        const std::vector<uint8_t> query(bytes, bytes + size);
        world->consumer_queries.emplace_back(world->wall_ms, query);
        const fake_world::reply r = world->consumer(to, query);
        if (r.answers)
            client->second.emplace(world->wall_ms + r.delay_ms, fake_world::datagram{to, r.bytes});
        return true;
    }
    world->answers.emplace_back(world->wall_ms, std::vector<uint8_t>(bytes, bytes + size));
    return true;
}

inline int connect_socket(const proc_address& to, proc_socket_kind kind)
{
    const int fd = world->next_fd++;
    if (kind == proc_socket_kind::datagram) {
        world->primary_datagram_sockets[fd] = to;
        world->client_inbox[fd];
    } else {
        world->primary_connections[fd].to = to;
    }
    return fd;
}

inline fake_world::primary_reply ask_primary(const proc_address& to, bool tcp, const std::vector<uint8_t>& query)
{
    world->primary_queries.push_back({world->wall_ms, to, tcp, query});
    return world->primary(to, tcp, query);
}

// A query on a primary's datagram socket: its answers (or the refusal) queued there.
inline void datagram_to_primary(int fd, const uint8_t* bytes, size_t size)
{
    const proc_address to = world->primary_datagram_sockets.at(fd);
    const fake_world::primary_reply r = ask_primary(to, false, std::vector<uint8_t>(bytes, bytes + size));
    auto& inbox = world->client_inbox[fd];
    if (r.refused) {
        inbox.emplace(world->wall_ms, fake_world::datagram{to, {}, ECONNREFUSED});
        return;
    }
    for (const fake_world::primary_answer& a : r.answers)
        inbox.emplace(world->wall_ms + a.delay_ms, fake_world::datagram{a.from.value_or(to), a.bytes});
}

// Bytes written on a connection to a primary: once the framed query is
// whole, the primary's answers framed behind each other (or the refusal:
// the write fails).
inline long stream_to_primary(fake_world::primary_connection& c, const uint8_t* bytes, size_t size)
{
    if (c.refused) {
        errno = ECONNREFUSED;
        return -1;
    }
    c.written.insert(c.written.end(), bytes, bytes + size);
    if (c.asked || c.written.size() < 2 || c.written.size() < 2 + (size_t(c.written[0]) << 8 | c.written[1]))
        return long(size);
    c.asked = true;
    const fake_world::primary_reply r = ask_primary(c.to, true, std::vector<uint8_t>(c.written.begin() + 2, c.written.end()));
    if (r.refused) {
        c.refused = true;
        errno = ECONNREFUSED;
        return -1;
    }
    c.reply_at_ms = world->wall_ms + (r.answers.empty() ? 0 : r.answers.front().delay_ms);
    for (const fake_world::primary_answer& a : r.answers) {
        c.reply.push_back(uint8_t(a.bytes.size() >> 8));
        c.reply.push_back(uint8_t(a.bytes.size()));
        c.reply.insert(c.reply.end(), a.bytes.begin(), a.bytes.end());
    }
    return long(size);
}

inline int wait(proc_watch* watches, size_t count, int timeout_ms)
{
    if (++world->waits > world->waits_before_terminate)
        world->signals |= PROC_SIG_TERMINATE;
    // Time also passes in reads: what came due meanwhile happens first.
    end_due_children();
    run_events();
    const auto mark = [&] {
        int ready = 0;
        for (size_t i = 0; i < count; ++i) {
            const fake_world::running* c = child_of(watches[i].fd);
            if (world->local_listen_fds.contains(watches[i].fd))
                watches[i].ready = stream_waiting(true) != nullptr;
            else if (world->stream_listen_fds.contains(watches[i].fd))
                watches[i].ready = stream_waiting() != nullptr;
            else if (world->listen_fds.contains(watches[i].fd))
                watches[i].ready = datagram_due();
            else if (auto p = world->primary_connections.find(watches[i].fd); p != world->primary_connections.end())
                watches[i].ready = watches[i].for_writing || p->second.refused || world->wall_ms >= p->second.reply_at_ms;
            else if (world->client_inbox.contains(watches[i].fd))
                watches[i].ready = client_datagram_due(watches[i].fd);
            else if (const fake_world::stream* s = stream_of(watches[i].fd))
                watches[i].ready = stream_readable(*s);
            else
                watches[i].ready = c == nullptr ? world->signals != 0 : (!c->output.empty() || c->ended);
            ready += watches[i].ready ? 1 : 0;
        }
        return ready;
    };
    if (int ready = mark(); ready > 0)
        return ready;
    // Nothing to do now: the clock jumps to the next thing that happens.
    int64_t until = world->wall_ms + (timeout_ms < 0 ? 3'600'000 : timeout_ms);
    for (const auto& c : world->children)
        if (!c.ended)
            until = std::min(until, c.ends_ms);
    if (!world->events.empty())
        until = std::min(until, world->events.begin()->first);
    if (!world->inbox.empty() && !world->listen_fds.empty())
        until = std::min(until, std::max(world->inbox.begin()->first, world->wall_ms));
    for (const auto& [fd, inbox] : world->client_inbox)
        if (!inbox.empty())
            until = std::min(until, std::max(inbox.begin()->first, world->wall_ms));
    for (const auto& [fd, c] : world->primary_connections)
        if (c.reply_at_ms != INT64_MAX)
            until = std::min(until, std::max(c.reply_at_ms, world->wall_ms));
    for (const auto& s : world->streams)
        if (s.fd < 0 && !s.closed && s.at_ms > world->wall_ms &&
            !(s.local ? world->local_listen_fds.empty() : world->listen_fds.empty()))
            until = std::min(until, s.at_ms);
    until = std::min(until, std::max(world->terminate_at_ms, world->wall_ms));
    world->wall_ms = std::max(world->wall_ms, until);
    end_due_children();
    run_events();
    return mark();
}

// Collecting the signals clears them; otherwise wait would find the signal descriptor ready for
// ever and time would stand still.
inline unsigned signals_pending(int)
{
    const unsigned bits = world->signals;
    world->signals = 0;
    return bits;
}

inline bool list_directory(const std::string& dir, std::vector<std::string>* names)
{
    if (auto error = world->read_errors.find(dir); error != world->read_errors.end()) {
        errno = error->second;
        return false;
    }
    if (!world->dirs.contains(dir)) {
        errno = ENOENT;
        return false;
    }
    names->clear();
    const std::string prefix = dir + "/";
    for (const auto& [path, text] : world->files)
        if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos)
            names->push_back(path.substr(prefix.size()));
    return true;
}

inline bool read_file(const std::string& path, std::string* text, size_t limit)
{
    if (auto error = world->read_errors.find(path); error != world->read_errors.end()) {
        errno = error->second;
        return false;
    }
    auto it = world->files.find(path);
    if (it == world->files.end()) {
        errno = ENOENT;
        return false;
    }
    *text = limit == 0 ? it->second : it->second.substr(0, limit);
    return true;
}

inline proc_file_info file_info(const std::string& path)
{
    if (world->dirs.contains(path))
        return {true, true, 0};
    auto it = world->files.find(path);
    return it == world->files.end() ? proc_file_info{false, false, 0}
                                    : proc_file_info{true, false, int64_t(it->second.size())};
}

inline bool write_file_atomic(const std::string& path, const std::string& text, bool durable, unsigned mode)
{
    if (auto error = world->write_errors.find(path); error != world->write_errors.end()) {
        errno = error->second;
        return false;
    }
    world->writes.push_back({world->wall_ms, path, durable});
    world->files[path] = text;
    world->modes[path] = mode;
    return true;
}

// The pieces put together, then written as one text.
inline bool write_file_atomic_pieces(const std::string& path, const proc_piece_producer& produce, bool durable,
                                     unsigned mode)
{
    std::string text;
    if (!produce([&text](std::string_view piece) {
            text += piece;
            return true;
        }))
        return false;
    return write_file_atomic(path, text, durable, mode);
}

inline fake_owner owner_of(const std::string& path)
{
    auto it = world->owners.find(path);
    if (it != world->owners.end())
        return it->second;
    return world->dirs.contains(path) ? fake_owner{0, 0755} : fake_owner{};
}

inline proc_file_check judged(const std::string& path, bool sticky_suffices)
{
    const fake_owner owner = owner_of(path);
    switch (judge_file_trust(owner.uid, owner.mode, world->effective_user, sticky_suffices)) {
    case file_trust::trusted: return proc_file_check::ok;
    case file_trust::foreign_owner: return proc_file_check::foreign_owner;
    case file_trust::writable_by_others: return proc_file_check::writable_by_others;
    }
    return proc_file_check::foreign_owner;
}

inline proc_file_check read_owned_file(const std::string& path, std::string* text, size_t limit)
{
    auto it = world->files.find(path);
    if (it == world->files.end()) {
        errno = ENOENT;
        return proc_file_check::cannot_open;
    }
    if (const proc_file_check verdict = judged(path, false); verdict != proc_file_check::ok)
        return verdict;
    if (limit != 0 && it->second.size() > limit)
        return proc_file_check::too_large;
    *text = it->second;
    return proc_file_check::ok;
}

inline proc_file_check directory_check(const std::string& dir, bool sticky_suffices)
{
    if (!world->dirs.contains(dir)) {
        errno = ENOENT;
        return proc_file_check::cannot_open;
    }
    return judged(dir, sticky_suffices);
}

inline bool owned_files(const std::string& dir, const std::string& prefix, std::vector<std::string>* names)
{
    if (!list_directory(dir, names))
        return false;
    std::erase_if(*names, [&](const std::string& name) {
        return !name.starts_with(prefix) || owner_of(dir + "/" + name).uid != world->effective_user;
    });
    return true;
}

inline bool make_directory(const std::string& path)
{
    world->dirs.insert(path);
    return true;
}

inline bool remove_file(const std::string& path) { return world->files.erase(path) == 1; }

inline int chmod(const std::string& path, unsigned mode)
{
    if (world->chmod_result != 0) {
        errno = EPERM;
        return -1;
    }
    world->modes[path] = mode;
    return 0;
}

// A key file: a file of `files` that neither group nor others may read
// (its mode in `modes`, 0600 when none is set there).
inline os_private_file read_private_file(const char* path, char* buf, size_t size, size_t* length)
{
    *length = 0;
    if (world->dirs.contains(path))
        return os_private_file::not_regular;
    auto it = world->files.find(path);
    if (it == world->files.end()) {
        errno = ENOENT;
        return os_private_file::cannot_open;
    }
    auto mode = world->modes.find(path);
    if (mode != world->modes.end() && (mode->second & 044) != 0)
        return os_private_file::readable_by_others;
    if (it->second.size() > size)
        return os_private_file::too_large;
    *length = it->second.copy(buf, size);
    return os_private_file::ok;
}

// No local socket listens in the fake world.
inline int connect_local(const std::string&)
{
    errno = ECONNREFUSED;
    return -1;
}

// A task is a child like any other: it ends after control_ms with the
// reason on its output. The one task zonepulld starts is a control
// request, whose arguments are its kind, socket and zone.
inline proc_child start_task(proc_task, const std::vector<std::string>& args, int)
{
    std::string request;
    for (const std::string& arg : args)
        request += (request.empty() ? "" : " ") + arg;
    world->control_reloads.push_back(request);
    world->control_started_ms.push_back(world->wall_ms);
    const bool refused = !world->control_error.empty();
    const int pid = world->next_pid++;
    const int fd = world->next_fd++;
    world->children.push_back({pid, fd, world->wall_ms + world->control_ms, refused ? 1 : 0,
                               refused ? world->control_error + "\n" : "", false, -1, ""});
    world->most_running = std::max(world->most_running, world->alive());
    end_due_children();
    return {pid, fd, 0, -1};
}

}  // namespace fake_proc

// Puts the fake in place of the POSIX services for its scope.
struct fake_world_guard {
    explicit fake_world_guard(fake_world& w)
    {
        world = &w;
        proc = proc_services{
            .spawn = fake_proc::spawn,
            .reap = fake_proc::reap,
            .terminate = fake_proc::terminate,
            .read = fake_proc::read,
            .close =
                [](int fd) {
                    world->client_inbox.erase(fd);
                    world->primary_datagram_sockets.erase(fd);
                    world->primary_connections.erase(fd);
                    if (fake_world::stream* s = fake_proc::stream_of(fd)) {
                        s->closed = true;
                        s->closed_ms = world->wall_ms;
                    }
                },
            .open_signals = [] { return 3; },
            .signals_pending = fake_proc::signals_pending,
            .wait = fake_proc::wait,
            .wall_ms = [] { return world->wall_ms; },
            .monotonic_ms = [] { return world->wall_ms; },
            .list_directory = fake_proc::list_directory,
            .read_file = fake_proc::read_file,
            .file_info = fake_proc::file_info,
            .write_file_atomic = fake_proc::write_file_atomic,
            .write_file_atomic_pieces = fake_proc::write_file_atomic_pieces,
            .make_directory = fake_proc::make_directory,
            .remove_file = fake_proc::remove_file,
            .chmod = fake_proc::chmod,
            .file_mode =
                [](const std::string& path) {
                    if (!world->files.contains(path)) {
                        errno = ENOENT;
                        return -1;
                    }
                    // As zonepull leaves a file under the unit's umask, unless set.
                    auto mode = world->modes.find(path);
                    return int(mode == world->modes.end() ? 0600 : mode->second);
                },
            .environment = [] { return world->environment; },
            .getenv = [](const char* name) -> const char* {
                auto it = world->variables.find(name);
                return it == world->variables.end() ? nullptr : it->second.c_str();
            },
            .notify =
                [](const std::string&, const std::string& message) {
                    world->notified.emplace_back(world->wall_ms, message);
                    return true;
                },
            // Address conversions are pure: the POSIX ones serve.
            .parse_address = proc_posix_services().parse_address,
            .address_text = proc_posix_services().address_text,
            .listen = fake_proc::listen,
            .inherited_sockets = [] { return world->handed_sockets; },
            .receive_from = fake_proc::receive_from,
            .send_to = fake_proc::send_to,
            .accept = fake_proc::accept,
            .write =
                [](int fd, const uint8_t* bytes, size_t size) {
                    if (world->primary_datagram_sockets.contains(fd)) {
                        fake_proc::datagram_to_primary(fd, bytes, size);
                        return long(size);
                    }
                    if (auto p = world->primary_connections.find(fd); p != world->primary_connections.end())
                        return fake_proc::stream_to_primary(p->second, bytes, size);
                    if (fake_world::stream* s = fake_proc::stream_of(fd))
                        s->written.insert(s->written.end(), bytes, bytes + size);
                    return long(size);
                },
            .connect_local = fake_proc::connect_local,
            .start_task = fake_proc::start_task,
            .descriptor_limit =
                [](int64_t wanted) {
                    world->descriptor_soft =
                        std::max(world->descriptor_soft, std::min(wanted, world->descriptor_hard));
                    return world->descriptor_soft;
                },
            .read_owned_file = fake_proc::read_owned_file,
            .directory_check = fake_proc::directory_check,
            .owned_files = fake_proc::owned_files,
            .listen_local = fake_proc::listen_local,
            .accept_local = fake_proc::accept_local,
            .ask_local = proc_posix_services().ask_local,
            .effective_uid = [] { return world->effective_user; },
            .random = [] { return world->random_value; },
            .self_pid = [] { return 1; },
            .connect_socket = fake_proc::connect_socket,
            .sync_file_system =
                [](const std::string& path) {
                    world->syncs.push_back({world->wall_ms, path});
                    return true;
                },
        };
        // Key files are read through the OS layer that zonepull shares.
        saved_read_private_file = os.read_private_file;
        os.read_private_file = fake_proc::read_private_file;
    }
    ~fake_world_guard()
    {
        proc = proc_posix_services();
        os.read_private_file = saved_read_private_file;
        world = nullptr;
    }
    fake_world_guard(const fake_world_guard&) = delete;
    fake_world_guard& operator=(const fake_world_guard&) = delete;

private:
    os_private_file (*saved_read_private_file)(const char*, char*, size_t, size_t*) = nullptr;
};

// A zone file whose first record is the SOA of `owner` with these timers.
inline std::string soa_file(const std::string& owner, uint32_t serial, uint32_t refresh = 100, uint32_t retry = 20,
                            uint32_t expire = 300)
{
    const std::string name = owner == "." ? "" : owner + ".";  // the root is "."
    return (name.empty() ? "." : name) + " 3600 IN SOA ns." + name + " hostmaster." + name + " ( " +
           std::to_string(serial) + " " + std::to_string(refresh) + " " + std::to_string(retry) + " " +
           std::to_string(expire) + " 60 )\n" + (name.empty() ? "." : name) + " 3600 IN NS ns." + name + "\n";
}
