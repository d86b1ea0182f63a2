// One NOTIFY in, its answer and decision out: every case that starts a
// check and every one that must not, with real TSIG signatures made by
// zonepull's query side and the answers verified by its answer side.
#include "dns_notify.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Every call gets this fixed time, so signatures and their checks never depend on the real clock.
// Its low 16 bits must not be zero: answer_tsig_error tells a BADTIME answer apart by them
// (0x6b49d200 ends in 0xd200).
constexpr int64_t NOW = 1'800'000'000;
// The two bytes differ, so an answer that swapped them would fail the comparison of IDs.
constexpr uint16_t ID = 0x4d2a;

// Wire bytes of a message, written as a primary would write a NOTIFY.
struct message_fields {
    // The defaults make a NOTIFY that starts a check; a row changes only what it is about.
    int opcode = DNS_OPCODE_NOTIFY;
    bool response = false;
    std::string qname = "example.com";
    uint16_t qtype = T_SOA;
    // This is the count written in the header, not the number of questions sent: build writes one
    // question for any value above 0, so 2 makes a header that promises more than the body holds.
    int qdcount = 1;
    bool soa = true;          // an SOA in the answer section
    // Twenty is newer than the serial 10 that the first test's lookup says is held.
    uint32_t serial = 20;
};

// Each label goes out as a length byte and its text, then a zero byte ends the name: "example.com"
// becomes 7 example 3 com 0, 13 bytes. A final dot adds nothing, since `start` then stands at the
// end and the loop stops. Case is kept. Label lengths are not checked, so callers pass labels of
// at most 63 bytes.
std::vector<uint8_t> name_wire(const std::string& name)
{
    std::vector<uint8_t> out;
    // The loop would turn the lone dot into an empty label and the end would add a second zero,
    // while the root is a single zero byte.
    if (name == ".")
        return {0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(uint8_t(dot - start));
        out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// DNS numbers go high byte first. Bits above the sixteenth are dropped, so 32-bit values are
// written as two calls, upper half first.
void put16(std::vector<uint8_t>& m, unsigned v)
{
    m.push_back(uint8_t(v >> 8));
    m.push_back(uint8_t(v));
}

// Header, question and SOA are written in wire order. With the defaults that is 12 bytes, then 13
// + 4 for the question, then 66 for the SOA record: 95 in all, or 29 when `soa` is false. Sizes
// expected further down rest on those 29 bytes.
std::vector<uint8_t> build(const message_fields& s)
{
    std::vector<uint8_t> m;
    put16(m, ID);
    // QR, the opcode and AA share this byte, so the opcode is shifted into its place between them:
    // a plain NOTIFY, opcode 4, gives 0x24.
    m.push_back(uint8_t((s.response ? DNS_FLAG1_QR : 0) | (s.opcode << DNS_OPCODE_SHIFT) | DNS_FLAG1_AA));
    m.push_back(0);
    put16(m, unsigned(s.qdcount));
    put16(m, s.soa ? 1 : 0);
    put16(m, 0);
    put16(m, 0);
    if (s.qdcount > 0) {
        const std::vector<uint8_t> q = name_wire(s.qname);
        m.insert(m.end(), q.begin(), q.end());
        put16(m, s.qtype);
        put16(m, C_IN);
    }
    if (s.soa) {
        // The pointer means offset 12, the first byte after the header. With a qdcount of 0 no
        // question stands there and the pointer lands on itself, which the "no question" row
        // relies on being dropped.
        put16(m, 0xc00c);  // the question's name
        put16(m, T_SOA);
        put16(m, C_IN);
        put16(m, 0);
        put16(m, 3600);
        const std::vector<uint8_t> mname = name_wire("ns.example.com");
        const std::vector<uint8_t> rname = name_wire("host.example.com");
        // The record's data length must equal what follows: 16 bytes for the first name, 18 for
        // the second and 20 for the five numbers, 54 together.
        put16(m, unsigned(mname.size() + rname.size() + DNS_SOA_NUMBERS_LENGTH));
        m.insert(m.end(), mname.begin(), mname.end());
        m.insert(m.end(), rname.begin(), rname.end());
        // The serial comes first of the five numbers, followed by refresh, retry, expire and
        // minimum, each as two 16-bit halves.
        for (uint32_t v : {s.serial, 3600u, 600u, 86400u, 300u}) {
            put16(m, v >> 16);
            put16(m, v & 0xffff);
        }
    }
    return m;
}

tsig_key key_of(const char* text)
{
    tsig_key key{};
    EXPECT_EQ(tsig_parse_key(text, strlen(text), key), tsig_key_problem::none);
    return key;
}

// The three keys differ in one respect at a time. SAME_NAME_OTHER_SECRET has this key's name but
// another secret, so only its MAC is wrong (BADSIG); OTHER_KEY has this key's secret text under
// another name, so only the name can cause BADKEY.
const tsig_key ZONE_KEY = key_of("hmac-sha256:notify.example:c2VjcmV0IG9mIHRoZSB6b25lIGtleSwgMzIgYnl0ZXMu");
const tsig_key SAME_NAME_OTHER_SECRET = key_of("hmac-sha256:notify.example:YW5vdGhlciBzZWNyZXQgYWx0b2dldGhlciwgMzIgYg==");
const tsig_key OTHER_KEY = key_of("hmac-sha256:other.example:c2VjcmV0IG9mIHRoZSB6b25lIGtleSwgMzIgYnl0ZXMu");

proc_address address(const char* text)
{
    proc_address a{};
    EXPECT_TRUE(proc.parse_address(text, &a));
    return a;
}

address_prefix prefix(const char* text)
{
    address_prefix p{};
    EXPECT_TRUE(address_prefix_parse(text, &p));
    return p;
}

// One single host, one IPv6 prefix and one IPv4 prefix, so that each kind has a source that
// matches it. The lookups hand out a pointer to this list, so it has to outlive every
// notify_handle call.
const std::vector<address_prefix> ALLOWED = {prefix("192.0.2.1"), prefix("2001:db8::/32"), prefix("10.0.0.0/8")};

// `late` signs with ZONE_KEY but an hour before NOW, so the time is the only thing wrong with it.
enum class signing { none, zone_key, other_secret, other_key, late };

// Rows are filled in by position, so the order of these fields is part of the table; a new field
// belongs at the end, with a default, or the rows after the change mean something else.
struct handling_case {
    const char* what;
    message_fields message;
    const char* source = "192.0.2.1";
    // Whether the zone has a key is set apart from how the message is signed, which lets a row
    // sign for a keyless zone or leave a keyed zone's message unsigned.
    bool keyed = false;
    signing sign = signing::none;
    // The cut is made after signing, so it shortens the TSIG record of a signed message and the
    // SOA record of an unsigned one.
    size_t cut = 0;  // bytes taken off the end
    notify_decision decision;
    int rcode = -1;       // -1: no answer
    uint16_t tsig_error = 0;
    bool answer_signed = false;  // the answer carries a MAC that verifies
};

// The answer's TSIG error: the last record's Error field, before Other Len
// and the Other Data.
uint16_t answer_tsig_error(const std::vector<uint8_t>& a)
{
    // The record is read from the back because its front holds names of varying length. Only two
    // sizes of Other Data are tried: none, and the six bytes of clock that go with BADTIME.
    const uint8_t* end = a.data() + a.size();
    // Other Len is the two bytes before Other Data; Error the two before it.
    for (size_t o : {size_t(0), size_t(6)}) {
        // A size is accepted when the length field found in front of it says the same. For a
        // BADTIME answer at NOW, trying 0 reads the clock's last two bytes, 0xd200, which is not
        // 0; trying 6 then finds the real length field.
        const uint8_t* len_at = end - o - 2;
        if ((size_t(len_at[0]) << 8 | len_at[1]) == o)
            return uint16_t(len_at[-2] << 8 | len_at[-1]);
    }
    // No row expects this value, so an answer whose end fits neither size fails the comparison.
    return 0xffff;
}

TEST(DnsNotify, EveryCaseItsAnswerAndWhetherACheckStarts)
{
    // Takes a default message, lets the row change it and returns the copy, so the table shows
    // only the difference.
    const auto with = [](auto change) {
        message_fields m;
        change(m);
        return m;
    };
    const message_fields plain;
    // The lookup below holds serial 10, and serials compare modulo 2^32: 20 is newer, 10 and 9 are
    // not. 0x80000000 + 11 is 2^31 + 1 ahead of 10, more than half the circle, and so counts as
    // behind. Rows whose message has two faults, such as a refused source with another key, fix
    // which check comes first.
    const handling_case cases[] = {
        {"newer serial from a server", plain, "192.0.2.1", false, signing::none, 0, notify_decision::check,
         DNS_RCODE_NOERROR},
        {"serial held already", with([](auto& m) { m.serial = 10; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::not_newer, DNS_RCODE_NOERROR},
        {"older serial", with([](auto& m) { m.serial = 9; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::not_newer, DNS_RCODE_NOERROR},
        {"2^31 + 1 ahead is behind", with([](auto& m) { m.serial = 0x80000000u + 11; }), "192.0.2.1", false,
         signing::none, 0, notify_decision::not_newer, DNS_RCODE_NOERROR},
        {"no SOA in the NOTIFY", with([](auto& m) { m.soa = false; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::check, DNS_RCODE_NOERROR},
        {"zone in capitals, final dot", with([](auto& m) { m.qname = "EXAMPLE.Com."; }), "192.0.2.1", false,
         signing::none, 0, notify_decision::check, DNS_RCODE_NOERROR},
        {"from a NOTIFY_FROM prefix", plain, "10.9.8.7", false, signing::none, 0, notify_decision::check,
         DNS_RCODE_NOERROR},
        {"from an IPv6 prefix", plain, "2001:db8:5::1", false, signing::none, 0, notify_decision::check,
         DNS_RCODE_NOERROR},
        {"unknown zone", with([](auto& m) { m.qname = "example.net"; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::unknown_zone, DNS_RCODE_REFUSED},
        {"a subdomain is not the zone", with([](auto& m) { m.qname = "www.example.com"; }), "192.0.2.1", false,
         signing::none, 0, notify_decision::unknown_zone, DNS_RCODE_REFUSED},
        {"address not allowed", plain, "192.0.2.2", false, signing::none, 0, notify_decision::source_refused,
         DNS_RCODE_REFUSED},
        {"IPv6 outside the prefix", plain, "2001:db9::1", false, signing::none, 0, notify_decision::source_refused,
         DNS_RCODE_REFUSED},
        {"signed with the zone's key", plain, "192.0.2.1", true, signing::zone_key, 0, notify_decision::check,
         DNS_RCODE_NOERROR, 0, true},
        {"signed, serial held", with([](auto& m) { m.serial = 10; }), "192.0.2.1", true, signing::zone_key, 0,
         notify_decision::not_newer, DNS_RCODE_NOERROR, 0, true},
        {"unsigned for a keyed zone", plain, "192.0.2.1", true, signing::none, 0, notify_decision::bad_signature,
         DNS_RCODE_NOTAUTH},
        {"wrong secret", plain, "192.0.2.1", true, signing::other_secret, 0, notify_decision::bad_signature,
         DNS_RCODE_NOTAUTH, TSIG_ERROR_BADSIG},
        {"another key", plain, "192.0.2.1", true, signing::other_key, 0, notify_decision::bad_signature,
         DNS_RCODE_NOTAUTH, TSIG_ERROR_BADKEY},
        {"signed for a zone without a key", plain, "192.0.2.1", false, signing::zone_key, 0,
         notify_decision::bad_signature, DNS_RCODE_NOTAUTH, TSIG_ERROR_BADKEY},
        {"signed an hour ago", plain, "192.0.2.1", true, signing::late, 0, notify_decision::bad_signature,
         DNS_RCODE_NOTAUTH, TSIG_ERROR_BADTIME},
        {"refused source comes before the key", plain, "192.0.2.2", true, signing::other_key, 0,
         notify_decision::source_refused, DNS_RCODE_REFUSED},
        {"a query", with([](auto& m) { m.opcode = DNS_OPCODE_QUERY; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::not_implemented, DNS_RCODE_NOTIMP},
        {"an UPDATE from anywhere", with([](auto& m) { m.opcode = 5; }), "203.0.113.1", false, signing::none, 0,
         notify_decision::not_implemented, DNS_RCODE_NOTIMP},
        {"a response", with([](auto& m) { m.response = true; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::dropped},
        {"question of type A", with([](auto& m) { m.qtype = T_A; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::dropped},
        {"no question", with([](auto& m) { m.qdcount = 0; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::dropped},
        {"two questions counted, one sent", with([](auto& m) { m.qdcount = 2; }), "192.0.2.1", false,
         signing::none, 0, notify_decision::dropped},
        {"SOA cut short", plain, "192.0.2.1", false, signing::none, 5, notify_decision::dropped},
        {"header only", with([](auto& m) { m.qdcount = 0; m.soa = false; }), "192.0.2.1", false, signing::none, 0,
         notify_decision::dropped},
        {"signature cut short", plain, "192.0.2.1", true, signing::zone_key, 3, notify_decision::dropped},
    };
    for (const handling_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> m = build(c.message);
        // The session links a request to its answer: signing fills it and tsig_check_message reads
        // it later, because the MAC of a TSIG answer also covers the request's MAC. Each row
        // therefore needs a fresh one.
        tsig_session session;
        if (c.sign != signing::none) {
            const tsig_key& key = c.sign == signing::other_secret ? SAME_NAME_OTHER_SECRET
                                  : c.sign == signing::other_key  ? OTHER_KEY
                                                                  : ZONE_KEY;
            const size_t length = m.size();
            // The record is written in place behind the message, so the buffer first grows by the
            // largest size a record can have and is then trimmed to the length returned.
            m.resize(length + TSIG_RECORD_MAX);
            const int n = tsig_sign_query(session, key, m.data(), m.size(), length,
                                          c.sign == signing::late ? NOW - 3600 : NOW);
            // This must hold before the cast below, where a negative result would become a huge
            // size.
            ASSERT_GT(n, 0);
            m.resize(size_t(n));
        }
        // Five bytes off an unsigned message leave 49 of the 54 bytes its SOA record declares;
        // three bytes off a signed one cut into the end of the TSIG record.
        m.resize(m.size() - c.cut);
        int lookups = 0;
        const notify_zone_lookup lookup = [&](const std::string& zone, notify_zone* out) {
            ++lookups;
            // The comparison is exact, so the row with "EXAMPLE.Com." reaches a check only if
            // notify_handle puts the name in lower case and drops the final dot before it asks.
            if (zone != "example.com")
                return false;
            out->allowed = &ALLOWED;
            out->keyed = c.keyed;
            out->key = c.keyed ? &ZONE_KEY : nullptr;
            out->has_copy = true;
            out->held_serial = 10;
            return true;
        };
        const notify_result r = notify_handle(m, address(c.source), lookup, NOW);
        EXPECT_EQ(r.decision, c.decision) << notify_decision_label(r.decision);
        // A dropped message must get no bytes at all; the rest of the loop indexes into the answer
        // and has to be skipped.
        if (c.rcode < 0) {
            EXPECT_TRUE(r.answer.empty());
            continue;
        }
        ASSERT_GE(r.answer.size(), size_t(DNS_HEADER_LENGTH));
        EXPECT_EQ(r.answer[0] << 8 | r.answer[1], ID);
        // The opcode comes back as it was sent, even one that is not implemented: a NOTIFY's
        // answer starts its flags with 0xa4, an UPDATE's with 0xac.
        EXPECT_EQ(r.answer[2], uint8_t(DNS_FLAG1_QR | DNS_FLAG1_AA | (c.message.opcode << DNS_OPCODE_SHIFT)));
        EXPECT_EQ(r.answer[3] & DNS_RCODE_MASK, c.rcode);
        // The question echoed: the request's bytes after the header.
        const std::vector<uint8_t> question = name_wire(c.message.qname);
        // The four bytes after the name are the question's type and class. The length is checked
        // before the bytes are read.
        ASSERT_GE(r.answer.size(), DNS_HEADER_LENGTH + question.size() + 4);
        EXPECT_EQ(r.answer[5], 1);
        // The expected name comes from the row's own spelling, so capitals in the request must
        // return as capitals.
        EXPECT_TRUE(std::equal(question.begin(), question.end(), r.answer.begin() + DNS_HEADER_LENGTH));
        EXPECT_EQ(r.answer[6] | r.answer[7] | r.answer[8] | r.answer[9], 0);  // no answer or authority
        // Refusals before the key is looked at carry no TSIG record.
        const bool has_tsig = r.answer[11] == 1;
        // A signed request gets a TSIG record back only once its key has been looked at, whether
        // the signature held or not. An unsigned request for a keyed zone is a bad_signature too,
        // but there is no record to answer with one.
        EXPECT_EQ(has_tsig, c.sign != signing::none && (c.decision == notify_decision::bad_signature ||
                                                        c.decision == notify_decision::check ||
                                                        c.decision == notify_decision::not_newer));
        if (c.tsig_error != 0 || has_tsig) {
            EXPECT_EQ(answer_tsig_error(r.answer), c.tsig_error);
        }
        if (c.answer_signed) {
            // The check works on a copy, as it takes the bytes and the length by reference and may
            // change them.
            std::vector<uint8_t> answer = r.answer;
            size_t length = answer.size();
            EXPECT_EQ(tsig_check_message(session, answer.data(), length, NOW), tsig_verdict::signed_ok);
            // On success the length has shrunk to what stands before the TSIG record, here the
            // header and question: 12 + 13 + 4 = 29 bytes.
            EXPECT_EQ(length, DNS_HEADER_LENGTH + question.size() + 4);
        }
    }
}

// The signature is a good one made with ZONE_KEY. Keyed with a null key is how a lookup reports a
// key that exists but could not be read; the zone must not then be treated as one without a key.
TEST(DnsNotify, AKeyThatCouldNotBeReadRefusesEvenASignedNotify)
{
    std::vector<uint8_t> m = build({});
    tsig_session session;
    const size_t length = m.size();
    m.resize(length + TSIG_RECORD_MAX);
    m.resize(size_t(tsig_sign_query(session, ZONE_KEY, m.data(), m.size(), length, NOW)));
    const notify_result r = notify_handle(m, address("192.0.2.1"), [](const std::string&, notify_zone* out) {
        out->allowed = &ALLOWED;
        out->keyed = true;
        out->key = nullptr;
        return true;
    }, NOW);
    EXPECT_EQ(r.decision, notify_decision::bad_signature);
    EXPECT_EQ(r.answer[3], DNS_RCODE_NOTAUTH);
    EXPECT_TRUE(r.key_unreadable);  // not "signed with another key"
}

// The root is looked up as its conf names it, ".".
TEST(DnsNotify, TheRootIsLookedUpAsADot)
{
    // In wire form this question's name is the single byte 0.
    message_fields root;
    root.qname = ".";
    std::vector<std::string> asked;
    const notify_result r = notify_handle(build(root), address("192.0.2.1"), [&](const std::string& zone, notify_zone* out) {
        asked.push_back(zone);
        out->allowed = &ALLOWED;
        return zone == ".";
    }, NOW);
    // Comparing the whole list also proves that the lookup was asked just once.
    EXPECT_EQ(asked, std::vector<std::string>{"."});
    EXPECT_EQ(r.decision, notify_decision::check);
    EXPECT_EQ(r.zone, ".");
    EXPECT_TRUE(r.has_serial);
}

// A name of `length` wire bytes (2 to 255): labels of `fill`, up to 63 each.
std::vector<uint8_t> long_name(size_t length, char fill)
{
    std::vector<uint8_t> out;
    // For 255 bytes, 254 are left for labels: three of 63 take 64 each with their length byte,
    // which leaves 62 for one label of 61, and the root's zero completes the 255.
    size_t left = length - 1;  // the root's byte last
    while (left > 0) {
        size_t label = left - 1 < 63 ? left - 1 : 63;
        // With 65 bytes left, a label of 63 would leave one byte, room for a length but no text.
        // It shrinks to 62, and the two bytes left hold a label of one character.
        if (left - (label + 1) == 1)
            --label;  // no label of length 0 before the root
        out.push_back(uint8_t(label));
        out.insert(out.end(), label, uint8_t(fill));
        left -= label + 1;
    }
    out.push_back(0);
    return out;
}

// Appends a TSIG record as a sender may write it: the names as given
// (compressed or not), a MAC of `mac_length` bytes that nobody can verify.
void append_tsig(std::vector<uint8_t>& m, const std::vector<uint8_t>& key_name,
                 const std::vector<uint8_t>& algorithm, size_t mac_length = 32)
{
    // The record has to be the last in the message, so nothing may be appended after this call.
    m.insert(m.end(), key_name.begin(), key_name.end());
    put16(m, T_TSIG);
    put16(m, C_ANY);
    put16(m, 0);
    put16(m, 0);
    // The 10 are time (6), fudge (2) and MAC size (2); the last 6 are original ID, error and other
    // length. For "hmac-sha256" and a MAC of 32 bytes that is 13 + 10 + 32 + 6 = 61.
    put16(m, unsigned(algorithm.size() + 10 + mac_length + 6));
    m.insert(m.end(), algorithm.begin(), algorithm.end());
    // The signing time is a 48-bit number, written as three 16-bit parts: 0, 0x6b49 and 0xd200. It
    // equals NOW, so time is never the reason for a refusal here.
    put16(m, unsigned(NOW >> 32));
    put16(m, unsigned(NOW >> 16) & 0xffff);
    put16(m, unsigned(NOW) & 0xffff);
    put16(m, 300);
    put16(m, unsigned(mac_length));
    m.insert(m.end(), mac_length, uint8_t(0xab));
    put16(m, ID);
    put16(m, 0);  // error
    put16(m, 0);  // other length
    // The count of additional records is raised rather than set, because a caller may already have
    // put one there.
    const unsigned arcount = (unsigned(m[10]) << 8 | m[11]) + 1;
    m[10] = uint8_t(arcount >> 8);
    m[11] = uint8_t(arcount);
}

// The length of the uncompressed name at `offset`, read within `message`
// alone; 0 when it holds a pointer or runs past the end.
size_t plain_name_length(const std::vector<uint8_t>& message, size_t offset)
{
    // Each step jumps over a length byte and its label. For "example.com" at offset 12 it visits
    // 12, 20 and 24, finds the zero there and returns 24 + 1 - 12 = 13.
    for (size_t at = offset; at < message.size(); at += size_t(message[at]) + 1) {
        // Both top bits set mark a compression pointer. This is tested before the byte is used as
        // a step, since a pointer is no label length.
        if ((message[at] & 0xc0) != 0)
            return 0;
        if (message[at] == 0)
            return at + 1 - offset;
    }
    return 0;
}

// Makes a lookup that knows one zone. It keeps the pointer, not the key, so the key must outlive
// it; and unlike the first test's lookup it sets neither has_copy nor held_serial.
notify_zone_lookup example_com(bool keyed, const tsig_key* key)
{
    return [keyed, key](const std::string& zone, notify_zone* out) {
        if (zone != "example.com")
            return false;
        out->allowed = &ALLOWED;
        out->keyed = keyed;
        out->key = key;
        return true;
    };
}

// BADKEY echoes the request's key and algorithm names, each up to 255
// bytes: the answer has room for them however long they are.
TEST(DnsNotify, BadkeyAnswersEchoNamesOfAnyLength)
{
    const std::vector<uint8_t> sha256 = name_wire("hmac-sha256");
    const std::vector<uint8_t> longest_key = long_name(255, 'k');
    const std::vector<uint8_t> longest_algorithm = long_name(255, 'a');
    struct row {
        const char* what;
        std::vector<uint8_t> key_name;
        std::vector<uint8_t> algorithm;
        bool keyed;
        const tsig_key* key;
    };
    // The rows stretch the key name, the algorithm name and then both, and repeat the longest pair
    // for each reason a zone has no usable key. The root covers the shortest key name, one byte.
    const row rows[] = {
        {"a key name of 255 bytes", longest_key, sha256, true, &ZONE_KEY},
        {"an algorithm of 255 bytes", name_wire("notify.example"), longest_algorithm, true, &ZONE_KEY},
        {"both of 255 bytes", longest_key, longest_algorithm, true, &ZONE_KEY},
        {"both of 255 bytes, a zone without a key", longest_key, longest_algorithm, false, nullptr},
        {"both of 255 bytes, a key that could not be read", longest_key, longest_algorithm, true, nullptr},
        {"the root as key name", {0}, longest_algorithm, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The answer never holds the SOA, so a request without one is the tighter case for the
        // size limit checked below.
        for (const bool with_soa : {true, false}) {
            std::vector<uint8_t> m = build(message_fields{.soa = with_soa});
            append_tsig(m, r.key_name, r.algorithm);
            const notify_result result = notify_handle(m, address("192.0.2.1"), example_com(r.keyed, r.key), NOW);
            EXPECT_EQ(result.decision, notify_decision::bad_signature);
            EXPECT_EQ(result.tsig, tsig_request_verdict::bad_key);
            ASSERT_FALSE(result.answer.empty());
            const std::vector<uint8_t>& a = result.answer;
            EXPECT_EQ(a[3], DNS_RCODE_NOTAUTH);
            EXPECT_LE(a.size(), m.size()) << "no larger than the request";
            // Header, the question, then the TSIG record: the request's
            // names, no MAC, BADKEY, no other data, ending the answer.
            const size_t question = DNS_HEADER_LENGTH + name_wire("example.com").size() + 4;
            // After the names come 10 bytes of type, class, TTL and data length; then 8 of time
            // and fudge, 2 of MAC size and 6 of original ID, error and other length. With both
            // names at 255 that is 29 + 255 + 10 + 255 + 16 = 565 bytes, against 597 in the
            // request, which also carries a MAC of 32.
            ASSERT_EQ(a.size(), question + r.key_name.size() + 10 + r.algorithm.size() + 8 + 2 + 6);
            EXPECT_EQ(a[11], 1);
            EXPECT_TRUE(std::equal(r.key_name.begin(), r.key_name.end(), a.begin() + long(question)));
            // The data starts right behind its own length field, so the two bytes before this
            // offset must count everything to the end of the answer.
            const size_t rdata = question + r.key_name.size() + 10;
            EXPECT_EQ(size_t(a[rdata - 2]) << 8 | a[rdata - 1], a.size() - rdata);
            EXPECT_TRUE(std::equal(r.algorithm.begin(), r.algorithm.end(), a.begin() + long(rdata)));
            EXPECT_EQ(a[rdata + r.algorithm.size() + 8] | a[rdata + r.algorithm.size() + 9], 0) << "MAC size";
            EXPECT_EQ(answer_tsig_error(a), TSIG_ERROR_BADKEY);
        }
    }
}

// An answer holds no more than its request did: a sender that compresses
// the names a BADKEY answer echoes would get more bytes back than it sent
// (to a forged source), so no answer goes. Other refusals shrink.
TEST(DnsNotify, NoAnswerIsLargerThanItsRequest)
{
    // A record in the additional section holds a long name, which the TSIG
    // record's names may point to.
    const auto request = [](bool compress_key, bool compress_algorithm) {
        std::vector<uint8_t> m = build(message_fields{.soa = false});
        const size_t long_at = m.size();
        const std::vector<uint8_t> name = long_name(255, 'x');
        m.insert(m.end(), name.begin(), name.end());
        // Type, class, both halves of the TTL and a data length of 0: the record exists only for
        // its long owner name.
        for (unsigned v : {unsigned(T_A), unsigned(C_IN), 0u, 0u, 0u})
            put16(m, v);
        // This counts the record just added; append_tsig then raises it to 2.
        m[11] = 1;
        // The long name starts at offset 29, so the pointer is 0xc0 0x1d.
        const std::vector<uint8_t> pointer{uint8_t(0xc0 | long_at >> 8), uint8_t(long_at)};
        // The MAC is left empty, because its bytes would enlarge the request and hide how much the
        // names grow when written out.
        append_tsig(m, compress_key ? pointer : name_wire("k"), compress_algorithm ? pointer : name_wire("a"), 0);
        return m;
    };
    struct row {
        const char* what;
        std::vector<uint8_t> message;
        bool answered;
    };
    // With one name compressed the request has 325 bytes and the answer would need 29 + 255 + 10 +
    // 3 + 16 = 313, so it goes. With both compressed the request has 324 and the answer would need
    // 565, so none does.
    const row rows[] = {
        {"names written out", request(false, false), true},
        {"the key name compressed", request(true, false), true},
        {"the algorithm compressed", request(false, true), true},
        {"both pointing to the one long name", request(true, true), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const bool keyed : {true, false}) {
            const notify_result result =
                notify_handle(r.message, address("192.0.2.1"), example_com(keyed, keyed ? &ZONE_KEY : nullptr), NOW);
            EXPECT_EQ(result.decision, notify_decision::bad_signature);
            EXPECT_EQ(result.tsig, tsig_request_verdict::bad_key);
            EXPECT_LE(result.answer.size(), r.message.size());
            EXPECT_EQ(!result.answer.empty(), r.answered);
        }
    }
    // A late request gets our clock as Other Data: its answer may be six
    // bytes longer than a request that carried no SOA, and no more.
    std::vector<uint8_t> late = build(message_fields{.soa = false});
    const size_t length = late.size();
    late.resize(length + TSIG_RECORD_MAX);
    tsig_session session;
    late.resize(size_t(tsig_sign_query(session, ZONE_KEY, late.data(), late.size(), length, NOW - 3600)));
    const notify_result r = notify_handle(late, address("192.0.2.1"), example_com(true, &ZONE_KEY), NOW);
    EXPECT_EQ(r.tsig, tsig_request_verdict::bad_time);
    // Question, names and MAC are as long as in the request, so the clock's six bytes are the
    // whole difference. A request with an SOA would be 66 bytes longer and hide them.
    EXPECT_EQ(r.answer.size(), late.size() + 6);
}

// A question's name may be a pointer to a name behind it; the answer
// holds the question but not what the pointer pointed to, so the name is
// written out in full, as the sender wrote it.
TEST(DnsNotify, AQuestionGivenAsAPointerIsEchoedWrittenOut)
{
    struct row {
        const char* what;
        std::string owner;  // the name the question points to, in the answer section
        int opcode;
        notify_decision decision;
        int rcode;
    };
    const row rows[] = {
        {"a NOTIFY", "Example.COM", DNS_OPCODE_NOTIFY, notify_decision::check, DNS_RCODE_NOERROR},
        {"a NOTIFY for another zone", "example.net", DNS_OPCODE_NOTIFY, notify_decision::unknown_zone,
         DNS_RCODE_REFUSED},
        {"a query", "example.com", DNS_OPCODE_QUERY, notify_decision::not_implemented, DNS_RCODE_NOTIMP},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The message is put together by hand, since build always writes the question's name in
        // full.
        std::vector<uint8_t> m;
        put16(m, ID);
        m.push_back(uint8_t(r.opcode << DNS_OPCODE_SHIFT | DNS_FLAG1_AA));
        m.push_back(0);
        for (unsigned v : {1u, 1u, 0u, 0u})
            put16(m, v);
        // The question is a pointer of 2 bytes and 4 of type and class, so the name it points to
        // starts at 12 + 2 + 4 = 18, as the owner of the SOA record.
        const size_t owner_at = DNS_HEADER_LENGTH + 2 + 4;
        for (unsigned v : {0xc000u | unsigned(owner_at), unsigned(T_SOA), unsigned(C_IN)})
            put16(m, v);
        const std::vector<uint8_t> owner = name_wire(r.owner);
        m.insert(m.end(), owner.begin(), owner.end());
        // The data length is 24: two pointers for the names and 20 bytes of numbers. Each number
        // is two halves, so 1 and 20864 stand for 65536 + 20864 = 86400.
        for (unsigned v : {unsigned(T_SOA), unsigned(C_IN), 0u, 3600u, 2u + 2u + 20u, 0xc000u | unsigned(owner_at),
                           0xc000u | unsigned(owner_at), 0u, 20u, 0u, 3600u, 0u, 600u, 1u, 20864u, 0u, 300u})
            put16(m, v);
        const notify_result result = notify_handle(m, address("192.0.2.1"), example_com(false, nullptr), NOW);
        EXPECT_EQ(result.decision, r.decision) << notify_decision_label(result.decision);
        const std::vector<uint8_t>& a = result.answer;
        // The size counts the name written out, not the two bytes the sender used: 12 + 13 + 4 =
        // 29 for "Example.COM".
        ASSERT_EQ(a.size(), DNS_HEADER_LENGTH + owner.size() + 4);
        EXPECT_EQ(a[3], r.rcode);
        EXPECT_EQ(plain_name_length(a, DNS_HEADER_LENGTH), owner.size()) << "no pointer in the answer";
        EXPECT_TRUE(std::equal(owner.begin(), owner.end(), a.begin() + DNS_HEADER_LENGTH));
        // These are the low bytes of type and class; the class takes the answer's last two bytes,
        // the type the two before.
        EXPECT_EQ(a[a.size() - 3], T_SOA);
        EXPECT_EQ(a[a.size() - 1], C_IN);
    }
}

// A zone without a usable key verifies nothing, not even a MAC made with
// an empty secret under the empty key name.
TEST(DnsNotify, NoKeyVerifiesAMacOfAnEmptySecret)
{
    // Name and secret stay empty; only the algorithm is set, so the request can be signed at all.
    tsig_key empty{};
    empty.algorithm = tsig_algorithm::hmac_md5;
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "a key that could not be read" : "a zone without a key");
        std::vector<uint8_t> m = build({});
        const size_t length = m.size();
        m.resize(length + TSIG_RECORD_MAX);
        tsig_session session;
        const int n = tsig_sign_query(session, empty, m.data(), m.size(), length, NOW);
        ASSERT_GT(n, 0);
        m.resize(size_t(n));
        // Signing under an empty name leaves the record without an owner, so the root's zero byte
        // is put in where the record begins, at the old end of the message. The key name then
        // reads as the root.
        m.insert(m.begin() + long(length), uint8_t(0));  // the owner: the root
        const notify_result r = notify_handle(m, address("192.0.2.1"), example_com(keyed, nullptr), NOW);
        EXPECT_EQ(r.decision, notify_decision::bad_signature);
        EXPECT_EQ(r.tsig, tsig_request_verdict::bad_key);
        ASSERT_FALSE(r.answer.empty());
        EXPECT_EQ(answer_tsig_error(r.answer), TSIG_ERROR_BADKEY);
    }
}

TEST(DnsNotify, PrefixesAndAddresses)
{
    struct row {
        const char* prefix;
        const char* address;
        bool matches;
    };
    // The pairs sit on either side of a prefix's last bit: under /25, 127 and 128 differ in the
    // first bit of the last byte; under /33, 7fff and 8000 differ in bit 33. A prefix of length 0
    // matches any address of its own family, but not one of the other.
    const row rows[] = {
        {"192.0.2.0/24", "192.0.2.255", true}, {"192.0.2.0/24", "192.0.3.0", false},
        {"192.0.2.128/25", "192.0.2.127", false}, {"192.0.2.1", "192.0.2.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},       {"0.0.0.0/0", "::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(address_prefix_matches(prefix(r.prefix), address(r.address)), r.matches)
            << r.prefix << " " << r.address;
    address_prefix p{};
    // Refused are lengths above 32 for IPv4 and 128 for IPv6, a host name, a slash with no number
    // after it, and an address with a part left out.
    for (const char* bad : {"192.0.2.0/33", "2001:db8::/129", "example.com", "192.0.2.1/", "192.0.2/24", ""})
        EXPECT_FALSE(address_prefix_parse(bad, &p)) << bad;
}

}  // namespace
