// The sockets on which zonepulld takes DNS messages: UDP and TCP on the
// addresses of --listen ADDRESS@PORT, and those systemd hands over. Each
// message goes to a handler, whose answer is sent back; a source that sends
// more than its share is not heard for a while.
#pragma once

#include "platform/process.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

// Messages a second one source may send, and how many at once.
constexpr double LISTEN_RATE_PER_SECOND = 20;
constexpr double LISTEN_RATE_BURST = 40;
// A TCP connection is closed after this long without a whole message.
constexpr int64_t LISTEN_TCP_IDLE_MS = 5000;
constexpr size_t LISTEN_TCP_MAX = 32;
// A longer message over TCP closes the connection: no NOTIFY is so long.
constexpr size_t LISTEN_TCP_MESSAGE_MAX = 16384;

// "ADDRESS@PORT", an IPv4 or IPv6 address and a port from 1 to 65535.
bool listen_address_parse(const std::string& text, proc_address* out);

struct listen_connection {
    int fd = -1;
    proc_address peer{};
    std::vector<uint8_t> in;  // bytes of the next message, its length first
    int64_t idle_since_ms = 0;
};

struct listen_bucket {
    double tokens = LISTEN_RATE_BURST;
    int64_t at_ms = 0;
};

struct listener {
    std::vector<proc_socket> sockets;
    std::vector<listen_connection> connections;
    std::map<std::string, listen_bucket> buckets;  // by the source's address bytes
    uint64_t rate_dropped = 0;                     // messages not heard for the rate

    listener() = default;
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    ~listener();
};

// The answer to one message from `source` (empty: none).
using listen_handler = std::function<std::vector<uint8_t>(std::span<const uint8_t>, const proc_address&)>;

// Opens a UDP and a TCP socket on each address; false with the reason.
bool listener_open(listener& l, const std::vector<proc_address>& addresses, std::string* error);
// Takes the sockets systemd handed over.
void listener_adopt(listener& l, const std::vector<proc_socket>& sockets);

// The descriptors the loop waits on for the listener.
void listener_watches(const listener& l, std::vector<proc_watch>& watches);

// Serves what arrived on the `ready` descriptors at `now_ms`, and closes
// TCP connections that stayed idle too long.
void listener_serve(listener& l, const std::vector<int>& ready, int64_t now_ms, const listen_handler& handle);

// When the next idle connection is to be closed (a large number without one).
int64_t listener_next_ms(const listener& l, int64_t now_ms);

// Whether a message from `source` at `now_ms` is within its rate (taking
// its share when it is).
bool listener_take_rate(listener& l, const proc_address& source, int64_t now_ms);
