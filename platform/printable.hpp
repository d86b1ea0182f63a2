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

#include <string>
#include <string_view>

inline bool printable_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

inline std::string printable(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (printable_byte(c)) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
    return out;
}
