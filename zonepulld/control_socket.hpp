// The control socket: `zonepulld check ZONE`, `retransfer ZONE`, `reload`
// and `status` asked of the running daemon over a local stream socket in
// its state folder. The socket file is 0600 in a folder that passes the
// trust rule, and a peer that is neither root nor the daemon's own user is
// refused by its credentials as well. One request line, one answer of a
// few lines, then the connection closes. A pass of the loop does a bounded
// amount of work here, and a client that says nothing is closed soon.
#pragma once

#include "platform/process.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Clients at once; while they are all served the socket is not watched,
// so that waiting connections stay in its backlog.
constexpr size_t CONTROL_CLIENTS_MAX = 8;
// A request line is at most this long, and must come this soon.
constexpr size_t CONTROL_REQUEST_MAX = 512;
constexpr int64_t CONTROL_IDLE_MS = 2000;
// The command waits this long for the daemon's answer.
constexpr int CONTROL_ASK_TIMEOUT_MS = 5000;

// Exit statuses of check, retransfer and reload.
constexpr int CONTROL_DONE = 0;
constexpr int CONTROL_REFUSED = 1;  // the daemon said no (a zone it does not run)
constexpr int CONTROL_NO_DAEMON = 2;

struct control_client {
    int fd = -1;
    std::string in;
    int64_t since_ms = 0;
};

struct control_socket {
    int fd = -1;
    std::string path;
    std::vector<control_client> clients;

    control_socket() = default;
    control_socket(const control_socket&) = delete;
    control_socket& operator=(const control_socket&) = delete;
    // Closes the clients and the socket and removes its file.
    ~control_socket();
};

// STATE_DIR/zonepulld/control.sock
std::string control_socket_path(const std::string& state_dir);

// Opens the socket at `path`; false with the reason.
bool control_socket_open(control_socket& cs, const std::string& path, std::string* error);

// The descriptors the loop waits on for the socket.
void control_socket_watches(const control_socket& cs, std::vector<proc_watch>& watches);

// The answer to one request line (without its newline).
using control_handler = std::function<std::string(const std::string& request)>;

// Accepts what waits on the socket, reads what arrived from the `ready`
// clients, answers each whole request line, and closes clients that have
// been silent for CONTROL_IDLE_MS.
void control_socket_serve(control_socket& cs, const std::vector<int>& ready, int64_t now_ms,
                          const control_handler& handle);

// When the next silent client is due to be closed (a large number: none).
int64_t control_socket_next_ms(const control_socket& cs, int64_t now_ms);

// The command's side: `request` sent to the daemon of `state_dir`, its
// answer's text on stdout (an error on stderr); a CONTROL_* status.
int control_command(const std::string& state_dir, const std::string& request);

// For `zonepulld status`: the running daemon's line for `request`, empty
// when none answers.
std::string control_status_line(const std::string& state_dir, const std::string& request);
