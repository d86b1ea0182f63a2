// The ZONEMD and DNSSEC checks over zones read from master files: the
// example zones of RFC 8976 Appendix A with their published digests, and
// zones signed with ZONEMD by ldns-signzone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zone_source.hpp"

namespace {

const std::string ZONES = ZP_VERIFY_ZONES;

struct example_zone {
    const char* file;
    const char* origin;
};

// The order matters: later tests take EXAMPLES[0] as the simple zone and EXAMPLES[1] as the
// complex one. The origin goes both to read_zone and to check_records, so it must be the zone's
// own.
constexpr example_zone EXAMPLES[] = {
    {"simple.zone", "example."},
    {"complex.zone", "example."},
    {"multiple.zone", "example."},
    {"root-servers.zone", "root-servers.net."},
};

// Sets the ZONEMD mode alone and leaves the other fields at their defaults; anchored() below
// builds the requests that also check signatures.
check_request zonemd(zonemd_mode mode)
{
    check_request request;
    request.zonemd = mode;
    return request;
}

std::vector<source_record> load(const example_zone& zone)
{
    std::vector<source_record> records = read_zone(ZONES + "/" + zone.file, zone.origin);
    // EXPECT reports an empty zone but does not end the test, since ASSERT cannot be used where a
    // value is returned. Callers go on to use front(), back() or an index, so the fixtures must be
    // present and hold records.
    EXPECT_FALSE(records.empty()) << zone.file;
    return records;
}

// The first record of `type` (its index), or the record count.
size_t first_of(const std::vector<source_record>& records, uint16_t type)
{
    // Without a match the result is records.size(), which is no valid index. Callers use it
    // directly to index or erase, so the zone they load must have a record of that type.
    size_t i = 0;
    while (i < records.size() && records[i].type != type)
        ++i;
    return i;
}

TEST(ZonemdExamples, PublishedDigestsVerifyWithCheckAndRequire)
{
    for (const example_zone& zone : EXAMPLES) {
        const std::vector<source_record> records = load(zone);
        // A digest that matches satisfies both modes; they part where no digest can be used, which
        // the ZonemdUsable tests cover.
        for (const zonemd_mode mode : {zonemd_mode::check, zonemd_mode::require}) {
            const check_verdict v = check_records(records, zone.origin, zonemd(mode));
            EXPECT_TRUE(v.passed) << zone.file << ": " << v.reason;
        }
    }
}

// Each change of a zone's content (or of its digest) must fail the digest.
TEST(ZonemdExamples, ChangedZonesFail)
{
    using change = std::function<void(std::vector<source_record>&)>;
    // Every change leaves the ZONEMD records usable, so the verdict has to come from comparing
    // digests. A TTL counts as content just as the data does.
    const struct {
        const char* name;
        change apply;
    } changes[] = {
        {"one byte of the last record's data",
         [](auto& r) { r.back().rdata.back() ^= 0x01; }},
        {"a record added",
         [](auto& r) {
             // Copying the first record, the SOA, gives the new one the apex as owner. Its data is
             // one TXT string: the length 5, then "added".
             source_record added = r.front();
             added.type = 16;
             added.rdata = {5, 'a', 'd', 'd', 'e', 'd'};
             r.push_back(added);
         }},
        {"a record removed", [](auto& r) { r.erase(r.begin() + long(first_of(r, 1))); }},
        // Every digest: one that still matches lets the zone through.
        {"the digests changed",
         [](auto& r) {
             // Only ZONEMD records at the apex are changed. The flipped bit is in the last byte of
             // the digest, so serial, scheme, algorithm and length stay right and the record is
             // compared, not passed over as unusable.
             for (source_record& x : r)
                 if (x.type == 63 && x.owner == r.front().owner)
                     x.rdata.back() ^= 0x80;
         }},
        {"a TTL changed", [](auto& r) { r.back().ttl += 1; }},
    };
    for (const example_zone& zone : EXAMPLES)
        for (const auto& c : changes) {
            // Loaded anew for each change, so that changes do not pile up.
            std::vector<source_record> records = load(zone);
            c.apply(records);
            // The milder mode is enough here: `check` lets a missing or unusable digest pass, but
            // not one that is usable and wrong.
            const check_verdict v = check_records(records, zone.origin, zonemd(zonemd_mode::check));
            EXPECT_FALSE(v.passed) << zone.file << ", " << c.name;
            // The exact reason shows that the digest caught the change and not some other check on
            // the way.
            EXPECT_STREQ(v.reason, "digest does not match the ZONEMD record") << zone.file << ", " << c.name;
            EXPECT_EQ(v.area, check_area::zonemd);
        }
}

// What the digest leaves out or takes once: changes that must not matter.
TEST(ZonemdExamples, ChangesOutsideTheDigestPass)
{
    std::vector<source_record> records = load(EXAMPLES[1]);  // the complex zone
    const source_record& soa = records.front();
    // A repeated record, another out-of-zone one, and the order of arrival.
    records.push_back(records[first_of(records, 28)]);
    source_record outside = soa;
    // The wire form of org., which is not under example., so the digest must leave this record
    // out.
    outside.owner = {3, 'o', 'r', 'g', 0};
    records.push_back(outside);
    // The SOA stays in front and everything behind it arrives backwards; the digest is taken over
    // the canonical order, so this must not change it.
    std::reverse(records.begin() + 1, records.end());
    // With `require` a pass means that a digest was found and matched; `check` would also pass if
    // none were usable.
    const check_verdict v = check_records(records, "example.", zonemd(zonemd_mode::require));
    EXPECT_TRUE(v.passed) << v.reason;
}

TEST(ZonemdExamples, RecordsSpilledToDiskGiveTheSameVerdict)
{
    for (const example_zone& zone : EXAMPLES) {
        std::vector<source_record> records = load(zone);
        size_t runs = 0;
        // The 100 is a store bound small enough that each zone goes to disk in more than one run,
        // and runs returns how many there were. With a single run nothing would have to be merged.
        check_verdict v = check_records(records, zone.origin, zonemd(zonemd_mode::require), 100, &runs);
        EXPECT_TRUE(v.passed) << zone.file << ": " << v.reason;
        EXPECT_GT(runs, 1u) << zone.file;
        // The same path must also catch a change, or a pass above could mean that the spilled
        // records were never compared.
        records.back().rdata.back() ^= 1;
        v = check_records(records, zone.origin, zonemd(zonemd_mode::require), 100, &runs);
        EXPECT_FALSE(v.passed) << zone.file;
    }
}

// A ZONEMD that cannot be used: `check` lets the zone through, `require` not.
TEST(ZonemdUsable, CheckPassesAndRequireFailsWithoutAUsableDigest)
{
    // ZONEMD data is the serial in bytes 0 to 3, the scheme in byte 4, the hash algorithm in byte
    // 5 and then the digest. Changing rdata[3] therefore alters the serial's low byte, and
    // pop_back shortens the digest by one. Only the first ZONEMD is touched, so the zone must have
    // no other that could still be used.
    const struct {
        const char* name;
        std::function<void(std::vector<source_record>&)> apply;
        const char* require_reason;
    } cases[] = {
        {"no ZONEMD", [](auto& r) { r.erase(r.begin() + long(first_of(r, 63))); }, "no ZONEMD record"},
        {"serial not the SOA's", [](auto& r) { r[first_of(r, 63)].rdata[3] ^= 1; },
         "no usable ZONEMD record"},
        {"unknown scheme", [](auto& r) { r[first_of(r, 63)].rdata[4] = 200; }, "no usable ZONEMD record"},
        {"unknown hash algorithm", [](auto& r) { r[first_of(r, 63)].rdata[5] = 240; },
         "no usable ZONEMD record"},
        {"digest of the wrong length", [](auto& r) { r[first_of(r, 63)].rdata.pop_back(); },
         "no usable ZONEMD record"},
    };
    for (const auto& c : cases) {
        std::vector<source_record> records = load(EXAMPLES[0]);
        c.apply(records);
        // Both modes see the same changed records, so the mode alone accounts for the two
        // verdicts.
        check_verdict v = check_records(records, "example.", zonemd(zonemd_mode::check));
        EXPECT_TRUE(v.passed) << c.name << ": " << v.reason;
        v = check_records(records, "example.", zonemd(zonemd_mode::require));
        EXPECT_FALSE(v.passed) << c.name;
        EXPECT_STREQ(v.reason, c.require_reason) << c.name;
    }
}

TEST(ZonemdUsable, TwoDigestsOfOneAlgorithmFail)
{
    std::vector<source_record> records = load(EXAMPLES[0]);
    source_record second = records[first_of(records, 63)];
    // The copy must differ in its data, because an exact repeat counts as one record. Scheme and
    // algorithm stay the same, and the zone fails although the first digest is still correct.
    second.rdata.back() ^= 1;
    records.push_back(second);
    const check_verdict v = check_records(records, "example.", zonemd(zonemd_mode::check));
    EXPECT_FALSE(v.passed);
    EXPECT_STREQ(v.reason, "more than one ZONEMD record of scheme 1 and hash algorithm 1");
}

TEST(ZonemdUsable, AZoneWithoutItsSoaFails)
{
    std::vector<source_record> records = load(EXAMPLES[0]);
    // The SOA is the first record of the file. Even `check` must fail without it, unlike the
    // unusable digests above: the SOA holds the serial that a ZONEMD is held against.
    records.erase(records.begin());
    const check_verdict v = check_records(records, "example.", zonemd(zonemd_mode::check));
    EXPECT_FALSE(v.passed);
    EXPECT_STREQ(v.reason, "no SOA record at the apex");
}

// ---- signatures ----

// 2026-12-24 12:00 UTC, inside the fixtures' validity (2026-01-01 to 2036-12-31).
constexpr uint32_t SIGNED_NOW = 1798113600u;

// Asks for a matching digest as well as valid signatures. The anchor is the path of a file with DS
// or DNSKEY records, and full extends the signature check from the apex to the whole zone.
check_request anchored(const char* anchor, bool full = false)
{
    check_request request;
    request.zonemd = zonemd_mode::require;
    request.trust_anchor = anchor;
    request.dnssec_full = full;
    // A fixed time keeps the verdict from depending on the day the tests run.
    request.time = SIGNED_NOW;
    return request;
}

// The index of the RRSIG over `type` at the owner of records[0] (the apex)
// or, with `below`, the first over `type` elsewhere.
size_t signature_over(const std::vector<source_record>& records, uint16_t type, bool below = false)
{
    for (size_t i = 0; i < records.size(); ++i) {
        const source_record& r = records[i];
        // at_apex != below picks the side: with below false the owner must be the apex, with below
        // true it must not be. This relies on records[0] being at the apex.
        const bool at_apex = r.owner == records[0].owner;
        // The first two bytes of RRSIG data are the type it covers, high byte first: 0 48 is a
        // signature over DNSKEY. The size is tested before they are read.
        if (r.type == 46 && r.rdata.size() > 2 && ((r.rdata[0] << 8) | r.rdata[1]) == type &&
            at_apex != below)
            return i;
    }
    // The 0 returned after this is a valid index, so the caller goes on and changes the first
    // record, but the test is already marked as failed.
    ADD_FAILURE() << "no RRSIG over type " << type;
    return 0;
}

TEST(Dnssec, SignedZonesVerifyWithTheirOwnAnchor)
{
    const std::string ds = ZONES + "/signed.ds";
    const std::string dnskey = ZONES + "/signed.dnskey";
    const std::string rsa_ds = ZONES + "/signed-rsa.ds";
    // The table holds references to the paths, so the strings above must outlive it. The first two
    // rows give the same zone its anchor once as DS and once as DNSKEY.
    const struct {
        const char* zone;
        const std::string& anchor;
    } cases[] = {{"signed.zone", ds}, {"signed.zone", dnskey}, {"signed-rsa.zone", rsa_ds}};
    for (const auto& c : cases) {
        const auto records = read_zone(ZONES + "/" + c.zone, "example.");
        ASSERT_FALSE(records.empty());
        // The full check includes all that the apex check does, so a zone that is properly signed
        // must pass both ways.
        for (const bool full : {false, true}) {
            const check_verdict v = check_records(records, "example.", anchored(c.anchor.c_str(), full));
            EXPECT_TRUE(v.passed) << c.zone << " " << c.anchor << " full " << full << ": " << v.reason;
        }
    }
}

TEST(Dnssec, FailuresNameWhatFailed)
{
    const std::string ds = ZONES + "/signed.ds";
    const std::string other = ZONES + "/other.ds";
    const std::string missing = ZONES + "/missing.ds";
    const std::string not_anchor = ZONES + "/simple.zone";
    using change = std::function<void(std::vector<source_record>&, check_request&)>;
    // The requests demand a digest too, and a changed SOA breaks that as well as its signature.
    // The reasons therefore also fix which failure is reported: the signature's. With the time out
    // of range it is the DNSKEY signature that is named, not the SOA's.
    const struct {
        const char* name;
        change apply;
        // Null where only the beginning of the message, "trust anchor ", is compared.
        const char* reason;
    } cases[] = {
        {"wrong anchor", [&](auto&, auto& q) { q.trust_anchor = other.c_str(); },
         "no key matching the trust anchor"},
        {"anchor file missing", [&](auto&, auto& q) { q.trust_anchor = missing.c_str(); }, nullptr},
        {"anchor file without a key of the zone", [&](auto&, auto& q) { q.trust_anchor = not_anchor.c_str(); },
         nullptr},
        {"expired", [](auto&, auto& q) { q.time = 2124057600u; /* 2037-04-23 */ },
         "signature expired, DNSKEY of example."},
        {"not yet valid", [](auto&, auto& q) { q.time = 1735689600u; /* 2025-01-01 */ },
         "signature not yet valid, DNSKEY of example."},
        {"forged SOA RRSIG", [](auto& r, auto&) { r[signature_over(r, 6)].rdata.back() ^= 0x01; },
         "bad signature, SOA of example."},
        {"SOA changed under its RRSIG", [](auto& r, auto&) { r[0].rdata.back() ^= 0x01; },
         "bad signature, SOA of example."},
        {"SOA RRSIG removed", [](auto& r, auto&) { r.erase(r.begin() + long(signature_over(r, 6))); },
         "no signature, SOA of example."},
        {"forged ZONEMD RRSIG", [](auto& r, auto&) { r[signature_over(r, 63)].rdata.back() ^= 0x01; },
         "bad signature, ZONEMD of example."},
        {"forged DNSKEY RRSIG", [](auto& r, auto&) { r[signature_over(r, 48)].rdata.back() ^= 0x01; },
         "bad signature, DNSKEY of example."},
        {"no DNSKEY", [](auto& r, auto&) { std::erase_if(r, [](const auto& x) { return x.type == 48; }); },
         "no DNSKEY record at the apex"},
    };
    const auto signed_zone = read_zone(ZONES + "/signed.zone", "example.");
    ASSERT_FALSE(signed_zone.empty());
    for (const auto& c : cases) {
        // Each case works on its own copy of the records and a new request, since apply may change
        // either one.
        std::vector<source_record> records = signed_zone;
        check_request request = anchored(ds.c_str());
        c.apply(records, request);
        const check_verdict v = check_records(records, "example.", request);
        EXPECT_FALSE(v.passed) << c.name;
        // rfind with position 0 can match only at the very beginning, so a result of 0 means that
        // the reason starts with the prefix.
        if (c.reason != nullptr)
            EXPECT_STREQ(v.reason, c.reason) << c.name;
        else
            EXPECT_EQ(std::string(v.reason).rfind("trust anchor ", 0), 0u) << c.name << ": " << v.reason;
    }
}

// Each algorithm the keys are taken in, each zone with its own DS (of
// SHA-1, SHA-256 or SHA-384): it verifies, and a forged signature by its
// zone-signing key (SOA) or its key-signing key (DNSKEY) is caught.
TEST(Dnssec, EveryAlgorithmVerifiesAndCatchesForgeries)
{
    // The names are also parts of file names: "ed25519" stands for signed-ed25519.zone and
    // signed-ed25519.ds.
    constexpr const char* ALGORITHMS[] = {"rsasha1", "rsasha1-nsec3-sha1", "rsasha512",
                                          "ecdsap384sha384", "ed25519", "ed448"};
    for (const char* algorithm : ALGORITHMS) {
        const std::string base = ZONES + "/signed-" + algorithm;
        const std::string ds = base + ".ds";
        const auto records = read_zone(base + ".zone", "example.");
        ASSERT_FALSE(records.empty()) << algorithm;
        for (const bool full : {false, true}) {
            const check_verdict v = check_records(records, "example.", anchored(ds.c_str(), full));
            EXPECT_TRUE(v.passed) << algorithm << " full " << full << ": " << v.reason;
        }
        const struct {
            uint16_t type;
            const char* reason;
        } forgeries[] = {{6, "bad signature, SOA of example."}, {48, "bad signature, DNSKEY of example."}};
        for (const auto& f : forgeries) {
            std::vector<source_record> forged = records;
            // The signature is the last field of RRSIG data, so its key tag, dates and signer stay
            // intact. The key is still found, and the failure is a bad signature and not a missing
            // one.
            forged[signature_over(forged, f.type)].rdata.back() ^= 0x01;
            const check_verdict v = check_records(forged, "example.", anchored(ds.c_str(), true));
            EXPECT_FALSE(v.passed) << algorithm << " " << f.type;
            EXPECT_STREQ(v.reason, f.reason) << algorithm;
        }
    }
}

// A forged signature below the apex: the anchored check looks at the apex
// only, ZONEPULL_DNSSEC=full at every signature. The digest (which covers
// the signatures too) is taken out so that the signatures alone decide.
TEST(Dnssec, FullChecksEverySignature)
{
    std::vector<source_record> records = read_zone(ZONES + "/signed.zone", "example.");
    ASSERT_FALSE(records.empty());
    // The RRSIG over ZONEMD goes with it, so that no signature is left over a set that is gone.
    std::erase_if(records, [](const auto& x) {
        return x.type == 63 || (x.type == 46 && ((x.rdata[0] << 8) | x.rdata[1]) == 63);
    });
    // The index is looked up after the erase, which moves the records behind the removed ones.
    records[signature_over(records, 1, true)].rdata.back() ^= 0x01;  // an A record's
    const std::string anchor = ZONES + "/signed.ds";
    check_request request = anchored(anchor.c_str());
    // anchored() asks for `require`, which would fail now that the zone has no ZONEMD.
    request.zonemd = zonemd_mode::off;
    // This pass is part of what is tested: the same records fail below once dnssec_full is set,
    // with nothing else changed.
    EXPECT_TRUE(check_records(records, "example.", request).passed);
    request.dnssec_full = true;
    const check_verdict v = check_records(records, "example.", request);
    EXPECT_FALSE(v.passed);
    // Only the type is fixed here; the owner depends on which A signature below the apex comes
    // first in the file.
    EXPECT_EQ(std::string(v.reason).rfind("bad signature, A of ", 0), 0u) << v.reason;
    EXPECT_EQ(v.area, check_area::dnssec);
}

}  // namespace
