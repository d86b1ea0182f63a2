// A received record parsed once: owner, fixed fields, the RDATA cursors, and
// where the record ends by each profile's rule.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dns_builder.hpp"
#include "wire/record.hpp"

namespace {

// Messages start with a header and the question for ex.test at offset 12,
// so that names can point to it.
constexpr unsigned ZONE_AT = 12;

// A message and where its one record lies. Cursors and names read from it may point into
// `message`, so it has to outlive them.
struct parsed {
    dns_bytes message;
    size_t record_at;
    size_t length;  // the message's length: bytes behind it are not its own
};

// Builds one question followed by one record, so the record starts right behind the question: for
// ex.test that is 12 + 13 = 25. A `cut` leaves the bytes in the vector and only shortens the
// length a reader is given.
parsed in_message(const dns_bytes& record, size_t cut = 0)
{
    const dns_bytes question = build_question(build_name("ex.test"), 252, 1);
    parsed p{build_message(1, 0x8400, {question}, {record}), 0, 0};
    p.record_at = DNS_HEADER_LENGTH + question.size();
    p.length = p.message.size() - cut;
    return p;
}

// Reads the record at `record_at` and measures it by one of the two rules. -100 stands for a
// record that could not be read, apart from the -1 that the rules themselves give.
int extent(const parsed& p, bool by_names)
{
    const uint8_t* msg = p.message.data();
    // The end comes from `length` and not from the vector's size; otherwise a cut would have no
    // effect.
    wire_cursor c = wire_at(msg, msg + p.length, msg + p.record_at);
    wire_record record;
    if (!wire_read_record(c, record))
        return -100;
    return by_names ? seed_record_extent(record) : wire_record_length(record);
}

const dns_bytes owner = build_name_pointer("www", ZONE_AT);
const dns_bytes ns_rdata = build_name("ns.ex.test");
// The five numbers all differ, so two fields read in the wrong order would show.
const dns_bytes soa_rdata = build_soa_rdata(build_name_pointer("ns", ZONE_AT),
                                            build_name_pointer("admin", ZONE_AT), 7, 900, 600,
                                            999, 300);

// One record with the result expected from each rule, so that a row shows where the two part.
struct extent_case {
    const char* label;
    dns_bytes record;
    size_t cut;     // bytes taken off the message's end
    int daemon;     // seed_record_extent; -100: the record cannot be read at all
    int by_length;  // wire_record_length
};

TEST(WireRecord, WhereARecordEndsByEachProfilesRule)
{
    // Owner and fixed fields, 6 + 10 = 16 bytes. With the 12 bytes of ns.ex.test a whole NS record
    // takes 28; under a false RDLENGTH of 3 the length rule gives 19 while the name rule still
    // gives 28.
    const int head = int(owner.size()) + DNS_RR_FIXED_LENGTH;
    const int soa_size = int(soa_rdata.size());
    // The record is the last thing in the message, so a cut of 4 removes just the SOA's MINIMUM.
    // In the MINFO row 0x40 begins neither a label nor a pointer: reading names fails there, while
    // RDLENGTH simply counts its three bytes.
    const extent_case cases[] = {
        {"NS as RDLENGTH says", build_rr(owner, 2, 1, 300, ns_rdata), 0,
         head + int(ns_rdata.size()), head + int(ns_rdata.size())},
        {"NS whose RDLENGTH is short: the default profile reads its name",
         build_rr_rdlength(owner, 2, 1, 300, 3, ns_rdata), 0, head + int(ns_rdata.size()), head + 3},
        {"NS whose RDLENGTH runs past the end", build_rr_rdlength(owner, 2, 1, 300, 200, ns_rdata), 0,
         head + int(ns_rdata.size()), -1},
        {"SOA whole", build_rr(owner, 6, 1, 300, soa_rdata), 0, head + soa_size, head + soa_size},
        {"SOA without its MINIMUM", build_rr_rdlength(owner, 6, 1, 300, soa_size, soa_rdata), 4, -1, -1},
        {"MX, preference and name", build_rr(owner, 15, 1, 300, join_bytes({{0, 10}, ns_rdata})), 0,
         head + 2 + int(ns_rdata.size()), head + 2 + int(ns_rdata.size())},
        {"MINFO, a malformed second name",
         build_rr(owner, 14, 1, 300, join_bytes({ns_rdata, {0x40, 'x', 0}})), 0, -1,
         head + int(ns_rdata.size()) + 3},
        {"TXT runs past the end", build_rr_rdlength(owner, 16, 1, 300, 9, {3, 'a', 'b', 'c'}), 0, -1, -1},
        {"AAAA (no text in the default profile) past the end: RDLENGTH all the same",
         build_rr_rdlength(owner, 28, 1, 300, 16, {1, 2}), 0, head + 16, -1},
        {"fixed fields cut short", build_rr(owner, 1, 1, 300, {}), 3, -100, -100},
    };
    for (const extent_case& c : cases) {
        // Both rules measure the same message, each with a cursor and a record of its own, so
        // neither sees what the other consumed.
        const parsed p = in_message(c.record, c.cut);
        EXPECT_EQ(extent(p, true), c.daemon) << c.label;
        EXPECT_EQ(extent(p, false), c.by_length) << c.label;
    }
}

TEST(WireRecord, OwnerAndFieldsAndGivenOwner)
{
    // A TTL with its top bit set has to come through as the unsigned value, and a class other than
    // 1 has to be kept.
    const parsed p = in_message(build_rr(owner, 16, 3, 0x80000001u, {2, 'h', 'i'}));
    const uint8_t* msg = p.message.data();
    wire_cursor c = wire_at(msg, msg + p.length, msg + p.record_at);
    wire_record record;
    ASSERT_TRUE(wire_read_record(c, record));
    EXPECT_STREQ(record.owner, "www.ex.test");
    // Counts characters of the expanded text, not the six bytes the owner takes in the message.
    EXPECT_EQ(record.owner_length, 11u);
    EXPECT_EQ(record.owner_label_length, 3u);
    EXPECT_EQ(record.type, 16);
    EXPECT_EQ(record.cls, 3);
    EXPECT_EQ(record.ttl, 0x80000001u);
    EXPECT_EQ(record.rdlength, 3);
    // Reading stops at the first RDATA byte; the cursor is not moved past the record.
    EXPECT_EQ(c.pos, record.rdata.pos);
    // `rdata` ends where RDLENGTH says, `data` at the message's end. The second is what lets a
    // rule read names beyond a short RDLENGTH.
    EXPECT_EQ(wire_left(record.rdata), 3u);
    EXPECT_EQ(record.data.end, msg + p.length);

    // An owner expanded already is taken as given, where it lies.
    const wire_owner given{"other.ex.test", owner.size(), 13, 5};
    // The cursor still starts at the owner. The given owner's byte count, 6, is what carries it to
    // the fixed fields, and the type read below shows that it landed there.
    wire_cursor again = wire_at(msg, msg + p.length, msg + p.record_at);
    wire_record taken;
    ASSERT_TRUE(wire_read_record(again, taken, &given));
    // Compares pointers, not characters: the record refers to the caller's text, which must
    // therefore outlive it.
    EXPECT_EQ(taken.owner, given.text);
    EXPECT_EQ(taken.owner_label_length, 5u);
    EXPECT_EQ(taken.type, 16);
    // One that claims more bytes than are left is refused.
    const wire_owner too_long{"x", p.length, 1, 1};
    // The claim is the whole message's length, but the record starts 25 bytes in, so fewer bytes
    // are left.
    wire_cursor past = wire_at(msg, msg + p.length, msg + p.record_at);
    EXPECT_FALSE(wire_read_record(past, taken, &too_long));
}

TEST(WireRecord, SoaRdata)
{
    const parsed p = in_message(build_rr(owner, 6, 1, 300, soa_rdata));
    const uint8_t* msg = p.message.data();
    wire_cursor c = wire_at(msg, msg + p.length, msg + p.record_at);
    wire_record record;
    ASSERT_TRUE(wire_read_record(c, record));
    // A copy, because reading the SOA moves the cursor and the cut case below needs the record's
    // own one unmoved.
    wire_cursor rdata = record.rdata;
    wire_soa soa{};
    ASSERT_TRUE(wire_read_soa(rdata, soa));
    EXPECT_EQ(wire_left(rdata), 0u);
    EXPECT_EQ(soa.serial, 7u);
    EXPECT_EQ(soa.refresh, 900u);
    EXPECT_EQ(soa.retry, 600u);
    EXPECT_EQ(soa.expire, 999u);
    EXPECT_EQ(soa.minimum, 300u);
    char name[DNS_NAME_TEXT_SIZE];
    // The name is expanded only here, and its pointer leads to offset 12, outside the RDATA.
    ASSERT_GE(wire_expand_name(soa.rname, name, sizeof name), 0);
    EXPECT_STREQ(name, "admin.ex.test");

    // Cut inside EXPIRE: the numbers stop there, 0 from the failed read on.
    wire_cursor cut = wire_at(msg, record.rdata.end - 6, record.rdata.pos);
    // Six bytes off the end take the four of MINIMUM and two of EXPIRE, so RETRY is the last
    // number still whole.
    wire_soa part{};
    EXPECT_FALSE(wire_read_soa(cut, part));
    EXPECT_EQ(part.retry, 600u);
    EXPECT_EQ(part.expire, 0u);
    EXPECT_EQ(part.minimum, 0u);
}

// A name as the resolver's library reads it: the bytes it takes (-1: it
// does not) and its text.
struct library_read {
    int taken;
    std::string text;
};

library_read by_library(const std::vector<uint8_t>& msg, size_t at)
{
    char text[DNS_NAME_TEXT_SIZE] = "";
    const int n = os.dn_expand(msg.data(), msg.data() + msg.size(), msg.data() + at, text, sizeof text);
    // After a failure the buffer's content is not relied on; the text is empty instead.
    return {n, n < 0 ? "" : text};
}

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    return std::vector<uint8_t>(list.begin(), list.end());
}

// A name written out (wire_copy_name) is taken where dn_expand takes the
// name, steps as far, holds no pointer and reads, on its own, as the
// library read the name where it stood.
void expect_copy_as_library(const std::vector<uint8_t>& msg, size_t at)
{
    const library_read library = by_library(msg, at);
    uint8_t copy[DNS_NAME_WIRE_MAX];
    wire_cursor cursor = wire_at(msg.data(), msg.data() + msg.size(), msg.data() + at);
    const size_t length = wire_copy_name(cursor, copy);
    // Zero can mean failure because even the root takes one byte.
    ASSERT_EQ(length != 0, library.taken >= 0);
    ASSERT_EQ(cursor.failed, library.taken < 0);
    if (length == 0)
        return;
    // The step is counted where the name stood, not in bytes written: a label "a" with a pointer
    // to "ex" takes 4 bytes but is written out as 6.
    EXPECT_EQ(cursor.pos - msg.data(), long(at) + library.taken);
    const std::vector<uint8_t> alone(copy, copy + length);
    // Goes from length byte to length byte. A pointer has both top bits set and would make the
    // next step meaningless, so the check is fatal.
    for (size_t i = 0; i < length; i += size_t(copy[i]) + 1)
        ASSERT_EQ(copy[i] & 0xc0, 0) << "a pointer at " << i;
    const library_read read_alone = by_library(alone, 0);
    // Taking every byte shows that the final zero is the last one written.
    EXPECT_EQ(read_alone.taken, int(length));
    EXPECT_EQ(read_alone.text, library.text);
}

TEST(WireRecord, NamesWrittenOutReadAsTheLibraryReadsThem)
{
    std::vector<int> longest;  // 255 bytes: three labels of 63, one of 61
    for (const int label : {63, 63, 63, 61}) {
        longest.push_back(label);
        longest.insert(longest.end(), size_t(label), 'n');
    }
    longest.push_back(0);
    std::vector<int> too_long = longest;
    // Index 192 is 3 * 64, the fourth label's length byte. Raising it and inserting one letter
    // behind it gives 256 bytes, one over the limit for a name.
    too_long[192] = 62;  // the last label one byte longer
    too_long.insert(too_long.begin() + 193, 'n');
    const auto from = [](const std::vector<int>& v) { return std::vector<uint8_t>(v.begin(), v.end()); };
    // Each message comes with the offset its name starts at. No result is listed, since dn_expand
    // decides what is right.
    const std::pair<std::vector<uint8_t>, size_t> cases[] = {
        {bytes({0}), 0},
        {bytes({2, 'e', 'x', 0, 1, 'a', 0xc0, 0}), 4},
        {bytes({0xc0, 2, 1, '*', 0}), 0},
        {bytes({3, 'a', '.', 'b', 0}), 0},
        {bytes({1, 'a', 0xc0, 0}), 0},   // a loop through a label
        {bytes({0xc0, 0}), 0},           // a loop of pointers
        {bytes({0xc0, 9}), 0},
        {bytes({0xc0}), 0},
        {bytes({3, 'a', 'b'}), 0},
        {bytes({0x41, 'a', 0}), 0},
        {from(longest), 0},
        {from(too_long), 0},
    };
    for (const auto& [msg, at] : cases) {
        SCOPED_TRACE(::testing::PrintToString(msg));
        expect_copy_as_library(msg, at);
    }
    // The fixed seed makes the round number in a failure enough to find the same message again.
    std::mt19937 random(20261224);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> msg;
        // The limit is drawn anew on each pass and is at least 1, so the message is not empty when
        // an offset is drawn from it below.
        while (msg.size() < 1 + random() % 300) {
            const unsigned pick = random() % 8;
            if (pick == 0) {
                // The target may lie before the pointer, on it or just past it, which gives loops
                // and pointers beyond the end. It stays far below 14 bits: 300 becomes 0xc1, 0x2c.
                const unsigned target = unsigned(random() % (msg.size() + 4));
                msg.push_back(uint8_t(0xc0 | (target >> 8)));
                msg.push_back(uint8_t(target));
            } else if (pick == 1) {
                msg.push_back(0);
            } else {
                // A length of 64 can come up when `pick` is 2; as 0x40 it is no valid label
                // length, so malformed labels occur too.
                const size_t length = 1 + random() % (pick == 2 ? 64 : 6);
                msg.push_back(uint8_t(length));
                for (size_t i = 0; i < length; ++i)
                    msg.push_back(uint8_t('a' + random() % 26));
            }
        }
        SCOPED_TRACE(round);
        expect_copy_as_library(msg, random() % msg.size());
        // A failed ASSERT leaves only the helper, so without this the remaining rounds would run
        // on.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(WireRecord, ANameWrittenOutInLowerCase)
{
    // The name starts at offset 5 and ends in a pointer to the one at 0, so folding has to reach
    // the label behind the pointer as well.
    const std::vector<uint8_t> msg = bytes({3, 'c', 'O', 'M', 0, 3, 'W', 'w', 'W', 0xc0, 0});
    uint8_t copy[DNS_NAME_WIRE_MAX];
    for (const bool lower : {false, true}) {
        wire_cursor cursor = wire_at(msg.data(), msg.data() + msg.size(), msg.data() + 5);
        ASSERT_EQ(wire_copy_name(cursor, copy, lower), 9u);
        // The explicit 9 keeps the final zero in the comparison; a string built from the pointer
        // alone would stop before it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy), 9),
                  lower ? std::string("\3www\3com\0", 9) : std::string("\3WwW\3cOM\0", 9));
    }
}

}  // namespace
