// Outside text in a log line: every byte that could end the line or drive
// the terminal escaped, the length bounded.
#include "log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, EscapesWhatIsNotPrintableAndBoundsTheLength)
{
    const struct {
        const char* name;
        std::string text;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"plain words", "error zone z.example not configured", 64, "error zone z.example not configured"},
        {"terminal escape", "\x1b[31mred", 64, "\\027[31mred"},
        {"carriage return and line feed", "ok\rforged\nline", 64, "ok\\013forged\\010line"},
        {"backslash itself", "a\\b", 64, "a\\092b"},
        {"zero and high bytes", std::string("\0\xff", 2), 64, "\\000\\255"},
        {"delete", "\x7f", 64, "\\127"},
        {"longer than the bound", std::string(300, 'x'), 256, std::string(256, 'x') + "..."},
        {"as long as the bound", std::string(256, 'x'), 256, std::string(256, 'x')},
        {"bound counts the text, not its escapes", "\x1b\x1b\x1b", 2, "\\027\\027..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable_text(c.text, c.limit), c.shown) << c.name;
}

}  // namespace
