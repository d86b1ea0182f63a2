// Readable dump of a received DNS message.
//
// Every read stays inside the `msglen` bytes of the message. Names are
// expanded against the smaller of the message's end and its first 512 bytes;
// a name that cannot be expanded there ends the dump.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the message of `msglen` bytes to `stream`: header block, questions
// and the records of the three record sections. Nothing when `stream` or
// `msg` is null or `msglen` is negative.
void dump_message(const uint8_t* msg, int msglen, FILE* stream);

// Writes the resource record at `pos` of the message and gives the position
// reached (which need not be the end of its RDATA), or null when a name of
// the record cannot be expanded or the record runs past the message's end.
const uint8_t* dump_record(const uint8_t* pos, const uint8_t* msg, int msglen, FILE* stream);

// Writes the compressed name at `pos` ("." for the root), no line end; gives
// the position just after it, or null (nothing written) when it cannot be
// expanded.
const uint8_t* dump_name(const uint8_t* pos, const uint8_t* msg, int msglen, FILE* stream);

// A duration in words, held in the value itself, so that two of them in one
// printf each keep their own; the longest, of 2^32-1 seconds, is
// "49710 days 6 hours 28 mins 15 secs".
struct duration_words {
    char text[40];
};

// A number of seconds in words ("1 days 1 hour 1 min 1 sec"; "" for 0).
duration_words duration_text(uint32_t seconds);
