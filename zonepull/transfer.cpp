// SOA check and zone transfer over TCP. (to be written)
#include "transfer.hpp"

volatile sig_atomic_t read_interrupt = 0;

int getzone(zone_request*, uint32_t, uint16_t) { return RESULT_FAIL; }
