// What the record writers of both profiles share: the writer's state between
// the records of one zone file, the buffer records' text is built in, the
// $ORIGIN and owner fields, the end of a record and the repeated SOA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "run/run_state.hpp"
#include "text/decimal_text.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"

// Writer state between records of one zone file.
extern char last_origin[DNS_NAME_TEXT_SIZE];
extern char last_owner[DNS_NAME_TEXT_SIZE];
extern int soa_written;
extern uint32_t soa_minimum;

// What writing one record came to.
enum class record_outcome {
    taken,    // written, or passed over on purpose (a repeated SOA, a type without text)
    refused,  // nothing written: the record cannot be written as it is
    write_failed,  // the zone file cannot be written (db_stream failed, or memory for
                   // a text): the line saying so is written, the run ends with
                   // RESULT_FAIL and nothing more is printed
};

// What print_output and print_output_modern give for write_failed: the run
// is to end with RESULT_FAIL at once.
constexpr int PRINT_OUTPUT_WRITE_FAILED = -2;

// What print_output and print_output_modern share: reads the record whose
// owner name is at `rr` in the message `msg` of `msglen` bytes and writes it
// with `write`. Gives the bytes `extent` says the record takes, -1 when it
// cannot be read or is refused, or PRINT_OUTPUT_WRITE_FAILED.
int write_message_record(const uint8_t* msg, int msglen, const uint8_t* rr,
                         record_outcome (*write)(const wire_record&),
                         int (*extent)(const wire_record&));

// Begins a zone file: last_origin is `origin`, the rest as at start. Text
// not yet handed to db_stream is handed over first.
void reset_output(const char* origin);

// Records' text goes to db_stream at each record's end (the default), or,
// when `on`, gathered in the writer's buffer and handed over when that is
// full (64 KiB) and by hand_over_output; a full buffer is flushed through
// db_stream at once, so with a stream buffer of the same size the file gets
// the same writes as with the default. The caller hands the text over
// before it flushes, empties or closes db_stream (reset_output does).
void gather_output(bool on);
// False when db_stream reports a write error, this one or an earlier one.
bool hand_over_output();

// Bytes of text handed to db_stream since reset_output; with the text still
// in the writer's buffer (record_output.length), the zone file's size.
extern uint64_t handed_output_bytes;

// Adds to the record's text "$ORIGIN origin." when the owner's origin (what
// follows its first label's dot, or empty text) differs from last_origin,
// then the owner field: a tab alone when the owner is last_owner, else its
// first label (".origin." or "." when that is empty) and a tab. Gives
// whether the field is blank or its label shorter than 8 characters.
bool put_origin_and_owner(const wire_record& record);

// put_origin_and_owner for an owner's text other than the record's own (the
// modern writer's escaped text: `owner_length` characters, the first label
// `label_length`), except that the first owner field of a zone file is
// never blank: a blank field means the previous record's owner, and the
// first record has none. The root then is ".".
bool put_origin_and_named_owner(const char* owner, size_t owner_length, size_t label_length);

// Records' text is built in place in this buffer. By default each record's
// text is handed to db_stream at the record's end. While gathering (the
// program's own stream, with a buffer of the same size), the text stays here
// until the buffer is full, and a full buffer is handed over and flushed at
// once: the file sees the same writes, of the same size and at the same
// points, as when each record went to the stream's own buffer, so a write
// error shows at the same record. A text longer than the buffer goes out in
// pieces of its size. The writers add to it through the put_ functions
// below, which are inline: a record's text is put a few bytes at a time.
constexpr size_t RECORD_OUTPUT_ROOM = 64 * 1024;
struct record_output_buffer {
    char text[RECORD_OUTPUT_ROOM];
    size_t length;
    bool gathering;
};
extern record_output_buffer record_output;

// Called when the buffer is full and more text is to come: hands it over
// (and flushes db_stream while gathering).
void make_output_room();

// Adds to the record's text. An empty span may have no data pointer at all;
// memcpy must not see one.
inline void put_raw(const void* bytes, size_t count)
{
    const char* from = static_cast<const char*>(bytes);
    while (count > 0) {
        if (record_output.length == RECORD_OUTPUT_ROOM)
            make_output_room();
        const size_t room = RECORD_OUTPUT_ROOM - record_output.length;
        const size_t n = count < room ? count : room;
        std::memcpy(record_output.text + record_output.length, from, n);
        record_output.length += n;
        from += n;
        count -= n;
    }
}

inline void put_text(const char* text) { put_raw(text, std::strlen(text)); }

inline void put_char(char c)
{
    if (record_output.length == RECORD_OUTPUT_ROOM)
        make_output_room();
    record_output.text[record_output.length++] = c;
}

// `value` in decimal, as "%lu" writes it.
inline void put_number(uint32_t value)
{
    const size_t length = decimal_length(value);
    if (RECORD_OUTPUT_ROOM - record_output.length >= length) {
        record_output.length += length;
        decimal_before(record_output.text + record_output.length, value);
        return;
    }
    char digits[10];
    char* const end = digits + sizeof digits;
    const char* first = decimal_before(end, value);
    put_raw(first, size_t(end - first));
}

// The zone file's size as the records written since reset_output make it:
// what was handed over and what is still gathered.
inline uint64_t zone_text_size() { return handed_output_bytes + record_output.length; }

// After a record's text: hands it over as gather_output says. False on a
// write error on db_stream, after writing "<tmp_name>: <error>" (without a
// newline) on stderr; the writer touches the file no more.
bool end_record();

// At debug level 3, the record's "print_output: dname ..." line on stderr.
void write_record_debug_line(const wire_record& record);
inline void debug_record(const wire_record& record)
{
    if (debug_level >= 3)
        write_record_debug_line(record);
}

// Whether a record of `type` is an SOA after the first one of the zone
// file (the closing one of a transfer), which is not written; the first SOA
// is marked written.
inline bool is_repeated_soa(unsigned type)
{
    if (type != T_SOA)
        return false;
    if (soa_written != 0)
        return true;
    soa_written = 1;
    return false;
}
