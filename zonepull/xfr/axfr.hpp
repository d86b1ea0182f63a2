// The zone transfer (AXFR) over a connection whose SOA check found the
// server's copy newer.
#pragma once

#include "xfr/attempt.hpp"

// Pulls the zone over the open connection `sock` into at.writer: with
// at.ixfr_from, by an IXFR whose difference is applied to the file held (or
// whose whole zone is written), else by an AXFR. Gives complete,
// up_to_date (an IXFR answered with the serial held), ixfr_fell_back (its
// line written), transfer_failed, next_server_after_error for a malformed SOA
// record (reported as such, not as a failed transfer), fail_now when a
// query cannot be built, or write_failed when the zone file cannot be
// written.
attempt_outcome transfer_zone(attempt& at, int sock);
