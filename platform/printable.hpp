// Text from outside (a file another may have written, a peer's answer, a
// child's output) made safe to show on a terminal or put in a log line.
//
// Every byte that is not printable ASCII (a control such as ESC or CR, DEL,
// or a byte of 0x80 and above) is written as \xHH; a tab stays. What comes
// out is printable, so escaping it again changes nothing: text escaped
// where it is taken in may pass through the sinks that escape once more.
// Backslashes are left as they are, so the escapes stand for what was there
// only where the text held no backslash of its own; the aim is that no byte
// of another's choice reaches a terminal, not a form to read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline bool printable_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

// At most `limit` bytes of `text` are shown, then "...": the bound counts
// the text, not its escapes.
inline std::string printable(std::string_view text, size_t limit = std::string_view::npos)
{
    static constexpr char hex[] = "0123456789abcdef";
    const std::string_view head = text.substr(0, limit);
    std::string out;
    out.reserve(head.size());
    for (const char ch : head) {
        const auto c = static_cast<unsigned char>(ch);
        if (printable_byte(c)) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
    if (text.size() > head.size())
        out += "...";
    return out;
}
