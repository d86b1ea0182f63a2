// Master-file text of received records: the default profile.
#pragma once

#include <cstdint>

#include "wire/record.hpp"
#include "zonefile/record_writer.hpp"

// Writes `record` to the zone file of `w` as the default profile does: the types it knows
// (seed_shape_of), each from its compressed names or its RDATA; a type
// without text is counted (passed_over) and a repeated SOA passed over, and
// neither written. Refused, with nothing written, when a name cannot be
// expanded, RDATA runs past the message or lacks the address or protocol
// its text needs, or the data passes 2048 bytes. Write_failed on a write error on
// the writer's stream ("<path>: <error>" written) or when the WKS
// tables cannot be read for want of memory.
record_outcome write_seed_record(zone_file_writer& w, const wire_record& record);

// The most bytes of data (RDATA, or its names as text) the default writer takes.
constexpr int SEED_MAX_DATA_SIZE = 2048;

// The size of `record`'s data as write_seed_record measures it against
// SEED_MAX_DATA_SIZE, or -1 when its data cannot be read or its type has no
// text. For the line that says why a record was refused.
int seed_data_size(const wire_record& record);

// Writes the record whose owner name is at `rr` in the message `msg` of
// `msglen` bytes with write_seed_record and `w`. Gives the bytes the record takes
// from its owner name on (seed_record_extent), -1 when it cannot be read or
// is refused, or PRINT_OUTPUT_WRITE_FAILED.
int print_output(zone_file_writer& w, const uint8_t* msg, int msglen, const uint8_t* rr);
