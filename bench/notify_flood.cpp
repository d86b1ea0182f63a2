// notify_flood: a flood of NOTIFYs at zonepulld's listener, and a primary's
// own NOTIFYs through it.
//
//   notify_flood --port PORT --zone ZONE --seconds S
//                [--sources N --rate R | --tcp-stream zero|notify] [--primary-every-ms MS]
//
// For S seconds it sends R NOTIFYs a second for ZONE (serial 9) over UDP to
// 127.0.0.1 PORT from N source addresses taken in turn (127.1.0.1 and up; a
// source holds one socket for all its datagrams while N is at most 4096,
// else each datagram gets a socket of its own, bound to its address), or,
// with --tcp-stream, writes messages over one TCP connection from
// 127.1.0.1 as fast as the socket takes them and reads nothing: of length
// 0 (zero), or that NOTIFY (notify); a connection closed by zonepulld is
// made again at once. Meanwhile "the
// primary", 127.0.0.1, sends a NOTIFY of the next serial (2, 3, ...) every
// MS milliseconds (default 500) and waits a second for its answer. It
// prints the datagrams or bytes of the flood and, on a line "primary: SENT
// sent, ANSWERED answered NOERROR", what became of the primary's NOTIFYs.
//
// This is a test peer, not part of the programs: it talks to the sockets
// directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct options {
    uint16_t port = 0;
    std::string zone;
    double seconds = 10;
    uint32_t sources = 1;
    double rate = 10000;
    std::string tcp_stream;  // empty: the UDP flood
    int primary_every_ms = 500;
};

// A NOTIFY for `zone` with its SOA of `serial` in the answer section.
std::vector<uint8_t> notify(const std::string& zone, uint16_t id, uint32_t serial)
{
    std::vector<uint8_t> m = {uint8_t(id >> 8), uint8_t(id), 0x24, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    size_t start = 0;
    while (start < zone.size()) {
        const size_t dot = std::min(zone.find('.', start), zone.size());
        m.push_back(uint8_t(dot - start));
        m.insert(m.end(), zone.begin() + long(start), zone.begin() + long(dot));
        start = dot + 1;
    }
    const uint8_t tail[] = {0, 0, 6, 0, 1, 0xc0, 12, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, 22, 0, 0};
    m.insert(m.end(), std::begin(tail), std::end(tail));
    for (uint32_t v : {serial, 3600u, 600u, 86400u, 60u})
        for (int shift = 24; shift >= 0; shift -= 8)
            m.push_back(uint8_t(v >> shift));
    return m;
}

sockaddr_in loopback(uint32_t host_order_address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_order_address);
    return a;
}

// The i-th source: 127.1.0.1 and up, never 127.0.0.1.
uint32_t source_address(uint32_t i) { return (127u << 24) + (1u << 16) + 1 + i; }

int bound_socket(uint32_t address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in from = loopback(address, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint64_t flood_udp(const options& o, const std::atomic<bool>& stop)
{
    const std::vector<uint8_t> m = notify(o.zone, 0x4242, 9);
    const sockaddr_in to = loopback(0x7f000001, o.port);
    const bool kept = o.sources <= 4096;
    std::vector<int> sockets;
    if (kept)
        for (uint32_t i = 0; i < o.sources; ++i)
            sockets.push_back(bound_socket(source_address(i)));
    const auto start = steady::now();
    uint64_t sent = 0;
    while (!stop) {
        const uint32_t i = uint32_t(sent % o.sources);
        const int fd = kept ? sockets[i] : bound_socket(source_address(i));
        if (fd >= 0 && ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            ++sent;
        if (!kept && fd >= 0)
            ::close(fd);
        if (sent % 100 == 0) {
            const auto due = start + std::chrono::duration<double>(double(sent) / o.rate);
            std::this_thread::sleep_until(due);
        }
    }
    for (const int fd : sockets)
        ::close(fd);
    return sent;
}

int connected_stream(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in from = loopback(source_address(0), 0);
    const sockaddr_in to = loopback(0x7f000001, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    timeval wait{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return fd;
}

// 64 KiB or so of messages, each framed with its length.
std::vector<uint8_t> stream_bytes(const options& o)
{
    std::vector<uint8_t> one{0, 0};
    if (o.tcp_stream == "notify") {
        const std::vector<uint8_t> m = notify(o.zone, 0x4242, 9);
        one = {uint8_t(m.size() >> 8), uint8_t(m.size())};
        one.insert(one.end(), m.begin(), m.end());
    }
    std::vector<uint8_t> bytes;
    while (bytes.size() < 65536)
        bytes.insert(bytes.end(), one.begin(), one.end());
    return bytes;
}

// Bytes written, and connections made in `connections`.
uint64_t flood_tcp(const options& o, const std::atomic<bool>& stop, uint64_t* connections)
{
    const std::vector<uint8_t> bytes = stream_bytes(o);
    uint64_t written = 0;
    int fd = -1;
    size_t at = 0;
    while (!stop) {
        if (fd < 0) {
            fd = connected_stream(o.port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++*connections;
            at = 0;
        }
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            written += uint64_t(n);
            at = (at + size_t(n)) % bytes.size();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return written;
}

// The primary's NOTIFYs: the number answered NOERROR with their own ID.
void primary(const options& o, const std::atomic<bool>& stop, uint32_t* sent, uint32_t* answered)
{
    const int fd = bound_socket(0x7f000001);
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_in to = loopback(0x7f000001, o.port);
    for (uint32_t serial = 2; !stop; ++serial) {
        const auto next = steady::now() + std::chrono::milliseconds(o.primary_every_ms);
        const uint16_t id = uint16_t(serial * 7919);
        const std::vector<uint8_t> m = notify(o.zone, id, serial);
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++*sent;
        const auto deadline = steady::now() + std::chrono::seconds(1);
        uint8_t answer[4096];
        while (steady::now() < deadline) {
            const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
            if (n < 0)
                break;
            if (n >= 12 && answer[0] == uint8_t(id >> 8) && answer[1] == uint8_t(id) && (answer[3] & 0x0f) == 0) {
                ++*answered;
                break;
            }
        }
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

bool parse(int argc, char** argv, options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return false;
        ++i;
        if (arg == "--port")
            o->port = uint16_t(std::atoi(value));
        else if (arg == "--zone")
            o->zone = value;
        else if (arg == "--seconds")
            o->seconds = std::atof(value);
        else if (arg == "--sources")
            o->sources = uint32_t(std::max(1, std::atoi(value)));
        else if (arg == "--rate")
            o->rate = std::atof(value);
        else if (arg == "--tcp-stream")
            o->tcp_stream = value;
        else if (arg == "--primary-every-ms")
            o->primary_every_ms = std::max(1, std::atoi(value));
        else
            return false;
    }
    return o->port != 0 && !o->zone.empty() && o->rate > 0 &&
           (o->tcp_stream.empty() || o->tcp_stream == "zero" || o->tcp_stream == "notify");
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        std::fputs("usage: notify_flood --port PORT --zone ZONE --seconds S [--sources N --rate R | --tcp-stream zero|notify] "
                   "[--primary-every-ms MS]\n",
                   stderr);
        return 2;
    }
    std::atomic<bool> stop{false};
    uint32_t sent = 0, answered = 0;
    uint64_t flooded = 0, connections = 0;
    std::thread flood([&] { flooded = o.tcp_stream.empty() ? flood_udp(o, stop) : flood_tcp(o, stop, &connections); });
    std::thread notifier([&] { primary(o, stop, &sent, &answered); });
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    flood.join();
    notifier.join();
    if (!o.tcp_stream.empty())
        std::printf("flood: %llu bytes over %llu TCP connection(s) one after another\n", (unsigned long long)flooded,
                    (unsigned long long)connections);
    else
        std::printf("flood: %llu datagrams from %u source(s)\n", (unsigned long long)flooded, o.sources);
    std::printf("primary: %u sent, %u answered NOERROR\n", sent, answered);
    return 0;
}
