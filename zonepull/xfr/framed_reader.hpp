// Receiving framed DNS messages over TCP: the two-byte length, then the
// message, into the run's one message buffer, under the read time-out.
#pragma once

#include <csignal>
#include <cstdint>

// Set to 1 by the read time-out; the receive loop stops repeating then.
extern volatile sig_atomic_t read_interrupt;

// The one message buffer of the run: queries are built in it and every
// received message is put at its start. It is held until the process ends.
extern uint8_t* message_buffer;
extern int message_buffer_size;

constexpr int INITIAL_BUFFER_SIZE = 1024;

// Makes sure there is a message buffer (INITIAL_BUFFER_SIZE bytes when there
// is none);
// false when none can be had.
bool message_buffer_ready();

// Under the address sanitizer, marks the buffer's bytes behind a message of
// `length` bytes (behind its first 12 at least, where a short answer's
// header is read) as not to be touched, so that a read past the message in
// hand is caught; message_buffer_writable lifts that before the buffer is
// written again. Without the sanitizer both do nothing.
void message_buffer_fence(int length);
void message_buffer_writable();

// Takes the read time-out from the settings; called once at the start of a
// run, after read_settings.
void framed_reader_setup();

// The time-out in whole seconds (ZONEPULL_TIMEOUT); 0 is none. Connecting
// to a server is bounded by it as well.
unsigned read_timeout();

// How receiving one framed message ended.
enum class frame_status {
    message,        // `length` bytes at the buffer's start
    empty,          // the length was 0; nothing more was read
    length_failed,  // the length could not be read
    no_room,        // the buffer cannot grow to `length`; it keeps its old size
    body_failed,    // the message could not be read in full
};

struct frame_result {
    frame_status status;
    int length;  // the announced length, once it was read
    int last;    // the last receive's result
    int sock_error;  // the error of the receive that failed; 0 when none did
};

// Receives the next framed message on `sock` into the message buffer,
// growing the buffer for a longer message. Bytes behind it that have come
// already are kept for the next call on the same connection. The time-out
// applies to the whole message. `last` starts as the result to report before
// the first receive; with `trace` the receives of the length are reported at
// debug level 11.
frame_result receive_framed_message(int sock, bool trace, int last);

// Stops the read timer and forgets what was read ahead when an attempt (one
// connection) ends, on every way out of it.
struct read_timer_stop {
    read_timer_stop() = default;
    read_timer_stop(const read_timer_stop&) = delete;
    read_timer_stop& operator=(const read_timer_stop&) = delete;
    ~read_timer_stop();
};
