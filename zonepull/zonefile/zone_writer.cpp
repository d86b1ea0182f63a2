// Master-file text of received records: the default profile.
//
// One call writes one record of a zone transfer to the writer's zone file,
// through the writers' shared core (record_writer.hpp). The owner and every
// name in RDATA come from dn_expand, which escapes the characters that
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
    // SOA's numbers come as the record was read; its names are expanded
    // from where that found them.
    const wire_soa& soa = record.soa;
    if (type == T_SOA && !record.soa_read)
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
void put_name(zone_file_writer& w, const char* name, size_t length)
{
    put_raw(w, name, length);
    put_char(w, '.');
}

// The next 4 bytes of `c` as a dotted address (the callers have checked
// that they are there).
void put_address(zone_file_writer& w, wire_cursor& c)
{
    const std::span<const uint8_t> address = wire_bytes(c, 4);
    char text[DOTTED_ADDRESS_ROOM];
    if (!address.empty())
        put_raw(w, text, dotted_address(text, address.data()));
}

// Bytes inside double quotes: a quote and a backslash get a backslash
// before them; the other bytes below 32, and 127, are written as \DDD so
// that no byte ends the line or the text (TXT's newline, when
// `newline_as_continuation`, is a backslash and the newline itself). Other
// bytes go out as they are, in runs.
void put_quoted_bytes(zone_file_writer& w, std::span<const uint8_t> bytes, bool newline_as_continuation)
{
    size_t run = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        i = quoted_plain_run_end<false>(bytes, i);
        if (i == bytes.size())
            break;
        const uint8_t b = bytes[i];
        put_raw(w, bytes.data() + run, i - run);
        run = i + 1;
        if (b == '"' || b == '\\' || (b == '\n' && newline_as_continuation)) {
            put_char(w, '\\');
            put_char(w, char(b));
        } else {
            const std::array<char, 4> escaped = decimal_escape(b);
            put_raw(w, escaped.data(), escaped.size());
        }
    }
    put_raw(w, bytes.data() + run, bytes.size() - run);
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

void put_hinfo(zone_file_writer& w, wire_cursor c)
{
    put_char(w, '"');
    put_quoted_bytes(w, next_string(c), false);
    put_text(w, "\" \"");
    put_quoted_bytes(w, next_string(c), false);
    put_text(w, "\"\n");
}

void put_txt(zone_file_writer& w, wire_cursor c)
{
    put_char(w, '"');
    while (wire_left(c) > 0)
        put_quoted_bytes(w, next_string(c), true);
    put_text(w, "\"\n");
}

void put_uinfo(zone_file_writer& w, wire_cursor c)
{
    const std::span<const uint8_t> rdata = wire_bytes(c, wire_left(c));
    const void* zero = rdata.empty() ? nullptr : std::memchr(rdata.data(), 0, rdata.size());
    const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - rdata.data())
                               : rdata.size();
    put_char(w, '"');
    put_quoted_bytes(w, rdata.first(length), false);
    put_text(w, "\"\n");
}

// Address, protocol, then each port whose bit is set, high bit first. False
// when a table cannot be read for want of memory (its line written).
bool put_wks(zone_file_writer& w, wire_cursor c)
{
    put_address(w, c);
    put_char(w, ' ');
    const char* protocol = protocol_text(wire_u8(c));
    if (protocol == nullptr)
        return false;
    put_text(w, protocol);
    put_char(w, ' ');
    const std::span<const uint8_t> bitmap = wire_bytes(c, wire_left(c));
    for (size_t byte = 0; byte < bitmap.size(); ++byte) {
        if (bitmap[byte] == 0)
            continue;
        for (int bit = 0; bit < 8; ++bit) {
            if (bitmap[byte] & (0x80 >> bit)) {
                put_char(w, ' ');
                const char* service = service_text(int(byte * 8 + size_t(bit)), protocol);
                if (service == nullptr)
                    return false;
                put_text(w, service);
            }
        }
    }
    put_char(w, '\n');
    return true;
}

// The data text behind the type field; false as put_wks.
bool put_data(zone_file_writer& w, unsigned type, unsigned cls, const prepared_data& data)
{
    switch (type) {
    case T_A:
        if (cls == C_IN || cls == C_HS) {
            wire_cursor address = data.rdata;
            put_address(w, address);
        }
        put_char(w, '\n');
        break;
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
        put_name(w, data.first_name, data.first_length);
        put_char(w, '\n');
        break;
    case T_SOA:
        put_name(w, data.first_name, data.first_length);
        put_char(w, ' ');
        put_name(w, data.second_name, data.second_length);
        put_text(w, " (\n\t\t");
        for (const uint32_t number : data.numbers) {
            put_number(w, number);
            put_char(w, ' ');
        }
        put_text(w, ")\n");
        break;
    case T_MINFO:
        put_name(w, data.first_name, data.first_length);
        put_char(w, ' ');
        put_name(w, data.second_name, data.second_length);
        put_char(w, '\n');
        break;
    case T_MX:
        put_number(w, data.numbers[0]);
        put_char(w, ' ');
        put_name(w, data.first_name, data.first_length);
        put_char(w, '\n');
        break;
    case T_HINFO:
        put_hinfo(w, data.rdata);
        break;
    case T_TXT:
        put_txt(w, data.rdata);
        break;
    case T_WKS:
        return put_wks(w, data.rdata);
    case T_UINFO:
        put_uinfo(w, data.rdata);
        break;
    case T_UID: case T_GID:
        if (wire_left(data.rdata) == 4) {
            wire_cursor id = data.rdata;
            put_number(w, wire_u32(id));
        }
        put_char(w, '\n');
        break;
    default:
        break;
    }
    return true;
}

// The mnemonic of a type written: type_name's, which all of the types
// written have (else its number, as type_name gives it).
void put_type_text(zone_file_writer& w, unsigned type)
{
    const std::string_view mnemonic = daemon_type_mnemonic(uint16_t(type));
    if (!mnemonic.empty())
        put_raw(w, mnemonic.data(), mnemonic.size());
    else
        put_text(w, type_name(int(type)).text);
}

// $ORIGIN when it changes, then the owner field, TTL field, class
// and type.
void put_record_head(zone_file_writer& w, const wire_record& record)
{
    const unsigned type = record.type;
    const unsigned cls = record.cls;
    const uint32_t ttl = record.ttl;
    const bool extra_tab = put_origin_and_owner(w, record);

    // A TTL with its top bit set means 0; written as 0, not left out, since
    // a record without a TTL takes the SOA minimum.
    if (dns_ttl_as_read(ttl) != ttl) {
        put_text(w, "0\t");
    } else if (ttl != 0 && ttl != w.soa_minimum) {
        put_number(w, ttl);
        put_char(w, '\t');
    } else if (extra_tab) {
        put_char(w, '\t');
    }

    if (cls == C_IN) {
        put_raw(w, "IN\t", 3);
    } else {
        put_text(w, class_name(int(cls)).text);
        put_char(w, '\t');
    }
    put_type_text(w, type);
    put_char(w, '\t');
}

}  // namespace

record_outcome write_seed_record(zone_file_writer& w, const wire_record& record)
{
    debug_record(record);
    char buffer[DATA_ROOM];
    prepared_data data{};
    switch (prepare(record, buffer, data)) {
    case prepare_outcome::failed:
        return record_outcome::refused;
    case prepare_outcome::unknown_type:
        passed_over_add(w.passed_over, record.type);
        return record_outcome::taken;
    case prepare_outcome::ready:
        break;
    }
    // Every SOA whose names expand sets the minimum, a repeated one too.
    if (record.type == T_SOA)
        w.soa_minimum = record.soa.minimum;
    if (data.size > SEED_MAX_DATA_SIZE) {
        if (debug_level != 0)
            std::fprintf(stderr, "update type %d: %d bytes is too much data\n", int(record.type),
                         data.size);
        return record_outcome::refused;
    }
    if (is_repeated_soa(w, record.type))
        return record_outcome::taken;
    put_record_head(w, record);
    if (!put_data(w, record.type, record.cls, data))
        return record_outcome::write_failed;
    return w.out.end_record() ? record_outcome::taken : record_outcome::write_failed;
}

int seed_data_size(const wire_record& record)
{
    char buffer[DATA_ROOM];
    prepared_data data{};
    return prepare(record, buffer, data) == prepare_outcome::ready ? data.size : -1;
}

int print_output(zone_file_writer& w, const uint8_t* msg, int msglen, const uint8_t* rr)
{
    return write_message_record(w, msg, msglen, rr, write_seed_record, seed_record_extent);
}
