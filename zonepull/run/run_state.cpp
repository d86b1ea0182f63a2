// The process-wide state that the parts of zonepull share.
#include "run/run_state.hpp"

int debug_level = 0;
int quiet = 0;
const char* zone_name = nullptr;
FILE* trace_stream = nullptr;
run_result current_result;
