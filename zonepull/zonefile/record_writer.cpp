// What the record writers of both profiles share.
#include "zonefile/record_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/run_state.hpp"
#include "wire/nocase.hpp"
#include "zonefile/passed_over.hpp"

char last_origin[DNS_NAME_TEXT_SIZE];
char last_owner[DNS_NAME_TEXT_SIZE];
int soa_written = 0;
uint32_t soa_minimum = 0;

namespace {

// The lengths of last_origin and last_owner, kept with them.
size_t last_origin_length = 0;
size_t last_owner_length = 0;
// Whether an owner field has been written since reset_output.
bool owner_field_written = false;

// Copies the `length` characters at `from` into `to` as text, cut to fit as
// snprintf would cut it; `to_length` receives the copy's length.
void copy_text(char (&to)[DNS_NAME_TEXT_SIZE], size_t& to_length, const char* from,
               size_t length)
{
    if (length >= sizeof to)
        length = sizeof to - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
    to_length = length;
}

void hand_over_text()
{
    if (record_output.length > 0)
        std::fwrite(record_output.text, 1, record_output.length, db_stream);
    handed_output_bytes += record_output.length;
    record_output.length = 0;
}

// The $ORIGIN line and owner field of an owner's text, its length and its
// first label's length.
bool put_owner_text(const char* owner, size_t owner_length, size_t label_length)
{
    // A first label shorter than the text ends at a dot: the origin follows it.
    const bool has_origin = label_length < owner_length;
    const char* origin = has_origin ? owner + label_length + 1 : "";
    const size_t origin_length = has_origin ? owner_length - label_length - 1 : 0;
    if (origin_length != last_origin_length ||
        !same_text_nocase(origin, last_origin, origin_length)) {
        copy_text(last_origin, last_origin_length, origin, origin_length);
        put_text("$ORIGIN ");
        put_raw(origin, origin_length);
        put_text(".\n");
    }

    owner_field_written = true;
    if (owner_length == last_owner_length && same_text_nocase(owner, last_owner, owner_length)) {
        put_char('\t');
        return true;
    }
    copy_text(last_owner, last_owner_length, owner, owner_length);
    if (label_length > 0) {
        put_raw(owner, label_length);
        put_char('\t');
    } else if (origin_length != 0) {
        put_char('.');
        put_raw(origin, origin_length);
        put_text(".\t");
    } else {
        put_text(".\t");
    }
    return label_length < 8;
}

}  // namespace

record_output_buffer record_output;
uint64_t handed_output_bytes = 0;

[[gnu::noinline]] void make_output_room()
{
    hand_over_text();
    if (record_output.gathering)
        std::fflush(db_stream);
}

// The owner's text, its length and where its first label ends come with
// the record, so that nothing here measures or parses the text again.
bool put_origin_and_owner(const wire_record& record)
{
    return put_owner_text(record.owner, record.owner_length, record.owner_label_length);
}

bool put_origin_and_named_owner(const char* owner, size_t owner_length, size_t label_length)
{
    // No owner is as long as this; the first field is then written out.
    if (!owner_field_written)
        last_owner_length = DNS_NAME_TEXT_SIZE;
    return put_owner_text(owner, owner_length, label_length);
}

// A write error ends the run (the caller's callers see to that), and the
// entry removes the partial temporary file.
bool end_record()
{
    if (!record_output.gathering)
        hand_over_text();
    if (!std::ferror(db_stream))
        return true;
    const int err = errno;
    std::fprintf(stderr, "%s: %s", tmp_name, std::strerror(err));
    return false;
}

void write_record_debug_line(const wire_record& record)
{
    std::fprintf(stderr, "print_output: dname %s type %d class %d ttl %d\n", record.owner,
                 int(record.type), int(record.cls), int(int32_t(record.ttl)));
}

void gather_output(bool on)
{
    hand_over_text();
    record_output.gathering = on;
}

bool hand_over_output()
{
    hand_over_text();
    return !std::ferror(db_stream);
}

void reset_output(const char* origin)
{
    // Text of an earlier copy of the zone goes to the stream before the
    // stream is emptied, so that the emptying sees and reports a failed
    // write as it would have.
    hand_over_text();
    handed_output_bytes = 0;
    copy_text(last_origin, last_origin_length, origin, std::strlen(origin));
    last_owner[0] = '\0';
    last_owner_length = 0;
    owner_field_written = false;
    soa_written = 0;
    soa_minimum = 0;
    passed_over_reset();
}

int write_message_record(const uint8_t* msg, int msglen, const uint8_t* rr,
                         record_outcome (*write)(const wire_record&),
                         int (*extent)(const wire_record&))
{
    if (msglen < 0)
        return -1;
    wire_cursor c = wire_at(msg, msg + msglen, rr);
    wire_record record;
    if (!wire_read_record(c, record))
        return -1;
    switch (write(record)) {
    case record_outcome::taken:
        return extent(record);
    case record_outcome::refused:
        return -1;
    case record_outcome::write_failed:
        break;
    }
    return PRINT_OUTPUT_WRITE_FAILED;
}
