// Fuzz target: checking a chain of TSIG-signed answers.
//
// The input: one byte choosing the algorithm; a length byte and that many
// bytes of secret (at most 64); a length byte and that many bytes of prior
// MAC (at most 64, the query's MAC that begins the chain); then framed
// messages (two-byte length, message), each copied to a heap buffer of
// exactly its size and checked in turn, as getzone checks the messages of
// one transfer, until a verdict fails the chain. The key is named xfr.key;
// the clock stands at 1766500000.
// Checked besides the sanitizers: a verified message loses exactly its TSIG
// record (it keeps its header and ends no later than before); each held
// message is held once, and the held messages come back in order, the
// verified one last.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "tsig/tsig.hpp"

namespace {

constexpr int64_t NOW = 1766500000;

struct input_reader {
    const uint8_t* pos;
    const uint8_t* end;

    size_t left() const { return size_t(end - pos); }
    uint8_t byte() { return pos < end ? *pos++ : 0; }
};

void make_key(input_reader& in, tsig_key& key)
{
    static constexpr uint8_t NAME[] = {3, 'x', 'f', 'r', 3, 'k', 'e', 'y', 0};
    key = tsig_key{};
    key.algorithm = tsig_algorithm(in.byte() % 6);
    std::memcpy(key.name, "xfr.key", 8);
    std::memcpy(key.name_wire, NAME, sizeof NAME);
    key.name_wire_length = sizeof NAME;
    size_t secret = in.byte() % 65;
    secret = secret < in.left() ? secret : in.left();
    std::memcpy(key.secret, in.pos, secret);
    key.secret_length = secret;
    in.pos += secret;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input_reader in{data, data + size};
    tsig_key key;
    make_key(in, key);
    size_t prior = in.byte() % 65;
    prior = prior < in.left() ? prior : in.left();
    tsig_session session;
    fuzz_check(tsig_start_chain(session, key, in.pos, prior), "a chain can start");
    in.pos += prior;

    std::vector<std::vector<uint8_t>> held;  // what should come back, in order
    while (in.left() >= 2) {
        const size_t length = size_t(in.byte()) << 8 | in.byte();
        if (length > in.left())
            break;
        heap_copy msg = copy_to_heap(in.pos, length);
        in.pos += length;
        size_t checked = length;
        const tsig_verdict verdict = tsig_check_message(session, msg.bytes.get(), checked, NOW);
        if (verdict == tsig_verdict::held) {
            fuzz_check(checked == length, "a held message keeps its length");
            held.emplace_back(msg.bytes.get(), msg.bytes.get() + length);
            fuzz_check(session.held_count == int(held.size()), "each held message is held once");
            continue;
        }
        if (verdict != tsig_verdict::signed_ok)
            break;
        fuzz_check(checked >= 12 && checked < length, "a verified message loses its TSIG record");
        if (!held.empty()) {
            held.emplace_back(msg.bytes.get(), msg.bytes.get() + checked);
            size_t offset = 0;
            const uint8_t* back = nullptr;
            size_t back_length = 0;
            for (const std::vector<uint8_t>& expected : held) {
                fuzz_check(tsig_next_held(session, offset, back, back_length),
                           "every held message comes back");
                fuzz_check(back_length == expected.size() &&
                               (back_length == 0 ||
                                std::memcmp(back, expected.data(), back_length) == 0),
                           "held messages come back as they were, in order");
            }
            fuzz_check(!tsig_next_held(session, offset, back, back_length),
                       "no more come back than were held");
        }
        tsig_clear_held(session);
        held.clear();
    }
    return 0;
}
