// SOA check and zone transfer over TCP.
#pragma once

#include <cstdint>

#include "xfr/framed_reader.hpp"  // read_interrupt
#include "run/run_state.hpp"
#include "zonefile/record_writer.hpp"

// What getzone gives when writing the zone file failed, the line saying so
// written: no outcome code and no exit status. The entry ends the run at
// once with RESULT_FAIL, printing nothing more, and removes the temporary
// file, which holds part of a zone at most.
constexpr int RESULT_WRITE_FAILED = -3;

// Asks the servers of `zp` in turn, receiving with `reader` (whose message
// buffer, once grown, serves every later message, of later calls too), a
// transfer writing the zone file of `writer`; gives an outcome code
// (run_state.hpp) or RESULT_WRITE_FAILED. `port` is in network byte order.
int getzone(zone_file_writer& writer, tcp_reader& reader, zone_request* zp, uint32_t serial_no,
            uint16_t port);

// Sends `msg` framed by its 2-byte length in one gather write; 0, or -1.
int writemsg(int sock, const uint8_t* msg, int len);
