// SOA check and zone transfer over TCP.
#pragma once

#include <cstdint>

#include "xfr/framed_reader.hpp"  // read_interrupt
#include "run/run_state.hpp"

// Asks the servers of `zp` in turn; gives an outcome code (run_state.hpp),
// or RESULT_FATAL when writing the zone file failed. `port` is in network
// byte order.
int getzone(zone_request* zp, uint32_t serial_no, uint16_t port);

// Sends `msg` framed by its 2-byte length in one gather write; 0, or -1.
int writemsg(int sock, const uint8_t* msg, int len);
