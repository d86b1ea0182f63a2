// What a catalog last gave, kept across restarts: STATE_DIR/zonepulld/
// CATALOG.members, its members (ID, zone, group, coo) and the members it
// refused, with the serial of the catalog they were read from. Written in
// one rename, read as the state files are: a restart while the catalog's
// primary is down keeps checking every member.
#pragma once

#include "catalog/catalog_members.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct catalog_saved {
    std::string catalog;           // the catalog zone, as written in its conf
    uint32_t serial = 0;           // of the catalog's copy the members were read from
    std::vector<catalog_entry> members;   // as the catalog lists them
    std::vector<catalog_refusal> broken;  // listed in a way that breaks them
    std::vector<catalog_refusal> refused;  // by zonepulld (these among them)
};

std::string catalog_saved_path(const std::string& state_dir, const std::string& catalog);

std::string catalog_saved_format(const catalog_saved& saved);
// False when the text names no catalog; lines it does not know are passed over.
bool catalog_saved_parse(const std::string& text, catalog_saved* saved);

bool catalog_saved_write(const std::string& state_dir, const catalog_saved& saved);
// False when there is none for `catalog` (or it names another catalog).
bool catalog_saved_read(const std::string& state_dir, const std::string& catalog, catalog_saved* saved);
// Every catalog's, sorted by catalog.
std::vector<catalog_saved> catalog_saved_read_all(const std::string& state_dir);
bool catalog_saved_remove(const std::string& state_dir, const std::string& catalog);
