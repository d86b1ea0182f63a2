// Outside text in a log line: every byte that could end the line or drive
// the terminal escaped, the length bounded.
#include "platform/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, EscapesWhatIsNotPrintableAndBoundsTheLength)
{
    // A limit of npos stands for no bound in the rows that are about escapes alone.
    constexpr size_t all = std::string_view::npos;
    const struct {
        const char* name;
        // A std::string and not a C string, because one row holds a zero byte and has to give its
        // length of 2.
        std::string text;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"plain words", "error zone z.example not configured", all, "error zone z.example not configured"},
        {"terminal escape", "\x1b[31mred", all, "\\x1b[31mred"},
        {"carriage return and line feed", "ok\rforged\nline", all, "ok\\x0dforged\\x0aline"},
        {"tab kept", "a\tb", all, "a\tb"},
        {"zero and high bytes", std::string("\0\xff", 2), all, "\\x00\\xff"},
        {"delete", "\x7f", all, "\\x7f"},
        {"escaped twice is escaped once", "\\x1b", all, "\\x1b"},
        {"longer than the bound", std::string(300, 'x'), 256, std::string(256, 'x') + "..."},
        {"as long as the bound", std::string(256, 'x'), 256, std::string(256, 'x')},
        {"bound counts the text, not its escapes", "\x1b\x1b\x1b", 2, "\\x1b\\x1b..."},
    };
    // The limit counts bytes read, so what is shown may be longer: 256 bytes kept of 300 give 259
    // with the dots. A backslash passes as it is, which is why text escaped before stays the same
    // on a second pass.
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.text, c.limit), c.shown) << c.name;
}

}  // namespace
