// Text from outside (a server's answer, a file's content) made fit for one
// log line: nothing in it can end the line, move the cursor or colour the
// terminal, and its length is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with every byte outside printable ASCII, and the backslash, as
// \DDD (its value in three decimal digits, as zone files write it); at most
// `limit` bytes of it are shown, then "...".
inline std::string printable_text(std::string_view text, size_t limit)
{
    std::string shown;
    const std::string_view head = text.substr(0, limit);
    shown.reserve(head.size());
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown.push_back(c);
            continue;
        }
        shown.push_back('\\');
        shown.push_back(char('0' + byte / 100));
        shown.push_back(char('0' + byte / 10 % 10));
        shown.push_back(char('0' + byte % 10));
    }
    if (text.size() > limit)
        shown += "...";
    return shown;
}
