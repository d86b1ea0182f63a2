// Receiving framed DNS messages over TCP.
//
// A message on the connection is its length in two bytes, network byte
// order, then that many bytes. Both are read into the message buffer from
// its start, by as many receives as they take, under the read timer.
#include "framed_reader.hpp"

#include <cstdio>

#include "../platform/os.hpp"
#include "ns.hpp"
#include "wire.hpp"

volatile sig_atomic_t read_interrupt = 0;

uint8_t* message_buffer = nullptr;
int message_buffer_size = 0;

namespace {

constexpr unsigned DEFAULT_READ_TIMEOUT = 120;  // seconds

// Seconds that one framed message may take to arrive; 0 is no limit.
unsigned read_timeout_seconds = DEFAULT_READ_TIMEOUT;

// The read timer. Arming it costs three system calls, too many for every
// message of a large transfer, so it is armed for one second more than the
// time-out and armed again only when a second or more has passed since: every
// framed message then has at least the time-out, and at most a second more.
bool read_timer_armed = false;
int64_t read_timer_armed_at = 0;  // clock seconds

// The read timer's handler; runs asynchronously to the receive it interrupts.
void on_read_timeout() { read_interrupt = 1; }

// Before each framed read: the timer running with at least the time-out
// left (unless time-outs are off), and the time-out flag clear. The flag is
// cleared after arming, so that an expiry of the timer's earlier period
// cannot end this read.
void start_framed_read()
{
    if (read_timeout_seconds > 0) {
        os_timeval now{};
        const bool have_clock = os.gettimeofday(&now) == 0;
        if (!read_timer_armed || !have_clock || now.sec - read_timer_armed_at >= 1 ||
            now.sec < read_timer_armed_at) {
            os.arm_read_timer(read_timeout_seconds + 1, on_read_timeout);
            read_timer_armed = true;
            read_timer_armed_at = now.sec;
        }
    }
    read_interrupt = 0;
}

// ZONEPULL_TIMEOUT in whole seconds; 0 turns the time-out off. Text that is
// not a number (or too large to be one) leaves the default.
unsigned timeout_from_environment()
{
    const char* text = os.getenv("ZONEPULL_TIMEOUT");
    if (text == nullptr || *text == '\0')
        return DEFAULT_READ_TIMEOUT;
    unsigned long seconds = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return DEFAULT_READ_TIMEOUT;
        seconds = seconds * 10 + unsigned(*p - '0');
        if (seconds > 1000000)
            return DEFAULT_READ_TIMEOUT;
    }
    return unsigned(seconds);
}

// Reads exactly `want` bytes into `dst` by repeated receives. An interrupted
// receive is repeated while read_interrupt is 0; a time-out that has fired
// fails the read. `last` holds the last receive's result; with `trace` the
// receives are reported at debug level 11.
bool receive_exact(int sock, uint8_t* dst, int want, bool trace, int& last)
{
    int got = 0;
    while (got < want) {
        if (trace && debug_level >= 11) {
            fputs("Before setitimer\n", stderr);
            fprintf(stderr, "Before recv(l = %d)\n", last);
        }
        // A time-out that fired between two receives would not interrupt
        // the next one, which could then wait for ever.
        if (read_interrupt)
            return false;
        const int n = os.recv(sock, dst + got, want - got, 0);
        last = n;
        if (n > 0) {
            got += n;
            continue;
        }
        const int sock_error = os.sock_errno();
        if (trace && debug_level >= 11)
            fprintf(stderr, "bad recv->%d, sock_errno= %d, read_interrupt=%d\n", n, sock_error,
                    int(read_interrupt));
        if (n == -1 && sock_error == SOCK_EINTR && !read_interrupt)
            continue;
        return false;
    }
    return true;
}

// Reads the 2-byte length of a framed message into the buffer's start.
bool receive_length(int sock, bool trace, int& last, int& length)
{
    if (!receive_exact(sock, message_buffer, 2, trace, last))
        return false;
    wire_cursor field = wire_at(message_buffer, message_buffer + 2, message_buffer);
    length = wire_u16(field);
    return true;
}

// Makes the buffer hold at least `length` bytes; false when it cannot grow.
bool grow_buffer(int length)
{
    if (length <= message_buffer_size)
        return true;
    void* grown = os.realloc(message_buffer, size_t(length));
    if (grown == nullptr)
        return false;
    message_buffer = static_cast<uint8_t*>(grown);
    message_buffer_size = length;
    return true;
}

}  // namespace

bool message_buffer_ready()
{
    if (message_buffer != nullptr)
        return true;
    message_buffer = static_cast<uint8_t*>(os.malloc(INITIAL_BUFFER_SIZE));
    if (message_buffer == nullptr)
        return false;
    message_buffer_size = INITIAL_BUFFER_SIZE;
    return true;
}

unsigned read_timeout() { return read_timeout_seconds; }

void framed_reader_setup() { read_timeout_seconds = timeout_from_environment(); }

frame_result receive_framed_message(int sock, bool trace, int last)
{
    frame_result result{frame_status::message, 0, last};
    start_framed_read();
    if (!receive_length(sock, trace, result.last, result.length)) {
        result.status = frame_status::length_failed;
        return result;
    }
    if (result.length == 0) {
        result.status = frame_status::empty;
        return result;
    }
    if (!grow_buffer(result.length)) {
        result.status = frame_status::no_room;
        return result;
    }
    if (!receive_exact(sock, message_buffer, result.length, false, result.last))
        result.status = frame_status::body_failed;
    return result;
}

read_timer_stop::~read_timer_stop()
{
    if (read_timer_armed)
        os.disarm_read_timer();
    read_timer_armed = false;
}
