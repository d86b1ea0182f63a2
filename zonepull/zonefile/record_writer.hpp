// What the record writers of both profiles share: the writer's state between
// the records of one zone file, the buffer records' text is built in, the
// $ORIGIN and owner fields, the end of a record and the repeated SOA.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Adds to the record's text "$ORIGIN origin." when the owner's origin (what
// follows its first label's dot, or empty text) differs from last_origin,
// then the owner field: a tab alone when the owner is last_owner, else its
// first label (".origin." or "." when that is empty) and a tab. Gives
// whether the field is blank or its label shorter than 8 characters.
bool put_origin_and_owner(const wire_record& record);

// Adds to the record's text.
void put_raw(const void* bytes, size_t count);
void put_text(const char* text);
void put_char(char c);
void put_number(uint32_t value);  // in decimal, as "%lu" writes it

// After a record's text: hands it over as gather_output says. False on a
// write error on db_stream, after writing "<tmp_name>: <error>" (without a
// newline) on stderr; the file stays as it is.
bool end_record();

// At debug level 3, the record's "print_output: dname ..." line on stderr.
void debug_record(const wire_record& record);

// Whether a record of `type` is an SOA after the first one of the zone
// file (the closing one of a transfer), which is not written; the first SOA
// is marked written.
bool is_repeated_soa(unsigned type);
