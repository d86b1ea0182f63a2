// Whether a name, as dn_expand writes it, is a zone's own name or lies
// below it. Names are compared without regard to the case of ASCII letters;
// the zone's name may end in a dot, and "" or "." is the root.
#pragma once

// The zone's own name.
bool is_zone_name(const char* name, const char* zone);

// The zone's own name or a name below it.
bool name_in_zone(const char* name, const char* zone);
