// The system services behind the event semaphores, in one table like `os`.
//
// event_sem_posix.cpp makes every system call through `sem_os`; the POSIX
// implementation fills it at start, and a test may put fakes in single
// entries and the saved table back after. Free of system headers, like os.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The system's semaphore object; only the table's own entries look inside.
struct os_semaphore;

enum class os_file_kind { regular, fifo, symbolic_link, directory, socket, device };

// What the system says of a file: its kind, owner (user id), permission
// bits (07777) and length.
struct os_file_status {
    os_file_kind kind;
    uint32_t owner;
    uint32_t mode;
    uint64_t size;
};

struct sem_services {
    // The length of the file in which the system keeps one semaphore.
    uint64_t semaphore_size;

    // Environment: the variable's text, or null when it is unset.
    const char* (*getenv)(const char* name);

    // Opens `path` for reading and writing, never through a symbolic link,
    // never waiting (a FIFO would block an open for ever) and never as a
    // controlling terminal; the descriptor, or -1 with errno set.
    int (*open_file)(const char* path);
    // The status of the open file `fd`, or of `path` itself (a link is
    // described, not followed); 0, or -1 with errno set.
    int (*file_status)(int fd, os_file_status* out);
    int (*path_status)(const char* path, os_file_status* out);
    void (*close_file)(int fd);
    // Maps the semaphore kept in the open file `fd` (which may then be
    // closed); null when it cannot be mapped. unmap lets it go: 0 or -1.
    os_semaphore* (*map_semaphore)(int fd);
    int (*unmap_semaphore)(os_semaphore* semaphore);

    // Named semaphores, by the system's name ("/" and the name). create makes
    // a new one of count 0 with exactly the permission bits `mode`, whatever
    // the file-creation mask, and opens it; null with errno set (EEXIST when
    // the name is taken). close lets an opened one go; unlink removes the
    // name. Both 0, or -1 with errno set.
    os_semaphore* (*create_semaphore)(const char* system_name, unsigned mode);
    int (*close_semaphore)(os_semaphore* semaphore);
    int (*unlink_semaphore)(const char* system_name);

    // The count in `*count`; 0, or -1 on failure.
    int (*semaphore_value)(os_semaphore* semaphore, int* count);
    // Raises the count by one; 0, or -1 with errno set (EOVERFLOW).
    int (*post_semaphore)(os_semaphore* semaphore);
    // Takes one unit, waiting at most `timeout_ms` milliseconds on the
    // monotonic clock (negative: no limit); 0, or -1 with errno ETIMEDOUT
    // when the time ran out, EINTR when a signal handler interrupted it.
    int (*take_semaphore)(os_semaphore* semaphore, int32_t timeout_ms);
    // Takes one unit when there is one, without waiting; -1 with errno
    // EAGAIN when there is none.
    int (*try_take_semaphore)(os_semaphore* semaphore);

    // Users: this process's effective user id; the login name of `user`
    // into `out`, false when the user is unknown.
    uint32_t (*effective_user)();
    bool (*user_name)(uint32_t user, char* out, size_t size);
};

// The one semaphore table of the process, filled with the POSIX services.
extern sem_services sem_os;

// The POSIX services, for a test that wants to put single entries back.
const sem_services& sem_posix_services();
