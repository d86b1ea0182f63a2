// Names as dn_expand writes them (escaped dotted text): where the first
// label ends, and whether a name is a zone's own name or lies below it.
// Names are compared without regard to the case of ASCII letters; the
// zone's name may end in a dot, and "" or "." is the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/nocase.hpp"

// Length of the first label of a name as dn_expand writes it: up to the
// first dot that ends a label. A dot inside a label comes escaped ("\."),
// and a backslash escapes one character or three digits.
size_t first_label_length(const char* text);

// A zone's name as compared with names: its text and its length without
// the dot that ends it, if one does. Worked out once per zone.
struct zone_text {
    const char* text;
    size_t length;
};
zone_text zone_text_of(const char* zone);

// The zone's own name; `name_length` is the name's strlen.
bool names_the_zone(const char* name, size_t name_length, const zone_text& zone);

// The zone's own name or a name below it.
bool name_in_zone(const char* name, size_t name_length, const zone_text& zone);

// The same, for texts of unknown length.
bool names_the_zone(const char* name, const char* zone);
bool name_in_zone(const char* name, const char* zone);
