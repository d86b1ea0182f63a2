// The IXFR difference reader and its application to a zone file held, one
// table row per case: the records of the answer (written as zone file
// lines, put into one message), the file held, and the zone that must come
// out (compared record by record, TTL included), or the step that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>
extern "C" {
#include <libzscanner/scanner.h>
}

#include "../../support/dns_builder.hpp"
#include "../../support/test_files.hpp"
#include "run/run_state.hpp"
#include "xfr/ixfr_difference.hpp"

namespace {

// Runs an IXFR answer through ixfr_begin, ixfr_take_record and ixfr_apply, then judges the step
// reached, the text in `why` and the new zone file. Both sides start as zone file text:
// wire_records turns it into wire records for the answer, and record_set turns the written file
// and the expected text into sorted lines, so order and layout do not count. The fixture holds the
// difference `d` and two paths in a temporary directory, and run_case takes the table rows and two
// of the separate tests through one sequence. ixfr_begin comes before the records are taken, and
// the writer is flushed before its file is read back.
const char* const ORIGIN = "ex.test";

// The names are relative, so the origin given to the scanner completes them. `ttl` sets the
// record's own TTL and leaves the 300 at the end of the data alone, which lets a row change the
// TTL without changing the SOA's timers.
std::string soa(uint32_t serial, uint32_t ttl = 300)
{
    return "@ " + std::to_string(ttl) + " IN SOA ns admin " + std::to_string(serial) +
           " 900 600 999 300";
}

// The records of zone file text in wire form (names uncompressed), as
// libzscanner reads them with the zone's origin.
std::vector<dns_bytes> wire_records(const std::string& text)
{
    std::vector<dns_bytes> out;
    zs_scanner_t s;
    if (zs_init(&s, "ex.test.", 1, 3600) != 0)
        return out;
    zs_set_input_string(&s, text.data(), text.size());
    // The loop ends at the end of the text or at the first error. A syntax error returns the
    // records read so far, and the check for ZS_STATE_EOF below then fails the test and prints the
    // text.
    while (zs_parse_record(&s) == 0 && s.state == ZS_STATE_DATA) {
        dns_bytes r(s.r_owner, s.r_owner + s.r_owner_length);
        // The fixed fields follow the owner as in a message: type at 0, class at 2, TTL at 4, data
        // length at 8, data at 10. record_set cuts the record up by these same offsets.
        put_u16(r, s.r_type);
        put_u16(r, s.r_class);
        put_u32(r, s.r_ttl);
        put_u16(r, s.r_data_length);
        r.insert(r.end(), s.r_data, s.r_data + s.r_data_length);
        out.push_back(std::move(r));
    }
    EXPECT_EQ(s.state, ZS_STATE_EOF) << text;
    zs_deinit(&s);
    return out;
}

// Two digits for each byte, high half first (0xc0 gives "c0"), so equal strings mean equal bytes.
std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The zone's records as sorted lines "owner-in-lower-case type ttl data".
std::vector<std::string> record_set(const std::string& text)
{
    std::vector<std::string> out;
    for (const dns_bytes& r : wire_records(text)) {
        size_t i = 0;
        while (r[i] != 0)
            i += r[i] + 1u;
        ++i;
        std::string owner = hex(r.data(), i);
        dns_bytes lower(r.begin(), r.begin() + long(i));
        // Length bytes pass through unchanged: a label has at most 63 bytes, and 'A' is 65.
        for (uint8_t& b : lower)
            b = b >= 'A' && b <= 'Z' ? uint8_t(b - 'A' + 'a') : b;
        // Class and data length are left out of the line. The owner is folded to lower case but
        // the data is not, so a name inside the data must match in letter case too.
        out.push_back(hex(lower.data(), lower.size()) + " " + hex(r.data() + i, 2) + " " +
                      hex(r.data() + i + 4, 4) + " " + hex(r.data() + i + 10, r.size() - i - 10));
    }
    // Duplicates survive the sort, so a record written twice makes the two lists differ.
    std::sort(out.begin(), out.end());
    return out;
}

// One transfer message of the records, behind a question for the zone.
dns_bytes message_of(const std::vector<dns_bytes>& records)
{
    // The question name starts at offset 12, right behind the header, and takes 9 bytes for
    // ex.test. With 4 bytes of type and class behind it, the first record stands at 25.
    return build_message(7, 0x8400, {build_question(build_name(ORIGIN), 251, 1)}, records);
}

// Shared by the file held and by the expected zones of rows whose changes cancel out. The capital
// in "Mail" gives the rows an owner whose case differs from the one in the answer.
const std::string HELD_BODY =
    "@ 300 IN NS ns\n"
    "ns 300 IN A 192.0.2.1\n"
    "www 300 IN A 192.0.2.80\n"
    "Mail 300 IN MX 10 mail\n";

std::string held_file(uint32_t serial)
{
    return "$ORIGIN ex.test.\n" + soa(serial) + "\n" + HELD_BODY;
}

// A row that ends before ixfr_step::complete never reaches ixfr_apply, so its `applied` value is
// not compared. Rows that stop at up_to_date or axfr_form leave `expected` empty, as there is
// neither a new file nor a reason to look at.
struct difference_case {
    const char* name;
    uint32_t held_serial;
    std::string answer;      // the answer's records as zone file lines
    ixfr_step last_step;     // what the last record taken gives
    ixfr_applied applied;    // for a complete difference
    std::string expected;    // the new zone's records; for a failure, a part of `why`
};

std::string lines(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += p + "\n";
    return out;
}

std::vector<difference_case> cases()
{
    const std::string body = HELD_BODY;
    // An answer opens with the new SOA, then has sequences of old SOA, deletions, next SOA and
    // additions, and closes with the new SOA again. In "several sequences" 10 to 11 adds new, 11
    // to 12 replaces the address of ns, and the last soa(12) closes. Contradictions inside the
    // answer fail while it is read; those with the file held show up in ixfr_apply. The rows that
    // add x or ns again with TTL 60 pin down that a different TTL does not make an added record a
    // new one.
    return {
        {"delete and add", 10,
         lines({soa(11), soa(10), "www 300 A 192.0.2.80", soa(11), "www 300 A 192.0.2.81", soa(11)}),
         ixfr_step::complete, ixfr_applied::written,
         lines({soa(11), "@ 300 NS ns", "ns 300 A 192.0.2.1", "www 300 A 192.0.2.81",
                "Mail 300 MX 10 mail"})},
        {"several sequences", 10,
         lines({soa(12), soa(10), soa(11), "new 300 A 192.0.2.9", soa(11), "ns 300 A 192.0.2.1",
                soa(12), "ns 300 A 192.0.2.2", soa(12)}),
         ixfr_step::complete, ixfr_applied::written,
         lines({soa(12), "@ 300 NS ns", "ns 300 A 192.0.2.2", "www 300 A 192.0.2.80",
                "Mail 300 MX 10 mail", "new 300 A 192.0.2.9"})},
        {"deleted then added again", 10,
         lines({soa(12), soa(10), "www 300 A 192.0.2.80", soa(11), soa(11), soa(12),
                "www 300 A 192.0.2.80", soa(12)}),
         ixfr_step::complete, ixfr_applied::written, lines({soa(12)}) + body},
        {"added then deleted", 10,
         lines({soa(12), soa(10), soa(11), "tmp 300 A 192.0.2.7", soa(11), "tmp 300 A 192.0.2.7",
                soa(12), soa(12)}),
         ixfr_step::complete, ixfr_applied::written, lines({soa(12)}) + body},
        {"changed TTL", 10,
         lines({soa(11, 60), soa(10), "www 300 A 192.0.2.80", soa(11, 60), "www 60 A 192.0.2.80",
                soa(11, 60)}),
         ixfr_step::complete, ixfr_applied::written,
         lines({soa(11, 60), "@ 300 NS ns", "ns 300 A 192.0.2.1", "www 60 A 192.0.2.80",
                "Mail 300 MX 10 mail"})},
        {"owners and names in any case", 10,
         lines({soa(11), soa(10), "WWW.EX.TEST. 300 A 192.0.2.80", "mail 300 MX 10 MAIL.ex.test.",
                soa(11), "WwW 300 A 192.0.2.80", soa(11)}),
         ixfr_step::complete, ixfr_applied::written,
         lines({soa(11), "@ 300 NS ns", "ns 300 A 192.0.2.1", "WwW 300 A 192.0.2.80"})},
        {"serial that wraps", 4294967295u,
         lines({soa(3), soa(4294967295u), "ns 300 A 192.0.2.1", soa(3), "ns 300 A 192.0.2.3",
                soa(3)}),
         ixfr_step::complete, ixfr_applied::written,
         lines({soa(3), "@ 300 NS ns", "ns 300 A 192.0.2.3", "www 300 A 192.0.2.80",
                "Mail 300 MX 10 mail"})},
        {"the serial held comes back", 10, lines({soa(10)}), ixfr_step::up_to_date,
         ixfr_applied::written, ""},
        {"a whole zone", 10, lines({soa(11), "@ 300 NS ns"}), ixfr_step::axfr_form,
         ixfr_applied::written, ""},
        {"a whole zone of its SOA alone", 10, lines({soa(11), soa(11)}), ixfr_step::axfr_form,
         ixfr_applied::written, ""},
        {"first old serial not the one held", 10,
         lines({soa(12), soa(9), "www 300 A 192.0.2.80"}), ixfr_step::failed,
         ixfr_applied::written, "starts at serial 9, not at the serial held, 10"},
        {"a sequence that does not follow", 10,
         lines({soa(12), soa(10), soa(11), soa(13)}), ixfr_step::failed, ixfr_applied::written,
         "a sequence starts at serial 13, not at 11"},
        {"closing SOA not the opening one", 10,
         lines({soa(12), soa(10), soa(12), soa(14)}), ixfr_step::failed, ixfr_applied::written,
         "closing SOA serial 14 is not the opening one's, 12"},
        {"deleted twice", 10,
         lines({soa(12), soa(10), "www 300 A 192.0.2.80", soa(11), soa(11),
                "www 300 A 192.0.2.80"}),
         ixfr_step::failed, ixfr_applied::written,
         "deleted record not in the zone held: www.ex.test. A"},
        {"added twice", 10,
         lines({soa(12), soa(10), soa(11), "x 300 A 192.0.2.5", soa(11), soa(12),
                "x 60 A 192.0.2.5"}),
         ixfr_step::failed, ixfr_applied::written,
         "added record already in the zone held: x.ex.test. A"},
        {"deleted record not in the file", 10,
         lines({soa(11), soa(10), "gone 300 A 192.0.2.66", soa(11), soa(11)}),
         ixfr_step::complete, ixfr_applied::failed,
         "deleted record not in the zone held: gone.ex.test. A"},
        {"added record already in the file", 10,
         lines({soa(11), soa(10), soa(11), "ns 60 A 192.0.2.1", soa(11)}), ixfr_step::complete,
         ixfr_applied::failed, "added record already in the zone held: ns.ex.test. A"},
        {"record outside the zone", 10,
         lines({soa(11), soa(10), soa(11), "x.other.test. 300 A 192.0.2.5"}), ixfr_step::failed,
         ixfr_applied::written, "record outside the zone: x.other.test. A"},
    };
}

// The TEST_F cases below use this fixture without a parameter, so SetUp, TearDown and run_case
// must not call GetParam.
class IxfrDifference : public ::testing::TestWithParam<difference_case> {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/zp_ixfr_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        held = dir + "/ex.test.db";
        out_path = dir + "/new.db";
        quiet = 1;
    }
    void TearDown() override
    {
        // The files go first, as rmdir removes only an empty directory. A case that wrote no new
        // file just makes the second unlink fail, which does no harm.
        unlink(held.c_str());
        unlink(out_path.c_str());
        rmdir(dir.c_str());
        quiet = 0;
    }

    // Feeds the answer and, when it is complete, applies it to `held_text`;
    // the last step, and what the application gave (the new file's text
    // in `written`).
    ixfr_step run_case(const difference_case& c, const std::string& held_text,
                       ixfr_applied& applied, std::string& written)
    {
        // The file's text and c.held_serial are set independently, so a caller can hand over a
        // file whose serial is not the one the difference starts from.
        write_file(held, held_text);
        ixfr_begin(d, ORIGIN, c.held_serial);
        const dns_bytes msg = message_of(wire_records(c.answer));
        wire_cursor cur = wire_at(msg.data(), msg.data() + msg.size(), msg.data());
        // Passes the 12 bytes of header, the question's name and its type and class, leaving the
        // cursor at the first record.
        wire_skip(cur, 12);
        wire_skip_name(cur);
        wire_skip(cur, 4);
        ixfr_step step = ixfr_step::more;
        // Stops at the first step other than `more`, so records behind a failure are not looked
        // at. An answer that runs out early leaves `more`, which matches no expected step.
        while (step == ixfr_step::more && wire_left(cur) > 0)
            step = ixfr_take_record(d, cur);
        // `applied` and `written` keep the caller's values here, so a caller must look at the step
        // first.
        if (step != ixfr_step::complete)
            return step;
        FILE* stream = std::fopen(out_path.c_str(), "w+");
        zone_file_writer w;
        w.out.attach(stream, out_path.c_str());
        reset_output(w, ORIGIN);
        ixfr_apply_limits limits;
        applied = ixfr_apply(d, held.c_str(), ORIGIN, w, limits);
        // Text still in the writer's buffer would be absent from what read_file sees.
        EXPECT_TRUE(w.out.flush());
        w.out.close();
        written = read_file(out_path);
        if (applied == ixfr_applied::written) {
            // The count covers the SOA as well, since record_set lists all the records of the new
            // file.
            EXPECT_EQ(limits.records, record_set(written).size());
        }
        return step;
    }

    std::string dir, held, out_path;
    // A member so that a test can read d.why and d.new_serial after run_case returns.
    ixfr_difference d;
};

TEST_P(IxfrDifference, AppliesOrFails)
{
    const difference_case& c = GetParam();
    ixfr_applied applied = ixfr_applied::written;
    std::string written;
    const ixfr_step step = run_case(c, held_file(c.held_serial), applied, written);
    ASSERT_EQ(int(step), int(c.last_step)) << d.why;
    // ixfr_applied::failed can only come from ixfr_apply, as `applied` starts as written. A row
    // that expects a failure but gets a file passes this branch by and fails at the comparison
    // with c.applied.
    if (step == ixfr_step::failed || applied == ixfr_applied::failed) {
        EXPECT_NE(std::string(d.why).find(c.expected), std::string::npos) << d.why;
        return;
    }
    if (step != ixfr_step::complete)
        return;
    ASSERT_EQ(int(applied), int(c.applied)) << d.why;
    EXPECT_EQ(record_set(written), record_set(c.expected)) << written;
    // The SOA stays first, and the file written is one the next IXFR starts from.
    EXPECT_EQ(written.find("SOA") < written.find("\tNS"), true) << written;
    const ixfr_held again = read_held_soa(out_path.c_str(), ORIGIN, d.new_serial);
    EXPECT_TRUE(again.usable) << again.why;
}

// GoogleTest takes only letters, digits and underscores in these names, so "delete and add"
// becomes delete_and_add. Row names must stay distinct after that replacement.
INSTANTIATE_TEST_SUITE_P(Cases, IxfrDifference, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<difference_case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return name;
                         });

// The file held must be a zone file of this zone at the serial held: else
// the difference is not applied.
TEST_F(IxfrDifference, HeldFileThatDoesNotFit)
{
    // A sound difference from 10 to 11, so that a failure in the loop can only come from the file.
    const difference_case c{"", 10, lines({soa(11), soa(10), soa(11), "x 300 A 192.0.2.5", soa(11)}),
                            ixfr_step::complete, ixfr_applied::failed, ""};
    // Only the file's first record is read before the IXFR is asked: a
    // file that breaks further on is found out while the difference is
    // applied.
    const struct {
        std::string text;
        const char* why;
        bool asked;
    } files[] = {
        {held_file(9), "has serial 9, not 10", false},
        {"$ORIGIN ex.test.\n" + soa(10) + "\nwww 300 IN A 192.0.2.300\n", "does not parse", true},
        {"$ORIGIN other.test.\n" + soa(10) + "\n", "does not start with the zone's SOA", false},
        {"$ORIGIN ex.test.\nns 300 IN A 192.0.2.1\n" + soa(10) + "\n",
         "does not start with the zone's SOA", false},
    };
    for (const auto& file : files) {
        ixfr_applied applied = ixfr_applied::written;
        std::string written;
        // `d` is used again for each file; run_case starts it afresh through ixfr_begin.
        ASSERT_EQ(int(run_case(c, file.text, applied, written)), int(ixfr_step::complete));
        EXPECT_EQ(int(applied), int(ixfr_applied::failed)) << file.text;
        EXPECT_NE(std::string(d.why).find(file.why), std::string::npos) << d.why;
        // Reads the file run_case has just left at `held`, so it has to follow that call.
        const ixfr_held h = read_held_soa(held.c_str(), ORIGIN, 10);
        EXPECT_EQ(h.usable, file.asked) << file.text;
    }
}

// Names in the answer's data are compressed against the message: the
// deletion of an MX whose exchange is a pointer finds the record held.
TEST_F(IxfrDifference, CompressedNamesInTheAnswer)
{
    write_file(held, held_file(10));
    ixfr_begin(d, ORIGIN, 10);
    // Built by hand instead of through run_case, because wire_records yields names in full.
    std::vector<dns_bytes> records = wire_records(lines({soa(11), soa(10)}));
    // MAIL.ex.test MX 10 mail.<pointer to the question's ex.test>.
    dns_bytes mx_rdata{0, 10};
    // Offset 12 is where the question's ex.test begins, so the pointer is valid only while the
    // question is the first thing behind the header.
    put_bytes(mx_rdata, build_name_pointer("mail", 12));
    records.push_back(build_rr(build_name_pointer("MAIL", 12), 15, 1, 300, mx_rdata));
    // The first SOA ends the deletions and opens an empty list of additions; the second closes the
    // answer.
    const std::vector<dns_bytes> tail = wire_records(lines({soa(11), soa(11)}));
    records.insert(records.end(), tail.begin(), tail.end());
    const dns_bytes msg = message_of(records);
    wire_cursor cur = wire_at(msg.data(), msg.data() + msg.size(), msg.data() + 12);
    wire_skip_name(cur);
    wire_skip(cur, 4);
    ixfr_step step = ixfr_step::more;
    while (step == ixfr_step::more && wire_left(cur) > 0)
        step = ixfr_take_record(d, cur);
    ASSERT_EQ(int(step), int(ixfr_step::complete)) << d.why;
    FILE* stream = std::fopen(out_path.c_str(), "w+");
    zone_file_writer w;
    w.out.attach(stream, out_path.c_str());
    reset_output(w, ORIGIN);
    ixfr_apply_limits limits;
    ASSERT_EQ(int(ixfr_apply(d, held.c_str(), ORIGIN, w, limits)), int(ixfr_applied::written))
        << d.why;
    EXPECT_TRUE(w.out.flush());
    w.out.close();
    EXPECT_EQ(record_set(read_file(out_path)),
              record_set(lines({soa(11), "@ 300 NS ns", "ns 300 A 192.0.2.1",
                                "www 300 A 192.0.2.80"})));
}

}  // namespace

namespace {

// A file held of many pieces: records in parentheses over several lines,
// blank owners, comments with quotes and parentheses in them, $ORIGIN
// changes, all of it across the places where one piece ends.
TEST_F(IxfrDifference, LargeFileReadInPieces)
{
    std::string held_text = "$ORIGIN ex.test.\n" + soa(10) + "\n";
    std::string expected = lines({soa(11)});
    for (int i = 0; i < 6000; ++i) {
        const std::string n = std::to_string(i);
        // The semicolon and parenthesis inside quotes are data, while the quote and parenthesis
        // behind the comment's semicolon are not. The line that starts with a tab takes its owner
        // from the TXT record above it.
        const std::string block =
            "h" + n + " 300 IN TXT ( \"text " + n + " ; not a comment\"\n"
            "\t\"and ( more\" ) ; a comment \" with ( a quote\n"
            "\t300 IN A 192.0.2." + std::to_string(i % 250) + "\n";
        held_text += block;
        // The answer deletes both records of h4321, so its whole block stays out of the expected
        // zone.
        if (i != 4321)
            expected += block;
        // True six times, for 999 up to 5999. The origin is set back at once, or the next blocks
        // would fall under the subdomain. The expected text names the record x.sub999 from the
        // zone's origin instead.
        if (i % 1000 == 999) {
            held_text += "$ORIGIN sub" + n + ".ex.test.\nx 300 IN A 192.0.2.1\n$ORIGIN ex.test.\n";
            expected += "x.sub" + n + " 300 IN A 192.0.2.1\n";
        }
    }
    expected += "h4321 300 IN TXT \"changed\"\n";
    const difference_case c{"", 10,
                            lines({soa(11), soa(10),
                                   "h4321 300 TXT \"text 4321 ; not a comment\" \"and ( more\"",
                                   "h4321 300 A 192.0.2." + std::to_string(4321 % 250), soa(11),
                                   "h4321 300 TXT \"changed\"", soa(11)}),
                            ixfr_step::complete, ixfr_applied::written, ""};
    // Guards the point of the test: a shorter block or a smaller loop count could leave a file
    // that no longer spans several pieces.
    ASSERT_GT(held_text.size(), 4u * 64 * 1024);
    // Starts as failed, so the check for written below cannot pass on the initial value.
    ixfr_applied applied = ixfr_applied::failed;
    std::string written;
    ASSERT_EQ(int(run_case(c, held_text, applied, written)), int(ixfr_step::complete)) << d.why;
    ASSERT_EQ(int(applied), int(ixfr_applied::written)) << d.why;
    // The file held has 12007 records: the SOA, two for each of 6000 blocks and six under
    // subdomains. Two are deleted and one added, which leaves 12006.
    EXPECT_EQ(record_set(written), record_set(expected));
}

}  // namespace
