// Reading a record's data text back with libknot's zone parser, the parser
// kzonecheck and Knot load zones with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Whether `text`, the data of a record of `type` in presentation form (of
// class `cls`, which does not change the data's form), reads back as exactly `rdata` (names uncompressed, as the library
// holds them after parsing the wire form). The parser is set up on first
// use and kept; a record costs a parse of its own line, no allocation.
bool reads_back_as(uint16_t type, uint16_t cls, std::string_view text,
                   std::span<const uint8_t> rdata);
