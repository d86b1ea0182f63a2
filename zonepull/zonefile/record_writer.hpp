// What the record writers of both profiles share: the zone-file writer (its
// output buffer and stream, its $ORIGIN and owner state between the records
// of one zone file), the end of a record and the repeated SOA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "run/run_state.hpp"
#include "text/decimal_text.hpp"
#include "wire/dns.hpp"
#include "wire/record.hpp"
#include "zonefile/passed_over.hpp"

// What writing one record came to.
enum class record_outcome {
    taken,    // written, or passed over on purpose (a repeated SOA, a type without text)
    refused,  // nothing written: the record cannot be written as it is
    write_failed,  // the zone file cannot be written (its stream failed, or memory for
                   // a text): the line saying so is written, the run ends with
                   // RESULT_FAIL and nothing more is printed
};

// What print_output and print_output_modern give for write_failed: the run
// is to end with RESULT_FAIL at once.
constexpr int PRINT_OUTPUT_WRITE_FAILED = -2;

// The zone file's text on its way to the temporary file. Records' text is
// built in place in a buffer; by default each record's text is handed to
// the stream at the record's end. While gathering (the program's own
// stream, with a buffer of the same size), the text stays here until the
// buffer is full, and a full buffer is handed over and flushed at once: the
// file sees the same writes, of the same size and at the same points, as
// when each record went to the stream's own buffer, so a write error shows
// at the same record. A text longer than the buffer goes out in pieces of
// its size.
//
// The stream is reached through this type alone, and each of its ways to
// flush, empty or close the stream hands the text in the buffer over first,
// so no text is ever lost behind the stream's back, or left to land in the
// file after it was emptied.
constexpr size_t RECORD_OUTPUT_ROOM = 64 * 1024;
class zone_text_output {
public:
    zone_text_output() = default;
    zone_text_output(const zone_text_output&) = delete;
    zone_text_output& operator=(const zone_text_output&) = delete;

    // Text goes to `stream`, open for update on the file `path` (named in
    // the line of a write error), from now on; the stream is this output's
    // until close or discard.
    void attach(FILE* stream, const char* path);
    bool attached() const { return stream_ != nullptr; }
    const char* path() const { return path_; }

    // Gathering on or off, as above; the text in hand is handed over first.
    void gather(bool on);
    // Hands the text over; false when the stream reports a write error, this
    // one or an earlier one.
    bool hand_over();
    // hand_over, then the stream flushed; false when either fails.
    bool flush();
    // Empties the file: the next text goes to its start. 0, or -1 with errno.
    int empty();
    // Puts what the file holds on the disk (after flush). 0, or -1 with errno.
    int sync();
    // Hands the text over and closes the stream: fclose's result.
    int close();
    // Closes the stream of a file that is to be removed: the text in hand,
    // and what the stream holds, count for nothing.
    void discard();

    // A new copy of the zone begins: the text in hand (of the copy before)
    // is handed over, and the count of bytes starts again.
    void start_zone_text();
    // Bytes of text handed to the stream since start_zone_text.
    uint64_t handed_bytes() const { return handed_; }
    // The zone file's size as the records written since start_zone_text
    // make it: what was handed over and what is still gathered.
    uint64_t size() const { return handed_ + length_; }

    // After a record's text: hands it over unless gathering. False on a
    // write error on the stream, after writing "<path>: <error>" (without a
    // newline) on stderr; the writer touches the file no more.
    bool end_record();

    // Adds to the record's text; inline, as a record's text is put a few
    // bytes at a time. An empty span may have no data pointer at all;
    // memcpy must not see one.
    void put_raw(const void* bytes, size_t count)
    {
        const char* from = static_cast<const char*>(bytes);
        while (count > 0) {
            if (length_ == RECORD_OUTPUT_ROOM)
                make_room();
            const size_t room = RECORD_OUTPUT_ROOM - length_;
            const size_t n = count < room ? count : room;
            std::memcpy(text_ + length_, from, n);
            length_ += n;
            from += n;
            count -= n;
        }
    }

    void put_char(char c)
    {
        if (length_ == RECORD_OUTPUT_ROOM)
            make_room();
        text_[length_++] = c;
    }

    // `value` in decimal, as "%lu" writes it.
    void put_number(uint32_t value)
    {
        const size_t length = decimal_length(value);
        if (RECORD_OUTPUT_ROOM - length_ >= length) {
            length_ += length;
            decimal_before(text_ + length_, value);
            return;
        }
        char digits[10];
        char* const end = digits + sizeof digits;
        const char* first = decimal_before(end, value);
        put_raw(first, size_t(end - first));
    }

private:
    // Called when the buffer is full and more text is to come: hands it
    // over (and flushes the stream while gathering).
    void make_room();
    void hand_over_text();

    FILE* stream_ = nullptr;
    const char* path_ = nullptr;
    size_t length_ = 0;
    bool gathering_ = false;
    uint64_t handed_ = 0;
    char text_[RECORD_OUTPUT_ROOM];
};

// The modern writer's buffers (its text, the library's arena, the parser
// that reads its text back), made on its first record.
struct modern_scratch;
struct modern_scratch_free {
    void operator()(modern_scratch* scratch) const;
};

// The writer of one zone file: its output, and its state between records.
struct zone_file_writer {
    zone_text_output out;
    char last_origin[DNS_NAME_TEXT_SIZE] = {};
    size_t last_origin_length = 0;
    char last_owner[DNS_NAME_TEXT_SIZE] = {};
    size_t last_owner_length = 0;
    bool owner_field_written = false;  // since reset_output
    int soa_written = 0;               // the first SOA record is written
    uint32_t soa_minimum = 0;          // its MINIMUM (the default profile's TTL rule)
    passed_over_tally passed_over;     // records not written, by type
    std::unique_ptr<modern_scratch, modern_scratch_free> modern;
};

// Begins a zone file: last_origin is `origin`, the rest as at start. Text
// not yet handed to the stream is handed over first, so that emptying the
// stream after it sees and reports a failed write as it would have.
void reset_output(zone_file_writer& w, const char* origin);

// What print_output and print_output_modern share: reads the record whose
// owner name is at `rr` in the message `msg` of `msglen` bytes and writes it
// with `write`. Gives the bytes `extent` says the record takes, -1 when it
// cannot be read or is refused, or PRINT_OUTPUT_WRITE_FAILED.
int write_message_record(zone_file_writer& w, const uint8_t* msg, int msglen, const uint8_t* rr,
                         record_outcome (*write)(zone_file_writer&, const wire_record&),
                         int (*extent)(const wire_record&));

// Adds to the record's text "$ORIGIN origin." when the owner's origin (what
// follows its first label's dot, or empty text) differs from last_origin,
// then the owner field: a tab alone when the owner is last_owner, else its
// first label (".origin." or "." when that is empty) and a tab. Gives
// whether the field is blank or its label shorter than 8 characters.
bool put_origin_and_owner(zone_file_writer& w, const wire_record& record);

// put_origin_and_owner for an owner's text other than the record's own (the
// modern writer's escaped text: `owner_length` characters, the first label
// `label_length`), except that the first owner field of a zone file is
// never blank: a blank field means the previous record's owner, and the
// first record has none. The root then is ".".
bool put_origin_and_named_owner(zone_file_writer& w, const char* owner, size_t owner_length,
                                size_t label_length);

inline void put_raw(zone_file_writer& w, const void* bytes, size_t count)
{
    w.out.put_raw(bytes, count);
}
inline void put_text(zone_file_writer& w, const char* text)
{
    w.out.put_raw(text, std::strlen(text));
}
inline void put_char(zone_file_writer& w, char c) { w.out.put_char(c); }
inline void put_number(zone_file_writer& w, uint32_t value) { w.out.put_number(value); }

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
inline bool is_repeated_soa(zone_file_writer& w, unsigned type)
{
    if (type != T_SOA)
        return false;
    if (w.soa_written != 0)
        return true;
    w.soa_written = 1;
    return false;
}
