// The message dump: whole dump texts of received messages, and a seeded
// fuzz-style walk over truncated, mutated and random messages.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "dump/message_dump.hpp"
#include "text/type_class_text.hpp"

namespace {

// A received message in a heap block of exactly its length, so that the
// address sanitizer reports any read past its end.
struct received {
    // Moving a received hands over the heap block without moving its bytes, so addresses printed
    // in a dump stay valid for comparison as long as the final object lives.
    std::unique_ptr<uint8_t[]> bytes;
    int size;
};

// Keeps the first `length` bytes of `message`, which must hold at least that many. The truncation
// test uses this form to cut a message at a chosen byte.
received receive(const dns_bytes& message, size_t length)
{
    received r{std::unique_ptr<uint8_t[]>(new uint8_t[length ? length : 1]), int(length)};
    // The copy is skipped for an empty message, because data() of an empty vector may be null and
    // memcpy must not be given null even for 0 bytes.
    if (length)
        std::memcpy(r.bytes.get(), message.data(), length);
    return r;
}

received receive(const dns_bytes& message) { return receive(message, message.size()); }

// The # flag puts 0x before a nonzero value but prints zero as a bare 0, which is why expected
// texts write a null address as 0 and not through a placeholder.
std::string address_text(uintptr_t address)
{
    char text[40];
    std::snprintf(text, sizeof text, "%#" PRIxPTR, address);
    return text;
}

// The expected text with each "{@N}" replaced by the address of byte N of
// the received message.
std::string with_addresses(std::string text, const received& m)
{
    // For "{@23}" the brace closes 4 characters after `at`, so substr takes 4 - 2 = 2 characters,
    // "23", and all 5 characters are replaced. The search then resumes behind the inserted
    // address. Each "{@" in an expected text needs its closing brace and a decimal number.
    for (size_t at = text.find("{@"); at != std::string::npos; at = text.find("{@", at)) {
        const size_t close = text.find('}', at);
        const size_t offset = std::stoul(text.substr(at + 2, close - at - 2));
        const std::string address = address_text(uintptr_t(m.bytes.get()) + offset);
        text.replace(at, close - at + 1, address);
        at += address.size();
    }
    return text;
}

// Runs dump_message into a memory stream and gives the text with real addresses in it. Callers
// turn these into offsets, or offsets into addresses, using the same `m`.
std::string dump_text(const received& m)
{
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and the return below keeps a null stream from being used.
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr)
        return {};
    dump_message(m.bytes.get(), m.size, stream);
    // open_memstream sets `text` and `length` only on a flush or close, so the stream must be
    // closed before they are read. The buffer outlives the stream and is freed by hand.
    std::fclose(stream);
    // Building the string from the length keeps a zero byte in the dump visible, where reading up
    // to the terminator would hide what follows it.
    std::string dump(text, length);
    std::free(text);
    return dump;
}

// The header block of a message with ID 1, opcode and rcode 0.
std::string head(const char* flags, int qd, int an, int ns = 0, int ar = 0)
{
    // The flags bring their own leading space, as in " qr aa", after the space that ends the fixed
    // text. A message with flags therefore shows two spaces after the colon, and one without flags
    // ends that line in a single space.
    return "HEADER:\n\topcode = QUERY, id = 1, rcode = NOERROR\n\theader flags: " +
           std::string(flags) + "\n\tqdcount = " + std::to_string(qd) +
           ", ancount = " + std::to_string(an) + ", nscount = " + std::to_string(ns) +
           ", arcount = " + std::to_string(ar) + "\n\n";
}

// The flag word 0x8400 is 0x8000 (qr) plus 0x0400 (aa), matching the " qr aa" in answers_head.
// There is no question, so the first record starts at byte 12.
dns_bytes answers(std::vector<dns_bytes> records) { return build_message(1, 0x8400, {}, records); }
// `count` is the number in the header, not the number of records the dump reaches: a dump that
// ends early still shows the full ancount.
std::string answers_head(int count) { return head(" qr aa", 0, count) + "ANSWERS:\n"; }

// The root name is a single zero byte in wire form, so a first record owned by it has its fixed
// fields at bytes 13 to 22 and its RDATA at 12 + 1 + 10 = 23.
const dns_bytes root = build_name("");

// One message and its whole dump. `complete`: the dump reads the message
// to its last byte, so any truncation of it must show in the dump.
struct dump_case {
    // Names the case in failure messages, since the cases share one loop.
    const char* label;
    dns_bytes message;
    // Addresses are written as "{@N}", because the heap block that gives them their value exists
    // only once the test has made its copy.
    std::string expected;
    bool complete;
};

// With a root owner right after the header, the RDATA starts at byte 23.
std::vector<dump_case> dump_cases()
{
    // The serial has its top bit set to pin down that it prints as signed: 2147483649 - 4294967296
    // = -2147483647. The RDATA is 12 + 15 bytes of names and 20 of numbers, the dlen of 47
    // expected below. The minimum of 90061 is 86400 + 3600 + 60 + 1, so it shows every unit.
    const dns_bytes soa = build_soa_rdata(build_name("ns.example"), build_name("admin.example"),
                                          0x80000001, 3600, 7200, 86400, 90061);
    // With 520 bytes of RDATA starting at byte 23, the record after it starts at 543. Its owner is
    // well formed and inside the message, yet the dump is expected to stop there because it lies
    // past byte 512.
    const dns_bytes long_rdata(520, 'x');
    dns_bytes pointer_past_512 = answers({build_rr(root, 2, 1, 0, {0xc2, 0x58})});  // to 600
    // The record ends at byte 25; padding up to 600 puts the name exactly where the pointer leads.
    // ancount stays 1, so the padding is not read as a record.
    pointer_past_512.resize(600, 0);
    put_bytes(pointer_past_512, build_name("far"));

    // A size error line shows two addresses: the place reached or needed, then the end it should
    // agree with. A record cut after 4 of its 10 fixed bytes needs byte 13 + 10 = 23 but the
    // message ends at 17, hence {@23} != {@17}. A name that cannot be expanded gives 0 as the
    // first address. WKS bits count from the top of each byte, so 0x40 0x01 prints 1 and 8 + 7 =
    // 15. A TTL of 0 has an empty duration text, and MX and MINFO records end without the blank
    // line that follows other records.
    return {
        {"questions", build_message(1, 0x0100, {build_question(build_name("example"), 6, 1),
                                                build_question(build_name_pointer("", 12), 252, 255)},
                                    {}),
         head(" rd", 2, 0) + "QUESTIONS:\n\texample, type = SOA, class = IN\n\n"
                             "\texample, type = AXFR, class = ANY\n\n",
         true},
        {"all four sections",
         join_bytes({build_header(1, 0x8400, 1, 1, 1, 1), build_question(build_name("example"), 6, 1),
                     build_rr(build_name_pointer("", 12), 2, 1, 0, build_name("ns.example")),
                     build_rr(build_name_pointer("", 12), 2, 1, 0, build_name("ns2.example")),
                     build_rr(build_name("ns.example"), 1, 1, 0, {192, 0, 2, 53})}),
         head(" qr aa", 1, 1, 1, 1) +
             "QUESTIONS:\n\texample, type = SOA, class = IN\n\n"
             "ANSWERS:\n\texample\n\ttype = NS, class = IN, ttl = , dlen = 12\n"
             "\tdomain name = ns.example\n\n"
             "NAME SERVERS:\n\texample\n\ttype = NS, class = IN, ttl = , dlen = 13\n"
             "\tdomain name = ns2.example\n\n"
             "ADDITIONAL RECORDS:\n\tns.example\n\ttype = A, class = IN, ttl = , dlen = 4\n"
             "\tinternet address = 192.0.2.53\n\n",
         true},
        {"SOA with duration texts, TXT with TTL 0",
         answers({build_rr(build_name("example"), 6, 1, 60, soa),
                  build_rr(build_name("example"), 16, 1, 0, build_string("hi"))}),
         answers_head(2) +
             "\texample\n\ttype = SOA, class = IN, ttl = 1 min, dlen = 47\n"
             "\torigin = ns.example\n\tmail addr = admin.example\n"
             "\tserial=-2147483647, refresh=1 hour, retry=2 hours, expire=1 days, "
             "min=1 days 1 hour 1 min 1 sec\n\n"
             "\texample\n\ttype = TXT, class = IN, ttl = , dlen = 3\n\t???\n\n",
         true},
        {"A of class 1 with lengths 4 and 7, A of class 3",
         answers({build_rr(build_name("a.example"), 1, 1, 3600, {192, 0, 2, 1}),
                  build_rr(build_name("b.example"), 1, 1, 7200, {192, 0, 2, 2, 6, 0x1f, 0x90}),
                  build_rr(root, 1, 3, 0, {1, 2, 3, 4, 5, 6})}),
         answers_head(3) +
             "\ta.example\n\ttype = A, class = IN, ttl = 1 hour, dlen = 4\n"
             "\tinternet address = 192.0.2.1\n\n"
             "\tb.example\n\ttype = A, class = IN, ttl = 2 hours, dlen = 7\n"
             "\tinternet address = 192.0.2.2, protocol = 6, port = 8080\n\n"
             "\t.\n\ttype = A, class = 3, ttl = , dlen = 6\n\n",
         true},
        // The next record is read from the start of the 6 RDATA bytes: a
        // root owner, TXT, IN, and TTL and length from the 5 bytes after.
        {"A of class 1 with length 6",
         join_bytes({build_header(1, 0x8400, 0, 2), build_rr(root, 1, 1, 0, {0, 0, 16, 0, 1, 0}),
                     {0, 0, 0, 0, 0}}),
         answers_head(2) +
             "\t.\n\ttype = A, class = IN, ttl = , dlen = 6\n"
             "packet size error ({@23} != {@29})\n\n"
             "\t.\n\ttype = TXT, class = IN, ttl = , dlen = 0\n\t???\n\n",
         true},
        {"WKS bit map and type 28",
         answers({build_rr(build_name("w.example"), 11, 1, 86400, {192, 0, 2, 1, 6, 0x40, 0x01}),
                  build_rr(build_name("v6.example"), 28, 1, 90061, dns_bytes(16, 0))}),
         answers_head(2) +
             "\tw.example\n\ttype = WKS, class = IN, ttl = 1 days, dlen = 7\n"
             "\tinternet address = 192.0.2.1, protocol = 6\n\t 1 15\n\n"
             "\tv6.example\n\ttype = 28, class = IN, ttl = 1 days 1 hour 1 min 1 sec, dlen = 16\n"
             "\t???\n\n",
         true},
        {"WKS shorter than 5", answers({build_rr(root, 11, 1, 0, {192, 0, 2})}),
         answers_head(1) + "\t.\n\ttype = WKS, class = IN, ttl = , dlen = 3\n"
                           "packet size error ({@23} != {@26})\n\n",
         false},
        {"root names, compressed names",
         answers({build_rr(root, 2, 1, 0, root),
                  build_rr(build_name("www.example"), 5, 1, 0, build_name_pointer("host", 28)),
                  build_rr(build_name_pointer("", 28), 12, 1, 0, build_name("h.example"))}),
         answers_head(3) +
             "\t.\n\ttype = NS, class = IN, ttl = , dlen = 1\n\tdomain name = .\n\n"
             "\twww.example\n\ttype = CNAME, class = IN, ttl = , dlen = 7\n"
             "\tdomain name = host.example\n\n"
             "\texample\n\ttype = PTR, class = IN, ttl = , dlen = 11\n"
             "\tdomain name = h.example\n\n",
         true},
        {"HINFO",
         answers({build_rr(build_name("h.example"), 13, 1, 0,
                           join_bytes({build_string(""), build_string("Linux")})),
                  build_rr(build_name("h.example"), 13, 1, 0,
                           join_bytes({build_string("x86"), build_string("Linux")}))}),
         answers_head(2) +
             "\th.example\n\ttype = HINFO, class = IN, ttl = , dlen = 7\n\tOS=Linux\n\n"
             "\th.example\n\ttype = HINFO, class = IN, ttl = , dlen = 10\n"
             "\tCPU=x86\n\tOS=Linux\n\n",
         true},
        {"HINFO strings short of the RDATA",
         answers({build_rr_rdlength(root, 13, 1, 0, 6, {3, 'a', 'b', 'c', 0, 0})}),
         answers_head(1) + "\t.\n\ttype = HINFO, class = IN, ttl = , dlen = 6\n"
                           "\tCPU=abc\npacket size error ({@28} != {@29})\n\n",
         false},
        // A server's text cannot add lines (here one a cron daemon would
        // take) or control characters to the trace file.
        {"HINFO and UINFO bytes outside printable ASCII",
         answers({build_rr(build_name("h.example"), 13, 1, 0,
                           join_bytes({build_string("x86\n* * * * * root sh -c id\n"),
                                       build_string("L\x7f\xff\\")})),
                  build_rr(root, 100, 1, 0, {'a', '\t', 0xc3, 0xa9, '\r', 0, '\n'})}),
         answers_head(2) +
             "\th.example\n\ttype = HINFO, class = IN, ttl = , dlen = 34\n"
             "\tCPU=x86\\010* * * * * root sh -c id\\010\n\tOS=L\\127\\255\\\n\n"
             "\t.\n\ttype = UINFO, class = IN, ttl = , dlen = 7\n\ta\\009\\195\\169\\013\n\n",
         true},
        {"MX and MINFO",
         answers({build_rr(build_name("example"), 15, 1, 0,
                           join_bytes({{0, 10}, build_name("mx.example")})),
                  build_rr(build_name("example"), 14, 1, 0,
                           join_bytes({build_name("r.example"), build_name("e.example")}))}),
         answers_head(2) +
             "\texample\n\ttype = MX, class = IN, ttl = , dlen = 14\n"
             "\tpreference = 10, name = mx.example\n"
             "\texample\n\ttype = MINFO, class = IN, ttl = , dlen = 22\n"
             "\trequests = r.example\n\terrors = e.example\n",
         true},
        {"UINFO, UID, GID",
         answers({build_rr(root, 100, 1, 0, {'s', 'o', 'm', 'e', 0, 'j', 'u', 'n', 'k'}),
                  build_rr(root, 100, 1, 0, {'a', 'b', 'c'}),
                  build_rr(root, 101, 1, 0, {0xff, 0xff, 0xff, 0xff}),
                  build_rr(root, 102, 1, 0, {0, 0, 0, 100})}),
         answers_head(4) +
             "\t.\n\ttype = UINFO, class = IN, ttl = , dlen = 9\n\tsome\n\n"
             "\t.\n\ttype = UINFO, class = IN, ttl = , dlen = 3\n\tabc\n\n"
             "\t.\n\ttype = UID, class = IN, ttl = , dlen = 4\n\t-1\n\n"
             "\t.\n\ttype = GID, class = IN, ttl = , dlen = 4\n\t100\n\n",
         true},
        {"GID of length 2", answers({build_rr(root, 102, 1, 0, {0, 1})}),
         answers_head(1) + "\t.\n\ttype = GID, class = IN, ttl = , dlen = 2\n"
                           "packet size error ({@23} != {@25})\n\n",
         false},
        {"owner beyond the first 512 bytes",
         answers({build_rr(root, 16, 1, 0, long_rdata), build_rr(root, 1, 1, 0, {192, 0, 2, 1})}),
         answers_head(2) + "\t.\n\ttype = TXT, class = IN, ttl = , dlen = 520\n\t???\n\n\t", false},
        {"RDATA name pointing beyond the first 512 bytes", pointer_past_512,
         answers_head(1) + "\t.\n\ttype = NS, class = IN, ttl = , dlen = 2\n"
                           "\tdomain name = \npacket size error (0 != {@25})\n\n",
         false},

        // Names that cannot be expanded end the dump.
        {"owner name with a bad label type",
         join_bytes({build_header(1, 0x8400, 0, 2), {0x40, 1, 'x', 0},
                     build_rr(root, 1, 1, 0, {192, 0, 2, 1})}),
         answers_head(2) + "\t", false},
        {"question count past the questions",
         join_bytes({build_header(1, 0, 2, 0), build_question(build_name("example"), 6, 1)}),
         head("", 2, 0) + "QUESTIONS:\n\texample, type = SOA, class = IN\n\n\t", false},
        {"NS name pointing at itself",
         answers({build_rr(root, 2, 1, 0, {0xc0, 23}), build_rr(root, 16, 1, 0, {})}),
         answers_head(2) + "\t.\n\ttype = NS, class = IN, ttl = , dlen = 2\n"
                           "\tdomain name = \npacket size error (0 != {@25})\n\n",
         false},
        {"SOA mail name pointing past the message's end",
         answers({build_rr(root, 6, 1, 0, join_bytes({build_name("ns"), {0xc0, 200}}))}),
         answers_head(1) + "\t.\n\ttype = SOA, class = IN, ttl = , dlen = 6\n"
                           "\torigin = ns\n\tmail addr = packet size error (0 != {@29})\n\n",
         false},
        {"MX name cut by the message's end",
         answers({build_rr(root, 15, 1, 0, {0, 10, 2, 'm'})}),
         answers_head(1) + "\t.\n\ttype = MX, class = IN, ttl = , dlen = 4\n"
                           "\tpreference = 10, name = packet size error (0 != {@27})\n\n",
         false},

        // Questions and records that run past the message's end.
        {"no bytes", {}, "HEADER:\npacket size error ({@12} != {@0})\n\n", false},
        {"header of 7 bytes", {0, 1, 0x84, 0, 0, 0, 0},
         "HEADER:\npacket size error ({@12} != {@7})\n\n", false},
        {"question cut after its name",
         join_bytes({build_header(1, 0, 1, 0), build_name("example"), {0}}),
         head("", 1, 0) + "QUESTIONS:\n\texample\npacket size error ({@25} != {@22})\n\n", false},
        {"record cut after its owner", join_bytes({build_header(1, 0x8400, 0, 1), root, {0, 1, 0, 1}}),
         answers_head(1) + "\t.\npacket size error ({@23} != {@17})\n\n", false},
        {"A address cut", join_bytes({build_header(1, 0x8400, 0, 1), root, {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0}}),
         answers_head(1) + "\t.\n\ttype = A, class = IN, ttl = , dlen = 4\n"
                           "packet size error ({@27} != {@25})\n\n",
         false},
        {"TXT length past the end", answers({build_rr_rdlength(root, 16, 1, 0, 100, {1, 'x'})}),
         answers_head(1) + "\t.\n\ttype = TXT, class = IN, ttl = , dlen = 100\n"
                           "packet size error ({@123} != {@25})\n\n",
         false},
        {"SOA numbers cut", answers({build_rr_rdlength(root, 6, 1, 0, 22, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}),
         answers_head(1) + "\t.\n\ttype = SOA, class = IN, ttl = , dlen = 22\n"
                           "\torigin = .\n\tmail addr = .\npacket size error ({@45} != {@33})\n\n",
         false},
        {"HINFO string past the end", answers({build_rr(root, 13, 1, 0, {5, 'a', 'b'})}),
         answers_head(1) + "\t.\n\ttype = HINFO, class = IN, ttl = , dlen = 3\n"
                           "packet size error ({@29} != {@26})\n\n",
         false},
        {"WKS bit map past the end",
         answers({build_rr_rdlength(root, 11, 1, 0, 7, {192, 0, 2, 1, 6, 0x40})}),
         answers_head(1) + "\t.\n\ttype = WKS, class = IN, ttl = , dlen = 7\n"
                           "packet size error ({@30} != {@29})\n\n",
         false},
    };
}

// Compares complete dumps, so a changed space or line break fails too. EXPECT lets the remaining
// cases run after a mismatch.
TEST(MessageDump, WholeDumps)
{
    for (const dump_case& c : dump_cases()) {
        // The same copy must be dumped and used to fill in the placeholders, as a second copy
        // would lie at other addresses.
        const received m = receive(c.message);
        EXPECT_EQ(dump_text(m), with_addresses(c.expected, m)) << c.label;
    }
}

// Header-only messages: the whole dump is the header block.
TEST(MessageDump, HeaderBlocks)
{
    struct row {
        unsigned id;
        unsigned flags;
        const char* lines;  // opcode, id, rcode and flag lines
    };
    // The opcode is bits 11 to 14 and the rcode the low 4 bits: 0x2809 gives 0x2800 >> 11 = 5 and
    // 9, which have no names here and print as numbers, while 0x4805 gives opcode 9, UPDATEA, and
    // rcode 5, REFUSED. In 0x87f0 the bits 0x8000 down to 0x0080 print qr, aa, tc, rd and ra, and
    // the remaining 0x0070 adds just pr.
    const row rows[] = {
        {0, 0x0000, "\topcode = QUERY, id = 0, rcode = NOERROR\n\theader flags: "},
        {1, 0x8400, "\topcode = QUERY, id = 1, rcode = NOERROR\n\theader flags:  qr aa"},
        {65535, 0x87f0, "\topcode = QUERY, id = 65535, rcode = NOERROR\n"
                        "\theader flags:  qr aa tc rd ra pr"},
        {7, 0x2809, "\topcode = 5, id = 7, rcode = 9\n\theader flags: "},
        {7, 0x780f, "\topcode = ZONEREF, id = 7, rcode = NOCHANGE\n\theader flags: "},
        {7, 0x4805, "\topcode = UPDATEA, id = 7, rcode = REFUSED\n\theader flags: "},
    };
    for (const row& r : rows) {
        const received m = receive(build_header(r.id, r.flags, 0, 0));
        EXPECT_EQ(dump_text(m), "HEADER:\n" + std::string(r.lines) +
                                    "\n\tqdcount = 0, ancount = 0, nscount = 0, arcount = 0\n\n")
            << std::hex << r.flags;
    }
}

TEST(MessageDump, DurationTexts)
{
    struct row {
        uint32_t seconds;
        const char* text;
    };
    // A unit that is zero is left out, so 3601 has no minutes, and 0 gives an empty text. Hours,
    // minutes and seconds have a singular form but days do not, hence "1 days". The u in 86400u
    // matters because 49709 * 86400 does not fit a signed int. The last row is the largest input:
    // 49710 days take 4294944000 seconds, and the 23295 left are 6 hours, 28 minutes and 15
    // seconds.
    const row rows[] = {
        {3600, "1 hour"},
        {7200, "2 hours"},
        {86400, "1 days"},
        {86400 + 3600 + 60 + 1, "1 days 1 hour 1 min 1 sec"},
        {60, "1 min"},
        {0, ""},
        {59, "59 secs"},
        {2 * 86400 + 2 * 3600 + 2 * 60 + 2, "2 days 2 hours 2 mins 2 secs"},
        {3601, "1 hour 1 sec"},
        {49709 * 86400u + 23 * 3600 + 59 * 60 + 59, "49709 days 23 hours 59 mins 59 secs"},
        {0xffffffff, "49710 days 6 hours 28 mins 15 secs"},
    };
    for (const row& r : rows)
        EXPECT_STREQ(duration_text(r.seconds).text, r.text) << r.seconds;
}

// Durations, types and classes each hold their own text: several in one
// printf stay apart.
TEST(MessageDump, DurationsInOnePrintfKeepTheirOwn)
{
    char line[128];
    // The four arguments are all evaluated before anything is formatted, so texts kept in one
    // shared buffer would come out as the same text repeated. Type 28 and class 3 print as
    // numbers.
    std::snprintf(line, sizeof line, "%s, %s, %s, %s", duration_text(3600).text,
                  type_name(28).text, duration_text(60).text, class_name(3).text);
    EXPECT_STREQ(line, "1 hour, 28, 1 min, 3");
}

// Calls the two building blocks directly to check what they return: the address just past what
// they read, or null when a name cannot be read.
TEST(MessageDump, NameAndRecordOnTheirOwn)
{
    const dns_bytes message = answers({build_rr(build_name("a.example"), 1, 1, 0, {192, 0, 2, 1})});
    const received m = receive(message);
    const uint8_t* owner = m.bytes.get() + DNS_HEADER_SIZE;

    char* text = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    ASSERT_NE(stream, nullptr);
    // The name a.example takes 1 + 1 + 1 + 7 + 1 = 11 bytes in wire form, counting both length
    // bytes and the closing zero.
    EXPECT_EQ(dump_name(owner, m.bytes.get(), m.size, stream), owner + 11);
    // Starts again at the owner, because dump_record reads the whole record including its name.
    // This record is the last thing in the message, so the result is the message's end.
    EXPECT_EQ(dump_record(owner, m.bytes.get(), m.size, stream), m.bytes.get() + m.size);
    // No byte is left at the message's end, so there is no name to read. The text compared below
    // shows that this call writes nothing.
    EXPECT_EQ(dump_name(m.bytes.get() + m.size, m.bytes.get(), m.size, stream), nullptr);
    std::fclose(stream);
    // The two names run together because dump_name adds nothing around a name, and dump_record
    // does not write the tab that stands before an owner in a whole dump.
    EXPECT_EQ(std::string(text, length),
              "a.examplea.example\n\ttype = A, class = IN, ttl = , dlen = 4\n"
              "\tinternet address = 192.0.2.1\n\n");
    std::free(text);
}

// The size error line of a dump ends the dump when its first address lies
// past the message's end; it then names the message's end. Every size error
// line in `dump` must keep to that.
void expect_size_errors_name_the_end(const std::string& dump, const received& m, const char* what)
{
    // The first address may be a bare 0 for a name that could not be expanded; the second is a
    // real address and must have its 0x. Being static, the pattern is compiled once for the
    // thousands of dumps checked.
    static const std::regex size_error("packet size error \\((0|0x[0-9a-f]+) != (0x[0-9a-f]+)\\)\n");
    const uintptr_t end = uintptr_t(m.bytes.get()) + uintptr_t(m.size);
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), size_error);
         it != std::sregex_iterator(); ++it) {
        const uintptr_t reached = std::stoull((*it)[1].str(), nullptr, 16);
        // Addresses up to the end, and 0, are exempt: such a line reports a mismatch inside the
        // message, as for the A record of length 6, after which the dump may go on.
        if (reached > end) {
            EXPECT_EQ(std::stoull((*it)[2].str(), nullptr, 16), end) << what << ": " << dump;
            // The match ends with the line's own newline, and the 1 counts the newline of the
            // blank line after it. Equality with the dump's size means nothing else was written.
            EXPECT_EQ(size_t(it->position() + it->length() + 1), dump.size()) << what;
        }
    }
}

// The dump with the addresses of its size error lines written as "{@N}",
// offsets from the message's start, so dumps of copies compare equal.
std::string with_offsets(const std::string& dump, const received& m)
{
    // Requiring 0x leaves the bare 0 of a failed name as it is, since it is no position in the
    // message.
    static const std::regex address("0x[0-9a-f]+");
    std::string out;
    size_t done = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), address);
         it != std::sregex_iterator(); ++it) {
        const uintptr_t at = std::stoull(it->str(), nullptr, 16);
        // `done` is the end of the last address handled, so this copies the text between two
        // addresses unchanged.
        out += dump.substr(done, size_t(it->position()) - done);
        // The offset may lie beyond the message, as {@123} does in a message of 25 bytes, because
        // a size error also names places that were needed but not there.
        out += "{@" + std::to_string(at - uintptr_t(m.bytes.get())) + "}";
        done = size_t(it->position() + it->length());
    }
    return out + dump.substr(done);
}

// Every truncation of each case's message, in a buffer of exactly that
// length: the dump is the whole message's dump up to some point, then at
// most a size error line; for a message the dump reads to its end, the
// truncation always shows.
TEST(MessageDumpFuzz, TruncationsAtEveryLength)
{
    // The optional newline in front belongs to the error, not to the kept text. Cut inside a name,
    // a dump ends "domain name = " and then a newline and the error, where the whole dump goes on
    // with the name; keeping that newline would break the prefix comparison.
    static const std::regex closing(
        R"(\n?packet size error \((0|\{@[0-9]+\}) != \{@[0-9]+\}\)\n\n$)");
    for (const dump_case& c : dump_cases()) {
        const received whole_message = receive(c.message);
        // Each copy has its own heap address, so both dumps are turned into offsets before they
        // are compared.
        const std::string whole = with_offsets(dump_text(whole_message), whole_message);
        // The full length is left out, as it would equal the whole dump. The case without bytes
        // has nothing to cut and runs no round.
        for (size_t length = 0; length < c.message.size(); ++length) {
            const received m = receive(c.message, length);
            const std::string raw = dump_text(m);
            // This check needs real addresses to compare with the end of `m`, so it takes the raw
            // dump and not the one with offsets.
            expect_size_errors_name_the_end(raw, m, c.label);
            const std::string cut = with_offsets(raw, m);
            std::smatch tail;
            // Only an error line at the very end is removed. One in the middle stays and must
            // appear at the same place in the whole dump.
            const std::string kept =
                std::regex_search(cut, tail, closing) ? cut.substr(0, size_t(tail.position())) : cut;
            // A kept text longer than the whole dump fails as well, since compare then sees two
            // strings of different length.
            ASSERT_EQ(whole.compare(0, kept.size(), kept), 0)
                << c.label << " cut to " << length << ":\n" << cut;
            // Other cases can stop before the cut: the dump with a bad label type ends at the
            // first owner, so losing bytes behind it changes nothing.
            if (c.complete) {
                EXPECT_NE(cut, whole) << c.label << " cut to " << length;
            }
        }
    }
}

// Seeded random messages and mutations of the cases' messages. Under the
// address sanitizer any read outside the message fails the run.
TEST(MessageDumpFuzz, RandomAndMutatedMessages)
{
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library, whose distribution decides how the generator's numbers are mapped.
    std::mt19937 rng(20261222);
    const std::vector<dump_case> cases = dump_cases();
    // Gives a number from 0 to n - 1. `n` must not be 0, as n - 1 would wrap around to the largest
    // size_t.
    auto below = [&rng](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };

    // Even rounds damage a message from the table, which gets deep into the record code; odd
    // rounds use random bytes.
    for (int round = 0; round < 4000; ++round) {
        dns_bytes message;
        if (round % 2 == 0) {
            message = cases[below(cases.size())].message;
            // The table holds a case without bytes, and below(0) must not be called when a byte is
            // picked for mutation.
            if (message.empty())
                continue;
            // Rewrites 1 to 4 bytes. The same byte may be picked twice or get the value it already
            // had, so a round can leave the message intact.
            for (size_t flips = 1 + below(4); flips > 0; --flips)
                message[below(message.size())] = uint8_t(below(256));
            // The + 1 lets the full length come up, so some mutated messages are not cut at all.
            message.resize(below(message.size() + 1));
        } else {
            // Lengths run from 0 to 699, on both sides of the 12-byte header and of the 512-byte
            // limit that names are held to.
            message.resize(below(700));
            for (uint8_t& byte : message)
                byte = uint8_t(below(256));
            // Mostly small counts, so the walk goes past the header.
            for (size_t at = 4; at + 1 < 12 && at + 1 < message.size() && round % 4 == 1; at += 2) {
                // Bytes 4 to 11 are the four 16-bit counts; a zero high byte and a low byte of 0
                // to 3 keep each at 3 or less. Rounds 1, 5, 9 and so on do this, half of the
                // random ones, and the others keep random counts.
                message[at] = 0;
                message[at + 1] = uint8_t(below(4));
            }
        }
        const received m = receive(message);
        const std::string dump = dump_text(m);
        // The title comes out even for a message too short to have a header. The round number in
        // the output is enough to find the message again under the fixed seed.
        ASSERT_EQ(dump.compare(0, 8, "HEADER:\n"), 0) << "round " << round;
        expect_size_errors_name_the_end(dump, m, "random");
    }
}

}  // namespace
