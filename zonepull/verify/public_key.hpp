// DNSKEY public keys as libcrypto keys, and RRSIG signatures checked with
// them: RSA (RFC 3110, RFC 5702), ECDSA P-256 and P-384 (RFC 6605), Ed25519
// and Ed448 (RFC 8080). Each key is turned into libcrypto's form once, when
// the apex key set is read; only the wire layout of the key and of an ECDSA
// signature is ours, the cryptography is libcrypto's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "verify/libraries.hpp"

// The key tag of a DNSKEY RDATA (RFC 4034 Appendix B); algorithm 1, whose
// tag is taken otherwise, has no key here.
uint16_t dnskey_tag(std::span<const uint8_t> rdata);

// A DNSKEY as libcrypto holds it, set up to check signatures: RSA and
// ECDSA keys have a context prepared once for their hash and checked
// again and again; EdDSA, which hashes the data itself, takes the key alone.
struct dnskey_verifier {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* prepared = nullptr;
    const EVP_MD* md = nullptr;  // null: EdDSA
    uint8_t algorithm = 0;
};

// The verifier of a DNSKEY RDATA (flags, protocol, algorithm, public key);
// false for an algorithm not listed above or a key that is not one.
bool dnskey_verifier_of(const signature_functions& f, std::span<const uint8_t> rdata,
                        dnskey_verifier& out);
void dnskey_verifier_free(const signature_functions& f, dnskey_verifier& v);

// Whether `signature` (as in an RRSIG) by `v`'s key is one over `data`.
// `ctx` is reused from call to call.
bool signature_verifies(const signature_functions& f, EVP_MD_CTX* ctx, const dnskey_verifier& v,
                        std::span<const uint8_t> data, std::span<const uint8_t> signature);

// The DS digest of the key `rdata` of zone `owner_wire` (RFC 4509, RFC
// 6605's SHA-384) into `out`; its length, 0 for an unknown digest type.
size_t ds_digest(const signature_functions& f, uint8_t digest_type,
                 std::span<const uint8_t> owner_wire, std::span<const uint8_t> rdata,
                 uint8_t (&out)[EVP_MAX_MD_SIZE]);
