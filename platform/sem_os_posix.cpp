// POSIX implementation of the semaphore services table.
#include "platform/sem_os.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// `os_semaphore` is never defined, so a pointer to it is only the address of a `sem_t` under
// another type; these two casts are the way in and out.
sem_t* system_semaphore(os_semaphore* semaphore) { return reinterpret_cast<sem_t*>(semaphore); }
os_semaphore* table_semaphore(sem_t* semaphore) { return reinterpret_cast<os_semaphore*>(semaphore); }

const char* posix_getenv(const char* name) { return std::getenv(name); }

int posix_open_file(const char* path)
{
    // `O_NOFOLLOW` makes the open fail when the last path component is a link, and `O_CLOEXEC`
    // keeps the descriptor from leaking into a program started by exec.
    return ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

os_file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return os_file_kind::regular;
    if (S_ISFIFO(mode))
        return os_file_kind::fifo;
    if (S_ISLNK(mode))
        return os_file_kind::symbolic_link;
    if (S_ISDIR(mode))
        return os_file_kind::directory;
    if (S_ISSOCK(mode))
        return os_file_kind::socket;
    // Character and block devices both end up here.
    return os_file_kind::device;
}

os_file_status status_of(const struct stat& status)
{
    // The mask drops the file-type bits but keeps set-id and sticky: `st_mode` 0100600 becomes
    // `regular` with mode 0600.
    return {kind_of(status.st_mode), uint32_t(status.st_uid), uint32_t(status.st_mode & 07777),
            uint64_t(status.st_size)};
}

int posix_file_status(int fd, os_file_status* out)
{
    struct stat status {};
    // On failure `*out` is left as it was.
    if (::fstat(fd, &status) != 0)
        return -1;
    *out = status_of(status);
    return 0;
}

int posix_path_status(const char* path, os_file_status* out)
{
    struct stat status {};
    if (::lstat(path, &status) != 0)
        return -1;
    *out = status_of(status);
    return 0;
}

void posix_close_file(int fd) { ::close(fd); }

os_semaphore* posix_map_semaphore(int fd)
{
    // `MAP_SHARED` is what lets a post reach other processes; a private mapping would change only
    // a copy. The file's length is not checked here, and touching a mapped empty file raises
    // SIGBUS, so compare it with `semaphore_size` first.
    void* mapped = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<os_semaphore*>(mapped);
}

// Only for pointers from `posix_map_semaphore`; those from `sem_open` go to
// `posix_close_semaphore`.
int posix_unmap_semaphore(os_semaphore* semaphore) { return ::munmap(semaphore, sizeof(sem_t)); }

// The mask is set aside for the moment of creation, so that the semaphore
// gets exactly `mode`.
os_semaphore* posix_create_semaphore(const char* system_name, unsigned mode)
{
    const mode_t saved_mask = ::umask(0);
    // `O_EXCL` turns an existing name into EEXIST instead of opening someone else's semaphore.
    sem_t* semaphore = ::sem_open(system_name, O_CREAT | O_EXCL, mode_t(mode & 0777), 0u);
    const int open_error = errno;
    ::umask(saved_mask);
    errno = open_error;
    return semaphore == SEM_FAILED ? nullptr : table_semaphore(semaphore);
}

int posix_close_semaphore(os_semaphore* semaphore) { return ::sem_close(system_semaphore(semaphore)); }

int posix_unlink_semaphore(const char* system_name) { return ::sem_unlink(system_name); }

int posix_semaphore_value(os_semaphore* semaphore, int* count)
{
    return ::sem_getvalue(system_semaphore(semaphore), count);
}

int posix_post_semaphore(os_semaphore* semaphore) { return ::sem_post(system_semaphore(semaphore)); }

// The absolute time `timeout_ms` from now on the monotonic clock.
timespec deadline_after(int32_t timeout_ms)
{
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    // One carry is enough, since both parts are below a second. From 10 s 700000000 ns, 2500 ms
    // gives 12 s 1200000000 ns, which becomes 13 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

int posix_take_semaphore(os_semaphore* semaphore, int32_t timeout_ms)
{
    if (timeout_ms < 0)
        return ::sem_wait(system_semaphore(semaphore));
    const timespec deadline = deadline_after(timeout_ms);
    // The deadline is absolute and on the monotonic clock, so setting the system time cannot
    // stretch or cut the wait. With a timeout of 0 it takes an available unit or ends with
    // ETIMEDOUT.
    return ::sem_clockwait(system_semaphore(semaphore), CLOCK_MONOTONIC, &deadline);
}

int posix_try_take_semaphore(os_semaphore* semaphore) { return ::sem_trywait(system_semaphore(semaphore)); }

uint32_t posix_effective_user() { return uint32_t(::geteuid()); }

bool posix_user_name(uint32_t user, char* out, size_t size)
{
    const passwd* entry = ::getpwuid(uid_t(user));
    if (entry == nullptr)
        return false;
    // The entry lives in storage that later lookups may overwrite, hence the copy. A name longer
    // than `size` - 1 is cut, and the result is still true.
    std::snprintf(out, size, "%s", entry->pw_name);
    return true;
}

// Filled by member name, as the os table is.
constexpr sem_services posix_services = {
    .semaphore_size = sizeof(sem_t),
    .getenv = posix_getenv,
    .open_file = posix_open_file,
    .file_status = posix_file_status,
    .path_status = posix_path_status,
    .close_file = posix_close_file,
    .map_semaphore = posix_map_semaphore,
    .unmap_semaphore = posix_unmap_semaphore,
    .create_semaphore = posix_create_semaphore,
    .close_semaphore = posix_close_semaphore,
    .unlink_semaphore = posix_unlink_semaphore,
    .semaphore_value = posix_semaphore_value,
    .post_semaphore = posix_post_semaphore,
    .take_semaphore = posix_take_semaphore,
    .try_take_semaphore = posix_try_take_semaphore,
    .effective_user = posix_effective_user,
    .user_name = posix_user_name,
};

}  // namespace

// A copy, so replacing entries here leaves `posix_services` intact for restoring.
sem_services sem_os = posix_services;

const sem_services& sem_posix_services() { return posix_services; }
