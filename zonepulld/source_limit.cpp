// Token buckets and allowed sources of the NOTIFY listener.
#include "source_limit.hpp"

#include <algorithm>

namespace {

// Tokens at `now_ms`, without storing them. At 5 per second 200 ms give one token; a clock that
// went back gives none, and `burst` is the cap.
double refilled(const rate_table& table, const rate_bucket& b, int64_t now_ms)
{
    const double gained = double(std::max<int64_t>(now_ms - b.at_ms, 0)) * table.per_second / 1000;
    return std::min(table.burst, b.tokens + gained);
}

// The bucket of `key` in its set, or the one it is to take over.
rate_bucket& bucket_for(rate_table& table, const source_key& key, int64_t now_ms)
{
    const size_t sets = table.buckets.size() / RATE_WAYS;
    rate_bucket* set = &table.buckets[(source_hash(key, table.salt) % sets) * RATE_WAYS];
    rate_bucket* spare = nullptr;
    double spare_tokens = -1;
    for (size_t i = 0; i < RATE_WAYS; ++i) {
        rate_bucket& b = set[i];
        if (b.used && b.key == key)
            return b;
        // Refilled counts stop at `burst`, so a free slot at burst + 1 wins over used ones. In a
        // full set the bucket with the most tokens gives way: its source loses the least by
        // starting again at `burst`.
        const double tokens = b.used ? refilled(table, b, now_ms) : table.burst + 1;
        if (tokens > spare_tokens) {
            spare = &b;
            spare_tokens = tokens;
        }
    }
    *spare = rate_bucket{key, true, table.burst, now_ms};
    return *spare;
}

}  // namespace

source_key source_key_of(const proc_address& address, unsigned bits)
{
    source_key key{};
    key[0] = address.family;
    const unsigned length = address.family == 4 ? std::min(bits, 32u) : std::min(bits, 128u);
    for (unsigned i = 0; i < 16 && i * 8 < length; ++i) {
        const unsigned kept = std::min(8u, length - i * 8);
        // Bits past the prefix are cleared, so addresses of one prefix share a key: with 20 bits
        // the third byte keeps its upper 4, and 37 becomes 32.
        key[1 + i] = uint8_t(address.bytes[i] & uint8_t(0xff << (8 - kept)));
    }
    return key;
}

source_key source_key_anonymous(const proc_address& address)
{
    return source_key_of(address, address.family == 4 ? 32 : SOURCE_IPV6_PREFIX_BITS);
}

uint64_t source_hash(const source_key& key, uint64_t salt)
{
    uint64_t h = salt ^ 0xcbf29ce484222325u;
    for (const uint8_t byte : key)
        h = (h ^ byte) * 0x100000001b3u;
    // The multiplications above leave the low bits poorly mixed; the set is
    // taken from them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return h;
}

rate_table rate_table_make(size_t sets, double per_second, double burst, uint64_t salt)
{
    rate_table table;
    table.per_second = per_second;
    table.burst = burst;
    table.salt = salt;
    // At least one set, so that the remainder in bucket_for has no zero divisor.
    table.buckets.resize(std::max<size_t>(sets, 1) * RATE_WAYS);
    return table;
}

bool rate_take(rate_table& table, const source_key& key, int64_t now_ms)
{
    rate_bucket& b = bucket_for(table, key, now_ms);
    b.tokens = refilled(table, b, now_ms);
    // The stored time never goes back, or a clock set back would later earn the same span twice.
    b.at_ms = std::max(b.at_ms, now_ms);
    // A refused call has still stored its refill, so fractions add up: 0.4 and then 0.6 more make
    // the next token.
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

allowed_sources allowed_sources_make(const std::vector<address_prefix>& prefixes)
{
    allowed_sources allowed;
    for (const address_prefix& p : prefixes) {
        // Keys are grouped by family and prefix length, so a lookup masks the address once per
        // length and not once per prefix.
        const std::pair<uint8_t, uint8_t> length{p.address.family, p.bits};
        auto it = std::find_if(allowed.by_length.begin(), allowed.by_length.end(),
                               [&](const auto& entry) { return entry.first == length; });
        if (it == allowed.by_length.end())
            it = allowed.by_length.insert(it, {length, {}});
        it->second.push_back(source_key_of(p.address, p.bits));
    }
    for (auto& [length, keys] : allowed.by_length) {
        // The binary search in allowed_sources_has needs the keys sorted, and so does std::unique
        // to drop duplicates.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return allowed;
}

bool allowed_sources_has(const allowed_sources& allowed, const proc_address& address)
{
    for (const auto& [length, keys] : allowed.by_length)
        if (length.first == address.family &&
            std::binary_search(keys.begin(), keys.end(), source_key_of(address, length.second)))
            return true;
    return false;
}
