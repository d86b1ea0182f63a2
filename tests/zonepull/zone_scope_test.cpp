// Zone membership of names as dn_expand writes them: escaped dots and
// backslashes, letter case, the zone's final dot, the root.
#include <gtest/gtest.h>

#include "zone_scope.hpp"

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
        EXPECT_EQ(is_zone_name(c.name, c.zone), c.is_zone);
        EXPECT_EQ(name_in_zone(c.name, c.zone), c.in_zone);
    }
}

}  // namespace
