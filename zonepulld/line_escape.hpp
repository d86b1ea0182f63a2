// The lines of the daemon's own files (the state files, the clocks, a
// catalog's saved members) and the escape of a value kept on one of them:
// a backslash, a line end and a tab are written as \\, \n and \t, so that
// a value may hold any byte and the fields of a line may be split at tabs.
#pragma once

#include <string>
#include <string_view>

inline std::string line_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out.push_back(c);
    }
    return out;
}

// The next line of `text` from `start` (a last one without its line end
// too) into `line`, `start` moved past it; false at the end.
inline bool next_line(std::string_view text, size_t& start, std::string_view& line)
{
    if (start >= text.size())
        return false;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
        end = text.size();
    line = text.substr(start, end - start);
    start = end + 1;
    return true;
}

// A backslash at the very end stands for itself.
inline std::string line_unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}
