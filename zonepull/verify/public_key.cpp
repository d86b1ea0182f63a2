// DNSKEY keys into libcrypto and RRSIG signatures checked with them.
#include "verify/public_key.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include <openssl/core.h>
#include <openssl/core_names.h>

#include "wire/cursor.hpp"
#include "wire/dns.hpp"

namespace {

// Turns DNSKEY data into libcrypto public keys and checks signatures with them. dnskey_verifier_of
// finds the algorithm's table row, builds the key from the bytes after the fixed fields and, for
// RSA and ECDSA, prepares a verify context; signature_verifies can then use that verifier for many
// signatures until dnskey_verifier_free releases it. EdDSA has neither digest nor prepared
// context, and its data goes whole to libcrypto. The libcrypto calls go through the function table
// passed in, and fetched digests are shared by keys and DS digests.
constexpr size_t DNSKEY_FIXED_LENGTH = 4;  // flags, protocol, algorithm

// What libcrypto calls the key of an algorithm, its ECDSA curve, the
// length of its public key when that is fixed, and its digest.
struct algorithm_entry {
    uint8_t number;
    const char* key_type;
    const char* curve;    // ECDSA only
    size_t key_length;    // 0: RSA, whose length varies
    const char* digest;   // null: EdDSA, which hashes for itself
};

// A row also picks the path in public_key_of: length 0 means RSA, a curve means ECDSA, neither
// means EdDSA. An ECDSA length covers X and Y together, so its half (32 of 64) is also the size of
// R and of S.
constexpr algorithm_entry ALGORITHMS[] = {
    {ALG_RSASHA1, "RSA", nullptr, 0, "SHA1"},
    {ALG_RSASHA1_NSEC3_SHA1, "RSA", nullptr, 0, "SHA1"},
    {ALG_RSASHA256, "RSA", nullptr, 0, "SHA256"},
    {ALG_RSASHA512, "RSA", nullptr, 0, "SHA512"},
    {ALG_ECDSAP256SHA256, "EC", "prime256v1", 64, "SHA256"},
    {ALG_ECDSAP384SHA384, "EC", "secp384r1", 96, "SHA384"},
    {ALG_ED25519, "ED25519", nullptr, 32, nullptr},
    {ALG_ED448, "ED448", nullptr, 57, nullptr},
};

const algorithm_entry* algorithm_of(uint8_t number)
{
    for (const algorithm_entry& a : ALGORITHMS)
        if (a.number == number)
            return &a;
    return nullptr;
}

// The digest of an algorithm, fetched once per run: a digest named on each
// call would be looked up among the providers each time.
const EVP_MD* digest_of(const signature_functions& f, const char* name)
{
    static const EVP_MD* fetched[4] = {};
    static constexpr const char* NAMES[4] = {"SHA1", "SHA256", "SHA384", "SHA512"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(NAMES[i], name) == 0) {
            // A failed fetch leaves the slot null and is tried again on the next call. Fetched
            // digests stay here for the run, so users of the pointer must not free it.
            if (fetched[i] == nullptr)
                fetched[i] = f.md_fetch(nullptr, name, nullptr);
            return fetched[i];
        }
    return nullptr;
}

// Big-endian bytes as libcrypto's unsigned integer parameters hold them:
// in the machine's own order.
void native_order(std::span<const uint8_t> big_endian, std::vector<uint8_t>& out)
{
    out.assign(big_endian.begin(), big_endian.end());
    // On a little-endian machine 01 02 03 becomes 03 02 01; elsewhere the copy is already right.
    if constexpr (std::endian::native == std::endian::little)
        for (size_t i = 0; i < out.size() / 2; ++i)
            std::swap(out[i], out[out.size() - 1 - i]);
}

OSSL_PARAM param(const char* key, unsigned type, void* data, size_t size)
{
    return OSSL_PARAM{key, type, data, size, OSSL_PARAM_UNMODIFIED};
}

// The context is needed only while the key is built. The key holds its own values afterwards, so
// callers may keep the parameter data in local buffers; the returned key is theirs to free.
EVP_PKEY* key_from(const signature_functions& f, const char* key_type, OSSL_PARAM* params)
{
    EVP_PKEY_CTX* ctx = f.pkey_ctx_new_from_name(nullptr, key_type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && f.pkey_fromdata_init(ctx) == 1 &&
        f.pkey_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    if (ctx != nullptr)
        f.pkey_ctx_free(ctx);
    return key;
}

// RFC 3110 section 2: the exponent's length (one byte, or zero and two
// bytes), the exponent, the modulus.
EVP_PKEY* rsa_key(const signature_functions& f, std::span<const uint8_t> public_key)
{
    wire_cursor c = wire_at(public_key.data(), public_key.data() + public_key.size(), public_key.data());
    size_t exponent_length = wire_u8(c);
    // 03 announces a three-byte exponent, while 00 01 00 announces one of 256 bytes.
    if (exponent_length == 0)
        exponent_length = wire_u16(c);
    const std::span<const uint8_t> exponent = wire_bytes(c, exponent_length);
    const std::span<const uint8_t> modulus = wire_bytes(c, wire_left(c));
    // The empty tests come before the first bytes are read. A leading zero byte in either number
    // is refused.
    if (c.failed || exponent.empty() || modulus.empty() || exponent[0] == 0 || modulus[0] == 0)
        return nullptr;
    std::vector<uint8_t> n;
    std::vector<uint8_t> e;
    native_order(modulus, n);
    native_order(exponent, e);
    // The entries only point into n and e, which must live until key_from returns; the entry with
    // the null key ends the list.
    OSSL_PARAM params[] = {
        param(OSSL_PKEY_PARAM_RSA_N, OSSL_PARAM_UNSIGNED_INTEGER, n.data(), n.size()),
        param(OSSL_PKEY_PARAM_RSA_E, OSSL_PARAM_UNSIGNED_INTEGER, e.data(), e.size()),
        OSSL_PARAM{nullptr, 0, nullptr, 0, 0},
    };
    return key_from(f, "RSA", params);
}

// RFC 6605 section 4: the point's X and Y, uncompressed.
EVP_PKEY* ecdsa_key(const signature_functions& f, const algorithm_entry& a,
                    std::span<const uint8_t> public_key)
{
    // Room for the format byte and the longest point, 96 bytes for P-384. public_key_of has
    // already matched the key's size to the table row, which keeps the copy in bounds.
    uint8_t point[1 + 96];
    point[0] = 0x04;  // uncompressed
    std::memcpy(point + 1, public_key.data(), public_key.size());
    char curve[16];
    std::strcpy(curve, a.curve);
    OSSL_PARAM params[] = {
        param(OSSL_PKEY_PARAM_GROUP_NAME, OSSL_PARAM_UTF8_STRING, curve, std::strlen(curve)),
        param(OSSL_PKEY_PARAM_PUB_KEY, OSSL_PARAM_OCTET_STRING, point, 1 + public_key.size()),
        OSSL_PARAM{nullptr, 0, nullptr, 0, 0},
    };
    return key_from(f, "EC", params);
}

// RFC 8080 section 3: the key as it is.
EVP_PKEY* eddsa_key(const signature_functions& f, const algorithm_entry& a,
                    std::span<const uint8_t> public_key)
{
    // Sized for Ed448, the longer of the two keys; Ed25519 fills 32 bytes of it.
    uint8_t raw[57];
    std::memcpy(raw, public_key.data(), public_key.size());
    OSSL_PARAM params[] = {
        param(OSSL_PKEY_PARAM_PUB_KEY, OSSL_PARAM_OCTET_STRING, raw, public_key.size()),
        OSSL_PARAM{nullptr, 0, nullptr, 0, 0},
    };
    return key_from(f, a.key_type, params);
}

// An ECDSA signature is R and S side by side (RFC 6605 section 4);
// libcrypto takes them DER-encoded.
bool ecdsa_der(const signature_functions& f, std::span<const uint8_t> signature, size_t half,
               std::vector<uint8_t>& der)
{
    if (signature.size() != 2 * half)
        return false;
    ECDSA_SIG* sig = f.ecdsa_sig_new();
    if (sig == nullptr)
        return false;
    BIGNUM* r = f.bn_bin2bn(signature.data(), int(half), nullptr);
    BIGNUM* s = f.bn_bin2bn(signature.data() + half, int(half), nullptr);
    bool done = false;
    if (r != nullptr && s != nullptr && f.ecdsa_sig_set0(sig, r, s) == 1) {
        r = s = nullptr;  // the signature owns them now
        // Each DER integer may need two header bytes and a zero byte for the sign: with halves of
        // 48 that is 2 * 51, plus 2 for the sequence, 104 of the 112 bytes given.
        der.resize(2 * half + 16);
        // i2d_ECDSA_SIG moves the pointer it is given past what it wrote, hence the separate
        // variable.
        unsigned char* out = der.data();
        const int length = f.i2d_ecdsa_sig(sig, &out);
        done = length > 0 && size_t(length) <= der.size();
        der.resize(done ? size_t(length) : 0);
    }
    // Both are null once handed over, and BN_free ignores null; otherwise they are still owned
    // here.
    f.bn_free(r);
    f.bn_free(s);
    f.ecdsa_sig_free(sig);
    return done;
}

}  // namespace

uint16_t dnskey_tag(std::span<const uint8_t> rdata)
{
    uint32_t sum = 0;
    // Bytes at even positions count as high halves: 01 01 03 08 gives 0x0101 + 0x0308 = 0x0409,
    // tag 1033.
    for (size_t i = 0; i < rdata.size(); ++i)
        sum += (i & 1) != 0 ? rdata[i] : uint32_t(rdata[i]) << 8;
    sum += (sum >> 16) & 0xffff;
    return uint16_t(sum & 0xffff);
}

namespace {

EVP_PKEY* public_key_of(const signature_functions& f, const algorithm_entry& a,
                        std::span<const uint8_t> public_key)
{
    // The key builders for ECDSA and EdDSA copy into fixed buffers and rely on this check.
    if (a.key_length != 0 && public_key.size() != a.key_length)
        return nullptr;
    if (a.key_length == 0)
        return rsa_key(f, public_key);
    if (a.curve != nullptr)
        return ecdsa_key(f, a, public_key);
    return eddsa_key(f, a, public_key);
}

}  // namespace

bool dnskey_verifier_of(const signature_functions& f, std::span<const uint8_t> rdata,
                        dnskey_verifier& out)
{
    // Cleared first, so a failed call leaves no key or context in it.
    out = dnskey_verifier{};
    wire_cursor fields = wire_at(rdata.data(), rdata.data() + rdata.size(), rdata.data());
    wire_skip(fields, 3);  // flags, protocol
    const uint8_t algorithm = wire_u8(fields);
    // At least one key byte must follow the fixed fields.
    const algorithm_entry* a = !fields.failed && rdata.size() > DNSKEY_FIXED_LENGTH ? algorithm_of(algorithm) : nullptr;
    if (a == nullptr)
        return false;
    out.algorithm = a->number;
    out.key = public_key_of(f, *a, rdata.subspan(DNSKEY_FIXED_LENGTH));
    if (out.key == nullptr)
        return false;
    // The null md left here is how signature_verifies recognises EdDSA.
    if (a->digest == nullptr)
        return true;
    out.md = digest_of(f, a->digest);
    out.prepared = out.md != nullptr ? f.pkey_ctx_new(out.key, nullptr) : nullptr;
    // A digest that could not be fetched ends up here too, through the null context; the key
    // already built is freed with the rest.
    if (out.prepared == nullptr || f.pkey_verify_init(out.prepared) != 1 ||
        f.pkey_ctx_set_signature_md(out.prepared, out.md) != 1) {
        dnskey_verifier_free(f, out);
        return false;
    }
    return true;
}

void dnskey_verifier_free(const signature_functions& f, dnskey_verifier& v)
{
    if (v.prepared != nullptr)
        f.pkey_ctx_free(v.prepared);
    if (v.key != nullptr)
        f.pkey_free(v.key);
    // Clearing makes a second call harmless. The digest is not freed, as digest_of keeps it.
    v = dnskey_verifier{};
}

bool signature_verifies(const signature_functions& f, EVP_MD_CTX* ctx, const dnskey_verifier& v,
                        std::span<const uint8_t> data, std::span<const uint8_t> signature)
{
    const algorithm_entry* a = algorithm_of(v.algorithm);
    if (a == nullptr || ctx == nullptr || v.key == nullptr)
        return false;
    if (v.md == nullptr) {
        // The caller's context may still hold the state of an earlier check.
        f.md_ctx_reset(ctx);
        return f.digest_verify_init(ctx, nullptr, nullptr, nullptr, v.key) == 1 &&
               f.digest_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    }
    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned hash_length = 0;
    if (f.digest_init(ctx, v.md, nullptr) != 1 || f.digest_update(ctx, data.data(), data.size()) != 1 ||
        f.digest_final(ctx, hash, &hash_length) != 1)
        return false;
    std::vector<uint8_t> der;
    // RSA signatures are checked as received; for ECDSA the span moves to der, which therefore has
    // to outlive the call below.
    std::span<const uint8_t> checked = signature;
    if (a->curve != nullptr) {
        if (!ecdsa_der(f, signature, a->key_length / 2, der))
            return false;
        checked = der;
    }
    return f.pkey_verify(v.prepared, checked.data(), checked.size(), hash, hash_length) == 1;
}

// Hashes the owner name and then the RDATA, in that order. The result is the digest's length, or 0
// for an unknown type or a failed step.
size_t ds_digest(const signature_functions& f, uint8_t digest_type,
                 std::span<const uint8_t> owner_wire, std::span<const uint8_t> rdata,
                 uint8_t (&out)[EVP_MAX_MD_SIZE])
{
    const char* name = digest_type == DS_SHA1     ? "SHA1"
                       : digest_type == DS_SHA256 ? "SHA256"
                       : digest_type == DS_SHA384 ? "SHA384"
                                                  : nullptr;
    const EVP_MD* md = name != nullptr ? digest_of(f, name) : nullptr;
    EVP_MD_CTX* ctx = md != nullptr ? f.md_ctx_new() : nullptr;
    unsigned length = 0;
    if (ctx != nullptr && (f.digest_init(ctx, md, nullptr) != 1 ||
                           f.digest_update(ctx, owner_wire.data(), owner_wire.size()) != 1 ||
                           f.digest_update(ctx, rdata.data(), rdata.size()) != 1 ||
                           f.digest_final(ctx, out, &length) != 1))
        length = 0;
    if (ctx != nullptr)
        f.md_ctx_free(ctx);
    return length;
}
