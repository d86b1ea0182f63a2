// Canonical form and order of records, and the names they are read from.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "verify/canonical.hpp"
#include "verify/record_store.hpp"

namespace {

// A record of type A with owner `owner` (wire form) and data `data`.
std::vector<uint8_t> blob_of(const std::vector<uint8_t>& owner, uint16_t type,
                             const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> wire = owner;
    // Type, class 1, TTL 60 and RDLENGTH, each high byte first: type 16 with four bytes of data
    // gives 0 16 0 1 0 0 0 60 0 4.
    const uint8_t fixed[10] = {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60,
                               uint8_t(data.size() >> 8), uint8_t(data.size())};
    wire.insert(wire.end(), fixed, fixed + 10);
    wire.insert(wire.end(), data.begin(), data.end());
    // The buffer starts at the largest size a blob can have and is then cut to the length
    // canonical_blob returns. A refused record returns 0, which leaves the blob empty and is
    // reported below; EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    std::vector<uint8_t> blob(CANONICAL_BLOB_MAX);
    wire_cursor c = wire_at(wire.data(), wire.data() + wire.size(), wire.data());
    blob.resize(canonical_blob(c, blob.data()));
    EXPECT_FALSE(blob.empty());
    return blob;
}

// Builds an uncompressed name: each label behind its length byte, then the root's 0. {"a",
// "example"} gives 1 'a' 7 'example' 0, 11 bytes. Case is kept as given, and an empty label would
// end the name early.
std::vector<uint8_t> name(std::initializer_list<std::string> labels)
{
    std::vector<uint8_t> wire;
    for (const std::string& l : labels) {
        wire.push_back(uint8_t(l.size()));
        wire.insert(wire.end(), l.begin(), l.end());
    }
    wire.push_back(0);
    return wire;
}

// RFC 4034 section 6.1's example of names in canonical order.
TEST(CanonicalOrder, NamesSortAsRfc4034Lists)
{
    const std::vector<std::vector<uint8_t>> ordered = {
        name({"example"}),
        name({"a", "example"}),
        name({"yljkjljk", "a", "example"}),
        name({"Z", "a", "example"}),
        name({"zABC", "a", "EXAMPLE"}),
        name({"z", "example"}),
        name({"\001", "z", "example"}),
        name({"*", "z", "example"}),
        name({"\200", "z", "example"}),
    };
    std::vector<std::vector<uint8_t>> blobs;
    for (const auto& n : ordered)
        blobs.push_back(blob_of(n, 1, {192, 0, 2, 1}));
    for (size_t i = 0; i + 1 < blobs.size(); ++i)
        EXPECT_LT(canonical_compare(blobs[i], blobs[i + 1]), 0) << i;
    // Through the store, from the reverse order, with a run on disk.
    record_store store;
    store.bound = 64;
    size_t bytes = 0;
    for (size_t i = blobs.size(); i > 0; --i) {
        ASSERT_TRUE(store_add(store, blobs[i - 1]));
        bytes += blobs[i - 1].size();
    }
    EXPECT_GT(store.runs.size(), 0u);
    // What is not in memory is on disk, and counted there (it counts
    // against ZONEPULL_MAX_BYTES).
    EXPECT_GT(store.on_disk, 0u);
    EXPECT_EQ(store.on_disk + store.arena.size(), bytes);
    std::span<const uint8_t> next;
    for (const auto& expected : blobs) {
        ASSERT_TRUE(store_next(store, next));
        EXPECT_TRUE(std::equal(next.begin(), next.end(), expected.begin(), expected.end()));
    }
    EXPECT_FALSE(store_next(store, next));
    EXPECT_FALSE(store.failed);
    store_clear(store);
    EXPECT_EQ(store.on_disk, 0u);
}

TEST(CanonicalOrder, SameOwnerSortsByTypeThenData)
{
    const auto owner = name({"www", "example"});
    const auto a1 = blob_of(owner, 1, {192, 0, 2, 1});
    const auto a2 = blob_of(owner, 1, {192, 0, 2, 2});
    const auto txt_short = blob_of(owner, 16, {1, 'a'});
    const auto txt_long = blob_of(owner, 16, {1, 'a', 1, 'b'});
    EXPECT_LT(canonical_compare(a1, a2), 0);
    // The type outweighs the data: a2's data begins with 192 and txt_short's with 1, yet type 1
    // comes before type 16.
    EXPECT_LT(canonical_compare(a2, txt_short), 0);
    // txt_short's data is the beginning of txt_long's, and the shorter one sorts first.
    EXPECT_LT(canonical_compare(txt_short, txt_long), 0);
    EXPECT_EQ(canonical_compare(a1, blob_of(name({"WWW", "Example"}), 1, {192, 0, 2, 1})), 0);
}

// Names in the data of the types that carry them come out uncompressed and
// in lower case; NSEC's next name keeps its case; other data stays.
TEST(CanonicalForm, DataNamesLoweredWhereTheTypeSaysSo)
{
    // The SOA data is two names of 3 bytes each, filled up to 26 bytes with 7s for its five 32-bit
    // numbers. MX has 2 bytes before its name and SRV has 6, which must come through unchanged.
    const struct {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> data;
        std::vector<uint8_t> canonical;
    } cases[] = {
        {"MX", 15, {0, 10, 2, 'M', 'X', 0}, {0, 10, 2, 'm', 'x', 0}},
        {"SOA", 6, [] { std::vector<uint8_t> d = {1, 'A', 0, 1, 'B', 0}; d.resize(26, 7); return d; }(),
         [] { std::vector<uint8_t> d = {1, 'a', 0, 1, 'b', 0}; d.resize(26, 7); return d; }()},
        {"SRV", 33, {0, 1, 0, 2, 0, 3, 1, 'S', 0}, {0, 1, 0, 2, 0, 3, 1, 's', 0}},
        {"NSEC", 47, {1, 'N', 0, 0, 1, 0x40}, {1, 'N', 0, 0, 1, 0x40}},
        {"TXT", 16, {2, 'A', 'B'}, {2, 'A', 'B'}},
    };
    for (const auto& c : cases) {
        const auto blob = blob_of(name({"x"}), c.type, c.data);
        const canonical_record r = canonical_parts(blob);
        EXPECT_TRUE(std::equal(r.rdata.begin(), r.rdata.end(), c.canonical.begin(), c.canonical.end()))
            << c.name;
    }
}

// Malformed names and data: each refused, never read past the message.
TEST(CanonicalForm, MalformedRecordsAreRefused)
{
    // In the loop, the name at 4 points to 0, reads 'a' and meets a pointer to 0 again. Both
    // pointers go backwards, so refusing only forward ones would not end it. The MX data takes 2 +
    // 3 = 5 bytes: an RDLENGTH of 6 leaves one over, and one of 4 cuts off the name's final 0.
    const struct {
        const char* name;
        std::vector<uint8_t> wire;  // a whole message; the record at `at`
        size_t at;
    } cases[] = {
        {"pointer to itself", {0xc0, 0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"pointer forward", {0xc0, 0x02, 1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"pointers in a loop", {1, 'a', 0xc0, 0x00, 0xc0, 0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 4},
        {"label past the end", {5, 'a', 'b'}, 0},
        {"reserved label type", {0x40, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"data past the end", {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1}, 0},
        {"no fixed fields", {0, 0, 1}, 0},
        {"MX name short of RDLENGTH", {0, 0, 15, 0, 1, 0, 0, 0, 0, 0, 6, 0, 1, 1, 'a', 0, 0}, 0},
        {"MX name past RDLENGTH", {0, 0, 15, 0, 1, 0, 0, 0, 0, 0, 4, 0, 1, 1, 'a', 0}, 0},
    };
    std::vector<uint8_t> blob(CANONICAL_BLOB_MAX);
    for (const auto& c : cases) {
        wire_cursor cur = wire_at(c.wire.data(), c.wire.data() + c.wire.size(), c.wire.data() + c.at);
        EXPECT_EQ(canonical_blob(cur, blob.data()), 0u) << c.name;
        EXPECT_TRUE(cur.failed) << c.name;
    }
    // A name of 256 bytes is one too long.
    std::vector<uint8_t> long_name;
    // 63 is the longest label allowed, so each label is valid by itself and only the total length
    // can cause the refusal.
    for (int i = 0; i < 4; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.push_back(0);  // 4 * 64 + 1 = 257 bytes
    wire_cursor cur = wire_at(long_name.data(), long_name.data() + long_name.size(), long_name.data());
    // Just the 255 bytes a name may have: canonical_name has to stop before it writes more, and
    // reports failure as -1, where canonical_blob returns 0.
    uint8_t out[255];
    EXPECT_EQ(canonical_name(cur, out, true), -1);
}

}  // namespace
