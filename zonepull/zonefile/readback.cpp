// Reading a record's data text back with libknot's zone parser.
//
// The library's text dump and its parser do not always agree: an SVCB
// alpn-id holding ';' or '(' is dumped unquoted, a CAA tag as it is, an
// empty RDATA of a class other than IN as nothing at all. The modern writer
// asks this parser about each record whose text the library made, and
// writes the generic form of RFC 3597 when the text does not read back as
// the record it came from.
#include "zonefile/readback.hpp"

#include <cstring>

#include "text/type_class_text.hpp"

namespace {

bool set_up_scanner(readback_parser& parser)
{
    if (!parser.ready)
        parser.ready = zs_init(&parser.scanner, ".", 1, 0) == 0;
    return parser.ready;
}

void append(char*& p, const char* text, size_t length)
{
    std::memcpy(p, text, length);
    p += length;
}

}  // namespace

readback_parser::~readback_parser()
{
    if (ready)
        zs_deinit(&scanner);
}

bool reads_back_as(readback_parser& parser, uint16_t type, uint16_t cls, std::string_view text,
                   std::span<const uint8_t> rdata)
{
    // The parser takes class IN only (Knot serves no other); the data of
    // every type it knows has the same form in every class.
    (void)cls;
    const char* class_text = "IN";
    char type_room[RECORD_TYPE_TEXT_SIZE];
    const char* type_text = record_type_text(type, type_room);
    const size_t head = 5 + std::strlen(class_text) + 1 + std::strlen(type_text) + 1;
    zs_scanner_t& scanner = parser.scanner;
    char* const line = parser.line;
    if (!set_up_scanner(parser) || head + text.size() + 1 > readback_parser::LINE_ROOM)
        return false;
    char* p = line;
    append(p, ". 0 ", 4);
    append(p, class_text, std::strlen(class_text));
    *p++ = ' ';
    append(p, type_text, std::strlen(type_text));
    *p++ = ' ';
    append(p, text.data(), text.size());
    *p++ = '\n';
    if (zs_set_input_string(&scanner, line, size_t(p - line)) != 0 ||
        zs_parse_record(&scanner) != 0 || scanner.state != ZS_STATE_DATA) {
        // A parse that failed leaves its state behind (an open parenthesis,
        // the error): the next record gets a fresh parser.
        zs_deinit(&scanner);
        parser.ready = false;
        return false;
    }
    return scanner.r_type == type && scanner.r_data_length == rdata.size() &&
           (rdata.empty() || std::memcmp(scanner.r_data, rdata.data(), rdata.size()) == 0);
}
