// Zone membership of names in the escaped dotted text of dn_expand.
#include "zone_scope.hpp"

#include <cstring>
#include <strings.h>

namespace {

// Length of the zone's name without the dot that ends it, if one does (a
// dot behind an odd number of backslashes is part of the last label).
size_t zone_length(const char* zone)
{
    size_t length = std::strlen(zone);
    if (length == 0 || zone[length - 1] != '.')
        return length;
    size_t backslashes = 0;
    while (backslashes + 1 < length && zone[length - 2 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 0 ? length - 1 : length;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_text(const char* name, const char* zone, size_t length)
{
    return strncasecmp(name, zone, length) == 0 && name[length] == '\0';
}

}  // namespace

bool is_zone_name(const char* name, const char* zone)
{
    return same_text(name, zone, zone_length(zone));
}

bool name_in_zone(const char* name, const char* zone)
{
    const size_t length = zone_length(zone);
    if (length == 0 || same_text(name, zone, length))
        return true;
    // Each dot that ends a label: the rest of the name is a parent of it. A
    // backslash escapes the next character, or three digits.
    for (size_t i = 0; name[i] != '\0';) {
        if (name[i] == '\\' && name[i + 1] != '\0') {
            i += 2;
            if (is_digit(name[i - 1]))
                for (int n = 0; n < 2 && is_digit(name[i]); ++n)
                    ++i;
        } else if (name[i++] == '.' && same_text(name + i, zone, length)) {
            return true;
        }
    }
    return false;
}
