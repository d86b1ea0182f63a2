// Which directory zonepull takes for its temporary file. The file is
// renamed onto the zone file, so the directory must be one in which no
// other user could replace it or have planted it: owned by root or the user
// zonepull runs as, and writable by others only under the sticky bit (as
// /tmp is), by the rule of platform/file_trust.hpp.
#pragma once

#include <cstdint>

enum class temp_directory : uint8_t {
    safe,
    cannot_examine,       // errno says why
    owned_by_other_user,  // neither the effective user nor root owns it
    writable_by_others,   // group or others may write it, no sticky bit
};

// The verdict on directory `dir`, from the owner and mode the system gives.
temp_directory judge_temp_directory(const char* dir);

// Why a temporary directory is refused, for its line.
const char* temp_directory_problem(temp_directory verdict);
