// The modern profile's writer: every record, with its TTL and class, in the
// form today's parsers read; and the tally of what the other writer passes over.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "zonefile/modern_writer.hpp"
#include "run/run_state.hpp"
#include "zonefile/passed_over.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

constexpr uint8_t STALE = 'Z';  // fills the buffer behind every message
constexpr int FULL = -1000;     // the record's own size

dns_bytes nm(const char* dotted) { return build_name(dotted); }
dns_bytes strings_of(std::initializer_list<std::string_view> texts)
{
    dns_bytes out;
    for (std::string_view text : texts)
        put_bytes(out, build_string(text));
    return out;
}
dns_bytes soa_rr(uint32_t ttl, uint32_t serial)
{
    return build_rr(nm("ex.test"), 6, 1, ttl,
                    build_soa_rdata(nm("ns.ex.test"), nm("admin.ex.test"), serial, 900, 600, 999,
                                    300));
}

class ModernWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_stream = std::tmpfile();
        ASSERT_NE(db_stream, nullptr);
        w.out.attach(db_stream, "zone.tmp");
        debug_level = 0;
        quiet = 0;
        reset_output(w, "ex.test");
    }

    void TearDown() override
    {
        w.out.discard();
        quiet = 0;
    }

    // The record as the answer of a transfer message whose question holds
    // the zone's name at offset 12 (for compression pointers), stale bytes
    // behind the message's end. Gives the writer's result.
    int feed(const dns_bytes& record,
             int (*writer)(zone_file_writer&, const uint8_t*, int, const uint8_t*))
    {
        const dns_bytes question = build_question(nm("ex.test"), 252, 1);
        message = build_message(1, 0x8400, {question}, {record});
        const int length = int(message.size());
        message.insert(message.end(), 64, STALE);
        return writer(w, message.data(), length,
                      message.data() + DNS_HEADER_SIZE + question.size());
    }

    std::string written()
    {
        std::fflush(db_stream);
        std::rewind(db_stream);
        std::string text;
        for (int c; (c = std::fgetc(db_stream)) != EOF;)
            text += char(c);
        return text;
    }

    std::FILE* db_stream = nullptr;  // the writer's, read back
    zone_file_writer w;
    dns_bytes message;
};

struct modern_case {
    const char* label;
    dns_bytes record;  // behind an SOA record of TTL 300 whose minimum is 300
    std::string line;  // what the record adds to the file; empty: nothing
    int result;        // FULL, or -1
};

// A pointer to the zone's name in the question.
dns_bytes at_zone(const char* prefix) { return build_name_pointer(prefix, 12); }

TEST_F(ModernWriter, RecordTable)
{
    const dns_bytes aaaa = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const modern_case cases[] = {
        // The TTL is always written, 0 and the minimum too; one with its
        // top bit set means 0 (RFC 2181).
        {"ttl 0", build_rr(at_zone("www"), 1, 1, 0, {192, 0, 2, 1}), "www\t0\tIN\tA\t192.0.2.1",
         FULL},
        {"ttl equal to the minimum", build_rr(at_zone("www"), 1, 1, 300, {192, 0, 2, 1}),
         "www\t300\tIN\tA\t192.0.2.1", FULL},
        {"ttl with the top bit set", build_rr(at_zone("www"), 1, 1, 0x80000001u, {192, 0, 2, 1}),
         "www\t0\tIN\tA\t192.0.2.1", FULL},
        {"largest ttl without the top bit", build_rr(at_zone("www"), 1, 1, 0x7fffffffu, {192, 0, 2, 1}),
         "www\t2147483647\tIN\tA\t192.0.2.1", FULL},
        // Each character-string its own quoted string; \DDD for bytes
        // outside printable ASCII.
        {"txt strings", build_rr(at_zone("t"), 16, 1, 60, strings_of({"ab", "", "say \"hi\" \\o/"})),
         "t\t60\tIN\tTXT\t\"ab\" \"\" \"say \\\"hi\\\" \\\\o/\"", FULL},
        {"txt bytes", build_rr(at_zone("t"), 16, 1, 60, strings_of({"a\nb\tc\x7f\xc3\xa9"})),
         "t\t60\tIN\tTXT\t\"a\\010b\\009c\\127\\195\\169\"", FULL},
        {"hinfo", build_rr(at_zone("h"), 13, 1, 60, strings_of({"PC", "Linux 6"})),
         "h\t60\tIN\tHINFO\t\"PC\" \"Linux 6\"", FULL},
        {"names absolute, owner relative",
         build_rr(at_zone("m"), 15, 1, 60, join_bytes({{0, 10}, at_zone("mail")})),
         "m\t60\tIN\tMX\t10 mail.ex.test.", FULL},
        // Other types: the library's presentation form.
        {"aaaa", build_rr(at_zone("v6"), 28, 1, 60, aaaa), "v6\t60\tIN\tAAAA\t2001:db8::1", FULL},
        {"srv with a compressed target",
         build_rr(at_zone("_sip._tcp"), 33, 1, 60, join_bytes({{0, 10, 0, 60, 0x13, 0xc4}, at_zone("sip")})),
         "$ORIGIN _tcp.ex.test.\n_sip\t60\tIN\tSRV\t10 60 5060 sip.ex.test.", FULL},
        {"rrsig", build_rr(at_zone("v6"), 46, 1, 60, join_bytes({{0, 28, 13, 3, 0, 0, 0, 60, 0x6a,
                                                                    0, 0, 0, 0x69, 0, 0, 0, 0x30,
                                                                    0x39},
                                                                   at_zone(""), {0xfb, 0xff}})),
         "v6\t60\tIN\tRRSIG\tAAAA 13 3 60 20260510034816 20251027232800 12345 ex.test. +/8=", FULL},
        {"caa without the blank behind it",
         build_rr(at_zone("c"), 257, 1, 60, join_bytes({{0, 5}, dns_bytes{'i', 's', 's', 'u', 'e'},
                                                         dns_bytes{'c', 'a', '.', 'n', 'e', 't'}})),
         "c\t60\tIN\tCAA\t0 issue \"ca.net\"", FULL},
        // The generic form for types without one and the historic ones.
        {"private type", build_rr(at_zone("x"), 65280, 1, 60, {10, 0, 0, 1}),
         "x\t60\tIN\tTYPE65280\t\\# 4 0A000001", FULL},
        {"uid", build_rr(at_zone("u"), 101, 1, 60, {0, 0, 3, 0xe8}),
         "u\t60\tIN\tTYPE101\t\\# 4 000003E8", FULL},
        {"uinfo", build_rr(at_zone("u"), 100, 1, 60, {'a', 'b'}), "u\t60\tIN\tTYPE100\t\\# 2 6162",
         FULL},
        {"empty rdata", build_rr(at_zone("n"), 10, 1, 60, {}), "n\t60\tIN\tTYPE10\t\\# 0", FULL},
        {"mb with its name uncompressed", build_rr(at_zone("mb"), 7, 1, 60, at_zone("ns")),
         "mb\t60\tIN\tTYPE7\t\\# 12 026E73026578047465737400", FULL},
        {"wks", build_rr(at_zone("w"), 11, 1, 60, {192, 0, 2, 1, 6, 0, 0, 0, 0x40}),
         "w\t60\tIN\tTYPE11\t\\# 9 C00002010600000040", FULL},
        // Classes by mnemonic, or CLASSnn; A outside IN and HS is generic.
        {"chaos txt", build_rr(at_zone("t"), 16, 3, 0, strings_of({"x"})), "t\t0\tCH\tTXT\t\"x\"",
         FULL},
        {"hesiod a", build_rr(at_zone("t"), 1, 4, 0, {192, 0, 2, 1}), "t\t0\tHS\tA\t192.0.2.1",
         FULL},
        {"chaos a", build_rr(at_zone("t"), 1, 3, 0, join_bytes({nm("ch"), {0, 7}})),
         "t\t0\tCH\tA\t\\# 6 026368000007", FULL},
        {"class 255", build_rr(at_zone("t"), 16, 255, 0, strings_of({"x"})),
         "t\t0\tCLASS255\tTXT\t\"x\"", FULL},
        // RDATA without the shape of its type: the record is refused.
        {"txt string past its rdata", build_rr(at_zone("t"), 16, 1, 0, {5, 'a', 'b'}), "", -1},
        {"txt without a string", build_rr(at_zone("t"), 16, 1, 0, {}), "", -1},
        {"hinfo of one string", build_rr(at_zone("t"), 13, 1, 0, strings_of({"PC"})), "", -1},
        {"soa cut short", build_rr(at_zone("t"), 6, 1, 0, join_bytes({nm("a"), nm("b"), {0, 0, 0, 1}})),
         "", -1},
        {"mx without its name", build_rr(at_zone("t"), 15, 1, 0, {0, 10}), "", -1},
        // The library's dump would read behind a bit map or salt whose
        // length runs past the RDATA: refused before it is dumped.
        {"nsec", build_rr(at_zone("t"), 47, 1, 0, join_bytes({nm("u.ex.test"), {0, 1, 0x40}})),
         "t\t0\tIN\tNSEC\tu.ex.test. A", FULL},
        {"nsec bit map past its rdata",
         build_rr(at_zone("t"), 47, 1, 0, join_bytes({nm("u.ex.test"), {0, 32, 0x40}})), "", -1},
        {"nsec bit map of length 0",
         build_rr(at_zone("t"), 47, 1, 0, join_bytes({nm("u.ex.test"), {0, 0}})), "", -1},
        {"nsec3 salt past its rdata", build_rr(at_zone("t"), 50, 1, 0, {1, 0, 0, 0, 9, 1}), "", -1},
        {"nsec3param with a byte behind", build_rr(at_zone("t"), 51, 1, 0, {1, 0, 0, 0, 0, 7}), "",
         -1},
        {"csync bit map past its rdata",
         build_rr(at_zone("t"), 62, 1, 0, {0, 0, 0, 1, 0, 0, 0, 3, 0x40}), "", -1},
        {"https", build_rr(at_zone("t"), 65, 1, 0, {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'}),
         "t\t0\tIN\tHTTPS\t1 . alpn=h2", FULL},
        {"https keys out of order",
         build_rr(at_zone("t"), 65, 1, 0, {0, 1, 0, 0, 3, 0, 2, 1, 187, 0, 1, 0, 3, 2, 'h', '2'}),
         "", -1},
        {"https alpn id past its value", build_rr(at_zone("t"), 65, 1, 0, {0, 1, 0, 0, 1, 0, 1, 5}),
         "", -1},
        {"svcb port of 3 bytes", build_rr(at_zone("t"), 64, 1, 0, {0, 1, 0, 0, 3, 0, 3, 1, 2, 3}),
         "", -1},
        {"a of 5 bytes", build_rr(at_zone("t"), 1, 1, 0, {192, 0, 2, 1, 9}), "", -1},
        {"aaaa of 3 bytes", build_rr(at_zone("t"), 28, 1, 0, {1, 2, 3}), "", -1},
        {"ns with a byte behind its name",
         build_rr(at_zone("t"), 2, 1, 0, join_bytes({at_zone("ns"), {0}})), "", -1},
        {"rdlength past the message", build_rr_rdlength(at_zone("t"), 28, 1, 0, 40, dns_bytes(16, 0)),
         "", -1},
        {"repeated soa", soa_rr(300, 7), "", FULL},
    };
    for (const modern_case& c : cases) {
        ASSERT_EQ(std::fseek(db_stream, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
        reset_output(w, "ex.test");
        const dns_bytes soa = soa_rr(300, 7);
        ASSERT_EQ(feed(soa, print_output_modern), int(soa.size()));
        const std::string soa_text = "$ORIGIN test.\nex\t300\tIN\tSOA\tns.ex.test. admin.ex.test. "
                                     "(\n\t\t7 900 600 999 300 )\n";
        const int result = feed(c.record, print_output_modern);
        EXPECT_EQ(result, c.result == FULL ? int(c.record.size()) : c.result) << c.label;
        // The zone's $ORIGIN comes with the first record behind the SOA.
        std::string expected = soa_text;
        if (!c.line.empty() && c.line.rfind("$ORIGIN", 0) != 0)
            expected += "$ORIGIN ex.test.\n";
        if (!c.line.empty())
            expected += c.line + "\n";
        EXPECT_EQ(written(), expected) << c.label;
    }
}

dns_bytes from_hex(std::string_view hex)
{
    dns_bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// AAAA as the C library's inet_ntop writes it (RFC 5952, with the dotted
// forms of ::a.b.c.d and ::ffff:a.b.c.d).
TEST_F(ModernWriter, AaaaForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000000000001", "::1"},
        {"00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
        {"000000000000000000000000c0000201", "::192.0.2.1"},
        {"20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},
        {"20010000000000010000000000000001", "2001:0:0:1::1"},
        {"00010000000000020000000000030004", "1::2:0:0:3:4"},
        {"00000000000100000000000000000000", "0:0:1::"},
        {"fe800000000000000001000000000000", "fe80::1:0:0:0"},
        {"ABCD0DB8FFFF00000000000000000000", "abcd:db8:ffff::"},
    };
    for (const auto& [hex, text] : cases) {
        reset_output(w, "ex.test");
        ASSERT_EQ(std::fseek(db_stream, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
        const dns_bytes record = build_rr(at_zone(""), 28, 1, 1, from_hex(hex));
        EXPECT_EQ(feed(record, print_output_modern), int(record.size())) << hex;
        EXPECT_EQ(written(), std::string("$ORIGIN test.\nex\t1\tIN\tAAAA\t") + text + "\n") << hex;
    }
}

// The other writer counts what it passes over, by type, and the line at
// the end of the transfer names them; quiet drops it; a reset forgets.
TEST_F(ModernWriter, PassedOverTallyAndLine)
{
    const dns_bytes aaaa = build_rr(at_zone("v6"), 28, 1, 60, dns_bytes(16, 1));
    const dns_bytes rrsig =
        build_rr(at_zone("v6"), 46, 1, 60,
                 join_bytes({{0, 28, 13, 3, 0, 0, 0, 60, 0x6a, 0, 0, 0, 0x69, 0, 0, 0, 0x30, 0x39},
                             nm("ex.test"), dns_bytes(64, 0xaa)}));
    const dns_bytes private_type = build_rr(at_zone("x"), 65280, 1, 60, {1});
    const dns_bytes mb = build_rr(at_zone("mb"), 7, 1, 60, at_zone("ns"));
    for (const dns_bytes* record : {&rrsig, &private_type, &aaaa, &rrsig, &mb, &rrsig})
        EXPECT_EQ(feed(*record, print_output), int(record->size()));
    EXPECT_EQ(passed_over_total(w.passed_over), 5u);

    testing::internal::CaptureStderr();
    report_passed_over(w.passed_over, "ex.test");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zonepull: zone ex.test: 5 records not written: AAAA 1, RRSIG 3, TYPE65280 1; "
              "ZONEPULL_PROFILE=modern writes them\n");

    quiet = 1;
    testing::internal::CaptureStderr();
    report_passed_over(w.passed_over, "ex.test");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    quiet = 0;

    reset_output(w, "");
    EXPECT_EQ(passed_over_total(w.passed_over), 0u);
    EXPECT_EQ(feed(aaaa, print_output), int(aaaa.size()));
    testing::internal::CaptureStderr();
    report_passed_over(w.passed_over, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zonepull: zone .: 1 record not written: AAAA 1; ZONEPULL_PROFILE=modern writes them\n");

    // The modern writer passes nothing over.
    reset_output(w, "ex.test");
    for (const dns_bytes* record : {&rrsig, &private_type, &aaaa})
        EXPECT_EQ(feed(*record, print_output_modern), int(record->size()));
    EXPECT_EQ(passed_over_total(w.passed_over), 0u);
}

// The count line names each type by its standard mnemonic, the historic
// ones too (which the modern writer puts in the generic form); TYPEnn only
// for a type without a mnemonic.
TEST_F(ModernWriter, PassedOverLineNamesTypesByMnemonic)
{
    const std::pair<uint16_t, const char*> cases[] = {
        {3, "MD"},      {4, "MF"},       {10, "NULL"},  {28, "AAAA"},
        {11, "WKS"},    {26, "PX"},      {30, "NXT"},   {62, "CSYNC"},
        {65, "HTTPS"},  {99, "SPF"},     {32769, "DLV"},  
        {65280, "TYPE65280"},
    };
    for (const auto& [type, mnemonic] : cases) {
        passed_over_reset(w.passed_over);
        passed_over_add(w.passed_over, type);
        testing::internal::CaptureStderr();
        report_passed_over(w.passed_over, "ex.test");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("zonepull: zone ex.test: 1 record not written: ") + mnemonic +
                      " 1; ZONEPULL_PROFILE=modern writes them\n")
            << type;
    }
}

// More distinct types than the tally has room for are still counted.
TEST_F(ModernWriter, PassedOverTypesBeyondTheTable)
{
    for (unsigned type = 1000; type < 1200; ++type)
        passed_over_add(w.passed_over, uint16_t(type));
    passed_over_add(w.passed_over, 1000);
    EXPECT_EQ(passed_over_total(w.passed_over), 201u);
    testing::internal::CaptureStderr();
    report_passed_over(w.passed_over, "ex.test");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find(": 201 records not written: TYPE1000 2, TYPE1001 1,"), std::string::npos)
        << line;
    EXPECT_NE(line.find(", other types 72; ZONEPULL_PROFILE=modern writes them\n"),
              std::string::npos)
        << line;
}

}  // namespace

namespace {

// A string's text as RFC 1035 master files write it: quote and backslash
// after a backslash, bytes outside printable ASCII as \DDD.
std::string master_file_string(std::string_view bytes)
{
    std::string text = "\"";
    for (const char ch : bytes) {
        const auto b = uint8_t(ch);
        if (b == '"' || b == '\\') {
            text += '\\';
            text += ch;
        } else if (b < 0x20 || b > 0x7e) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", unsigned(b));
            text += escaped;
        } else {
            text += ch;
        }
    }
    return text + "\"";
}

}  // namespace

// Every byte value, alone in a run of plain bytes at each offset of an
// eight-byte group, and next to its neighbours; and long plain runs.
TEST_F(ModernWriter, StringsOfEveryByteAtEveryOffset)
{
    std::vector<std::string> strings;
    for (int b = 0; b < 256; ++b)
        for (size_t at = 0; at < 9; ++at) {
            std::string s(17, 'a');
            s[at] = char(b);
            strings.push_back(s);
        }
    std::string low, high;
    for (int b = 0; b < 128; ++b) {
        low += char(b);
        high += char(b + 128);
    }
    strings.push_back(low);
    strings.push_back(high);
    strings.push_back(std::string(255, '~'));
    strings.push_back(std::string(255, ' '));
    strings.push_back("");
    for (const std::string& s : strings) {
        ASSERT_EQ(std::fseek(db_stream, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
        reset_output(w, "ex.test");
        const dns_bytes record = build_rr(at_zone("t"), 16, 1, 1, strings_of({s, "x"}));
        ASSERT_EQ(feed(record, print_output_modern), int(record.size()));
        EXPECT_EQ(written(), "t\t1\tIN\tTXT\t" + master_file_string(s) + " \"x\"\n")
            << master_file_string(s);
    }
}
