// libknot, the DNS library the modern profile's text comes from. Its
// headers are C without C++ guards.
#pragma once

extern "C" {
#include <libknot/libknot.h>
}
