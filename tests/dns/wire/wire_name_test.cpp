// Names expanded without the resolver's library: for every name it takes,
// the text and the length must be dn_expand's, and what it leaves to the
// library (escapes, malformed names) dn_expand decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <resolv.h>
#include <string>
#include <vector>

#include "wire/cursor.hpp"

namespace {

struct expansion {
    int taken;
    std::string text;
    size_t text_length = 0;   // as the fast path gives them
    size_t label_length = 0;
};

expansion by_library(const std::vector<uint8_t>& msg, size_t at)
{
    char text[1025] = "";
    const int n = ::dn_expand(msg.data(), msg.data() + msg.size(), msg.data() + at, text,
                              sizeof text);
    return {n, n < 0 ? "" : text};
}

expansion by_fast_path(const std::vector<uint8_t>& msg, size_t at)
{
    char text[1025] = "";
    size_t text_length = 0;
    size_t label_length = 0;
    const int n = wire_expand_plain_name(msg.data(), msg.data() + msg.size(), msg.data() + at,
                                         text, sizeof text, &text_length, &label_length);
    return {n, n < 0 ? "" : text, text_length, label_length};
}

// A name the fast path takes holds no escape: its first label ends at the
// first dot.
void expect_lengths_of_text(const expansion& fast)
{
    EXPECT_EQ(fast.text_length, fast.text.size());
    EXPECT_EQ(fast.label_length, std::min(fast.text.find('.'), fast.text.size()));
}

// A name at `at` in `msg`, and whether the fast path takes it; one it takes
// must read as dn_expand reads it.
struct name_case {
    const char* label;
    std::vector<uint8_t> msg;
    size_t at;
    bool taken;
};

void expect_case(const name_case& c)
{
    SCOPED_TRACE(c.label);
    const expansion fast = by_fast_path(c.msg, c.at);
    EXPECT_EQ(fast.taken != WIRE_NAME_ASK_LIBRARY, c.taken);
    if (c.taken) {
        const expansion library = by_library(c.msg, c.at);
        EXPECT_EQ(fast.taken, library.taken);
        EXPECT_EQ(fast.text, library.text);
        expect_lengths_of_text(fast);
    }
}

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(uint8_t(b));
    return out;
}

TEST(wire_name, cases_taken_and_left_to_the_library)
{
    const name_case cases[] = {
        {"root", bytes({0}), 0, true},
        {"two labels", bytes({3, 'w', 'W', 'w', 2, 'e', 'x', 0}), 0, true},
        {"pointer behind a label", bytes({2, 'e', 'x', 0, 1, 'a', 0xc0, 0}), 4, true},
        {"forward pointer", bytes({0xc0, 2, 1, '*', 0}), 0, true},
        {"a dot inside a label", bytes({3, 'a', '.', 'b', 0}), 0, false},
        {"a byte above 126", bytes({1, 0xc8, 0}), 0, false},
        {"a space", bytes({1, ' ', 0}), 0, false},
        {"label past the end", bytes({3, 'a', 'b'}), 0, false},
        {"no final zero", bytes({1, 'a'}), 0, false},
        {"pointer past the end", bytes({0xc0, 9}), 0, false},
        {"pointer loop", bytes({0xc0, 0}), 0, false},
        {"label type 0x40", bytes({0x41, 'a', 0}), 0, false},
        {"start at the end", bytes({0}), 1, false},
    };
    for (const auto& c : cases)
        expect_case(c);
}

// A name that a pointer leads to is remembered, and a later pointer to the
// same bytes, in another message and at another place, takes its text; any
// other bytes, or too few, are read afresh. Each step must read as
// dn_expand reads it.
TEST(wire_name, remembered_name_taken_only_for_the_same_bytes)
{
    const std::vector<int> zone = {7, 'z', '1', '0', '0', '0', '0', '0', 5, 'b', 'e', 'n', 'c', 'h', 0};
    const auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto message = [&join](const std::vector<int>& a, const std::vector<int>& b) {
        std::vector<uint8_t> out;
        for (int v : join(a, b))
            out.push_back(uint8_t(v));
        return out;
    };
    std::vector<int> upper = zone;
    upper[1] = 'Z';
    std::vector<int> long_labels;
    for (int l = 0; l < 3; ++l) {
        long_labels.push_back(62);
        long_labels.insert(long_labels.end(), 62, 'x');
    }
    long_labels.push_back(0xc0);
    long_labels.push_back(0);
    const name_case steps[] = {
        {"a label and a pointer to the zone's name", message(zone, {1, 'a', 0xc0, 0}), 15, true},
        {"the same bytes elsewhere", message({0, 0, 0}, join(zone, {4, 'h', 'o', 's', 't', 0xc0, 3})), 18, true},
        {"a pointer alone", message(zone, {0xc0, 0}), 15, true},
        {"other letter case", message(upper, {1, 'b', 0xc0, 0}), 15, true},
        {"the first case again", message(zone, {0xc0, 0}), 15, true},
        {"a pointer to a pointer", message(zone, {0xc0, 0, 1, 'c', 0xc0, 15}), 17, true},
        {"the name cut short", message({1, 'a', 0xc0, 4}, {7, 'z', '1', '0', '0', '0', '0', '0', 5, 'b'}), 0, false},
        {"too long with the remembered name", message(zone, long_labels), 15, false},
        {"a pointer to the root", message({0}, {1, 'a', 0xc0, 0}), 1, true},
        {"the root remembered", message({0, 0}, {0xc0, 1}), 2, true},
    };
    for (const auto& step : steps) {
        expect_case(step);
        if (std::string(step.label) == "a label and a pointer to the zone's name") {
            SCOPED_TRACE(step.label);
            EXPECT_EQ(std::string(wire_suffix_memo.text, wire_suffix_memo.text_length), "z100000.bench");
        }
    }
}

// Random messages of labels, pointers and a few odd bytes; every name the
// fast path takes must read as dn_expand reads it, and many must be taken.
// The cursor steps over every name as dn_skipname does.
TEST(wire_name, random_names_read_as_the_library_reads_them)
{
    std::mt19937 random(20261223);
    const char plain[] = "abcXYZ019-_*/+=";
    int taken = 0;
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> msg;
        const int names = 1 + int(random() % 4);
        for (int n = 0; n < names; ++n) {
            const int labels = int(random() % 5);
            for (int l = 0; l < labels; ++l) {
                const int length = 1 + int(random() % (random() % 8 == 0 ? 70 : 8));
                msg.push_back(uint8_t(length));
                for (int i = 0; i < length; ++i)
                    msg.push_back(random() % 40 == 0 ? uint8_t(random())
                                                     : uint8_t(plain[random() % (sizeof plain - 1)]));
            }
            if (!msg.empty() && random() % 2 == 0) {
                const unsigned target = unsigned(random() % (msg.size() + 2));
                msg.push_back(uint8_t(0xc0 | (target >> 8)));
                msg.push_back(uint8_t(target));
            } else {
                msg.push_back(0);
            }
        }
        if (random() % 10 == 0)
            msg.resize(random() % (msg.size() + 1));
        if (msg.empty())
            continue;
        const size_t at = random() % msg.size();
        const expansion fast = by_fast_path(msg, at);
        const expansion library = by_library(msg, at);
        wire_cursor cursor = wire_at(msg.data(), msg.data() + msg.size(), msg.data() + at);
        const int skipped = ::dn_skipname(msg.data() + at, msg.data() + msg.size());
        ASSERT_EQ(wire_skip_name(cursor), skipped < 0 ? -1 : skipped) << "round " << round;
        ASSERT_EQ(cursor.failed, skipped < 0) << "round " << round;
        ++compared;
        if (fast.taken == WIRE_NAME_ASK_LIBRARY)
            continue;
        ++taken;
        ASSERT_EQ(fast.taken, library.taken) << "round " << round;
        ASSERT_EQ(fast.text, library.text) << "round " << round;
        expect_lengths_of_text(fast);
    }
    EXPECT_GT(taken, compared / 10);
}

}  // namespace
