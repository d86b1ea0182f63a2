// Whom a file or directory may have been written by, from its owner and mode.
//
// One rule for every file whose content decides what the programs do (a
// zone conf, whose commands zonepulld runs; a key; the state directory;
// the directory of zonepull's temporary file): it is taken only when its
// owner is root or the user the program runs as, and no one else may write
// it. The platform entries that read such a file apply it to the file they
// opened, so that the file judged is the file read; zonepull's rule for its
// temporary directory (zonepull/run/temp_directory) applies it to the owner
// and mode the platform gives; the tests' fakes to their planted owners and
// modes. Free of system headers: the permission bits are the POSIX values.
#pragma once

#include <cstdint>

enum class file_trust : uint8_t {
    trusted,
    foreign_owner,       // owned by neither root nor the effective user
    writable_by_others,  // group or others may write it
};

constexpr uint32_t FILE_MODE_GROUP_WRITE = 0020;
constexpr uint32_t FILE_MODE_OTHER_WRITE = 0002;
constexpr uint32_t FILE_MODE_STICKY = 01000;

// The verdict for a file of `owner` and `mode` read by `effective_user`.
// `sticky_suffices`: a directory that others may write is still taken when
// its sticky bit is set, since then no one may replace another's entries
// (a temporary file's directory); a conf directory is refused outright.
constexpr file_trust judge_file_trust(uint32_t owner, uint32_t mode, uint32_t effective_user,
                                      bool sticky_suffices)
{
    if (owner != 0 && owner != effective_user)
        return file_trust::foreign_owner;
    const bool others_write = (mode & (FILE_MODE_GROUP_WRITE | FILE_MODE_OTHER_WRITE)) != 0;
    if (others_write && !(sticky_suffices && (mode & FILE_MODE_STICKY) != 0))
        return file_trust::writable_by_others;
    return file_trust::trusted;
}

// The reason for a refusal, as the lines that name the file say it.
constexpr const char* file_trust_text(file_trust verdict)
{
    switch (verdict) {
    case file_trust::trusted: return "trusted";
    case file_trust::foreign_owner: return "owned by neither root nor the user the program runs as";
    case file_trust::writable_by_others: return "writable by group or others";
    }
    return "untrusted";
}
