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
    // Only a dot `length` characters before the name's end can begin the
    // zone's name; it must end a label, that is not be escaped: a
    // backslash escapes the next character, so a dot behind an odd run of
    // backslashes is part of its label (\DDD escapes hold no dots).
    const size_t name_length = std::strlen(name);
    if (name_length <= length)
        return false;
    const size_t dot = name_length - length - 1;
    if (name[dot] != '.' || !same_text(name + dot + 1, zone, length))
        return false;
    size_t backslashes = 0;
    while (backslashes < dot && name[dot - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 0;
}
