// null_client: pulls a zone and throws it away, the floor under every client.
//
//   null_client -z ZONE -p PORT ADDRESS
//
// Does what a transfer client must and nothing more: one TCP connection,
// the SOA query and its answer, the AXFR query, then the framed answer read
// in large blocks; each record is stepped over (owner, type, RDATA length)
// until the second SOA record. Prints the number of records received and
// exits 0, or names what went wrong and exits 1. Any number of records per
// message is taken. It goes through the programs' service table, as they do,
// except for the socket option and the wait below, which the table does not
// carry.
//
// A reader that wakes for every small message makes a primary that writes
// one message at a time wake it every time too, which slows both: against
// YADIFA a plain block reader takes about three times as long as one that
// lets a few KiB gather first. So the socket's receive low-water mark is
// raised, and the reader waits for readiness (at most a millisecond, so the
// last short piece is not held back) before it takes what has arrived.
#include "platform/os.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_client.hpp"

namespace {

constexpr int TYPE_SOA = 6;
constexpr int TYPE_AXFR = 252;
constexpr size_t HEADER_SIZE = 12;
// Room for the largest frame twice over, so one refill always completes it.
constexpr size_t READ_BUFFER_SIZE = 2 * (65535 + 2);
// Bytes to let gather before a waiting reader wakes, and the longest wait.
constexpr int GATHER_BYTES = 4096;
constexpr int GATHER_WAIT_MS = 1;

// The receive side: a block buffer and the part of it not yet handed out.
struct frame_reader {
    int sock;
    uint8_t data[READ_BUFFER_SIZE];
    size_t start = 0;
    size_t end = 0;
};

// The next framed message in `r`; null when the stream ends or fails first.
const uint8_t* next_frame(frame_reader& r, size_t& len)
{
    while (true) {
        const size_t have = r.end - r.start;
        if (have >= 2) {
            len = size_t(getshort(r.data + r.start));
            if (have >= 2 + len) {
                const uint8_t* msg = r.data + r.start + 2;
                r.start += 2 + len;
                return msg;
            }
        }
        if (r.start > 0) {
            memmove(r.data, r.data + r.start, have);
            r.start = 0;
            r.end = have;
        }
        const int n = os.recv(r.sock, r.data + r.end, int(sizeof r.data - r.end), MSG_DONTWAIT);
        if (n > 0) {
            r.end += size_t(n);
            continue;
        }
        if (n == 0)
            return nullptr;
        const int error = os.sock_errno();
        if (error == SOCK_EINTR)
            continue;
        if (error != SOCK_EWOULDBLOCK)
            return nullptr;
        // Readable once GATHER_BYTES have arrived, or after the wait anyway.
        pollfd ready{r.sock, POLLIN, 0};
        poll(&ready, 1, GATHER_WAIT_MS);
    }
}

// Steps over the questions and records of one message, counting records and
// SOA records; false when the message is malformed.
bool walk_message(const uint8_t* msg, size_t len, unsigned long& records, int& soas)
{
    if (len < HEADER_SIZE)
        return false;
    const uint8_t* end = msg + len;
    const uint8_t* pos = msg + HEADER_SIZE;
    for (unsigned q = getshort(msg + 4); q > 0; --q) {
        const int name = os.dn_skipname(pos, end);
        if (name < 0 || end - (pos + name) < 4)
            return false;
        pos += name + 4;
    }
    for (unsigned a = getshort(msg + 6); a > 0; --a) {
        const int name = os.dn_skipname(pos, end);
        if (name < 0 || end - (pos + name) < 10)
            return false;
        pos += name;
        const unsigned type = getshort(pos);
        const size_t rdlength = getshort(pos + 8);
        pos += 10;
        if (size_t(end - pos) < rdlength)
            return false;
        pos += rdlength;
        ++records;
        if (type == TYPE_SOA)
            ++soas;
    }
    return true;
}

int fail(const char* what)
{
    fprintf(stderr, "null_client: %s\n", what);
    return 1;
}

int pull(int sock, const char* zone)
{
    static frame_reader reader;
    reader.sock = sock;
    size_t len = 0;
    if (!send_query(sock, zone, TYPE_SOA))
        return fail("cannot send the SOA query");
    const uint8_t* msg = next_frame(reader, len);
    if (!msg || len < HEADER_SIZE || (msg[3] & 0x0f) != 0 || getshort(msg + 6) == 0)
        return fail("no SOA answer");
    if (!send_query(sock, zone, TYPE_AXFR))
        return fail("cannot send the AXFR query");
    unsigned long records = 0;
    int soas = 0;
    while (soas < 2) {
        msg = next_frame(reader, len);
        if (!msg)
            return fail("transfer ended early");
        if ((msg[3] & 0x0f) != 0 || !walk_message(msg, len, records, soas))
            return fail("bad transfer message");
        if (records > 0 && soas == 0)
            return fail("transfer does not start with the SOA");
    }
    printf("%lu records\n", records);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    client_args args;
    if (!read_client_args(argc, argv, false, args)) {
        fprintf(stderr, "usage: null_client -z ZONE -p PORT ADDRESS\n");
        return 2;
    }
    const os_address addr = os_ipv4_address(os.inet_addr(args.address));
    const int sock = os.socket(OS_AF_INET, OS_SOCK_STREAM, 0);
    if (sock < 0)
        return fail("no socket");
    int status = 1;
    const int gather = GATHER_BYTES;
    setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &gather, sizeof gather);
    if (os.connect(sock, &addr, os_htons(uint16_t(args.port)), 0) < 0)
        fail("cannot connect");
    else
        status = pull(sock, args.zone);
    os.soclose(sock);
    return status;
}
