// Master-file text of received records.
#pragma once

#include <cstdint>

// Writer state between records of one zone file.
extern char last_origin[256];
extern char last_owner[256];
extern int soa_written;
extern uint32_t soa_minimum;

// Writes the record whose owner name is at `rr` in the message `msg` of
// `msglen` bytes to db_stream. Gives the bytes the record takes from its
// owner name on, or -1 when it cannot be written. A write error on db_stream
// ends the process with status 3.
int print_output(const uint8_t* msg, int msglen, const uint8_t* rr);

// Begins a zone file: last_origin is `origin`, the rest as at start.
void reset_output(const char* origin);
