/*
 * Checks two families of texts for record types and classes. type_name and class_name fall back to
 * the plain decimal number, while the record texts, written through a caller's buffer, fall back
 * to TYPE or CLASS and the number. The type texts are compared over all 65536 values, against the
 * linked library or against the daemon's mnemonics, and the class texts by samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "text/knot.hpp"
#include "text/type_class_text.hpp"
#include "wire/dns.hpp"

TEST(TypeClassText, MnemonicsAndDecimals)
{
    struct row {
        int number;
        const char* type_text;
        const char* class_text;
    };
    const row rows[] = {
        {1, "A", "IN"}, {16, "TXT", "16"}, {255, "ANY", "ANY"}, {28, "28", "28"},
        {3, "3", "3"},  {4, "4", "4"},     {100, "UINFO", "100"}, {252, "AXFR", "252"},
        {65535, "65535", "65535"},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(type_name(r.number).text, r.type_text) << r.number;
        EXPECT_STREQ(class_name(r.number).text, r.class_text) << r.number;
    }
}

// Each text is held in its own value: two numbers in one printf stay apart.
TEST(TypeClassText, TextsInOnePrintfKeepTheirOwn)
{
    char line[64];
    // The returned values are temporaries that live until the end of this statement, so their
    // texts are still there while snprintf reads them.
    std::snprintf(line, sizeof line, "%s %s %s %s", type_name(28).text, class_name(3).text,
                  type_name(1).text, class_name(65535).text);
    EXPECT_STREQ(line, "28 3 A 65535");
}

// The modern profile's texts were the library's own until the table took
// their place: for every type, the table gives what the library linked
// gives, and the generic form where the library has no presentation form.
TEST(TypeClassText, TableMatchesTheLibraryForEveryType)
{
    const uint16_t historic[] = {3, 4, 7, 8, 9, 10, 11, 14, 100, 101, 102};
    // The counter is wider than the type: a uint16_t would wrap from 65535 to 0 and the loop would
    // not end.
    for (uint32_t t = 0; t <= 0xffff; ++t) {
        const auto type = uint16_t(t);
        char library[64];
        ASSERT_GE(knot_rrtype_to_string(type, library, sizeof library), 0) << t;
        // The types in `historic` count as generic whatever the library says of them. For type 3,
        // library_type_text must still equal the library's text, while record_type_text must give
        // "TYPE3".
        const bool generic = std::find(std::begin(historic), std::end(historic), type) !=
                                 std::end(historic) ||
                             knot_rrtype_is_metatype(type) ||
                             knot_get_rdata_descriptor(type)->type_name == nullptr;
        const std::string numbered = "TYPE" + std::to_string(t);
        char out[RECORD_TYPE_TEXT_SIZE];
        ASSERT_EQ(record_type_is_generic(type), generic) << t;
        ASSERT_EQ(std::string(library_type_text(type, out)), library) << t;
        ASSERT_EQ(std::string(record_type_text(type, out)), generic ? numbered : library) << t;
    }
}

TEST(TypeClassText, DaemonMnemonicsAreTypeName)
{
    for (int type = 0; type <= 0xffff; ++type) {
        const std::string_view mnemonic = daemon_type_mnemonic(uint16_t(type));
        const std::string named = type_name(type).text;
        // An empty mnemonic means there is none, and type_name must then give the decimal: T_AAAA
        // has "", so its name is "28".
        ASSERT_EQ(mnemonic.empty() ? std::to_string(type) : std::string(mnemonic), named) << type;
    }
    EXPECT_EQ(daemon_type_mnemonic(T_UID), "UID");
    EXPECT_EQ(daemon_type_mnemonic(T_AAAA), "");
}

TEST(TypeClassText, ModernClassTexts)
{
    char out[RECORD_TYPE_TEXT_SIZE];
    EXPECT_STREQ(record_class_text(1, out), "IN");
    EXPECT_STREQ(record_class_text(3, out), "CH");
    EXPECT_STREQ(record_class_text(4, out), "HS");
    // Differs from class_name on purpose of the form: 255 is "ANY" there and "CLASS255" here, and
    // 3 is "3" there and "CH" here.
    EXPECT_STREQ(record_class_text(255, out), "CLASS255");
    EXPECT_STREQ(record_class_text(65535, out), "CLASS65535");
}
