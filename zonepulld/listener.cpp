// The listening sockets and their TCP connections.
#include "listener.hpp"

#include "wire/cursor.hpp"
#include "wire/dns.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Buckets kept before the full ones are forgotten.
constexpr size_t BUCKETS_KEPT = 4096;
// A DNS message over TCP carries its length in two bytes first.
constexpr size_t TCP_LENGTH_BYTES = 2;
// What a datagram can hold; longer ones are cut and then dropped by the handler.
constexpr size_t DATAGRAM_MAX = 65535;

// The key is the raw address without the port, so a sender changing its source port stays in the
// same bucket. IPv4 gives 4 bytes and IPv6 16, so the two families cannot collide.
std::string source_key(const proc_address& a)
{
    return std::string(reinterpret_cast<const char*>(a.bytes), a.family == 4 ? 4 : 16);
}

bool is_ready(const std::vector<int>& ready, int fd)
{
    return std::find(ready.begin(), ready.end(), fd) != ready.end();
}

void serve_datagrams(listener& l, int fd, int64_t now_ms, const listen_handler& handle)
{
    // Static to keep 64 KiB off the stack. The handler gets a view into it, valid only until the
    // next receive, so each datagram is answered before another is read.
    static uint8_t buffer[DATAGRAM_MAX];
    // A flood is not read to its end at once: the loop has other work.
    for (int i = 0; i < 256; ++i) {
        proc_address from{};
        const long n = proc.receive_from(fd, buffer, sizeof buffer, &from);
        if (n < 0)
            return;
        // The token is taken before the handler runs, so a source over its rate costs no parsing
        // or signature check. Its datagram is still consumed from the queue.
        if (!listener_take_rate(l, from, now_ms))
            continue;
        const size_t size = std::min<size_t>(size_t(n), sizeof buffer);
        // A datagram cut short is passed on whole in size: the handler drops it.
        const std::vector<uint8_t> answer =
            size_t(n) > sizeof buffer ? std::vector<uint8_t>() : handle(std::span<const uint8_t>(buffer, size), from);
        if (!answer.empty())
            proc.send_to(fd, answer.data(), answer.size(), from);
    }
}

void accept_connections(listener& l, int fd, int64_t now_ms)
{
    for (;;) {
        listen_connection c;
        c.fd = proc.accept(fd, &c.peer);
        if (c.fd < 0)
            return;
        // At the limit the connection is accepted and closed at once; left in the queue, it would
        // keep the listening socket readable.
        if (l.connections.size() >= LISTEN_TCP_MAX) {
            proc.close(c.fd);
            continue;
        }
        c.idle_since_ms = now_ms;
        l.connections.push_back(std::move(c));
    }
}

// Reads what is queued; answers each whole message. False when the
// connection is to be closed.
bool serve_connection(listener& l, listen_connection& c, int64_t now_ms, const listen_handler& handle)
{
    uint8_t buffer[4096];
    for (;;) {
        const long n = proc.read(c.fd, reinterpret_cast<char*>(buffer), sizeof buffer);
        if (n == PROC_READ_AGAIN)
            return true;
        if (n <= 0)
            return false;
        // One read may end inside a message or hold several, so bytes gather in `in` and an
        // unfinished tail waits there for the next call.
        c.in.insert(c.in.end(), buffer, buffer + n);
        while (c.in.size() >= TCP_LENGTH_BYTES) {
            wire_cursor field = wire_at(c.in.data(), c.in.data() + TCP_LENGTH_BYTES, c.in.data());
            const size_t length = wire_u16(field);
            // Checked before the body has arrived, which bounds `in`: less than one largest framed
            // message is left over between reads, plus at most 4096 new bytes.
            if (length > LISTEN_TCP_MESSAGE_MAX)
                return false;
            if (c.in.size() < TCP_LENGTH_BYTES + length)
                break;
            // Only a complete message restarts the idle clock; a peer sending single bytes does
            // not prolong its connection.
            c.idle_since_ms = now_ms;
            std::vector<uint8_t> answer;
            if (listener_take_rate(l, c.peer, now_ms))
                answer = handle(std::span<const uint8_t>(c.in.data() + TCP_LENGTH_BYTES, length), c.peer);
            // Erased only after the handler returns, because its span points into `in`. A message
            // over the rate is removed too, unanswered, and the connection stays open.
            c.in.erase(c.in.begin(), c.in.begin() + long(TCP_LENGTH_BYTES + length));
            if (answer.empty())
                continue;
            // The length goes high byte first: an answer of 300 bytes is preceded by 1 and 44.
            std::vector<uint8_t> framed{uint8_t(answer.size() >> 8), uint8_t(answer.size())};
            framed.insert(framed.end(), answer.begin(), answer.end());
            // An answer is a few hundred bytes: a peer that cannot take it
            // at once is not waited for.
            if (proc.write(c.fd, framed.data(), framed.size()) != long(framed.size()))
                return false;
        }
    }
}

}  // namespace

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

void listener_watches(const listener& l, std::vector<proc_watch>& watches)
{
    for (const proc_socket& s : l.sockets)
        watches.push_back({s.fd, false});
    for (const listen_connection& c : l.connections)
        watches.push_back({c.fd, false});
}

// Accepting comes before any connection is closed, so a new connection cannot receive the
// descriptor number of one listed in `ready` and be mistaken for it.
void listener_serve(listener& l, const std::vector<int>& ready, int64_t now_ms, const listen_handler& handle)
{
    for (const proc_socket& s : l.sockets) {
        if (!is_ready(ready, s.fd))
            continue;
        if (s.kind == proc_socket_kind::datagram)
            serve_datagrams(l, s.fd, now_ms, handle);
        else
            accept_connections(l, s.fd, now_ms);
    }
    for (auto it = l.connections.begin(); it != l.connections.end();) {
        // Idle time is judged first: a connection past its limit is closed even when data is
        // waiting.
        bool keep = now_ms - it->idle_since_ms < LISTEN_TCP_IDLE_MS;
        if (keep && is_ready(ready, it->fd))
            keep = serve_connection(l, *it, now_ms, handle);
        if (keep) {
            ++it;
        } else {
            proc.close(it->fd);
            it = l.connections.erase(it);
        }
    }
}

int64_t listener_next_ms(const listener& l, int64_t now_ms)
{
    // With no connections the wait is practically endless; half the maximum leaves the caller room
    // to add to it.
    int64_t next = INT64_MAX / 2;
    for (const listen_connection& c : l.connections)
        next = std::min(next, c.idle_since_ms + LISTEN_TCP_IDLE_MS - now_ms);
    // A deadline already passed gives 0, never a negative wait.
    return std::max<int64_t>(next, 0);
}

bool listener_take_rate(listener& l, const proc_address& source, int64_t now_ms)
{
    const std::string key = source_key(source);
    auto it = l.buckets.find(key);
    if (it == l.buckets.end()) {
        // Only buckets that would be full by now are forgotten. A new bucket starts full, so a
        // source that returns is treated exactly as if its old one had been kept.
        if (l.buckets.size() >= BUCKETS_KEPT)
            std::erase_if(l.buckets, [&](const auto& entry) {
                return entry.second.tokens + double(now_ms - entry.second.at_ms) * LISTEN_RATE_PER_SECOND / 1000 >=
                       LISTEN_RATE_BURST;
            });
        it = l.buckets.emplace(key, listen_bucket{LISTEN_RATE_BURST, now_ms}).first;
    }
    listen_bucket& b = it->second;
    // Refill is worked out on use, without a timer. At a rate of 5 per second, 300 ms would add
    // 1.5 tokens; the fraction is kept, and the burst caps what a quiet source can save up.
    b.tokens = std::min(LISTEN_RATE_BURST, b.tokens + double(now_ms - b.at_ms) * LISTEN_RATE_PER_SECOND / 1000);
    // Moved on even when the request is refused, or the same elapsed time would be credited again.
    b.at_ms = now_ms;
    if (b.tokens < 1) {
        ++l.rate_dropped;
        return false;
    }
    b.tokens -= 1;
    return true;
}
