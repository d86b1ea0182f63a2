// RDATA whose inner fields or lengths run past its end is refused by the
// modern writer before the library's text dump reads it, for every type
// whose dump reads such fields; well-formed RDATA of the same types is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "zonefile/modern_writer.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// Each table row is turned into a transfer message of two answers, the zone's SOA record and then
// the record under test, and the writer is called once for each in that order. The file position
// between the two calls is the baseline, and a row passes when both the second call's result and
// the file's growth agree with it. One writer serves all rows, with a reset and a fresh temporary
// file for each.
struct shape_case {
    const char* label;
    uint16_t type;
    dns_bytes rdata;
    // True expects the record's full size back and new text in the file; false expects -1 and no
    // growth.
    bool fits;
};

// Filler for keys and digests. It must stay above the table, whose rows copy it while
// namespace-scope objects are initialised in order of definition.
const dns_bytes key32(32, 0xab);

// Most refused rows break one length: the CAA tag claims 5 bytes where 2 follow, the NSEC3 hash 20
// where 2 follow. ZONEMD also depends on its scheme: with hash 1, a 20-byte digest is refused
// under scheme 1 but accepted under 241, where 11 bytes are still too few.
const shape_case cases[] = {
    {"dnskey of 2 bytes", 48, {1, 1}, false},
    {"dnskey", 48, join_bytes({{1, 1, 3, 13}, key32}), true},
    {"cdnskey of 3 bytes", 60, {1, 1, 3}, false},
    {"key of 2 bytes", 25, {1, 1}, false},
    {"ds of 2 bytes", 43, {0x30, 0x39}, false},
    {"ds", 43, join_bytes({{0x30, 0x39, 13, 2}, key32}), true},
    {"cds of 3 bytes", 59, {0x30, 0x39, 13}, false},
    {"sshfp of 1 byte", 44, {1}, false},
    {"tlsa of 2 bytes", 52, {3, 1}, false},
    {"tlsa", 52, join_bytes({{3, 1, 1}, key32}), true},
    {"smimea of 2 bytes", 53, {3, 1}, false},
    {"cert of 4 bytes", 37, {0, 1, 0, 2}, false},
    {"zonemd of 5 bytes", 63, {0, 0, 0, 1, 1}, false},
    {"zonemd", 63, join_bytes({{0, 0, 0, 1, 1, 1}, dns_bytes(48, 0x11)}), true},
    {"zonemd sha-384 of 20 bytes", 63, join_bytes({{0, 0, 0, 1, 1, 1}, dns_bytes(20, 0x11)}),
     false},
    {"zonemd private scheme, hash 1 of 20 bytes", 63,
     join_bytes({{0, 0, 0, 1, 241, 1}, dns_bytes(20, 0x11)}), true},
    {"zonemd private scheme of 11 bytes", 63,
     join_bytes({{0, 0, 0, 1, 241, 1}, dns_bytes(11, 0x11)}), false},
    {"uri of 3 bytes", 256, {0, 1, 0}, false},
    {"loc of 15 bytes", 29, dns_bytes(15, 0), false},
    {"caa tag past the end", 257, {0, 5, 'i', 's'}, false},
    {"caa", 257, {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}, true},
    {"nsec3param salt past the end", 51, {1, 0, 0, 0, 4, 0xaa}, false},
    {"nsec3param without salt", 51, {1, 0, 0, 0, 0}, true},
    {"nsec3 salt past the end", 50, {1, 1, 0, 12, 4, 0xaa}, false},
    {"nsec3 hash past the end", 50, {1, 1, 0, 12, 0, 20, 0xaa, 0xbb}, false},
    {"nsec3 bitmap of length 0", 50, join_bytes({{1, 1, 0, 12, 0, 20}, dns_bytes(20, 0x5a), {0, 0}}),
     false},
    {"nsec3 bitmap past the end", 50,
     join_bytes({{1, 1, 0, 12, 0, 20}, dns_bytes(20, 0x5a), {0, 7, 0x22}}), false},
    {"nsec3", 50, join_bytes({{1, 1, 0, 12, 0, 20}, dns_bytes(20, 0x5a), {0, 1, 0x40}}), true},
    {"nsec bitmap past the end", 47, {0, 0, 7, 0x22}, false},
    {"nsec", 47, {1, 'a', 0, 0, 1, 0x40}, true},
    {"svcb priority only", 64, {0}, false},
    {"svcb parameter past the end", 64, {0, 1, 0, 0, 1, 0, 5, 2, 'h'}, false},
    {"https", 65, {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'}, true},
    {"ipseckey gateway past the end", 45, {10, 1, 2, 192, 0}, false},
    {"ipseckey", 45, {10, 1, 2, 192, 0, 2, 1, 0xab}, true},
    {"apl data past the end", 42, {0, 1, 24, 3, 192}, false},
};

// The writer: each case's record behind the zone's SOA record; refused
// records add nothing to the file.
TEST(RdataShape, ModernWriterRefusesWhatDoesNotFit)
{
    debug_level = 0;
    zone_file_writer w;
    for (const shape_case& c : cases) {
        std::FILE* db_stream = std::tmpfile();
        ASSERT_NE(db_stream, nullptr);
        w.out.attach(db_stream, "zone.tmp");
        reset_output(w, "ex.test");
        const dns_bytes question = build_question(build_name("ex.test"), 252, 1);
        const dns_bytes soa = build_rr(build_name("ex.test"), 6, 1, 300,
                                       build_soa_rdata(build_name("ns.ex.test"),
                                                       build_name("admin.ex.test"), 7, 900, 600,
                                                       999, 300));
        const dns_bytes record = build_rr(build_name("r.ex.test"), c.type, 1, 60, c.rdata);
        // The tested record comes last, so a length that overruns its RDATA overruns the message
        // too.
        const dns_bytes message = build_message(1, 0x8400, {question}, {soa, record});
        const uint8_t* first = message.data() + DNS_HEADER_SIZE + question.size();
        // The result is the number of bytes consumed. Without a written SOA the baseline below
        // would mean nothing, so a failure here ends the test.
        ASSERT_EQ(print_output_modern(w, message.data(), int(message.size()), first), int(soa.size()));
        std::fflush(db_stream);
        // The SOA text is already in the file, so growth is measured from here rather than from
        // zero.
        const long after_soa = std::ftell(db_stream);
        const int result =
            print_output_modern(w, message.data(), int(message.size()), first + soa.size());
        std::fflush(db_stream);
        EXPECT_EQ(result, c.fits ? int(record.size()) : -1) << c.label;
        // Catches a refused record that left partial text behind, which the -1 alone would not
        // show.
        EXPECT_EQ(std::ftell(db_stream) > after_soa, c.fits) << c.label;
        // The writer outlives the row, so its stream is closed before the next one is attached.
        w.out.close();
    }
}

}  // namespace
