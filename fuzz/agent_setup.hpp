// Start-up shared by the fuzz targets that run the agent's writer: what the
// entry routine would have set up before the transfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "zonefile/service_tables.hpp"
#include "fuzz_support.hpp"
#include "run/run_state.hpp"
#include "wire/cursor.hpp"
#include "zonefile/record_writer.hpp"

// The target's zone file, as the entry would hold it: the stream (read back
// here) and the writer on it, kept from one input to the next.
inline std::FILE* db_stream = nullptr;
inline zone_file_writer fuzz_writer;

// Quiet diagnostics, the service and protocol tables, and the writer on a
// temporary file whose name (for messages) is `name`.
inline void start_agent(char* name)
{
    silence_diagnostics();
    read_service_table();
    read_protocol_table();
    db_stream = std::tmpfile();
    fuzz_check(db_stream != nullptr, "a temporary file for db_stream");
    fuzz_writer.out.attach(db_stream, name);
}

// Empties db_stream for the next input.
inline void empty_db_stream()
{
    std::rewind(db_stream);
    fuzz_check(ftruncate(fileno(db_stream), 0) == 0, "db_stream can be emptied");
}

// Calls `take(message, length)` for each TCP frame of the input (2-byte
// length, then the message), as a server sends them after the AXFR query;
// the last message is cut short where the input ends.
template <typename Take>
void for_each_frame(const uint8_t* data, size_t size, Take take)
{
    size_t pos = 0;
    while (size - pos >= 2) {
        const size_t announced = getshort(data + pos);
        pos += 2;
        const size_t len = announced < size - pos ? announced : size - pos;
        take(data + pos, len);
        pos += len;
    }
}

// Where getzone finds the records of a transfer message: offset 12, behind
// one question when QDCOUNT is not 0; the message start when it is shorter
// than a header.
inline const uint8_t* records_start(const uint8_t* msg, size_t len)
{
    if (len < 12)
        return msg;
    wire_cursor c = wire_at(msg, msg + len, msg + 12);
    if (getshort(msg + 4) != 0) {
        wire_skip_name(c);
        wire_skip(c, 4);
    }
    return c.failed ? msg + 12 : c.pos;
}
