// Start-up shared by the fuzz targets that run the agent's writer: what the
// entry routine would have set up before the transfer.
#pragma once

#include <cstdio>

#include "db_glue.hpp"
#include "fuzz_support.hpp"
#include "ns.hpp"

// Quiet diagnostics, the service and protocol tables, and db_stream on a
// temporary file whose name (for messages) is `name`.
inline void start_agent(char* name)
{
    silence_diagnostics();
    read_service_table();
    read_protocol_table();
    tmp_name = name;
    db_stream = std::tmpfile();
    fuzz_check(db_stream != nullptr, "a temporary file for db_stream");
}
