// What the record writers of both profiles share.
#include "zonefile/record_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.hpp"
#include "run/run_state.hpp"
#include "wire/nocase.hpp"
#include "zonefile/passed_over.hpp"

namespace {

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

// The $ORIGIN line and owner field of an owner's text, its length and its
// first label's length.
bool put_owner_text(zone_file_writer& w, const char* owner, size_t owner_length,
                    size_t label_length)
{
    // A first label shorter than the text ends at a dot: the origin follows it.
    const bool has_origin = label_length < owner_length;
    const char* origin = has_origin ? owner + label_length + 1 : "";
    const size_t origin_length = has_origin ? owner_length - label_length - 1 : 0;
    if (origin_length != w.last_origin_length ||
        !same_text_nocase(origin, w.last_origin, origin_length)) {
        copy_text(w.last_origin, w.last_origin_length, origin, origin_length);
        put_text(w, "$ORIGIN ");
        put_raw(w, origin, origin_length);
        put_text(w, ".\n");
    }

    w.owner_field_written = true;
    if (owner_length == w.last_owner_length && same_text_nocase(owner, w.last_owner, owner_length)) {
        put_char(w, '\t');
        return true;
    }
    copy_text(w.last_owner, w.last_owner_length, owner, owner_length);
    if (label_length > 0) {
        put_raw(w, owner, label_length);
        put_char(w, '\t');
    } else if (origin_length != 0) {
        put_char(w, '.');
        put_raw(w, origin, origin_length);
        put_text(w, ".\t");
    } else {
        put_text(w, ".\t");
    }
    return label_length < 8;
}

}  // namespace

void zone_text_output::attach(FILE* stream, const char* path)
{
    stream_ = stream;
    path_ = path;
}

void zone_text_output::hand_over_text()
{
    if (length_ > 0)
        std::fwrite(text_, 1, length_, stream_);
    handed_ += length_;
    length_ = 0;
}

[[gnu::noinline]] void zone_text_output::make_room()
{
    hand_over_text();
    if (gathering_)
        std::fflush(stream_);
}

void zone_text_output::gather(bool on)
{
    hand_over_text();
    gathering_ = on;
}

bool zone_text_output::hand_over()
{
    hand_over_text();
    return !std::ferror(stream_);
}

bool zone_text_output::flush()
{
    return hand_over() && std::fflush(stream_) == 0;
}

int zone_text_output::empty()
{
    hand_over_text();
    return os.empty_stream(stream_);
}

int zone_text_output::sync()
{
    hand_over_text();
    return os.sync_stream(stream_);
}

void zone_text_output::start_zone_text()
{
    hand_over_text();
    handed_ = 0;
}

int zone_text_output::close()
{
    hand_over_text();
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    return closed;
}

void zone_text_output::discard()
{
    length_ = 0;
    if (stream_ != nullptr)
        std::fclose(stream_);
    stream_ = nullptr;
}

// A write error ends the run (the caller's callers see to that), and the
// entry removes the partial temporary file.
bool zone_text_output::end_record()
{
    if (!gathering_)
        hand_over_text();
    if (!std::ferror(stream_))
        return true;
    const int err = errno;
    std::fprintf(stderr, "%s: %s", path_, std::strerror(err));
    return false;
}

// The owner's text, its length and where its first label ends come with
// the record, so that nothing here measures or parses the text again.
bool put_origin_and_owner(zone_file_writer& w, const wire_record& record)
{
    return put_owner_text(w, record.owner, record.owner_length, record.owner_label_length);
}

bool put_origin_and_named_owner(zone_file_writer& w, const char* owner, size_t owner_length,
                                size_t label_length)
{
    // No owner is as long as this; the first field is then written out.
    if (!w.owner_field_written)
        w.last_owner_length = DNS_NAME_TEXT_SIZE;
    return put_owner_text(w, owner, owner_length, label_length);
}

void write_record_debug_line(const wire_record& record)
{
    std::fprintf(stderr, "print_output: dname %s type %d class %d ttl %d\n", record.owner,
                 int(record.type), int(record.cls), int(int32_t(record.ttl)));
}

void reset_output(zone_file_writer& w, const char* origin)
{
    w.out.start_zone_text();
    copy_text(w.last_origin, w.last_origin_length, origin, std::strlen(origin));
    w.last_owner[0] = '\0';
    w.last_owner_length = 0;
    w.owner_field_written = false;
    w.soa_written = 0;
    w.soa_minimum = 0;
    passed_over_reset(w.passed_over);
}

int write_message_record(zone_file_writer& w, const uint8_t* msg, int msglen, const uint8_t* rr,
                         record_outcome (*write)(zone_file_writer&, const wire_record&),
                         int (*extent)(const wire_record&))
{
    if (msglen < 0)
        return -1;
    wire_cursor c = wire_at(msg, msg + msglen, rr);
    wire_record record;
    if (!wire_read_record(c, record))
        return -1;
    switch (write(w, record)) {
    case record_outcome::taken:
        return extent(record);
    case record_outcome::refused:
        return -1;
    case record_outcome::write_failed:
        break;
    }
    return PRINT_OUTPUT_WRITE_FAILED;
}
