// The TSIG module: key files, signed queries, and the check of a chain of
// answers against a primary's side written independently (tsig_signer.hpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "platform/os.hpp"
#include "tsig/crypto_library.hpp"
#include "dns_builder.hpp"
#include "test_files.hpp"
#include "tsig/tsig.hpp"
#include "tsig_signer.hpp"

namespace {

// A fixed clock that the tests pass to signing and checking, so time verdicts never depend on when
// the tests run. The early and late cases sign 301 seconds to either side of it.
constexpr int64_t NOW = 1766500000;
// The secret as key files write it. The case tables below spell the same text out again in their
// literals, so a change here must be made there too.
const char* const SECRET_B64 = "c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==";
// The 31 plain bytes that parsing SECRET_B64 must give. The signer's side is keyed with these
// directly, so a decoding error in the parser would also show up as MACs that do not match.
const dns_bytes SECRET = [] {
    const std::string text = "secret-secret-secret-secret-32b";
    return dns_bytes(text.begin(), text.end());
}();

// One row for either parser table. `algorithm` and `name` are compared only when `problem` is
// none, so refused rows leave them blank. `name` is the expected form, in lower case and without a
// final dot, not the spelling found in `text`.
struct key_case {
    const char* label;
    const char* text;
    tsig_key_problem problem;
    tsig_algorithm algorithm;
    const char* name;
};

// Parses each text into a fresh key and compares the problem first, the fields after. The accepted
// rows fix the normal form: "Xfr.Key." becomes "xfr.key", spaces around fields go, and a line of
// two fields means hmac-sha256.
TEST(TsigKeyText, ParsesOrRefusesEachForm)
{
    const std::string good = std::string("hmac-sha512:xfr.key:") + SECRET_B64;
    // The refused rows each aim at one check. A label of 64 is one over the DNS limit of 63;
    // "c2VjcmV" has 7 characters, which is no multiple of four; "c2=jcmV0" has the right length
    // but a padding sign in the middle. A commented-out key counts as no key.
    const key_case cases[] = {
        {"three fields", "hmac-sha512:Xfr.Key.:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha512, "xfr.key"},
        {"no algorithm is sha256", "xfr.key:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::none, tsig_algorithm::hmac_sha256, "xfr.key"},
        {"comments, blanks, CRLF",
         "# made by keymgr\r\n\n  hmac-md5 : k1 : c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc== # ours\r\n",
         tsig_key_problem::none, tsig_algorithm::hmac_md5, "k1"},
        {"long md5 name", "HMAC-MD5.SIG-ALG.REG.INT:k1:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::none, tsig_algorithm::hmac_md5, "k1"},
        {"sha1", "hmac-sha1:k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::none, tsig_algorithm::hmac_sha1, "k"},
        {"sha224", "hmac-sha224:k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::none, tsig_algorithm::hmac_sha224, "k"},
        {"sha384", "hmac-sha384:k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::none, tsig_algorithm::hmac_sha384, "k"},
        {"empty", "", tsig_key_problem::no_key, {}, ""},
        {"comments only", "# hmac-sha256:k:c2VjcmV0\n#\n", tsig_key_problem::no_key, {}, ""},
        {"two keys", "k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\nj:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n",
         tsig_key_problem::several_keys, {}, ""},
        {"one field", "c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==", tsig_key_problem::bad_form, {}, ""},
        {"four fields", "hmac-sha256:k:x:c2VjcmV0", tsig_key_problem::bad_form, {}, ""},
        {"gost", "hmac-gost:k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==",
         tsig_key_problem::unknown_algorithm, {}, ""},
        {"empty name", "hmac-sha256::c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==", tsig_key_problem::bad_name, {}, ""},
        {"empty label", "hmac-sha256:a..b:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==", tsig_key_problem::bad_name, {}, ""},
        {"label of 64", "hmac-sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:c2VjcmV0",
         tsig_key_problem::bad_name, {}, ""},
        {"space in name", "hmac-sha256:a b:c2VjcmV0", tsig_key_problem::bad_name, {}, ""},
        {"empty secret", "hmac-sha256:k:", tsig_key_problem::bad_secret, {}, ""},
        {"secret not base64", "hmac-sha256:k:c2Vj*mV0", tsig_key_problem::bad_secret, {}, ""},
        {"secret not padded", "hmac-sha256:k:c2VjcmV", tsig_key_problem::bad_secret, {}, ""},
        {"padding inside", "hmac-sha256:k:c2=jcmV0", tsig_key_problem::bad_secret, {}, ""},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.label);
        tsig_key key{};
        EXPECT_EQ(tsig_parse_key(c.text, strlen(c.text), key), c.problem);
        // A refused text promises nothing about the key's contents, so the fields are not looked
        // at.
        if (c.problem != tsig_key_problem::none)
            continue;
        EXPECT_EQ(key.algorithm, c.algorithm);
        EXPECT_STREQ(key.name, c.name);
        // The expected wire name is built from the normalised name, so "Xfr.Key." must give the
        // same bytes as "xfr.key". The name goes into the MAC, and both sides must therefore agree
        // on every byte of it.
        EXPECT_EQ(dns_bytes(key.name_wire, key.name_wire + key.name_wire_length), build_name(c.name));
        EXPECT_EQ(dns_bytes(key.secret, key.secret + key.secret_length), SECRET);
    }
}

// The key as the name servers' configurations write it. The first case is
// `keymgr -t xfr.key hmac-sha256` as it prints (its secret replaced by
// ours); the NSD cases follow the key clause of nsd.conf(5).
TEST(TsigKeyText, ParsesOrRefusesKeyClauses)
{
    // `id` and `name` fill the same field, and a missing algorithm means sha256 while a missing
    // name or secret makes the clause incomplete. A secret of "" is present but empty, hence
    // bad_secret and not incomplete_clause. A second key wins over other faults: the last row's
    // clause has no secret, yet several_keys is expected.
    const key_case cases[] = {
        {"keymgr -t", "# hmac-sha256:xfr.key:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n"
                      "key:\n  - id: xfr.key\n    algorithm: hmac-sha256\n"
                      "    secret: c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha256, "xfr.key"},
        {"keymgr -t, sha512, final dot", "key:\n  - id: Xfr.Key.\n    algorithm: hmac-sha512\n"
                                         "    secret: c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha512, "xfr.key"},
        {"nsd.conf", "key:\n\tname: tsig.example.org.\n\talgorithm: hmac-md5\n"
                     "\tsecret: \"c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\"\n",
         tsig_key_problem::none, tsig_algorithm::hmac_md5, "tsig.example.org"},
        {"nsd.conf, all quoted, short algorithm",
         "key:\n  name: \"k1\"\n  algorithm: \"sha1\"\n  secret: 'c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc=='\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha1, "k1"},
        {"nsd.conf, no algorithm is sha256",
         "# xfr key\r\nkey:\r\n\r\n    name: k1 # ours\r\n    secret: c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\r\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha256, "k1"},
        {"fields in any order", "key:\n secret: c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\n"
                                " algorithm: HMAC-SHA384\n name: k\n",
         tsig_key_problem::none, tsig_algorithm::hmac_sha384, "k"},
        {"clause alone", "key:\n", tsig_key_problem::incomplete_clause, {}, ""},
        {"no secret", "key:\n  - id: k\n    algorithm: hmac-sha256\n",
         tsig_key_problem::incomplete_clause, {}, ""},
        {"no name", "key:\n  algorithm: hmac-sha256\n  secret: c2VjcmV0\n",
         tsig_key_problem::incomplete_clause, {}, ""},
        {"empty secret", "key:\n  name: k\n  secret: \"\"\n", tsig_key_problem::bad_secret, {}, ""},
        {"unmatched quote", "key:\n  name: k\n  secret: \"c2VjcmV0\n", tsig_key_problem::bad_secret, {}, ""},
        {"secret not base64", "key:\n  name: k\n  secret: c2Vj*mV0\n", tsig_key_problem::bad_secret, {}, ""},
        {"space in name", "key:\n  name: \"a b\"\n  secret: c2VjcmV0\n", tsig_key_problem::bad_name, {}, ""},
        {"gost", "key:\n  name: k\n  algorithm: hmac-gost\n  secret: c2VjcmV0\n",
         tsig_key_problem::unknown_algorithm, {}, ""},
        {"line without a colon", "key:\n  name k\n", tsig_key_problem::bad_clause_line, {}, ""},
        {"other field", "key:\n  name: k\n  comment: ours\n  secret: c2VjcmV0\n",
         tsig_key_problem::unknown_clause_field, {}, ""},
        {"secret twice", "key:\n  name: k\n  secret: c2VjcmV0\n  secret: c2VjcmV0\n",
         tsig_key_problem::repeated_clause_field, {}, ""},
        {"two keys in one list", "key:\n  - id: k\n    secret: c2VjcmV0\n  - id: j\n    secret: c2VjcmV0\n",
         tsig_key_problem::several_keys, {}, ""},
        {"two clauses", "key:\n name: k\n secret: c2VjcmV0\nkey:\n name: j\n secret: c2VjcmV0\n",
         tsig_key_problem::several_keys, {}, ""},
        {"a key line, then a clause", "k:c2FeqiT8HSIeK2EzgH4nWJWoCHCpo2CdkqL0ZCOiVc==\nkey:\n name: j\n",
         tsig_key_problem::several_keys, {}, ""},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.label);
        tsig_key key{};
        // Clauses go through the same entry point as key lines: the parser itself has to tell the
        // two forms apart, and both must fill the same fields of tsig_key.
        EXPECT_EQ(tsig_parse_key(c.text, strlen(c.text), key), c.problem);
        if (c.problem != tsig_key_problem::none)
            continue;
        EXPECT_EQ(key.algorithm, c.algorithm);
        EXPECT_STREQ(key.name, c.name);
        EXPECT_EQ(dns_bytes(key.name_wire, key.name_wire + key.name_wire_length), build_name(c.name));
        EXPECT_EQ(dns_bytes(key.secret, key.secret + key.secret_length), SECRET);
    }
}

TEST(TsigKeyText, ProblemTextsNeverShowTheSecret)
{
    // Walks the enumeration by number, so it relies on `none` being first, crypto_unavailable last
    // and the values between them having no gaps. A problem added after crypto_unavailable would
    // not be visited. "c2Vj" is how SECRET_B64 begins.
    for (int p = int(tsig_key_problem::none); p <= int(tsig_key_problem::crypto_unavailable); ++p)
        EXPECT_EQ(strstr(tsig_key_problem_text(tsig_key_problem(p)), "c2Vj"), nullptr);
}

// `mode` holds the octal permission bits that chmod gives the file before it is loaded.
struct file_case {
    const char* label;
    unsigned mode;
    tsig_key_problem problem;
};

// Loads key files that differ in mode, owner, type and size. The contents are good in the mode and
// owner cases, so a refusal there can only come from the check on the file itself.
TEST(TsigKeyFile, OnlyAPrivateRegularFile)
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/zp_tsig_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string line_text = std::string("hmac-sha256:xfr.key:") + SECRET_B64 + "\n";
    const std::string clause_text =
        std::string("key:\n  - id: xfr.key\n    algorithm: hmac-sha256\n    secret: ") + SECRET_B64 + "\n";
    // Only the owner's bits may be set. 0640 adds read for the group (040), 0604 read for
    // everybody else (04), and 0644 both; one such bit is enough to refuse the file.
    const file_case cases[] = {
        {"0600", 0600, tsig_key_problem::none},
        {"0400", 0400, tsig_key_problem::none},
        {"0640", 0640, tsig_key_problem::readable_by_others},
        {"0604", 0604, tsig_key_problem::readable_by_others},
        {"0644", 0644, tsig_key_problem::readable_by_others},
        // Not readable, but another could put a key of theirs in it.
        {"0620", 0620, tsig_key_problem::writable_by_others},
        {"0602", 0602, tsig_key_problem::writable_by_others},
    };
    // Two texts by seven modes, 14 loads, since the file checks must not depend on which form the
    // key is written in.
    for (const std::string& text : {line_text, clause_text})
    for (const file_case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (text == line_text ? ", key line" : ", key clause"));
        const std::string path = dir + "/key";
        write_file(path, text);
        // The mode is set after writing because an owner other than root could not open a 0400
        // file to write it. chmod also gives the exact bits, whatever the umask is.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        tsig_key key{};
        EXPECT_EQ(tsig_load_key_file(path.c_str(), key), c.problem);
        if (c.problem == tsig_key_problem::none) {
            EXPECT_EQ(key.secret_length, SECRET.size());
        }
        // The next round writes to the same path, so the file has to go first: after the 0400 case
        // an ordinary user could not open it for writing.
        unlink(path.c_str());
    }
    tsig_key key{};
    // Another user's key: a key that user chose (root can hand one over).
    if (::geteuid() == 0) {
        const std::string path = dir + "/theirs";
        write_file(path, line_text);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // The mode is already 0600, so the owner is the only thing left to refuse. 65534 is
        // neither root nor the effective user, which is 0 in this branch; a group of -1 leaves the
        // group as it is.
        ASSERT_EQ(chown(path.c_str(), 65534, gid_t(-1)), 0);
        EXPECT_EQ(tsig_load_key_file(path.c_str(), key), tsig_key_problem::owned_by_other_user);
        EXPECT_STREQ(tsig_key_problem_text(tsig_key_problem::owned_by_other_user),
                     "owned by neither root nor the user the program runs as");
    }
    // A directory can be opened for reading, so a failed open cannot be what turns it away: the
    // loader has to look at the file type.
    EXPECT_EQ(tsig_load_key_file(dir.c_str(), key), tsig_key_problem::not_regular_file);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
    // so a loader that opened it that way would hang here and not fail.
    EXPECT_EQ(tsig_load_key_file(fifo.c_str(), key), tsig_key_problem::not_regular_file);
    EXPECT_EQ(tsig_load_key_file((dir + "/missing").c_str(), key), tsig_key_problem::cannot_open);
    // The loader must leave the errno of the failed open for its caller to report. It is read
    // right after the call, before something else can change it.
    EXPECT_EQ(errno, ENOENT);
    const std::string big = dir + "/big";
    // One long comment line, which as a small file would give no_key. Getting too_large shows that
    // size is judged ahead of content.
    write_file(big, std::string(20000, '#'));
    chmod(big.c_str(), 0600);
    EXPECT_EQ(tsig_load_key_file(big.c_str(), key), tsig_key_problem::too_large);
    unlink(fifo.c_str());
    unlink(big.c_str());
    rmdir(dir.c_str());
}

// ---- signing and checking ----

const char* const ALGORITHM_NAMES[] = {"hmac-md5", "hmac-sha1", "hmac-sha224",
                                       "hmac-sha256", "hmac-sha384", "hmac-sha512"};
// Full MAC sizes in bytes, matched by index with ALGORITHM_NAMES: entry 3 is hmac-sha256 with 32.
// The two arrays must keep the same order and length.
constexpr size_t MAC_LENGTHS[] = {16, 20, 28, 32, 48, 64};

// Makes a key through the parser, from a three-field line. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value; after a failure the caller still gets the key
// as the parser left it.
tsig_key parsed_key(const std::string& algorithm, const std::string& name = "xfr.key")
{
    const std::string text = algorithm + ":" + name + ":" + SECRET_B64;
    tsig_key key{};
    EXPECT_EQ(tsig_parse_key(text.c_str(), text.size(), key), tsig_key_problem::none);
    return key;
}

// An unsigned query with one question: type 252 is AXFR, class 1 is IN. The ID 0x4242 is also the
// one the answers and the hand-made TSIG records carry.
dns_bytes axfr_query()
{
    return build_message(0x4242, 0, {build_question(build_name("sales.example"), 252, 1)}, {});
}

// An answer whose record depends on `i`: 2 gives h2.sales.example at 192.0.2.2. Distinct contents
// let a test notice messages lost or swapped. `i` ends up in one address byte, so it should stay
// below 256. Flags 0x8400 mark an authoritative response.
dns_bytes record_message(unsigned i)
{
    const dns_bytes rr = build_rr(build_name("h" + std::to_string(i) + ".sales.example"), 1, 1,
                                  300, {192, 0, 2, uint8_t(i)});
    return build_message(0x4242, 0x8400, {build_question(build_name("sales.example"), 252, 1)},
                         {rr});
}

// Signs the query in a buffer as getzone does; gives the signed query.
dns_bytes signed_query(tsig_session& session, const tsig_key& key, int64_t now = NOW)
{
    dns_bytes query = axfr_query();
    const size_t unsigned_length = query.size();
    // The record is appended in place, so the buffer needs spare room behind the query. The
    // unsigned length is passed separately, to tell the message from that room.
    query.resize(unsigned_length + TSIG_RECORD_MAX);
    const int length = tsig_sign_query(session, key, query.data(), query.size(), unsigned_length, now);
    EXPECT_GT(length, int(unsigned_length));
    // Cuts the unused room off. A failed signing returns -1, which must not reach resize as a huge
    // size_t, so it becomes an empty query.
    query.resize(size_t(length < 0 ? 0 : length));
    return query;
}

// Takes the message by value because the checker gets a writable buffer; the caller's bytes stay
// as they were. `length` goes in as the full size and, for a signed message, comes back without
// the TSIG record.
tsig_verdict check(tsig_session& session, dns_bytes msg, size_t* length_out = nullptr,
                   int64_t now = NOW)
{
    size_t length = msg.size();
    const tsig_verdict verdict = tsig_check_message(session, msg.data(), length, now);
    if (length_out != nullptr)
        *length_out = length;
    return verdict;
}

// The primary's side of a query that `session` signs with `key`: the same
// algorithm and secret, signing at NOW, its chain begun at the query's MAC.
tsig_signer answering_signer(tsig_session& session, const tsig_key& key, const char* algorithm,
                             size_t mac_length)
{
    tsig_signer signer{test_key(algorithm, "xfr.key", SECRET)};
    signer.time_signed = NOW;
    // Signing the query sets up `session` and gives the signer the bytes to start from, so both
    // ends begin at the same MAC. `mac_length` must be the algorithm's full size, such as 20 for
    // hmac-sha1.
    signer.start(signed_query(session, key), mac_length);
    return signer;
}

// Takes each algorithm through both directions: the other side verifies the query's MAC, then the
// session verifies three answers that side signed.
TEST(TsigSign, EveryAlgorithmSignsAndVerifies)
{
    // The 6 is the length of both ALGORITHM_NAMES and MAC_LENGTHS; an algorithm added to them is
    // not tested until this bound grows too.
    for (size_t a = 0; a < 6; ++a) {
        SCOPED_TRACE(ALGORITHM_NAMES[a]);
        const tsig_key key = parsed_key(ALGORITHM_NAMES[a]);
        const tsig_test_key peer = test_key(ALGORITHM_NAMES[a], "xfr.key", SECRET);
        tsig_session session;
        const dns_bytes query = signed_query(session, key);
        // Bytes 10 and 11 of the header hold ARCOUNT, high byte first. The query had no additional
        // records, so the 1 is the TSIG record.
        EXPECT_EQ(query[11], 1);  // ARCOUNT
        EXPECT_TRUE(query_signed_by(peer, query, MAC_LENGTHS[a]));
        tsig_signer signer{peer};
        signer.time_signed = NOW;
        signer.start(query, MAC_LENGTHS[a]);
        // More than one answer is needed, since the first MAC in a chain covers more of the TSIG
        // record than the later ones do.
        for (unsigned i = 0; i < 3; ++i) {
            const dns_bytes msg = record_message(i);
            size_t length = 0;
            EXPECT_EQ(check(session, signer.sign(msg), &length), tsig_verdict::signed_ok);
            // The reported length is that of the message before signing: the TSIG record has been
            // taken off.
            EXPECT_EQ(length, msg.size());
        }
        EXPECT_EQ(session.held_count, 0);
    }
}

TEST(TsigSign, NoRoomForTheRecord)
{
    const tsig_key key = parsed_key("hmac-sha256");
    tsig_session session;
    dns_bytes query = axfr_query();
    const size_t length = query.size();
    // For this key the uncompressed record takes 80 bytes: 9 for the name, 10 of fixed fields, 13
    // for the algorithm name, 32 of MAC and 16 of other data. With 40 spare the signing must give
    // -1 and not write past the end.
    query.resize(length + 40);
    EXPECT_EQ(tsig_sign_query(session, key, query.data(), query.size(), length, NOW), -1);
}

// How the primary's side treats one message of a chain.
enum class send_as {
    sign, skip, sign_flipped, skip_flipped, sign_wrong_secret, sign_other_key, sign_early,
    sign_late, server_badsig, server_badkey, server_badtime, truncated_mac, tsig_not_last,
};

// One row of the chain table. `messages` must not be empty, because `last` is compared only at the
// final message.
struct chain_case {
    const char* label;
    std::vector<send_as> messages;
    tsig_verdict last;  // what the last message gives; those before are signed_ok or held
};

// Builds message `i` in the way `how` asks. sign and skip advance the signer's chain, hence the
// reference. The cases that change the key or time work on a copy, so the real signer does not
// move on; in the table they come last in their rows.
dns_bytes prepare(tsig_signer& signer, send_as how, unsigned i)
{
    const dns_bytes msg = record_message(i);
    switch (how) {
    case send_as::sign: return signer.sign(msg);
    case send_as::skip: return signer.skip(msg);
    case send_as::sign_flipped: {
        dns_bytes out = signer.sign(msg);
        // Offset 20 is the "x" of "example" in the question: 12 header bytes, 6 for "sales", a
        // length byte, then "e". The flip turns it into "y", so the message still parses and only
        // the MAC can give it away. It comes after signing, so the MAC covers the unflipped byte.
        out[20] ^= 0x01;
        return out;
    }
    case send_as::skip_flipped: {
        // The signer takes the true bytes into its chain and the session receives the altered
        // ones. Nothing shows at this message; the two sides disagree at the next signed one.
        dns_bytes out = signer.skip(msg);
        out[20] ^= 0x01;
        return out;
    }
    case send_as::sign_wrong_secret: {
        tsig_signer other = signer;
        other.key.secret[0] ^= 1;
        return other.sign(msg);
    }
    case send_as::sign_other_key: {
        tsig_signer other = signer;
        other.key.name = build_name("other.key");
        return other.sign(msg);
    }
    case send_as::sign_early: {
        tsig_signer other = signer;
        // One second beyond the usual TSIG allowance of 300. The MAC is computed with this time
        // and is correct, so the verdict must be bad_time and not bad_mac.
        other.time_signed = NOW - 301;
        return other.sign(msg);
    }
    case send_as::sign_late: {
        tsig_signer other = signer;
        other.time_signed = NOW + 301;
        return other.sign(msg);
    }
    case send_as::server_badsig:
    case send_as::server_badkey:
    case send_as::server_badtime: {
        // The TSIG error codes: 16 is BADSIG, 17 BADKEY, 18 BADTIME. The record carries an empty
        // MAC, so the server's error has to be reported ahead of any complaint about the MAC.
        const unsigned error = how == send_as::server_badsig ? 16 : how == send_as::server_badkey ? 17 : 18;
        return with_additional(msg, tsig_record(signer.key, NOW, 300, {}, 0x4242, error));
    }
    case send_as::truncated_mac: {
        dns_bytes mac = hmac_of(signer.key, msg);
        // Keeps 10 of the 32 bytes of hmac-sha256. The record is put together by hand because the
        // signer makes only full MACs.
        mac.resize(10);
        return with_additional(msg, tsig_record(signer.key, NOW, 300, mac, 0x4242, 0));
    }
    case send_as::tsig_not_last: {
        // The signing itself is good. The address record added behind it breaks the rule that TSIG
        // is the last record of the message.
        dns_bytes out = signer.sign(msg);
        return with_additional(out, build_rr(build_name("x"), 1, 1, 0, {1, 2, 3, 4}));
    }
    }
    // Each enumerator returns above; this only gives the function a value for a `how` outside the
    // enumeration.
    return msg;
}

TEST(TsigCheck, ChainsOfAnswers)
{
    using s = send_as;
    using v = tsig_verdict;
    // Both runs open with a signed answer, because an unsigned first answer is refused at once.
    // run99 then has 99 unsigned and a closing signed one, 101 messages in all. run100 ends on its
    // 100th unsigned message, which is where unsigned_run must appear; the 99 before it are still
    // held.
    std::vector<send_as> run99(1, s::sign), run100(1, s::sign);
    run99.insert(run99.end(), 99, s::skip);
    run99.push_back(s::sign);
    run100.insert(run100.end(), 100, s::skip);
    const chain_case cases[] = {
        {"all signed", {s::sign, s::sign, s::sign}, v::signed_ok},
        {"unsigned between", {s::sign, s::skip, s::skip, s::sign}, v::signed_ok},
        {"99 unsigned in a row", run99, v::signed_ok},
        {"100 unsigned in a row", run100, v::unsigned_run},
        {"first answer unsigned", {s::skip}, v::unsigned_answer},
        {"byte flipped in a signed message", {s::sign, s::sign_flipped}, v::bad_mac},
        {"byte flipped in an unsigned message", {s::sign, s::skip_flipped, s::sign}, v::bad_mac},
        {"wrong secret", {s::sign_wrong_secret}, v::bad_mac},
        {"wrong secret later", {s::sign, s::sign_wrong_secret}, v::bad_mac},
        {"other key name", {s::sign_other_key}, v::bad_mac},
        // After the first, the MAC covers no key name: only the record names it.
        {"other key name later", {s::sign, s::sign_other_key}, v::bad_mac},
        {"signed too early", {s::sign_early}, v::bad_time},
        {"signed too late", {s::sign, s::sign_late}, v::bad_time},
        {"server BADSIG", {s::server_badsig}, v::server_badsig},
        {"server BADKEY", {s::server_badkey}, v::server_badkey},
        {"server BADTIME", {s::server_badtime}, v::server_badtime},
        {"truncated MAC", {s::truncated_mac}, v::bad_mac},
        {"TSIG record not last", {s::tsig_not_last}, v::bad_mac},
    };
    const tsig_key key = parsed_key("hmac-sha256");
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.label);
        tsig_session session;
        // A session and signer for each row, so that a broken chain does not spill into the next.
        // The query is signed here, before any answer is checked.
        tsig_signer signer = answering_signer(session, key, "hmac-sha256", 32);
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const tsig_verdict verdict = check(session, prepare(signer, c.messages[i], unsigned(i)));
            if (i + 1 == c.messages.size()) {
                EXPECT_EQ(verdict, c.last);
            } else {
                // A flipped unsigned message is held like any other, since it carries no MAC to
                // judge it by.
                const bool skipped = c.messages[i] == s::skip || c.messages[i] == s::skip_flipped;
                // A wrong verdict here makes the later ones meaningless, so ASSERT leaves the test
                // at once, with the remaining rows not run.
                ASSERT_EQ(verdict, skipped ? v::held : v::signed_ok) << "message " << i;
            }
        }
    }
}

// Unsigned messages wait until a signed one vouches for them. Message 0 has nothing waiting and is
// not stored; message 3 finds 1 and 2 held and joins them, so the reader gets 1, 2, 3 from one
// place and in order.
TEST(TsigCheck, HeldMessagesComeBackInOrderWithTheSignedOne)
{
    const tsig_key key = parsed_key("hmac-sha1");
    tsig_session session;
    tsig_signer signer = answering_signer(session, key, "hmac-sha1", 20);
    ASSERT_EQ(check(session, signer.sign(record_message(0))), tsig_verdict::signed_ok);
    EXPECT_EQ(session.held_count, 0);
    ASSERT_EQ(check(session, signer.skip(record_message(1))), tsig_verdict::held);
    ASSERT_EQ(check(session, signer.skip(record_message(2))), tsig_verdict::held);
    ASSERT_EQ(check(session, signer.sign(record_message(3))), tsig_verdict::signed_ok);
    // The read position, kept by the caller: it starts at 0 and tsig_next_held moves it on with
    // each message.
    size_t offset = 0;
    const uint8_t* msg = nullptr;
    size_t length = 0;
    for (unsigned i = 1; i <= 3; ++i) {
        ASSERT_TRUE(tsig_next_held(session, offset, msg, length));
        const dns_bytes expected = record_message(i);
        // For message 3 this also shows that the stored copy has lost its TSIG record, as the
        // comparison is with the unsigned form.
        EXPECT_EQ(dns_bytes(msg, msg + length), expected) << i;
    }
    EXPECT_FALSE(tsig_next_held(session, offset, msg, length));
    tsig_clear_held(session);
    // Going back to 0 matters: with the old offset the next call would return false even if
    // nothing had been cleared.
    offset = 0;
    EXPECT_FALSE(tsig_next_held(session, offset, msg, length));
}

TEST(TsigCheck, NewQueryStartsANewChain)
{
    const tsig_key key = parsed_key("hmac-sha256");
    tsig_session session;
    tsig_signer signer = answering_signer(session, key, "hmac-sha256", 32);
    ASSERT_EQ(check(session, signer.sign(record_message(0))), tsig_verdict::signed_ok);
    ASSERT_EQ(check(session, signer.skip(record_message(1))), tsig_verdict::held);
    // The next query: its first answer must be signed again, over its MAC.
    signer.start(signed_query(session, key), 32);
    // Signing a new query drops what the old chain still held, here message 1, which no signed
    // answer ever covered.
    EXPECT_EQ(session.held_count, 0);
    // Passed without signer.skip, so the signer's chain does not include it. The signed answer on
    // the next line verifies all the same, so a refused message must leave no trace in the
    // session's digest.
    EXPECT_EQ(check(session, record_message(2)), tsig_verdict::unsigned_answer);
    EXPECT_EQ(check(session, signer.sign(record_message(2))), tsig_verdict::signed_ok);
}

TEST(TsigCheck, ReasonTexts)
{
    tsig_session session;
    char scratch[32];
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::server_badsig, scratch, sizeof scratch), "BADSIG");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::server_badkey, scratch, sizeof scratch), "BADKEY");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::server_badtime, scratch, sizeof scratch), "BADTIME");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::unsigned_answer, scratch, sizeof scratch), "unsigned");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::bad_mac, scratch, sizeof scratch), "bad MAC");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::bad_time, scratch, sizeof scratch), "time");
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::unsigned_run, scratch, sizeof scratch), "unsigned run");
    // The number in the text comes from the session, not from the verdict, so it is set by hand
    // here where no message has been checked.
    session.server_error = 22;
    EXPECT_STREQ(tsig_verdict_text(session, tsig_verdict::server_error, scratch, sizeof scratch), "TSIG error 22");
}

// ---- libcrypto, loaded when the first key is read ----

// The loader is the shared fake's: every name asked for is noted in
// fake.libraries.asked; the names in `refused` give no library, the others
// the real one; the function in `missing_symbol` is not found.
class CryptoLoading : public ::testing::Test {
protected:
    // An earlier test in this process may already have loaded libcrypto. Without forgetting it, no
    // name would be asked for and the fake's refusals would have no effect.
    void SetUp() override
    {
        crypto_library_forget();
    }
    // Drops whatever was loaded or refused under the fake, so later tests start afresh. It runs
    // before `scope` is destroyed, while the fake is still in place.
    void TearDown() override { crypto_library_forget(); }

    // Parses a good key; signs a query with it when it parsed. Gives the
    // problem, and the signed length in `signed_length` (-1: not signed).
    tsig_key_problem parse_and_sign(int& signed_length)
    {
        const std::string text = std::string("hmac-sha256:xfr.key:") + SECRET_B64;
        const tsig_key_problem problem = tsig_parse_key(text.c_str(), text.size(), key);
        std::vector<uint8_t> query(512);
        tsig_session session;
        // The call is made whatever the parse gave, so a refused key is tried too and must yield
        // -1. The message is just a zeroed header, which is enough to sign.
        signed_length = tsig_sign_query(session, key, query.data(), query.size(), DNS_HEADER_LENGTH, NOW);
        return problem;
    }

    // As a member it is in place before SetUp and goes after TearDown, so both run against the
    // fake.
    fake_platform_scope scope{FAKE_LIBRARIES};
    tsig_key key{};
};

// Two keys are parsed but one name is asked for: the second key uses the library that the first
// one loaded.
TEST_F(CryptoLoading, TheFirstKeyLoadsOpenSsl3Once)
{
    int signed_length = 0;
    EXPECT_EQ(parse_and_sign(signed_length), tsig_key_problem::none);
    EXPECT_GT(signed_length, int(DNS_HEADER_LENGTH));
    EXPECT_EQ(parse_and_sign(signed_length), tsig_key_problem::none);
    EXPECT_EQ(fake.libraries.asked, std::vector<std::string>{"libcrypto.so.3"});
}

TEST_F(CryptoLoading, FallsBackToTheDevelopmentName)
{
    fake.libraries.refused = {"libcrypto.so.3"};
    int signed_length = 0;
    EXPECT_EQ(parse_and_sign(signed_length), tsig_key_problem::none);
    EXPECT_GT(signed_length, int(DNS_HEADER_LENGTH));
    // The order counts: the versioned name is tried first, the plain one only after it is refused.
    EXPECT_EQ(fake.libraries.asked, (std::vector<std::string>{"libcrypto.so.3", "libcrypto.so"}));
}

// No library, or one without a function the digests need: the key is
// refused with a line of its own, and nothing can be signed.
TEST_F(CryptoLoading, WithoutAUsableLibraryTheKeyIsRefused)
{
    char path[] = "/tmp/zp_tsig_key_XXXXXX";  // mkstemp makes it 0600
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_file(path, std::string("hmac-sha256:xfr.key:") + SECRET_B64 + "\n");
    struct setup_case {
        const char* label;
        std::vector<std::string> refused;
        const char* missing;
    };
    // In the last three rows both names do give a library, but one without a needed function. Such
    // a library counts as no library, so the second name is still tried.
    const setup_case cases[] = {
        {"no library", {"libcrypto.so.3", "libcrypto.so"}, ""},
        {"no EVP_MAC_final", {}, "EVP_MAC_final"},
        {"no CRYPTO_memcmp", {}, "CRYPTO_memcmp"},
        {"no version", {}, "OpenSSL_version_num"},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row needs a clean start: the outcome of the row before is forgotten, and the list
        // of names emptied so that it shows this row's attempts alone.
        crypto_library_forget();
        fake.libraries.asked.clear();
        fake.libraries.refused = c.refused;
        fake.libraries.missing_symbol = c.missing;
        tsig_key file_key{};
        EXPECT_EQ(tsig_load_key_file(path, file_key), tsig_key_problem::crypto_unavailable);
        // Compared before parse_and_sign runs, as that call may ask for the names again.
        EXPECT_EQ(fake.libraries.asked, (std::vector<std::string>{"libcrypto.so.3", "libcrypto.so"}));
        EXPECT_STREQ(tsig_key_problem_text(tsig_key_problem::crypto_unavailable),
                     "cannot load OpenSSL's libcrypto (libcrypto.so.3), which TSIG needs");
        int signed_length = 0;
        // The same refusal must come for a key given as text, so it does not hang on the file
        // loader.
        EXPECT_EQ(parse_and_sign(signed_length), tsig_key_problem::crypto_unavailable);
        EXPECT_EQ(signed_length, -1);
    }
    unlink(path);
}

}  // namespace
