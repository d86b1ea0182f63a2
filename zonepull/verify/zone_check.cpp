// The ZONEMD and DNSSEC checks over the records in canonical order.
#include "verify/zone_check.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/os.hpp"
#include "text/type_class_text.hpp"
#include "verify/canonical.hpp"
#include "verify/libraries.hpp"
#include "verify/public_key.hpp"
#include "verify/trust_anchor.hpp"
#include "wire/dns.hpp"

namespace {

// RFC 8976: the SIMPLE scheme and its hash algorithms.
constexpr uint8_t ZONEMD_SCHEME_SIMPLE = 1;
constexpr uint8_t ZONEMD_SHA384 = 1;
constexpr uint8_t ZONEMD_SHA512 = 2;
constexpr size_t ZONEMD_FIXED_LENGTH = 6;  // SERIAL, SCHEME, HASH ALGORITHM
constexpr uint16_t DNSKEY_ZONE_KEY = 0x0100;
constexpr size_t RRSIG_FIXED_LENGTH = 18;


// The records of one owner, in canonical order.
struct owner_group {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    std::vector<canonical_record> records;  // filled once the group is whole
    uint8_t owner_wire[DNS_NAME_WIRE_MAX + 1];
    size_t owner_wire_length = 0;
};

void finish_group(owner_group& g)
{
    g.records.clear();
    for (size_t i = 0; i < g.starts.size(); ++i) {
        const size_t end = i + 1 < g.starts.size() ? g.starts[i + 1] : g.bytes.size();
        g.records.push_back(
            canonical_parts(std::span<const uint8_t>(g.bytes).subspan(g.starts[i], end - g.starts[i])));
    }
    if (!g.records.empty())
        g.owner_wire_length = canonical_owner_wire(g.records[0].owner_reversed, g.owner_wire);
}

// One key of the apex DNSKEY RRset. It is turned into libcrypto's form
// when a signature first asks for it: a key no signature names costs
// nothing but its tag.
struct zone_key {
    dnskey_verifier verifier;
    std::vector<uint8_t> rdata;
    uint16_t tag = 0;
    uint8_t algorithm = 0;
    bool zone_key = false;
    bool anchored = false;
    bool read = false;    // the verifier was made, or found impossible
    bool usable = false;  // it was made
};

// A supported ZONEMD record of the apex and its digest in progress.
struct zonemd_digest {
    uint8_t algorithm;
    std::vector<uint8_t> expected;
};

enum class signature_result {
    valid,
    expired,
    not_yet_valid,
    bad,
    no_key,
    too_many_keys,  // more keys of its tag than are tried, none of those tried verifying it
    over_budget,    // the zone's signature checks are used up
    past_deadline,  // ZONEPULL_MAX_SECONDS has passed
};

const char* signature_text(signature_result r)
{
    switch (r) {
    case signature_result::valid: return "valid";
    case signature_result::expired: return "signature expired";
    case signature_result::not_yet_valid: return "signature not yet valid";
    case signature_result::bad: return "bad signature";
    case signature_result::no_key: return "no key for the signature";
    case signature_result::too_many_keys:
        static_assert(KEYS_TRIED_PER_SIGNATURE == 4, "the reason names the bound");
        return "more than 4 keys of the signature's key tag and algorithm, none of the first 4 verifying it";
    case signature_result::over_budget:
    case signature_result::past_deadline: break;  // lines of the zone's own
    }
    return "bad signature";
}

// Everything one pass over the records works with; keys and digest
// contexts are released when it ends.
struct check_pass {
    const zone_check& check;
    const digest_functions* digest = nullptr;
    const signature_functions* signatures = nullptr;
    EVP_MD_CTX* verify_context = nullptr;  // reused by every signature check
    EVP_MD_CTX* contexts[2] = {nullptr, nullptr};  // SHA-384, SHA-512
    std::vector<zonemd_digest> zonemds;
    std::vector<zone_key> keys;
    std::vector<uint8_t> signed_data;
    check_verdict verdict{true, check_area::zonemd, "", 0};
    uint64_t checks_allowed = SIGNATURE_CHECKS_APEX;

    explicit check_pass(const zone_check& c) : check(c) {}
    check_pass(const check_pass&) = delete;
    check_pass& operator=(const check_pass&) = delete;
    ~check_pass()
    {
        for (EVP_MD_CTX* ctx : contexts)
            if (ctx != nullptr)
                digest->ctx_free(ctx);
        for (zone_key& k : keys)
            dnskey_verifier_free(*signatures, k.verifier);
        if (verify_context != nullptr)
            signatures->md_ctx_free(verify_context);
    }
};

void fail(check_pass& pass, check_area area, const char* format, const char* a = "",
          const char* b = "")
{
    if (!pass.verdict.passed)
        return;
    pass.verdict.passed = false;
    pass.verdict.area = area;
    // A reason too long for its room is cut there.
    if (std::snprintf(pass.verdict.reason, sizeof pass.verdict.reason, format, a, b) < 0)
        pass.verdict.reason[0] = '\0';
}

// The owner as text, with its final dot.
void owner_text(const owner_group& g, char* out, int size)
{
    if (os.dn_expand(g.owner_wire, g.owner_wire + g.owner_wire_length, g.owner_wire, out, size) < 0)
        std::snprintf(out, size_t(size), "?");
    const size_t n = std::strlen(out);
    if (n + 2 <= size_t(size) && (n == 0 || out[n - 1] != '.'))
        std::memcpy(out + n, ".", 2);
}

// The mnemonic of `type`: the default profile's, and the types the checks
// read; a text that stays, or `named`'s.
const char* type_text(uint16_t type, type_class_name& named)
{
    switch (type) {
    case T_DS: return "DS";
    case T_RRSIG: return "RRSIG";
    case T_NSEC: return "NSEC";
    case T_DNSKEY: return "DNSKEY";
    case T_NSEC3: return "NSEC3";
    case T_NSEC3PARAM: return "NSEC3PARAM";
    case T_ZONEMD: return "ZONEMD";
    default:
        named = type_name(type);
        return named.text;
    }
}

// "TYPE of owner" for a failure line.
void fail_on(check_pass& pass, check_area area, const char* what, const owner_group& g,
             uint16_t type)
{
    char owner[DNS_NAME_TEXT_SIZE + 2];
    owner_text(g, owner, sizeof owner);
    char rrset[DNS_NAME_TEXT_SIZE + 48];
    type_class_name named;
    if (std::snprintf(rrset, sizeof rrset, "%s of %s", type_text(type, named), owner) < 0)
        rrset[0] = '\0';
    fail(pass, area, "%s, %s", what, rrset);
}

// Which check the time bound cut short: the signatures', the costly ones,
// when they are asked for.
check_area area_of_deadline(const check_request& request)
{
    return request.trust_anchor != nullptr || request.dnssec_full ? check_area::dnssec
                                                                   : check_area::zonemd;
}

bool deadline_passed(const check_pass& pass)
{
    return pass.check.request.deadline_ms >= 0 && os.monotonic_ms() >= pass.check.request.deadline_ms;
}

void fail_past_deadline(check_pass& pass)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%u second%s", pass.check.request.max_seconds,
                  pass.check.request.max_seconds == 1 ? "" : "s");
    fail(pass, area_of_deadline(pass.check.request), "the checks passed ZONEPULL_MAX_SECONDS, %s",
         seconds);
}

void fail_over_budget(check_pass& pass)
{
    char allowed[32];
    char signatures[32];
    std::snprintf(allowed, sizeof allowed, "%llu", static_cast<unsigned long long>(pass.checks_allowed));
    std::snprintf(signatures, sizeof signatures, "%llu",
                  static_cast<unsigned long long>(pass.check.signatures));
    fail(pass, check_area::dnssec, "more than %s signature checks for %s RRSIG records", allowed,
         signatures);
}

// The zone's own failure for a result that ends the checks of the whole
// zone; false for the results of one signature.
bool failed_zone_bound(check_pass& pass, signature_result result)
{
    if (result == signature_result::over_budget)
        fail_over_budget(pass);
    else if (result == signature_result::past_deadline)
        fail_past_deadline(pass);
    else
        return false;
    return true;
}

bool is_apex(const zone_check& check, const canonical_record& r)
{
    return r.owner_reversed.size() == check.apex_length &&
           (check.apex_length == 0 ||
            std::memcmp(r.owner_reversed.data(), check.apex_reversed, check.apex_length) == 0);
}

wire_cursor rdata_cursor(std::span<const uint8_t> rdata)
{
    return wire_at(rdata.data(), rdata.data() + rdata.size(), rdata.data());
}

uint16_t covered_type(const canonical_record& r)
{
    wire_cursor c = rdata_cursor(r.rdata);
    const uint16_t type = wire_u16(c);
    return c.failed ? 0 : type;
}

// ---- the digest ----

EVP_MD_CTX*& context_of(check_pass& pass, uint8_t algorithm)
{
    return pass.contexts[algorithm == ZONEMD_SHA384 ? 0 : 1];
}

// The apex ZONEMD records whose digest can be checked: the SIMPLE scheme, a
// known algorithm with a digest of its length, the SOA's serial.
void take_zonemds(check_pass& pass, const owner_group& apex, uint32_t soa_serial, bool& any)
{
    any = false;
    for (const canonical_record& r : apex.records) {
        if (r.type != T_ZONEMD)
            continue;
        any = true;
        wire_cursor c = wire_at(r.rdata.data(), r.rdata.data() + r.rdata.size(), r.rdata.data());
        const uint32_t serial = wire_u32(c);
        const uint8_t scheme = wire_u8(c);
        const uint8_t algorithm = wire_u8(c);
        const size_t length = wire_left(c);
        const size_t wanted = algorithm == ZONEMD_SHA384 ? 48 : algorithm == ZONEMD_SHA512 ? 64 : 0;
        if (c.failed || serial != soa_serial || scheme != ZONEMD_SCHEME_SIMPLE || wanted == 0 ||
            length != wanted)
            continue;
        for (const zonemd_digest& d : pass.zonemds)
            if (d.algorithm == algorithm) {
                char numbers[32];
                std::snprintf(numbers, sizeof numbers, "%u", unsigned(algorithm));
                fail(pass, check_area::zonemd,
                     "more than one ZONEMD record of scheme 1 and hash algorithm %s", numbers);
                return;
            }
        pass.zonemds.push_back({algorithm, std::vector<uint8_t>(r.rdata.begin() + ZONEMD_FIXED_LENGTH,
                                                                r.rdata.end())});
    }
}

bool start_digests(check_pass& pass)
{
    for (const zonemd_digest& d : pass.zonemds) {
        EVP_MD_CTX*& ctx = context_of(pass, d.algorithm);
        if (ctx != nullptr)
            continue;
        ctx = pass.digest->ctx_new();
        const EVP_MD* md = d.algorithm == ZONEMD_SHA384 ? pass.digest->sha384() : pass.digest->sha512();
        if (ctx == nullptr || pass.digest->init(ctx, md, nullptr) != 1)
            return false;
    }
    return true;
}

// Every record of the group into the digests, but for the apex ZONEMD
// records and the signatures over them.
void digest_group(check_pass& pass, const owner_group& g, bool apex)
{
    for (const canonical_record& r : g.records) {
        if (apex && (r.type == T_ZONEMD || (r.type == T_RRSIG && covered_type(r) == T_ZONEMD)))
            continue;
        // TYPE, CLASS, TTL, RDLENGTH and RDATA lie together in the blob.
        const uint8_t* fixed = r.rdata.data() - CANONICAL_FIXED_LENGTH;
        for (EVP_MD_CTX* ctx : pass.contexts) {
            if (ctx == nullptr)
                continue;
            pass.digest->update(ctx, g.owner_wire, g.owner_wire_length);
            pass.digest->update(ctx, fixed, CANONICAL_FIXED_LENGTH + r.rdata.size());
        }
    }
}

void finish_digests(check_pass& pass)
{
    uint8_t computed[2][EVP_MAX_MD_SIZE];
    unsigned lengths[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        if (pass.contexts[i] != nullptr &&
            pass.digest->final(pass.contexts[i], computed[i], &lengths[i]) != 1)
            lengths[i] = 0;
    for (const zonemd_digest& d : pass.zonemds) {
        const int i = d.algorithm == ZONEMD_SHA384 ? 0 : 1;
        if (lengths[i] == d.expected.size() &&
            std::memcmp(computed[i], d.expected.data(), lengths[i]) == 0)
            return;
    }
    fail(pass, check_area::zonemd, "digest does not match the ZONEMD record");
}

// ---- signatures ----

// The key in libcrypto's form, made the first time; false when it is not
// a key of an algorithm here (it then signs nothing).
bool key_ready(check_pass& pass, zone_key& k)
{
    if (!k.read) {
        k.read = true;
        k.usable = dnskey_verifier_of(*pass.signatures, k.rdata, k.verifier);
    }
    return k.usable;
}

// The key set of the apex, by tag; each key is turned into libcrypto's form
// when first tried (key_ready), and one of an algorithm it does not have,
// or one that is not a key, signs nothing here.
bool take_keys(check_pass& pass, const owner_group& apex)
{
    pass.verify_context = pass.signatures->md_ctx_new();
    if (pass.verify_context == nullptr)
        return false;
    for (const canonical_record& r : apex.records) {
        if (r.type != T_DNSKEY || r.rdata.size() < 4)
            continue;
        zone_key k;
        k.rdata.assign(r.rdata.begin(), r.rdata.end());
        k.tag = dnskey_tag(r.rdata);
        wire_cursor fields = rdata_cursor(r.rdata);
        const uint16_t flags = wire_u16(fields);
        wire_skip(fields, 1);  // protocol
        k.algorithm = wire_u8(fields);
        k.zone_key = (flags & DNSKEY_ZONE_KEY) != 0;
        pass.keys.push_back(std::move(k));
    }
    // By tag, for the signatures to find theirs; within a tag, keys stay in
    // canonical order, the order they are tried in.
    std::stable_sort(pass.keys.begin(), pass.keys.end(),
                     [](const zone_key& a, const zone_key& b) { return a.tag < b.tag; });
    return true;
}

// Marks the keys that an anchor names: the same DNSKEY, or one whose DS
// is the anchor's.
void mark_anchored(check_pass& pass, const trust_anchor& anchor, std::span<const uint8_t> owner_wire)
{
    for (zone_key& k : pass.keys) {
        for (const anchor_record& a : anchor.records) {
            if (a.type == T_DNSKEY) {
                k.anchored |= a.rdata.size() == k.rdata.size() &&
                              std::memcmp(a.rdata.data(), k.rdata.data(), k.rdata.size()) == 0;
                continue;
            }
            wire_cursor ds = rdata_cursor(a.rdata);
            const uint16_t tag = wire_u16(ds);
            const uint8_t algorithm = wire_u8(ds);
            const uint8_t digest_type = wire_u8(ds);
            if (ds.failed || tag != k.tag || algorithm != k.algorithm)
                continue;
            uint8_t digest[EVP_MAX_MD_SIZE];
            const size_t length = ds_digest(*pass.signatures, digest_type, owner_wire, k.rdata, digest);
            k.anchored |= length != 0 && wire_left(ds) == length && std::memcmp(ds.pos, digest, length) == 0;
        }
        // A key that cannot be read anchors nothing.
        k.anchored = k.anchored && key_ready(pass, k);
    }
}

// The signed data of RFC 4034 section 3.1.8.1 for `sig` over the records of
// `type` in the group.
void build_signed_data(check_pass& pass, const owner_group& g, const canonical_record& sig,
                       size_t signer_end, uint16_t type, unsigned labels)
{
    std::vector<uint8_t>& out = pass.signed_data;
    out.assign(sig.rdata.begin(), sig.rdata.begin() + long(signer_end));
    // The owner as signed: a wildcard's expansion is signed as the wildcard.
    uint8_t owner[DNS_NAME_WIRE_MAX + 1];
    size_t owner_length = 0;
    const std::span<const uint8_t> reversed = g.records[0].owner_reversed;
    if (labels < canonical_label_count(reversed)) {
        size_t cut = 0;
        for (unsigned k = 0; k < labels; ++k)
            cut += reversed[cut] + 1u;
        owner[0] = 1;
        owner[1] = '*';
        owner_length = 2 + canonical_owner_wire(reversed.first(cut), owner + 2);
    } else {
        std::memcpy(owner, g.owner_wire, g.owner_wire_length);
        owner_length = g.owner_wire_length;
    }
    const uint8_t* original_ttl = sig.rdata.data() + 4;
    for (const canonical_record& r : g.records) {
        if (r.type != type)
            continue;
        const uint8_t* fixed = r.rdata.data() - CANONICAL_FIXED_LENGTH;
        out.insert(out.end(), owner, owner + owner_length);
        out.insert(out.end(), fixed, fixed + 4);  // TYPE, CLASS
        out.insert(out.end(), original_ttl, original_ttl + 4);
        out.insert(out.end(), fixed + 8, fixed + CANONICAL_FIXED_LENGTH + r.rdata.size());
    }
}

// Checks one RRSIG record of the group at pass.check.request.time, with a
// key of the apex set (an anchored one when `anchored_only`): the keys of
// its tag and algorithm in turn, KEYS_TRIED_PER_SIGNATURE of them at most,
// each check counted against the zone's.
signature_result check_signature(check_pass& pass, const owner_group& g, const canonical_record& sig,
                                 bool anchored_only)
{
    wire_cursor c = wire_at(sig.rdata.data(), sig.rdata.data() + sig.rdata.size(), sig.rdata.data());
    const uint16_t type = wire_u16(c);
    const uint8_t algorithm = wire_u8(c);
    const unsigned labels = wire_u8(c);
    wire_skip(c, 4);  // original TTL
    const uint32_t expiration = wire_u32(c);
    const uint32_t inception = wire_u32(c);
    const uint16_t tag = wire_u16(c);
    uint8_t signer[DNS_NAME_WIRE_MAX];
    const int signer_length = canonical_name(c, signer, true);
    if (c.failed || signer_length <= 0 || labels > canonical_label_count(g.records[0].owner_reversed))
        return signature_result::bad;
    // Serial number arithmetic (RFC 4034 section 3.1.5).
    const uint32_t now = pass.check.request.time;
    if (int32_t(now - inception) < 0)
        return signature_result::not_yet_valid;
    if (int32_t(expiration - now) < 0)
        return signature_result::expired;
    const size_t signer_end = size_t(c.pos - sig.rdata.data());
    const std::span<const uint8_t> signature(c.pos, wire_left(c));
    build_signed_data(pass, g, sig, signer_end, type, labels);
    signature_result result = signature_result::no_key;
    unsigned tried = 0;
    auto k = std::lower_bound(pass.keys.begin(), pass.keys.end(), tag,
                              [](const zone_key& key, uint16_t t) { return key.tag < t; });
    for (; k != pass.keys.end() && k->tag == tag; ++k) {
        if (k->algorithm != algorithm || !k->zone_key || (anchored_only && !k->anchored) ||
            !key_ready(pass, *k))
            continue;
        if (tried == KEYS_TRIED_PER_SIGNATURE)
            return signature_result::too_many_keys;
        if (pass.verdict.signature_checks >= pass.checks_allowed)
            return signature_result::over_budget;
        if (deadline_passed(pass))
            return signature_result::past_deadline;
        ++tried;
        ++pass.verdict.signature_checks;
        if (signature_verifies(*pass.signatures, pass.verify_context, k->verifier, pass.signed_data,
                               signature))
            return signature_result::valid;
        result = signature_result::bad;
    }
    return result;
}

// Whether the signer named in `sig` is the zone.
bool signed_by_zone(const check_pass& pass, const canonical_record& sig)
{
    if (sig.rdata.size() <= RRSIG_FIXED_LENGTH)
        return false;
    wire_cursor c = wire_at(sig.rdata.data(), sig.rdata.data() + sig.rdata.size(),
                            sig.rdata.data() + RRSIG_FIXED_LENGTH);
    uint8_t signer[DNS_NAME_WIRE_MAX];
    const int n = canonical_name(c, signer, true);
    uint8_t apex[DNS_NAME_WIRE_MAX + 1];
    const size_t apex_length =
        canonical_owner_wire({pass.check.apex_reversed, pass.check.apex_length}, apex);
    return n > 0 && size_t(n) == apex_length && std::memcmp(signer, apex, apex_length) == 0;
}

// The RRset of `type` in the group must carry a valid signature; the
// failure line names the worst that its signatures gave.
void require_signed(check_pass& pass, const owner_group& g, uint16_t type, bool anchored_only)
{
    bool any_signature = false;
    signature_result worst = signature_result::no_key;
    for (const canonical_record& r : g.records) {
        if (r.type != T_RRSIG || covered_type(r) != type || !signed_by_zone(pass, r))
            continue;
        any_signature = true;
        const signature_result result = check_signature(pass, g, r, anchored_only);
        if (result == signature_result::valid || failed_zone_bound(pass, result))
            return;
        // A signature that was checked and failed says more than one that
        // had no key.
        if (worst == signature_result::no_key || result == signature_result::bad ||
            result == signature_result::too_many_keys)
            worst = result;
    }
    if (!any_signature)
        fail_on(pass, check_area::dnssec, "no signature", g, type);
    else if (anchored_only && worst == signature_result::no_key)
        fail_on(pass, check_area::dnssec, "not signed by a key matching the trust anchor", g, type);
    else
        fail_on(pass, check_area::dnssec, signature_text(worst), g, type);
}

// Every RRSIG record of the group must be valid over records of the group.
void check_every_signature(check_pass& pass, const owner_group& g)
{
    for (const canonical_record& r : g.records) {
        if (r.type != T_RRSIG || !pass.verdict.passed)
            continue;
        const uint16_t type = covered_type(r);
        bool covers = false;
        for (const canonical_record& other : g.records)
            covers |= other.type == type && type != T_RRSIG;
        if (!covers) {
            fail_on(pass, check_area::dnssec, "signature over no records", g, type);
            return;
        }
        if (!signed_by_zone(pass, r)) {
            fail_on(pass, check_area::dnssec, "signer is not the zone", g, type);
            return;
        }
        const signature_result result = check_signature(pass, g, r, false);
        if (result != signature_result::valid && !failed_zone_bound(pass, result))
            fail_on(pass, check_area::dnssec, signature_text(result), g, type);
    }
}

// ---- the apex ----

bool soa_serial_of(const owner_group& apex, uint32_t& serial)
{
    for (const canonical_record& r : apex.records) {
        if (r.type != T_SOA)
            continue;
        wire_cursor c = wire_at(r.rdata.data(), r.rdata.data() + r.rdata.size(), r.rdata.data());
        uint8_t name[DNS_NAME_WIRE_MAX];
        canonical_name(c, name, false);
        canonical_name(c, name, false);
        serial = wire_u32(c);
        return !c.failed;
    }
    return false;
}

bool signatures_wanted(const check_request& request)
{
    return request.trust_anchor != nullptr || request.dnssec_full;
}

void check_apex_keys(check_pass& pass, const owner_group& apex, bool has_zonemd)
{
    trust_anchor anchor;
    char why[200];
    if (!read_trust_anchor(pass.check.request.trust_anchor, apex.owner_wire, anchor, why, sizeof why)) {
        fail(pass, check_area::dnssec, "trust anchor %s: %s", pass.check.request.trust_anchor, why);
        return;
    }
    if (pass.keys.empty()) {
        fail(pass, check_area::dnssec, "no DNSKEY record at the apex");
        return;
    }
    mark_anchored(pass, anchor, {apex.owner_wire, apex.owner_wire_length});
    bool anchored = false;
    for (const zone_key& k : pass.keys)
        anchored |= k.anchored;
    if (!anchored) {
        fail(pass, check_area::dnssec, "no key matching the trust anchor");
        return;
    }
    require_signed(pass, apex, T_DNSKEY, true);
    if (pass.verdict.passed)
        require_signed(pass, apex, T_SOA, false);
    if (pass.verdict.passed && has_zonemd)
        require_signed(pass, apex, T_ZONEMD, false);
}

// The first group, which in canonical order is the apex when the zone has one.
void check_apex(check_pass& pass, const owner_group& apex)
{
    uint32_t serial = 0;
    if (apex.records.empty() || !is_apex(pass.check, apex.records[0]) || !soa_serial_of(apex, serial)) {
        fail(pass, pass.check.request.zonemd != zonemd_mode::off ? check_area::zonemd : check_area::dnssec,
             "no SOA record at the apex");
        return;
    }
    bool any_zonemd = false;
    if (pass.check.request.zonemd != zonemd_mode::off) {
        take_zonemds(pass, apex, serial, any_zonemd);
        if (pass.verdict.passed && pass.zonemds.empty() &&
            pass.check.request.zonemd == zonemd_mode::require)
            fail(pass, check_area::zonemd,
                 any_zonemd ? "no usable ZONEMD record" : "no ZONEMD record");
        if (pass.verdict.passed && !pass.zonemds.empty() &&
            (pass.digest = digest_library()) == nullptr)
            fail(pass, check_area::zonemd, "libcrypto (OpenSSL 3) cannot be loaded");
        if (pass.verdict.passed && pass.digest != nullptr && !start_digests(pass))
            fail(pass, check_area::zonemd, "the digest cannot be started");
    }
    if (!pass.verdict.passed || !signatures_wanted(pass.check.request))
        return;
    if ((pass.signatures = signature_library()) == nullptr) {
        fail(pass, check_area::dnssec, "libcrypto (OpenSSL 3) cannot be loaded");
        return;
    }
    if (!take_keys(pass, apex)) {
        fail(pass, check_area::dnssec, "a key cannot be read");
        return;
    }
    bool has_zonemd = false;
    for (const canonical_record& r : apex.records)
        has_zonemd |= r.type == T_ZONEMD;
    if (pass.check.request.trust_anchor != nullptr)
        check_apex_keys(pass, apex, has_zonemd);
}

void check_group(check_pass& pass, const owner_group& g, bool first)
{
    if (first)
        check_apex(pass, g);
    if (!pass.verdict.passed)
        return;
    if (pass.digest != nullptr)
        digest_group(pass, g, first);
    if (pass.check.request.dnssec_full)
        check_every_signature(pass, g);
}

bool same_owner(const owner_group& g, std::span<const uint8_t> blob)
{
    if (g.starts.empty())
        return false;
    const std::span<const uint8_t> held = std::span<const uint8_t>(g.bytes).subspan(g.starts[0]);
    const canonical_record a = canonical_parts(held);
    const canonical_record b = canonical_parts(blob);
    return a.owner_reversed.size() == b.owner_reversed.size() &&
           std::memcmp(a.owner_reversed.data(), b.owner_reversed.data(), a.owner_reversed.size()) == 0;
}

// Reads a zone's name as text ("example.", "ex\.ample", "\065", "." or "")
// into reversed labels in lower case; false when it is not a name.
bool apex_of(const char* text, uint8_t* reversed, size_t& length)
{
    uint8_t wire[DNS_NAME_WIRE_MAX + 1];
    size_t label_at = 0;  // the length byte of the label being read
    size_t end = 1;
    wire[0] = 0;
    const char* p = text;
    if (p[0] == '.' && p[1] == '\0')
        ++p;
    while (*p != '\0') {
        if (*p == '.') {
            if (wire[label_at] == 0)
                return false;  // an empty label
            label_at = end++;
            wire[label_at] = 0;
            ++p;
            continue;
        }
        unsigned byte = uint8_t(*p++);
        if (byte == '\\') {
            if (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' &&
                p[2] <= '9') {
                byte = unsigned((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
                p += 3;
            } else if (*p != '\0') {
                byte = uint8_t(*p++);
            } else {
                return false;
            }
        }
        if (byte > 255 || wire[label_at] >= 63 || end + 1 >= size_t(DNS_NAME_WIRE_MAX))
            return false;
        wire[end++] = byte >= 'A' && byte <= 'Z' ? uint8_t(byte - 'A' + 'a') : uint8_t(byte);
        ++wire[label_at];
    }
    if (wire[label_at] != 0)
        wire[end] = 0;  // the root label behind the last one
    // Labels left to right, then mirrored.
    size_t starts[128];
    size_t count = 0;
    for (size_t i = 0; wire[i] != 0; i += wire[i] + 1u)
        starts[count++] = i;
    length = 0;
    for (size_t k = count; k > 0; --k) {
        const size_t s = starts[k - 1];
        std::memcpy(reversed + length, wire + s, wire[s] + 1u);
        length += wire[s] + 1u;
    }
    return true;
}

bool owner_in_zone(const zone_check& check, std::span<const uint8_t> owner_reversed)
{
    return owner_reversed.size() >= check.apex_length &&
           std::memcmp(owner_reversed.data(), check.apex_reversed, check.apex_length) == 0;
}

}  // namespace

bool check_wanted(const check_request& request)
{
    return request.zonemd != zonemd_mode::off || signatures_wanted(request);
}

check_request check_request_of(const zonepull_settings& settings, int64_t now)
{
    check_request request;
    request.zonemd = settings.zonemd;
    request.trust_anchor = settings.trust_anchor;
    request.dnssec_full = settings.dnssec_full;
    request.time = uint32_t(settings.dnssec_time >= 0 ? settings.dnssec_time : now);
    return request;
}

void zone_check_begin(zone_check& check, const check_request& request, const char* origin,
                      const char* temp_path)
{
    check.request = request;
    check.apex_known = apex_of(origin, check.apex_reversed, check.apex_length);
    const char* slash = temp_path != nullptr ? std::strrchr(temp_path, '/') : nullptr;
    check.directory = slash == nullptr ? "." : slash == temp_path ? "/" : std::string(temp_path, slash);
    check.store.directory = check.directory.c_str();
    check_restart(check);
}

void check_restart(zone_check& check)
{
    store_clear(check.store);
    check.malformed = false;
    check.signatures = 0;
}

void check_collect(zone_check& check, wire_cursor c)
{
    if (check.blob.size() < CANONICAL_BLOB_MAX)
        check.blob.resize(CANONICAL_BLOB_MAX);
    const size_t length = canonical_blob(c, check.blob.data());
    if (length == 0) {
        check.malformed = true;
        return;
    }
    const std::span<const uint8_t> blob(check.blob.data(), length);
    const canonical_record record = canonical_parts(blob);
    if (!owner_in_zone(check, record.owner_reversed))
        return;
    store_add(check.store, blob);
    check.signatures += record.type == T_RRSIG;
}

check_verdict zone_check_finish(zone_check& check)
{
    check_pass pass(check);
    const check_area area =
        check.request.zonemd != zonemd_mode::off ? check_area::zonemd : check_area::dnssec;
    if (!check.apex_known) {
        fail(pass, area, "the zone's name cannot be read");
        return pass.verdict;
    }
    if (check.malformed) {
        fail(pass, area, "a record cannot be put in canonical form");
        return pass.verdict;
    }
    if (check.request.dnssec_full)
        pass.checks_allowed += SIGNATURE_CHECKS_PER_RRSIG * check.signatures;
    owner_group group;
    bool first = true;
    std::span<const uint8_t> blob;
    while (pass.verdict.passed && store_next(check.store, blob)) {
        if (!group.starts.empty() && !same_owner(group, blob)) {
            if (deadline_passed(pass)) {
                fail_past_deadline(pass);
                break;
            }
            finish_group(group);
            check_group(pass, group, first);
            first = false;
            group.bytes.clear();
            group.starts.clear();
        }
        group.starts.push_back(group.bytes.size());
        group.bytes.insert(group.bytes.end(), blob.begin(), blob.end());
    }
    if (check.store.failed)
        fail(pass, area, "the records cannot be held in %s", check.store.directory != nullptr ? check.store.directory : ".");
    if (pass.verdict.passed) {
        finish_group(group);
        check_group(pass, group, first);
    }
    if (pass.verdict.passed && pass.digest != nullptr)
        finish_digests(pass);
    return pass.verdict;
}
