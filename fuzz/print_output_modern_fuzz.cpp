// Fuzz target: the modern profile's writer on the records of a transfer.
//
// The input is a run of TCP frames (2-byte length, then the message), as a
// server sends them after the AXFR query. Each message's records are handed
// to print_output_modern one after another, as getzone hands them over with
// many records per message: behind one question when QDCOUNT is not 0, up to
// ANCOUNT records (at least one), the next where the writer says the last
// one ended. The writer's state runs on from message to message.
//
// Part of the writer's work is done by libknot, which the sanitizers do not
// see into; so each message ends where an inaccessible page begins, and a
// read one byte past the message, from our code or the library's, stops
// the run. Checked besides: print_output_modern gives -1 or a count that
// stays inside the message, and the file holds only printable ASCII, tabs
// and line ends (every other byte is written as \DDD).
//
// And the modern profile's promise: the file, read back with libknot's
// zone parser, holds exactly the records written, each equal to the record
// on the wire: owner (letter case aside, as owner fields compare), TTL as
// read, class, type and RDATA with every compressed name expanded (those of
// the types libknot knows, and of MD, MF, MB, MG, MR, MINFO, NSAP-PTR, PX,
// NXT and SIG, whose names RFC 1035 and some senders compress).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libknot/libknot.h>
#include <libzscanner/scanner.h>
}

#include "agent_setup.hpp"
#include "zonefile/service_tables.hpp"
#include "fuzz_support.hpp"
#include "zonefile/modern_writer.hpp"
#include "run/run_state.hpp"
#include "wire/cursor.hpp"
#include "zonefile/zone_writer.hpp"

namespace {

char fuzz_tmp_name[] = "print_output_modern-fuzz.db";

// The largest message a frame can hold, and the pages for it: the message
// is copied to the end of `room`, right before `guard`.
constexpr size_t MESSAGE_MAX = 65535;
uint8_t* room = nullptr;
size_t room_size = 0;

void map_room()
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    room_size = (MESSAGE_MAX + page - 1) / page * page;
    void* area = mmap(nullptr, room_size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fuzz_check(area != MAP_FAILED, "the message pages can be mapped");
    room = static_cast<uint8_t*>(area);
    fuzz_check(mprotect(room + room_size, page, PROT_NONE) == 0, "the guard page can be set");
}

// Whether every byte written so far is printable ASCII, a tab or a line end.
bool file_is_plain_text()
{
    std::fflush(db_stream);
    std::rewind(db_stream);
    int c;
    bool plain = true;
    while ((c = std::fgetc(db_stream)) != EOF)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'))
            plain = false;
    std::fseek(db_stream, 0, SEEK_END);
    return plain;
}

// A record as the file must hold it.
struct expected_record {
    std::vector<uint8_t> owner;  // uncompressed, lower case
    uint16_t type;
    uint16_t cls;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
};
std::vector<expected_record> expected;

// Where the names lie in RDATA of the types libknot keeps as bytes: behind
// `before` bytes, `names` names, then the rest.
struct name_layout {
    uint16_t type;
    uint8_t before;
    uint8_t names;
};
// The types the writer formats itself are here too: it expands their names
// as the C library does, which takes a pointer that points forward, where
// libknot takes only pointers back.
constexpr name_layout opaque_name_layouts[] = {
    {3, 0, 1}, {4, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {14, 0, 2},
    {23, 0, 1}, {26, 2, 2}, {30, 0, 1}, {24, 18, 1},
    {2, 0, 1}, {5, 0, 1}, {12, 0, 1}, {15, 2, 1}, {6, 0, 2}, {46, 18, 1},
};

// The name at `start`, uncompressed, added to `out`; gives the bytes it
// takes at `start`, or -1. Pointers may point anywhere in the message, 128
// of them at most.
int unpack_name(const uint8_t* msg, const uint8_t* end, const uint8_t* start,
                std::vector<uint8_t>& out)
{
    const uint8_t* p = start;
    const uint8_t* after = nullptr;  // behind the name's first pointer
    size_t length = 0;
    for (int hops = 0; hops <= 128;) {
        if (p < msg || p >= end)
            return -1;
        const uint8_t n = *p;
        if ((n & 0xc0) == 0xc0) {
            if (end - p < 2)
                return -1;
            if (after == nullptr)
                after = p + 2;
            p = msg + (size_t(n & 0x3f) << 8 | p[1]);
            ++hops;
            continue;
        }
        if ((n & 0xc0) != 0 || end - p < n + 1)
            return -1;
        length += n + 1u;
        if (length > 255)
            return -1;
        out.insert(out.end(), p, p + n + 1);
        if (n == 0)
            return int((after != nullptr ? after : p + 1) - start);
        p += n + 1;
    }
    return -1;
}

// RDATA as on the wire with the names of `layout` expanded.
bool expand_names(const uint8_t* msg, const uint8_t* rdata, const uint8_t* end,
                  const name_layout& layout, std::vector<uint8_t>& out)
{
    if (size_t(end - rdata) < layout.before)
        return false;
    out.assign(rdata, rdata + layout.before);
    const uint8_t* p = rdata + layout.before;
    for (int i = 0; i < layout.names; ++i) {
        const int length = unpack_name(msg, end, p, out);
        if (length <= 0)
            return false;
        p += length;
    }
    out.insert(out.end(), p, end);
    return true;
}

// The record at `rr` as the file must hold it: its names expanded where
// the library expands them when it takes the record apart, or where a
// name layout above says; its RDATA as it is otherwise (the generic form
// of an A outside IN and HS, say, which the library does not take). False
// when the owner or the fixed fields cannot be read.
bool expected_of(const uint8_t* msg, size_t len, const uint8_t* rr, expected_record& out)
{
    const uint8_t* end = msg + len;
    out.owner.clear();
    const int owner_length = unpack_name(msg, end, rr, out.owner);
    if (owner_length <= 0 || size_t(end - rr) < size_t(owner_length) + 10)
        return false;
    knot_dname_to_lower(out.owner.data());
    const uint8_t* fixed = rr + owner_length;
    out.type = uint16_t(fixed[0] << 8 | fixed[1]);
    out.cls = uint16_t(fixed[2] << 8 | fixed[3]);
    out.ttl = dns_ttl_as_read(uint32_t(fixed[4]) << 24 | uint32_t(fixed[5]) << 16 |
                              uint32_t(fixed[6]) << 8 | fixed[7]);
    const size_t rdlength = size_t(fixed[8] << 8 | fixed[9]);
    const uint8_t* rdata = fixed + 10;
    if (size_t(end - rdata) < rdlength)
        return false;
    for (const name_layout& layout : opaque_name_layouts)
        if (layout.type == out.type)
            return expand_names(msg, rdata, rdata + rdlength, layout, out.rdata);
    out.rdata.assign(rdata, rdata + rdlength);
    knot_rrset_t rrset;
    knot_rrset_init_empty(&rrset);
    size_t pos = size_t(rr - msg);
    if (knot_rrset_rr_from_wire(msg, &pos, len, &rrset, nullptr, false) == KNOT_EOK) {
        const knot_rdata_t* parsed = rrset.rrs.rdata;
        out.rdata.assign(parsed->data, parsed->data + parsed->len);
        knot_rrset_clear(&rrset, nullptr);
    }
    return true;
}

zs_scanner_t scanner;

// Stands for A in a class other than IN and HS, whose data has a form of
// its class (written in the generic form): the zone parser, which takes
// class IN only, would read it as IN's address.
constexpr uint16_t CLASS_BOUND_A = 65534;

// The class of each record line of `text`, in order, as its class field
// says; `text` becomes the same file with every class field IN, the one
// class the zone parser takes, and the type field of a class-bound A
// TYPE65534. False when a record line's class field is none of IN, CH, HS
// and CLASSnn.
bool take_classes(std::vector<char>& text, std::vector<uint16_t>& classes)
{
    std::string out;
    const std::string_view all(text.data(), text.size() - 1);
    for (size_t line = 0; line < all.size();) {
        size_t end = all.find('\n', line);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view row = all.substr(line, end - line);
        line = end + 1;
        if (row.empty() || row[0] == '$' || row.substr(0, 2) == "\t\t") {
            out.append(row).append("\n");
            continue;
        }
        // owner \t TTL \t class \t type \t data
        const size_t class_at = row.find('\t', row.find('\t') + 1);
        const size_t type_at = class_at == std::string_view::npos ? class_at
                                                                  : row.find('\t', class_at + 1);
        const size_t data_at = type_at == std::string_view::npos ? type_at
                                                                 : row.find('\t', type_at + 1);
        if (data_at == std::string_view::npos)
            return false;
        const std::string_view name = row.substr(class_at + 1, type_at - class_at - 1);
        const std::string_view type = row.substr(type_at + 1, data_at - type_at - 1);
        uint16_t cls = 0;
        if (name == "IN")
            cls = 1;
        else if (name == "CH")
            cls = 3;
        else if (name == "HS")
            cls = 4;
        else if (name.size() > 5 && name.substr(0, 5) == "CLASS")
            cls = uint16_t(std::strtoul(std::string(name.substr(5)).c_str(), nullptr, 10));
        else
            return false;
        classes.push_back(cls);
        const bool class_bound = type == "A" && cls != 1 && cls != 4;
        out.append(row.substr(0, class_at + 1)).append("IN\t");
        out.append(class_bound ? "TYPE65534" : std::string(type));
        out.append(row.substr(data_at)).append("\n");
    }
    text.assign(out.begin(), out.end());
    text.push_back('\0');
    return true;
}

// What a record that reads back otherwise holds, and the file.
void report_data(size_t number, const expected_record& want, std::span<const uint8_t> got,
                 const std::vector<char>& text)
{
    std::fprintf(fuzz_report_stream, "record %zu, type %u:\nwire: ", number,
                 unsigned(want.type));
    for (const uint8_t b : want.rdata)
        std::fprintf(fuzz_report_stream, "%02x", b);
    std::fprintf(fuzz_report_stream, "\nfile: ");
    for (const uint8_t b : got)
        std::fprintf(fuzz_report_stream, "%02x", b);
    std::fprintf(fuzz_report_stream, "\n");
    std::fwrite(text.data(), 1, text.size() - 1, fuzz_report_stream);
}

// Reads the file back and compares it, record by record, with `expected`.
void check_read_back()
{
    std::fflush(db_stream);
    const long size = std::ftell(db_stream);
    std::vector<char> text(size_t(size) + 1);
    std::rewind(db_stream);
    fuzz_check(std::fread(text.data(), 1, size_t(size), db_stream) == size_t(size),
               "the file can be read");
    std::fseek(db_stream, 0, SEEK_END);
    std::vector<uint16_t> classes;
    fuzz_check(take_classes(text, classes), "each record line has a class field");
    const size_t parsed_size = text.size() - 1;
    fuzz_check(classes.size() == expected.size(), "each record written is one line");
    fuzz_check(zs_init(&scanner, "modern.example.", 1, 0) == 0, "the zone parser starts");
    fuzz_check(zs_set_input_string(&scanner, text.data(), parsed_size) == 0,
               "the zone parser takes the file");
    size_t i = 0;
    while (zs_parse_record(&scanner) == 0 && scanner.state == ZS_STATE_DATA) {
        fuzz_check(i < expected.size(), "the file holds no record more than was written");
        const expected_record& want = expected[i++];
        knot_dname_to_lower(scanner.r_owner);
        fuzz_check(scanner.r_owner_length == want.owner.size() &&
                       std::memcmp(scanner.r_owner, want.owner.data(), want.owner.size()) == 0,
                   "a record's owner reads back as on the wire");
        const bool class_bound = want.type == 1 && want.cls != 1 && want.cls != 4;
        fuzz_check(scanner.r_type == (class_bound ? CLASS_BOUND_A : want.type) &&
                       classes[i - 1] == want.cls &&
                       scanner.r_ttl == want.ttl,
                   "a record's type, class and TTL read back as on the wire");
        const bool same_data =
            scanner.r_data_length == want.rdata.size() &&
            (want.rdata.empty() ||
             std::memcmp(scanner.r_data, want.rdata.data(), want.rdata.size()) == 0);
        if (!same_data)
            report_data(i, want, std::span<const uint8_t>(scanner.r_data, scanner.r_data_length),
                        text);
        fuzz_check(same_data, "a record's data reads back as on the wire");
    }
    if (scanner.state == ZS_STATE_ERROR) {
        std::fprintf(fuzz_report_stream, "zone parser: line %llu: %s\n",
                     static_cast<unsigned long long>(scanner.line_counter),
                     zs_strerror(scanner.error.code));
        std::fwrite(text.data(), 1, parsed_size, fuzz_report_stream);
    }
    fuzz_check(scanner.state == ZS_STATE_EOF, "the zone parser reads the whole file");
    fuzz_check(i == expected.size(), "every record written reads back");
    zs_deinit(&scanner);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_agent(fuzz_tmp_name);
    map_room();
    debug_level = 3;  // the writer's own debug lines too
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    empty_db_stream();
    reset_output(fuzz_writer, "modern.example");
    expected.clear();

    for_each_frame(data, size, [](const uint8_t* frame, size_t len) {
        uint8_t* msg = room + room_size - len;
        std::memcpy(msg, frame, len);
        const unsigned records = len >= 12 && getshort(msg + 6) > 0 ? getshort(msg + 6) : 1;
        const uint8_t* rr = records_start(msg, len);
        for (unsigned i = 0; i < records && rr < msg + len; ++i) {
            std::fflush(db_stream);
            const long before = std::ftell(db_stream);
            const int used = print_output_modern(fuzz_writer, msg, int(len), rr);
            std::fflush(db_stream);
            if (used > 0 && std::ftell(db_stream) != before) {
                expected_record record;
                fuzz_check(expected_of(msg, len, rr, record),
                           "a record written is one the library takes apart");
                expected.push_back(record);
            }
            fuzz_check(used == -1 || used > 0, "print_output_modern gives -1 or a positive count");
            if (used < 0)
                break;
            fuzz_check(size_t(used) <= size_t(msg + len - rr), "a record ends inside its message");
            rr += used;
        }
        fuzz_check(!std::ferror(db_stream), "db_stream has no error");
    });
    fuzz_check(file_is_plain_text(), "the file holds only printable ASCII, tabs and line ends");
    check_read_back();
    return 0;
}
