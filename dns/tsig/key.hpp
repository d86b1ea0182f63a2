// TSIG keys (RFC 8945) and their files.
//
// A key comes from a file of one line `algorithm:name:secret` (the form
// `kdig -y` takes; the algorithm may be left out for hmac-sha256), or of
// one `key:` clause with name, algorithm and secret fields. Whoever loads a
// key owns it and hands it to what signs and checks with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/dns.hpp"

// HMAC digests a key can name.
enum class tsig_algorithm : uint8_t {
    hmac_md5, hmac_sha1, hmac_sha224, hmac_sha256, hmac_sha384, hmac_sha512,
};

constexpr size_t TSIG_SECRET_MAX = 512;  // decoded bytes of a secret
constexpr size_t TSIG_MAC_MAX = 64;      // the longest digest (SHA-512)
constexpr uint16_t TSIG_FUDGE = 300;     // seconds our queries allow

struct tsig_key {
    tsig_algorithm algorithm;
    char name[DNS_NAME_TEXT_SIZE];  // lower case, no final dot
    uint8_t name_wire[DNS_NAME_WIRE_MAX];  // the same in wire form
    size_t name_wire_length;
    uint8_t secret[TSIG_SECRET_MAX];
    size_t secret_length;
};

// Why a key file was refused. None of the texts shows a secret.
enum class tsig_key_problem {
    none,
    cannot_open,         // with errno
    not_regular_file,
    readable_by_others,  // group or others may read it
    too_large,
    owned_by_other_user,  // neither root nor the effective user owns it
    writable_by_others,   // group or others may write it
    no_key,              // no key line
    several_keys,        // more than one key line
    bad_form,            // not [algorithm:]name:secret
    unknown_algorithm,
    bad_name,
    bad_secret,          // not base64, or empty
    bad_clause_line,        // a line of a key clause that is not field: value
    unknown_clause_field,   // a field other than id, name, algorithm, secret
    repeated_clause_field,  // the algorithm or the secret given twice
    incomplete_clause,      // a key clause without a name or a secret
    crypto_unavailable,  // libcrypto, loaded for the first key, cannot be loaded
};

// Parses the key text (one key line, or one key clause as name servers'
// configurations write it: `key:`, then `id:` or `name:`, `algorithm:` and
// `secret:` lines, values optionally quoted; `#` starts a comment, blank
// lines and spaces around fields are ignored) into `key`. The first call loads
// libcrypto (crypto_library.hpp), which nothing before a key needs.
tsig_key_problem tsig_parse_key(const char* text, size_t length, tsig_key& key);

// Reads and parses the key file at `path` through the platform layer: it
// must be a regular file that neither group nor others may read or write,
// owned by root or the user the program runs as.
tsig_key_problem tsig_load_key_file(const char* path, tsig_key& key);

// What a problem means, for the key file's line; errno is read for
// cannot_open.
const char* tsig_key_problem_text(tsig_key_problem problem);

// The algorithm's name as it is written in a key file.
const char* tsig_algorithm_text(tsig_algorithm algorithm);
