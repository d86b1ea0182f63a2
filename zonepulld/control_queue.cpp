// Turns at the control sockets.
#include "control_queue.hpp"

// True means the caller holds a turn, to be given back with control_queue_leave; false means its
// key waits until a leave returns it.
bool control_queue_enter(control_queue& q, const std::string& socket, const std::string& zone_key)
{
    control_line& line = q.by_socket[socket];
    if (line.running < CONTROL_REQUESTS_PER_SOCKET) {
        ++line.running;
        return true;
    }
    line.waiting.push_back(zone_key);
    return false;
}

std::string control_queue_leave(control_queue& q, const std::string& socket)
{
    auto it = q.by_socket.find(socket);
    if (it == q.by_socket.end())
        return "";
    control_line& line = it->second;
    if (!line.waiting.empty()) {
        // The turn passes straight to the longest waiting zone, so `running` stays unchanged.
        std::string next = std::move(line.waiting.front());
        line.waiting.pop_front();
        return next;
    }
    if (line.running > 0)
        --line.running;
    if (line.running == 0)
        q.by_socket.erase(it);
    return "";
}
