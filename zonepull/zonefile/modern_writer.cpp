// Master-file text of received records for today's parsers.
//
// A record's data text is built in a buffer of the writer's own before
// anything is written, so a record that cannot be written leaves nothing
// behind. The
// common types (A of IN and HS, AAAA, NS, CNAME, PTR, MX, SOA, TXT, HINFO) are
// formatted here;
// the historic ones and the types without a presentation form in the
// library get the generic form of RFC 3597; every other type is parsed and
// dumped by libknot, which also takes apart the names inside its RDATA. The
// library allocates from a bump arena that each record starts afresh, so no
// record costs a heap allocation.
#include "zonefile/modern_writer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "text/decimal_text.hpp"
#include "wire/dns.hpp"
#include "text/knot.hpp"
#include "text/name_text.hpp"
#include "run/run_state.hpp"
#include "text/quoted_text.hpp"
#include "zonefile/rdata_shape.hpp"
#include "zonefile/readback.hpp"
#include "text/type_class_text.hpp"
#include "wire/cursor.hpp"
#include "wire/zone_scope.hpp"

namespace {

// RDATA of up to 65535 bytes at worst four characters each ("\DDD"), and
// the quotes, blanks and SOA numbers around them.
constexpr size_t TEXT_ROOM = 4 * 65535 + 1024;

// Where one record's data text is being built.
struct text_out {
    char* pos;
    char* end;
    bool full;  // something did not fit; the text is not used
};

void out_char(text_out& out, char c)
{
    if (out.pos == out.end) {
        out.full = true;
        return;
    }
    *out.pos++ = c;
}

// Whether `n` more characters fit. The writers that ask first write
// without checking each character; when the answer is no they take the
// checking path, which stops at the end and marks the text full.
bool has_room(const text_out& out, size_t n) { return size_t(out.end - out.pos) >= n; }

void out_bytes(text_out& out, const char* text, size_t n)
{
    if (has_room(out, n)) {
        std::memcpy(out.pos, text, n);
        out.pos += n;
        return;
    }
    for (size_t i = 0; i < n; ++i)
        out_char(out, text[i]);
}

void out_text(text_out& out, const char* text) { out_bytes(out, text, std::strlen(text)); }

void out_u32(text_out& out, uint32_t value)
{
    const size_t length = decimal_length(value);
    if (has_room(out, length)) {
        out.pos += length;
        decimal_before(out.pos, value);
        return;
    }
    char digits[10];
    char* const end = digits + sizeof digits;
    const char* first = decimal_before(end, value);
    out_bytes(out, first, size_t(end - first));
}

void out_hex(text_out& out, std::span<const uint8_t> bytes)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    if (has_room(out, 2 * bytes.size())) {
        for (const uint8_t b : bytes) {
            *out.pos++ = hex_digits[b >> 4];
            *out.pos++ = hex_digits[b & 15];
        }
        return;
    }
    for (const uint8_t b : bytes) {
        out_char(out, hex_digits[b >> 4]);
        out_char(out, hex_digits[b & 15]);
    }
}

// The generic form: "\# LENGTH HEX" ("\# 0" for no data).
void out_generic(text_out& out, std::span<const uint8_t> rdata)
{
    out_text(out, "\\# ");
    out_u32(out, uint32_t(rdata.size()));
    if (!rdata.empty()) {
        out_char(out, ' ');
        out_hex(out, rdata);
    }
}

// The next name of `c`, expanded against the message and written absolute
// ("." for the root), every byte outside plain_in_name as \DDD. False when
// it cannot be expanded.
bool out_name(text_out& out, wire_cursor& c)
{
    char name[DNS_NAME_TEXT_SIZE];
    size_t length = 0;
    const bool in_place = has_room(out, size_t(DNS_NAME_TEXT_SIZE) + 1);
    // Expanded in place when it fits; on failure nothing counts as written.
    char* const text = in_place ? out.pos : name;
    if (wire_expand_name(c, text, DNS_NAME_TEXT_SIZE, &length) < 0)
        return false;
    if (name_text_needs_escapes(text, length)) {
        char escaped[DNS_NAME_TEXT_SIZE];
        const size_t escaped_length = escaped_name_text(text, length, escaped);
        out_bytes(out, escaped, escaped_length);
    } else if (in_place) {
        out.pos += length;
    } else {
        out_bytes(out, name, length);
    }
    out_char(out, '.');
    return true;
}

// One character-string, quoted: `"` and `\` escaped, every byte outside
// printable ASCII as \DDD. False when its length runs past `c`'s end. The
// strings of any RDATA, each at its longest, fit the text buffer; a string
// that would not marks the text full.
bool out_string(text_out& out, wire_cursor& c)
{
    const uint8_t length = wire_u8(c);
    const std::span<const uint8_t> bytes = wire_bytes(c, length);
    if (c.failed)
        return false;
    if (!has_room(out, 4 * bytes.size() + 2)) {
        out.full = true;
        return true;
    }
    char* p = out.pos;
    *p++ = '"';
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t plain = quoted_plain_run_end<true>(bytes, i);
        std::memcpy(p, bytes.data() + i, plain - i);
        p += plain - i;
        i = plain;
        if (i == bytes.size())
            break;
        const uint8_t b = bytes[i];
        if (b == '"' || b == '\\') {
            *p++ = '\\';
            *p++ = char(b);
        } else {
            std::memcpy(p, decimal_escape(b).data(), 4);
            p += 4;
        }
    }
    *p++ = '"';
    out.pos = p;
    return true;
}

// --- the common types, formatted here ---------------------------------------
// Each takes the RDATA's cursor and gives false when the RDATA does not have
// its type's shape (a name, string or number cut short, or bytes behind the
// last field): such a record is refused, not guessed at.

bool out_a(text_out& out, wire_cursor rdata)
{
    const std::span<const uint8_t> address = wire_bytes(rdata, 4);
    if (address.empty() || wire_left(rdata) != 0)
        return false;
    char text[DOTTED_ADDRESS_ROOM];
    out_bytes(out, text, dotted_address(text, address.data()));
    return true;
}

void out_hex_group(text_out& out, uint16_t group)
{
    static constexpr char hex_digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 15;
        if (digit != 0 || started || shift == 0) {
            out_char(out, hex_digits[digit]);
            started = true;
        }
    }
}

// An IPv6 address as RFC 5952 writes it (lower case, no leading zeros, the
// first longest run of two or more zero groups as "::"), with an embedded
// IPv4 address in dotted form for ::a.b.c.d and ::ffff:a.b.c.d, as the
// C library and libknot write them.
bool out_aaaa(text_out& out, wire_cursor rdata)
{
    if (wire_left(rdata) != 16)
        return false;
    const wire_cursor bytes = rdata;
    uint16_t groups[8];
    for (uint16_t& group : groups)
        group = wire_u16(rdata);
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    const bool embedded_ipv4 =
        run_start == 0 && (run_length == 6 || (run_length == 5 && groups[5] == 0xffff));
    const int hex_groups = embedded_ipv4 ? 6 : 8;
    for (int i = 0; i < hex_groups; ++i) {
        if (i == run_start) {
            out_text(out, "::");
            i += run_length - 1;
            continue;
        }
        if (i != 0 && i != run_start + run_length)
            out_char(out, ':');
        out_hex_group(out, groups[i]);
    }
    if (embedded_ipv4) {
        if (run_length == 5)
            out_char(out, ':');
        wire_cursor ipv4 = bytes;
        wire_skip(ipv4, 12);
        return out_a(out, ipv4);
    }
    return true;
}

bool out_one_name(text_out& out, wire_cursor rdata)
{
    return out_name(out, rdata) && wire_left(rdata) == 0;
}

bool out_mx(text_out& out, wire_cursor rdata)
{
    const uint16_t preference = wire_u16(rdata);
    if (rdata.failed)
        return false;
    out_u32(out, preference);
    out_char(out, ' ');
    return out_name(out, rdata) && wire_left(rdata) == 0;
}

// The SOA as the record was read (bounded by the message's end): it must
// fill the RDATA exactly, so its names lie inside the RDATA, and are
// expanded bounded by it.
bool out_soa(text_out& out, const wire_record& record)
{
    if (!record.soa_read || record.soa_end != record.rdata.end)
        return false;
    const wire_soa& soa = record.soa;
    wire_cursor mname = soa.mname;
    wire_cursor rname = soa.rname;
    mname.end = record.rdata.end;
    rname.end = record.rdata.end;
    if (!out_name(out, mname))
        return false;
    out_char(out, ' ');
    if (!out_name(out, rname))
        return false;
    out_text(out, " (\n\t\t");
    for (const uint32_t number : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) {
        out_u32(out, number);
        out_char(out, ' ');
    }
    out_char(out, ')');
    return true;
}

// TXT: one or more strings; HINFO: exactly two.
bool out_strings(text_out& out, wire_cursor rdata, int exactly)
{
    int count = 0;
    while (wire_left(rdata) > 0) {
        if (count != 0)
            out_char(out, ' ');
        if (!out_string(out, rdata))
            return false;
        ++count;
    }
    return exactly == 0 ? count > 0 : count == exactly;
}

// RRSIG (RFC 4034, 3.2), in the library's form: the covered type by its
// mnemonic, the times as YYYYMMDDHHmmSS in UTC, the signature in base64.
// A zone holds as many signatures as other records; formatting their
// times through the C library (as the library's dump does) took a sixth of
// the modern profile's time. Unlike the library, which takes the times as
// signed and writes those from 2038-01-19 on as dates before 1970, every
// 32-bit time is written as the unsigned count RFC 4034 says it is.
void out_two_digits(text_out& out, unsigned value)
{
    out_char(out, char('0' + value / 10 % 10));
    out_char(out, char('0' + value % 10));
}

// The text of the time last written at one place: the signatures of a
// zone mostly share their times.
struct timestamp_text {
    uint32_t seconds;
    bool valid;
    char text[10 + 10];  // the year (up to 6 digits) and MMDDHHmmSS
    size_t length;
};

// The times last written in the signatures of a zone file.
struct signature_times {
    timestamp_text expiration;
    timestamp_text inception;
};

void out_timestamp(text_out& out, uint32_t seconds);

void out_timestamp_cached(text_out& out, uint32_t seconds, timestamp_text& last)
{
    if (!last.valid || last.seconds != seconds) {
        text_out text{last.text, last.text + sizeof last.text, false};
        out_timestamp(text, seconds);
        last.valid = !text.full;
        last.seconds = seconds;
        last.length = size_t(text.pos - last.text);
        if (!last.valid) {
            out_timestamp(out, seconds);
            return;
        }
    }
    out_bytes(out, last.text, last.length);
}

void out_timestamp(text_out& out, uint32_t seconds)
{
    // Days since 1970-01-01 to the civil date (H. Hinnant's days_from_civil
    // inverted), for every 32-bit time.
    const uint32_t days = seconds / 86400;
    const uint32_t in_day = seconds % 86400;
    const uint32_t z = days + 719468;
    const uint32_t era = z / 146097;
    const uint32_t day_of_era = z - era * 146097;
    const uint32_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const uint32_t month_index = (5 * day_of_year + 2) / 153;
    const uint32_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const uint32_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const uint32_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    out_u32(out, year);
    out_two_digits(out, month);
    out_two_digits(out, day);
    out_two_digits(out, in_day / 3600);
    out_two_digits(out, in_day / 60 % 60);
    out_two_digits(out, in_day % 60);
}

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two base64 digits of each 12 bits.
constexpr auto base64_pairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (size_t i = 0; i < 4096; ++i) {
        pairs[2 * i] = base64_digits[i >> 6];
        pairs[2 * i + 1] = base64_digits[i & 63];
    }
    return pairs;
}();

void out_base64(text_out& out, std::span<const uint8_t> bytes)
{
    size_t i = 0;
    if (has_room(out, (bytes.size() + 2) / 3 * 4)) {
        char* p = out.pos;
        for (; i + 3 <= bytes.size(); i += 3) {
            const uint32_t group =
                uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
            std::memcpy(p, &base64_pairs[2 * (group >> 12)], 2);
            std::memcpy(p + 2, &base64_pairs[2 * (group & 4095)], 2);
            p += 4;
        }
        out.pos = p;
    }
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out_char(out, base64_digits[group >> 18]);
        out_char(out, base64_digits[group >> 12 & 63]);
        out_char(out, base64_digits[group >> 6 & 63]);
        out_char(out, base64_digits[group & 63]);
    }
    if (i < bytes.size()) {
        const bool two = i + 2 == bytes.size();
        const uint32_t group = uint32_t(bytes[i]) << 16 | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
        out_char(out, base64_digits[group >> 18]);
        out_char(out, base64_digits[group >> 12 & 63]);
        out_char(out, two ? base64_digits[group >> 6 & 63] : '=');
        out_char(out, '=');
    }
}

// Whether an RRSIG's RDATA holds a signature behind its signer's name; one
// without goes to the library (which writes it in the generic form).
bool rrsig_signed(wire_cursor rdata)
{
    wire_skip(rdata, 18);
    wire_skip_name(rdata);
    return wire_left(rdata) != 0;
}

bool out_rrsig(text_out& out, wire_cursor rdata, signature_times& times)
{
    const uint16_t covered = wire_u16(rdata);
    const uint8_t algorithm = wire_u8(rdata);
    const uint8_t labels = wire_u8(rdata);
    const uint32_t original_ttl = wire_u32(rdata);
    const uint32_t expiration = wire_u32(rdata);
    const uint32_t inception = wire_u32(rdata);
    const uint16_t key_tag = wire_u16(rdata);
    char covered_room[RECORD_TYPE_TEXT_SIZE];
    // The covered type as the type field writes it: TYPEnn for the meta and
    // historic types, whose mnemonics (ANY, NULL) parsers do not all take.
    const char* covered_text = rdata.failed ? nullptr : record_type_text(covered, covered_room);
    if (covered_text == nullptr)
        return false;
    out_text(out, covered_text);
    for (const uint32_t number : {uint32_t(algorithm), uint32_t(labels), original_ttl}) {
        out_char(out, ' ');
        out_u32(out, number);
    }
    out_char(out, ' ');
    out_timestamp_cached(out, expiration, times.expiration);
    out_char(out, ' ');
    out_timestamp_cached(out, inception, times.inception);
    out_char(out, ' ');
    out_u32(out, key_tag);
    out_char(out, ' ');
    if (!out_name(out, rdata))
        return false;
    out_char(out, ' ');
    out_base64(out, wire_bytes(rdata, wire_left(rdata)));
    return !rdata.failed;
}

bool out_common(text_out& out, const wire_record& record, signature_times& times)
{
    const uint16_t cls = record.cls;
    const wire_cursor rdata = record.rdata;
    switch (record.type) {
    case T_A:
        return (cls == C_IN || cls == C_HS) && out_a(out, rdata);
    case T_AAAA:
        return out_aaaa(out, rdata);
    case T_NS: case T_CNAME: case T_PTR:
        return out_one_name(out, rdata);
    case T_MX:
        return out_mx(out, rdata);
    case T_SOA:
        return out_soa(out, record);
    case T_TXT:
        return out_strings(out, rdata, 0);
    case T_HINFO:
        return out_strings(out, rdata, 2);
    case T_RRSIG:
        return out_rrsig(out, rdata, times);
    default:
        return false;
    }
}

bool is_common(uint16_t type)
{
    switch (type) {
    case T_A: case T_AAAA: case T_NS: case T_CNAME: case T_PTR: case T_MX: case T_SOA:
    case T_TXT: case T_HINFO: case T_RRSIG:
        return true;
    default:
        return false;
    }
}

// --- the generic form ------------------------------------------------------

// Where the names lie in the RDATA of the types written in the generic
// form that hold names: behind `before` bytes of fixed fields, `names` names
// one after another, then the rest as it is. Senders compress them (RFC
// 1035's historic types) or, against RFC 3597, the names of PX, NXT and
// SIG too; the generic form shows their bytes uncompressed.
struct name_layout {
    uint16_t type;
    uint8_t before;
    uint8_t names;
};
constexpr name_layout generic_name_layouts[] = {
    {T_MD, 0, 1}, {T_MF, 0, 1}, {T_MB, 0, 1},       {T_MG, 0, 1},  {T_MR, 0, 1},
    {T_MINFO, 0, 2}, {T_NSAP_PTR, 0, 1}, {T_PX, 2, 2}, {T_NXT, 0, 1}, {T_SIG, 18, 1},
};

name_layout names_in(uint16_t type)
{
    for (const name_layout& layout : generic_name_layouts)
        if (layout.type == type)
            return layout;
    return name_layout{type, 0, 0};
}

// RDATA with its names uncompressed: the fixed fields, two names at most
// and the rest of an RDATA.
constexpr size_t UNPACKED_RDATA_ROOM = 65535 + 2 * DNS_NAME_WIRE_MAX;

bool out_generic_record(text_out& out, uint16_t type, wire_cursor rdata, uint8_t* unpacked_rdata)
{
    const name_layout layout = names_in(type);
    if (layout.names == 0) {
        out_generic(out, wire_bytes(rdata, wire_left(rdata)));
        return !rdata.failed;
    }
    const std::span<const uint8_t> fixed = wire_bytes(rdata, layout.before);
    if (rdata.failed)
        return false;
    if (!fixed.empty())
        std::memcpy(unpacked_rdata, fixed.data(), fixed.size());
    size_t used = fixed.size();
    for (int i = 0; i < layout.names; ++i) {
        const int wire_length = knot_dname_wire_check(rdata.pos, rdata.end, rdata.start);
        if (wire_length <= 0)
            return false;
        const int unpacked = knot_dname_unpack(unpacked_rdata + used, rdata.pos,
                                               UNPACKED_RDATA_ROOM - used, rdata.start);
        if (unpacked <= 0)
            return false;
        used += size_t(unpacked);
        wire_skip(rdata, size_t(wire_length));
    }
    // PX ends with its second name, MD to MINFO and NSAP-PTR with their
    // names; NXT and SIG have their bit map or signature behind.
    const bool rest_follows = type == T_NXT || type == T_SIG;
    const std::span<const uint8_t> rest = wire_bytes(rdata, wire_left(rdata));
    if (rdata.failed || (!rest_follows && !rest.empty()))
        return false;
    if (!rest.empty())
        std::memcpy(unpacked_rdata + used, rest.data(), rest.size());
    used += rest.size();
    out_generic(out, std::span<const uint8_t>(unpacked_rdata, used));
    return true;
}

// --- the library -----------------------------------------------------------

// libknot's allocations for one record: the owner and one RDATA (at most
// 65535 bytes), each rounded up; freeing is the next record's fresh start.
struct record_arena {
    alignas(16) uint8_t bytes[2 * 65536 + 4096];
    size_t used = 0;
};

void* arena_alloc(void* context, size_t length)
{
    record_arena& arena = *static_cast<record_arena*>(context);
    const size_t rounded = (length + 15) & ~size_t(15);
    if (rounded < length || rounded > sizeof arena.bytes - arena.used)
        return nullptr;
    void* block = arena.bytes + arena.used;
    arena.used += rounded;
    return block;
}

void arena_free(void*) {}

knot_dump_style_t dump_style()
{
    knot_dump_style_t style = KNOT_DUMP_STYLE_DEFAULT;
    style.wrap = false;
    style.human_ttl = false;
    style.original_ttl = true;
    return style;
}

const knot_dump_style_t presentation_style = dump_style();

// The library writes a special byte as `\X`; that escape goes out as \DDD,
// which every parser reads as the same byte (NSD 4.6 misreads `\\` before
// a dot or a tab). Gives the text's new length; `text` has room for it.
size_t decimal_escapes(char* text, size_t length, size_t room)
{
    char* backslash = static_cast<char*>(std::memchr(text, '\\', length));
    while (backslash != nullptr) {
        const size_t at = size_t(backslash - text);
        if (at + 1 < length && !(text[at + 1] >= '0' && text[at + 1] <= '9')) {
            if (length + 2 > room)
                return 0;
            const std::array<char, 4> escape = decimal_escape(uint8_t(text[at + 1]));
            std::memmove(text + at + 4, text + at + 2, length - at - 2);
            std::memcpy(text + at, escape.data(), 4);
            length += 2;
        }
        const size_t next = at + 1;
        backslash = next < length
                        ? static_cast<char*>(std::memchr(text + next, '\\', length - next))
                        : nullptr;
    }
    return length;
}

// The library parses the record at `offset` (its owner name) and dumps its
// RDATA; the text is read back with the library's zone parser, and when it
// does not read back as the record (or the dump refuses the data: an SVCB
// parameter it does not know the form of, say), the generic form of the
// same RDATA stands in. False when the record does not parse, ends
// elsewhere than its RDATA's end, or does not have its type's shape.
bool out_library(text_out& out, const wire_record& record, record_arena& arena,
                 readback_parser& readback)
{
    const uint8_t* msg = record.data.start;
    const size_t msglen = size_t(record.data.end - msg);
    const size_t offset = size_t(record.start - msg);
    const size_t record_end = size_t(record.rdata.end - msg);
    arena.used = 0;
    knot_mm_t arena_context{&arena, arena_alloc, arena_free};
    knot_rrset_t rrset;
    knot_rrset_init_empty(&rrset);
    size_t pos = offset;
    if (knot_rrset_rr_from_wire(msg, &pos, msglen, &rrset, &arena_context, false) !=
            KNOT_EOK ||
        pos != record_end || rrset.rrs.count != 1)
        return false;
    const knot_rdata_t* parsed = rrset.rrs.rdata;
    const std::span<const uint8_t> rdata(parsed->data, parsed->len);
    if (!rdata_shape_fits(rrset.type, rdata))
        return false;
    const size_t room = size_t(out.end - out.pos);
    int written = knot_rrset_txt_dump_data(&rrset, 0, out.pos, room, &presentation_style);
    if (written >= 0) {
        // Some forms (CAA, URI) end in a blank; the line does not.
        while (written > 0 && out.pos[written - 1] == ' ')
            --written;
        written = int(decimal_escapes(out.pos, size_t(written), room));
        if (written == 0 || !reads_back_as(readback, rrset.type, rrset.rclass,
                                           std::string_view(out.pos, size_t(written)), rdata))
            written = -1;
    }
    if (written < 0) {
        out_generic(out, rdata);
        return true;
    }
    out.pos += written;
    return true;
}

// Types that belong in no zone file: type 0, OPT and the meta types of
// RFC 6895 (128 to 255: TKEY, TSIG, the query types), which no parser
// takes in a zone.
bool is_never_in_zone(uint16_t type)
{
    return type == 0 || type == T_OPT || (type >= 128 && type <= 255);
}

}  // namespace

// The modern writer's buffers, one set to a zone-file writer.
struct modern_scratch {
    char text[TEXT_ROOM + 1];  // a record's data text, and the line's end
    record_arena arena;        // libknot's allocations for one record
    uint8_t unpacked_rdata[UNPACKED_RDATA_ROOM];
    signature_times times;
    char escaped_owner[DNS_NAME_TEXT_SIZE];
    readback_parser readback;
};

void modern_scratch_free::operator()(modern_scratch* scratch) const { delete scratch; }

namespace {

// The data text of a record, in `out`; false when it cannot be written.
bool out_data(text_out& out, const wire_record& record, modern_scratch& scratch)
{
    const uint16_t type = record.type;
    const uint16_t cls = record.cls;
    const wire_cursor rdata = record.rdata;
    if (is_never_in_zone(type))
        return false;
    const bool class_bound_address = type == T_A && cls != C_IN && cls != C_HS;
    if (record_type_is_generic(type) || class_bound_address || names_in(type).names != 0)
        return out_generic_record(out, type, rdata, scratch.unpacked_rdata);
    if (is_common(type) && (type != T_RRSIG || rrsig_signed(rdata)))
        return out_common(out, record, scratch.times);
    return out_library(out, record, scratch.arena, scratch.readback);
}

// The owner's text as out_name writes names: the record's own, or, when it
// holds a byte that is not plain in a name, its copy in `escaped_owner`.
// $ORIGIN lines and owner fields come from it.
struct owner_text {
    const char* text;
    size_t length;
    size_t label_length;
};

owner_text escaped_owner_of(const wire_record& record, char (&escaped_owner)[DNS_NAME_TEXT_SIZE])
{
    if (!name_text_needs_escapes(record.owner, record.owner_length))
        return owner_text{record.owner, record.owner_length, record.owner_label_length};
    const size_t length = escaped_name_text(record.owner, record.owner_length, escaped_owner);
    escaped_owner[length] = '\0';
    return owner_text{escaped_owner, length, first_label_length(escaped_owner)};
}

// The line for a record that is not written because its data is not what
// its type allows; the transfer from this server then ends.
void report_malformed(const wire_record& record, modern_scratch& scratch)
{
    if (quiet != 0)
        return;
    const owner_text owner = escaped_owner_of(record, scratch.escaped_owner);
    char type_room[RECORD_TYPE_TEXT_SIZE];
    std::fprintf(stderr, "zonepull: record %s. %s: data malformed for its type, not written\n",
                 owner.text, record_type_text(record.type, type_room));
}

void put_head(zone_file_writer& w, uint32_t ttl, uint16_t type, uint16_t cls)
{
    char head[3 * RECORD_TYPE_TEXT_SIZE];
    text_out out{head, head + sizeof head, false};
    out_u32(out, ttl);
    out_char(out, '\t');
    char class_room[RECORD_TYPE_TEXT_SIZE];
    out_text(out, record_class_text(cls, class_room));
    out_char(out, '\t');
    char type_room[RECORD_TYPE_TEXT_SIZE];
    out_text(out, record_type_text(type, type_room));
    out_char(out, '\t');
    put_raw(w, head, size_t(out.pos - head));
}

// The writer's buffers, made on its first record; false (the line of a
// failed write written) when there is no memory for them.
bool scratch_ready(zone_file_writer& w)
{
    if (w.modern != nullptr)
        return true;
    w.modern.reset(new (std::nothrow) modern_scratch);
    if (w.modern != nullptr)
        return true;
    std::fprintf(stderr, "%s: %s", w.out.path(), std::strerror(ENOMEM));
    return false;
}

}  // namespace

record_outcome write_modern_record(zone_file_writer& w, const wire_record& record)
{
    if (record.rdata.failed)
        return record_outcome::refused;
    debug_record(record);
    if (!scratch_ready(w))
        return record_outcome::write_failed;
    modern_scratch& scratch = *w.modern;

    text_out out{scratch.text, scratch.text + TEXT_ROOM, false};
    if (!out_data(out, record, scratch)) {
        report_malformed(record, scratch);
        return record_outcome::refused;
    }
    if (out.full)
        return record_outcome::refused;

    if (is_repeated_soa(w, record.type))
        return record_outcome::taken;
    const owner_text owner = escaped_owner_of(record, scratch.escaped_owner);
    put_origin_and_named_owner(w, owner.text, owner.length, owner.label_length);
    put_head(w, dns_ttl_as_read(record.ttl), record.type, record.cls);
    *out.pos++ = '\n';
    put_raw(w, scratch.text, size_t(out.pos - scratch.text));
    return w.out.end_record() ? record_outcome::taken : record_outcome::write_failed;
}

int print_output_modern(zone_file_writer& w, const uint8_t* msg, int msglen, const uint8_t* rr)
{
    return write_message_record(w, msg, msglen, rr, write_modern_record, wire_record_length);
}
