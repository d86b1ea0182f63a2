#include <gtest/gtest.h>

#include <string>

#include "text/type_class_text.hpp"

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
        EXPECT_EQ(std::string(type_name(r.number)), r.type_text) << r.number;
        EXPECT_EQ(std::string(class_name(r.number)), r.class_text) << r.number;
    }
}

TEST(TypeClassText, DecimalTextsShareOneBuffer)
{
    const char* type_text = type_name(28);
    EXPECT_EQ(type_text, name_text_buffer);
    class_name(3);
    EXPECT_STREQ(type_text, "3");
}
