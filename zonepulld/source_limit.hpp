// What the NOTIFY listener keeps per source, fixed in size whatever the
// number of sources: token buckets in a table of small hashed sets, and the
// set of addresses the confs allow, which have budgets of their own.
#pragma once

#include "conf.hpp"
#include "platform/process.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A source as a bucket sees it: the family, then the address with the bits
// beyond the prefix cleared.
using source_key = std::array<uint8_t, 17>;

// One host or site is often given a whole IPv6 /64 or /56: an anonymous
// IPv6 source counts by its /56, an IPv4 one by its address.
constexpr unsigned SOURCE_IPV6_PREFIX_BITS = 56;

// The key of `address` cut to `bits` (IPv4 addresses are cut to at most 32).
source_key source_key_of(const proc_address& address, unsigned bits);
// `address` as an anonymous source: IPv4 whole, IPv6 by its /56.
source_key source_key_anonymous(const proc_address& address);

// A number of `key` mixed with `salt`, a random number drawn at start, so
// that a sender cannot pick addresses that crowd one set.
uint64_t source_hash(const source_key& key, uint64_t salt);

struct rate_bucket {
    source_key key{};
    bool used = false;
    double tokens = 0;
    int64_t at_ms = 0;
};

// Each key has one set of RATE_WAYS buckets (by its hash); a key not found
// takes the bucket of its set that holds the most tokens (one that is full
// again is no different from none), so that sources already held back stay
// held back while a flood of new ones passes through.
constexpr size_t RATE_WAYS = 4;

struct rate_table {
    double per_second = 0;
    double burst = 0;
    uint64_t salt = 0;
    std::vector<rate_bucket> buckets;  // sets * RATE_WAYS, never grown
};

rate_table rate_table_make(size_t sets, double per_second, double burst, uint64_t salt);
// Whether a message of `key` at `now_ms` is within its rate, taking its
// token when it is.
bool rate_take(rate_table& table, const source_key& key, int64_t now_ms);

// The addresses and prefixes the confs allow to notify, for a lookup per
// prefix length present (a few) instead of a scan of every zone.
struct allowed_sources {
    // (family, bits) and the sorted keys of that length.
    std::vector<std::pair<std::pair<uint8_t, uint8_t>, std::vector<source_key>>> by_length;
};

allowed_sources allowed_sources_make(const std::vector<address_prefix>& prefixes);
bool allowed_sources_has(const allowed_sources& allowed, const proc_address& address);
