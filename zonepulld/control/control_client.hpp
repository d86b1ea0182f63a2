// Asking a name server over its control socket to load a zone again, in a
// child of its own (proc.start_task), so that a server that never answers,
// or answers a byte at a time, holds only that child.
#pragma once

#include "platform/process.hpp"

#include <cstdint>
#include <string>

// A name server whose control socket takes a zone reload.
enum class proc_control_kind : uint8_t { knot, nsd };

// Asks in this process: NSD's exchange bounded by `timeout_ms` in all,
// Knot's by `timeout_ms` for each receive (libknot's time-out), so a server
// that trickles its answer holds it longer; the child below bounds both.
bool control_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone, int timeout_ms,
                    std::string* error);

// Starts a child that asks the name server on the control socket
// `socket_path` to load `zone` again (knot: zone-reload; nsd: reload): pid
// and output pipe as spawn gives them. The child exits 0 when the server
// took the request (it loads the zone after it answered), else 1 with the
// reason as its one line of output; `timeout_ms` bounds the whole request,
// however slowly the server answers. The task's arguments are the kind
// ("knot" or "nsd"), the socket and the zone.
proc_child control_start_reload(proc_control_kind kind, const std::string& socket_path, const std::string& zone,
                                int timeout_ms);
