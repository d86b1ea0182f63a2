// Serial and timers of an SOA record. (to be written)
#include "soa_reader.hpp"
