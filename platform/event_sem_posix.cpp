// Event semaphores on POSIX named semaphores.
//
// The semaphore's count carries the event state: 0 is reset, 1 or more is
// posted. A post raises the count only from 0; a wait takes one unit and puts
// it straight back, so the semaphore stays posted until the waiter resets it,
// and a reset takes every unit there is.
#include "event_sem.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char SYSTEM_NAME_ROOT[] = "\\SEM32\\";
// The system files a semaphore as "sem." plus its name without the slash.
constexpr size_t SYSTEM_NAME_MAX = NAME_MAX - 4;

sem_t* semaphore_of(event_sem_handle handle) { return reinterpret_cast<sem_t*>(handle); }

event_sem_handle handle_of(sem_t* semaphore) { return reinterpret_cast<event_sem_handle>(semaphore); }

uint32_t open_failure_code(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return EVSEM_ACCESS_DENIED;
    case EEXIST:
        return EVSEM_DUPLICATE_NAME;
    case EINVAL:
    case ENAMETOOLONG:
        return EVSEM_INVALID_NAME;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
        return EVSEM_NOT_ENOUGH_MEMORY;
    default:
        return EVSEM_SEM_NOT_FOUND;
    }
}

// The absolute time `timeout_ms` from now on the monotonic clock.
timespec deadline_after(int32_t timeout_ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Whether the object behind `system_name` can hold a semaphore. Anyone may
// leave a file of that name where the system keeps semaphores (they live as
// "sem." plus the name in the shared-memory file system); mapping one that is
// too short would end the process with a bus error at the first access.
uint32_t check_backing_object(const char* system_name)
{
    char object_name[sizeof "/sem." + NAME_MAX];
    std::snprintf(object_name, sizeof object_name, "/sem.%s", system_name + 1);
    const int fd = shm_open(object_name, O_RDONLY, 0);
    if (fd < 0)
        return open_failure_code(errno);
    struct stat status {};
    const bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                        status.st_size >= off_t(sizeof(sem_t));
    close(fd);
    return usable ? EVSEM_OK : EVSEM_SEM_NOT_FOUND;
}

int take_unit(sem_t* semaphore, int32_t timeout_ms)
{
    if (timeout_ms < 0)
        return sem_wait(semaphore);
    const timespec deadline = deadline_after(timeout_ms);
    return sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline);
}

} // namespace

int event_sem_system_name(const char* name, std::span<char> out)
{
    const size_t root_length = sizeof SYSTEM_NAME_ROOT - 1;
    if (name == nullptr || std::strncmp(name, SYSTEM_NAME_ROOT, root_length) != 0)
        return -1;
    const char* rest = name + root_length;
    const char* prefix = std::getenv(EVSEM_PREFIX_VARIABLE);
    if (prefix == nullptr)
        prefix = "";
    if (*rest == '\0' || std::strchr(rest, '/') != nullptr || std::strchr(prefix, '/') != nullptr)
        return -1;

    // "/", the prefix, "SEM32", then the rest with each backslash as a dot.
    const size_t length = std::strlen(prefix) + root_length - 1 + std::strlen(rest);
    if (length > SYSTEM_NAME_MAX || length + 2 > out.size())
        return -1;
    size_t at = 0;
    out[at++] = '/';
    for (const char* p = prefix; *p != '\0'; ++p)
        out[at++] = *p;
    for (const char* p = name + 1; *p != '\0'; ++p)
        out[at++] = *p == '\\' ? '.' : *p;
    out[at] = '\0';
    return 0;
}

uint32_t DosOpenEventSem(const char* name, event_sem_handle* handle)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    const uint32_t checked = check_backing_object(system_name);
    if (checked != EVSEM_OK)
        return checked;
    sem_t* semaphore = sem_open(system_name, 0);
    if (semaphore == SEM_FAILED)
        return open_failure_code(errno);
    *handle = handle_of(semaphore);
    return EVSEM_OK;
}

uint32_t DosPostEventSem(event_sem_handle handle)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    sem_t* semaphore = semaphore_of(handle);
    int count = 0;
    if (sem_getvalue(semaphore, &count) != 0)
        return EVSEM_INVALID_HANDLE;
    // Two posts racing here may both raise the count; the reset then
    // reports both, which is what the count is for.
    if (count > 0)
        return EVSEM_ALREADY_POSTED;
    if (sem_post(semaphore) != 0)
        return errno == EOVERFLOW ? EVSEM_TOO_MANY_POSTS : EVSEM_INVALID_HANDLE;
    return EVSEM_OK;
}

uint32_t event_sem_create(const char* name, unsigned mode, event_sem_handle* handle)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    const mode_t saved_mask = umask(0);
    sem_t* semaphore = sem_open(system_name, O_CREAT | O_EXCL, mode_t(mode & 0777), 0u);
    const int open_error = errno;
    umask(saved_mask);
    if (semaphore == SEM_FAILED)
        return open_failure_code(open_error);
    *handle = handle_of(semaphore);
    return EVSEM_OK;
}

uint32_t event_sem_wait(event_sem_handle handle, int32_t timeout_ms)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    sem_t* semaphore = semaphore_of(handle);
    if (take_unit(semaphore, timeout_ms) != 0) {
        if (errno == ETIMEDOUT)
            return EVSEM_TIMEOUT;
        return errno == EINTR ? EVSEM_INTERRUPT : EVSEM_INVALID_HANDLE;
    }
    // Waiting leaves the event posted: give the unit back.
    sem_post(semaphore);
    return EVSEM_OK;
}

uint32_t event_sem_reset(event_sem_handle handle, uint32_t* post_count)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    sem_t* semaphore = semaphore_of(handle);
    uint32_t taken = 0;
    while (sem_trywait(semaphore) == 0)
        ++taken;
    if (errno != EAGAIN)
        return EVSEM_INVALID_HANDLE;
    *post_count = taken;
    return taken == 0 ? EVSEM_ALREADY_RESET : EVSEM_OK;
}

uint32_t event_sem_close(event_sem_handle handle)
{
    if (handle == 0 || sem_close(semaphore_of(handle)) != 0)
        return EVSEM_INVALID_HANDLE;
    return EVSEM_OK;
}

uint32_t event_sem_remove(const char* name)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    if (sem_unlink(system_name) != 0)
        return open_failure_code(errno);
    return EVSEM_OK;
}
