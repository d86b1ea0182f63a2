// Master-file text of received records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/dns.hpp"
#include "wire/cursor.hpp"

// Writer state between records of one zone file.
extern char last_origin[DNS_NAME_TEXT_SIZE];
extern char last_owner[DNS_NAME_TEXT_SIZE];
extern int soa_written;
extern uint32_t soa_minimum;

// Writes the record whose owner name is at `rr` in the message `msg` of
// `msglen` bytes to db_stream. Gives the bytes the record takes from its
// owner name on (names counted as compressed; a type without text and a
// repeated SOA count whole but write nothing), or -1 with nothing written
// when a name cannot be expanded, the fixed fields or RDATA run past the
// message, RDATA lacks the address or protocol its text needs, or the data
// passes 2048 bytes. A write error on db_stream writes "<tmp_name>: <error>"
// and ends the process with status 3, leaving the file.
//
int print_output(const uint8_t* msg, int msglen, const uint8_t* rr);

// print_output for a caller that has expanded the owner name at `rr`
// already: `owner` (see expanded_owner) is taken for it, so that it is not
// expanded a second time; null is print_output.
struct expanded_owner;
int print_output_owned(const uint8_t* msg, int msglen, const uint8_t* rr,
                       const expanded_owner* owner);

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

// Shared with the other record writers (modern_writer.cpp).

struct record_fields;

// Adds to the record's text "$ORIGIN origin." when the owner's origin (what
// follows its first label's dot, or empty text) differs from last_origin,
// then the owner field: a tab alone when the owner is last_owner, else its
// first label (".origin." or "." when that is empty) and a tab. Gives
// whether the field is blank or its label shorter than 8 characters.
bool put_origin_and_owner(const record_fields& fields);

// put_origin_and_owner, except that the first owner field of a zone file is
// never blank: a blank field means the previous record's owner, and the
// first record has none. The root then is ".".
bool put_origin_and_named_owner(const record_fields& fields);

// Adds `count` bytes to the record's text.
void put_raw(const void* bytes, size_t count);

// After a record's text: hands it over as gather_output says; a write error
// on db_stream writes "<tmp_name>: <error>" and ends the process with
// status 3.
void end_record();

// The owner name, expanded, and fixed fields of a record. `owner` points to
// the owner's text: into owner_text, or to the caller's expansion it was
// given (which must outlive it); so it is not to be copied.
struct record_fields {
    record_fields() = default;
    record_fields(const record_fields&) = delete;
    record_fields& operator=(const record_fields&) = delete;

    const char* owner;
    size_t owner_length;        // strlen(owner)
    size_t owner_label_length;  // first_label_length(owner)
    char owner_text[DNS_NAME_TEXT_SIZE];
    uint16_t type;
    uint16_t cls;
    uint32_t ttl;
    uint16_t rdlength;
};

// The owner name at a record's start as wire_expand_name gave it: its text,
// the text's length and its first label's (first_label_length), and the
// bytes it takes in the message.
struct expanded_owner {
    const char* text;
    size_t wire_length;
    size_t text_length;
    size_t label_length;
};

// Reads the record at `c` up to its RDATA into `fields`, leaving `c` at the
// RDATA; false when the name cannot be expanded or the fields run past the
// message. With `owner` (the name at `c`, expanded already) the name is
// taken from it instead.
bool read_record_fields(wire_cursor& c, record_fields& fields,
                        const expanded_owner* owner = nullptr);

// At debug level 3, the record's "print_output: dname ..." line on stderr.
void debug_record_fields(const record_fields& fields);

// Whether a record of `type` is an SOA after the first one of the zone
// file (the closing one of a transfer), which is not written; the first SOA
// is marked written.
bool is_repeated_soa(unsigned type);
