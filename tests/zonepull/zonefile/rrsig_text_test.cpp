// The modern writer's own RRSIG text against libknot's dump of the same
// record (the form it stands in for): times around leap days and up to
// 2^31 - 1, signatures of every length modulo 3, the empty one too (which
// the library writes in the generic form), covered types with and without a
// mnemonic. Times from 2^31 on, which the library writes as dates before
// 1970, against the dates Python's datetime gives for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "text/knot.hpp"
#include "zonefile/modern_writer.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

dns_bytes rrsig_rdata(uint16_t covered, uint32_t expiration, uint32_t inception, size_t signature)
{
    dns_bytes rdata = {uint8_t(covered >> 8), uint8_t(covered), 13, 3, 0, 0, 0x0e, 0x10};
    for (const uint32_t time : {expiration, inception})
        for (int shift = 24; shift >= 0; shift -= 8)
            rdata.push_back(uint8_t(time >> shift));
    rdata.push_back(0x30);
    rdata.push_back(0x39);
    put_bytes(rdata, build_name("ex.test"));
    for (size_t i = 0; i < signature; ++i)
        rdata.push_back(uint8_t(i * 37 + 5));
    return rdata;
}

// libknot's text of the RDATA, as the writer dumped it before it had a form
// of its own.
std::string library_text(const dns_bytes& rdata)
{
    knot_rrset_t rrset;
    knot_rrset_init(&rrset, nullptr, 46, 1, 60);
    std::vector<uint8_t> rr(2 + rdata.size() + 1);
    auto* data = reinterpret_cast<knot_rdata_t*>(rr.data());
    knot_rdata_init(data, uint16_t(rdata.size()), rdata.data());
    rrset.rrs.count = 1;
    rrset.rrs.size = uint32_t(knot_rdata_size(uint16_t(rdata.size())));
    rrset.rrs.rdata = data;
    knot_dump_style_t style = KNOT_DUMP_STYLE_DEFAULT;
    style.wrap = false;
    char text[4096];
    int written = knot_rrset_txt_dump_data(&rrset, 0, text, sizeof text, &style);
    if (written < 0) {
        style.generic = true;
        written = knot_rrset_txt_dump_data(&rrset, 0, text, sizeof text, &style);
    }
    std::string out = written < 0 ? "" : std::string(text, size_t(written));
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The text `w` writes of the record behind the zone's SOA record, in a file
// of its own: its last line. One writer serves a test, as one serves a
// run, so the times it keeps from one signature meet the next.
std::string writer_text(zone_file_writer& w, const dns_bytes& rdata)
{
    std::FILE* db_stream = std::tmpfile();
    w.out.attach(db_stream, "zone.tmp");
    reset_output(w, "ex.test");
    const dns_bytes question = build_question(build_name("ex.test"), 252, 1);
    const dns_bytes soa = build_rr(build_name("ex.test"), 6, 1, 300,
                                   build_soa_rdata(build_name("ns.ex.test"),
                                                   build_name("admin.ex.test"), 7, 900, 600, 999,
                                                   300));
    const dns_bytes record = build_rr(build_name("r.ex.test"), 46, 1, 60, rdata);
    const dns_bytes message = build_message(1, 0x8400, {question}, {soa, record});
    const uint8_t* first = message.data() + DNS_HEADER_SIZE + question.size();
    std::string line;
    if (print_output_modern(w, message.data(), int(message.size()), first) > 0 &&
        print_output_modern(w, message.data(), int(message.size()), first + soa.size()) ==
            int(record.size())) {
        std::fflush(db_stream);
        std::rewind(db_stream);
        std::string text;
        for (int c; (c = std::fgetc(db_stream)) != EOF;)
            text += char(c);
        const size_t start = text.rfind('\n', text.size() - 2);
        line = text.substr(start + 1, text.size() - start - 2);
        const size_t data = line.find("RRSIG\t");
        line = data == std::string::npos ? line : line.substr(data + 6);
    }
    w.out.close();
    return line;
}

TEST(RrsigText, AsTheLibraryWritesIt)
{
    debug_level = 0;
    zone_file_writer w;
    const uint32_t times[] = {0,         59,        86399,      86400,      951782400, 951868799,
                              951868800, 1709164800, 1740787199, 1767225600, 2147483647};
    const uint16_t covered[] = {1, 28, 46, 100, 65280};
    int checked = 0;
    for (const uint32_t time : times)
        for (size_t signature = 0; signature < 4; ++signature)
            for (const uint16_t type : covered) {
                const dns_bytes rdata = rrsig_rdata(type, time, 2147483647u - time, signature);
                const std::string expected = library_text(rdata);
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(writer_text(w, rdata), expected) << "time " << time << ", signature "
                                                        << signature << ", type " << type;
                ++checked;
            }
    EXPECT_EQ(checked, 11 * 4 * 5);
}

TEST(RrsigText, TimesFrom2038On)
{
    debug_level = 0;
    zone_file_writer w;
    const struct {
        uint32_t time;
        const char* date;
    } cases[] = {
        {2147483647u, "20380119031407"}, {2147483648u, "20380119031408"},
        {4107542399u, "21000228235959"}, {4107542400u, "21000301000000"},
        {4294967295u, "21060207062815"},
    };
    for (const auto& c : cases) {
        const std::string text = writer_text(w, rrsig_rdata(1, c.time, c.time, 3));
        EXPECT_EQ(text, std::string("A 13 3 3600 ") + c.date + " " + c.date +
                            " 12345 ex.test. BSpP")
            << c.time;
    }
}

}  // namespace
