// The client's chain: signing queries, checking answers, holding the
// unsigned ones until a signed one covers them.
#include "tsig/chain.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.hpp"
#include "tsig/codec.hpp"

using namespace tsig_codec;

namespace {

// Starts the running MAC of the next answer: keyed, and fed the prior MAC.
bool start_chain(tsig_session& session)
{
    // The old context is spent or belongs to an earlier chain. mac_finish can run only once on a
    // context, so each signed answer needs a fresh one.
    if (session.running != nullptr)
        crypto().mac_ctx_free(static_cast<EVP_MAC_CTX*>(session.running));
    EVP_MAC_CTX* ctx = start_mac(*session.key);
    // Stored even when null, so the freed pointer does not stay behind; tsig_check_message and the
    // destructor both test for null.
    session.running = ctx;
    // The prior MAC goes in behind its 2-byte length: a 32-byte MAC is fed as 00 20 and then its
    // bytes.
    return ctx != nullptr && mac_add_u16(ctx, unsigned(session.prior_mac_length)) &&
           mac_add(ctx, session.prior_mac, session.prior_mac_length);
}

// Keeps a copy of the message behind those held.
bool hold_message(tsig_session& session, const uint8_t* msg, size_t length)
{
    // Two bytes more than the message, for the length prefix. A 65535-byte message in an empty
    // session needs 65537, so the first size of 65536 doubles to 131072.
    const size_t need = session.held_length + 2 + length;
    if (need > session.held_size) {
        size_t grown = session.held_size == 0 ? 65536 : session.held_size;
        while (grown < need)
            grown *= 2;
        // Kept in a local until checked: on failure the session still owns its old block with the
        // messages in it. Growing may move the block, which ends the life of pointers given out by
        // tsig_next_held.
        void* block = os.realloc(session.held, grown);
        if (block == nullptr)
            return false;
        session.held = static_cast<uint8_t*>(block);
        session.held_size = grown;
    }
    // High byte first, as getshort reads it back in tsig_next_held: 300 is stored as 01 2c. Two
    // bytes suffice only for lengths up to 65535.
    session.held[session.held_length] = uint8_t(length >> 8);
    session.held[session.held_length + 1] = uint8_t(length);
    memcpy(session.held + session.held_length + 2, msg, length);
    session.held_length = need;
    ++session.held_count;
    return true;
}

tsig_verdict server_verdict(tsig_session& session, uint16_t error)
{
    // Kept for every error, since the default verdict does not carry the number and
    // tsig_verdict_text prints it from here.
    session.server_error = error;
    switch (error) {
    case TSIG_ERROR_BADSIG: return tsig_verdict::server_badsig;
    case TSIG_ERROR_BADKEY: return tsig_verdict::server_badkey;
    case TSIG_ERROR_BADTIME: return tsig_verdict::server_badtime;
    default: return tsig_verdict::server_error;
    }
}

// An unsigned message: allowed after the first signed answer, up to 99 in a
// row, and then fed to the running MAC and held.
tsig_verdict unsigned_message(tsig_session& session, const uint8_t* msg, size_t length)
{
    if (!session.answer_signed)
        return tsig_verdict::unsigned_answer;
    // Counted before the comparison: the 99th message in a row passes, the 100th is refused. A
    // verified signed message sets the count back to zero.
    if (++session.unsigned_run > TSIG_UNSIGNED_RUN_MAX)
        return tsig_verdict::unsigned_run;
    // The message enters the MAC whole and without a length, in order of arrival; the next signed
    // answer verifies only if the signer digested the same bytes in the same order.
    if (!mac_add(static_cast<EVP_MAC_CTX*>(session.running), msg, length))
        return tsig_verdict::bad_mac;
    if (!hold_message(session, msg, length))
        return tsig_verdict::no_memory;
    return tsig_verdict::held;
}

}  // namespace

tsig_session::~tsig_session()
{
    // The test also keeps crypto() from being called when no MAC was ever started, as it
    // dereferences the library pointer unchecked.
    if (running != nullptr)
        crypto().mac_ctx_free(static_cast<EVP_MAC_CTX*>(running));
    free(held);
}

int tsig_sign_query(tsig_session& session, const tsig_key& key, uint8_t* msg, size_t size,
                    size_t length, int64_t now)
{
    // Cleared first, so that a failure before the new chain starts leaves a session that answers
    // every message with bad_mac instead of checking it against an older key.
    session.key = nullptr;
    // The sizes are unsigned: without the middle test, a size below length would wrap to a huge
    // amount of room.
    if (length < size_t(DNS_HEADER_LENGTH) || size < length || size - length < TSIG_RECORD_MAX)
        return -1;
    // TSIG carries the time in 48 bits, so the digest and the record must both use the value cut
    // to that width.
    const uint64_t time_signed = uint64_t(now) & 0xffffffffffffull;
    EVP_MAC_CTX* ctx = start_mac(key);
    if (ctx == nullptr)
        return -1;
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    // Signed before the record is appended, because the MAC covers the query with its old ARCOUNT.
    // No prior MAC goes in: the query begins the exchange.
    const bool signed_ok = mac_add(ctx, msg, length) &&
                           mac_add_variables(ctx, key, time_signed, TSIG_FUDGE, 0, {}) &&
                           mac_finish(ctx, mac, mac_length);
    crypto().mac_ctx_free(ctx);
    if (!signed_ok)
        return -1;

    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const size_t algorithm_length = algorithm_wire(key, algorithm);
    // The fudge is not among the fields: append_tsig_record writes TSIG_FUDGE itself, so the
    // digest above must use that same constant.
    const int signed_length =
        append_tsig_record(msg, size, length, {{key.name_wire, key.name_wire_length}, {algorithm, algorithm_length},
                                               time_signed, {mac, mac_length}, 0, {}});
    if (signed_length < 0 || !tsig_start_chain(session, key, mac, mac_length))
        return -1;
    return signed_length;
}

bool tsig_start_chain(tsig_session& session, const tsig_key& key, const uint8_t* prior_mac,
                      size_t prior_mac_length)
{
    // Only the address is kept, so the key must outlive the session's use of it.
    session.key = &key;
    session.answer_signed = false;
    session.unsigned_run = 0;
    tsig_clear_held(session);
    // Cut to the array's size before the copy. start_chain reads both the length and the bytes, so
    // it has to come last.
    session.prior_mac_length = prior_mac_length < TSIG_MAC_MAX ? prior_mac_length : TSIG_MAC_MAX;
    memcpy(session.prior_mac, prior_mac, session.prior_mac_length);
    return start_chain(session);
}

tsig_verdict tsig_check_message(tsig_session& session, uint8_t* msg, size_t& length, int64_t now)
{
    if (session.key == nullptr || session.running == nullptr)
        return tsig_verdict::bad_mac;
    const tsig_key& key = *session.key;
    received_tsig tsig{};
    const tsig_found found = find_tsig(msg, length, tsig);
    // A message whose records cannot be stepped through also counts as none. It is then at most
    // held, and handed on only if a later signed answer covers it.
    if (found == tsig_found::none)
        return unsigned_message(session, msg, length);
    if (found == tsig_found::malformed)
        return tsig_verdict::bad_mac;
    // Comes before the MAC checks because a server reporting BADKEY or BADSIG sends an empty MAC,
    // which the length test below would turn into bad_mac.
    if (tsig.error != 0)
        return server_verdict(session, tsig.error);
    // The MAC must have the algorithm's full length; a truncated one is refused.
    if (!names_our_key(key, tsig) || tsig.mac.size() != entry_of(key.algorithm).mac_length)
        return tsig_verdict::bad_mac;

    // The message as it was before the signer added its TSIG record.
    msg[0] = uint8_t(tsig.original_id >> 8);
    msg[1] = uint8_t(tsig.original_id);
    // Cannot wrap: find_tsig reports no TSIG when ARCOUNT is 0. These edits are made in place, so
    // msg stays changed even if the MAC then fails.
    const unsigned arcount = tsig.arcount - 1u;
    msg[10] = uint8_t(arcount >> 8);
    msg[11] = uint8_t(arcount);
    const size_t stripped = tsig.record_start;

    EVP_MAC_CTX* ctx = static_cast<EVP_MAC_CTX*>(session.running);
    uint8_t mac[TSIG_MAC_MAX];
    size_t mac_length = 0;
    // The running MAC already holds the prior MAC and any unsigned messages since; this message
    // and the TSIG values complete it.
    bool computed = mac_add(ctx, msg, stripped);
    // The first answer is digested with all TSIG variables, later ones with just the time and
    // fudge.
    if (computed)
        computed = session.answer_signed
                       ? mac_add_timers(ctx, tsig.time_signed, tsig.fudge)
                       : mac_add_variables(ctx, key, tsig.time_signed, tsig.fudge, tsig.error,
                                           tsig.other);
    computed = computed && mac_finish(ctx, mac, mac_length);
    if (!computed || mac_length != tsig.mac.size() ||
        crypto().memcmp(mac, tsig.mac.data(), mac_length) != 0)
        return tsig_verdict::bad_mac;
    // Tested after the MAC, so bad_time is reported only for a time the key holder really signed.
    // Signed at 1000 with a fudge of 300, a message passes from 700 to 1300 inclusive.
    const int64_t signed_at = int64_t(tsig.time_signed);
    if (signed_at > now + tsig.fudge || now > signed_at + tsig.fudge)
        return tsig_verdict::bad_time;

    // This MAC opens the digest of the next answer, so it must be in place before start_chain
    // runs.
    memcpy(session.prior_mac, mac, mac_length);
    session.prior_mac_length = mac_length;
    session.answer_signed = true;
    session.unsigned_run = 0;
    length = stripped;
    if (!start_chain(session))
        return tsig_verdict::bad_mac;
    // Queued behind the held messages so that tsig_next_held yields all of them in order. With
    // none held, the caller takes the message from msg. The queue is not emptied here: the caller
    // does that with tsig_clear_held.
    if (session.held_count > 0 && !hold_message(session, msg, length))
        return tsig_verdict::no_memory;
    return tsig_verdict::signed_ok;
}

bool tsig_next_held(const tsig_session& session, size_t& offset, const uint8_t*& msg,
                    size_t& length)
{
    // Each step moves by the prefix and the message: with one held message of 500 bytes, offset
    // goes from 0 to 502, and the next call stops here.
    if (offset + 2 > session.held_length)
        return false;
    length = getshort(session.held + offset);
    if (length > session.held_length - offset - 2)
        return false;
    // Points into the session's own buffer, so it is good only until another message is held or
    // the session ends.
    msg = session.held + offset + 2;
    offset += 2 + length;
    return true;
}

void tsig_clear_held(tsig_session& session)
{
    // The buffer and its size stay, to be reused by the next run of unsigned messages.
    session.held_length = 0;
    session.held_count = 0;
}

const char* tsig_verdict_text(const tsig_session& session, tsig_verdict verdict, char* scratch,
                              size_t scratch_size)
{
    switch (verdict) {
    case tsig_verdict::signed_ok: return "verified";
    case tsig_verdict::held: return "held";
    case tsig_verdict::server_badsig: return "BADSIG";
    case tsig_verdict::server_badkey: return "BADKEY";
    case tsig_verdict::server_badtime: return "BADTIME";
    case tsig_verdict::server_error:
        // The number comes from the session, so pass the one that gave the verdict.
        snprintf(scratch, scratch_size, "TSIG error %u", unsigned(session.server_error));
        return scratch;
    case tsig_verdict::unsigned_answer: return "unsigned";
    case tsig_verdict::bad_mac: return "bad MAC";
    case tsig_verdict::bad_time: return "time";
    case tsig_verdict::unsigned_run: return "unsigned run";
    case tsig_verdict::no_memory: return "no memory for unsigned messages";
    }
    return "bad MAC";
}
