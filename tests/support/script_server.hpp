// Scripted DNS-over-TCP servers for scenario tests.
//
// A group of servers listens on 127.0.0.1, 127.0.0.2, ... (or on addresses
// the test gives, ::1 among them) with one port, as the agent uses one port
// for every server. Each server plays one script per
// connection it accepts, in order (a connection past the last script is
// closed at once), and records every framed query it read. A server with no
// scripts is bound but does not listen, so a connection to it is refused. The whole group
// stops by itself when its lifetime is over, or when it is stopped.
//
//   script_group group;
//   start_scripts(group, {{/* 127.0.0.1 */ {{read_query(), send_message(answer), close_now()}}},
//                         {/* 127.0.0.2: no listener */}}, 10000);
//   ... run the agent against group.port ...
//   stop_scripts(group);
//   group.servers[0].received[0]   // the queries read on its first connection
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_builder.hpp"

enum class step_kind {
    read_query,     // read one framed message and keep it
    send_message,   // send `bytes` framed by its length
    send_raw,       // send `bytes` as they are
    send_zero,      // send a length of 0
    close_now,      // close the connection (orderly)
    close_reset,    // close the connection with a reset
    end_output,     // send the end of data (the peer reads 0), keep reading
    pause,          // wait `ms` milliseconds
};

struct script_step {
    step_kind kind;
    dns_bytes bytes;
    int ms;
};

inline script_step read_query() { return {step_kind::read_query, {}, 0}; }
inline script_step send_message(dns_bytes message) { return {step_kind::send_message, std::move(message), 0}; }
inline script_step send_raw(dns_bytes bytes) { return {step_kind::send_raw, std::move(bytes), 0}; }
inline script_step send_zero() { return {step_kind::send_zero, {}, 0}; }
inline script_step close_now() { return {step_kind::close_now, {}, 0}; }
inline script_step close_reset() { return {step_kind::close_reset, {}, 0}; }
inline script_step end_output() { return {step_kind::end_output, {}, 0}; }
inline script_step pause_ms(int ms) { return {step_kind::pause, {}, ms}; }

using connection_script = std::vector<script_step>;

// One server of a group: its scripts, and what it received per connection.
struct script_server {
    std::vector<connection_script> scripts;
    std::string address;                        // 127.0.0.N or as given, set by start_scripts
    int listener = -1;  // bound socket; listening when there are scripts
    std::vector<int> fillers;  // connections that keep its listen queue full
    std::vector<std::vector<dns_bytes>> received;  // per accepted connection
};

struct script_group {
    std::vector<script_server> servers;
    uint16_t port = 0;  // host byte order
    std::atomic<bool> stopping{false};
    std::mutex lock;    // guards `received`
    std::vector<std::thread> threads;
};

// Binds server i to 127.0.0.(i+1) on one free port and starts each on a
// thread. The servers end after `lifetime_ms`. False when no port could be had.
bool start_scripts(script_group& group, std::vector<std::vector<connection_script>> scripts,
                   int lifetime_ms);

// The same with server i bound to addresses[i] (IPv4 or IPv6 text); a
// server without an address in the list gets 127.0.0.(i+1).
bool start_scripts(script_group& group, std::vector<std::vector<connection_script>> scripts,
                   int lifetime_ms, const std::vector<std::string>& addresses);

// Makes server `index`, one without scripts, listen with a backlog of 0 and
// fills its listen queue with connections that nobody accepts: a connection
// to it then hangs (the system drops its SYNs) instead of being refused.
// False when the queue would not fill.
bool fill_listen_queue(script_group& group, size_t index);

// Ends the servers (closing what is open) and waits for their threads.
void stop_scripts(script_group& group);

// The queries that server `index` read on its connection `connection`.
std::vector<dns_bytes> received_queries(script_group& group, size_t index, size_t connection);

// How many connections server `index` accepted.
size_t accepted_connections(script_group& group, size_t index);
