// library_types: the modern writer's CPU per record on the types whose text
// libknot makes (and libknot's zone parser reads back before it is written).
//
//   library_types [RECORDS]
//
// Hands RECORDS records (default 1,000,000), NSEC, DS, SRV and DNSKEY in
// turn, all in one message, to print_output_modern, writing to /dev/null,
// and prints "N records cpu_us_per_record=X" (user + system time of the
// writing alone). The types A, AAAA, NS, CNAME, PTR, MX, SOA, TXT, HINFO and
// RRSIG, formatted by the writer itself, do not take this path.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "../tests/support/dns_builder.hpp"
#include "run/run_state.hpp"
#include "zonefile/modern_writer.hpp"
#include "zonefile/zone_writer.hpp"

int main(int argc, char** argv)
{
    std::FILE* db_stream = std::fopen("/dev/null", "w");
    if (db_stream == nullptr) {
        std::fprintf(stderr, "library_types: cannot open /dev/null\n");
        return 1;
    }
    static zone_file_writer writer;
    writer.out.attach(db_stream, "/dev/null");
    reset_output(writer, "ex.test");
    const dns_bytes question = build_question(build_name("ex.test"), 252, 1);
    const dns_bytes owner = build_name_pointer("a", 12);
    const std::vector<dns_bytes> records = {
        build_rr(owner, 47, 1, 60, join_bytes({build_name("b.ex.test"), {0, 6, 0x40, 0, 0, 0, 0, 3}})),
        build_rr(owner, 43, 1, 60, join_bytes({{0x30, 0x39, 13, 2}, dns_bytes(32, 0xab)})),
        build_rr(owner, 33, 1, 60, join_bytes({{0, 1, 0, 2, 0, 3}, build_name("t.ex.test")})),
        build_rr(owner, 48, 1, 60, join_bytes({{1, 1, 3, 13}, dns_bytes(64, 0xcd)})),
    };
    const dns_bytes message = build_message(1, 0x8400, {question}, records);
    const long wanted = argc > 1 ? std::atol(argv[1]) : 1000000;
    const clock_t start = std::clock();
    long written = 0;
    while (written < wanted) {
        const uint8_t* rr = message.data() + DNS_HEADER_SIZE + question.size();
        for (const dns_bytes& record : records) {
            if (print_output_modern(writer, message.data(), int(message.size()), rr) <= 0) {
                std::fprintf(stderr, "library_types: a record was not written\n");
                return 1;
            }
            rr += record.size();
            ++written;
        }
    }
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("%ld records cpu_us_per_record=%.3f\n", written, seconds * 1e6 / double(written));
    return 0;
}
