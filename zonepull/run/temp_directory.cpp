// Which directory zonepull takes for its temporary file.
#include "run/temp_directory.hpp"

#include "platform/file_trust.hpp"
#include "platform/os.hpp"

#include <cerrno>
#include <cstring>

// Looks up a directory's owner and mode, maps the shared file rule's answer to a verdict, and
// words that verdict for a message.
temp_directory judge_temp_directory(const char* dir)
{
    os_file_owner found{};
    // Without this return the zeroed fields would be judged as a real owner and mode.
    if (!os.file_owner(dir, &found))
        return temp_directory::cannot_examine;
    switch (judge_file_trust(found.owner, found.mode, found.effective_user, true)) {
    case file_trust::trusted: return temp_directory::safe;
    case file_trust::foreign_owner: return temp_directory::owned_by_other_user;
    case file_trust::writable_by_others: return temp_directory::writable_by_others;
    }
    // An answer outside the three cases still ends in a refusal.
    return temp_directory::owned_by_other_user;
}

const char* temp_directory_problem(temp_directory verdict)
{
    switch (verdict) {
    case temp_directory::safe: return "safe";
    // Reads errno now, so call this before anything else can change it.
    case temp_directory::cannot_examine: return std::strerror(errno);
    case temp_directory::owned_by_other_user: return "owned by another user";
    case temp_directory::writable_by_others: return "writable by group or others without the sticky bit";
    }
    return "unknown";
}
