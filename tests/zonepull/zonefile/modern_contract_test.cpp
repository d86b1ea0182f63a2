// The modern profile's promise for each record it writes: the file loads in
// kzonecheck, nsd-checkzone, ldns-read-zone and dnspython, and each record
// reads back as the record received. Records a hostile or careless primary
// sends: names with bytes a parser does not take plainly, library texts that
// read back as something else, names compressed where RFC 3597 says they
// are not, and data its type does not allow (refused, with one line).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "run/run_state.hpp"
#include "zonefile/modern_writer.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

constexpr unsigned ZONE_AT = 12;  // the question's name, ex.test

dns_bytes at_zone(const char* prefix) { return build_name_pointer(prefix, ZONE_AT); }

// One label of any bytes, then a pointer to the zone's name.
dns_bytes label_at_zone(std::string_view label)
{
    dns_bytes out;
    put_u8(out, unsigned(label.size()));
    put_text(out, label);
    put_u16(out, 0xc000 | ZONE_AT);
    return out;
}

dns_bytes strings_of(std::initializer_list<std::string_view> texts)
{
    dns_bytes out;
    for (std::string_view text : texts)
        put_bytes(out, build_string(text));
    return out;
}

std::string generic_text(const dns_bytes& rdata)
{
    std::string text = "\\# " + std::to_string(rdata.size());
    if (!rdata.empty())
        text += ' ';
    for (const uint8_t b : rdata) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

const dns_bytes ex_test = build_name("ex.test");

struct contract_case {
    const char* label;
    dns_bytes owner;
    uint16_t type;
    uint16_t cls;
    dns_bytes rdata;
    // The line's owner field and data text; an empty data text: the record
    // is refused. `generic` non-empty: the data text is its generic form.
    std::string owner_text;
    std::string data;
    dns_bytes generic;
};

const std::vector<contract_case>& cases()
{
    static const std::vector<contract_case> table = {
        // Names: every byte outside letters, digits, - _ * / as \DDD.
        {"owner with + and !", label_at_zone("a+b!"), 1, 1, {192, 0, 2, 1}, "a\\043b\\033",
         "192.0.2.1", {}},
        {"target with the bytes knot refuses", at_zone("m"), 15, 1,
         join_bytes({{0, 10}, label_at_zone("#%&'+,:<=>?[]^`{|}~")}), "m",
         "10 \\035\\037\\038\\039\\043\\044\\058\\060\\061\\062\\063\\091\\093\\094\\096\\123\\124"
         "\\125\\126.ex.test.",
         {}},
        {"backslash and dot in labels", at_zone("n"), 12, 1, label_at_zone("a\\b.c"), "n",
         "a\\092b\\046c.ex.test.", {}},
        {"plain bytes stay", at_zone("p"), 5, 1, label_at_zone("_x-1*/y"), "p", "_x-1*/y.ex.test.",
         {}},
        {"library name with +", at_zone("s"), 33, 1,
         join_bytes({{0, 1, 0, 2, 0, 3}, label_at_zone("host+1")}), "s", "1 2 3 host\\0431.ex.test.",
         {}},
        // Library texts that would read back otherwise: the generic form.
        {"alpn with ;", at_zone("h"), 65, 1,
         {0, 1, 0, 0, 1, 0, 8, 4, 'h', '2', ';', 'x', 2, 'h', '3', 0, 3, 0, 2, 1, 187}, "h", "",
         {0, 1, 0, 0, 1, 0, 8, 4, 'h', '2', ';', 'x', 2, 'h', '3', 0, 3, 0, 2, 1, 187}},
        {"alpn with (", at_zone("h"), 64, 1, {0, 1, 0, 0, 1, 0, 3, 2, 'h', '('}, "h", "",
         {0, 1, 0, 0, 1, 0, 3, 2, 'h', '('}},
        // A covered type whose mnemonic parsers do not take there.
        {"rrsig over a meta type", at_zone("r"), 46, 1,
         join_bytes({{0, 255, 13, 1, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x39}, at_zone(""),
                     {0xaa, 0xbb}}),
         "r", "TYPE255 13 1 60 19700101000000 19700101000000 12345 ex.test. qrs=", {}},
        // PX, NXT and SIG: their names uncompressed.
        {"px", at_zone("x"), 26, 1, join_bytes({{0, 10}, at_zone("map"), at_zone("")}), "x", "",
         join_bytes({{0, 10}, build_name("map.ex.test"), ex_test})},
        {"nxt", at_zone("x"), 30, 1, join_bytes({at_zone("y"), {0x40, 0x01}}), "x", "",
         join_bytes({build_name("y.ex.test"), {0x40, 0x01}})},
        {"sig", at_zone("x"), 24, 1,
         join_bytes({dns_bytes(18, 1), at_zone(""), {0xaa, 0xbb, 0xcc}}), "x", "",
         join_bytes({dns_bytes(18, 1), ex_test, {0xaa, 0xbb, 0xcc}})},
        // Well-formed neighbours of the refused rows below.
        {"ds sha-1", at_zone("d"), 43, 1, join_bytes({{0x30, 0x39, 13, 1}, dns_bytes(20, 0xab)}),
         "d", "12345 13 1 ABABABABABABABABABABABABABABABABABABABAB", {}},
        {"caa tag alphanumeric", at_zone("c"), 257, 1,
         join_bytes({{0, 6}, dns_bytes{'i', 's', 's', 'u', 'e', '2'}, dns_bytes{'c', 'a'}}), "c",
         "0 issue2 \"ca\"", {}},
        {"apl /32", at_zone("a"), 42, 1, {0, 1, 32, 4, 192, 0, 2, 1}, "a", "1:192.0.2.1/32", {}},
        {"nsec3 hash of 5 bytes", at_zone("n"), 50, 1,
         {1, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 1, 0x40}, "n", "1 0 0 - 04106105 A", {}},
        {"svcb mandatory", at_zone("m"), 64, 1,
         {0, 1, 0, 0, 0, 0, 2, 0, 3, 0, 3, 0, 2, 1, 187}, "m", "1 . mandatory=port port=443", {}},
        // Data its type does not allow: refused.
        {"caa tag with ;", at_zone("c"), 257, 1, {0, 2, 'a', ';', 'v'}, "c", "", {}},
        {"caa tag with ( )", at_zone("c"), 257, 1, {0, 2, '(', ')', 'v'}, "c", "", {}},
        {"caa tag empty", at_zone("c"), 257, 1, {0, 0, 'v'}, "c", "", {}},
        {"chaos srv without data", at_zone("e"), 33, 3, {}, "e", "", {}},
        {"chaos naptr without data", at_zone("e"), 35, 3, {}, "e", "", {}},
        {"chaos kx without data", at_zone("e"), 36, 3, {}, "e", "", {}},
        {"chaos dname without data", at_zone("e"), 39, 3, {}, "e", "", {}},
        {"chaos spf without data", at_zone("e"), 99, 3, {}, "e", "", {}},
        {"chaos dhcid without data", at_zone("e"), 49, 3, {}, "e", "", {}},
        {"chaos eui48 without data", at_zone("e"), 108, 3, {}, "e", "", {}},
        {"chaos openpgpkey without data", at_zone("e"), 61, 3, {}, "e", "", {}},
        {"ds sha-256 of 20 bytes", at_zone("d"), 43, 1,
         join_bytes({{0x30, 0x39, 13, 2}, dns_bytes(20, 0xab)}), "d", "", {}},
        {"zonemd sha-384 of 40 bytes", at_zone("z"), 63, 1,
         join_bytes({{0, 0, 0, 1, 1, 1}, dns_bytes(40, 0x11)}), "z", "", {}},
        {"loc version 1", at_zone("l"), 29, 1, join_bytes({{1}, dns_bytes(15, 0)}), "l", "", {}},
        {"ipseckey gateway type 4", at_zone("i"), 45, 1, {10, 4, 2, 0xab}, "i", "", {}},
        {"apl prefix 33", at_zone("a"), 42, 1, {0, 1, 33, 4, 192, 0, 2, 1}, "a", "", {}},
        {"nsec3 empty hash", at_zone("n"), 50, 1, {1, 0, 0, 0, 0, 0, 0, 1, 0x40}, "n", "", {}},
        {"nsec3 hash of 7 bytes", at_zone("n"), 50, 1,
         {1, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 1, 0x40}, "n", "", {}},
        {"svcb mandatory out of order", at_zone("m"), 64, 1,
         {0, 1, 0, 0, 0, 0, 4, 0, 3, 0, 1, 0, 1, 0, 3, 2, 'h', '2', 0, 3, 0, 2, 1, 187}, "m", "",
         {}},
        {"svcb mandatory naming itself", at_zone("m"), 64, 1, {0, 1, 0, 0, 0, 0, 2, 0, 0}, "m", "",
         {}},
        {"svcb mandatory naming a missing key", at_zone("m"), 64, 1,
         {0, 1, 0, 0, 0, 0, 2, 0, 3}, "m", "", {}},
        {"nsec bit 0", at_zone("n"), 47, 1, join_bytes({build_name("y.ex.test"), {0, 1, 0xc0}}),
         "n", "", {}},
        {"nsec trailing zero byte", at_zone("n"), 47, 1,
         join_bytes({build_name("y.ex.test"), {0, 2, 0x40, 0}}), "n", "", {}},
        {"type 0", at_zone("t"), 0, 1, {1, 2}, "t", "", {}},
        {"tsig", at_zone("t"), 250, 255, {1, 2}, "t", "", {}},
        {"tkey", at_zone("t"), 249, 255, {1, 2}, "t", "", {}},
        {"opt", at_zone("t"), 41, 1, {}, "t", "", {}},
    };
    return table;
}

bool refused(const contract_case& c) { return c.data.empty() && c.generic.empty(); }

dns_bytes soa_record()
{
    return build_rr(ex_test, 6, 1, 300,
                    build_soa_rdata(build_name("ns.ex.test"), build_name("host+master.ex.test"), 7,
                                    900, 600, 999, 300));
}

class ModernContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_stream = std::tmpfile();
        ASSERT_NE(db_stream, nullptr);
        w.out.attach(db_stream, "zone.tmp");
        debug_level = 0;
        quiet = 0;
    }
    void TearDown() override { w.out.discard(); }

    void empty_file()
    {
        ASSERT_EQ(std::fseek(db_stream, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
    }

    std::string written()
    {
        std::fflush(db_stream);
        std::rewind(db_stream);
        std::string text;
        for (int ch; (ch = std::fgetc(db_stream)) != EOF;)
            text += char(ch);
        std::fseek(db_stream, 0, SEEK_END);
        return text;
    }

    // The records as one transfer message behind a question for ex.test,
    // each handed to the writer; gives each record's result.
    std::vector<int> feed(const std::vector<dns_bytes>& records)
    {
        const dns_bytes question = build_question(ex_test, 252, 1);
        message = build_message(1, 0x8400, {question}, records);
        std::vector<int> results;
        const uint8_t* rr = message.data() + DNS_HEADER_SIZE + question.size();
        for (const dns_bytes& record : records) {
            results.push_back(print_output_modern(w, message.data(), int(message.size()), rr));
            rr += record.size();
        }
        return results;
    }

    std::FILE* db_stream = nullptr;  // the writer's, read back
    zone_file_writer w;
    dns_bytes message;
};

TEST_F(ModernContract, EachRecordWrittenReadableOrRefused)
{
    for (const contract_case& c : cases()) {
        empty_file();
        reset_output(w, "ex.test");
        const dns_bytes record = build_rr(c.owner, c.type, c.cls, 60, c.rdata);
        testing::internal::CaptureStderr();
        const std::vector<int> results = feed({soa_record(), record});
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string soa_line = "$ORIGIN test.\nex\t300\tIN\tSOA\tns.ex.test. "
                                     "host\\043master.ex.test. (\n\t\t7 900 600 999 300 )\n";
        if (refused(c)) {
            EXPECT_EQ(results[1], -1) << c.label;
            EXPECT_EQ(written(), soa_line) << c.label;
            EXPECT_NE(errors.find("zonepull: record " + c.owner_text + ".ex.test. "), std::string::npos)
                << c.label << ": " << errors;
            EXPECT_NE(errors.find(": data malformed for its type, not written\n"), std::string::npos)
                << c.label << ": " << errors;
            continue;
        }
        EXPECT_EQ(results[1], int(record.size())) << c.label;
        EXPECT_EQ(errors, "") << c.label;
        const std::string data = c.generic.empty() ? c.data : generic_text(c.generic);
        const std::string written_text = written();
        const size_t tab = written_text.find('\t', soa_line.size() + 16);
        ASSERT_NE(tab, std::string::npos) << c.label << ": " << written_text;
        EXPECT_EQ(written_text.substr(0, soa_line.size()), soa_line) << c.label;
        const std::string line = written_text.substr(soa_line.size());
        EXPECT_EQ(line.substr(0, 16), "$ORIGIN ex.test.") << c.label;
        EXPECT_EQ(line.substr(17, c.owner_text.size() + 1), c.owner_text + "\t") << c.label;
        EXPECT_TRUE(line.ends_with("\t" + data + "\n")) << c.label << ": " << line;
    }
}

// The refusal line names the owner (escaped as the file would hold it)
// and the type; -q drops it.
TEST_F(ModernContract, RefusalLine)
{
    reset_output(w, "ex.test");
    const dns_bytes record = build_rr(label_at_zone("a+b"), 43, 1, 60, {0x30, 0x39, 13, 2, 1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed({record})[0], -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zonepull: record a\\043b.ex.test. DS: data malformed for its type, not written\n");
    quiet = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed({record})[0], -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    quiet = 0;
}

// The first owner of a file is never blank, the root's neither; a later
// record of the same owner is. The default profile keeps its blank first line.
TEST_F(ModernContract, RootOwnerNamedFirst)
{
    const dns_bytes root = build_name("");
    const dns_bytes question = build_question(root, 252, 1);
    const dns_bytes ns = build_rr(root, 2, 1, 60, build_name("a.root-servers.net"));
    const dns_bytes txt = build_rr(root, 16, 1, 60, strings_of({"x"}));
    message = build_message(1, 0x8400, {question}, {ns, txt});
    const uint8_t* first = message.data() + DNS_HEADER_SIZE + question.size();

    reset_output(w, "");
    ASSERT_EQ(print_output_modern(w, message.data(), int(message.size()), first), int(ns.size()));
    ASSERT_EQ(print_output_modern(w, message.data(), int(message.size()), first + ns.size()),
              int(txt.size()));
    EXPECT_EQ(written(), ".\t60\tIN\tNS\ta.root-servers.net.\n\t60\tIN\tTXT\t\"x\"\n");

    empty_file();
    reset_output(w, "");
    ASSERT_EQ(print_output(w, message.data(), int(message.size()), first), int(ns.size()));
    EXPECT_EQ(written(), "\t60\tIN\tNS\ta.root-servers.net.\n");
}

// The file of every well-formed case above, behind the SOA, as one zone:
// each of the four parsers loads it, and dnspython reads back the records
// that the wire holds (zone_records.py decompresses the names of PX, NXT
// and SIG in the wire records, as the file must hold them).
TEST_F(ModernContract, FourParsersLoadTheFile)
{
    char dir_template[] = "/tmp/modern-contract-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const auto zone_of = [&](const std::string& name) {
        std::vector<dns_bytes> records = {
            soa_record(), build_rr(ex_test, 2, 1, 300, build_name("ns.ex.test")),
            build_rr(build_name("ns.ex.test"), 1, 1, 300, {192, 0, 2, 53})};
        for (const contract_case& c : cases())
            if (!refused(c))
                records.push_back(build_rr(c.owner, c.type, c.cls, 60, c.rdata));
        records.push_back(soa_record());  // the transfer's closing SOA
        empty_file();
        reset_output(w, "ex.test");
        for (const int result : feed(records))
            EXPECT_GT(result, 0);
        std::ofstream zone(dir + "/" + name);
        zone << written();
        std::ofstream wire(dir + "/" + name + ".wire", std::ios::binary);
        const dns_bytes frame = tcp_frame(message);
        wire.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    };
    zone_of("zone");
    const std::string zone = dir + "/zone";
    const std::string loads[] = {
        "kzonecheck -o ex.test " + zone,
        "nsd-checkzone ex.test " + zone,
        "ldns-read-zone " + zone,
    };
    for (const std::string& command : loads)
        EXPECT_EQ(std::system((command + " >" + dir + "/out 2>&1").c_str()), 0)
            << command << "\n" << std::ifstream(dir + "/out").rdbuf();
    const std::string records_py = std::string("/usr/bin/python3 ") + ZONE_RECORDS_PY + " --whole ";
    const std::string& py_zone = zone;
    ASSERT_EQ(std::system((records_py + "master " + py_zone + " ex.test >" + dir + "/file.lines").c_str()),
              0);
    ASSERT_EQ(std::system((records_py + "wire " + py_zone + ".wire >" + dir + "/wire.lines").c_str()),
              0);
    EXPECT_EQ(std::system(("cmp -s " + dir + "/file.lines " + dir + "/wire.lines").c_str()), 0)
        << "diff " << dir << "/file.lines " << dir << "/wire.lines";
    std::ifstream lines(dir + "/wire.lines");
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        ++count;
    // Every record of the file but the closing SOA.
    EXPECT_GT(count, 15);
    if (!HasFailure()) {
        EXPECT_EQ(std::system(("rm -r " + dir).c_str()), 0);
    }
}

}  // namespace
