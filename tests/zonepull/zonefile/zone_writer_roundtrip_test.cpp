// Round trip through a real master-file parser: a zone of every type the
// writer knows, with awkward names and texts, is written by print_output
// and read back by dnspython (tests/support/zone_records.py, master mode);
// the same messages are read from their wire form (wire mode). Both must
// give the same records. UINFO, UID and GID are read by no parser at hand,
// so their lines are checked as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "zonefile/service_tables.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

const char* const ZONE = "rt.example";
constexpr uint32_t MINIMUM = 3600;

dns_bytes nm(const char* dotted) { return build_name(dotted); }

// A name of raw first labels under rt.example.
dns_bytes under_zone(std::initializer_list<std::string_view> labels)
{
    dns_bytes out;
    for (std::string_view label : labels)
        put_bytes(out, build_string(label));
    put_bytes(out, nm(ZONE));
    return out;
}

dns_bytes strings_of(std::initializer_list<std::string_view> texts)
{
    dns_bytes out;
    for (std::string_view text : texts)
        put_bytes(out, build_string(text));
    return out;
}

dns_bytes soa()
{
    return build_rr(nm(ZONE), 6, 1, MINIMUM,
                    build_soa_rdata(nm("ns.rt.example"), under_zone({"host.master"}), 2026122201u,
                                    7200, 900, 1209600, MINIMUM));
}

dns_bytes a_at(const dns_bytes& owner, uint32_t ttl, uint8_t last)
{
    return build_rr(owner, 1, 1, ttl, {192, 0, 2, last});
}

// The records of the transfer, in the order sent, the closing SOA last.
std::vector<dns_bytes> zone_records()
{
    const dns_bytes apex = nm(ZONE);
    std::vector<dns_bytes> rr = {
        soa(),
        build_rr(apex, 2, 1, MINIMUM, nm("ns.rt.example")),
        build_rr(apex, 15, 1, MINIMUM, join_bytes({{0, 10}, nm("mail.rt.example")})),
        a_at(nm("ns.rt.example"), 60, 1),
        build_rr(nm("www.rt.example"), 5, 1, 300, under_zone({"tar get", "dot.ted"})),
        build_rr(nm("1.2.rt.example"), 12, 1, MINIMUM, under_zone({"p\"t;r"})),
        build_rr(nm("mb.sub.rt.example"), 7, 1, MINIMUM, nm("box.rt.example")),
        build_rr(nm("mg.sub.rt.example"), 8, 1, MINIMUM, nm("group.rt.example")),
        build_rr(nm("mr.sub.rt.example"), 9, 1, 120, nm("renamed.rt.example")),
        build_rr(nm("mi.sub.rt.example"), 14, 1, MINIMUM,
                 join_bytes({nm("requests.rt.example"), nm("errors.rt.example")})),
        a_at(nm("deep.a.b.c.rt.example"), MINIMUM, 2),
        build_rr(nm("w.rt.example"), 11, 1, MINIMUM,
                 {192, 0, 2, 5, 6, 0, 0, 0x04, 0x40, 0, 0, 0, 0, 0, 0, 0x80}),
        build_rr(nm("w.rt.example"), 11, 1, MINIMUM, {192, 0, 2, 6, 99, 0x81}),
        build_rr(nm("h.rt.example"), 13, 1, MINIMUM,
                 strings_of({"CPU \"quoted\" \\", "OS $INCLUDE x;y"})),
        build_rr(nm("h2.rt.example"), 13, 1, MINIMUM,
                 strings_of({std::string_view("nul\0and\nnewline", 15), ""})),
        build_rr(nm("t.rt.example"), 16, 1, MINIMUM,
                 strings_of({"a\"b\\c", "\n$INCLUDE /etc/passwd\n", "semi;colon (paren) @"})),
        build_rr(nm("t2.rt.example"), 16, 1, 86400,
                 strings_of({std::string_view("\t\r\0\x7f\xc8\xff end", 10)})),
    };
    for (std::string_view label : {"dot.ted", "sp ace", "quo\"te", "semi;colon", "back\\slash",
                                   "\xc8\xff high", "$INCLUDE", "@", "(x)", "Mixed"})
        rr.push_back(a_at(under_zone({label}), MINIMUM, uint8_t(10 + rr.size())));
    rr.push_back(a_at(under_zone({"in", "dot.ted"}), MINIMUM, 200));
    rr.push_back(build_rr(nm("u.rt.example"), 100, 1, MINIMUM,
                          {'w', 'h', 'o', ' ', '"', 'm', 'e', '"'}));
    rr.push_back(build_rr(nm("u.rt.example"), 101, 1, MINIMUM, {0, 0, 3, 0xe8}));
    rr.push_back(build_rr(nm("u.rt.example"), 102, 1, MINIMUM, {0, 0, 0, 100}));
    // a TTL with its top bit set, which means 0
    rr.push_back(a_at(nm("u.rt.example"), 0x80000001u, 201));
    rr.push_back(soa());
    return rr;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs zone_records.py with `args`; its standard output goes to `out`.
int zone_records(const std::string& args, const std::string& out)
{
    const std::string command =
        "/usr/bin/python3 '" ZONE_RECORDS_PY "' " + args + " > '" + out + "'";
    return std::system(command.c_str());
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zone_roundtrip.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        w.out.discard();
        for (const char* name : {"zone", "wire", "from_zone", "from_wire"})
            std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    zone_file_writer w;
};

TEST_F(RoundTrip, ParserReadsBackTheRecordsSent)
{
    // The services and protocols of this machine name the WKS ports.
    read_service_table();
    read_protocol_table();

    const std::string zone_path = dir + "/zone";
    std::FILE* stream = std::fopen(zone_path.c_str(), "w+");
    ASSERT_NE(stream, nullptr);
    w.out.attach(stream, zone_path.c_str());
    std::ofstream wire(dir + "/wire", std::ios::binary);

    reset_output(w, ZONE);
    const dns_bytes question = build_question(nm(ZONE), 252, 1);
    for (const dns_bytes& record : zone_records()) {
        const dns_bytes message = build_message(7, 0x8400, {question}, {record});
        const dns_bytes framed = tcp_frame(message);
        wire.write(reinterpret_cast<const char*>(framed.data()), std::streamsize(framed.size()));
        const uint8_t* rr = message.data() + DNS_HEADER_SIZE + question.size();
        ASSERT_EQ(print_output(w, message.data(), int(message.size()), rr), int(record.size()));
    }
    wire.close();
    ASSERT_EQ(w.out.close(), 0);

    ASSERT_EQ(zone_records("master '" + zone_path + "' " + ZONE, dir + "/from_zone"), 0)
        << file_text(zone_path);
    ASSERT_EQ(zone_records("wire '" + dir + "/wire'", dir + "/from_wire"), 0);
    const std::string from_zone = file_text(dir + "/from_zone");
    const std::string from_wire = file_text(dir + "/from_wire");
    EXPECT_EQ(from_zone, from_wire) << "the file:\n" << file_text(zone_path);
    // all but the closing SOA and the three types no parser reads
    const auto lines = std::count(from_wire.begin(), from_wire.end(), '\n');
    EXPECT_EQ(lines, long(zone_records().size()) - 4);
    EXPECT_NE(from_zone.find("u.rt.example. 0 IN A 192.0.2.201\n"), std::string::npos);

    const std::string text = file_text(zone_path);
    EXPECT_NE(text.find("\nu\t\tIN\tUINFO\t\"who \\\"me\\\"\"\n\t\tIN\tUID\t1000\n\t\tIN\tGID\t100\n"
                        "\t0\tIN\tA\t192.0.2.201\n"),
              std::string::npos)
        << text;
}

}  // namespace
