// The zones the catalogs bring: the zone set made of the confs' own zones
// and each catalog's members, a member's conf made from its catalog's, and
// the steps a change of the members takes (the add and remove commands, a
// reset, a move to another catalog).
#pragma once

#include "loop_state.hpp"

#include <string>

// The conf a member runs with: the catalog's servers, port, settings (its
// TSIG key among them) and NOTIFY sources, the member's own file, servers
// and reload from the member keys of its group.
zone_conf catalog_member_conf(const zone_conf& catalog, const catalog_member& member);

// The zone set made again from s.hand_confs and the catalogs' members:
// a catalog seen first takes its saved member set; a member new since the
// last time has its add command run (not at the `first` start: those were
// added before), a member gone its remove command, a member under a new ID
// is reset. A zone that a conf names is the conf's; a zone in two catalogs
// is the first's, unless its owner hands it on (coo).
void catalog_compose(loop_state& s, bool first);

// The end of a catalog's check: a new copy read, its members accepted and
// saved, the zone set made again. A copy that is refused, or a check that
// failed, leaves the members as they were.
void catalog_after_check(loop_state& s, zone_run& catalog);

// A member's add or remove command has ended: its failure said, a member
// that waited for its add command checked now, the next command started.
void catalog_command_ended(loop_state& s, const child& c);
