// Receiving framed DNS messages over TCP.
//
// A message on the connection is its length in two bytes, network byte
// order, then that many bytes. Both are put into the message buffer from
// its start, taken from what has been read ahead on the connection and from
// as many receives as they need, under the read timer.
#include "xfr/framed_reader.hpp"

#include <cstdio>
#include <cstring>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "wire/cursor.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZP_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZP_ADDRESS_SANITIZER 1
#endif
#ifdef ZP_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

volatile sig_atomic_t read_interrupt = 0;

namespace {

constexpr int SOCK_ETIMEDOUT = SOCK_ERRNO_BASE + 60;

// How the reader paces itself. A primary that writes one small message at a
// time sends each write as a segment of its own while the receiver's window
// is open, and that costs it several times the CPU of sending large
// segments. A reader that empties the socket at every wake-up keeps the
// window open, so the primary never leaves that mode. This reader lets
// GATHER_BYTES queue up (waiting GATHER_WAIT_MS at most) and takes at most
// RECEIVE_BYTES at a time, so that a standing queue remains while the primary
// sends: the window stays small, the primary's writes gather into large
// segments and the reader wakes once per block. When nothing at all is
// queued it waits for the first byte without a time limit of its own.
constexpr int GATHER_BYTES = 32 * 1024;
constexpr int GATHER_WAIT_MS = 3;

// The read timer's handler; runs asynchronously to the receive it interrupts.
void on_read_timeout() { read_interrupt = 1; }

// Before each framed read: the timer running with at least the time-out
// left (unless time-outs are off), and the time-out flag clear. The flag is
// cleared after arming, so that an expiry of the timer's earlier period
// cannot end this read.
void start_framed_read(read_timer& timer)
{
    if (timer.timeout_seconds > 0) {
        os_timeval now{};
        const bool have_clock = os.gettimeofday(&now) == 0;
        if (!timer.armed || !have_clock || now.sec - timer.armed_at >= 1 ||
            now.sec < timer.armed_at) {
            os.arm_read_timer(timer.timeout_seconds + 1, on_read_timeout);
            timer.armed = true;
            timer.armed_at = now.sec;
        }
    }
    read_interrupt = 0;
}

// Sets the socket's low-water mark for a wait: GATHER_BYTES to let a block
// gather, 1 to wake at the first byte. A socket that refuses the option is
// still read correctly, only in smaller blocks.
void set_gathering(read_ahead_area& area, int sock, bool gather)
{
    if (area.gathering == gather)
        return;
    os.set_socket_option(sock, OS_SO_RCVLOWAT, gather ? GATHER_BYTES : 1);
    area.gathering = gather;
}

// One framed read: what its receives report and whether the timer has been
// started for it (only once a receive is needed).
struct frame_read {
    tcp_reader& reader;
    int sock;
    bool trace;
    bool started;
    int last;        // the last receive's result
    int sock_error;  // the error of the receive that failed; 0 when none did
    bool past_deadline;  // it failed because the reader's deadline had come
};

// Milliseconds left to the reader's deadline (0 once it has come), or -1
// when there is none.
int64_t deadline_left_ms(const read_timer& timer)
{
    if (timer.deadline_ms < 0)
        return -1;
    const int64_t left = timer.deadline_ms - os.monotonic_ms();
    return left > 0 ? left : 0;
}

// The longest single wait for data: past the read timer's own period, so
// the timer ends a wait first; it only ends one whose signal was lost. A
// deadline nearer than that ends the wait at the deadline.
int wait_limit_ms(const read_timer& timer)
{
    const int limit = timer.timeout_seconds == 0 ? -1 : int(timer.timeout_seconds + 2) * 1000;
    const int64_t left = deadline_left_ms(timer);
    if (left >= 0 && (limit < 0 || left < limit))
        return int(left);
    return limit;
}

// One receive into the empty area: first a short wait for a block to
// gather (not for the first block of an answer), then the receive; while
// nothing at all is queued, a wait for the first byte. Gives the count, 0
// when the peer has closed, or -1 with `error` set.
int receive_into_area(tcp_reader& reader, int sock, int& error)
{
    read_ahead_area& area = reader.ahead;
    // The first block of an answer is all there is of a small answer (an
    // SOA, or a small zone in one message): waiting for more to gather would
    // only hold it for the whole GATHER_WAIT_MS. Gathering starts with the
    // second block, once the answer is known to go on.
    if (area.refilled) {
        set_gathering(area, sock, true);
        if (os.wait_readable(sock, GATHER_WAIT_MS) < 0) {
            error = os.sock_errno();
            return -1;
        }
    }
    area.refilled = true;
    for (;;) {
        const int n = os.recv(sock, area.bytes, int(RECEIVE_BYTES), OS_MSG_DONTWAIT);
        if (n >= 0)
            return n;
        error = os.sock_errno();
        if (error != SOCK_EWOULDBLOCK)
            return -1;
        // A time-out that fired before the wait would not interrupt it.
        if (read_interrupt) {
            error = SOCK_EINTR;
            return -1;
        }
        set_gathering(area, sock, false);
        const int ready = os.wait_readable(sock, wait_limit_ms(reader.timer));
        if (ready < 0) {
            error = os.sock_errno();
            return -1;
        }
        if (ready == 0) {
            error = SOCK_ETIMEDOUT;
            return -1;
        }
    }
}

// Refills the empty area. An interrupted receive is repeated while
// read_interrupt is 0; a time-out that has fired fails the read. With
// `trace` the receives are reported at debug level 11.
bool refill_area(frame_read& r)
{
    if (!r.started) {
        start_framed_read(r.reader.timer);
        r.started = true;
    }
    read_ahead_area& area = r.reader.ahead;
    area.start = 0;
    area.end = 0;
    for (;;) {
        if (r.trace && debug_level >= 11) {
            fputs("Before setitimer\n", stderr);
            fprintf(stderr, "Before recv(l = %d)\n", r.last);
        }
        // A time-out that fired between two receives would not interrupt
        // the next one.
        if (read_interrupt) {
            r.sock_error = 0;
            return false;
        }
        if (deadline_left_ms(r.reader.timer) == 0) {
            r.past_deadline = true;
            return false;
        }
        int error = 0;
        const int n = receive_into_area(r.reader, r.sock, error);
        r.last = n;
        if (n > 0) {
            area.end = size_t(n);
            return true;
        }
        r.sock_error = n < 0 ? error : 0;
        // A wait that ended at the deadline, not at the read time-out.
        if (n < 0 && error == SOCK_ETIMEDOUT && deadline_left_ms(r.reader.timer) == 0) {
            r.past_deadline = true;
            return false;
        }
        if (r.trace && debug_level >= 11)
            fprintf(stderr, "bad recv->%d, sock_errno= %d, read_interrupt=%d\n", n, r.sock_error,
                    int(read_interrupt));
        if (n == -1 && r.sock_error == SOCK_EINTR && !read_interrupt)
            continue;
        return false;
    }
}

// Puts exactly `want` bytes into `dst`: those read ahead first, then as
// many receives as the rest takes.
bool take_exact(frame_read& r, uint8_t* dst, size_t want)
{
    read_ahead_area& area = r.reader.ahead;
    size_t got = 0;
    while (got < want) {
        if (area.start == area.end && !refill_area(r))
            return false;
        size_t n = area.end - area.start;
        if (n > want - got)
            n = want - got;
        memcpy(dst + got, area.bytes + area.start, n);
        area.start += n;
        got += n;
    }
    return true;
}

// Makes the buffer hold at least `length` bytes; false when it cannot grow.
bool grow_buffer(message_buffer& buffer, int length)
{
    if (length <= buffer.size)
        return true;
    void* grown = os.realloc(buffer.bytes, size_t(length));
    if (grown == nullptr)
        return false;
    buffer.bytes = static_cast<uint8_t*>(grown);
    buffer.size = length;
    return true;
}

// receive_framed_message for a message not read ahead whole: its length
// and its bytes taken from the area and from as many receives as they need.
frame_result receive_in_pieces(tcp_reader& reader, int sock, bool trace, int last)
{
    message_buffer& buffer = reader.buffer;
    frame_result result{frame_status::message, 0, last, 0};
    frame_read r{reader, sock, trace, false, last, 0, false};
    const bool length_read = take_exact(r, buffer.bytes, 2);
    result.last = r.last;
    result.sock_error = r.sock_error;
    if (!length_read) {
        result.status = r.past_deadline ? frame_status::past_deadline : frame_status::length_failed;
        return result;
    }
    wire_cursor field = wire_at(buffer.bytes, buffer.bytes + 2, buffer.bytes);
    result.length = wire_u16(field);
    if (result.length == 0) {
        result.status = frame_status::empty;
        return result;
    }
    if (!grow_buffer(buffer, result.length)) {
        result.status = frame_status::no_room;
        return result;
    }
    r.trace = false;
    if (!take_exact(r, buffer.bytes, size_t(result.length)))
        result.status = r.past_deadline ? frame_status::past_deadline : frame_status::body_failed;
    else
        message_buffer_fence(buffer, result.length);
    result.last = r.last;
    result.sock_error = r.sock_error;
    return result;
}

}  // namespace

bool message_buffer_ready(message_buffer& buffer)
{
    if (buffer.bytes != nullptr)
        return true;
    buffer.bytes = static_cast<uint8_t*>(os.malloc(INITIAL_BUFFER_SIZE));
    if (buffer.bytes == nullptr)
        return false;
    buffer.size = INITIAL_BUFFER_SIZE;
    return true;
}

void message_buffer_fence(message_buffer& buffer, int length)
{
#ifdef ZP_ADDRESS_SANITIZER
    const int readable = length > 0 ? length : 0;
    if (buffer.bytes != nullptr && readable < buffer.size)
        ASAN_POISON_MEMORY_REGION(buffer.bytes + readable, size_t(buffer.size - readable));
#else
    (void)buffer;
    (void)length;
#endif
}

void message_buffer_writable(message_buffer& buffer)
{
#ifdef ZP_ADDRESS_SANITIZER
    if (buffer.bytes != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(buffer.bytes, size_t(buffer.size));
#else
    (void)buffer;
#endif
}

frame_result receive_framed_message(tcp_reader& reader, int sock, bool trace, int last)
{
    message_buffer& buffer = reader.buffer;
    read_ahead_area& area = reader.ahead;
    message_buffer_writable(buffer);
    // Most often the whole message, its length too, has been read ahead:
    // it is copied out in one piece, with no receive and no timer. (A
    // message of one byte takes the longer way, which leaves the length's
    // second byte behind it in the buffer.)
    const uint8_t* ahead = area.bytes + area.start;
    wire_cursor framed = wire_at(ahead, area.bytes + area.end, ahead);
    const int length = wire_u16(framed);
    if (!framed.failed && length >= 2 && wire_has(framed, size_t(length)) &&
        length <= buffer.size) {
        memcpy(buffer.bytes, framed.pos, size_t(length));
        area.start += 2 + size_t(length);
        message_buffer_fence(buffer, length);
        return frame_result{frame_status::message, length, last, 0};
    }
    return receive_in_pieces(reader, sock, trace, last);
}

void reader_set_deadline(tcp_reader& reader, unsigned seconds)
{
    reader.timer.deadline_ms = seconds == 0 ? -1 : os.monotonic_ms() + int64_t(seconds) * 1000;
}

void reader_query_sent(tcp_reader& reader)
{
    reader.ahead.refilled = false;
}

reader_connection::reader_connection(tcp_reader& reader, unsigned timeout_seconds) : reader_(reader)
{
    reader_.timer.timeout_seconds = timeout_seconds;
    reader_.timer.deadline_ms = -1;
}

reader_connection::~reader_connection()
{
    reader_end_connection(reader_);
}

void reader_end_connection(tcp_reader& reader)
{
    read_timer& timer = reader.timer;
    if (timer.armed)
        os.disarm_read_timer();
    timer.armed = false;
    timer.deadline_ms = -1;
    read_ahead_area& area = reader.ahead;
    area.start = 0;
    area.end = 0;
    area.gathering = false;
    area.refilled = false;
}
