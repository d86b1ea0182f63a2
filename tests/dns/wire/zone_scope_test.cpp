// Zone membership of names as dn_expand writes them: escaped dots and
// backslashes, letter case, the zone's final dot, the root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/zone_scope.hpp"

namespace {

struct scope_case {
    const char* name;
    const char* zone;
    bool is_zone;
    bool in_zone;
};

TEST(zone_scope, names_at_and_below_the_zone)
{
    const scope_case cases[] = {
        {"sales.example", "sales.example", true, true},
        {"SALES.Example", "sales.example.", true, true},
        {"ns.sales.example", "sales.example", false, true},
        {"a.b.c.Sales.example", "sales.example", false, true},
        {"xsales.example", "sales.example", false, false},
        {"example", "sales.example", false, false},
        {"www.other.org", "sales.example", false, false},
        {"sales.example.org", "sales.example", false, false},
        // An escaped dot is part of a label: a\.sales is one label.
        {"a\\.sales.example", "sales.example", false, false},
        // An escaped backslash ends before the dot, which ends a label.
        {"a\\\\.sales.example", "sales.example", false, true},
        {"\\200\\001.sales.example", "sales.example", false, true},
        {"\\046sales.example", "sales.example", false, false},
        {"sales.example", "", false, true},
        {"", "", true, true},
        {"", ".", true, true},
        {"com", ".", false, true},
        {"", "sales.example", false, false},
        // A zone whose last label ends in an escaped dot keeps it.
        {"x.a\\.", "a\\.", false, true},
        {"x.a", "a\\.", false, false},
    };
    for (const scope_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
        EXPECT_EQ(names_the_zone(c.name, c.zone), c.is_zone);
        EXPECT_EQ(name_in_zone(c.name, c.zone), c.in_zone);
    }
}

// Texts compared a group of eight at a time: a difference of case is no
// difference, any other is, wherever it lies (a short text, the first group,
// the last group that overlaps the one before it, the byte at the end).
TEST(zone_scope, texts_equal_but_for_case)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"a", "A", true},
        {"abc", "abd", false},
        {"exactly8", "EXACTLY8", true},
        {"exactly8", "exactlY9", false},
        {"host123.z100000.bench", "HOST123.Z100000.BENCH", true},
        {"host123.z100000.bench", "host124.z100000.bench", false},
        {"host123.z100000.bench", "host123.z100000.bencH", true},
        {"host123.z100000.bench", "host123.z100000.bencx", false},
        {"host123.z100000.bench", "host123.z100001.bench", false},
        {"sixteen.letters!", "SIXTEEN.LETTERS!", true},
        {"sixteen.letters!", "sixteen.letters?", false},
        // Only ASCII letters fold: '@' and '[' sit next to 'A' and 'Z'.
        {"a@[", "A`{", false},
        {"\\200\\001", "\\200\\001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        ASSERT_EQ(std::strlen(c.a), std::strlen(c.b));
        EXPECT_EQ(same_text_nocase(c.a, c.b, std::strlen(c.a)), c.same);
    }
}

TEST(zone_scope, first_label_ends_at_the_first_dot_not_escaped)
{
    const struct {
        const char* text;
        size_t length;
    } cases[] = {
        {"", 0},
        {"www.example", 3},
        {"com", 3},
        {"a\\\\.b", 3},
        {"a\\.b.c", 4},
        {"\\046x.y", 5},
        {"\\1.x", 2},
        {"ab\\", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_label_length(c.text), c.length);
    }
}

}  // namespace
