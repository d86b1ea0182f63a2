// Benchmark: print_output over a transfer of many records (1,000,000 by
// default, or the first argument), written to a temporary file. Prints the
// time taken, records per second and bytes written; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../support/dns_builder.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

// One message of the transfer, as getzone hands it over.
struct framed_record {
    size_t offset;  // of the message in the arena
    size_t length;
    size_t rr;      // of the record within the message
};

// Owners differ from record to record; every fourth owner has two records.
dns_bytes nth_record(size_t n)
{
    const std::string owner = "host" + std::to_string(n / 2) + ".bench.example";
    switch (n % 4) {
    case 0:
        return build_rr(build_name(owner), 1, 1, 3600, {10, uint8_t(n >> 16), uint8_t(n >> 8),
                                                         uint8_t(n)});
    case 1:
        return build_rr(build_name(owner), 16, 1, 3600,
                        join_bytes({build_string("v=spf1 a mx -all"), build_string("x\"y")}));
    case 2:
        return build_rr(build_name(owner), 15, 1, 300,
                        join_bytes({{0, 10}, build_name_pointer("mail", 12)}));
    default:
        return build_rr(build_name(owner), 5, 1, 3600, build_name_pointer("www", 12));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const dns_bytes question = build_question(build_name("bench.example"), 252, 1);

    dns_bytes arena;
    std::vector<framed_record> records;
    records.reserve(count + 1);
    const dns_bytes soa =
        build_rr(build_name("bench.example"), 6, 1, 3600,
                 build_soa_rdata(build_name("ns.bench.example"), build_name("admin.bench.example"),
                                 1, 900, 600, 86400, 3600));
    for (size_t n = 0; n <= count; ++n) {
        const dns_bytes message =
            build_message(1, 0x8400, {question}, {n == 0 ? soa : nth_record(n - 1)});
        records.push_back({arena.size(), message.size(), DNS_HEADER_SIZE + question.size()});
        put_bytes(arena, message);
    }

    char path[] = "/tmp/zone_writer_bench.XXXXXX";
    const int fd = mkstemp(path);
    std::FILE* db_stream = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (db_stream == nullptr) {
        std::perror(path);
        return 1;
    }
    zone_file_writer w;
    w.out.attach(db_stream, path);
    reset_output(w, "bench.example");

    const auto start = std::chrono::steady_clock::now();
    size_t failures = 0;
    for (const framed_record& r : records) {
        const uint8_t* msg = arena.data() + r.offset;
        if (print_output(w, msg, int(r.length), msg + r.rr) != int(r.length - r.rr))
            ++failures;
    }
    w.out.flush();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long bytes = std::ftell(db_stream);
    w.out.close();
    std::remove(path);

    std::printf("zone_writer_bench: %zu records in %.3f s: %.0f records/s, %ld bytes written, "
                "%zu failed\n",
                records.size(), seconds, double(records.size()) / seconds, bytes, failures);
    return failures == 0 ? 0 : 1;
}
