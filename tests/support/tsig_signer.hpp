// A primary's side of TSIG for tests, written straight from RFC 8945 with
// OpenSSL's one-shot HMAC (not zonepull's code): it checks a signed query,
// signs answers with the chaining of section 5.3.1 and lets the caller leave
// messages unsigned.
//
//   tsig_test_key key = test_key("hmac-sha256", "xfr.key", secret);
//   tsig_signer signer{key};
//   signer.start(query);                  // the query's MAC begins the chain
//   dns_bytes first = signer.sign(msg);   // msg with its TSIG record
//   signer.skip(msg2);                    // sent unsigned, covered by the next
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dns_builder.hpp"

struct tsig_test_key {
    std::string digest;     // OpenSSL's name: "SHA256"
    std::string algorithm;  // the algorithm's domain name: "hmac-sha256"
    dns_bytes name;         // key name, wire form, lower case
    dns_bytes secret;
};

inline tsig_test_key test_key(const std::string& algorithm, const std::string& name,
                              const dns_bytes& secret)
{
    std::string digest = "SHA256";
    std::string wire_name = algorithm;
    if (algorithm == "hmac-md5") {
        digest = "MD5";
        wire_name = "hmac-md5.sig-alg.reg.int";
    } else if (algorithm == "hmac-sha1") {
        digest = "SHA1";
    } else if (algorithm == "hmac-sha224") {
        digest = "SHA224";
    } else if (algorithm == "hmac-sha384") {
        digest = "SHA384";
    } else if (algorithm == "hmac-sha512") {
        digest = "SHA512";
    }
    return {digest, wire_name, build_name(name), secret};
}

inline dns_bytes hmac_of(const tsig_test_key& key, const dns_bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_get_digestbyname(key.digest.c_str()), key.secret.data(), int(key.secret.size()),
         data.data(), data.size(), out, &length);
    return dns_bytes(out, out + length);
}

inline void put_u48(dns_bytes& out, uint64_t v)
{
    put_u16(out, unsigned(v >> 32) & 0xffff);
    put_u32(out, uint32_t(v));
}

// The TSIG record's RDATA and the record itself.
inline dns_bytes tsig_record(const tsig_test_key& key, uint64_t time_signed, unsigned fudge,
                             const dns_bytes& mac, unsigned original_id, unsigned error,
                             const dns_bytes& other = {})
{
    dns_bytes rdata = build_name(key.algorithm);
    put_u48(rdata, time_signed);
    put_u16(rdata, fudge);
    put_u16(rdata, unsigned(mac.size()));
    put_bytes(rdata, mac);
    put_u16(rdata, original_id);
    put_u16(rdata, error);
    put_u16(rdata, unsigned(other.size()));
    put_bytes(rdata, other);
    return build_rr(key.name, 250, 255, 0, rdata);
}

// `msg` with `record` added to its additional section.
inline dns_bytes with_additional(dns_bytes msg, const dns_bytes& record)
{
    const unsigned arcount = (unsigned(msg[10]) << 8 | msg[11]) + 1;
    msg[10] = uint8_t(arcount >> 8);
    msg[11] = uint8_t(arcount);
    put_bytes(msg, record);
    return msg;
}

// The TSIG variables of section 4.3.3 (all of them, or the timers only).
inline void put_variables(dns_bytes& data, const tsig_test_key& key, uint64_t time_signed,
                          unsigned fudge, unsigned error, const dns_bytes& other)
{
    put_bytes(data, key.name);
    put_u16(data, 255);
    put_u32(data, 0);
    put_bytes(data, build_name(key.algorithm));
    put_u48(data, time_signed);
    put_u16(data, fudge);
    put_u16(data, error);
    put_u16(data, unsigned(other.size()));
    put_bytes(data, other);
}

struct tsig_signer {
    tsig_test_key key;
    dns_bytes prior_mac;
    dns_bytes unsigned_since;  // messages sent unsigned since the last signed one
    bool first = true;
    uint64_t time_signed = 0;  // 0: the clock
    unsigned fudge = 300;
    unsigned error = 0;

    explicit tsig_signer(tsig_test_key k) : key(std::move(k)) {}

    uint64_t now() const { return time_signed != 0 ? time_signed : uint64_t(::time(nullptr)); }

    // Takes the query's MAC (its TSIG record is the last bytes: the MAC
    // sits before the 6 bytes of original ID, error and other length).
    void start(const dns_bytes& query, size_t mac_length)
    {
        prior_mac.assign(query.end() - 6 - long(mac_length), query.end() - 6);
        unsigned_since.clear();
        first = true;
    }

    // `msg` signed as the next message of the chain.
    dns_bytes sign(const dns_bytes& msg)
    {
        const uint64_t t = now();
        dns_bytes data;
        put_u16(data, unsigned(prior_mac.size()));
        put_bytes(data, prior_mac);
        put_bytes(data, unsigned_since);
        put_bytes(data, msg);
        if (first) {
            put_variables(data, key, t, fudge, error, {});
        } else {
            put_u48(data, t);
            put_u16(data, fudge);
        }
        const dns_bytes mac = hmac_of(key, data);
        prior_mac = mac;
        unsigned_since.clear();
        first = false;
        const unsigned id = unsigned(msg[0]) << 8 | msg[1];
        return with_additional(msg, tsig_record(key, t, fudge, mac, id, error));
    }

    // `msg` sent as it is, covered by the next signed message.
    dns_bytes skip(const dns_bytes& msg)
    {
        put_bytes(unsigned_since, msg);
        return msg;
    }
};

// Whether `query` (ending in its TSIG record with a MAC of `mac_length`
// bytes) carries the MAC that `key` gives it; the TSIG record is found by
// its known size.
inline bool query_signed_by(const tsig_test_key& key, const dns_bytes& query, size_t mac_length)
{
    const size_t rdata = build_name(key.algorithm).size() + 10 + mac_length + 6;
    const size_t record = key.name.size() + 10 + rdata;
    if (query.size() < 12 + record)
        return false;
    dns_bytes bare(query.begin(), query.end() - long(record));
    const unsigned arcount = (unsigned(bare[10]) << 8 | bare[11]) - 1;
    bare[10] = uint8_t(arcount >> 8);
    bare[11] = uint8_t(arcount);
    const uint8_t* r = query.data() + bare.size() + key.name.size() + 10 + build_name(key.algorithm).size();
    const uint64_t t = (uint64_t(r[0]) << 40) | (uint64_t(r[1]) << 32) | (uint64_t(r[2]) << 24) |
                       (uint64_t(r[3]) << 16) | (uint64_t(r[4]) << 8) | r[5];
    const unsigned fudge = unsigned(r[6]) << 8 | r[7];
    dns_bytes data = bare;
    put_variables(data, key, t, fudge, 0, {});
    const dns_bytes mac = hmac_of(key, data);
    return mac.size() == mac_length && std::equal(mac.begin(), mac.end(), r + 10);
}
