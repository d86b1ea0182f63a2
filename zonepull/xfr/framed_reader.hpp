// Receiving framed DNS messages over TCP: the two-byte length, then the
// message, into the reader's message buffer, under the read time-out.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Set to 1 by the read time-out; the receive loop stops repeating then.
// Global because a signal handler sets it, and a handler reaches nothing else.
extern volatile sig_atomic_t read_interrupt;

constexpr int INITIAL_BUFFER_SIZE = 1024;

// The message buffer: queries are built in it and every received message is
// put at its start. It grows only for a message longer than it and never
// shrinks.
struct message_buffer {
    uint8_t* bytes = nullptr;
    int size = 0;
};

// Makes sure `buffer` has its bytes (INITIAL_BUFFER_SIZE of them when it has
// none); false when none can be had.
bool message_buffer_ready(message_buffer& buffer);

// Under the address sanitizer, marks the buffer's bytes behind a message of
// `length` bytes as not to be touched, so that a read past the message in
// hand is caught; message_buffer_writable lifts that before the buffer is
// written again. Without the sanitizer both do nothing.
void message_buffer_fence(message_buffer& buffer, int length);
void message_buffer_writable(message_buffer& buffer);

// How many bytes one receive takes at most.
constexpr size_t RECEIVE_BYTES = 16 * 1024;

// What has been received on the connection and not yet handed out: one
// receive takes as much as is queued, up to the area's size, and framed
// messages are then taken from it, so that a transfer of small messages
// costs a system call per area, not two per message.
struct read_ahead_area {
    uint8_t bytes[RECEIVE_BYTES];
    size_t start = 0;   // first byte not handed out
    size_t end = 0;     // behind the last byte received
    bool gathering = false;  // the socket's low-water mark lets a block gather
    bool refilled = false;   // a receive has been made since the last query
};

// The read timer of a connection. Arming it costs three system calls, too
// many for every message of a large transfer, so it is armed for one second
// more than the time-out and armed again only when a second or more has
// passed since: every framed message then has at least the time-out, and at
// most a second more.
struct read_timer {
    unsigned timeout_seconds = 0;  // per framed message (ZONEPULL_TIMEOUT); 0 is no limit
    bool armed = false;
    int64_t armed_at = 0;  // clock seconds
    // When the transfer in hand must be over (ZONEPULL_MAX_SECONDS), on
    // os.monotonic_ms's clock; negative: no bound.
    int64_t deadline_ms = -1;
};

// The reader's state: the message buffer, and what belongs to the connection
// in hand (what was read ahead on it, its timer). The buffer outlives the
// connections: once grown it serves every message after. It comes from
// os.malloc and os.realloc, and the reader's owner keeps it for the process
// (the entry does), so nothing here frees it.
struct tcp_reader {
    tcp_reader() = default;
    tcp_reader(const tcp_reader&) = delete;
    tcp_reader& operator=(const tcp_reader&) = delete;

    message_buffer buffer;
    read_ahead_area ahead;
    read_timer timer;
};

// The reader's side of one connection, for the attempt that holds it: the
// time-out in force from its start, and on every way out of the attempt the
// timer stopped and what was read ahead forgotten.
class reader_connection {
public:
    reader_connection(tcp_reader& reader, unsigned timeout_seconds);
    reader_connection(const reader_connection&) = delete;
    reader_connection& operator=(const reader_connection&) = delete;
    ~reader_connection();

private:
    tcp_reader& reader_;
};

// Ends the reader's side of a connection: the timer stopped, what was read
// ahead forgotten. A new connection in the same attempt starts with this.
void reader_end_connection(tcp_reader& reader);

// Bounds what is still to be received on the connection in hand to
// `seconds` from now (0: no bound), until the connection ends: a receive
// that would have to wait past that fails as past_deadline.
void reader_set_deadline(tcp_reader& reader, unsigned seconds);

// A query has just been sent on the connection: the first block of its
// answer is taken as soon as any of it has come, not let gather first.
void reader_query_sent(tcp_reader& reader);

// How receiving one framed message ended.
enum class frame_status {
    message,        // `length` bytes at the buffer's start
    empty,          // the length was 0; nothing more was read
    length_failed,  // the length could not be read
    no_room,        // the buffer cannot grow to `length`; it keeps its old size
    body_failed,    // the message could not be read in full
    past_deadline,  // the message had not come in full by the reader's deadline
};

struct frame_result {
    frame_status status;
    int length;  // the announced length, once it was read
    int last;    // the last receive's result
    int sock_error;  // the error of the receive that failed; 0 when none did
};

// Receives the next framed message on `sock` into the reader's buffer,
// growing the buffer for a longer message. Bytes behind it that have come
// already are kept for the next call on the same connection. The time-out
// applies to the whole message. `last` starts as the result to report before
// the first receive; with `trace` the receives of the length are reported at
// debug level 11.
frame_result receive_framed_message(tcp_reader& reader, int sock, bool trace, int last);
