// The zone file writer: whole files from received records.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "fake_platform.hpp"
#include "platform/os.hpp"
#include "zonefile/service_tables.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// Feeds single DNS records to print_output and compares both the returned size and the bytes of
// the zone file that results. The fixture opens a file in a fresh directory and puts it in the
// writer's globals db_stream and tmp_name. feed wraps a record in a message, and written reads the
// file back. Table tests go through run, which empties the file and resets the writer before it
// feeds a case's records in order, because origin, last owner and SOA minimum carry over from
// record to record. The later tests cover failing writes in a child process, text gathered by the
// writer, and escaping of every byte value but one.
constexpr uint8_t STALE = 'Z';  // fills the buffer behind every message

// Reads a small services and protocols database once: smtp and http over tcp.
void load_fake_tables_once()
{
    // The writer's tables outlive a single test, so one load serves the whole process.
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    // The scope ends with this function, so both tables have to be read before it returns. Later
    // tests work from what was read.
    fake_platform_scope scope(FAKE_SERVICE_DB);
    // The WKS cases depend on these entries: ports 25 and 80 come out as smtp and http, while port
    // 1 has no entry and stays a number.
    fake.service_db.services = {{"smtp", "tcp", 25}, {"http", "tcp", 80}};
    fake.service_db.protocols = {{"tcp", 6}, {"udp", 17}};
    read_service_table();
    read_protocol_table();
}

class ZoneWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        load_fake_tables_once();
        char pattern[] = "/tmp/zone_writer_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/zone.tmp";
        db_stream = std::fopen(path.c_str(), "w+");
        ASSERT_NE(db_stream, nullptr);
        w.out.attach(db_stream, path.c_str());
        debug_level = 0;
    }

    void TearDown() override
    {
        w.out.discard();
        db_stream = nullptr;
        debug_level = 0;
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }

    // Hands `record` to the writer as the answer of a transfer message:
    // header, the question (the zone's name at offset 12, for compression
    // pointers), the record, and then stale bytes in the buffer behind the
    // message's end. Gives print_output's result.
    int feed(const dns_bytes& record, const char* zone = "sales.example")
    {
        const dns_bytes question = build_question(build_name(zone), 252, 1);
        message = build_message(1, 0x8400, {question}, {record});
        const int length = int(message.size());
        message.insert(message.end(), 64, STALE);
        return print_output(w, message.data(), length,
                            message.data() + DNS_HEADER_SIZE + question.size());
    }

    void write_past_a_file_size_limit();

    // Gives the file's whole text. The flush covers what the stream holds, but not text the writer
    // is still gathering. Reading through a second handle leaves db_stream's position where the
    // next record must go.
    std::string written()
    {
        std::fflush(db_stream);
        std::string text;
        std::FILE* in = std::fopen(path.c_str(), "rb");
        for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;)
            text += char(c);
        if (in != nullptr)
            std::fclose(in);
        return text;
    }

    fake_platform_scope scope{0};  // puts back whatever a test changes in the table
    std::string dir;
    std::string path;
    std::FILE* db_stream = nullptr;  // the writer's, read back through the file
    zone_file_writer w;
    dns_bytes message;
};

// Type 6 is SOA. The numbers behind the two names are serial, refresh, retry, expire and minimum,
// and the file shows them in that order.
dns_bytes soa_record(const char* owner, uint32_t ttl, uint32_t serial, uint32_t minimum)
{
    return build_rr(build_name(owner), 6, 1, ttl,
                    build_soa_rdata(build_name("ns.sales.example"),
                                    build_name("admin.sales.example"), serial, 900, 600, 999,
                                    minimum));
}

// An A record for 192.0.2.last. The class can be changed because the writer prints the address for
// some classes and leaves it out for others.
dns_bytes a_record(const dns_bytes& owner, uint32_t ttl, uint8_t last, unsigned cls = 1)
{
    return build_rr(owner, 1, cls, ttl, {192, 0, 2, last});
}

TEST_F(ZoneWriter, SalesExampleFileByteForByte)
{
    reset_output(w, "sales.example");
    // Owners and names point at the zone's name in the question (offset 12),
    // as servers send them; each result must reach the end of its message.
    const std::vector<dns_bytes> records = {
        soa_record("sales.example", 300, 17, 300),
        build_rr(build_name_pointer("", 12), 2, 1, 300, build_name_pointer("ns", 12)),
        build_rr(build_name_pointer("", 12), 15, 1, 300,
                 join_bytes({{0, 10}, build_name_pointer("mail", 12)})),
        a_record(build_name_pointer("ns", 12), 300, 1),
        a_record(build_name("printserver.sales.example"), 60, 7),
        build_rr(build_name("printer.sales.example"), 5, 1, 300,
                 build_name_pointer("printserver", 12)),
        a_record(build_name("workstation.sales.example"), 300, 9),
        soa_record("sales.example", 300, 17, 300),
    };
    for (const dns_bytes& record : records)
        EXPECT_EQ(feed(record), int(record.size()));
    EXPECT_EQ(written(),
              "$ORIGIN example.\n"
              "sales\t\tIN\tSOA\tns.sales.example. admin.sales.example. (\n"
              "\t\t17 900 600 999 300 )\n"
              "\t\tIN\tNS\tns.sales.example.\n"
              "\t\tIN\tMX\t10 mail.sales.example.\n"
              "$ORIGIN sales.example.\n"
              "ns\t\tIN\tA\t192.0.2.1\n"
              "printserver\t60\tIN\tA\t192.0.2.7\n"
              "printer\t\tIN\tCNAME\tprintserver.sales.example.\n"
              "workstation\tIN\tA\t192.0.2.9\n");
    EXPECT_EQ(w.soa_written, 1);
    EXPECT_EQ(w.soa_minimum, 300u);
}

dns_bytes nm(const char* dotted) { return build_name(dotted); }
// Raw bytes without a length byte, as the UINFO cases need them. strings_of puts a length before
// each text.
dns_bytes bytes_of(std::string_view text) { return dns_bytes(text.begin(), text.end()); }
dns_bytes strings_of(std::initializer_list<std::string_view> texts)
{
    dns_bytes out;
    for (std::string_view text : texts)
        put_bytes(out, build_string(text));
    return out;
}

// Stands for a size that differs from case to case. run replaces it with the size of the case's
// last record, and no case expects the number itself.
constexpr int FULL = -1000;  // the record's own size

// One row of a table. The records share one writer state, so their order matters: an SOA changes
// how the TTLs after it are written, and an owner is left out when it repeats the one before.
struct writer_case {
    const char* label;
    std::vector<dns_bytes> records;  // after reset_output("ex.test") and an SOA minimum of 300
    std::string text;                // the whole file
    int last_result;                 // of the last record; the others must give their size
};

}  // namespace

// Runs a table of cases, each on an empty file and a writer just reset.
class ZoneWriterCases : public ZoneWriter {
protected:
    // Text still in the stream has to reach the file before the cut, or it would turn up in the
    // next case. Without the seek, the next write would land at the old offset and leave a gap of
    // zero bytes in front.
    void clear_file()
    {
        std::fflush(db_stream);
        ASSERT_EQ(std::fseek(db_stream, 0, SEEK_SET), 0);
        ASSERT_EQ(ftruncate(fileno(db_stream), 0), 0);
    }

    void run(const std::vector<writer_case>& cases)
    {
        for (const writer_case& c : cases) {
            SCOPED_TRACE(c.label);
            clear_file();
            reset_output(w, "ex.test");
            w.soa_minimum = 300;
            int result = 0;
            for (size_t i = 0; i < c.records.size(); ++i) {
                result = feed(c.records[i], "ex.test");
                if (i + 1 < c.records.size()) {
                    EXPECT_EQ(result, int(c.records[i].size())) << "record " << i;
                }
            }
            EXPECT_EQ(result,
                      c.last_result == FULL ? int(c.records.back().size()) : c.last_result);
            const std::string text = written();
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(text.find(char(STALE)), std::string::npos) << "read behind the message";
        }
    }
};

namespace {

// An SOA for ex.test with TTL 300. Its minimum takes effect before its own line is written: with a
// minimum of 60 the line would show the 300.
dns_bytes soa_ex(uint32_t serial, uint32_t minimum)
{
    return build_rr(nm("ex.test"), 6, 1, 300,
                    build_soa_rdata(nm("ns.ex.test"), nm("admin.ex.test"), serial, 900, 600, 999,
                                    minimum));
}

const dns_bytes owner_a = nm("a.ex.test");

}  // namespace

// How the columns are filled. Without a TTL, an owner of up to 7 characters is followed by two
// tabs and a longer one by a single tab, so IN starts at column 16 for both sevench and eightchr.
// A TTL of 0 is left out like one that equals the minimum, but a TTL with its top bit set is
// written as 0.
TEST_F(ZoneWriterCases, FieldRules)
{
    // Eight strings of 255 characters give 2040 characters of text. With their length bytes they
    // take 8 * 256 = 2048 bytes of RDATA, the most the writer accepts. One more empty string adds
    // a length byte, makes 2049 and is refused with -1.
    const std::string x2040(2040, 'x');
    const std::string x255(255, 'x');
    // In the WKS case the bitmap follows address and protocol, and bits count from the top of each
    // byte. 0x40 in byte 0 is port 1, 0x40 in byte 3 is 3 * 8 + 1 = 25, and 0x80 in byte 10 is 80.
    // Types the writer skips, such as NULL and 28, leave no text but still give their full size,
    // so the records after them can be found.
    run({
        {"TTL 0", {a_record(owner_a, 0, 1)}, "a\t\tIN\tA\t192.0.2.1\n", FULL},
        {"TTL equal to the minimum", {a_record(owner_a, 300, 1)}, "a\t\tIN\tA\t192.0.2.1\n", FULL},
        {"first labels of 7 and 8 characters",
         {a_record(nm("sevench.ex.test"), 300, 1), a_record(nm("eightchr.ex.test"), 0, 2),
          a_record(nm("eightchr.ex.test"), 300, 3)},
         "sevench\t\tIN\tA\t192.0.2.1\neightchr\tIN\tA\t192.0.2.2\n\t\tIN\tA\t192.0.2.3\n", FULL},
        // A TTL with its top bit set means 0: written as 0, even where it
        // equals the SOA minimum; the largest TTL below it is written whole.
        {"TTL with its top bit set written as 0",
         {a_record(owner_a, 0x80000001u, 1), a_record(nm("eightchr.ex.test"), 0xffffffffu, 2),
          a_record(nm("big.ex.test"), 0x7fffffffu, 3)},
         "a\t0\tIN\tA\t192.0.2.1\neightchr\t0\tIN\tA\t192.0.2.2\n"
         "big\t2147483647\tIN\tA\t192.0.2.3\n", FULL},
        {"TTL with its top bit set equal to the minimum",
         {soa_ex(1, 0x80000000u), a_record(owner_a, 0x80000000u, 1)},
         "$ORIGIN test.\nex\t300\tIN\tSOA\tns.ex.test. admin.ex.test. (\n"
         "\t\t1 900 600 999 2147483648 )\n$ORIGIN ex.test.\na\t0\tIN\tA\t192.0.2.1\n", FULL},
        {"owners differing only in letter case",
         {a_record(nm("Host.ex.test"), 300, 1), a_record(nm("hOST.EX.test"), 300, 2)},
         "Host\t\tIN\tA\t192.0.2.1\n\t\tIN\tA\t192.0.2.2\n", FULL},
        {"top-level owners",
         {a_record(nm("com"), 300, 1), a_record(nm("org"), 300, 2)},
         "$ORIGIN .\ncom\t\tIN\tA\t192.0.2.1\norg\t\tIN\tA\t192.0.2.2\n", FULL},
        {"the root right after reset_output",
         {build_rr(nm(""), 2, 1, 300, nm("ns.ex.test"))},
         "$ORIGIN .\n\t\tIN\tNS\tns.ex.test.\n", FULL},
        {"the root after another owner",
         {a_record(owner_a, 300, 1), a_record(nm(""), 300, 2)},
         "a\t\tIN\tA\t192.0.2.1\n$ORIGIN .\n.\t\tIN\tA\t192.0.2.2\n", FULL},
        {"only the first SOA is written; every SOA gives the minimum",
         {soa_ex(4294967295u, 300), soa_ex(2, 60), a_record(owner_a, 60, 1),
          a_record(owner_a, 300, 2)},
         "$ORIGIN test.\nex\t\tIN\tSOA\tns.ex.test. admin.ex.test. (\n"
         "\t\t4294967295 900 600 999 300 )\n"
         "$ORIGIN ex.test.\na\t\tIN\tA\t192.0.2.1\n\t300\tIN\tA\t192.0.2.2\n",
         FULL},
        {"NULL", {build_rr(owner_a, 10, 1, 300, {1, 2, 3})}, "", FULL},
        {"a type the writer does not know", {build_rr(owner_a, 28, 1, 300, dns_bytes(16, 1))}, "",
         FULL},
        {"2048 bytes of data",
         {build_rr(owner_a, 16, 1, 300, strings_of({x255, x255, x255, x255, x255, x255, x255, x255}))},
         "a\t\tIN\tTXT\t\"" + x2040 + "\"\n", FULL},
        {"2049 bytes of data",
         {build_rr(owner_a, 16, 1, 300,
                   strings_of({x255, x255, x255, x255, x255, x255, x255, x255, ""}))},
         "", -1},
        {"A of classes 3, 255 and 4",
         {a_record(owner_a, 300, 1, 3), a_record(owner_a, 300, 2, 255),
          a_record(owner_a, 300, 3, 4)},
         "a\t\t3\tA\t\n\t\tANY\tA\t\n\t\t4\tA\t192.0.2.3\n", FULL},
        {"TXT of two strings and with a newline",
         {build_rr(owner_a, 16, 1, 300, strings_of({"ab", "cd"})),
          build_rr(owner_a, 16, 1, 300, strings_of({"a\nb"}))},
         "a\t\tIN\tTXT\t\"abcd\"\n\t\tIN\tTXT\t\"a\\\nb\"\n", FULL},
        {"HINFO of two empty strings", {build_rr(owner_a, 13, 1, 300, strings_of({"", ""}))},
         "a\t\tIN\tHINFO\t\"\" \"\"\n", FULL},
        {"UID and GID of 4 bytes and of others",
         {build_rr(owner_a, 101, 1, 300, {0, 0, 3, 0xe8}),
          build_rr(owner_a, 102, 1, 300, {0xff, 0xff, 0xff, 0xff}),
          build_rr(owner_a, 101, 1, 300, {0, 3, 0xe8}),
          build_rr(owner_a, 102, 1, 300, {0, 0, 0, 0, 1})},
         "a\t\tIN\tUID\t1000\n\t\tIN\tGID\t4294967295\n\t\tIN\tUID\t\n\t\tIN\tGID\t\n", FULL},
        {"WKS of a known and an unknown protocol",
         {build_rr(owner_a, 11, 1, 300, {192, 0, 2, 5, 6, 0x40, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x80}),
          build_rr(owner_a, 11, 1, 300, {192, 0, 2, 6, 99, 0, 0, 0, 0x40})},
         "a\t\tIN\tWKS\t192.0.2.5 tcp  1 smtp http\n\t\tIN\tWKS\t192.0.2.6 99  25\n", FULL},
        {"the types with names",
         {build_rr(owner_a, 12, 1, 300, nm("")), build_rr(owner_a, 7, 1, 300, nm("m.ex.test")),
          build_rr(owner_a, 8, 1, 300, nm("g.ex.test")),
          build_rr(owner_a, 9, 1, 300, nm("r.ex.test")),
          build_rr(owner_a, 14, 1, 300, join_bytes({nm("box.ex.test"), nm("")})),
          build_rr(owner_a, 15, 1, 300, join_bytes({{0xff, 0xff}, nm("mx.ex.test")}))},
         "a\t\tIN\tPTR\t.\n\t\tIN\tMB\tm.ex.test.\n\t\tIN\tMG\tg.ex.test.\n"
         "\t\tIN\tMR\tr.ex.test.\n\t\tIN\tMINFO\tbox.ex.test. .\n\t\tIN\tMX\t65535 mx.ex.test.\n",
         FULL},
        {"UINFO ends at a zero byte", {build_rr(owner_a, 100, 1, 300, bytes_of({"ab\0cd", 5}))},
         "a\t\tIN\tUINFO\t\"ab\"\n", FULL},
    });
}

TEST_F(ZoneWriterCases, ShortDataReadsNothingBehindTheMessage)
{
    dns_bytes soa_short = soa_ex(1, 60);
    // The missing byte is the last one of the minimum. A writer that trusted RDLENGTH would take a
    // stale byte in its place.
    soa_short.pop_back();  // 19 bytes of numbers, RDLENGTH unchanged
    dns_bytes cut_fields = owner_a;
    // Five of the ten fixed bytes that follow an owner: type, class and the first byte of the TTL.
    put_bytes(cut_fields, {0, 1, 0, 1, 0});
    // Strings inside RDATA are cut at its end: a HINFO length of 5 with two bytes left gives "ab"
    // and an empty second string. Data that ends before a needed field gives -1 and no text. The
    // question for ex.test takes 9 + 4 = 13 bytes, so the record starts at header size plus 13,
    // and the owner pointing there points at itself. For the unknown type the result counts the
    // 100 bytes RDLENGTH claims, although two are there.
    run({
        {"A of 2 bytes", {build_rr(owner_a, 1, 1, 300, {192, 0})}, "", -1},
        {"A of class 3 without data", {build_rr(owner_a, 1, 3, 300, {})}, "a\t\t3\tA\t\n", FULL},
        {"WKS of 4 bytes", {build_rr(owner_a, 11, 1, 300, {192, 0, 2, 5})}, "", -1},
        {"WKS without a bitmap", {build_rr(owner_a, 11, 1, 300, {192, 0, 2, 5, 6})},
         "a\t\tIN\tWKS\t192.0.2.5 tcp \n", FULL},
        {"MX with one byte of preference", {build_rr(owner_a, 15, 1, 300, {0})}, "", -1},
        {"SOA with 19 bytes of numbers", {soa_short}, "", -1},
        {"HINFO whose length runs past RDATA", {build_rr(owner_a, 13, 1, 300, {5, 'a', 'b'})},
         "a\t\tIN\tHINFO\t\"ab\" \"\"\n", FULL},
        {"HINFO without data", {build_rr(owner_a, 13, 1, 300, {})},
         "a\t\tIN\tHINFO\t\"\" \"\"\n", FULL},
        {"TXT whose length runs past RDATA",
         {build_rr(owner_a, 16, 1, 300, {2, 'a', 'b', 9, 'c'})}, "a\t\tIN\tTXT\t\"abc\"\n", FULL},
        {"TXT whose RDLENGTH runs past the message",
         {build_rr_rdlength(owner_a, 16, 1, 300, 10, {2, 'a', 'b'})}, "", -1},
        {"UID whose RDLENGTH runs past the message",
         {build_rr_rdlength(owner_a, 101, 1, 300, 4, {0, 1})}, "", -1},
        {"an unknown type whose RDLENGTH runs past the message",
         {build_rr_rdlength(owner_a, 28, 1, 300, 100, {1, 2})}, "",
         int(owner_a.size()) + 10 + 100},
        {"fixed fields cut short", {cut_fields}, "", -1},
        {"an owner that points at itself",
         {build_rr({0xc0, DNS_HEADER_SIZE + 13}, 1, 1, 300, {192, 0, 2, 1})}, "", -1},
        {"a name in RDATA that runs past the message",
         {build_rr(owner_a, 5, 1, 300, {3, 'a', 'b'})}, "", -1},
    });
}

// Bytes with a meaning in a master file must come out escaped, or a record could close its own
// quotes or start a directive. The rules differ by place: a newline in TXT becomes a backslash and
// a real newline, elsewhere \010, and byte 200 stays raw in TXT but becomes \200 in an owner.
TEST_F(ZoneWriterCases, QuotedTextsAndNamesCannotBreakTheFile)
{
    // Texts with a zero byte need a string_view of explicit length, since one made from a plain
    // literal would end at the zero. Escapes are decimal, so a tab is \009 and byte 0x7f is \127.
    // A dot inside a label is written \. to keep it apart from the dots between labels, also in an
    // $ORIGIN line.
    run({
        {"TXT with quotes and backslashes",
         {build_rr(owner_a, 16, 1, 300, strings_of({"a\"b\\c"}))},
         "a\t\tIN\tTXT\t\"a\\\"b\\\\c\"\n", FULL},
        {"TXT that tries to end its text and add a line",
         {build_rr(owner_a, 16, 1, 300, strings_of({"x\"\n$INCLUDE /etc/passwd"}))},
         "a\t\tIN\tTXT\t\"x\\\"\\\n$INCLUDE /etc/passwd\"\n", FULL},
        {"TXT with control bytes and a byte above 127",
         {build_rr(owner_a, 16, 1, 300, strings_of({std::string_view("\t\r\0\x7f\xc8.", 6)}))},
         "a\t\tIN\tTXT\t\"\\009\\013\\000\\127\xc8.\"\n", FULL},
        {"HINFO with quotes, a zero byte and a newline",
         {build_rr(owner_a, 13, 1, 300, strings_of({"a\"b", std::string_view("c\\d\0e\nf", 7)}))},
         "a\t\tIN\tHINFO\t\"a\\\"b\" \"c\\\\d\\000e\\010f\"\n", FULL},
        {"UINFO with a quote and a newline",
         {build_rr(owner_a, 100, 1, 300, bytes_of("q\"\n"))},
         "a\t\tIN\tUINFO\t\"q\\\"\\010\"\n", FULL},
        {"owner labels with master-file characters",
         {a_record(build_name_labels({"a\"b;c$d(e)@", "ex", "test"}), 300, 1),
          a_record(build_name_labels({"$INCLUDE", "ex", "test"}), 300, 2),
          a_record(build_name_labels({"l\nm n\xc8", "ex", "test"}), 300, 3)},
         "a\\\"b\\;c\\$d\\(e\\)\\@\tIN\tA\t192.0.2.1\n"
         "\\$INCLUDE\tIN\tA\t192.0.2.2\n"
         "l\\010m\\032n\\200\tIN\tA\t192.0.2.3\n",
         FULL},
        {"a dot inside the first label",
         {a_record(build_name_labels({"x.y", "ex", "test"}), 300, 1),
          a_record(build_name_labels({"z", "x.y", "ex", "test"}), 300, 2)},
         "x\\.y\t\tIN\tA\t192.0.2.1\n$ORIGIN x\\.y.ex.test.\nz\t\tIN\tA\t192.0.2.2\n", FULL},
        {"a name in RDATA with a space and a quote",
         {build_rr(owner_a, 5, 1, 300, build_name_labels({"a b\"", "ex", "test"}))},
         "a\t\tIN\tCNAME\ta\\032b\\\".ex.test.\n", FULL},
    });
}

// A record whose text is longer than the writer builds at once (8 strings
// of 255 control bytes, each written as four characters) comes out whole.
TEST_F(ZoneWriterCases, TextLongerThanOneLineBuffer)
{
    const std::string controls(255, '\x01');
    std::string escaped;
    // 2040 bytes at four characters each make the 8160 characters of the case's label.
    for (int i = 0; i < 8 * 255; ++i)
        escaped += "\\001";
    // The eight views share the bytes of controls, which therefore has to outlive them.
    const std::vector<std::string_view> strings(8, controls);
    dns_bytes rdata;
    for (const std::string_view text : strings)
        rdata = join_bytes({rdata, build_string(text)});
    run({
        {"TXT of 8160 characters after a new origin",
         {build_rr(nm("a.sub.ex.test"), 16, 1, 300, rdata)},
         "$ORIGIN sub.ex.test.\na\t\tIN\tTXT\t\"" + escaped + "\"\n", FULL},
    });
}

TEST_F(ZoneWriter, FailedRecordsLeaveTheStateAlone)
{
    reset_output(w, "ex.test");
    ASSERT_EQ(feed(a_record(owner_a, 300, 1), "ex.test"), int(a_record(owner_a, 300, 1).size()));
    dns_bytes soa_short = soa_ex(1, 60);
    soa_short.pop_back();
    const std::vector<dns_bytes> failing = {
        soa_short,
        build_rr(nm("b.sub.ex.test"), 5, 1, 300, {3, 'a', 'b'}),
        build_rr(nm("c.other.test"), 16, 1, 300,
                 strings_of({std::string(255, 'x'), std::string(255, 'x'), std::string(255, 'x'),
                             std::string(255, 'x'), std::string(255, 'x'), std::string(255, 'x'),
                             std::string(255, 'x'), std::string(255, 'x'), ""})),
    };
    for (const dns_bytes& record : failing)
        EXPECT_EQ(feed(record, "ex.test"), -1);
    EXPECT_STREQ(w.last_origin, "ex.test");
    EXPECT_STREQ(w.last_owner, "a.ex.test");
    EXPECT_EQ(w.soa_written, 0);
    EXPECT_EQ(w.soa_minimum, 0u);
    EXPECT_EQ(written(), "a\t300\tIN\tA\t192.0.2.1\n");
}

TEST_F(ZoneWriter, DebugLines)
{
    reset_output(w, "ex.test");
    debug_level = 3;
    testing::internal::CaptureStderr();
    feed(a_record(owner_a, 0xffffffffu, 1), "ex.test");
    feed(build_rr(owner_a, 28, 1, 300, dns_bytes(16, 0)), "ex.test");
    feed(build_rr(owner_a, 16, 1, 300, dns_bytes(2049, 0)), "ex.test");
    debug_level = 1;
    feed(build_rr(owner_a, 13, 1, 300, dns_bytes(2050, 0)), "ex.test");
    feed(build_rr(owner_a, 28, 1, 300, dns_bytes(16, 0)), "ex.test");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "print_output: dname a.ex.test type 1 class 1 ttl -1\n"
              "print_output: dname a.ex.test type 28 class 1 ttl 300\n"
              "unknown type 28\n"
              "print_output: dname a.ex.test type 16 class 1 ttl 300\n"
              "update type 16: 2049 bytes is too much data\n"
              "update type 13: 2050 bytes is too much data\n");
}

// In the death test's child: files may grow to 1024 bytes, and the signal
// that would end the process instead of failing the write is ignored.
// Records are fed until one does not give its size: that must be the
// first failed write, PRINT_OUTPUT_WRITE_FAILED, the line written and nothing else; the
// child exits 0 then, 1 otherwise. (That the run then ends with status 3 is
// the entry's to do: tests/fault/full_disk.py.)
void ZoneWriter::write_past_a_file_size_limit()
{
    // With the signal ignored, a write beyond the limit fails with EFBIG and the writer gets to
    // handle it.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const dns_bytes record = build_rr(owner_a, 16, 1, 300, strings_of({std::string(200, 'x')}));
    // Every record adds more than 200 bytes of text, so 1000 of them pass 200,000 bytes. That
    // overfills even the 64 KiB stream buffer of the gathering test, and a write must have
    // happened before the loop ends.
    for (int i = 0; i < 1000; ++i) {
        // While text only sits in a buffer, the result is still the record's size. The failure
        // shows at the record whose text forces a write.
        const int result = feed(record, "ex.test");
        if (result != int(record.size()))
            std::exit(result == PRINT_OUTPUT_WRITE_FAILED ? 0 : 1);
    }
    std::exit(1);
}

TEST_F(ZoneWriter, WriteErrorFailsTheRecordAndKeepsTheFile)
{
    reset_output(w, "ex.test");
    const std::string expected = "^" + path + ": " + std::strerror(EFBIG) + "$";
    EXPECT_EXIT(write_past_a_file_size_limit(), testing::ExitedWithCode(0), expected);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(ZoneWriterCases, NumbersAndAddressesAtEveryDigitCount)
{
    const dns_bytes mx_owner = nm("m.ex.test");
    // The numbers sit on both sides of each change in length, such as 9 and 10 or 99 and 100. The
    // SOA comes last because it replaces the minimum of 300. With 4294967295 in force, its own TTL
    // of 300 is written out.
    run({
        {"octets of one, two and three digits",
         {build_rr(owner_a, 1, 1, 300, {0, 9, 10, 99}), build_rr(owner_a, 1, 1, 300, {100, 199, 200, 255})},
         "a\t\tIN\tA\t0.9.10.99\n\t\tIN\tA\t100.199.200.255\n", FULL},
        {"TTLs from one to ten digits",
         {a_record(owner_a, 9, 1), a_record(owner_a, 10, 1), a_record(owner_a, 99, 1),
          a_record(owner_a, 100, 1), a_record(owner_a, 1000000000, 1),
          a_record(owner_a, 1234567890, 1)},
         "a\t9\tIN\tA\t192.0.2.1\n\t10\tIN\tA\t192.0.2.1\n\t99\tIN\tA\t192.0.2.1\n"
         "\t100\tIN\tA\t192.0.2.1\n\t1000000000\tIN\tA\t192.0.2.1\n"
         "\t1234567890\tIN\tA\t192.0.2.1\n", FULL},
        {"MX preferences 0 and 65535, SOA numbers at their bounds",
         {build_rr(mx_owner, 15, 1, 300, join_bytes({{0, 0}, nm("x.ex.test")})),
          build_rr(mx_owner, 15, 1, 300, join_bytes({{255, 255}, nm("x.ex.test")})),
          soa_ex(0, 4294967295u)},
         "m\t\tIN\tMX\t0 x.ex.test.\n\t\tIN\tMX\t65535 x.ex.test.\n"
         "$ORIGIN test.\nex\t300\tIN\tSOA\tns.ex.test. admin.ex.test. (\n"
         "\t\t0 900 600 999 4294967295 )\n", FULL},
    });
}

namespace {

// The file's size on disk: what the writes so far have put there.
long size_on_disk(std::FILE* stream)
{
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 ? long(st.st_size) : -1;
}

// Some 300 kB of records: short lines, and long TXT lines of escaped bytes
// that cross the buffers' ends.
std::vector<dns_bytes> many_records()
{
    std::vector<dns_bytes> records;
    std::string escaped(250, '\x01');
    for (int i = 0; i < 6000; ++i) {
        const std::string owner = "h" + std::to_string(i % 700) + ".ex.test";
        // Index 0 is a TXT record too, so records[1] is the first A record: h1 with TTL 1. The 62
        // TXT records have 4 * 250 * 4 = 4000 characters of text each, 248,000 in all.
        if (i % 97 == 0)
            records.push_back(build_rr(nm(owner.c_str()), 16, 1, 300,
                                       strings_of({escaped, escaped, escaped, escaped})));
        else
            records.push_back(a_record(nm(owner.c_str()), uint32_t(i), uint8_t(i)));
    }
    return records;
}

}  // namespace

TEST_F(ZoneWriterCases, GatheredTextGetsTheSameWritesAsTheStreamBuffer)
{
    static char stream_buffer[64 * 1024];
    ASSERT_EQ(std::setvbuf(db_stream, stream_buffer, _IOFBF, sizeof stream_buffer), 0);
    const std::vector<dns_bytes> records = many_records();

    // The size on disk after each record: the writes as they happened.
    std::vector<long> sizes[2];
    std::string texts[2];
    for (int gathering = 0; gathering < 2; ++gathering) {
        clear_file();
        w.out.gather(gathering == 1);
        reset_output(w, "ex.test");
        for (const dns_bytes& record : records) {
            ASSERT_EQ(feed(record, "ex.test"), int(record.size()));
            sizes[gathering].push_back(size_on_disk(db_stream));
        }
        // Until handed over, the last part stays with the writer; the
        // start of another copy of the zone hands it over.
        if (gathering == 1) {
            std::fflush(db_stream);
            EXPECT_EQ(size_on_disk(db_stream), sizes[1].back());
            reset_output(w, "ex.test");
        }
        texts[gathering] = written();
    }
    EXPECT_GT(texts[0].size(), 4 * sizeof stream_buffer);
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_GE(sizes[0].back(), long(4 * sizeof stream_buffer));
    EXPECT_TRUE(sizes[1] == sizes[0]) << "the writes differ";

    // hand_over_output gives the stream the rest, and so does turning
    // gathering off.
    for (const bool by_hand : {true, false}) {
        clear_file();
        w.out.gather(true);
        reset_output(w, "ex.test");
        ASSERT_EQ(feed(records[1], "ex.test"), int(records[1].size()));
        std::fflush(db_stream);
        EXPECT_EQ(size_on_disk(db_stream), 0);
        if (by_hand)
            w.out.hand_over();
        else
            w.out.gather(false);
        EXPECT_EQ(written(), "h1\t1\tIN\tA\t192.0.2.1\n") << by_hand;
    }
}

TEST_F(ZoneWriter, WriteErrorWhileGatheringFailsTheSameWay)
{
    static char stream_buffer[64 * 1024];
    ASSERT_EQ(std::setvbuf(db_stream, stream_buffer, _IOFBF, sizeof stream_buffer), 0);
    reset_output(w, "ex.test");
    const std::string expected = "^" + path + ": " + std::strerror(EFBIG) + "$";
    EXPECT_EXIT(
        {
            w.out.gather(true);
            write_past_a_file_size_limit();
        },
        testing::ExitedWithCode(0), expected);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

namespace {

// A TXT string's text as this writer makes it: quote and backslash after a
// backslash, a newline after one too (a continued line), the other bytes
// below 32 and 127 as \DDD, the rest as they are.
std::string txt_text(std::string_view bytes)
{
    std::string text;
    for (const char ch : bytes) {
        // Where char is signed, byte 0xc8 would be negative and pass for a control byte below
        // 0x20.
        const auto b = uint8_t(ch);
        // The newline has to be caught here, ahead of the range check, or it would come out as
        // \010.
        if (b == '"' || b == '\\' || b == '\n') {
            text += '\\';
            text += ch;
        } else if (b < 0x20 || b == 0x7f) {
            // A backslash, three digits and the ending zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", unsigned(b));
            text += escaped;
        } else {
            text += ch;
        }
    }
    return text;
}

}  // namespace

// Every byte value alone in a run of plain bytes, at each offset of an
// eight-byte group, and next to its neighbours (all but the stale byte,
// which the cases' check for reads behind the message looks for).
TEST_F(ZoneWriterCases, TxtOfEveryByteAtEveryOffset)
{
    std::vector<std::string> strings;
    // Offsets 0 to 7 put the byte at each place of the first group of eight, and offset 8 starts
    // the next group. That makes 255 * 9 = 2295 strings.
    for (int b = 0; b < 256; ++b)
        for (size_t at = 0; at < 9 && b != STALE; ++at) {
            std::string s(17, 'a');
            s[at] = char(b);
            strings.push_back(s);
        }
    // Two strings of 128 bytes that hold the values in ascending order, so bytes to escape stand
    // next to each other. The stale byte is 90 and falls in low, where an a replaces it.
    std::string low, high;
    for (int b = 0; b < 128; ++b) {
        low += char(b == STALE ? 'a' : b);
        high += char(b + 128);
    }
    strings.push_back(low);
    strings.push_back(high);
    std::vector<writer_case> cases;
    for (const std::string& s : strings)
        cases.push_back({"one string", {build_rr(owner_a, 16, 1, 300, strings_of({s}))},
                         "a\t\tIN\tTXT\t\"" + txt_text(s) + "\"\n", FULL});
    run(cases);
}
