// Master-file text of received records.
//
// One call writes one record of a zone transfer to db_stream. The owner and
// every name in RDATA come from dn_expand, which escapes the characters that
// mean something in a master file (dots inside labels, quotes, semicolons,
// parentheses, "@", "$", backslashes, and every byte outside printable
// ASCII), so no name can end a line or start a directive. Quoted texts
// (HINFO, TXT, UINFO) are escaped here for the same reason.
#include "zonefile/zone_writer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "zonefile/service_tables.hpp"
#include "text/decimal_text.hpp"
#include "wire/dns.hpp"
#include "run/run_state.hpp"
#include "zonefile/passed_over.hpp"
#include "text/quoted_text.hpp"
#include "text/type_class_text.hpp"
#include "wire/cursor.hpp"
#include "wire/zone_scope.hpp"

char last_origin[DNS_NAME_TEXT_SIZE];
char last_owner[DNS_NAME_TEXT_SIZE];
int soa_written = 0;
uint32_t soa_minimum = 0;

namespace {

constexpr int DATA_ROOM = 4096;
constexpr int MAX_DATA_SIZE = 2048;

// A record's data, checked and prepared before anything is written.
struct prepared_data {
    wire_cursor rdata;               // over the RDATA, for the types written from the message
    const char* first_name;          // expanded names, in the data buffer
    const char* second_name;
    size_t first_length;             // their texts' lengths
    size_t second_length;
    uint32_t numbers[5];             // SOA: SERIAL..MINIMUM; MX: numbers[0] is PREFERENCE
    int size;                        // data size, measured against MAX_DATA_SIZE
};

enum class prepare_outcome { ready, unknown_type, failed };

bool is_name_type(unsigned type)
{
    switch (type) {
    case T_NS: case T_CNAME: case T_MB: case T_MG: case T_MR: case T_PTR:
    case T_SOA: case T_MINFO: case T_MX:
        return true;
    default:
        return false;
    }
}

bool is_rdata_type(unsigned type)
{
    switch (type) {
    case T_A: case T_WKS: case T_HINFO: case T_TXT: case T_UINFO: case T_UID: case T_GID:
        return true;
    default:
        return false;
    }
}

// The lengths of last_origin and last_owner, kept with them.
size_t last_origin_length = 0;
size_t last_owner_length = 0;
// Whether an owner field has been written since reset_output.
bool owner_field_written = false;

// Copies the `length` characters at `from` into `to` as text, cut to fit as
// snprintf would cut it; `to_length` receives the copy's length.
void copy_text(char (&to)[DNS_NAME_TEXT_SIZE], size_t& to_length, const char* from,
               size_t length)
{
    if (length >= sizeof to)
        length = sizeof to - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
    to_length = length;
}

// The names of the types that hold them, expanded into `buffer` (DATA_ROOM bytes), bounded by the
// message's end; the read position follows each name's compressed length.
bool expand_names(wire_cursor& c, unsigned type, char* buffer, prepared_data& data)
{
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
        for (uint32_t& number : data.numbers)
            number = wire_u32(c);
        if (c.failed)
            return false;
        soa_minimum = data.numbers[4];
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

// Checks and prepares a record's data and moves `c` past it.
prepare_outcome prepare(wire_cursor& c, unsigned type, unsigned cls, unsigned rdlength,
                        char* buffer, prepared_data& data)
{
    if (is_name_type(type))
        return expand_names(c, type, buffer, data) ? prepare_outcome::ready
                                                   : prepare_outcome::failed;
    if (!is_rdata_type(type)) {
        if (debug_level >= 3)
            std::fprintf(stderr, "unknown type %d\n", int(type));
        return prepare_outcome::unknown_type;
    }
    data.rdata = wire_narrow(c, rdlength);
    if (c.failed || !has_fixed_fields(type, cls, rdlength))
        return prepare_outcome::failed;
    data.size = int(rdlength);
    return prepare_outcome::ready;
}

// --- writing ---------------------------------------------------------------

// Records' text is built in place in this buffer. By default each record's
// text is handed to db_stream at the record's end. While gathering (the
// program's own stream, with a buffer of the same size), the text stays here
// until the buffer is full, and a full buffer is handed over and flushed at
// once: the file sees the same writes, of the same size and at the same
// points, as when each record went to the stream's own buffer, so a write
// error shows at the same record. A text longer than the buffer goes out in
// pieces of its size.
constexpr size_t OUTPUT_ROOM = 64 * 1024;
struct zone_output {
    char text[OUTPUT_ROOM];
    size_t length;
    bool gathering;
};
zone_output output;

void hand_over_text()
{
    if (output.length > 0)
        std::fwrite(output.text, 1, output.length, db_stream);
    output.length = 0;
}

// Called when the buffer is full and more text is to come.
[[gnu::noinline]] void make_room()
{
    hand_over_text();
    if (output.gathering)
        std::fflush(db_stream);
}

// A record's text is complete.
void end_record_text()
{
    if (!output.gathering)
        hand_over_text();
}

}  // namespace

// An empty span may have no data pointer at all; memcpy must not see one.
void put_raw(const void* bytes, size_t count)
{
    const char* from = static_cast<const char*>(bytes);
    while (count > 0) {
        if (output.length == OUTPUT_ROOM)
            make_room();
        const size_t room = OUTPUT_ROOM - output.length;
        const size_t n = count < room ? count : room;
        std::memcpy(output.text + output.length, from, n);
        output.length += n;
        from += n;
        count -= n;
    }
}

namespace {

void put_text(const char* text) { put_raw(text, std::strlen(text)); }

void put_char(char c)
{
    if (output.length == OUTPUT_ROOM)
        make_room();
    output.text[output.length++] = c;
}

// `value` in decimal, as "%lu" writes it.
void put_number(uint32_t value)
{
    const size_t length = decimal_length(value);
    if (OUTPUT_ROOM - output.length >= length) {
        output.length += length;
        decimal_before(output.text + output.length, value);
        return;
    }
    char digits[10];
    char* const end = digits + sizeof digits;
    const char* first = decimal_before(end, value);
    put_raw(first, size_t(end - first));
}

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

// Address, protocol, then each port whose bit is set, high bit first.
void put_wks(wire_cursor c)
{
    put_address(c);
    put_char(' ');
    const char* protocol = protocol_text(wire_u8(c));
    put_text(protocol);
    put_char(' ');
    const std::span<const uint8_t> bitmap = wire_bytes(c, wire_left(c));
    for (size_t byte = 0; byte < bitmap.size(); ++byte) {
        if (bitmap[byte] == 0)
            continue;
        for (int bit = 0; bit < 8; ++bit) {
            if (bitmap[byte] & (0x80 >> bit)) {
                put_char(' ');
                put_text(service_text(int(byte * 8 + size_t(bit)), protocol));
            }
        }
    }
    put_char('\n');
}

// The data text behind the type field.
void put_data(unsigned type, unsigned cls, const prepared_data& data)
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
        put_wks(data.rdata);
        break;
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
}

// put_origin_and_owner's text, added to the record's line. The owner's
// text, its length and where its first label ends come with the fields, so
// that nothing here measures or parses the text again.
bool append_origin_and_owner(const record_fields& fields)
{
    const char* owner = fields.owner;
    const size_t owner_length = fields.owner_length;
    const size_t label_length = fields.owner_label_length;
    // A first label shorter than the text ends at a dot: the origin follows it.
    const bool has_origin = label_length < owner_length;
    const char* origin = has_origin ? owner + label_length + 1 : "";
    const size_t origin_length = has_origin ? owner_length - label_length - 1 : 0;
    if (origin_length != last_origin_length ||
        !same_text_nocase(origin, last_origin, origin_length)) {
        copy_text(last_origin, last_origin_length, origin, origin_length);
        put_text("$ORIGIN ");
        put_raw(origin, origin_length);
        put_text(".\n");
    }

    owner_field_written = true;
    if (owner_length == last_owner_length && same_text_nocase(owner, last_owner, owner_length)) {
        put_char('\t');
        return true;
    }
    copy_text(last_owner, last_owner_length, owner, owner_length);
    if (label_length > 0) {
        put_raw(owner, label_length);
        put_char('\t');
    } else if (origin_length != 0) {
        put_char('.');
        put_raw(origin, origin_length);
        put_text(".\t");
    } else {
        put_text(".\t");
    }
    return label_length < 8;
}

// The mnemonic of a type written, as type_name gives it, without a search.
std::string_view written_type_text(unsigned type)
{
    switch (type) {
    case T_A: return "A";
    case T_NS: return "NS";
    case T_CNAME: return "CNAME";
    case T_SOA: return "SOA";
    case T_MB: return "MB";
    case T_MG: return "MG";
    case T_MR: return "MR";
    case T_WKS: return "WKS";
    case T_PTR: return "PTR";
    case T_HINFO: return "HINFO";
    case T_MINFO: return "MINFO";
    case T_MX: return "MX";
    case T_TXT: return "TXT";
    case T_UINFO: return "UINFO";
    case T_UID: return "UID";
    case T_GID: return "GID";
    default: return type_name(int(type));
    }
}

// $ORIGIN when it changes, then the owner field, TTL field, class
// and type.
void put_record_head(const record_fields& fields, unsigned type, unsigned cls, uint32_t ttl)
{
    const bool extra_tab = append_origin_and_owner(fields);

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
        put_text(class_name(int(cls)));
        put_char('\t');
    }
    const std::string_view type_text = written_type_text(type);
    put_raw(type_text.data(), type_text.size());
    put_char('\t');
}

}  // namespace

bool put_origin_and_owner(const record_fields& fields)
{
    return append_origin_and_owner(fields);
}

bool put_origin_and_named_owner(const record_fields& fields)
{
    // No owner is as long as this; the first field is then written out.
    if (!owner_field_written)
        last_owner_length = DNS_NAME_TEXT_SIZE;
    return append_origin_and_owner(fields);
}

// A write error ends the run; the temporary file stays for a look.
void end_record()
{
    end_record_text();
    if (!std::ferror(db_stream))
        return;
    const int err = errno;
    std::fprintf(stderr, "%s: %s", tmp_name, std::strerror(err));
    std::exit(RESULT_FAIL);
}

bool read_record_fields(wire_cursor& c, record_fields& fields, const expanded_owner* owner)
{
    if (owner != nullptr) {
        // Taken where it lies, not copied.
        if (c.failed || owner->text_length >= sizeof fields.owner_text ||
            owner->wire_length > wire_left(c))
            return false;
        fields.owner = owner->text;
        fields.owner_length = owner->text_length;
        fields.owner_label_length = owner->label_length;
        c.pos += owner->wire_length;
    } else {
        size_t label_length = 0;
        if (wire_expand_name(c, fields.owner_text, DNS_NAME_TEXT_SIZE, &fields.owner_length,
                             &label_length) < 0)
            return false;
        fields.owner = fields.owner_text;
        fields.owner_label_length = label_length != WIRE_LABEL_LENGTH_UNKNOWN
                                        ? label_length
                                        : first_label_length(fields.owner_text);
    }
    // TYPE, CLASS, TTL and RDLENGTH, claimed together.
    const std::span<const uint8_t> fixed = wire_bytes(c, DNS_RR_FIXED_LENGTH);
    if (fixed.empty())
        return false;
    fields.type = getshort(&fixed[0]);
    fields.cls = getshort(&fixed[2]);
    fields.ttl = getlong(&fixed[4]);
    fields.rdlength = getshort(&fixed[8]);
    return true;
}

void debug_record_fields(const record_fields& fields)
{
    if (debug_level >= 3)
        std::fprintf(stderr, "print_output: dname %s type %d class %d ttl %d\n", fields.owner,
                     int(fields.type), int(fields.cls), int(int32_t(fields.ttl)));
}

bool is_repeated_soa(unsigned type)
{
    if (type != T_SOA)
        return false;
    if (soa_written != 0)
        return true;
    soa_written = 1;
    return false;
}

void gather_output(bool on)
{
    hand_over_text();
    output.gathering = on;
}

bool hand_over_output()
{
    hand_over_text();
    return !std::ferror(db_stream);
}

void reset_output(const char* origin)
{
    // Text of an earlier copy of the zone goes to the stream before the
    // stream is emptied, so that the emptying sees and reports a failed
    // write as it would have.
    hand_over_text();
    copy_text(last_origin, last_origin_length, origin, std::strlen(origin));
    last_owner[0] = '\0';
    last_owner_length = 0;
    owner_field_written = false;
    soa_written = 0;
    soa_minimum = 0;
    passed_over_reset();
}

int print_output(const uint8_t* msg, int msglen, const uint8_t* rr)
{
    return print_output_owned(msg, msglen, rr, nullptr);
}

int print_output_owned(const uint8_t* msg, int msglen, const uint8_t* rr,
                       const expanded_owner* owner)
{
    if (msglen < 0)
        return -1;
    wire_cursor c = wire_at(msg, msg + msglen, rr);
    record_fields fields;
    if (!read_record_fields(c, fields, owner))
        return -1;
    const unsigned type = fields.type;
    const unsigned cls = fields.cls;
    const unsigned rdlength = fields.rdlength;
    debug_record_fields(fields);

    char buffer[DATA_ROOM];
    prepared_data data{};
    switch (prepare(c, type, cls, rdlength, buffer, data)) {
    case prepare_outcome::failed:
        return -1;
    case prepare_outcome::unknown_type:
        passed_over_add(uint16_t(type));
        return int(c.pos - rr) + int(rdlength);
    case prepare_outcome::ready:
        break;
    }
    if (data.size > MAX_DATA_SIZE) {
        if (debug_level != 0)
            std::fprintf(stderr, "update type %d: %d bytes is too much data\n", int(type),
                         data.size);
        return -1;
    }
    const int result = int(c.pos - rr);

    if (is_repeated_soa(type))
        return result;
    put_record_head(fields, type, cls, fields.ttl);
    put_data(type, cls, data);
    end_record();
    return result;
}
