// Fuzz target: zonepulld's handling of one received DNS message (parse,
// checks of zone, source and key, answer).
//
// The input: one byte of switches (bit 0: the zone has a key; bit 1: the
// key could be read; bit 2: a copy is held; bit 3: the source is allowed;
// bit 4: the source is IPv6; bit 5: also sign a BADKEY answer naming a key
// and an algorithm of up to 255 bytes each, cut from the message), four
// bytes of the held serial, then the message, copied to a heap buffer of
// exactly its size. The one zone is example.com, its key hmac-sha256
// notify.key with the secret 1..32; the clock stands at 1766500000.
// Checked besides the sanitizers: an answer has the request's ID, QR and AA
// set and at most one question, written out (no pointer); it is no larger
// than the request (a BADTIME answer: by its six bytes of our clock); its
// TSIG record reads back, and a BADKEY answer names the request's key and
// algorithm; only an allowed source gets a check or a NOERROR; a keyed
// zone's check comes only from a verified signature; a message that names
// no known zone starts nothing. A BADKEY answer signed directly fills the
// room tsig_response_length gives, to the byte.
#include <cstdint>
#include <cstring>

#include "dns_notify.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr int64_t NOW = 1766500000;

tsig_key make_key()
{
    static constexpr uint8_t NAME[] = {6, 'n', 'o', 't', 'i', 'f', 'y', 3, 'k', 'e', 'y', 0};
    tsig_key key{};
    key.algorithm = tsig_algorithm::hmac_sha256;
    std::memcpy(key.name, "notify.key", 11);
    std::memcpy(key.name_wire, NAME, sizeof NAME);
    key.name_wire_length = sizeof NAME;
    for (size_t i = 0; i < 32; ++i)
        key.secret[i] = uint8_t(i + 1);
    key.secret_length = 32;
    return key;
}

proc_address address_of(bool v6, bool allowed)
{
    proc_address a{};
    a.family = v6 ? 6 : 4;
    if (v6) {
        const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, allowed ? uint8_t(1) : uint8_t(2)};
        std::memcpy(a.bytes, bytes, 16);
    } else {
        const uint8_t bytes[4] = {192, 0, 2, allowed ? uint8_t(1) : uint8_t(2)};
        std::memcpy(a.bytes, bytes, 4);
    }
    return a;
}

// A name of `length` wire bytes (2 to 255), its labels' bytes taken in turn
// from `fill` (any bytes: a label may hold dots or zeros).
size_t long_name(const uint8_t* fill, size_t fill_size, size_t length, uint8_t* out)
{
    size_t written = 0;
    size_t from = 0;
    for (size_t left = length - 1; left > 0;) {
        size_t label = left - 1 < 63 ? left - 1 : 63;
        if (left - (label + 1) == 1)
            --label;
        out[written++] = uint8_t(label);
        for (size_t i = 0; i < label; ++i)
            out[written++] = fill_size == 0 ? uint8_t('x') : fill[from++ % fill_size];
        left -= label + 1;
    }
    out[written++] = 0;
    return written;
}

// Signs a BADKEY answer to a request that named long names, in a buffer of
// exactly the room the answer is said to need.
void sign_long_badkey(const tsig_key& key, const uint8_t* data, size_t size)
{
    tsig_request request;
    request.verdict = tsig_request_verdict::bad_key;
    request.error = TSIG_ERROR_BADKEY;
    const size_t key_length = 2 + (size > 0 ? data[0] % 254 : 253);
    const size_t algorithm_length = 2 + (size > 1 ? data[1] % 254 : 253);
    request.key_name_wire_length = long_name(data, size, key_length, request.key_name_wire);
    request.algorithm_wire_length = long_name(data + size / 2, size - size / 2, algorithm_length, request.algorithm_wire);
    const size_t length = DNS_HEADER_LENGTH;
    const size_t room = length + tsig_response_length(key, request);
    fuzz_check(room == length + key_length + algorithm_length + DNS_RR_FIXED_LENGTH + 16,
               "a BADKEY answer's room is its names and fixed fields");
    // The header only, on the heap with no byte to spare behind the room.
    const std::unique_ptr<uint8_t[]> answer(new uint8_t[room]());
    std::memcpy(answer.get(), data, size < length ? size : length);
    fuzz_check(tsig_sign_response(key, request, answer.get(), room - 1, length, NOW) == -1,
               "a BADKEY answer without its room is refused");
    fuzz_check(tsig_sign_response(key, request, answer.get(), room, length, NOW) == int(room),
               "a BADKEY answer fills the room it needs");
}

// The uncompressed name's length at `offset` of `bytes`, read within them
// alone; 0 when it holds a pointer or runs past the end.
size_t plain_name_length(const std::vector<uint8_t>& bytes, size_t offset)
{
    for (size_t at = offset; at < bytes.size(); at += size_t(bytes[at]) + 1) {
        if ((bytes[at] & 0xc0) != 0)
            return 0;
        if (bytes[at] == 0)
            return at + 1 - offset;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    static const tsig_key key = make_key();
    static std::vector<address_prefix> allowed;
    if (allowed.empty()) {
        address_prefix v4{address_of(false, true), 32};
        address_prefix v6{address_of(true, true), 128};
        allowed = {v4, v6};
    }
    const uint8_t switches = data[0];
    const uint32_t held = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    const heap_copy message = copy_to_heap(data + 5, size - 5);
    const bool keyed = (switches & 1) != 0;
    const bool source_allowed = (switches & 8) != 0;
    bool looked_up = false;
    const notify_zone_lookup lookup = [&](const std::string& zone, notify_zone* out) {
        looked_up = true;
        if (zone != "example.com")
            return false;
        out->allowed = &allowed;
        out->keyed = keyed;
        out->key = keyed && (switches & 2) != 0 ? &key : nullptr;
        out->has_copy = (switches & 4) != 0;
        out->held_serial = held;
        return true;
    };
    const notify_result r = notify_handle(std::span<const uint8_t>(message.bytes.get(), message.size),
                                          address_of((switches & 16) != 0, source_allowed), lookup, NOW);
    const bool starts = r.decision == notify_decision::check;
    if (!r.answer.empty()) {
        fuzz_check(r.answer.size() >= 12, "an answer has a whole header");
        fuzz_check(r.answer[0] == message.bytes[0] && r.answer[1] == message.bytes[1], "the answer has the request's ID");
        fuzz_check((r.answer[2] & 0x84) == 0x84, "the answer has QR and AA set");
        fuzz_check(r.answer[4] == 0 && r.answer[5] <= 1, "the answer has at most one question");
        const size_t growth = r.tsig == tsig_request_verdict::bad_time ? TSIG_BADTIME_OTHER_LENGTH : 0;
        fuzz_check(r.answer.size() <= message.size + growth, "the answer is no larger than the request");
        fuzz_check(r.answer[5] == 0 || plain_name_length(r.answer, 12) > 0, "the answer's question is written out");
        if (r.answer[11] != 0) {
            tsig_request answer_tsig;
            tsig_verify_request(key, r.answer.data(), r.answer.size(), NOW, answer_tsig);
            fuzz_check(answer_tsig.verdict != tsig_request_verdict::malformed &&
                           answer_tsig.verdict != tsig_request_verdict::unsigned_request,
                       "the answer's TSIG record reads back");
            if (r.tsig == tsig_request_verdict::bad_key) {
                tsig_request request_tsig;
                tsig_verify_request(key, message.bytes.get(), message.size, NOW, request_tsig);
                const auto same = [](const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
                    return a_length == b_length && std::memcmp(a, b, a_length) == 0;
                };
                fuzz_check(same(answer_tsig.key_name_wire, answer_tsig.key_name_wire_length,
                                request_tsig.key_name_wire, request_tsig.key_name_wire_length) &&
                               same(answer_tsig.algorithm_wire, answer_tsig.algorithm_wire_length,
                                    request_tsig.algorithm_wire, request_tsig.algorithm_wire_length),
                           "a BADKEY answer names the request's key and algorithm");
            }
        }
        fuzz_check((r.answer[3] & 0x0f) != 0 || source_allowed, "only an allowed source is answered NOERROR");
    }
    fuzz_check(!starts || source_allowed, "only an allowed source starts a check");
    fuzz_check(!starts || r.zone == "example.com", "only a known zone is checked");
    fuzz_check(!starts || !keyed || r.tsig == tsig_request_verdict::verified, "a keyed zone needs a verified NOTIFY");
    fuzz_check(r.decision != notify_decision::unknown_zone || looked_up, "an unknown zone was looked up");
    fuzz_check(r.decision != notify_decision::dropped || r.answer.empty(), "a dropped message is not answered");
    if ((switches & 32) != 0)
        sign_long_badkey(key, message.bytes.get(), message.size);
    return 0;
}
