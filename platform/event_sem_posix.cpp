// Event semaphores on POSIX named semaphores.
//
// The semaphore's count carries the event state: 0 is reset, 1 or more is
// posted. A post raises the count only from 0; a wait takes one unit and puts
// it straight back, so the semaphore stays posted until the waiter resets it,
// and a reset takes every unit there is.
//
// The system keeps a named semaphore as the file "sem." plus its name in the
// shared-memory directory, where every user may make files. Creating goes
// through sem_open, which never opens what is already there. Opening does
// not: it opens that file itself, without following a link and without
// waiting (a FIFO would block an open for ever), checks what it got, and
// maps exactly the object it checked.
//
// Every system call goes through the `sem_os` table (platform/sem_os.hpp).
#include "platform/event_sem.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/sem_os.hpp"

namespace {

constexpr const char SYSTEM_NAME_ROOT[] = "\\SEM32\\";
// The system files a semaphore as "sem." plus its name without the slash.
constexpr size_t SYSTEM_NAME_MAX = NAME_MAX - 4;
constexpr const char SEMAPHORE_FILE_PREFIX[] = "/dev/shm/sem.";

// What a handle points to: the semaphore, and whether this file mapped it
// (an opened one) or sem_open did (a created one), which decides how it is
// let go.
struct open_semaphore {
    os_semaphore* semaphore;
    bool mapped_here;
};

os_semaphore* semaphore_of(event_sem_handle handle)
{
    return reinterpret_cast<open_semaphore*>(handle)->semaphore;
}

// A handle for `semaphore`, or 0 when there is no memory for it.
event_sem_handle handle_of(os_semaphore* semaphore, bool mapped_here)
{
    return reinterpret_cast<event_sem_handle>(new (std::nothrow) open_semaphore{semaphore, mapped_here});
}

// The file that holds the semaphore of `system_name` ("/" and the name).
void semaphore_file(const char* system_name, std::span<char> out)
{
    std::snprintf(out.data(), out.size(), "%s%s", SEMAPHORE_FILE_PREFIX, system_name + 1);
}

// Why the object described by `status` is no semaphore, or null when it can
// be one: a regular file of exactly one semaphore's size (anything else is
// no semaphore, and a crafted one can crash the poster).
const char* shape_refusal(const os_file_status& status)
{
    if (status.kind != os_file_kind::regular)
        return "not a regular file";
    if (status.size != sem_os.semaphore_size)
        return "not the size of a semaphore";
    return nullptr;
}

// Why a semaphore may not be posted by this process for whose it is, or null
// when it may: it must belong to this process's effective user or to root,
// and be writable by nobody else (who could otherwise craft its contents).
const char* owner_refusal(const os_file_status& status)
{
    if (status.owner != sem_os.effective_user() && status.owner != 0)
        return "owned by another user";
    if ((status.mode & 022) != 0)  // group or others may write
        return "writable by group or others";
    return nullptr;
}

// Why DosOpenEventSem refuses the object, or null when it opens it.
const char* refusal_of(const os_file_status& status)
{
    const char* refusal = shape_refusal(status);
    return refusal != nullptr ? refusal : owner_refusal(status);
}

const char* kind_text(os_file_kind kind)
{
    switch (kind) {
    case os_file_kind::regular:
        return "regular file";
    case os_file_kind::fifo:
        return "FIFO";
    case os_file_kind::symbolic_link:
        return "symbolic link";
    case os_file_kind::directory:
        return "directory";
    case os_file_kind::socket:
        return "socket";
    case os_file_kind::device:
        break;
    }
    return "device";
}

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

} // namespace

int event_sem_system_name(const char* name, std::span<char> out)
{
    const size_t root_length = sizeof SYSTEM_NAME_ROOT - 1;
    if (name == nullptr || std::strncmp(name, SYSTEM_NAME_ROOT, root_length) != 0)
        return -1;
    const char* rest = name + root_length;
    const char* prefix = sem_os.getenv(EVSEM_PREFIX_VARIABLE);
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
    char path[sizeof SEMAPHORE_FILE_PREFIX + NAME_MAX];
    semaphore_file(system_name, path);
    const int fd = sem_os.open_file(path);
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? EVSEM_ACCESS_DENIED : EVSEM_SEM_NOT_FOUND;
    os_file_status status{};
    if (sem_os.file_status(fd, &status) != 0 || shape_refusal(status) != nullptr) {
        sem_os.close_file(fd);
        return EVSEM_SEM_NOT_FOUND;
    }
    if (owner_refusal(status) != nullptr) {
        sem_os.close_file(fd);
        return EVSEM_ACCESS_DENIED;
    }
    os_semaphore* mapped = sem_os.map_semaphore(fd);
    sem_os.close_file(fd);
    if (mapped == nullptr)
        return EVSEM_NOT_ENOUGH_MEMORY;
    *handle = handle_of(mapped, true);
    if (*handle == 0) {
        sem_os.unmap_semaphore(mapped);
        return EVSEM_NOT_ENOUGH_MEMORY;
    }
    return EVSEM_OK;
}

uint32_t event_sem_describe(const char* name, event_sem_object* object)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    *object = event_sem_object{};
    semaphore_file(system_name, object->path);
    os_file_status status{};
    if (sem_os.path_status(object->path, &status) != 0)
        return open_failure_code(errno);
    object->kind = kind_text(status.kind);
    object->owner = status.owner;
    object->mode = status.mode;
    object->size = status.size;
    object->refusal = refusal_of(status);
    if (!sem_os.user_name(status.owner, object->owner_name, sizeof object->owner_name))
        std::snprintf(object->owner_name, sizeof object->owner_name, "?");
    return EVSEM_OK;
}

uint32_t DosPostEventSem(event_sem_handle handle)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    os_semaphore* semaphore = semaphore_of(handle);
    int count = 0;
    if (sem_os.semaphore_value(semaphore, &count) != 0)
        return EVSEM_INVALID_HANDLE;
    // Two posts racing here may both raise the count; the reset then
    // reports both, which is what the count is for.
    if (count > 0)
        return EVSEM_ALREADY_POSTED;
    if (sem_os.post_semaphore(semaphore) != 0)
        return errno == EOVERFLOW ? EVSEM_TOO_MANY_POSTS : EVSEM_INVALID_HANDLE;
    return EVSEM_OK;
}

uint32_t event_sem_create(const char* name, unsigned mode, event_sem_handle* handle)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    os_semaphore* semaphore = sem_os.create_semaphore(system_name, mode);
    if (semaphore == nullptr)
        return open_failure_code(errno);
    *handle = handle_of(semaphore, false);
    if (*handle == 0) {
        sem_os.close_semaphore(semaphore);
        sem_os.unlink_semaphore(system_name);
        return EVSEM_NOT_ENOUGH_MEMORY;
    }
    return EVSEM_OK;
}

uint32_t event_sem_wait(event_sem_handle handle, int32_t timeout_ms)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    os_semaphore* semaphore = semaphore_of(handle);
    if (sem_os.take_semaphore(semaphore, timeout_ms) != 0) {
        if (errno == ETIMEDOUT)
            return EVSEM_TIMEOUT;
        return errno == EINTR ? EVSEM_INTERRUPT : EVSEM_INVALID_HANDLE;
    }
    // Waiting leaves the event posted: give the unit back.
    sem_os.post_semaphore(semaphore);
    return EVSEM_OK;
}

uint32_t event_sem_reset(event_sem_handle handle, uint32_t* post_count)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    os_semaphore* semaphore = semaphore_of(handle);
    uint32_t taken = 0;
    while (sem_os.try_take_semaphore(semaphore) == 0)
        ++taken;
    if (errno != EAGAIN)
        return EVSEM_INVALID_HANDLE;
    *post_count = taken;
    return taken == 0 ? EVSEM_ALREADY_RESET : EVSEM_OK;
}

uint32_t event_sem_close(event_sem_handle handle)
{
    if (handle == 0)
        return EVSEM_INVALID_HANDLE;
    const open_semaphore* open = reinterpret_cast<open_semaphore*>(handle);
    const int closed = open->mapped_here ? sem_os.unmap_semaphore(open->semaphore)
                                         : sem_os.close_semaphore(open->semaphore);
    delete open;
    return closed == 0 ? EVSEM_OK : EVSEM_INVALID_HANDLE;
}

uint32_t event_sem_remove(const char* name)
{
    char system_name[NAME_MAX + 1];
    if (event_sem_system_name(name, system_name) != 0)
        return EVSEM_INVALID_NAME;
    if (sem_os.unlink_semaphore(system_name) != 0)
        return open_failure_code(errno);
    return EVSEM_OK;
}
