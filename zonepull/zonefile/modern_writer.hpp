// Master-file text of received records for today's parsers (ZONEPULL_PROFILE=modern).
#pragma once

#include <cstdint>

struct expanded_owner;  // zone_writer.hpp

// Writes the record whose owner name is at `rr` in the message `msg` of
// `msglen` bytes to db_stream, as print_output does, with these changes:
// every record is written, each with its TTL (unsigned) and its class as
// IN, CH, HS or CLASSnn; each TXT and HINFO character-string is a quoted
// string of its own with \DDD escapes; the types print_output knows nothing
// of, and those current parsers do not all read, go out in the presentation
// form of libknot or the generic form of RFC 3597. Owners and $ORIGIN lines
// follow print_output's rules and state, and only the first SOA record of a
// zone file is written. Gives the bytes the record takes from its owner name
// on (owner, fixed fields and RDLENGTH), or -1 with nothing written when the
// record runs past the message, a name cannot be expanded, or RDATA does not
// have the shape its type asks for.
int print_output_modern(const uint8_t* msg, int msglen, const uint8_t* rr);

// print_output_modern with the owner expanded already, as print_output_owned.
int print_output_modern_owned(const uint8_t* msg, int msglen, const uint8_t* rr,
                              const expanded_owner* owner);
