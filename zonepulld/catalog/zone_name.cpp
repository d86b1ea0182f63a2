/*
 * One pass over the bytes with a running label length, which each dot checks and resets, so no
 * label is copied out.
 */
#include "zone_name.hpp"

#include <cctype>

bool is_zone_name(std::string_view name)
{
    if (name == ".")
        return true;
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*'))
            return false;
        if (++label > 63)
            return false;
    }
    // Zero here means the name ended in a dot.
    return label != 0;
}
