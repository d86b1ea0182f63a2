// Master-file text of received records: the default profile.
//
// One call writes one record of a zone transfer to db_stream, through the
// writers' shared core (record_writer.hpp). The owner and
// every name in RDATA come from dn_expand, which escapes the characters that
// mean something in a master file (dots inside labels, quotes, semicolons,
// parentheses, "@", "$", backslashes, and every byte outside printable
// ASCII), so no name can end a line or start a directive. Quoted texts
// (HINFO, TXT, UINFO) are escaped here for the same reason.
#include "zonefile/zone_writer.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "run/run_state.hpp"
#include "text/decimal_text.hpp"
#include "text/quoted_text.hpp"
#include "text/type_class_text.hpp"
#include "wire/cursor.hpp"
#include "wire/dns.hpp"
#include "zonefile/passed_over.hpp"
#include "zonefile/service_tables.hpp"

namespace {

constexpr int DATA_ROOM = 4096;

// A record's data, checked and prepared before anything is written.
struct prepared_data {
    wire_cursor rdata;               // over the RDATA, for the types written from the message
    const char* first_name;          // expanded names, in the data buffer
    const char* second_name;
    size_t first_length;             // their texts' lengths
    size_t second_length;
    uint32_t numbers[5];             // SOA: SERIAL..MINIMUM; MX: numbers[0] is PREFERENCE
    int size;                        // data size, measured against SEED_MAX_DATA_SIZE
};

enum class prepare_outcome { ready, unknown_type, failed };

// The names of the types that hold them, expanded into `buffer` (DATA_ROOM
// bytes), bounded by the message's end; SOA's numbers besides.
bool expand_names(const wire_record& record, char* buffer, prepared_data& data)
{
    const unsigned type = record.type;
    // SOA's numbers come from the one SOA reader; its names are expanded
    // from where it found them.
    wire_soa soa{};
    wire_cursor after_soa = record.data;
    if (type == T_SOA && !wire_read_soa(after_soa, soa))
        return false;
    wire_cursor c = type == T_SOA ? soa.mname : record.data;
    int room = DATA_ROOM;
    if (type == T_MX) {
        data.numbers[0] = wire_u16(c);
        room -= 2;
    }
    if (wire_expand_name(c, buffer, room, &data.first_length) < 0)
        return false;
    data.first_name = buffer;
    const int first_length = int(data.first_length);
    data.size = first_length + 1 + (type == T_MX ? 2 : 0);
    if (type != T_SOA && type != T_MINFO)
        return true;

    char* second = buffer + first_length + 1;
    const int second_room = DATA_ROOM - 1 - first_length - (type == T_SOA ? DNS_SOA_NUMBERS_LENGTH : 0);
    if (wire_expand_name(c, second, second_room, &data.second_length) < 0)
        return false;
    data.second_name = second;
    data.size += int(data.second_length) + 1;
    if (type == T_SOA) {
        data.numbers[0] = soa.serial;
        data.numbers[1] = soa.refresh;
        data.numbers[2] = soa.retry;
        data.numbers[3] = soa.expire;
        data.numbers[4] = soa.minimum;
        soa_minimum = soa.minimum;
        data.size += DNS_SOA_NUMBERS_LENGTH;
    }
    return true;
}

// The fixed fields that the text of A and WKS reads must lie inside RDATA.
bool has_fixed_fields(unsigned type, unsigned cls, size_t rdlength)
{
    if (type == T_A && (cls == C_IN || cls == C_HS))
        return rdlength >= 4;
    if (type == T_WKS)
        return rdlength >= 5;
    return true;
}

// Checks and prepares a record's data.
prepare_outcome prepare(const wire_record& record, char* buffer, prepared_data& data)
{
    switch (seed_shape_of(record.type)) {
    case seed_shape::names:
        return expand_names(record, buffer, data) ? prepare_outcome::ready
                                                  : prepare_outcome::failed;
    case seed_shape::unknown:
        if (debug_level >= 3)
            std::fprintf(stderr, "unknown type %d\n", int(record.type));
        return prepare_outcome::unknown_type;
    case seed_shape::rdata:
        break;
    }
    data.rdata = record.rdata;
    if (record.rdata.failed || !has_fixed_fields(record.type, record.cls, record.rdlength))
        return prepare_outcome::failed;
    data.size = int(record.rdlength);
    return prepare_outcome::ready;
}

// --- writing ---------------------------------------------------------------

// A name in RDATA, always absolute: the root (empty text) gives ".".
void put_name(const char* name, size_t length)
{
    put_raw(name, length);
    put_char('.');
}

// The next 4 bytes of `c` as a dotted address (the callers have checked
// that they are there).
void put_address(wire_cursor& c)
{
    const std::span<const uint8_t> address = wire_bytes(c, 4);
    char text[DOTTED_ADDRESS_ROOM];
    if (!address.empty())
        put_raw(text, dotted_address(text, address.data()));
}

// Bytes inside double quotes: a quote and a backslash get a backslash
// before them; the other bytes below 32, and 127, are written as \DDD so
// that no byte ends the line or the text (TXT's newline, when
// `newline_as_continuation`, is a backslash and the newline itself). Other
// bytes go out as they are, in runs.
void put_quoted_bytes(std::span<const uint8_t> bytes, bool newline_as_continuation)
{
    size_t run = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        i = quoted_plain_run_end<false>(bytes, i);
        if (i == bytes.size())
            break;
        const uint8_t b = bytes[i];
        put_raw(bytes.data() + run, i - run);
        run = i + 1;
        if (b == '"' || b == '\\' || (b == '\n' && newline_as_continuation)) {
            put_char('\\');
            put_char(char(b));
        } else {
            const std::array<char, 4> escaped = decimal_escape(b);
            put_raw(escaped.data(), escaped.size());
        }
    }
    put_raw(bytes.data() + run, bytes.size() - run);
}

// The next character-string of `c` (RDATA): its bytes, cut at the end of
// RDATA when its length runs past it; empty when no length byte is left.
std::span<const uint8_t> next_string(wire_cursor& c)
{
    if (wire_left(c) == 0)
        return {};
    const size_t length = wire_u8(c);
    const size_t taken = length < wire_left(c) ? length : wire_left(c);
    return wire_bytes(c, taken);
}

void put_hinfo(wire_cursor c)
{
    put_char('"');
    put_quoted_bytes(next_string(c), false);
    put_text("\" \"");
    put_quoted_bytes(next_string(c), false);
    put_text("\"\n");
}

void put_txt(wire_cursor c)
{
    put_char('"');
    while (wire_left(c) > 0)
        put_quoted_bytes(next_string(c), true);
    put_text("\"\n");
}

void put_uinfo(wire_cursor c)
{
    const std::span<const uint8_t> rdata = wire_bytes(c, wire_left(c));
    const void* zero = rdata.empty() ? nullptr : std::memchr(rdata.data(), 0, rdata.size());
    const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - rdata.data())
                               : rdata.size();
    put_char('"');
    put_quoted_bytes(rdata.first(length), false);
    put_text("\"\n");
}

// Address, protocol, then each port whose bit is set, high bit first. False
// when a table cannot be read for want of memory (its line written).
bool put_wks(wire_cursor c)
{
    put_address(c);
    put_char(' ');
    const char* protocol = protocol_text(wire_u8(c));
    if (protocol == nullptr)
        return false;
    put_text(protocol);
    put_char(' ');
    const std::span<const uint8_t> bitmap = wire_bytes(c, wire_left(c));
    for (size_t byte = 0; byte < bitmap.size(); ++byte) {
        if (bitmap[byte] == 0)
            continue;
        for (int bit = 0; bit < 8; ++bit) {
            if (bitmap[byte] & (0x80 >> bit)) {
                put_char(' ');
                const char* service = service_text(int(byte * 8 + size_t(bit)), protocol);
                if (service == nullptr)
                    return false;
                put_text(service);
            }
        }
    }
    put_char('\n');
    return true;
}

// The data text behind the type field; false as put_wks.
bool put_data(unsigned type, unsigned cls, const prepared_data& data)
{
    switch (type) {
    case T_A:
        if (cls == C_IN || cls == C_HS) {
            wire_cursor address = data.rdata;
            put_address(address);
        }
        put_char('\n');
        break;
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
        put_name(data.first_name, data.first_length);
        put_char('\n');
        break;
    case T_SOA:
        put_name(data.first_name, data.first_length);
        put_char(' ');
        put_name(data.second_name, data.second_length);
        put_text(" (\n\t\t");
        for (const uint32_t number : data.numbers) {
            put_number(number);
            put_char(' ');
        }
        put_text(")\n");
        break;
    case T_MINFO:
        put_name(data.first_name, data.first_length);
        put_char(' ');
        put_name(data.second_name, data.second_length);
        put_char('\n');
        break;
    case T_MX:
        put_number(data.numbers[0]);
        put_char(' ');
        put_name(data.first_name, data.first_length);
        put_char('\n');
        break;
    case T_HINFO:
        put_hinfo(data.rdata);
        break;
    case T_TXT:
        put_txt(data.rdata);
        break;
    case T_WKS:
        return put_wks(data.rdata);
    case T_UINFO:
        put_uinfo(data.rdata);
        break;
    case T_UID: case T_GID:
        if (wire_left(data.rdata) == 4) {
            wire_cursor id = data.rdata;
            put_number(wire_u32(id));
        }
        put_char('\n');
        break;
    default:
        break;
    }
    return true;
}

// The mnemonic of a type written: type_name's, which all of the types
// written have (else its number, as type_name gives it).
void put_type_text(unsigned type)
{
    const std::string_view mnemonic = daemon_type_mnemonic(uint16_t(type));
    if (!mnemonic.empty())
        put_raw(mnemonic.data(), mnemonic.size());
    else
        put_text(type_name(int(type)).text);
}

// $ORIGIN when it changes, then the owner field, TTL field, class
// and type.
void put_record_head(const wire_record& record)
{
    const unsigned type = record.type;
    const unsigned cls = record.cls;
    const uint32_t ttl = record.ttl;
    const bool extra_tab = put_origin_and_owner(record);

    // A TTL with its top bit set means 0; written as 0, not left out, since
    // a record without a TTL takes the SOA minimum.
    if (dns_ttl_as_read(ttl) != ttl) {
        put_text("0\t");
    } else if (ttl != 0 && ttl != soa_minimum) {
        put_number(ttl);
        put_char('\t');
    } else if (extra_tab) {
        put_char('\t');
    }

    if (cls == C_IN) {
        put_raw("IN\t", 3);
    } else {
        put_text(class_name(int(cls)).text);
        put_char('\t');
    }
    put_type_text(type);
    put_char('\t');
}

}  // namespace

record_outcome write_seed_record(const wire_record& record)
{
    debug_record(record);
    char buffer[DATA_ROOM];
    prepared_data data{};
    switch (prepare(record, buffer, data)) {
    case prepare_outcome::failed:
        return record_outcome::refused;
    case prepare_outcome::unknown_type:
        passed_over_add(record.type);
        return record_outcome::taken;
    case prepare_outcome::ready:
        break;
    }
    if (data.size > SEED_MAX_DATA_SIZE) {
        if (debug_level != 0)
            std::fprintf(stderr, "update type %d: %d bytes is too much data\n", int(record.type),
                         data.size);
        return record_outcome::refused;
    }
    if (is_repeated_soa(record.type))
        return record_outcome::taken;
    put_record_head(record);
    if (!put_data(record.type, record.cls, data))
        return record_outcome::write_failed;
    return end_record() ? record_outcome::taken : record_outcome::write_failed;
}

int seed_data_size(const wire_record& record)
{
    char buffer[DATA_ROOM];
    prepared_data data{};
    return prepare(record, buffer, data) == prepare_outcome::ready ? data.size : -1;
}

int print_output(const uint8_t* msg, int msglen, const uint8_t* rr)
{
    return write_message_record(msg, msglen, rr, write_seed_record, seed_record_extent);
}
