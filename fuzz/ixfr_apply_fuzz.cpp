// Fuzz target: the IXFR reader and the applier of its difference.
//
// The input: one byte choosing the zone file held (bits 0-1: the good file
// at serial 10, one at serial 9, one that breaks on its fourth line, one of
// another zone), then the answer's records back to back as one message
// (names compressed against anything before them); the zone is example.
// and the serial held 10. The records go to ixfr_take_record until it
// stops; a complete difference is applied to the file held, written
// through the modern writer to a temporary file.
// Checked besides the sanitizers: each record taken moves the cursor
// forward (or fails it); a difference applied gives a file that reads again
// as the zone's at the new serial, with exactly the records the applier
// counts, each once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
extern "C" {
#include <libzscanner/scanner.h>
}

#include "fuzz_support.hpp"
#include "xfr/ixfr_difference.hpp"
#include "zonefile/record_writer.hpp"

namespace {

constexpr uint32_t HELD_SERIAL = 10;

const char* const HELD_FILES[4] = {
    ("$ORIGIN example.\n"
     "@ 300 IN SOA ns admin 10 900 600 86400 300\n"
     "@ 300 IN NS ns\n"
     "ns 300 IN A 192.0.2.1\n"
     "www 300 IN A 192.0.2.80\n"
     "www 300 IN AAAA 2001:db8::80\n"
     "@ 300 IN MX 10 mail\n"
     "mail 60 IN A 192.0.2.25\n"
     "txt 300 IN TXT \"one\" \"two\"\n"),
    ("$ORIGIN example.\n"
     "@ 300 IN SOA ns admin 9 900 600 86400 300\n"
     "ns 300 IN A 192.0.2.1\n"),
    ("$ORIGIN example.\n"
     "@ 300 IN SOA ns admin 10 900 600 86400 300\n"
     "ns 300 IN A 192.0.2.1\n"
     "www 300 IN A 192.0.2.800\n"),
    ("$ORIGIN other.\n"
     "@ 300 IN SOA ns admin 10 900 600 86400 300\n"),
};

char work_dir[] = "/tmp/zp_fuzz_ixfr_XXXXXX";
std::string held_paths[4];
std::string new_path;

// The records of the file at `path` as libzscanner reads them: each once
// (as owner in lower case, type, class, data), and how many in all.
bool read_back(const std::string& path, std::set<std::string>& records, size_t& count)
{
    zs_scanner_t s;
    if (zs_init(&s, "example.", 1, 3600) != 0)
        return false;
    bool good = zs_set_input_file(&s, path.c_str()) == 0;
    count = 0;
    while (good && zs_parse_record(&s) == 0 && s.state == ZS_STATE_DATA) {
        std::string key(reinterpret_cast<const char*>(s.r_owner), s.r_owner_length);
        for (char& c : key)
            c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        key.append(reinterpret_cast<const char*>(&s.r_type), 2);
        key.append(reinterpret_cast<const char*>(&s.r_class), 2);
        key.append(reinterpret_cast<const char*>(s.r_data), s.r_data_length);
        records.insert(key);
        ++count;
    }
    good = good && s.state == ZS_STATE_EOF;
    zs_deinit(&s);
    return good;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    if (mkdtemp(work_dir) == nullptr)
        std::abort();
    for (int i = 0; i < 4; ++i) {
        held_paths[i] = std::string(work_dir) + "/held" + std::to_string(i);
        FILE* f = std::fopen(held_paths[i].c_str(), "w");
        if (f == nullptr)
            std::abort();
        std::fputs(HELD_FILES[i], f);
        std::fclose(f);
    }
    new_path = std::string(work_dir) + "/new";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    heap_copy msg = copy_to_heap(data, size);
    const std::string& held = held_paths[data[0] & 3];
    ixfr_difference d;
    ixfr_begin(d, "example", HELD_SERIAL);
    wire_cursor c = wire_at(msg.bytes.get(), msg.bytes.get() + size, msg.bytes.get() + 1);
    ixfr_step step = ixfr_step::more;
    while (step == ixfr_step::more && wire_left(c) > 0) {
        const uint8_t* before = c.pos;
        step = ixfr_take_record(d, c);
        fuzz_check(step == ixfr_step::failed || c.failed || c.pos > before,
                   "a record taken moves the cursor on");
        if (c.failed && step == ixfr_step::more)
            fuzz_check(false, "a cursor that failed is not taken as a record");
    }
    if (step != ixfr_step::complete)
        return 0;
    FILE* stream = std::fopen(new_path.c_str(), "w+");
    if (stream == nullptr)
        std::abort();
    zone_file_writer w;
    w.out.attach(stream, new_path.c_str());
    reset_output(w, "example");
    ixfr_apply_limits limits;
    const ixfr_applied applied = ixfr_apply(d, held.c_str(), "example", w, limits);
    const bool flushed = w.out.flush();
    w.out.close();
    if (applied == ixfr_applied::written && flushed) {
        const ixfr_held again = read_held_soa(new_path.c_str(), "example", d.new_serial);
        fuzz_check(again.usable, "the new file starts with the new SOA");
        std::set<std::string> records;
        size_t count = 0;
        fuzz_check(read_back(new_path, records, count), "the new file reads again");
        fuzz_check(count == limits.records, "the file holds the records counted");
        fuzz_check(records.size() == count, "no record is written twice");
    }
    unlink(new_path.c_str());
    return 0;
}
