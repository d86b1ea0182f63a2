// Transaction signatures: key files, signing queries, checking answers.
#include "tsig/tsig.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>

#include "platform/os.hpp"
#include "tsig/crypto_library.hpp"
#include "wire/cursor.hpp"
#include "wire/nocase.hpp"
#include "wire/record.hpp"

namespace {

constexpr size_t KEY_FILE_MAX = 16384;

struct algorithm_entry {
    tsig_algorithm algorithm;
    const char* text;       // in a key file
    const char* wire_text;  // the algorithm's domain name, no final dot
    const char* digest;     // OpenSSL's name of the hash
    size_t mac_length;
};

constexpr algorithm_entry ALGORITHMS[] = {
    {tsig_algorithm::hmac_md5, "hmac-md5", "hmac-md5.sig-alg.reg.int", "MD5", 16},
    {tsig_algorithm::hmac_sha1, "hmac-sha1", "hmac-sha1", "SHA1", 20},
    {tsig_algorithm::hmac_sha224, "hmac-sha224", "hmac-sha224", "SHA224", 28},
    {tsig_algorithm::hmac_sha256, "hmac-sha256", "hmac-sha256", "SHA256", 32},
    {tsig_algorithm::hmac_sha384, "hmac-sha384", "hmac-sha384", "SHA384", 48},
    {tsig_algorithm::hmac_sha512, "hmac-sha512", "hmac-sha512", "SHA512", 64},
};

const algorithm_entry& entry_of(tsig_algorithm algorithm)
{
    for (const algorithm_entry& e : ALGORITHMS)
        if (e.algorithm == algorithm)
            return e;
    return ALGORITHMS[3];
}

// ---- key text ----

// Zeroes `length` bytes at `bytes` in a way the compiler keeps even though
// nothing reads them again.
void wipe(void* bytes, size_t length)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// [begin, end) without blanks at either end.
void trim(const char*& begin, const char*& end)
{
    while (begin < end && is_blank(*begin))
        ++begin;
    while (end > begin && is_blank(end[-1]))
        --end;
}

// Dotted text (no escapes, no final dot) to lower-case wire form at `wire`
// (room for DNS_NAME_WIRE_MAX). Gives its length, or 0 for an empty name, an
// empty or long label, a long name, or a blank, control or non-ASCII byte.
size_t name_to_wire(const char* begin, const char* end, uint8_t* wire)
{
    if (begin == end)
        return 0;
    size_t length = 0;
    const char* label = begin;
    for (const char* p = begin;; ++p) {
        if (p == end || *p == '.') {
            const size_t label_length = size_t(p - label);
            if (label_length == 0 || label_length > 63 || length + 1 + label_length + 1 > DNS_NAME_WIRE_MAX)
                return 0;
            wire[length++] = uint8_t(label_length);
            for (const char* q = label; q < p; ++q) {
                const char c = (*q >= 'A' && *q <= 'Z') ? char(*q - 'A' + 'a') : *q;
                if (c <= ' ' || c == '\\' || uint8_t(c) >= 0x7f)
                    return 0;
                wire[length++] = uint8_t(c);
            }
            if (p == end)
                break;
            label = p + 1;
        }
    }
    wire[length++] = 0;
    return length;
}

// The key's name (one final dot allowed) to lower-case text and wire form.
bool parse_key_name(const char* begin, const char* end, tsig_key& key)
{
    if (end > begin && end[-1] == '.')
        --end;
    const size_t wire = name_to_wire(begin, end, key.name_wire);
    if (wire == 0)
        return false;
    key.name_wire_length = wire;
    size_t text = 0;
    for (const char* p = begin; p < end && text + 1 < sizeof key.name; ++p)
        key.name[text++] = (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
    key.name[text] = '\0';
    return true;
}

// Base64 text to the secret; OpenSSL decodes, the padding is taken off here.
bool parse_secret(const char* begin, const char* end, tsig_key& key)
{
    const size_t length = size_t(end - begin);
    if (length == 0 || length % 4 != 0 || length / 4 * 3 > TSIG_SECRET_MAX)
        return false;
    for (const char* p = begin; p < end; ++p)
        if (is_blank(*p))
            return false;
    const crypto_functions* crypto = crypto_library();
    if (crypto == nullptr)
        return false;
    const int decoded = crypto->decode_base64(key.secret, reinterpret_cast<const unsigned char*>(begin),
                                              int(length));
    if (decoded < 0)
        return false;
    size_t padding = 0;
    if (end[-1] == '=')
        padding = end[-2] == '=' ? 2 : 1;
    // "=" may stand only at the end.
    for (const char* p = begin; p < end - padding; ++p)
        if (*p == '=')
            return false;
    if (size_t(decoded) <= padding)
        return false;
    key.secret_length = size_t(decoded) - padding;
    return true;
}

// One key line: [algorithm:]name:secret.
tsig_key_problem parse_key_line(const char* begin, const char* end, tsig_key& key)
{
    const char* colons[3] = {};
    int count = 0;
    for (const char* p = begin; p < end; ++p)
        if (*p == ':') {
            if (count == 2)
                return tsig_key_problem::bad_form;
            colons[count++] = p;
        }
    if (count == 0)
        return tsig_key_problem::bad_form;
    const char* name_begin = begin;
    key.algorithm = tsig_algorithm::hmac_sha256;
    if (count == 2) {
        const char* alg_begin = begin;
        const char* alg_end = colons[0];
        trim(alg_begin, alg_end);
        bool known = false;
        for (const algorithm_entry& e : ALGORITHMS) {
            const size_t n = size_t(alg_end - alg_begin);
            if ((strlen(e.text) == n && strncasecmp(e.text, alg_begin, n) == 0) ||
                (strlen(e.wire_text) == n && strncasecmp(e.wire_text, alg_begin, n) == 0)) {
                key.algorithm = e.algorithm;
                known = true;
            }
        }
        if (!known)
            return tsig_key_problem::unknown_algorithm;
        name_begin = colons[0] + 1;
    }
    const char* name_end = colons[count - 1];
    trim(name_begin, name_end);
    if (!parse_key_name(name_begin, name_end, key))
        return tsig_key_problem::bad_name;
    const char* secret_begin = colons[count - 1] + 1;
    const char* secret_end = end;
    trim(secret_begin, secret_end);
    if (!parse_secret(secret_begin, secret_end, key))
        return tsig_key_problem::bad_secret;
    return tsig_key_problem::none;
}

// ---- key clauses ----
//
// Besides the one line, a key file may hold the key as the name servers'
// configurations write it: a `key:` line, then one field a line,
// `field: value`, the value optionally in double or single quotes.
//
//     key:                          key:
//       - id: xfr.key                   name: "xfr.key"
//         algorithm: hmac-sha256        algorithm: hmac-sha256
//         secret: c2VjcmV0...           secret: "c2VjcmV0..."
//
// The name is `id` or `name`; the algorithm may be left out for
// hmac-sha256 and written without "hmac-" (`sha256`).

// The text of a key file, taken a line at a time.
struct key_text {
    const char* next;
    const char* end;
};

// One line without its comment and the blanks around what is left.
struct content_line {
    const char* begin;
    const char* end;
};

// The next line that holds anything but a comment; false at the end.
bool next_content_line(key_text& text, content_line& out)
{
    while (text.next < text.end) {
        const char* line = text.next;
        const char* line_end = static_cast<const char*>(memchr(line, '\n', size_t(text.end - line)));
        if (line_end == nullptr)
            line_end = text.end;
        text.next = line_end + 1;
        const char* content_end = static_cast<const char*>(memchr(line, '#', size_t(line_end - line)));
        if (content_end == nullptr)
            content_end = line_end;
        trim(line, content_end);
        if (line < content_end) {
            out = {line, content_end};
            return true;
        }
    }
    return false;
}

bool line_is(const content_line& line, const char* word)
{
    const size_t n = strlen(word);
    return size_t(line.end - line.begin) == n && memcmp(line.begin, word, n) == 0;
}

bool is_clause_start(const content_line& line) { return line_is(line, "key:"); }

// The algorithm named by [begin, end): as in a key line, or without "hmac-".
bool clause_algorithm(const char* begin, const char* end, tsig_algorithm& out)
{
    const size_t n = size_t(end - begin);
    for (const algorithm_entry& e : ALGORITHMS) {
        const char* bare = e.text + strlen("hmac-");
        if ((strlen(e.text) == n && strncasecmp(e.text, begin, n) == 0) ||
            (strlen(e.wire_text) == n && strncasecmp(e.wire_text, begin, n) == 0) ||
            (strlen(bare) == n && strncasecmp(bare, begin, n) == 0)) {
            out = e.algorithm;
            return true;
        }
    }
    return false;
}

// The fields of a clause as found; each may be given once.
struct clause_fields {
    content_line name{};
    content_line algorithm{};
    content_line secret{};
    bool has_name = false;
    bool has_algorithm = false;
    bool has_secret = false;
};

// [begin, end) without one pair of matching quotes around it.
void unquote(const char*& begin, const char*& end)
{
    if (end - begin >= 2 && (*begin == '"' || *begin == '\'') && end[-1] == *begin) {
        ++begin;
        --end;
    }
}

// One `[- ]field: value` line into `fields`.
tsig_key_problem take_clause_field(content_line line, clause_fields& fields)
{
    if (line.end - line.begin >= 2 && line.begin[0] == '-' && is_blank(line.begin[1])) {
        line.begin += 2;
        trim(line.begin, line.end);
    }
    const char* colon = static_cast<const char*>(memchr(line.begin, ':', size_t(line.end - line.begin)));
    if (colon == nullptr)
        return tsig_key_problem::bad_clause_line;
    content_line field{line.begin, colon};
    content_line value{colon + 1, line.end};
    trim(field.begin, field.end);
    trim(value.begin, value.end);
    unquote(value.begin, value.end);
    content_line* slot = nullptr;
    bool* seen = nullptr;
    if (line_is(field, "id") || line_is(field, "name")) {
        if (fields.has_name)
            return tsig_key_problem::several_keys;
        slot = &fields.name;
        seen = &fields.has_name;
    } else if (line_is(field, "algorithm")) {
        slot = &fields.algorithm;
        seen = &fields.has_algorithm;
    } else if (line_is(field, "secret")) {
        slot = &fields.secret;
        seen = &fields.has_secret;
    } else {
        return tsig_key_problem::unknown_clause_field;
    }
    if (*seen)
        return tsig_key_problem::repeated_clause_field;
    *slot = value;
    *seen = true;
    return tsig_key_problem::none;
}

// The lines after `key:` to the file's end: one key's fields.
tsig_key_problem parse_key_clause(key_text& lines, tsig_key& key)
{
    clause_fields fields;
    content_line line{};
    while (next_content_line(lines, line)) {
        if (is_clause_start(line))
            return tsig_key_problem::several_keys;
        const tsig_key_problem problem = take_clause_field(line, fields);
        if (problem != tsig_key_problem::none)
            return problem;
    }
    if (!fields.has_name || !fields.has_secret)
        return tsig_key_problem::incomplete_clause;
    key.algorithm = tsig_algorithm::hmac_sha256;
    if (fields.has_algorithm &&
        !clause_algorithm(fields.algorithm.begin, fields.algorithm.end, key.algorithm))
        return tsig_key_problem::unknown_algorithm;
    if (!parse_key_name(fields.name.begin, fields.name.end, key))
        return tsig_key_problem::bad_name;
    if (!parse_secret(fields.secret.begin, fields.secret.end, key))
        return tsig_key_problem::bad_secret;
    return tsig_key_problem::none;
}

// ---- digests ----

// Every digest function below is reached only through a context that
// start_mac made, so the library is loaded wherever one is called.
const crypto_functions& crypto() { return *crypto_library(); }

EVP_MAC* hmac_method(const crypto_functions& functions)
{
    static EVP_MAC* method = nullptr;
    if (method == nullptr)
        method = functions.mac_fetch(nullptr, "HMAC", nullptr);
    return method;
}

// A new MAC context keyed with `key`; null on failure (or without the library).
EVP_MAC_CTX* start_mac(const tsig_key& key)
{
    const crypto_functions* functions = crypto_library();
    if (functions == nullptr)
        return nullptr;
    EVP_MAC* method = hmac_method(*functions);
    if (method == nullptr)
        return nullptr;
    EVP_MAC_CTX* ctx = functions->mac_ctx_new(method);
    if (ctx == nullptr)
        return nullptr;
    char digest[16];
    snprintf(digest, sizeof digest, "%s", entry_of(key.algorithm).digest);
    const OSSL_PARAM params[] = {
        functions->param_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        functions->param_end(),
    };
    if (functions->mac_init(ctx, key.secret, key.secret_length, params) != 1) {
        functions->mac_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool mac_add(EVP_MAC_CTX* ctx, const uint8_t* bytes, size_t length)
{
    return length == 0 || crypto().mac_update(ctx, bytes, length) == 1;
}

bool mac_add_u16(EVP_MAC_CTX* ctx, unsigned v)
{
    const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
    return mac_add(ctx, bytes, 2);
}

// The 48-bit time and the fudge as the TSIG record and its timer
// variables hold them: 8 bytes at `out`.
constexpr size_t TIMERS_LENGTH = 8;
void put_timers(uint8_t* out, uint64_t time_signed, uint16_t fudge)
{
    for (int i = 0; i < 6; ++i)
        out[i] = uint8_t(time_signed >> (40 - 8 * i));
    out[6] = uint8_t(fudge >> 8);
    out[7] = uint8_t(fudge);
}

bool mac_add_timers(EVP_MAC_CTX* ctx, uint64_t time_signed, uint16_t fudge)
{
    uint8_t bytes[TIMERS_LENGTH];
    put_timers(bytes, time_signed, fudge);
    return mac_add(ctx, bytes, sizeof bytes);
}

// Writes the algorithm's name in lower-case wire form into `out` (room for
// DNS_NAME_WIRE_MAX); gives its length.
size_t algorithm_wire(const tsig_key& key, uint8_t* out)
{
    const char* text = entry_of(key.algorithm).wire_text;
    return name_to_wire(text, text + strlen(text), out);
}

// The TSIG variables of RFC 8945 section 4.3.3, with the key's and the
// algorithm's names in canonical form.
bool mac_add_variables(EVP_MAC_CTX* ctx, const tsig_key& key, uint64_t time_signed,
                       uint16_t fudge, uint16_t error, std::span<const uint8_t> other)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const size_t algorithm_length = algorithm_wire(key, algorithm);
    const uint8_t class_ttl[6] = {0, uint8_t(C_ANY), 0, 0, 0, 0};
    return mac_add(ctx, key.name_wire, key.name_wire_length) && mac_add(ctx, class_ttl, 6) &&
           mac_add(ctx, algorithm, algorithm_length) && mac_add_timers(ctx, time_signed, fudge) &&
           mac_add_u16(ctx, error) && mac_add_u16(ctx, unsigned(other.size())) &&
           mac_add(ctx, other.data(), other.size());
}

bool mac_finish(EVP_MAC_CTX* ctx, uint8_t* out, size_t& length)
{
    size_t written = 0;
    if (crypto().mac_final(ctx, out, &written, TSIG_MAC_MAX) != 1)
        return false;
    length = written;
    return true;
}

// Starts the running MAC of the next answer: keyed, and fed the prior MAC.
bool start_chain(tsig_session& session)
{
    if (session.running != nullptr)
        crypto().mac_ctx_free(static_cast<EVP_MAC_CTX*>(session.running));
    EVP_MAC_CTX* ctx = start_mac(*session.key);
    session.running = ctx;
    return ctx != nullptr && mac_add_u16(ctx, unsigned(session.prior_mac_length)) &&
           mac_add(ctx, session.prior_mac, session.prior_mac_length);
}

// ---- the TSIG record of a received message ----

struct received_tsig {
    size_t record_start;  // offset of its owner name
    size_t algorithm_at;  // offset of the algorithm's name
    unsigned arcount;     // the message's ARCOUNT, the TSIG record counted
    uint64_t time_signed;
    uint16_t fudge;
    std::span<const uint8_t> mac;
    uint16_t original_id;
    uint16_t error;
    std::span<const uint8_t> other;
    char key_name[DNS_NAME_TEXT_SIZE];
    char algorithm[DNS_NAME_TEXT_SIZE];
};

enum class tsig_found { none, found, malformed };

// Steps over one record, its owner unexpanded; false when it runs past the
// end.
bool skip_record(wire_cursor& c, uint16_t& type)
{
    wire_skip_name(c);
    wire_fields fields{};
    if (!wire_read_fields(c, fields))
        return false;
    type = fields.type;
    wire_skip(c, fields.rdlength);
    return !c.failed;
}

// Finds the TSIG record: the last record of the additional section, ending
// at the message's end. A message that cannot be walked has none.
tsig_found find_tsig(const uint8_t* msg, size_t length, received_tsig& out)
{
    if (length < size_t(DNS_HEADER_LENGTH))
        return tsig_found::none;
    wire_cursor c = wire_at(msg, msg + length, msg + 4);
    const unsigned qdcount = wire_u16(c);
    const unsigned ancount = wire_u16(c);
    const unsigned nscount = wire_u16(c);
    const unsigned arcount = wire_u16(c);
    if (arcount == 0)
        return tsig_found::none;
    out.arcount = arcount;
    for (unsigned i = 0; i < qdcount; ++i) {
        wire_skip_name(c);
        wire_skip(c, DNS_QUESTION_FIXED_LENGTH);
        if (c.failed)
            return tsig_found::none;
    }
    const unsigned before = ancount + nscount + arcount - 1;
    for (unsigned i = 0; i < before; ++i) {
        uint16_t type = 0;
        if (!skip_record(c, type))
            return tsig_found::none;
        if (type == T_TSIG)
            return tsig_found::malformed;  // a TSIG record that is not the last
    }
    out.record_start = size_t(c.pos - msg);
    if (wire_expand_name(c, out.key_name, DNS_NAME_TEXT_SIZE) < 0)
        return tsig_found::none;
    wire_fields fields{};
    if (!wire_read_fields(c, fields) || fields.type != T_TSIG)
        return tsig_found::none;
    if (fields.cls != C_ANY || wire_left(c) != fields.rdlength)
        return tsig_found::malformed;
    wire_cursor rd = fields.rdata;
    out.algorithm_at = size_t(rd.pos - msg);
    if (wire_expand_name(rd, out.algorithm, DNS_NAME_TEXT_SIZE) < 0)
        return tsig_found::malformed;
    const uint64_t high = wire_u16(rd);
    out.time_signed = (high << 32) | wire_u32(rd);
    out.fudge = wire_u16(rd);
    const uint16_t mac_size = wire_u16(rd);
    out.mac = wire_bytes(rd, mac_size);
    out.original_id = wire_u16(rd);
    out.error = wire_u16(rd);
    const uint16_t other_length = wire_u16(rd);
    out.other = wire_bytes(rd, other_length);
    if (rd.failed || wire_left(rd) != 0)
        return tsig_found::malformed;
    return tsig_found::found;
}

// Keeps a copy of the message behind those held.
bool hold_message(tsig_session& session, const uint8_t* msg, size_t length)
{
    const size_t need = session.held_length + 2 + length;
    if (need > session.held_size) {
        size_t grown = session.held_size == 0 ? 65536 : session.held_size;
        while (grown < need)
            grown *= 2;
        void* block = os.realloc(session.held, grown);
        if (block == nullptr)
            return false;
        session.held = static_cast<uint8_t*>(block);
        session.held_size = grown;
    }
    session.held[session.held_length] = uint8_t(length >> 8);
    session.held[session.held_length + 1] = uint8_t(length);
    memcpy(session.held + session.held_length + 2, msg, length);
    session.held_length = need;
    ++session.held_count;
    return true;
}

tsig_verdict server_verdict(tsig_session& session, uint16_t error)
{
    session.server_error = error;
    switch (error) {
    case TSIG_ERROR_BADSIG: return tsig_verdict::server_badsig;
    case TSIG_ERROR_BADKEY: return tsig_verdict::server_badkey;
    case TSIG_ERROR_BADTIME: return tsig_verdict::server_badtime;
    default: return tsig_verdict::server_error;
    }
}

// An unsigned message: allowed after the first signed answer, up to 99 in a
// row, and then fed to the running MAC and held.
tsig_verdict unsigned_message(tsig_session& session, const uint8_t* msg, size_t length)
{
    if (!session.answer_signed)
        return tsig_verdict::unsigned_answer;
    if (++session.unsigned_run > TSIG_UNSIGNED_RUN_MAX)
        return tsig_verdict::unsigned_run;
    if (!mac_add(static_cast<EVP_MAC_CTX*>(session.running), msg, length))
        return tsig_verdict::bad_mac;
    if (!hold_message(session, msg, length))
        return tsig_verdict::no_memory;
    return tsig_verdict::held;
}

// Whether the record names our key and algorithm. No key (one without a
// name: a zone without one, or whose key could not be read) is named by
// none, so nothing verifies with its empty secret.
bool names_our_key(const tsig_key& key, const received_tsig& tsig)
{
    const algorithm_entry& e = entry_of(key.algorithm);
    return key.name_wire_length != 0 && same_text_nocase(tsig.key_name, key.name) &&
           same_text_nocase(tsig.algorithm, e.wire_text);
}

// The run's key, and whether one was loaded.
tsig_key run_key{};
bool run_key_loaded = false;

}  // namespace

tsig_key_problem tsig_load_run_key(const char* path)
{
    const tsig_key_problem problem = tsig_load_key_file(path, run_key);
    run_key_loaded = problem == tsig_key_problem::none;
    return problem;
}

const tsig_key* tsig_run_key() { return run_key_loaded ? &run_key : nullptr; }

tsig_session::~tsig_session()
{
    if (running != nullptr)
        crypto().mac_ctx_free(static_cast<EVP_MAC_CTX*>(running));
    free(held);
}

const char* tsig_algorithm_text(tsig_algorithm algorithm) { return entry_of(algorithm).text; }

tsig_key_problem tsig_parse_key(const char* text, size_t length, tsig_key& key)
{
    key = tsig_key{};
    // The secret is decoded, and later used, by libcrypto: a key that could
    // not be used is refused here, before any server is asked.
    if (crypto_library() == nullptr)
        return tsig_key_problem::crypto_unavailable;
    key_text lines{text, text + length};
    content_line first{};
    if (!next_content_line(lines, first))
        return tsig_key_problem::no_key;
    if (is_clause_start(first))
        return parse_key_clause(lines, key);
    const tsig_key_problem problem = parse_key_line(first.begin, first.end, key);
    if (problem != tsig_key_problem::none)
        return problem;
    content_line more{};
    return next_content_line(lines, more) ? tsig_key_problem::several_keys : tsig_key_problem::none;
}

tsig_key_problem tsig_load_key_file(const char* path, tsig_key& key)
{
    char text[KEY_FILE_MAX];
    size_t length = 0;
    const os_private_file result = os.read_private_file(path, text, sizeof text, &length);
    tsig_key_problem problem = tsig_key_problem::none;
    switch (result) {
    case os_private_file::ok: problem = tsig_parse_key(text, length, key); break;
    case os_private_file::cannot_open: problem = tsig_key_problem::cannot_open; break;
    case os_private_file::not_regular: problem = tsig_key_problem::not_regular_file; break;
    case os_private_file::readable_by_others: problem = tsig_key_problem::readable_by_others; break;
    case os_private_file::too_large: problem = tsig_key_problem::too_large; break;
    }
    // The secret's text is not left on the stack; errno stays for the line.
    const int saved_errno = errno;
    wipe(text, sizeof text);
    errno = saved_errno;
    return problem;
}

const char* tsig_key_problem_text(tsig_key_problem problem)
{
    switch (problem) {
    case tsig_key_problem::none: return "no problem";
    case tsig_key_problem::cannot_open: return strerror(errno);
    case tsig_key_problem::not_regular_file: return "not a regular file";
    case tsig_key_problem::readable_by_others: return "readable by group or others (chmod 600 it)";
    case tsig_key_problem::too_large: return "too large for a key file";
    case tsig_key_problem::no_key: return "no key line";
    case tsig_key_problem::several_keys: return "more than one key line";
    case tsig_key_problem::bad_form: return "not algorithm:name:secret";
    case tsig_key_problem::unknown_algorithm:
        return "unknown algorithm (hmac-sha256, hmac-sha512, hmac-sha384, hmac-sha224, hmac-sha1, "
               "hmac-md5)";
    case tsig_key_problem::bad_name: return "bad key name";
    case tsig_key_problem::bad_secret: return "secret is not base64";
    case tsig_key_problem::bad_clause_line: return "key clause line is not field: value";
    case tsig_key_problem::unknown_clause_field:
        return "key clause field is not id, name, algorithm or secret";
    case tsig_key_problem::repeated_clause_field: return "key clause field given twice";
    case tsig_key_problem::incomplete_clause: return "key clause without a name or a secret";
    case tsig_key_problem::crypto_unavailable:
        return "cannot load OpenSSL's libcrypto (libcrypto.so.3), which TSIG needs";
    }
    return "bad key file";
}

namespace {

// The fields of a TSIG record that our signer writes.
struct tsig_record_fields {
    std::span<const uint8_t> key_name;   // wire form
    std::span<const uint8_t> algorithm;  // wire form
    uint64_t time_signed;
    std::span<const uint8_t> mac;
    uint16_t error;
    std::span<const uint8_t> other_data;
};

// The bytes a TSIG record takes: its owner, the fixed fields, then in its
// RDATA the algorithm, the timers, the MAC and its size, the original ID,
// the error and the other data with its size.
size_t tsig_record_length(size_t key_name, size_t algorithm, size_t mac, size_t other_data)
{
    return key_name + DNS_RR_FIXED_LENGTH + algorithm + TIMERS_LENGTH + 2 + mac + 6 + other_data;
}

// Appends the TSIG record of `fields` to the message of `length` bytes at
// `msg` (room for `size`) and counts it in ARCOUNT; gives the message's new
// length, or -1 when the record does not fit.
int append_tsig_record(uint8_t* msg, size_t size, size_t length, const tsig_record_fields& fields)
{
    if (size < length || size - length < tsig_record_length(fields.key_name.size(), fields.algorithm.size(),
                                                            fields.mac.size(), fields.other_data.size()))
        return -1;
    uint8_t* out = msg + length;
    memcpy(out, fields.key_name.data(), fields.key_name.size());
    out += fields.key_name.size();
    uint8_t* rdlength_at = out + 8;
    const uint8_t fixed[10] = {uint8_t(T_TSIG >> 8), uint8_t(T_TSIG & 0xff), 0, uint8_t(C_ANY), 0, 0, 0, 0, 0, 0};
    memcpy(out, fixed, sizeof fixed);
    out += sizeof fixed;
    uint8_t* rdata = out;
    memcpy(out, fields.algorithm.data(), fields.algorithm.size());
    out += fields.algorithm.size();
    put_timers(out, fields.time_signed, TSIG_FUDGE);
    out += TIMERS_LENGTH;
    out[0] = uint8_t(fields.mac.size() >> 8);
    out[1] = uint8_t(fields.mac.size());
    out += 2;
    memcpy(out, fields.mac.data(), fields.mac.size());
    out += fields.mac.size();
    // The original ID, the error, the other data's length.
    const uint8_t tail[6] = {msg[0], msg[1], uint8_t(fields.error >> 8), uint8_t(fields.error),
                             uint8_t(fields.other_data.size() >> 8), uint8_t(fields.other_data.size())};
    memcpy(out, tail, sizeof tail);
    out += sizeof tail;
    if (!fields.other_data.empty()) {
        memcpy(out, fields.other_data.data(), fields.other_data.size());
        out += fields.other_data.size();
    }
    const size_t rdlength = size_t(out - rdata);
    rdlength_at[0] = uint8_t(rdlength >> 8);
    rdlength_at[1] = uint8_t(rdlength);
    const unsigned arcount = getshort(msg + 10) + 1u;
    msg[10] = uint8_t(arcount >> 8);
    msg[11] = uint8_t(arcount);
    return int(out - msg);
}

}  // namespace

int tsig_sign_query(tsig_session& session, const tsig_key& key, uint8_t* msg, size_t size,
                    size_t length, int64_t now)
{
    session.key = nullptr;
    if (length < size_t(DNS_HEADER_LENGTH) || size < length || size - length < TSIG_RECORD_MAX)
        return -1;
    const uint64_t time_signed = uint64_t(now) & 0xffffffffffffull;
    EVP_MAC_CTX* ctx = start_mac(key);
    if (ctx == nullptr)
        return -1;
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    const bool signed_ok = mac_add(ctx, msg, length) &&
                           mac_add_variables(ctx, key, time_signed, TSIG_FUDGE, 0, {}) &&
                           mac_finish(ctx, mac, mac_length);
    crypto().mac_ctx_free(ctx);
    if (!signed_ok)
        return -1;

    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const size_t algorithm_length = algorithm_wire(key, algorithm);
    const int signed_length =
        append_tsig_record(msg, size, length, {{key.name_wire, key.name_wire_length}, {algorithm, algorithm_length},
                                               time_signed, {mac, mac_length}, 0, {}});
    if (signed_length < 0 || !tsig_start_chain(session, key, mac, mac_length))
        return -1;
    return signed_length;
}

bool tsig_start_chain(tsig_session& session, const tsig_key& key, const uint8_t* prior_mac,
                      size_t prior_mac_length)
{
    session.key = &key;
    session.answer_signed = false;
    session.unsigned_run = 0;
    tsig_clear_held(session);
    session.prior_mac_length = prior_mac_length < TSIG_MAC_MAX ? prior_mac_length : TSIG_MAC_MAX;
    memcpy(session.prior_mac, prior_mac, session.prior_mac_length);
    return start_chain(session);
}

tsig_verdict tsig_check_message(tsig_session& session, uint8_t* msg, size_t& length, int64_t now)
{
    if (session.key == nullptr || session.running == nullptr)
        return tsig_verdict::bad_mac;
    const tsig_key& key = *session.key;
    received_tsig tsig{};
    const tsig_found found = find_tsig(msg, length, tsig);
    if (found == tsig_found::none)
        return unsigned_message(session, msg, length);
    if (found == tsig_found::malformed)
        return tsig_verdict::bad_mac;
    if (tsig.error != 0)
        return server_verdict(session, tsig.error);
    if (!names_our_key(key, tsig) || tsig.mac.size() != entry_of(key.algorithm).mac_length)
        return tsig_verdict::bad_mac;

    // The message as it was before the signer added its TSIG record.
    msg[0] = uint8_t(tsig.original_id >> 8);
    msg[1] = uint8_t(tsig.original_id);
    const unsigned arcount = tsig.arcount - 1u;
    msg[10] = uint8_t(arcount >> 8);
    msg[11] = uint8_t(arcount);
    const size_t stripped = tsig.record_start;

    EVP_MAC_CTX* ctx = static_cast<EVP_MAC_CTX*>(session.running);
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    bool computed = mac_add(ctx, msg, stripped);
    if (computed)
        computed = session.answer_signed
                       ? mac_add_timers(ctx, tsig.time_signed, tsig.fudge)
                       : mac_add_variables(ctx, key, tsig.time_signed, tsig.fudge, tsig.error,
                                           tsig.other);
    computed = computed && mac_finish(ctx, mac, mac_length);
    if (!computed || mac_length != tsig.mac.size() ||
        crypto().memcmp(mac, tsig.mac.data(), mac_length) != 0)
        return tsig_verdict::bad_mac;
    const int64_t signed_at = int64_t(tsig.time_signed);
    if (signed_at > now + tsig.fudge || now > signed_at + tsig.fudge)
        return tsig_verdict::bad_time;

    memcpy(session.prior_mac, mac, mac_length);
    session.prior_mac_length = mac_length;
    session.answer_signed = true;
    session.unsigned_run = 0;
    length = stripped;
    if (!start_chain(session))
        return tsig_verdict::bad_mac;
    if (session.held_count > 0 && !hold_message(session, msg, length))
        return tsig_verdict::no_memory;
    return tsig_verdict::signed_ok;
}

bool tsig_next_held(const tsig_session& session, size_t& offset, const uint8_t*& msg,
                    size_t& length)
{
    if (offset + 2 > session.held_length)
        return false;
    length = getshort(session.held + offset);
    if (length > session.held_length - offset - 2)
        return false;
    msg = session.held + offset + 2;
    offset += 2 + length;
    return true;
}

void tsig_clear_held(tsig_session& session)
{
    session.held_length = 0;
    session.held_count = 0;
}

const char* tsig_verdict_text(const tsig_session& session, tsig_verdict verdict, char* scratch,
                              size_t scratch_size)
{
    switch (verdict) {
    case tsig_verdict::signed_ok: return "verified";
    case tsig_verdict::held: return "held";
    case tsig_verdict::server_badsig: return "BADSIG";
    case tsig_verdict::server_badkey: return "BADKEY";
    case tsig_verdict::server_badtime: return "BADTIME";
    case tsig_verdict::server_error:
        snprintf(scratch, scratch_size, "TSIG error %u", unsigned(session.server_error));
        return scratch;
    case tsig_verdict::unsigned_answer: return "unsigned";
    case tsig_verdict::bad_mac: return "bad MAC";
    case tsig_verdict::bad_time: return "time";
    case tsig_verdict::unsigned_run: return "unsigned run";
    case tsig_verdict::no_memory: return "no memory for unsigned messages";
    }
    return "bad MAC";
}

// ---- the responder's side ----

namespace {

// What the TSIG record of our answer holds but its time and MAC.
struct response_shape {
    std::span<const uint8_t> key_name;   // wire form
    std::span<const uint8_t> algorithm;  // wire form
    size_t mac_length;                   // 0: unsigned, carrying the error
    size_t other_length;
};

// The answer's names (`algorithm` holds ours when it is ours) and sizes:
// signed when the request verified or was late, and for BADTIME our time as
// Other Data; BADKEY names the key and algorithm the request named.
response_shape shape_of(const tsig_key& key, const tsig_request& request, uint8_t* algorithm)
{
    const bool with_mac = request.verdict == tsig_request_verdict::verified ||
                          request.verdict == tsig_request_verdict::bad_time;
    response_shape shape{};
    shape.mac_length = with_mac ? entry_of(key.algorithm).mac_length : 0;
    shape.other_length = request.verdict == tsig_request_verdict::bad_time ? TSIG_BADTIME_OTHER_LENGTH : 0;
    if (request.verdict == tsig_request_verdict::bad_key) {
        shape.key_name = {request.key_name_wire, request.key_name_wire_length};
        shape.algorithm = {request.algorithm_wire, request.algorithm_wire_length};
    } else {
        shape.key_name = {key.name_wire, key.name_wire_length};
        shape.algorithm = {algorithm, algorithm_wire(key, algorithm)};
    }
    return shape;
}

// The request's names written out in lower case, for a BADKEY answer that
// names them: a copy of a compressed name would point into the request.
void keep_request_names(const uint8_t* msg, size_t length, const received_tsig& tsig, tsig_request& out)
{
    wire_cursor key_name = wire_at(msg, msg + length, msg + tsig.record_start);
    out.key_name_wire_length = wire_copy_name(key_name, out.key_name_wire, true);
    wire_cursor algorithm = wire_at(msg, msg + length, msg + tsig.algorithm_at);
    out.algorithm_wire_length = wire_copy_name(algorithm, out.algorithm_wire, true);
}

// The request's MAC: its header as it was before the TSIG record was added
// (original ID, ARCOUNT less one), the rest up to the record, the variables.
bool request_mac(const tsig_key& key, const uint8_t* msg, const received_tsig& tsig, uint8_t* mac,
                 size_t& mac_length)
{
    EVP_MAC_CTX* ctx = start_mac(key);
    if (ctx == nullptr)
        return false;
    uint8_t header[DNS_HEADER_LENGTH];
    memcpy(header, msg, sizeof header);
    header[0] = uint8_t(tsig.original_id >> 8);
    header[1] = uint8_t(tsig.original_id);
    header[10] = uint8_t((tsig.arcount - 1u) >> 8);
    header[11] = uint8_t(tsig.arcount - 1u);
    const bool ok = mac_add(ctx, header, sizeof header) &&
                    mac_add(ctx, msg + DNS_HEADER_LENGTH, tsig.record_start - DNS_HEADER_LENGTH) &&
                    mac_add_variables(ctx, key, tsig.time_signed, tsig.fudge, tsig.error, tsig.other) &&
                    mac_finish(ctx, mac, mac_length);
    crypto().mac_ctx_free(ctx);
    return ok;
}

}  // namespace

void tsig_verify_request(const tsig_key& key, const uint8_t* msg, size_t length, int64_t now,
                         tsig_request& out)
{
    out = tsig_request{};
    received_tsig tsig{};
    const tsig_found found = find_tsig(msg, length, tsig);
    if (found == tsig_found::none)
        return;
    out.verdict = tsig_request_verdict::malformed;
    if (found == tsig_found::malformed || tsig.record_start < size_t(DNS_HEADER_LENGTH))
        return;
    out.unsigned_length = tsig.record_start;
    out.time_signed = tsig.time_signed;
    out.fudge = tsig.fudge;
    keep_request_names(msg, length, tsig, out);
    if (!names_our_key(key, tsig)) {
        out.verdict = tsig_request_verdict::bad_key;
        out.error = TSIG_ERROR_BADKEY;
        return;
    }
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    if (tsig.mac.size() != entry_of(key.algorithm).mac_length || !request_mac(key, msg, tsig, mac, mac_length) ||
        mac_length != tsig.mac.size() || crypto().memcmp(mac, tsig.mac.data(), mac_length) != 0) {
        out.verdict = tsig_request_verdict::bad_sig;
        out.error = TSIG_ERROR_BADSIG;
        return;
    }
    memcpy(out.mac, mac, mac_length);
    out.mac_length = mac_length;
    const int64_t signed_at = int64_t(tsig.time_signed);
    if (signed_at > now + tsig.fudge || now > signed_at + tsig.fudge) {
        out.verdict = tsig_request_verdict::bad_time;
        out.error = TSIG_ERROR_BADTIME;
        return;
    }
    out.verdict = tsig_request_verdict::verified;
}

size_t tsig_response_length(const tsig_key& key, const tsig_request& request)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const response_shape shape = shape_of(key, request, algorithm);
    return tsig_record_length(shape.key_name.size(), shape.algorithm.size(), shape.mac_length, shape.other_length);
}

int tsig_sign_response(const tsig_key& key, const tsig_request& request, uint8_t* msg, size_t size,
                       size_t length, int64_t now)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const response_shape shape = shape_of(key, request, algorithm);
    if (length < size_t(DNS_HEADER_LENGTH) || size < length || shape.key_name.empty() || shape.algorithm.empty())
        return -1;
    const bool late = request.verdict == tsig_request_verdict::bad_time;
    // A late request is answered with its own time, ours in Other Data.
    const uint64_t time_signed = late ? request.time_signed : uint64_t(now) & 0xffffffffffffull;
    uint8_t other[TIMERS_LENGTH] = {};  // the first six bytes: our time
    put_timers(other, uint64_t(now) & 0xffffffffffffull, 0);
    const std::span<const uint8_t> other_data(other, shape.other_length);

    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    if (shape.mac_length > 0) {
        EVP_MAC_CTX* ctx = start_mac(key);
        if (ctx == nullptr)
            return -1;
        const bool ok = mac_add_u16(ctx, unsigned(request.mac_length)) &&
                        mac_add(ctx, request.mac, request.mac_length) && mac_add(ctx, msg, length) &&
                        mac_add_variables(ctx, key, time_signed, TSIG_FUDGE, request.error, other_data) &&
                        mac_finish(ctx, mac, mac_length);
        crypto().mac_ctx_free(ctx);
        if (!ok || mac_length != shape.mac_length)
            return -1;
    }
    return append_tsig_record(msg, size, length, {shape.key_name, shape.algorithm, time_signed, {mac, mac_length},
                                                  request.error, other_data});
}
