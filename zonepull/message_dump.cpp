// Readable dump of a received DNS message. (to be written)
#include "message_dump.hpp"
