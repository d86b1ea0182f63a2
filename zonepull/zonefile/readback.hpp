// Reading a record's data text back with libknot's zone parser, the parser
// kzonecheck and Knot load zones with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
extern "C" {
#include <libzscanner/scanner.h>
}

// The parser and the line it reads, set up on first use and kept: a record
// costs a parse of its own line, no allocation.
struct readback_parser {
    readback_parser() = default;
    readback_parser(const readback_parser&) = delete;
    readback_parser& operator=(const readback_parser&) = delete;
    ~readback_parser();

    // One record's line: an owner and TTL, class, type, the data text (at
    // most four characters for each of 65535 RDATA bytes, and its blanks),
    // the end.
    static constexpr size_t LINE_ROOM = 4 * 65535 + 4096;
    zs_scanner_t scanner;
    bool ready = false;
    char line[LINE_ROOM];
};

// Whether `text`, the data of a record of `type` in presentation form (of
// class `cls`, which does not change the data's form), reads back with
// `parser` as exactly `rdata` (names uncompressed, as the library holds
// them after parsing the wire form).
bool reads_back_as(readback_parser& parser, uint16_t type, uint16_t cls, std::string_view text,
                   std::span<const uint8_t> rdata);
