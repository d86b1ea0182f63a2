// Fuzz target: zonepulld's handling of one received DNS message (parse,
// checks of zone, source and key, answer).
//
// The input: one byte of switches (bit 0: the zone has a key; bit 1: the
// key could be read; bit 2: a copy is held; bit 3: the source is allowed;
// bit 4: the source is IPv6), four bytes of the held serial, then the
// message, copied to a heap buffer of exactly its size. The one zone is
// example.com, its key hmac-sha256 notify.key with the secret 1..32; the
// clock stands at 1766500000.
// Checked besides the sanitizers: an answer has the request's ID, QR and AA
// set and at most one question; only an allowed source gets a check or a
// NOERROR; a keyed zone's check comes only from a verified signature; a
// message that names no known zone starts nothing.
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
        fuzz_check(r.answer.size() <= 12 + 4 + 255 + TSIG_RECORD_MAX + 16, "the answer is no longer than its parts");
        fuzz_check((r.answer[3] & 0x0f) != 0 || source_allowed, "only an allowed source is answered NOERROR");
    }
    fuzz_check(!starts || source_allowed, "only an allowed source starts a check");
    fuzz_check(!starts || r.zone == "example.com", "only a known zone is checked");
    fuzz_check(!starts || !keyed || r.tsig == tsig_request_verdict::verified, "a keyed zone needs a verified NOTIFY");
    fuzz_check(r.decision != notify_decision::unknown_zone || looked_up, "an unknown zone was looked up");
    fuzz_check(r.decision != notify_decision::dropped || r.answer.empty(), "a dropped message is not answered");
    return 0;
}
