// Master-file text of received records. (to be written)
#include "zone_writer.hpp"
