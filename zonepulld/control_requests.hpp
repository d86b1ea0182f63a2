// What the running daemon does for each request on its control socket
// (control_socket.hpp), and the line it answers.
#pragma once

#include "loop_state.hpp"

#include <string>

// `check ZONE`, `retransfer ZONE`, `reload` or `status [ZONE]`: done, and
// the answer ("ok ..." or "error ...", one line).
std::string control_answer(loop_state& s, const std::string& request);
