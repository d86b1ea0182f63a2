// The TSIG record and its MAC: digests, a received record read, ours written.
#include "tsig/codec.hpp"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>

#include "platform/os.hpp"
#include "wire/cursor.hpp"
#include "wire/nocase.hpp"
#include "wire/record.hpp"

namespace tsig_codec {

namespace {

EVP_MAC* hmac_method(const crypto_functions& functions)
{
    // Fetched once and shared by all later MACs. A failed fetch leaves it null, so the next call
    // tries again.
    static EVP_MAC* method = nullptr;
    if (method == nullptr)
        method = functions.mac_fetch(nullptr, "HMAC", nullptr);
    return method;
}

// Steps over one record, its owner unexpanded; false when it runs past the
// end.
bool skip_record(wire_cursor& c, uint16_t& type)
{
    wire_skip_name(c);
    wire_fields fields{};
    if (!wire_read_fields(c, fields))
        return false;
    // The type is set before the RDATA is skipped, so it means something only when the result is
    // true.
    type = fields.type;
    wire_skip(c, fields.rdlength);
    return !c.failed;
}

}  // namespace

const algorithm_entry& entry_of(tsig_algorithm algorithm)
{
    for (const algorithm_entry& e : ALGORITHMS)
        if (e.algorithm == algorithm)
            return e;
    // An algorithm missing from the table gets the fourth entry, so callers need no check, but the
    // table must keep at least four entries.
    return ALGORITHMS[3];
}

// Does not check for a missing library. Call it only once start_mac has given a context, since
// that is where the null case is caught.
const crypto_functions& crypto() { return *crypto_library(); }

// The caller owns the context and frees it with mac_ctx_free. Null means the library, the HMAC
// method, the context or the keying failed, with nothing left to free.
EVP_MAC_CTX* start_mac(const tsig_key& key)
{
    const crypto_functions* functions = crypto_library();
    if (functions == nullptr)
        return nullptr;
    EVP_MAC* method = hmac_method(*functions);
    if (method == nullptr)
        return nullptr;
    EVP_MAC_CTX* ctx = functions->mac_ctx_new(method);
    if (ctx == nullptr)
        return nullptr;
    // The parameter takes a writable char pointer, hence the copy, which must live until mac_init
    // has read it. It holds names of up to 15 characters; the length 0 below makes OpenSSL measure
    // the string.
    char digest[16];
    snprintf(digest, sizeof digest, "%s", entry_of(key.algorithm).digest);
    const OSSL_PARAM params[] = {
        functions->param_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        functions->param_end(),
    };
    if (functions->mac_init(ctx, key.secret, key.secret_length, params) != 1) {
        functions->mac_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool mac_add(EVP_MAC_CTX* ctx, const uint8_t* bytes, size_t length)
{
    // Empty input succeeds without a library call, so an empty span with a null pointer, such as
    // absent other data, is fine.
    return length == 0 || crypto().mac_update(ctx, bytes, length) == 1;
}

bool mac_add_u16(EVP_MAC_CTX* ctx, unsigned v)
{
    const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
    return mac_add(ctx, bytes, 2);
}


void put_timers(uint8_t* out, uint64_t time_signed, uint16_t fudge)
{
    // Six bytes, highest first: the shifts run 40, 32, 24, 16, 8, 0, and anything above 48 bits is
    // dropped. A fudge of 300 follows as 01 2c.
    for (int i = 0; i < 6; ++i)
        out[i] = uint8_t(time_signed >> (40 - 8 * i));
    out[6] = uint8_t(fudge >> 8);
    out[7] = uint8_t(fudge);
}

bool mac_add_timers(EVP_MAC_CTX* ctx, uint64_t time_signed, uint16_t fudge)
{
    uint8_t bytes[TIMERS_LENGTH];
    // Built by put_timers, as in the written record, so the digested and the sent bytes cannot
    // differ.
    put_timers(bytes, time_signed, fudge);
    return mac_add(ctx, bytes, sizeof bytes);
}

size_t algorithm_wire(const tsig_key& key, uint8_t* out)
{
    // Takes the table's spelling, not the one received; `out` needs room for DNS_NAME_WIRE_MAX
    // bytes.
    const char* text = entry_of(key.algorithm).wire_text;
    return name_to_wire(text, text + strlen(text), out);
}

bool mac_add_variables(EVP_MAC_CTX* ctx, const tsig_key& key, uint64_t time_signed,
                       uint16_t fudge, uint16_t error, std::span<const uint8_t> other)
{
    uint8_t algorithm[DNS_NAME_WIRE_MAX];
    const size_t algorithm_length = algorithm_wire(key, algorithm);
    // The record's class ANY in two bytes, then its TTL of 0 in four.
    const uint8_t class_ttl[6] = {0, uint8_t(C_ANY), 0, 0, 0, 0};
    // The TSIG standard fixes this order, and both ends must digest identical bytes. The MAC and
    // the original ID are left out. The chain of && stops at the first failed update.
    return mac_add(ctx, key.name_wire, key.name_wire_length) && mac_add(ctx, class_ttl, 6) &&
           mac_add(ctx, algorithm, algorithm_length) && mac_add_timers(ctx, time_signed, fudge) &&
           mac_add_u16(ctx, error) && mac_add_u16(ctx, unsigned(other.size())) &&
           mac_add(ctx, other.data(), other.size());
}

bool mac_finish(EVP_MAC_CTX* ctx, uint8_t* out, size_t& length)
{
    size_t written = 0;
    // `out` must have room for TSIG_MAC_MAX bytes. `length` is left alone on failure, and the
    // context takes no more input afterwards.
    if (crypto().mac_final(ctx, out, &written, TSIG_MAC_MAX) != 1)
        return false;
    length = written;
    return true;
}

tsig_found find_tsig(const uint8_t* msg, size_t length, received_tsig& out)
{
    if (length < size_t(DNS_HEADER_LENGTH))
        return tsig_found::none;
    // Starts at offset 4, behind the ID and flags, where the four section counts stand.
    wire_cursor c = wire_at(msg, msg + length, msg + 4);
    const unsigned qdcount = wire_u16(c);
    const unsigned ancount = wire_u16(c);
    const unsigned nscount = wire_u16(c);
    const unsigned arcount = wire_u16(c);
    if (arcount == 0)
        return tsig_found::none;
    out.arcount = arcount;
    for (unsigned i = 0; i < qdcount; ++i) {
        wire_skip_name(c);
        wire_skip(c, DNS_QUESTION_FIXED_LENGTH);
        if (c.failed)
            return tsig_found::none;
    }
    // ARCOUNT is at least 1 here, so this cannot wrap. With 3 answers, no authority records and 2
    // additional ones, 3 + 0 + 2 - 1 = 4 records are skipped and the fifth is examined.
    const unsigned before = ancount + nscount + arcount - 1;
    for (unsigned i = 0; i < before; ++i) {
        uint16_t type = 0;
        if (!skip_record(c, type))
            return tsig_found::none;
        // Reported as malformed and not as none, so that such a message fails at once instead of
        // being held as an unsigned one.
        if (type == T_TSIG)
            return tsig_found::malformed;  // a TSIG record that is not the last
    }
    // Noted before the name is read, as that moves the cursor. tsig_check_message cuts the message
    // off at this offset.
    out.record_start = size_t(c.pos - msg);
    if (wire_expand_name(c, out.key_name, DNS_NAME_TEXT_SIZE) < 0)
        return tsig_found::none;
    wire_fields fields{};
    // A last record of another type, an OPT record for instance, just means the message is
    // unsigned. Past this point every defect is malformed.
    if (!wire_read_fields(c, fields) || fields.type != T_TSIG)
        return tsig_found::none;
    // The RDATA must end exactly where the message does; bytes behind it would be cut off with the
    // record without having been covered by the MAC.
    if (fields.cls != C_ANY || wire_left(c) != fields.rdlength)
        return tsig_found::malformed;
    wire_cursor rd = fields.rdata;
    out.algorithm_at = size_t(rd.pos - msg);
    if (wire_expand_name(rd, out.algorithm, DNS_NAME_TEXT_SIZE) < 0)
        return tsig_found::malformed;
    // The 48-bit time is read as 16 high and 32 low bits. The high part has its own statement
    // because the order of two reads within one expression is not fixed.
    const uint64_t high = wire_u16(rd);
    out.time_signed = (high << 32) | wire_u32(rd);
    out.fudge = wire_u16(rd);
    const uint16_t mac_size = wire_u16(rd);
    out.mac = wire_bytes(rd, mac_size);
    out.original_id = wire_u16(rd);
    out.error = wire_u16(rd);
    const uint16_t other_length = wire_u16(rd);
    out.other = wire_bytes(rd, other_length);
    // One test covers all the reads above; RDATA left over is refused too. Since `out` is filled
    // along the way, its contents count only when the result is found.
    if (rd.failed || wire_left(rd) != 0)
        return tsig_found::malformed;
    return tsig_found::found;
}

bool names_our_key(const tsig_key& key, const received_tsig& tsig)
{
    const algorithm_entry& e = entry_of(key.algorithm);
    // A key without a wire-form name matches nothing. DNS names compare without regard to case.
    return key.name_wire_length != 0 && same_text_nocase(tsig.key_name, key.name) &&
           same_text_nocase(tsig.algorithm, e.wire_text);
}

size_t tsig_record_length(size_t key_name, size_t algorithm, size_t mac, size_t other_data)
{
    // The 2 is the MAC size field; the 6 is the original ID, the error and the other data's
    // length. With a 10-byte key name, a 13-byte algorithm name, a 32-byte MAC and no other data:
    // 10 + 10 + 13 + 8 + 2 + 32 + 6 = 81.
    return key_name + DNS_RR_FIXED_LENGTH + algorithm + TIMERS_LENGTH + 2 + mac + 6 + other_data;
}

// Appends the TSIG record of `fields` to the message of `length` bytes at
// `msg` (room for `size`) and counts it in ARCOUNT; gives the message's new
// length, or -1 when the record does not fit.
int append_tsig_record(uint8_t* msg, size_t size, size_t length, const tsig_record_fields& fields)
{
    // Checked before anything is written, so -1 leaves the message as it was. The first comparison
    // keeps the subtraction from wrapping.
    if (size < length || size - length < tsig_record_length(fields.key_name.size(), fields.algorithm.size(),
                                                            fields.mac.size(), fields.other_data.size()))
        return -1;
    uint8_t* out = msg + length;
    memcpy(out, fields.key_name.data(), fields.key_name.size());
    out += fields.key_name.size();
    // RDLENGTH stands behind type (2), class (2) and TTL (4). It is written as zero and filled in
    // once the RDATA is complete.
    uint8_t* rdlength_at = out + 8;
    const uint8_t fixed[10] = {uint8_t(T_TSIG >> 8), uint8_t(T_TSIG & 0xff), 0, uint8_t(C_ANY), 0, 0, 0, 0, 0, 0};
    memcpy(out, fixed, sizeof fixed);
    out += sizeof fixed;
    uint8_t* rdata = out;
    memcpy(out, fields.algorithm.data(), fields.algorithm.size());
    out += fields.algorithm.size();
    put_timers(out, fields.time_signed, TSIG_FUDGE);
    out += TIMERS_LENGTH;
    out[0] = uint8_t(fields.mac.size() >> 8);
    out[1] = uint8_t(fields.mac.size());
    out += 2;
    memcpy(out, fields.mac.data(), fields.mac.size());
    out += fields.mac.size();
    // The original ID, the error, the other data's length.
    const uint8_t tail[6] = {msg[0], msg[1], uint8_t(fields.error >> 8), uint8_t(fields.error),
                             uint8_t(fields.other_data.size() >> 8), uint8_t(fields.other_data.size())};
    // The ID copied is the one in the header now, so a receiver can restore it if the header's ID
    // is changed on the way.
    memcpy(out, tail, sizeof tail);
    out += sizeof tail;
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!fields.other_data.empty()) {
        memcpy(out, fields.other_data.data(), fields.other_data.size());
        out += fields.other_data.size();
    }
    // Counts from the algorithm name on: with the sizes used above, 81 - 10 - 10 = 61.
    const size_t rdlength = size_t(out - rdata);
    rdlength_at[0] = uint8_t(rdlength >> 8);
    rdlength_at[1] = uint8_t(rdlength);
    // The MAC in `fields` must have been computed before this, over the message with the lower
    // count; tsig_check_message takes the one off again before it verifies.
    const unsigned arcount = getshort(msg + 10) + 1u;
    msg[10] = uint8_t(arcount >> 8);
    msg[11] = uint8_t(arcount);
    return int(out - msg);
}


}  // namespace tsig_codec
