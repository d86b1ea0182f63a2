// Readable dump of a received DNS message.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the message of `msglen` bytes to `stream`; nothing when `stream` is null.
void dump_message(const uint8_t* msg, int msglen, FILE* stream);

// A number of seconds in words ("1 days 1 hour 1 min 1 sec"), in name_text_buffer.
const char* duration_text(uint32_t seconds);
