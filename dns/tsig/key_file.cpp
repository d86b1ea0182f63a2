// Key files: one key line or one key clause, read through the platform layer.
#include "tsig/key.hpp"

#include <cerrno>
#include <cstring>

#include "platform/os.hpp"
#include "tsig/codec.hpp"
#include "tsig/crypto_library.hpp"
#include "wire/record.hpp"

using namespace tsig_codec;

namespace {

constexpr size_t KEY_FILE_MAX = 16384;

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

}  // namespace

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
    case os_private_file::owned_by_other_user: problem = tsig_key_problem::owned_by_other_user; break;
    case os_private_file::writable_by_others: problem = tsig_key_problem::writable_by_others; break;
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
    case tsig_key_problem::owned_by_other_user: return "owned by neither root nor the user the program runs as";
    case tsig_key_problem::writable_by_others: return "writable by group or others (chmod 600 it)";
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
