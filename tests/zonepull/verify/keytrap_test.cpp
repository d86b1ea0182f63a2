// The bounds on the signature checks over zones crafted to make a validator
// work (keytrap_zones.sh makes them for each run): many keys of one tag,
// RRSIGs that each take every key of their tag, bogus RRSIGs at the apex,
// a key whose checks are slow; and the zones a rollover between two keys
// of one tag gives, which must still pass.
#include <gtest/gtest.h>

#include <string>

#include "platform/os.hpp"
#include "zone_source.hpp"

namespace {

const std::string ZONES = ZP_KEYTRAP_ZONES;
constexpr const char* ORIGIN = "keytrap.example.";
constexpr uint32_t SIGNED_NOW = 1798113600u;  // 2026-12-24, inside the zones' validity

struct crafted {
    std::vector<source_record> records;
    std::string ds;
};

crafted load(const char* name)
{
    crafted c{read_zone(ZONES + "/" + name + "/zone", ORIGIN), ZONES + "/" + name + "/ds"};
    EXPECT_FALSE(c.records.empty()) << name;
    return c;
}

check_request with_anchor(const crafted& zone, bool full)
{
    check_request request;
    request.trust_anchor = zone.ds.c_str();
    request.dnssec_full = full;
    request.time = SIGNED_NOW;
    return request;
}

size_t rrsigs(const crafted& zone)
{
    size_t n = 0;
    for (const source_record& r : zone.records)
        n += r.type == 46;
    return n;
}

std::string budget_reason(uint64_t allowed, size_t signatures)
{
    return "more than " + std::to_string(allowed) + " signature checks for " +
           std::to_string(signatures) + " RRSIG records";
}

// Each crafted zone is refused with its reason after a bounded number of
// signature checks, with the anchor alone and under ZONEPULL_DNSSEC=full.
TEST(KeyTrap, CraftedZonesAreRefusedWithinTheBounds)
{
    const std::string too_many =
        "more than 4 keys of the signature's key tag and algorithm, none of the first 4 verifying it, "
        "SOA of keytrap.example.";
    const crafted many = load("many-keys");
    const crafted per_zone = load("per-zone");
    const crafted bogus = load("bogus-apex");
    const size_t per_zone_allowed = SIGNATURE_CHECKS_APEX + SIGNATURE_CHECKS_PER_RRSIG * rrsigs(per_zone);
    const struct {
        const char* name;
        const crafted& zone;
        bool full;
        std::string reason;
        uint64_t most_checks;
    } cases[] = {
        // 400 keys: the SOA's RRSIG is tried with 4 of them, not 400.
        {"400 keys of one tag, anchor", many, false, too_many, 1 + KEYS_TRIED_PER_SIGNATURE},
        {"400 keys of one tag, full", many, true, too_many, 1 + KEYS_TRIED_PER_SIGNATURE},
        // 4 keys, each RRSIG made by the last: within the per-RRSIG bound,
        // but twice what the zone may cost.
        {"every RRSIG by the 4th key of its tag, full", per_zone, true,
         budget_reason(per_zone_allowed, rrsigs(per_zone)), per_zone_allowed},
        // 100 bogus RRSIGs over the SOA, 4 checks each, before the valid one.
        {"bogus RRSIGs at the apex, anchor", bogus, false, budget_reason(SIGNATURE_CHECKS_APEX, rrsigs(bogus)),
         SIGNATURE_CHECKS_APEX},
        {"bogus RRSIGs at the apex, full", bogus, true,
         budget_reason(SIGNATURE_CHECKS_APEX + SIGNATURE_CHECKS_PER_RRSIG * rrsigs(bogus), rrsigs(bogus)),
         SIGNATURE_CHECKS_APEX + SIGNATURE_CHECKS_PER_RRSIG * rrsigs(bogus)},
    };
    for (const auto& c : cases) {
        const check_verdict v = check_records(c.zone.records, ORIGIN, with_anchor(c.zone, c.full));
        EXPECT_FALSE(v.passed) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        EXPECT_EQ(v.area, check_area::dnssec) << c.name;
        EXPECT_LE(v.signature_checks, c.most_checks) << c.name;
    }
}

// Two keys of one tag, as a rollover may have them: both signing every
// RRset, or the one tried second alone. Each RRSIG takes two checks at most.
TEST(KeyTrap, RolloverBetweenKeysOfOneTagPasses)
{
    for (const char* name : {"rollover-both", "rollover-second"}) {
        const crafted zone = load(name);
        for (const bool full : {false, true}) {
            const check_verdict v = check_records(zone.records, ORIGIN, with_anchor(zone, full));
            EXPECT_TRUE(v.passed) << name << " full " << full << ": " << v.reason;
            if (full) {
                EXPECT_GE(v.signature_checks, rrsigs(zone)) << name;
                EXPECT_LE(v.signature_checks, 2 * rrsigs(zone) + 8) << name;
            }
        }
    }
}

// The transfer's deadline holds the checks too: one already passed stops
// them before any signature; one that passes while they run (each check of
// this key takes some milliseconds, the zone some hundreds of them) stops
// them there; without one the zone passes.
TEST(KeyTrap, TheDeadlineStopsTheChecks)
{
    const crafted zone = load("slow-key");
    const struct {
        const char* name;
        int64_t from_now_ms;  // INT64_MIN: no deadline
        bool passes;
    } cases[] = {
        {"passed before the checks", -1, false},
        {"passing during the checks", 150, false},
        {"none", INT64_MIN, true},
    };
    for (const auto& c : cases) {
        check_request request = with_anchor(zone, true);
        if (c.from_now_ms != INT64_MIN)
            request.deadline_ms = os.monotonic_ms() + c.from_now_ms;
        request.max_seconds = 3;
        const check_verdict v = check_records(zone.records, ORIGIN, request);
        EXPECT_EQ(v.passed, c.passes) << c.name << ": " << v.reason;
        if (c.passes)
            continue;
        EXPECT_STREQ(v.reason, "the checks passed ZONEPULL_MAX_SECONDS, 3 seconds") << c.name;
        EXPECT_EQ(v.area, check_area::dnssec) << c.name;
        EXPECT_LT(v.signature_checks, rrsigs(zone)) << c.name;
        if (c.from_now_ms < 0) {
            EXPECT_EQ(v.signature_checks, 0u) << c.name;
        }
    }
}

}  // namespace
