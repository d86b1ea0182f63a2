// Readable dump of a received DNS message.
//
// The walk reads the message through wire cursors bounded by the message's
// end, and expands names against the smaller of that end and the first 512
// bytes. A question or record that needs bytes past the message's end (fixed
// fields, strings, addresses, bit maps, or RDATA the walk would step over)
// writes no more of its lines: the open line is ended, the size error line
// gives where the missing bytes would end and where the message ends, a
// blank line follows, and the dump stops there.
#include "dump/message_dump.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <span>

#include "platform/os.hpp"
#include "wire/dns.hpp"
#include "text/quoted_text.hpp"
#include "text/type_class_text.hpp"
#include "wire/cursor.hpp"

namespace {


constexpr std::array<const char*, 16> opcode_names = {
    "QUERY", "IQUERY", "CQUERYM", "CQUERYU", "4",        "5",        "6",        "7",
    "8",     "UPDATEA", "UPDATED", "UPDATEDA", "UPDATEM", "UPDATEMA", "ZONEINIT", "ZONEREF",
};

constexpr std::array<const char*, 16> rcode_names = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "6",  "7",
    "8",       "9",       "10",       "11",       "12",     "13",      "14", "NOCHANGE",
};

// The message one dump walks.
struct dump_walk {
    const uint8_t* msg;
    const uint8_t* msg_end;   // just behind the last received byte
    const uint8_t* name_end;  // bound of name expansion
    FILE* out;
};

dump_walk walk_of(const uint8_t* msg, int msglen, FILE* out)
{
    const int name_bytes = std::min(msglen, DNS_COMPRESSION_BOUND);
    return dump_walk{msg, msg + msglen, msg + name_bytes, out};
}

wire_cursor cursor_at(const dump_walk& w, const uint8_t* pos)
{
    return wire_at(w.msg, w.msg_end, pos);
}

// "packet size error (reached != expected)\n", both as addresses.
void write_size_error(FILE* out, uintptr_t reached, uintptr_t expected)
{
    fprintf(out, "packet size error (%#" PRIxPTR " != %#" PRIxPTR ")\n", reached, expected);
}

// Ends the dump at a question or record whose next `need` bytes at `c` are
// not all in the message. Always null.
const uint8_t* past_end(const dump_walk& w, const wire_cursor& c, size_t need, bool line_open)
{
    if (line_open)
        fputs("\n", w.out);
    write_size_error(w.out, uintptr_t(c.pos) + need, uintptr_t(w.msg_end));
    fputs("\n", w.out);
    return nullptr;
}

// The RDATA of one record as the header gave it.
struct rdata_view {
    const uint8_t* start;  // first RDATA byte, inside the message
    uint16_t length;
    uint16_t cls;
    uintptr_t end;         // start + length; may lie past the message's end
    wire_cursor data;      // over the RDATA; failed, at `start`, when it runs past the end
};

// Ends the dump at a name inside the RDATA that cannot be expanded. Null.
const uint8_t* rdata_name_failed(const dump_walk& w, const rdata_view& rd)
{
    write_size_error(w.out, 0, rd.end);
    fputs("\n", w.out);
    return nullptr;
}

const uint8_t* walk_name(const dump_walk& w, const uint8_t* pos)
{
    wire_cursor c = wire_at(w.msg, w.name_end, pos);
    char text[DNS_NAME_TEXT_SIZE];
    if (wire_expand_name(c, text, sizeof text) < 0)
        return nullptr;
    fputs(text[0] != '\0' ? text : ".", w.out);
    return c.pos;
}

// Dotted text of the 4 address bytes at the cursor (which has them), in `out`.
const char* address_text(wire_cursor& c, char (&out)[OS_ADDRESS_TEXT_SIZE])
{
    const std::span<const uint8_t> bytes = wire_bytes(c, 4);
    os_address addr{OS_AF_INET, {}, 0};
    std::memcpy(addr.bytes, bytes.data(), bytes.size());
    return os.address_text(&addr, out, sizeof out);
}

// RDATA that is stepped over whole: nothing to show but, for `shown`, "\t???".
const uint8_t* rdata_skipped(const dump_walk& w, const rdata_view& rd, bool shown)
{
    if (rd.data.failed)
        return past_end(w, rd.data, rd.length, false);
    if (shown)
        fputs("\t???\n", w.out);
    return rd.start + rd.length;
}

const uint8_t* rdata_address(const dump_walk& w, const rdata_view& rd)
{
    if (rd.cls != C_IN)
        return rdata_skipped(w, rd, false);
    if (rd.length != 4 && rd.length != 7)
        return rd.start;
    wire_cursor c = rd.data;
    if (c.failed)
        return past_end(w, c, rd.length, false);
    char address[OS_ADDRESS_TEXT_SIZE];
    fprintf(w.out, "\tinternet address = %s", address_text(c, address));
    if (rd.length == 7) {
        const int protocol = wire_u8(c);
        const int port = wire_u16(c);
        fprintf(w.out, ", protocol = %d", protocol);
        fprintf(w.out, ", port = %d", port);
    }
    fputs("\n", w.out);
    return c.pos;
}

const uint8_t* rdata_domain_name(const dump_walk& w, const rdata_view& rd)
{
    fputs("\tdomain name = ", w.out);
    const uint8_t* after = walk_name(w, rd.start);
    fputs("\n", w.out);
    return after != nullptr ? after : rdata_name_failed(w, rd);
}

const uint8_t* rdata_soa(const dump_walk& w, const rdata_view& rd)
{
    fputs("\torigin = ", w.out);
    const uint8_t* pos = walk_name(w, rd.start);
    if (pos == nullptr)
        return rdata_name_failed(w, rd);
    fputs("\n\tmail addr = ", w.out);
    pos = walk_name(w, pos);
    if (pos == nullptr)
        return rdata_name_failed(w, rd);
    wire_cursor c = cursor_at(w, pos);
    if (!wire_has(c, DNS_SOA_NUMBERS_LENGTH))
        return past_end(w, c, DNS_SOA_NUMBERS_LENGTH, true);
    fprintf(w.out, "\n\tserial=%ld", long(int32_t(wire_u32(c))));
    // One statement each, so that the cursor reads the four in order.
    fprintf(w.out, ", refresh=%s", duration_text(wire_u32(c)).text);
    fprintf(w.out, ", retry=%s", duration_text(wire_u32(c)).text);
    fprintf(w.out, ", expire=%s", duration_text(wire_u32(c)).text);
    fprintf(w.out, ", min=%s\n", duration_text(wire_u32(c)).text);
    return c.pos;
}

// "\t", the label, the text bytes and "\n". A byte outside printable ASCII
// is written as \DDD, so that the server's text can neither end the line
// nor put control characters into the trace file.
void write_text_line(FILE* out, const char* label, std::span<const uint8_t> text)
{
    fprintf(out, "\t%s", label);
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0x20 && text[i] < 0x7f)
            continue;
        fwrite(text.data() + run, 1, i - run, out);
        fwrite(decimal_escape(text[i]).data(), 1, 4, out);
        run = i + 1;
    }
    fwrite(text.data() + run, 1, text.size() - run, out);
    fputs("\n", out);
}

const uint8_t* rdata_hinfo(const dump_walk& w, const rdata_view& rd)
{
    wire_cursor c = cursor_at(w, rd.start);
    for (const char* label : {"CPU=", "OS="}) {
        if (!wire_has(c, 1))
            return past_end(w, c, 1, false);
        const uint8_t length = wire_u8(c);
        if (!wire_has(c, length))
            return past_end(w, c, length, false);
        const std::span<const uint8_t> text = wire_bytes(c, length);
        if (length != 0)
            write_text_line(w.out, label, text);
    }
    return c.pos;
}

const uint8_t* rdata_minfo(const dump_walk& w, const rdata_view& rd)
{
    fputs("\trequests = ", w.out);
    const uint8_t* pos = walk_name(w, rd.start);
    if (pos == nullptr)
        return rdata_name_failed(w, rd);
    fputs("\n\terrors = ", w.out);
    pos = walk_name(w, pos);
    return pos != nullptr ? pos : rdata_name_failed(w, rd);
}

const uint8_t* rdata_mx(const dump_walk& w, const rdata_view& rd)
{
    wire_cursor c = cursor_at(w, rd.start);
    if (!wire_has(c, 2))
        return past_end(w, c, 2, false);
    fprintf(w.out, "\tpreference = %ld,", long(wire_u16(c)));
    fputs(" name = ", w.out);
    const uint8_t* pos = walk_name(w, c.pos);
    return pos != nullptr ? pos : rdata_name_failed(w, rd);
}

const uint8_t* rdata_uinfo(const dump_walk& w, const rdata_view& rd)
{
    wire_cursor c = rd.data;
    if (c.failed)
        return past_end(w, c, rd.length, false);
    const std::span<const uint8_t> bytes = wire_bytes(c, rd.length);
    const auto text_end = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    write_text_line(w.out, "", bytes.first(size_t(text_end - bytes.begin())));
    return c.pos;
}

const uint8_t* rdata_id(const dump_walk& w, const rdata_view& rd)
{
    if (rd.length != 4)
        return rd.start;
    wire_cursor c = rd.data;
    if (c.failed)
        return past_end(w, c, 4, false);
    fprintf(w.out, "\t%ld\n", long(int32_t(wire_u32(c))));
    return c.pos;
}

const uint8_t* rdata_wks(const dump_walk& w, const rdata_view& rd)
{
    if (rd.length < 5)
        return rd.start;
    wire_cursor c = rd.data;
    if (c.failed)
        return past_end(w, c, rd.length, false);
    char address[OS_ADDRESS_TEXT_SIZE];
    fprintf(w.out, "\tinternet address = %s", address_text(c, address));
    fprintf(w.out, ", protocol = %d\n\t", int(wire_u8(c)));
    // Bit 0x80 of the first map byte is port 0, 0x40 port 1, and so on.
    const std::span<const uint8_t> map = wire_bytes(c, rd.length - 5u);
    for (size_t i = 0; i < map.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (map[i] & (0x80 >> bit))
                fprintf(w.out, " %d", int(i * 8 + size_t(bit)));
    fputs("\n", w.out);
    return c.pos;
}

// The RDATA lines of one record; the position reached, or null when the dump
// ends inside the RDATA (the closing lines are written then).
const uint8_t* walk_rdata(const dump_walk& w, int type, const rdata_view& rd)
{
    switch (type) {
    case T_A:
        return rdata_address(w, rd);
    case T_NS:
    case T_CNAME:
    case T_MB:
    case T_MG:
    case T_MR:
    case T_PTR:
        return rdata_domain_name(w, rd);
    case T_SOA:
        return rdata_soa(w, rd);
    case T_WKS:
        return rdata_wks(w, rd);
    case T_HINFO:
        return rdata_hinfo(w, rd);
    case T_MINFO:
        return rdata_minfo(w, rd);
    case T_MX:
        return rdata_mx(w, rd);
    case T_UINFO:
        return rdata_uinfo(w, rd);
    case T_UID:
    case T_GID:
        return rdata_id(w, rd);
    default:
        return rdata_skipped(w, rd, true);
    }
}

const uint8_t* walk_record(const dump_walk& w, const uint8_t* pos)
{
    const uint8_t* after_owner = walk_name(w, pos);
    if (after_owner == nullptr)
        return nullptr;
    wire_cursor c = cursor_at(w, after_owner);
    if (!wire_has(c, DNS_RR_FIXED_LENGTH))
        return past_end(w, c, DNS_RR_FIXED_LENGTH, true);
    const int type = wire_u16(c);
    const uint16_t cls = wire_u16(c);
    const uint32_t ttl = wire_u32(c);
    const uint16_t rdlength = wire_u16(c);
    fprintf(w.out, "\n\ttype = %s", type_name(type).text);
    fprintf(w.out, ", class = %s", class_name(cls).text);
    fprintf(w.out, ", ttl = %s", duration_text(ttl).text);
    fprintf(w.out, ", dlen = %d\n", int(rdlength));

    const uint8_t* rdata_start = c.pos;
    const rdata_view rd{rdata_start, rdlength, cls, uintptr_t(rdata_start) + rdlength,
                        wire_narrow(c, rdlength)};
    const uint8_t* reached = walk_rdata(w, type, rd);
    if (reached == nullptr)
        return nullptr;
    if (uintptr_t(reached) != rd.end)
        write_size_error(w.out, uintptr_t(reached), rd.end);
    fputs("\n", w.out);
    return reached;
}

const uint8_t* walk_question(const dump_walk& w, const uint8_t* pos)
{
    fputs("\t", w.out);
    const uint8_t* after_name = walk_name(w, pos);
    if (after_name == nullptr)
        return nullptr;
    wire_cursor c = cursor_at(w, after_name);
    if (!wire_has(c, DNS_QUESTION_FIXED_LENGTH))
        return past_end(w, c, DNS_QUESTION_FIXED_LENGTH, true);
    const int qtype = wire_u16(c);
    const int qclass = wire_u16(c);
    fprintf(w.out, ", type = %s", type_name(qtype).text);
    fprintf(w.out, ", class = %s\n\n", class_name(qclass).text);
    return c.pos;
}

// The header block; the four counts, or false when the header is cut short.
bool walk_header(const dump_walk& w, std::array<int, 4>& counts)
{
    fputs("HEADER:\n", w.out);
    wire_cursor c = cursor_at(w, w.msg);
    if (!wire_has(c, DNS_HEADER_LENGTH)) {
        past_end(w, c, DNS_HEADER_LENGTH, false);
        return false;
    }
    const int id = wire_u16(c);
    const uint8_t flags1 = wire_u8(c);
    const uint8_t flags2 = wire_u8(c);
    for (int& count : counts)
        count = wire_u16(c);

    fprintf(w.out, "\topcode = %s", opcode_names[(flags1 >> 3) & 15]);
    fprintf(w.out, ", id = %d", id);
    fprintf(w.out, ", rcode = %s\n", rcode_names[flags2 & 15]);

    struct flag_word {
        uint8_t byte;
        uint8_t bit;
        const char* text;
    };
    static constexpr std::array<flag_word, 6> flag_words = {{
        {0, 0x80, " qr"}, {0, 0x04, " aa"}, {0, 0x02, " tc"},
        {0, 0x01, " rd"}, {1, 0x80, " ra"}, {1, 0x40, " pr"},
    }};
    fputs("\theader flags: ", w.out);
    for (const flag_word& f : flag_words)
        if (((f.byte == 0 ? flags1 : flags2) & f.bit) != 0)
            fputs(f.text, w.out);

    fprintf(w.out, "\n\tqdcount = %d", counts[0]);
    fprintf(w.out, ", ancount = %d", counts[1]);
    fprintf(w.out, ", nscount = %d", counts[2]);
    fprintf(w.out, ", arcount = %d\n\n", counts[3]);
    return true;
}

// Appends " 3 hours" (no blank in front of the first word) to the duration
// text of `used` characters.
void append_duration(duration_words& words, size_t& used, uint32_t count, const char* unit,
                     bool always_plural)
{
    if (count == 0)
        return;
    const char* plural = (count == 1 && !always_plural) ? "" : "s";
    const int n = snprintf(words.text + used, sizeof words.text - used, "%s%u %s%s",
                           used != 0 ? " " : "", unsigned(count), unit, plural);
    if (n > 0)
        used = std::min(used + size_t(n), sizeof words.text - 1);
}

}  // namespace

duration_words duration_text(uint32_t seconds)
{
    uint32_t v = seconds;
    const uint32_t secs = v % 60;
    v /= 60;
    const uint32_t mins = v % 60;
    v /= 60;
    const uint32_t hours = v % 24;
    const uint32_t days = v / 24;

    duration_words words;
    size_t used = 0;
    words.text[0] = '\0';
    append_duration(words, used, days, "day", true);
    append_duration(words, used, hours, "hour", false);
    append_duration(words, used, mins, "min", false);
    append_duration(words, used, secs, "sec", false);
    return words;
}

const uint8_t* dump_name(const uint8_t* pos, const uint8_t* msg, int msglen, FILE* stream)
{
    if (stream == nullptr || msg == nullptr || msglen < 0)
        return nullptr;
    return walk_name(walk_of(msg, msglen, stream), pos);
}

const uint8_t* dump_record(const uint8_t* pos, const uint8_t* msg, int msglen, FILE* stream)
{
    if (stream == nullptr || msg == nullptr || msglen < 0)
        return nullptr;
    return walk_record(walk_of(msg, msglen, stream), pos);
}

void dump_message(const uint8_t* msg, int msglen, FILE* stream)
{
    if (stream == nullptr || msg == nullptr || msglen < 0)
        return;
    const dump_walk w = walk_of(msg, msglen, stream);
    std::array<int, 4> counts{};
    if (!walk_header(w, counts))
        return;

    const uint8_t* pos = msg + DNS_HEADER_LENGTH;
    if (counts[0] != 0)
        fputs("QUESTIONS:\n", stream);
    for (int i = 0; i < counts[0]; ++i)
        if ((pos = walk_question(w, pos)) == nullptr)
            return;

    static constexpr std::array<const char*, 3> section_titles = {
        "ANSWERS:\n", "NAME SERVERS:\n", "ADDITIONAL RECORDS:\n"};
    for (size_t s = 0; s < section_titles.size(); ++s) {
        const int count = counts[s + 1];
        if (count != 0)
            fputs(section_titles[s], stream);
        for (int i = 0; i < count; ++i) {
            fputs("\t", stream);
            if ((pos = walk_record(w, pos)) == nullptr)
                return;
        }
    }
}
