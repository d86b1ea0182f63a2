// The sockets on which zonepulld takes DNS messages: UDP and TCP on the
// addresses of --listen ADDRESS@PORT, and those systemd hands over. Each
// message goes to a handler, whose answer is sent back; a source that sends
// more than its share is not heard for a while, but for the NOTIFYs a zone
// takes from its own primaries (SERVERS, NOTIFY_FROM), which are all
// answered. One pass of the loop does a bounded amount of work here,
// whatever the peers send.
#pragma once

#include "conf.hpp"
#include "platform/process.hpp"
#include "refusal_tally.hpp"
#include "source_limit.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Messages a second one source may send, and how many at once. Sources the
// confs allow to notify have buckets of their own, so that no flood of
// others takes their share; theirs are charged only for what is not a
// NOTIFY of one of their zones (a primary restarting notifies every zone at
// once, and a NOTIFY left unanswered is sent again seconds later).
constexpr double LISTEN_RATE_PER_SECOND = 20;
constexpr double LISTEN_RATE_BURST = 40;
// Sets of buckets for the other sources (RATE_WAYS each), and for the allowed ones.
constexpr size_t LISTEN_ANONYMOUS_SETS = 1024;
constexpr size_t LISTEN_ALLOWED_SETS = 256;
// A TCP connection is closed after this long without a whole message.
constexpr int64_t LISTEN_TCP_IDLE_MS = 5000;
// TCP connections at once (fewer when the descriptors do not suffice), and
// from one source the confs do not allow (an IPv4 address, an IPv6 /56);
// an allowed one, which notifies many zones at once, may hold them all.
constexpr size_t LISTEN_TCP_MAX = 32;
constexpr size_t LISTEN_TCP_PER_SOURCE = 4;
// A longer message over TCP closes the connection: no NOTIFY is so long;
// so does one that gets no answer (a response, malformed, of length 0).
constexpr size_t LISTEN_TCP_MESSAGE_MAX = 16384;
// The work of one pass: datagrams read from one socket, connections
// accepted, and per connection one read and this many messages.
constexpr size_t LISTEN_DATAGRAMS_PER_PASS = 256;
constexpr size_t LISTEN_ACCEPTS_PER_PASS = 16;
constexpr size_t LISTEN_TCP_MESSAGES_PER_PASS = 64;
constexpr size_t LISTEN_TCP_READ_BYTES = 4096;
// With no descriptor left for a connection, the listening sockets are not
// watched for this long (a waiting connection would wake the loop at once).
constexpr int64_t LISTEN_ACCEPT_PAUSE_MS = 100;

// "ADDRESS@PORT", an IPv4 or IPv6 address and a port from 1 to 65535.
bool listen_address_parse(const std::string& text, proc_address* out);

struct listen_connection {
    int fd = -1;
    proc_address peer{};
    source_key source{};      // the peer as counted against LISTEN_TCP_PER_SOURCE
    bool allowed = false;     // the confs allow the peer to notify
    std::vector<uint8_t> in;  // bytes of the next messages, each its length first
    int64_t idle_since_ms = 0;
};

struct listener {
    std::vector<proc_socket> sockets;
    std::vector<listen_connection> connections;
    size_t slots = LISTEN_TCP_MAX;  // TCP connections at once
    allowed_sources allowed;
    rate_table anonymous_rates;
    rate_table allowed_rates;
    refusal_tally refusals;
    uint64_t rate_dropped = 0;    // messages not heard for the rate
    uint64_t tcp_turned_away = 0; // connections closed at once for a source holding its share
    int64_t accept_paused_until_ms = 0;

    listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    ~listener();
};

// Whether the message in hand is within its source's rate, taking its
// share when it is. A source the confs do not allow is charged before its
// message is read, so for it this is always true; for an allowed one the
// handler asks before acting on anything but a NOTIFY that a zone takes
// from it, and gives no answer when told no.
using listen_rate_check = std::function<bool()>;
// The answer to one message from `source` (empty: none).
using listen_handler =
    std::function<std::vector<uint8_t>(std::span<const uint8_t>, const proc_address&, const listen_rate_check&)>;

// Opens a UDP and a TCP socket on each address; false with the reason.
bool listener_open(listener& l, const std::vector<proc_address>& addresses, std::string* error);
// Takes the sockets systemd handed over.
void listener_adopt(listener& l, const std::vector<proc_socket>& sockets);

// The sources that may notify some zone (their own buckets from now on).
void listener_allow(listener& l, const std::vector<address_prefix>& prefixes);

// The descriptors the loop waits on for the listener at `now_ms`.
void listener_watches(const listener& l, int64_t now_ms, std::vector<proc_watch>& watches);

// Serves what arrived on the `ready` descriptors at `now_ms`, and closes
// TCP connections that stayed idle too long.
void listener_serve(listener& l, const std::vector<int>& ready, int64_t now_ms, const listen_handler& handle);

// When the listener next has work without a descriptor becoming ready: a
// message already read, an idle connection to close, the end of an accept
// pause, a count of refusals to log (a large number without one).
int64_t listener_next_ms(const listener& l, int64_t now_ms);
