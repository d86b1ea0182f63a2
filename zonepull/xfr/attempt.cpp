// One attempt with one server: the queries, their signing and the checks of
// the answers, and the lines that name the server.
#include "xfr/attempt.hpp"

#include <cstdio>
#include <cstring>

#include "dump/message_dump.hpp"
#include "wire/dns.hpp"
#include "xfr/framed_reader.hpp"

namespace {

int64_t clock_seconds()
{
    os_timeval now{};
    return os.gettimeofday(&now) == 0 ? now.sec : 0;
}

// Signs the query of `length` bytes just built, when there is a key; gives
// its new length, or -1 (with a line) when it cannot be signed.
int sign_query(attempt& at, int length)
{
    // Without a key the query goes out as built, its length unchanged.
    if (at.tsig == nullptr)
        return length;
    // The signature is added in place behind the query, so the whole array's size is passed as the
    // limit.
    const int signed_length = tsig_sign_query(*at.tsig, *at.zp->key, at.query,
                                              sizeof at.query, size_t(length), clock_seconds());
    if (signed_length < 0)
        note_reason(run_reason::tsig);
    if (signed_length < 0 && !quiet)
        fprintf(stderr, "zone %s: TSIG signing failed\n", at.zp->origin);
    return signed_length;
}

}  // namespace

void trace_message(const attempt& at, int length)
{
    if (debug_level >= 3) {
        fprintf(stderr, "len = %d\n", length);
        dump_message(at.reader.buffer.bytes, length, trace_stream);
    }
}

void report_malformed_soa(const attempt& at)
{
    // The reason is noted even under -q. The two lines below have separate conditions: -q silences
    // the first, while the second depends on the debug level alone, so both can appear.
    note_reason(run_reason::bad_answer);
    if (!quiet)
        fprintf(stderr, "malformed SOA from %s, zone %s: too short\n", at.address, at.zp->origin);
    if (debug_level != 0)
        fprintf(stderr, "malformed SOA from %s: too short\n", at.address);
}

void report_rcode(const attempt& at, unsigned rcode, const char* query)
{
    // Callers may pass a whole flags byte: the mask is applied here and again for the index into
    // the name table.
    switch (rcode & DNS_RCODE_MASK) {
    case DNS_RCODE_REFUSED: note_reason(run_reason::refused); break;
    case DNS_RCODE_NOTAUTH: note_reason(run_reason::not_authoritative); break;
    case DNS_RCODE_NXDOMAIN: note_reason(run_reason::no_such_zone); break;
    case DNS_RCODE_SERVFAIL: note_reason(run_reason::server_failure); break;
    default: note_reason(run_reason::error_answer); break;
    }
    if (!quiet)
        fprintf(stderr, "rcode %s to %s query from %s, zone %s\n",
                DNS_RCODE_NAMES[rcode & DNS_RCODE_MASK], query, at.address, at.zp->origin);
}

// Needs a key in use, since at.tsig is dereferenced for the text. The scratch buffer lives until
// the line is printed, as the text may lie in it.
void report_tsig(const attempt& at, tsig_verdict verdict)
{
    char scratch[32];
    note_reason(run_reason::tsig);
    if (!quiet)
        fprintf(stderr, "TSIG failed from %s, zone %s: %s\n", at.address, at.zp->origin,
                tsig_verdict_text(*at.tsig, verdict, scratch, sizeof scratch));
}

int build_query(attempt& at, int type, const char* type_name)
{
    const int length = os.res_mkquery(DNS_OPCODE_QUERY, at.zp->origin, C_IN, type, nullptr, 0,
                                      nullptr, at.query, int(sizeof at.query));
    if (length < 0) {
        note_reason(run_reason::start_up);
        if (!quiet)
            fprintf(stderr, "zone %s: res_mkquery %s failed", at.zp->origin, type_name);
        return -1;
    }
    return sign_query(at, length);
}

// res_mkquery makes the header and question, and the SOA is appended by hand. soa_rdata is copied
// byte for byte, so its names must be uncompressed: a pointer in it would lead to an offset in
// this query.
int build_ixfr_query(attempt& at, std::span<const uint8_t> soa_rdata)
{
    int length = os.res_mkquery(DNS_OPCODE_QUERY, at.zp->origin, C_IN, T_IXFR, nullptr, 0,
                                nullptr, at.query, int(sizeof at.query));
    // The SOA's owner points to the question's name; TTL 0.
    const size_t record = 2 + 10 + soa_rdata.size();
    // The first test also catches -1 before the cast to size_t could turn it into a huge number.
    // The 400 bytes kept back leave room for signing: with 2048 bytes, question and SOA may take
    // 1648 together.
    if (length < DNS_HEADER_LENGTH || size_t(length) + record > sizeof at.query - 400) {
        note_reason(run_reason::start_up);
        if (!quiet)
            fprintf(stderr, "zone %s: res_mkquery T_IXFR failed", at.zp->origin);
        return -1;
    }
    uint8_t* p = at.query + length;
    // 0xc0 and 12 form a compression pointer to the question's name, right behind the header.
    // RDLENGTH goes in high byte first: 300 bytes of data give 1 and 44.
    const uint8_t fixed[12] = {0xc0, DNS_HEADER_LENGTH, 0, T_SOA, 0, C_IN, 0, 0, 0, 0,
                               uint8_t(soa_rdata.size() >> 8), uint8_t(soa_rdata.size())};
    std::memcpy(p, fixed, sizeof fixed);
    std::memcpy(p + sizeof fixed, soa_rdata.data(), soa_rdata.size());
    length += int(record);
    at.query[8] = 0;  // NSCOUNT 1
    at.query[9] = 1;
    // Signing comes last because the MAC covers the header's counts and the appended SOA; a later
    // change to either would make it fail.
    return sign_query(at, length);
}

tsig_verdict check_answer(attempt& at, int& length)
{
    if (at.tsig == nullptr)
        return tsig_verdict::signed_ok;
    size_t checked = size_t(length);
    const tsig_verdict verdict =
        tsig_check_message(*at.tsig, at.reader.buffer.bytes, checked, clock_seconds());
    // The caller's length is updated whatever the verdict, so later parsing stops before a TSIG
    // record that was removed.
    length = int(checked);
    // A held message is no failure: a later signed message can still cover it, so nothing is
    // reported yet.
    if (verdict != tsig_verdict::signed_ok && verdict != tsig_verdict::held)
        report_tsig(at, verdict);
    return verdict;
}
