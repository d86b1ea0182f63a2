// Named event semaphores shared between processes.
//
// An event semaphore is either posted or reset. Posting a reset semaphore
// wakes its waiters and leaves it posted; posting one that is already posted
// changes nothing and reports EVSEM_ALREADY_POSTED. Waiting does not reset
// it: the waiter resets it once it has taken the event, and from then on a
// new post is accepted again.
//
// Names are system-wide texts of the form \SEM32\NAME. Every result is 0 for
// success and one of the EVSEM_ codes below for a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A handle to an open semaphore; 0 is the null handle.
using event_sem_handle = uintptr_t;

// Result codes, numbered as the original control program numbers them.
constexpr uint32_t EVSEM_OK = 0;
constexpr uint32_t EVSEM_ACCESS_DENIED = 5;
constexpr uint32_t EVSEM_INVALID_HANDLE = 6;
constexpr uint32_t EVSEM_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t EVSEM_INTERRUPT = 95;
constexpr uint32_t EVSEM_INVALID_NAME = 123;
constexpr uint32_t EVSEM_SEM_NOT_FOUND = 187;
constexpr uint32_t EVSEM_DUPLICATE_NAME = 285;
constexpr uint32_t EVSEM_TOO_MANY_POSTS = 298;
constexpr uint32_t EVSEM_ALREADY_POSTED = 299;
constexpr uint32_t EVSEM_ALREADY_RESET = 300;
constexpr uint32_t EVSEM_TIMEOUT = 640;

// The environment variable whose text is put in front of every mapped name,
// so that separate sets of semaphores (tests run side by side) never meet.
constexpr const char* EVSEM_PREFIX_VARIABLE = "SRVPOKE_SEM_PREFIX";

// Waits without a time limit when given as the time-out.
constexpr int32_t EVSEM_WAIT_FOREVER = -1;

// Writes the system's own name for the semaphore `name` (\SEM32\NSONHUP
// becomes "/" + prefix + "SEM32.NSONHUP", the prefix coming from
// SRVPOKE_SEM_PREFIX, empty when unset) into `out`, terminated by a null byte.
// Gives 0, or -1 when `name` does not start with \SEM32\, has nothing after it,
// holds a slash (in the name or the prefix), or does not fit in `out` or in
// the system's limit for such names.
int event_sem_system_name(const char* name, std::span<char> out);

// Opens the existing semaphore `name` and puts its handle into `*handle`
// (which holds 0 on the way in). Never creates one, never follows a link and
// never waits. It opens only a semaphore that belongs to the caller's
// effective user or to root and that no group or other user may write:
// EVSEM_SEM_NOT_FOUND when there is none or what has the name is no
// semaphore (a FIFO, link, directory, or a file not of a semaphore's size),
// EVSEM_ACCESS_DENIED when the caller may not open it or it fails the owner
// and mode rule, EVSEM_INVALID_NAME when the name cannot be mapped.
uint32_t DosOpenEventSem(const char* name, event_sem_handle* handle);

// What the system holds under a semaphore's name, as DosOpenEventSem sees it.
struct event_sem_object {
    char path[300];          // the file the system keeps it in
    const char* kind;        // "regular file", "FIFO", "symbolic link", ...
    uint32_t owner;          // user id
    char owner_name[64];     // that user's login name, "?" when unknown
    uint32_t mode;           // permission bits
    uint64_t size;
    const char* refusal;     // why DosOpenEventSem refuses it; null: it opens it
};

// Describes what has the name `name` (the link itself, for a link):
// EVSEM_SEM_NOT_FOUND when nothing has it, EVSEM_INVALID_NAME when the name
// cannot be mapped.
uint32_t event_sem_describe(const char* name, event_sem_object* object);

// Posts the semaphore. EVSEM_ALREADY_POSTED when it is posted and not yet
// reset; EVSEM_INVALID_HANDLE for the null handle.
uint32_t DosPostEventSem(event_sem_handle handle);

// Creates the semaphore `name`, reset, with exactly the permission bits
// `mode` whatever the file-creation mask (the mask is set aside for the
// moment of creation, so no other thread may create files meanwhile), and
// opens it. EVSEM_DUPLICATE_NAME when one of that name exists already.
uint32_t event_sem_create(const char* name, unsigned mode, event_sem_handle* handle);

// Waits until the semaphore is posted, for at most `timeout_ms` milliseconds
// (EVSEM_WAIT_FOREVER: no limit). Gives 0 when it is posted, and leaves it
// posted; EVSEM_TIMEOUT when the time ran out, EVSEM_INTERRUPT when a signal
// handler interrupted the wait.
uint32_t event_sem_wait(event_sem_handle handle, int32_t timeout_ms);

// Resets a posted semaphore and gives in `*post_count` how many posts it took
// since the last reset (at least 1). EVSEM_ALREADY_RESET when it was not posted.
uint32_t event_sem_reset(event_sem_handle handle, uint32_t* post_count);

// Closes the handle; the semaphore lives on while its name exists.
uint32_t event_sem_close(event_sem_handle handle);

// Removes the name `name`: later opens fail, open handles stay usable.
// EVSEM_SEM_NOT_FOUND when there is no semaphore of that name.
uint32_t event_sem_remove(const char* name);
