// The listening sockets and their TCP connections.
#include "listener.hpp"

#include "wire/cursor.hpp"
#include "wire/dns.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A DNS message over TCP carries its length in two bytes first.
constexpr size_t TCP_LENGTH_BYTES = 2;
// What a datagram can hold; longer ones are cut and then dropped by the handler.
constexpr size_t DATAGRAM_MAX = 65535;

bool is_ready(const std::vector<int>& ready, int fd)
{
    return std::find(ready.begin(), ready.end(), fd) != ready.end();
}

bool accept_paused(const listener& l, int64_t now_ms) { return now_ms < l.accept_paused_until_ms; }

bool take_rate(listener& l, const proc_address& source, bool allowed, int64_t now_ms)
{
    if (allowed ? rate_take(l.allowed_rates, source_key_of(source, 128), now_ms)
                : rate_take(l.anonymous_rates, source_key_anonymous(source), now_ms))
        return true;
    ++l.rate_dropped;
    refusal_note_over_rate(l.refusals, source, now_ms);
    return false;
}

// The rate of one message's source, for its handler to ask (listen_rate_check).
struct rate_question {
    listener& l;
    const proc_address& source;
    bool allowed;    // charged only when asked; the others before their message is read
    int64_t now_ms;
    bool over = false;  // asked, and over its rate
};

bool ask_rate(rate_question& q)
{
    if (!q.allowed)
        return true;
    q.over = !take_rate(q.l, q.source, true, q.now_ms);
    return !q.over;
}

// The answer to `message` from `source`, its rate asked when the handler needs it.
std::vector<uint8_t> answer_of(rate_question& q, std::span<const uint8_t> message, const listen_handler& handle)
{
    // One reference captured: held in place, no allocation per message.
    const listen_rate_check within_rate = [&q] { return ask_rate(q); };
    return handle(message, q.source, within_rate);
}

void serve_datagrams(listener& l, int fd, int64_t now_ms, const listen_handler& handle)
{
    static uint8_t buffer[DATAGRAM_MAX];
    for (size_t i = 0; i < LISTEN_DATAGRAMS_PER_PASS; ++i) {
        proc_address from{};
        const long n = proc.receive_from(fd, buffer, sizeof buffer, &from);
        if (n < 0)
            return;
        rate_question q{l, from, allowed_sources_has(l.allowed, from), now_ms};
        if (!q.allowed && !take_rate(l, from, false, now_ms))
            continue;
        const size_t size = std::min<size_t>(size_t(n), sizeof buffer);
        // A datagram cut short is passed on whole in size: the handler drops it.
        const std::vector<uint8_t> answer = size_t(n) > sizeof buffer
                                                ? std::vector<uint8_t>()
                                                : answer_of(q, std::span<const uint8_t>(buffer, size), handle);
        if (!answer.empty())
            proc.send_to(fd, answer.data(), answer.size(), from);
    }
}

// The connections of `source` not from an allowed address: an allowed one
// counts against no source's share.
size_t connections_of(const listener& l, const source_key& source)
{
    return size_t(std::count_if(l.connections.begin(), l.connections.end(),
                                [&](const listen_connection& c) { return !c.allowed && c.source == source; }));
}

// The source holding the most connections not from an allowed address, and how many.
std::pair<source_key, size_t> heaviest_source(const listener& l)
{
    std::pair<source_key, size_t> heaviest{{}, 0};
    for (const listen_connection& c : l.connections)
        if (const size_t held = c.allowed ? 0 : connections_of(l, c.source); held > heaviest.second)
            heaviest = {c.source, held};
    return heaviest;
}

// Closes the longest idle connection that `pick` takes; false when it takes none.
template <typename Pick>
bool close_longest_idle(listener& l, const Pick& pick)
{
    auto oldest = l.connections.end();
    for (auto it = l.connections.begin(); it != l.connections.end(); ++it)
        if (pick(*it) && (oldest == l.connections.end() || it->idle_since_ms < oldest->idle_since_ms))
            oldest = it;
    if (oldest == l.connections.end())
        return false;
    proc.close(oldest->fd);
    l.connections.erase(oldest);
    return true;
}

// Whether the new connection `c` gets a slot. A source the confs do not
// allow holds a few at most; when all are taken, such a source holding
// more than its share after the newcomer gives up its longest idle one. A
// source the confs allow (a TCP peer's address is its own) has no share of
// its own, since a primary notifies many zones at once, one connection
// each: it takes the slot of one not allowed, or else the longest idle.
bool make_room(listener& l, const listen_connection& c)
{
    const size_t held = c.allowed ? 0 : connections_of(l, c.source);
    if (held >= LISTEN_TCP_PER_SOURCE)
        return false;
    if (l.connections.size() < l.slots)
        return true;
    if (c.allowed)
        return close_longest_idle(l, [](const listen_connection& other) { return !other.allowed; }) ||
               close_longest_idle(l, [](const listen_connection&) { return true; });
    const auto [heaviest, most] = heaviest_source(l);
    // An init-capture: clang 14, which builds the fuzz targets, captures no structured binding.
    return most > held + 1 && close_longest_idle(l, [source = heaviest](const listen_connection& other) {
               return !other.allowed && other.source == source;
           });
}

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void accept_connections(listener& l, int fd, int64_t now_ms)
{
    for (size_t i = 0; i < LISTEN_ACCEPTS_PER_PASS; ++i) {
        listen_connection c;
        errno = 0;
        c.fd = proc.accept(fd, &c.peer);
        if (c.fd < 0) {
            if (out_of_descriptors(errno))
                l.accept_paused_until_ms = now_ms + LISTEN_ACCEPT_PAUSE_MS;
            return;
        }
        c.source = source_key_anonymous(c.peer);
        c.allowed = allowed_sources_has(l.allowed, c.peer);
        // A connection counts as a message of a source the confs do not
        // allow: one that connects again and again is soon not read.
        if ((!c.allowed && !take_rate(l, c.peer, false, now_ms)) || !make_room(l, c)) {
            proc.close(c.fd);
            ++l.tcp_turned_away;
            continue;
        }
        c.idle_since_ms = now_ms;
        l.connections.push_back(std::move(c));
    }
}

// The length of the message at `at` in `in` when the whole of it is there
// (or its length says it is too long).
bool whole_message(const std::vector<uint8_t>& in, size_t at, size_t* length)
{
    if (in.size() - at < TCP_LENGTH_BYTES)
        return false;
    wire_cursor field = wire_at(in.data() + at, in.data() + at + TCP_LENGTH_BYTES, in.data() + at);
    *length = wire_u16(field);
    return *length > LISTEN_TCP_MESSAGE_MAX || in.size() - at >= TCP_LENGTH_BYTES + *length;
}

bool has_whole_message(const listen_connection& c)
{
    size_t length = 0;
    return whole_message(c.in, 0, &length);
}

// One read of what is queued. False when the connection is to be closed.
bool read_some(listen_connection& c)
{
    uint8_t buffer[LISTEN_TCP_READ_BYTES];
    const long n = proc.read(c.fd, reinterpret_cast<char*>(buffer), sizeof buffer);
    if (n == PROC_READ_AGAIN)
        return true;
    if (n <= 0)
        return false;
    c.in.insert(c.in.end(), buffer, buffer + n);
    return true;
}

// Answers the message of `length` bytes at `at` in `in`. False when the
// connection is to be closed: a message that gets no answer (a response,
// malformed, of length 0) is no NOTIFY, and a peer that sends one is not
// heard further; nor is a source the confs do not allow once it sends
// beyond its rate. An allowed source's message over its rate goes
// unanswered, the connection kept.
bool answer_message(listener& l, listen_connection& c, size_t at, size_t length, int64_t now_ms,
                    const listen_handler& handle)
{
    c.idle_since_ms = now_ms;
    rate_question q{l, c.peer, c.allowed, now_ms};
    if (!c.allowed && !take_rate(l, c.peer, false, now_ms))
        return false;
    const std::vector<uint8_t> answer =
        answer_of(q, std::span<const uint8_t>(c.in.data() + at + TCP_LENGTH_BYTES, length), handle);
    if (q.over)
        return true;
    if (answer.empty())
        return false;
    std::vector<uint8_t> framed{uint8_t(answer.size() >> 8), uint8_t(answer.size())};
    framed.insert(framed.end(), answer.begin(), answer.end());
    // An answer is a few hundred bytes: a peer that cannot take it at once
    // is not waited for.
    return proc.write(c.fd, framed.data(), framed.size()) == long(framed.size());
}

// One pass on a connection: a read when no whole message is held, then a
// few messages; what is left waits for the next pass, so that a peer that
// sends faster than it is read does not hold the loop. False when the
// connection is to be closed.
bool serve_connection(listener& l, listen_connection& c, bool readable, int64_t now_ms, const listen_handler& handle)
{
    if (readable && !has_whole_message(c) && !read_some(c))
        return false;
    size_t at = 0;
    for (size_t i = 0; i < LISTEN_TCP_MESSAGES_PER_PASS; ++i) {
        size_t length = 0;
        if (!whole_message(c.in, at, &length))
            break;
        if (length > LISTEN_TCP_MESSAGE_MAX || !answer_message(l, c, at, length, now_ms, handle))
            return false;
        at += TCP_LENGTH_BYTES + length;
    }
    c.in.erase(c.in.begin(), c.in.begin() + long(at));
    return true;
}

void serve_connections(listener& l, const std::vector<int>& ready, int64_t now_ms, const listen_handler& handle)
{
    for (auto it = l.connections.begin(); it != l.connections.end();) {
        bool keep = now_ms - it->idle_since_ms < LISTEN_TCP_IDLE_MS;
        const bool readable = is_ready(ready, it->fd);
        if (keep && (readable || has_whole_message(*it)))
            keep = serve_connection(l, *it, readable, now_ms, handle);
        if (keep) {
            ++it;
        } else {
            proc.close(it->fd);
            it = l.connections.erase(it);
        }
    }
}

}  // namespace

listener::listener()
    : anonymous_rates(rate_table_make(LISTEN_ANONYMOUS_SETS, LISTEN_RATE_PER_SECOND, LISTEN_RATE_BURST, proc.random())),
      allowed_rates(rate_table_make(LISTEN_ALLOWED_SETS, LISTEN_RATE_PER_SECOND, LISTEN_RATE_BURST, proc.random()))
{
}

// The listener owns its descriptors, adopted ones included.
listener::~listener()
{
    for (const proc_socket& s : sockets)
        proc.close(s.fd);
    for (const listen_connection& c : connections)
        proc.close(c.fd);
}

bool listen_address_parse(const std::string& text, proc_address* out)
{
    const size_t at = text.rfind('@');
    // A port of at most five digits cannot overflow `port`: the largest value reached below is
    // 99999, which the range check then refuses.
    if (at == std::string::npos || at + 1 >= text.size() || text.size() - at - 1 > 5)
        return false;
    unsigned port = 0;
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + unsigned(text[i] - '0');
    }
    if (port == 0 || port > 65535 || !proc.parse_address(text.substr(0, at), out))
        return false;
    // Set after the address is parsed, so nothing the parser writes to `out` can replace it.
    out->port = uint16_t(port);
    return true;
}

// Each address gets a UDP and a TCP socket. On failure those already opened stay in `l.sockets`
// and are closed with the listener.
bool listener_open(listener& l, const std::vector<proc_address>& addresses, std::string* error)
{
    for (const proc_address& address : addresses)
        for (const proc_socket_kind kind : {proc_socket_kind::datagram, proc_socket_kind::stream}) {
            const int fd = proc.listen(address, kind);
            if (fd < 0) {
                *error = (kind == proc_socket_kind::datagram ? "UDP " : "TCP ") + proc.address_text(address) + "@" +
                         std::to_string(address.port) + ": " + std::strerror(errno);
                return false;
            }
            l.sockets.push_back({fd, kind});
        }
    return true;
}

void listener_adopt(listener& l, const std::vector<proc_socket>& sockets)
{
    l.sockets.insert(l.sockets.end(), sockets.begin(), sockets.end());
}

void listener_allow(listener& l, const std::vector<address_prefix>& prefixes)
{
    l.allowed = allowed_sources_make(prefixes);
}

void listener_watches(const listener& l, int64_t now_ms, std::vector<proc_watch>& watches)
{
    for (const proc_socket& s : l.sockets)
        if (s.kind == proc_socket_kind::datagram || !accept_paused(l, now_ms))
            watches.push_back({s.fd, false});
    for (const listen_connection& c : l.connections)
        watches.push_back({c.fd, false});
}

void listener_serve(listener& l, const std::vector<int>& ready, int64_t now_ms, const listen_handler& handle)
{
    for (const proc_socket& s : l.sockets) {
        if (!is_ready(ready, s.fd))
            continue;
        if (s.kind == proc_socket_kind::datagram)
            serve_datagrams(l, s.fd, now_ms, handle);
        else if (!accept_paused(l, now_ms))
            accept_connections(l, s.fd, now_ms);
    }
    serve_connections(l, ready, now_ms, handle);
}

int64_t listener_next_ms(const listener& l, int64_t now_ms)
{
    int64_t next = refusal_next_ms(l.refusals, now_ms);
    if (accept_paused(l, now_ms))
        next = std::min(next, l.accept_paused_until_ms - now_ms);
    for (const listen_connection& c : l.connections)
        next = std::min(next, has_whole_message(c) ? 0 : c.idle_since_ms + LISTEN_TCP_IDLE_MS - now_ms);
    return std::max<int64_t>(next, 0);
}

