// DNSKEY records into libcrypto keys: the keys of the signed fixtures are
// taken, with their tags; keys that are not keys of their algorithm, and
// algorithms libcrypto is not asked for, are refused (a zone's signatures
// by them then find no key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/public_key.hpp"
#include "zone_source.hpp"

namespace {

const std::string ZONES = ZP_VERIFY_ZONES;

std::vector<uint8_t> first_key(const char* zone, uint8_t flags_low)
{
    for (const source_record& r : read_zone(ZONES + "/" + zone, "example."))
        if (r.type == 48 && r.rdata.size() > 4 && r.rdata[1] == flags_low)
            return r.rdata;
    ADD_FAILURE() << "no DNSKEY in " << zone;
    return {};
}

bool takes(const std::vector<uint8_t>& rdata)
{
    const signature_functions* f = signature_library();
    if (f == nullptr)
        return false;
    dnskey_verifier v;
    const bool taken = dnskey_verifier_of(*f, rdata, v);
    dnskey_verifier_free(*f, v);
    return taken;
}

TEST(PublicKey, FixtureKeysAreTakenWithTheirTags)
{
    ASSERT_NE(signature_library(), nullptr);
    const struct {
        const char* zone;
        uint8_t flags_low;  // 0: zone-signing key, 1: key-signing key
        uint16_t tag;       // as ldns-keygen named it
    } cases[] = {
        {"signed.zone", 0, 64118},
        {"signed.zone", 1, 3558},
        {"signed-rsa.zone", 1, 26162},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> rdata = first_key(c.zone, c.flags_low);
        EXPECT_EQ(dnskey_tag(rdata), c.tag) << c.zone;
        EXPECT_TRUE(takes(rdata)) << c.zone;
    }
}

TEST(PublicKey, MalformedKeysAndOtherAlgorithmsAreRefused)
{
    ASSERT_NE(signature_library(), nullptr);
    const std::vector<uint8_t> p256 = first_key("signed.zone", 0);
    const std::vector<uint8_t> rsa = first_key("signed-rsa.zone", 1);
    ASSERT_EQ(p256.size(), 4u + 64u);
    ASSERT_GT(rsa.size(), 8u);
    ASSERT_NE(rsa[4], 0);  // a one-byte exponent length

    // The exponent length in its three-byte form (0, then two bytes) is
    // the same key.
    std::vector<uint8_t> long_length(rsa.begin(), rsa.begin() + 4);
    long_length.insert(long_length.end(), {0, 0, rsa[4]});
    long_length.insert(long_length.end(), rsa.begin() + 5, rsa.end());
    EXPECT_TRUE(takes(long_length));

    using change = void (*)(std::vector<uint8_t>&);
    const struct {
        const char* name;
        const std::vector<uint8_t>& key;
        change apply;
    } refused[] = {
        {"P-256 key one byte short", p256, [](auto& k) { k.pop_back(); }},
        {"P-256 key one byte long", p256, [](auto& k) { k.push_back(1); }},
        {"P-256 point off the curve", p256, [](auto& k) { k.back() ^= 0x01; }},
        {"P-256 key named P-384", p256, [](auto& k) { k[3] = 14; }},
        {"P-256 key named Ed25519", p256, [](auto& k) { k[3] = 15; }},
        {"private algorithm", p256, [](auto& k) { k[3] = 253; }},
        {"RSA/MD5", rsa, [](auto& k) { k[3] = 1; }},
        {"RSA exponent past the end", rsa, [](auto& k) { k.resize(5 + 100); k[4] = 200; }},
        {"RSA without a modulus", rsa, [](auto& k) { k.resize(5 + k[4]); }},
        {"RSA exponent of length 0", rsa,
         [](auto& k) {
             const std::vector<uint8_t> modulus(k.begin() + 5 + k[4], k.end());
             k.resize(4);
             k.insert(k.end(), {0, 0, 0});
             k.insert(k.end(), modulus.begin(), modulus.end());
         }},
        {"no public key", p256, [](auto& k) { k.resize(4); }},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> key = c.key;
        c.apply(key);
        EXPECT_FALSE(takes(key)) << c.name;
    }
}

}  // namespace
