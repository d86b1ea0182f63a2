// bench_server: a loopback primary that costs its clients as little as it can.
//
//   bench_server [-l LIFETIME] [-c CONNECTIONS] ZONE FILE [ZONE FILE ...]
//
// Reads each zone's master file once at start and prepares its whole AXFR
// answer as one run of framed messages, one record each (the SOA, every other
// record in file order, the SOA again). It listens on 127.0.0.1 and a free
// port, prints that port on a line of its own, and then serves connections
// one after another: an SOA query gets the zone's SOA, an AXFR query the
// prepared run, written as fast as the socket takes it. So the time a client
// takes for a transfer is its own. It ends after LIFETIME seconds (default
// 900) or after CONNECTIONS connections (default: no limit), whichever comes
// first, and never sends anything it was not asked for.
//
// The master files it reads are those of the benchmarks' zone generator:
// $TTL and $ORIGIN lines, one record a line, owners absolute, relative, "@"
// or blank (the previous owner), optional TTL and class IN, and the types
// SOA, NS, A, AAAA, CNAME, PTR, MX and TXT. Anything else stops it with the
// line's number.
//
// This is a test peer, not part of the programs: it talks to the sockets
// directly because it needs listen and accept, which the programs' service
// table does not carry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t TYPE_A = 1, TYPE_NS = 2, TYPE_CNAME = 5, TYPE_SOA = 6, TYPE_PTR = 12,
                   TYPE_MX = 15, TYPE_TXT = 16, TYPE_AAAA = 28, TYPE_AXFR = 252;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t HEADER_SIZE = 12;
// Every prepared message holds the zone's name as its question, right
// behind the header; names inside the zone point there.
constexpr uint16_t QUESTION_NAME_POINTER = 0xc000 | HEADER_SIZE;
constexpr uint16_t FLAGS_QR_AA = 0x8400;
constexpr uint16_t FLAG_RD = 0x0100;
constexpr unsigned RCODE_REFUSED = 5;

void put_u16(bytes& out, unsigned v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put_u32(bytes& out, uint32_t v)
{
    put_u16(out, v >> 16);
    put_u16(out, v & 0xffff);
}
void set_u16(uint8_t* at, unsigned v)
{
    at[0] = uint8_t(v >> 8);
    at[1] = uint8_t(v);
}
unsigned get_u16(const uint8_t* at) { return unsigned(at[0]) << 8 | at[1]; }

// A domain name as its labels, absolute, without the root label.
using labels = std::vector<std::string>;

bool same_label(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits dotted text into labels; false on an empty label or one above 63 bytes.
bool split_labels(std::string_view text, labels& out)
{
    out.clear();
    if (text.empty() || text == ".")
        return true;
    if (text.back() == '.')
        text.remove_suffix(1);
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63)
            return false;
        out.emplace_back(label);
        if (dot == std::string_view::npos)
            return true;
        text.remove_prefix(dot + 1);
    }
}

// The labels of `text` as a master file means it under `origin`.
bool resolve_name(std::string_view text, const labels& origin, labels& out)
{
    if (text == "@") {
        out = origin;
        return true;
    }
    if (!split_labels(text, out))
        return false;
    if (text.back() != '.')
        out.insert(out.end(), origin.begin(), origin.end());
    return true;
}

// Writes `name`; a name at or below `zone` ends in a pointer to the question.
void put_name(bytes& out, const labels& name, const labels& zone)
{
    size_t own = name.size();
    bool below_zone = name.size() >= zone.size();
    for (size_t i = 0; below_zone && i < zone.size(); ++i)
        below_zone = same_label(name[name.size() - zone.size() + i], zone[i]);
    if (below_zone)
        own = name.size() - zone.size();
    for (size_t i = 0; i < own; ++i) {
        out.push_back(uint8_t(name[i].size()));
        out.insert(out.end(), name[i].begin(), name[i].end());
    }
    if (below_zone)
        put_u16(out, QUESTION_NAME_POINTER);
    else
        out.push_back(0);
}

void put_plain_name(bytes& out, const labels& name)
{
    for (const std::string& label : name) {
        out.push_back(uint8_t(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

// Splits a line into fields: blanks separate, a quoted field keeps its
// blanks (quotes dropped, \X taken as X, \DDD as that byte), ';' starts a
// comment. `quoted` tells which fields were quoted.
bool split_fields(const std::string& line, std::vector<std::string>& fields, std::vector<bool>& quoted)
{
    fields.clear();
    quoted.clear();
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == ';')
            break;
        std::string field;
        const bool is_quoted = c == '"';
        if (is_quoted)
            ++i;
        while (i < line.size()) {
            const char d = line[i];
            if (is_quoted ? d == '"' : (d == ' ' || d == '\t' || d == '\r' || d == ';'))
                break;
            if (d == '\\' && i + 1 < line.size()) {
                if (i + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
                    std::isdigit(static_cast<unsigned char>(line[i + 2])) &&
                    std::isdigit(static_cast<unsigned char>(line[i + 3]))) {
                    field.push_back(char((line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 +
                                         (line[i + 3] - '0')));
                    i += 4;
                } else {
                    field.push_back(line[i + 1]);
                    i += 2;
                }
                continue;
            }
            field.push_back(d);
            ++i;
        }
        if (is_quoted) {
            if (i >= line.size())
                return false;
            ++i;
        }
        fields.push_back(field);
        quoted.push_back(is_quoted);
    }
    return true;
}

bool all_digits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The decimal number in `text` if it is all digits and at most `max`.
bool parse_number(const std::string& text, uint32_t max, uint32_t& value)
{
    if (!all_digits(text))
        return false;
    uint64_t v = 0;
    for (char c : text) {
        v = v * 10 + uint64_t(c - '0');
        if (v > max)
            return false;
    }
    value = uint32_t(v);
    return true;
}

bool type_code(const std::string& text, uint16_t& type)
{
    static const struct {
        const char* name;
        uint16_t code;
    } known[] = {{"A", TYPE_A},     {"NS", TYPE_NS}, {"CNAME", TYPE_CNAME}, {"SOA", TYPE_SOA},
                 {"PTR", TYPE_PTR}, {"MX", TYPE_MX}, {"TXT", TYPE_TXT},     {"AAAA", TYPE_AAAA}};
    for (const auto& k : known)
        if (strcasecmp(text.c_str(), k.name) == 0) {
            type = k.code;
            return true;
        }
    return false;
}

// The RDATA of one record from its fields; false when they do not fit the type.
bool put_rdata(bytes& out, uint16_t type, const std::vector<std::string>& data,
               const labels& origin, const labels& zone)
{
    labels name;
    switch (type) {
    case TYPE_A: {
        in_addr a{};
        if (data.size() != 1 || inet_pton(AF_INET, data[0].c_str(), &a) != 1)
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        out.insert(out.end(), p, p + 4);
        return true;
    }
    case TYPE_AAAA: {
        in6_addr a{};
        if (data.size() != 1 || inet_pton(AF_INET6, data[0].c_str(), &a) != 1)
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        out.insert(out.end(), p, p + 16);
        return true;
    }
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_PTR:
        if (data.size() != 1 || !resolve_name(data[0], origin, name))
            return false;
        put_name(out, name, zone);
        return true;
    case TYPE_MX: {
        uint32_t preference = 0;
        if (data.size() != 2 || !parse_number(data[0], 0xffff, preference) ||
            !resolve_name(data[1], origin, name))
            return false;
        put_u16(out, preference);
        put_name(out, name, zone);
        return true;
    }
    case TYPE_TXT:
        if (data.empty())
            return false;
        for (const std::string& s : data) {
            if (s.size() > 255)
                return false;
            out.push_back(uint8_t(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
        return true;
    case TYPE_SOA: {
        labels rname;
        if (data.size() != 7 || !resolve_name(data[0], origin, name) ||
            !resolve_name(data[1], origin, rname))
            return false;
        put_name(out, name, zone);
        put_name(out, rname, zone);
        for (size_t i = 2; i < 7; ++i) {
            uint32_t value = 0;
            if (!parse_number(data[i], 0xffffffff, value))
                return false;
            put_u32(out, value);
        }
        return true;
    }
    default:
        return false;
    }
}

// One zone as the server hands it out.
struct served_zone {
    labels name;
    bytes question_name;   // the zone's name in wire form, uncompressed
    bytes soa_record;      // the SOA record as it sits behind the question
    bytes stream;          // the framed AXFR messages, IDs filled per query
    std::vector<size_t> message_starts;  // offset of each frame in `stream`
    size_t records = 0;
};

// Appends one framed message holding `record` to the zone's stream.
void add_message(served_zone& zone, const bytes& record)
{
    const size_t start = zone.stream.size();
    zone.message_starts.push_back(start);
    bytes& out = zone.stream;
    put_u16(out, 0);  // frame length, set below
    put_u16(out, 0);  // ID, set per query
    put_u16(out, FLAGS_QR_AA);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u16(out, 0);
    put_u16(out, 0);
    out.insert(out.end(), zone.question_name.begin(), zone.question_name.end());
    put_u16(out, TYPE_AXFR);
    put_u16(out, CLASS_IN);
    out.insert(out.end(), record.begin(), record.end());
    set_u16(&out[start], unsigned(out.size() - start - 2));
}

// Reads FILE for zone `zone_text`; prints the reason and returns false on failure.
bool load_zone(const char* zone_text, const char* path, served_zone& zone)
{
    if (!split_labels(zone_text, zone.name)) {
        fprintf(stderr, "bench_server: bad zone name %s\n", zone_text);
        return false;
    }
    put_plain_name(zone.question_name, zone.name);
    FILE* in = fopen(path, "r");
    if (!in) {
        perror(path);
        return false;
    }
    labels origin = zone.name, owner;
    bool have_owner = false;
    uint32_t default_ttl = 3600;
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    std::vector<bytes> records;
    std::string line;
    char chunk[4096];
    unsigned line_no = 0;
    bool ok = true;
    while (ok && fgets(chunk, sizeof chunk, in)) {
        line += chunk;
        if (line.back() != '\n' && !feof(in))
            continue;
        if (line.back() == '\n')
            line.pop_back();
        ++line_no;
        const bool blank_owner = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        ok = split_fields(line, fields, quoted);
        line.clear();
        if (!ok || fields.empty())
            continue;
        if (fields[0] == "$TTL") {
            ok = fields.size() == 2 && parse_number(fields[1], 0x7fffffff, default_ttl);
            continue;
        }
        if (fields[0] == "$ORIGIN" && fields.size() == 2) {
            ok = resolve_name(fields[1], origin, origin);
            continue;
        }
        size_t f = 0;
        if (!blank_owner) {
            ok = resolve_name(fields[f++], origin, owner);
            have_owner = ok;
        }
        uint32_t ttl = default_ttl;
        uint16_t type = 0;
        for (; ok && f < fields.size(); ++f) {
            if (all_digits(fields[f]))
                ok = parse_number(fields[f], 0x7fffffff, ttl);
            else if (strcasecmp(fields[f].c_str(), "IN") != 0)
                break;
        }
        ok = ok && have_owner && f < fields.size() && type_code(fields[f], type);
        if (!ok)
            break;
        bytes record;
        put_name(record, owner, zone.name);
        put_u16(record, type);
        put_u16(record, CLASS_IN);
        put_u32(record, ttl);
        put_u16(record, 0);
        const size_t rdata_start = record.size();
        std::vector<std::string> data(fields.begin() + long(f) + 1, fields.end());
        ok = put_rdata(record, type, data, origin, zone.name);
        set_u16(&record[rdata_start - 2], unsigned(record.size() - rdata_start));
        if (ok && type == TYPE_SOA && zone.soa_record.empty())
            zone.soa_record = record;
        else if (ok && type != TYPE_SOA)
            records.push_back(std::move(record));
    }
    fclose(in);
    if (!ok) {
        fprintf(stderr, "bench_server: %s:%u: cannot read this line\n", path, line_no);
        return false;
    }
    if (zone.soa_record.empty()) {
        fprintf(stderr, "bench_server: %s: no SOA record\n", path);
        return false;
    }
    add_message(zone, zone.soa_record);
    for (const bytes& record : records)
        add_message(zone, record);
    add_message(zone, zone.soa_record);
    zone.records = records.size() + 2;
    return true;
}

// Writes all of `data`; false when the client has gone.
bool write_all(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Reads exactly `len` bytes; false at the end of the stream or on an error.
bool read_all(int fd, uint8_t* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = read(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Sends a framed answer: the query's header and question with `flags`, the
// counts given, then `answer`.
bool send_answer(int fd, const uint8_t* query, size_t question_end, unsigned flags,
                 unsigned ancount, const bytes& answer)
{
    bytes out;
    put_u16(out, 0);
    out.insert(out.end(), query, query + question_end);
    set_u16(&out[2 + 2], flags);
    set_u16(&out[2 + 4], 1);
    set_u16(&out[2 + 6], ancount);
    set_u16(&out[2 + 8], 0);
    set_u16(&out[2 + 10], 0);
    out.insert(out.end(), answer.begin(), answer.end());
    set_u16(&out[0], unsigned(out.size() - 2));
    return write_all(fd, out.data(), out.size());
}

bool send_transfer(int fd, served_zone& zone, unsigned id)
{
    for (size_t start : zone.message_starts)
        set_u16(&zone.stream[start + 2], id);
    return write_all(fd, zone.stream.data(), zone.stream.size());
}

// Answers one query; false when the connection is to end.
bool answer_query(int fd, const uint8_t* query, size_t len, std::vector<served_zone>& zones)
{
    if (len < HEADER_SIZE || get_u16(query + 4) != 1)
        return false;
    size_t pos = HEADER_SIZE;
    while (pos < len && query[pos] != 0 && query[pos] < 64)
        pos += 1 + query[pos];
    if (pos >= len || query[pos] != 0 || len - pos < 5)
        return false;
    const size_t name_end = pos + 1;
    const size_t question_end = name_end + 4;
    const unsigned qtype = get_u16(query + name_end);
    const unsigned flags = FLAGS_QR_AA | (get_u16(query + 2) & FLAG_RD);
    for (served_zone& zone : zones) {
        const bytes& qn = zone.question_name;
        if (qn.size() != name_end - HEADER_SIZE ||
            strncasecmp(reinterpret_cast<const char*>(qn.data()),
                        reinterpret_cast<const char*>(query + HEADER_SIZE), qn.size()) != 0)
            continue;
        if (qtype == TYPE_AXFR)
            return send_transfer(fd, zone, get_u16(query));
        if (qtype == TYPE_SOA)
            return send_answer(fd, query, question_end, flags, 1, zone.soa_record);
        return send_answer(fd, query, question_end, flags, 0, {});
    }
    return send_answer(fd, query, question_end, (flags & ~0x0400u) | RCODE_REFUSED, 0, {});
}

void serve_connection(int fd, std::vector<served_zone>& zones)
{
    uint8_t query[65535];
    uint8_t frame[2];
    while (read_all(fd, frame, 2)) {
        const size_t len = get_u16(frame);
        if (!read_all(fd, query, len) || !answer_query(fd, query, len, zones))
            return;
    }
}

// A listening socket on 127.0.0.1 and a free port; -1 on failure.
int listen_loopback(unsigned& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sin_len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || listen(fd, 16) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sin_len) < 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return fd;
}

int usage()
{
    fprintf(stderr, "usage: bench_server [-l LIFETIME] [-c CONNECTIONS] ZONE FILE [ZONE FILE ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned lifetime = 900;
    unsigned long max_connections = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (strcmp(argv[arg], "-l") == 0)
            lifetime = unsigned(strtoul(argv[arg + 1], nullptr, 10));
        else if (strcmp(argv[arg], "-c") == 0)
            max_connections = strtoul(argv[arg + 1], nullptr, 10);
        else
            return usage();
    }
    if (arg >= argc || (argc - arg) % 2 != 0 || lifetime == 0)
        return usage();
    // The lifetime covers loading too: a server left behind ends by itself.
    alarm(lifetime);
    std::vector<served_zone> zones((size_t(argc - arg)) / 2);
    for (size_t z = 0; z < zones.size(); ++z)
        if (!load_zone(argv[arg + 2 * z], argv[arg + 2 * z + 1], zones[z]))
            return 1;
    unsigned port = 0;
    const int listener = listen_loopback(port);
    if (listener < 0) {
        perror("bench_server: listen");
        return 1;
    }
    printf("%u\n", port);
    fflush(stdout);
    unsigned long served = 0;
    while (max_connections == 0 || served < max_connections) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0) {
            perror("bench_server: accept");
            return 1;
        }
        serve_connection(fd, zones);
        close(fd);
        ++served;
    }
    close(listener);
    return 0;
}
