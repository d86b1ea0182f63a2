// Reloads over a control socket take turns: a few requests to one socket at
// once, the rest waiting in order. A server that hangs then holds a few
// children of its own zones, not one process per zone, and zones behind
// another socket never wait for it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

// Requests under way to one socket at most.
constexpr size_t CONTROL_REQUESTS_PER_SOCKET = 4;

struct control_line {
    size_t running = 0;
    std::deque<std::string> waiting;  // zone keys, in their order
};

struct control_queue {
    std::map<std::string, control_line> by_socket;
};

// True when a request to `socket` may start now (it is counted); else
// `zone_key` waits for its turn.
bool control_queue_enter(control_queue& q, const std::string& socket, const std::string& zone_key);

// A request to `socket` ended: the zone whose turn it is now, counted as
// running (empty: none waits).
std::string control_queue_leave(control_queue& q, const std::string& socket);
