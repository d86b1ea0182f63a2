// A stand-in for getzone, for tests of the entry routine: it returns an
// outcome the test chooses, may write text through the writer, and can
// record what it was handed in a report file.
#pragma once

// Outcome the fake returns; RESULT_FAIL unless a test sets it.
extern int fake_getzone_outcome;
// Text the fake writes through the writer before it returns; null writes
// nothing.
extern const char* fake_getzone_text;
// When not null, the fake writes one line of key=value fields to this file:
// serial, port (network order, as a number), debug, quiet, zone_type,
// origin, source, addrcnt, addrs (in text form, comma-separated), options (the
// resolver option word, hex), db_open (the writer has its stream), db_pos
// (the bytes written through it), trace (1 when trace_stream is open), tmp
// (the writer's temporary file).
extern const char* fake_getzone_report;
