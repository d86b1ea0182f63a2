// Zone membership of names in the escaped dotted text of dn_expand.
#include "wire/zone_scope.hpp"

#include <cstring>

size_t first_label_length(const char* text)
{
    size_t i = 0;
    while (text[i] != '\0' && text[i] != '.') {
        if (text[i] == '\\' && text[i + 1] != '\0') {
            const bool digits = text[i + 1] >= '0' && text[i + 1] <= '9';
            i += digits ? 1 : 2;
            if (digits)
                for (int n = 0; n < 3 && text[i] >= '0' && text[i] <= '9'; ++n)
                    ++i;
        } else {
            ++i;
        }
    }
    return i;
}

zone_text zone_text_of(const char* zone)
{
    // A dot behind an odd number of backslashes is part of the last label.
    size_t length = std::strlen(zone);
    if (length > 0 && zone[length - 1] == '.') {
        size_t backslashes = 0;
        while (backslashes + 1 < length && zone[length - 2 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            --length;
    }
    return zone_text{zone, length};
}

bool names_the_zone(const char* name, size_t name_length, const zone_text& zone)
{
    return name_length == zone.length && same_text_nocase(name, zone.text, zone.length);
}

bool name_in_zone(const char* name, size_t name_length, const zone_text& zone)
{
    const size_t length = zone.length;
    if (length == 0 || names_the_zone(name, name_length, zone))
        return true;
    // Only a dot `length` characters before the name's end can begin the
    // zone's name; it must end a label, that is not be escaped: a
    // backslash escapes the next character, so a dot behind an odd run of
    // backslashes is part of its label (\DDD escapes hold no dots).
    if (name_length <= length)
        return false;
    const size_t dot = name_length - length - 1;
    if (name[dot] != '.' || !same_text_nocase(name + dot + 1, zone.text, length))
        return false;
    size_t backslashes = 0;
    while (backslashes < dot && name[dot - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 0;
}

bool names_the_zone(const char* name, const char* zone)
{
    return names_the_zone(name, std::strlen(name), zone_text_of(zone));
}

bool name_in_zone(const char* name, const char* zone)
{
    return name_in_zone(name, std::strlen(name), zone_text_of(zone));
}
