// Master-file text of received records for today's parsers (ZONEPULL_PROFILE=modern).
#pragma once

#include <cstdint>

#include "wire/record.hpp"
#include "zonefile/record_writer.hpp"

// Writes `record` to the zone file of `w` as write_seed_record does, with these
// changes: every record is written, each with its TTL (unsigned) and its
// class as IN, CH, HS or CLASSnn; each TXT and HINFO character-string is a
// quoted string of its own with \DDD escapes; the types the default profile
// knows nothing of, and those current parsers do not all read, go out in
// the presentation form of libknot (when libknot's zone parser reads that
// text back as the record) or the generic form of RFC 3597. Names, owners
// and $ORIGIN lines too, have every byte outside letters, digits, - _ * /
// as \DDD. Owners and $ORIGIN lines follow the default profile's rules and
// state, except that the first owner of a zone file is never blank (the
// root as "."), and only the first SOA record of a zone file is written.
// Refused, with nothing written, when the RDATA runs past the message, a
// name cannot be expanded, or the RDATA does not have the shape or the
// values its type asks for (then, unless quiet, "zonepull: record OWNER.
// TYPE: data malformed for its type, not written" on stderr); write_failed
// on a write error, as write_seed_record.
record_outcome write_modern_record(zone_file_writer& w, const wire_record& record);

// Writes the record whose owner name is at `rr` in the message `msg` of
// `msglen` bytes with write_modern_record and `w`. Gives the bytes the record takes
// from its owner name on (owner, fixed fields and RDLENGTH), -1 when it
// cannot be read or is refused, or PRINT_OUTPUT_WRITE_FAILED.
int print_output_modern(zone_file_writer& w, const uint8_t* msg, int msglen,
                        const uint8_t* rr);
