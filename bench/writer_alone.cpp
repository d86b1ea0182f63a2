// writer_alone: the zone writer's own cost on a real transfer.
//
//   writer_alone -z ZONE -p PORT -f OUTFILE ADDRESS
//
// Pulls the zone as null_client does and keeps the whole answer in memory;
// then, timed on its own, hands every record to print_output, as zonepull
// does, writing OUTFILE the way zonepull writes its temporary file: the same
// stream buffer, and the data flushed and synced to the disk before the file
// is closed, since zonepull installs no file that is not on the disk. Prints
// "N records writer_cpu=SECONDS sync_cpu=SECONDS" (user + system time of the
// writing alone, the sync included; then the sync's share) and exits 0, or
// names what went wrong and exits 1. Messages of one record each.
#include "platform/os.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_client.hpp"
#include "run/run_state.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

constexpr int TYPE_SOA = 6;
constexpr int TYPE_AXFR = 252;
constexpr size_t HEADER_SIZE = 12;
// As zonepull's zone file stream.
constexpr size_t STREAM_BUFFER_SIZE = 64 * 1024;
char stream_buffer[STREAM_BUFFER_SIZE];

int fail(const char* what)
{
    fprintf(stderr, "writer_alone: %s\n", what);
    return 1;
}

// The stream received so far and the frames taken from it.
struct stream {
    int sock;
    std::vector<uint8_t> bytes;
    size_t next = 0;  // start of the next frame
};

// The next frame's message (offset into bytes) and length; false at the end.
bool next_frame(stream& s, size_t& at, size_t& len)
{
    for (;;) {
        const size_t have = s.bytes.size() - s.next;
        if (have >= 2) {
            len = getshort(s.bytes.data() + s.next);
            if (have >= 2 + len) {
                at = s.next + 2;
                s.next += 2 + len;
                return true;
            }
        }
        uint8_t block[65536];
        const int n = os.recv(s.sock, block, int(sizeof block), 0);
        if (n <= 0)
            return false;
        s.bytes.insert(s.bytes.end(), block, block + n);
    }
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A transfer message and where its one record starts.
struct record_at {
    size_t message;
    size_t length;
    size_t record;
};

int pull_and_write(int sock, const char* zone, const char* outfile)
{
    stream s{sock, {}};
    size_t at = 0, len = 0;
    if (!send_query(sock, zone, TYPE_SOA) || !next_frame(s, at, len))
        return fail("no SOA answer");
    if (!send_query(sock, zone, TYPE_AXFR))
        return fail("cannot send the AXFR query");
    std::vector<record_at> records;
    int soas = 0;
    while (soas < 2) {
        if (!next_frame(s, at, len))
            return fail("transfer ended early");
        const uint8_t* msg = s.bytes.data() + at;
        const uint8_t* end = msg + len;
        if (len < HEADER_SIZE || getshort(msg + 6) != 1)
            return fail("not one record a message");
        const uint8_t* pos = msg + HEADER_SIZE;
        if (getshort(msg + 4) != 0) {
            const int name = os.dn_skipname(pos, end);
            if (name < 0 || end - (pos + name) < 4)
                return fail("bad question");
            pos += name + 4;
        }
        const int owner = os.dn_skipname(pos, end);
        if (owner < 0 || end - (pos + owner) < 10)
            return fail("bad record");
        if (getshort(pos + owner) == TYPE_SOA)
            ++soas;
        records.push_back({at, len, size_t(pos - msg)});
    }

    FILE* db_stream = fopen(outfile, "w+");
    if (db_stream == nullptr)
        return fail("cannot open the output file");
    setvbuf(db_stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    static zone_file_writer writer;
    writer.out.attach(db_stream, outfile);
    writer.out.gather(true);
    const double started = cpu_seconds();
    reset_output(writer, zone);
    for (const record_at& r : records) {
        const uint8_t* msg = s.bytes.data() + r.message;
        if (print_output(writer, msg, int(r.length), msg + r.record) != int(r.length - r.record))
            return fail("print_output refused a record");
    }
    if (!writer.out.flush())
        return fail("cannot write the output file");
    const double before_sync = cpu_seconds();
    if (fsync(fileno(db_stream)) != 0)
        return fail("cannot sync the output file");
    const double synced = cpu_seconds();
    if (writer.out.close() != 0)
        return fail("cannot write the output file");
    const double spent = cpu_seconds() - started;
    printf("%zu records writer_cpu=%.6f sync_cpu=%.6f\n", records.size(), spent,
           synced - before_sync);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    client_args args;
    if (!read_client_args(argc, argv, true, args)) {
        fprintf(stderr, "usage: writer_alone -z ZONE -p PORT -f OUTFILE ADDRESS\n");
        return 2;
    }
    const os_address addr = os_ipv4_address(os.inet_addr(args.address));
    const int sock = os.socket(OS_AF_INET, OS_SOCK_STREAM, 0);
    if (sock < 0)
        return fail("no socket");
    int status = 1;
    if (os.connect(sock, &addr, os_htons(uint16_t(args.port)), 0) < 0)
        fail("cannot connect");
    else
        status = pull_and_write(sock, args.zone, args.outfile);
    os.soclose(sock);
    return status;
}
