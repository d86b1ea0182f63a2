// The TSIG record and its MAC on the wire, shared by the key files, the
// client's chain of answers and the responder: the algorithms' names and
// digests, the MAC over a message and the TSIG variables (RFC 8945, section
// 4.3), a received TSIG record read, and ours written. Only tsig/ uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tsig/crypto_library.hpp"
#include "tsig/key.hpp"
#include "wire/dns.hpp"

namespace tsig_codec {

struct algorithm_entry {
    tsig_algorithm algorithm;
    const char* text;       // in a key file
    const char* wire_text;  // the algorithm's domain name, no final dot
    const char* digest;     // OpenSSL's name of the hash
    size_t mac_length;
};

inline constexpr algorithm_entry ALGORITHMS[] = {
    {tsig_algorithm::hmac_md5, "hmac-md5", "hmac-md5.sig-alg.reg.int", "MD5", 16},
    {tsig_algorithm::hmac_sha1, "hmac-sha1", "hmac-sha1", "SHA1", 20},
    {tsig_algorithm::hmac_sha224, "hmac-sha224", "hmac-sha224", "SHA224", 28},
    {tsig_algorithm::hmac_sha256, "hmac-sha256", "hmac-sha256", "SHA256", 32},
    {tsig_algorithm::hmac_sha384, "hmac-sha384", "hmac-sha384", "SHA384", 48},
    {tsig_algorithm::hmac_sha512, "hmac-sha512", "hmac-sha512", "SHA512", 64},
};

// The entry of `algorithm` (hmac-sha256's for a value outside the table).
const algorithm_entry& entry_of(tsig_algorithm algorithm);

// ---- digests ----

// The library's functions, for code reached only through a context that
// start_mac made (so the library is loaded wherever one is called).
const crypto_functions& crypto();

// A new MAC context keyed with `key`; null on failure (or without the library).
EVP_MAC_CTX* start_mac(const tsig_key& key);

// Feed the MAC `length` bytes, or a 16-bit value; false when the digest fails.
bool mac_add(EVP_MAC_CTX* ctx, const uint8_t* bytes, size_t length);
bool mac_add_u16(EVP_MAC_CTX* ctx, unsigned v);

// The 48-bit time and the fudge as the TSIG record and its timer
// variables hold them: 8 bytes at `out`.
constexpr size_t TIMERS_LENGTH = 8;
void put_timers(uint8_t* out, uint64_t time_signed, uint16_t fudge);
bool mac_add_timers(EVP_MAC_CTX* ctx, uint64_t time_signed, uint16_t fudge);

// Writes the algorithm's name in lower-case wire form into `out` (room for
// DNS_NAME_WIRE_MAX); gives its length.
size_t algorithm_wire(const tsig_key& key, uint8_t* out);

// The TSIG variables of RFC 8945 section 4.3.3, with the key's and the
// algorithm's names in canonical form.
bool mac_add_variables(EVP_MAC_CTX* ctx, const tsig_key& key, uint64_t time_signed,
                       uint16_t fudge, uint16_t error, std::span<const uint8_t> other);

// Ends the MAC into `out` (room for TSIG_MAC_MAX); false when the digest fails.
bool mac_finish(EVP_MAC_CTX* ctx, uint8_t* out, size_t& length);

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

// Finds the TSIG record: the last record of the additional section, ending
// at the message's end. A message that cannot be walked has none.
tsig_found find_tsig(const uint8_t* msg, size_t length, received_tsig& out);

// Whether the record names our key and algorithm. No key (one without a
// name: a zone without one, or whose key could not be read) is named by
// none, so nothing verifies with its empty secret.
bool names_our_key(const tsig_key& key, const received_tsig& tsig);

// ---- the TSIG record we write ----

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
size_t tsig_record_length(size_t key_name, size_t algorithm, size_t mac, size_t other_data);

// Appends the TSIG record of `fields` to the message of `length` bytes at
// `msg` (room for `size`) and counts it in ARCOUNT; gives the message's new
// length, or -1 when the record does not fit.
int append_tsig_record(uint8_t* msg, size_t size, size_t length, const tsig_record_fields& fields);

}  // namespace tsig_codec
