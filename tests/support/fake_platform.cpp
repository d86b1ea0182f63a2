// The shared fake platform; see fake_platform.hpp.
#include "fake_platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Keeps one state of scripts and records, and the functions that stand in for system calls by
// reading and updating it. A scope saves the os and sem_os tables, empties the state and points
// the chosen entries at these functions; calls through the tables then arrive here. A fake
// typically looks for a scripted failure first, sets errno where the real call would, and
// otherwise gives a scripted answer or passes the call to the POSIX table. On the network side,
// connecting copies a server's script into a queue per socket, which receives and waits then use
// up together.
fake_state fake;

namespace {

// Goes to the POSIX table and not to os, whose entries may be these very fakes: fake_malloc
// calling os.malloc would call itself without end.
const os_services& real() { return os_posix_services(); }

// ---- network ----

int fake_socket(int, int, int)
{
    fake_network& net = fake.network;
    if (net.socket_errno != 0) {
        errno = net.socket_errno;
        return -1;
    }
    const int fd = FAKE_FIRST_SOCKET + net.sockets_made++;
    // The zero entry lets a test tell a socket made but not closed (0) from one closed once (1) or
    // twice (2).
    net.closes[fd] = 0;
    return fd;
}

int fake_connect(int sock, const os_address*, uint16_t, unsigned)
{
    fake_network& net = fake.network;
    // Socket 102 gives index 2, the third server. A number below FAKE_FIRST_SOCKET turns into a
    // huge index, so it is refused like a socket beyond the end of the list.
    const size_t index = size_t(sock - FAKE_FIRST_SOCKET);
    if (index >= net.servers.size() || net.servers[index].refuses) {
        errno = ECONNREFUSED;
        return -1;
    }
    const auto& receives = net.servers[index].receives;
    // The queue is a copy, because receives eat it up while the script in servers has to stay as
    // the test wrote it.
    net.pending[sock] = std::deque<fake_receive>(receives.begin(), receives.end());
    return 0;
}

int fake_recv(int sock, void* buf, int len, int)
{
    auto& queue = fake.network.pending[sock];
    if (queue.empty()) {
        errno = ENOENT;  // a stale error of some earlier call
        return 0;
    }
    fake_receive& next = queue.front();
    // The silence stays at the front: repeated receives keep giving EAGAIN until a long wait in
    // fake_wait_readable removes it.
    if (next.quiet != fake_silence::none) {
        errno = EAGAIN;
        return -1;
    }
    if (next.error != 0) {
        // The handler runs before errno is set, so nothing it calls can change the error the
        // caller sees.
        if (next.expire && fake.timer.expiry != nullptr)
            fake.timer.expiry();
        errno = next.error;
        queue.pop_front();
        return -1;
    }
    // Data longer than the buffer is spread over several receives: 10 bytes read with a len of 4
    // come as 4, 4 and 2, and the entry leaves the queue with the last of them. Two entries are
    // never joined in one receive.
    const size_t n = std::min(size_t(len), next.bytes.size());
    std::memcpy(buf, next.bytes.data(), n);
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + long(n));
    if (next.bytes.empty())
        queue.pop_front();
    return int(n);
}

int fake_writev(int, const os_iovec* pieces, int count)
{
    fake_bytes out;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(pieces[i].base);
        out.insert(out.end(), p, p + pieces[i].len);
    }
    // The joined pieces are recorded before the outcome is chosen, so a failed or short write
    // still shows the full bytes the caller tried to send.
    fake.network.written.push_back(out);
    errno = ENOENT;  // a stale error of some earlier call
    if (fake.network.writev_error != 0) {
        errno = fake.network.writev_error;
        return -1;
    }
    return int(out.size()) - (fake.network.writev_short ? 1 : 0);
}

void fake_soclose(int sock) { ++fake.network.closes[sock]; }

// Data is always there, except in a silence: a short wait runs out there,
// and a long one ends it as its kind says.
int fake_wait_readable(int sock, int timeout_ms)
{
    fake.network.waits.push_back(timeout_ms);
    auto& queue = fake.network.pending[sock];
    // An empty queue counts as readable, as a connection closed by the peer does; the receive that
    // follows then gives 0.
    if (queue.empty() || queue.front().quiet == fake_silence::none)
        return 1;
    // 0 to 999 ms is a short wait and leaves the silence in place. 1000 and more, or a negative
    // limit, is a long one and goes on to end it.
    if (timeout_ms >= 0 && timeout_ms < 1000)
        return 0;
    // The kind is copied out first, since pop_front destroys the entry. After that the next
    // receive sees whatever the script holds behind the silence.
    const fake_silence kind = queue.front().quiet;
    queue.pop_front();
    if (kind == fake_silence::until_data)
        return 1;
    if (kind == fake_silence::for_ever)
        return 0;
    if (fake.timer.expiry != nullptr)
        fake.timer.expiry();
    errno = EINTR;
    return -1;
}

int fake_set_socket_option(int, int option, int value)
{
    if (option == OS_SO_RCVLOWAT)
        fake.network.low_water.push_back(value);
    // The number of writes so far tells when the switch was set: a 2 means after the second write
    // and before the third. Switching it off is not recorded.
    if (option == OS_TCP_QUICKACK && value == 1)
        fake.network.quick_acks.push_back(fake.network.written.size());
    return 0;
}

// ---- clock and timer ----

int fake_gettimeofday(os_timeval* tv)
{
    if (fake.clock.error != 0) {
        errno = fake.clock.error;
        return -1;
    }
    *tv = os_timeval{fake.clock.seconds, fake.clock.usec};
    // The step is added after the reading is given: with seconds at 1000 and a step of 5 the
    // readings are 1000, 1005, 1010. A failed reading does not move the clock.
    fake.clock.seconds += fake.clock.step;
    return 0;
}

int64_t fake_monotonic_ms()
{
    ++fake.clock.monotonic_reads;
    const int64_t now = fake.clock.monotonic_ms;
    fake.clock.monotonic_ms += fake.clock.monotonic_step_ms;
    return now;
}

// No real timer starts. The handler is kept, and runs when the script of a receive or a silence
// says so, inside that call and on the same thread.
void fake_arm(unsigned seconds, void (*on_expiry)())
{
    fake.timer.armed_seconds.push_back(seconds);
    fake.timer.expiry = on_expiry;
}

// Counts the call and leaves the handler in place, so a test learns of the disarming from the
// count alone.
void fake_disarm() { ++fake.timer.disarms; }

void fake_ignore_sigpipe() {}

// ---- heap and queries ----

void* fake_malloc(size_t size)
{
    // Failure is picked by exact size, so a test can hit one allocation among many. Other blocks
    // come from the real heap and are freed the usual way.
    return size == fake.heap.malloc_fails ? nullptr : real().malloc(size);
}

void* fake_realloc(void* block, size_t size)
{
    fake.heap.realloc_sizes.push_back(size);
    // A refused call leaves the old block alone and still owned by the caller, as a failing
    // realloc does. The size is recorded either way.
    return size == fake.heap.realloc_fails ? nullptr : real().realloc(block, size);
}

int fake_res_mkquery(int op, const char* dname, int cls, int type, const unsigned char* data,
                     int datalen, const unsigned char* newrr, unsigned char* buf, int buflen)
{
    if (type == fake.queries.mkquery_fails_for)
        return -1;
    return real().res_mkquery(op, dname, cls, type, data, datalen, newrr, buf, buflen);
}

// ---- hosts and environment ----

const unsigned char* fake_gethostbyname(const char* name)
{
    // The pointer leads into the map's own bytes, so it holds until that entry is changed or fake
    // is reset.
    const auto found = fake.hosts.ipv4.find(name);
    return found == fake.hosts.ipv4.end() ? nullptr : found->second.data();
}

bool fake_gethostbyname6(const char* name, os_address* out)
{
    const auto found = fake.hosts.ipv6.find(name);
    if (found == fake.hosts.ipv6.end())
        return false;
    *out = found->second;
    return true;
}

const char* fake_getenv(const char* name)
{
    // A name set to an empty value is found here and gives an empty string, not null. The pointer
    // belongs to the map and may dangle once the value is set again or erased.
    const auto found = fake.environment.values.find(name);
    if (found != fake.environment.values.end())
        return found->second.c_str();
    return fake.environment.system_underneath ? real().getenv(name) : nullptr;
}

int fake_os_setenv(const char* name, const char* value)
{
    if (fake.environment.setenv_fails)
        return -1;
    fake.environment.values[name] = value;
    return 0;
}

// ---- files ----

char* fake_tempnam(const char* dir, const char* prefix)
{
    fake_files& files = fake.files;
    if (files.tempnam_fails)
        return nullptr;
    if (files.temp_names.empty())
        return real().tempnam(dir, prefix);
    // With two names the calls give the first, the second, and then the second again, which lets a
    // test keep offering a name already taken.
    const size_t at = std::min(files.next_temp_name++, files.temp_names.size() - 1);
    // The caller gets a heap copy, since a name from tempnam is the caller's to free.
    return ::strdup(files.temp_names[at].c_str());
}

// Only the first creation fails: a test can see that any error but EEXIST
// ends the run without a second try.
int fake_create_file(const char* path, unsigned mode)
{
    if (fake.files.create_calls++ == 0 && fake.files.first_create_errno != 0) {
        errno = fake.files.first_create_errno;
        return -1;
    }
    return real().create_file(path, mode);
}

FILE* fake_fdopen(int fd, const char* mode)
{
    if (fake.files.fdopen_errno != 0) {
        errno = fake.files.fdopen_errno;
        return nullptr;
    }
    return real().fdopen(fd, mode);
}

int fake_rename(const char* from, const char* to)
{
    // The line is written before the scripted failure is looked at, so a rename that fails still
    // shows its place in the order of steps. Four characters are enough to know the file by; the
    // rest of a temporary name can differ from run to run.
    if (fake.files.log_finishing)
        std::fprintf(stderr, "rename %s\n",
                     std::filesystem::path(from).filename().string().substr(0, 4).c_str());
    if (fake.files.rename_errno != 0) {
        errno = fake.files.rename_errno;
        return -1;
    }
    return real().rename(from, to);
}

int fake_sync_stream(FILE* stream)
{
    if (fake.files.log_finishing)
        std::fputs("sync_stream\n", stderr);
    if (fake.files.sync_errno != 0) {
        errno = fake.files.sync_errno;
        return -1;
    }
    return real().sync_stream(stream);
}

int fake_empty_stream(FILE* stream)
{
    // The count goes up before it is compared, so empty_fails_at = 2 fails the second call alone,
    // and the default of 0 matches no call.
    if (++fake.files.empty_calls == fake.files.empty_fails_at) {
        errno = fake.files.empty_errno;
        return -1;
    }
    return real().empty_stream(stream);
}

int fake_sync_parent_dir(const char* path)
{
    if (fake.files.log_finishing)
        std::fprintf(stderr, "sync_parent_dir %s\n", std::filesystem::path(path).filename().c_str());
    return real().sync_parent_dir(path);
}

bool fake_is_directory(const char* path)
{
    // An unset list passes the question on, while a list that is set but empty makes no path a
    // directory. Paths are compared as text, so "/tmp" and "/tmp/" differ.
    if (!fake.files.directories)
        return real().is_directory(path);
    const auto& dirs = *fake.files.directories;
    return path != nullptr && std::find(dirs.begin(), dirs.end(), path) != dirs.end();
}

bool fake_path_exists(const char* path)
{
    fake_files& files = fake.files;
    ++files.exists_calls;
    if (!files.scripted_exists)
        return real().path_exists(path);
    // The call was counted above, so taken_first = 2 makes calls one and two find the name taken.
    // The marker is tested for emptiness because strstr finds an empty string in any path.
    return files.exists_calls <= files.taken_first ||
           (!files.taken_marker.empty() && std::strstr(path, files.taken_marker.c_str()) != nullptr);
}

// ---- services databases ----

os_servent current_service;

void fake_setservent(int stayopen)
{
    fake.service_db.service_stayopen = stayopen;
    fake.service_db.next_service = 0;
}

const os_servent* fake_getservent()
{
    fake_service_db& db = fake.service_db;
    if (db.next_service == db.services.size())
        return nullptr;
    // The entry is copied before its port is put in network order. Converting it in place would
    // swap the port back on a second pass through the list, on a little-endian machine. The next
    // call overwrites the copy, as with the C library's getservent.
    current_service = db.services[db.next_service++];
    current_service.port = os_htons(current_service.port);
    return &current_service;
}

// Shares its counter with fake_endprotoent, so closing both databases once gives 2.
void fake_endservent() { ++fake.service_db.closes; }

void fake_setprotoent(int stayopen)
{
    fake.service_db.protocol_stayopen = stayopen;
    fake.service_db.next_protocol = 0;
}

const os_protoent* fake_getprotoent()
{
    fake_service_db& db = fake.service_db;
    return db.next_protocol == db.protocols.size() ? nullptr : &db.protocols[db.next_protocol++];
}

void fake_endprotoent() { ++fake.service_db.closes; }

// ---- libraries ----

void* fake_load_library(const char* name)
{
    fake_libraries& libs = fake.libraries;
    // Recorded before the refusal is checked, so the list also shows names that gave no library,
    // in the order they were tried.
    libs.asked.push_back(name);
    if (std::find(libs.refused.begin(), libs.refused.end(), name) != libs.refused.end())
        return nullptr;
    return real().load_library(name);
}

void* fake_library_symbol(void* library, const char* name)
{
    return fake.libraries.missing_symbol == name ? nullptr : real().library_symbol(library, name);
}

// ---- event semaphores' system ----

constexpr int FAKE_FIRST_FILE = 500;

// Goes from path to index to object. Unlinking drops the name alone, and a deque keeps its
// elements in place as it grows at the end, so handles given out earlier stay good until fake is
// reset.
fake_semaphore_file* object_at(const std::string& path)
{
    fake_semaphores& sems = fake.semaphores;
    const auto found = sems.names.find(path);
    return found == sems.names.end() ? nullptr : &sems.objects[found->second];
}

// A handle is the address of a fake_semaphore_file in disguise. It must never reach a real
// semaphore call, and a real handle must never come here.
fake_semaphore_file* object_of(os_semaphore* semaphore)
{
    return reinterpret_cast<fake_semaphore_file*>(semaphore);
}

int fake_open_file(const char* path)
{
    fake_semaphores& sems = fake.semaphores;
    // A scripted error comes before the lookup, so a path can fail with, say, EACCES whether or
    // not a semaphore was planted there.
    const auto error = sems.open_errors.find(path);
    if (error != sems.open_errors.end()) {
        errno = error->second;
        return -1;
    }
    if (object_at(path) == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // Numbers start at 500 and are not used again after a close, so a stale descriptor is not
    // mistaken for a newer one. No real file stands behind them.
    const int fd = FAKE_FIRST_FILE + sems.files_opened++;
    sems.open_files[fd] = path;
    return fd;
}

int fake_file_status(int fd, os_file_status* out)
{
    const auto open = fake.semaphores.open_files.find(fd);
    // The descriptor leads to a path and the path to the object it names now. If the name is
    // planted anew after the open, the status is that of the new object.
    const fake_semaphore_file* object =
        open == fake.semaphores.open_files.end() ? nullptr : object_at(open->second);
    if (object == nullptr) {
        errno = EBADF;
        return -1;
    }
    *out = object->status;
    return 0;
}

int fake_path_status(const char* path, os_file_status* out)
{
    const fake_semaphore_file* object = object_at(path);
    if (object == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *out = object->status;
    return 0;
}

void fake_close_file(int fd)
{
    // A second close of the same descriptor, or one of an unknown number, is not counted.
    if (fake.semaphores.open_files.erase(fd) != 0)
        ++fake.semaphores.files_closed;
}

os_semaphore* fake_map_semaphore(int fd)
{
    const auto open = fake.semaphores.open_files.find(fd);
    if (fake.semaphores.map_fails || open == fake.semaphores.open_files.end())
        return nullptr;
    ++fake.semaphores.mapped;
    // Nothing is mapped: the handle is the object itself, so two mappings of one name share one
    // count, as two processes would.
    return reinterpret_cast<os_semaphore*>(object_at(open->second));
}

int fake_unmap_semaphore(os_semaphore*)
{
    ++fake.semaphores.unmapped;
    return 0;
}

os_semaphore* fake_create_semaphore(const char* system_name, unsigned mode)
{
    // The slash that starts the name is skipped: "/abc" becomes "/dev/shm/sem.abc", where Linux
    // keeps named semaphores. Planting and unlinking build the path the same way, and the three
    // must agree.
    const std::string path = std::string("/dev/shm/sem.") + (system_name + 1);
    if (object_at(path) != nullptr) {
        errno = EEXIST;
        return nullptr;
    }
    // Just the permission bits are kept, so 01666 becomes 0666, and no umask is applied. The new
    // semaphore has a count of 0.
    return reinterpret_cast<os_semaphore*>(
        &fake_plant_semaphore(system_name, fake_semaphore_status(mode & 0777)));
}

int fake_close_semaphore(os_semaphore*) { return 0; }

int fake_unlink_semaphore(const char* system_name)
{
    // The object outlives its name, so handles already open go on working, and a later create
    // under this name makes a separate semaphore.
    if (fake.semaphores.names.erase(std::string("/dev/shm/sem.") + (system_name + 1)) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int fake_semaphore_value(os_semaphore* semaphore, int* count)
{
    *count = object_of(semaphore)->count;
    return 0;
}

int fake_post_semaphore(os_semaphore* semaphore)
{
    if (fake.semaphores.post_errno != 0) {
        errno = fake.semaphores.post_errno;
        return -1;
    }
    ++object_of(semaphore)->count;
    return 0;
}

// Never waits: the limit is ignored and an empty semaphore fails at once with take_errno, which a
// test can set to EINTR to play an interrupted wait.
int fake_take_semaphore(os_semaphore* semaphore, int32_t)
{
    fake_semaphore_file* object = object_of(semaphore);
    if (object->count == 0) {
        errno = fake.semaphores.take_errno;
        return -1;
    }
    --object->count;
    return 0;
}

int fake_try_take_semaphore(os_semaphore* semaphore)
{
    fake_semaphore_file* object = object_of(semaphore);
    if (object->count == 0) {
        errno = EAGAIN;
        return -1;
    }
    --object->count;
    return 0;
}

uint32_t fake_effective_user() { return fake.semaphores.effective_user; }

bool fake_user_name(uint32_t user, char* out, size_t size)
{
    const auto found = fake.semaphores.users.find(user);
    if (found == fake.semaphores.users.end())
        return false;
    std::snprintf(out, size, "%s", found->second.c_str());
    return true;
}

// Overwrites just the entries of the parts asked for, so the caller has to save both tables
// beforehand. A new fake takes effect only once it is assigned here.
void install(unsigned parts)
{
    if (parts & FAKE_NETWORK) {
        os.socket = fake_socket;
        os.connect = fake_connect;
        os.recv = fake_recv;
        os.writev = fake_writev;
        os.soclose = fake_soclose;
        os.wait_readable = fake_wait_readable;
        os.set_socket_option = fake_set_socket_option;
    }
    if (parts & FAKE_CLOCK) {
        os.gettimeofday = fake_gettimeofday;
        os.monotonic_ms = fake_monotonic_ms;
    }
    if (parts & FAKE_TIMER) {
        os.arm_read_timer = fake_arm;
        os.disarm_read_timer = fake_disarm;
        os.ignore_sigpipe = fake_ignore_sigpipe;
    }
    if (parts & FAKE_HEAP) {
        os.malloc = fake_malloc;
        os.realloc = fake_realloc;
    }
    if (parts & FAKE_QUERIES)
        os.res_mkquery = fake_res_mkquery;
    if (parts & FAKE_HOSTS) {
        os.gethostbyname = fake_gethostbyname;
        os.gethostbyname6 = fake_gethostbyname6;
    }
    if (parts & FAKE_ENVIRONMENT) {
        os.getenv = fake_getenv;
        os.setenv = fake_os_setenv;
        // Both tables share one fake, so a variable set through os.setenv is also seen by the
        // semaphore code.
        sem_os.getenv = fake_getenv;
    }
    if (parts & FAKE_FILES) {
        os.tempnam = fake_tempnam;
        os.create_file = fake_create_file;
        os.fdopen = fake_fdopen;
        os.rename = fake_rename;
        os.sync_stream = fake_sync_stream;
        os.empty_stream = fake_empty_stream;
        os.sync_parent_dir = fake_sync_parent_dir;
        os.is_directory = fake_is_directory;
        os.path_exists = fake_path_exists;
    }
    if (parts & FAKE_SERVICE_DB) {
        os.setservent = fake_setservent;
        os.getservent = fake_getservent;
        os.endservent = fake_endservent;
        os.setprotoent = fake_setprotoent;
        os.getprotoent = fake_getprotoent;
        os.endprotoent = fake_endprotoent;
    }
    if (parts & FAKE_LIBRARIES) {
        os.load_library = fake_load_library;
        os.library_symbol = fake_library_symbol;
    }
    if (parts & FAKE_SEMAPHORES) {
        sem_os.open_file = fake_open_file;
        sem_os.file_status = fake_file_status;
        sem_os.path_status = fake_path_status;
        sem_os.close_file = fake_close_file;
        sem_os.map_semaphore = fake_map_semaphore;
        sem_os.unmap_semaphore = fake_unmap_semaphore;
        sem_os.create_semaphore = fake_create_semaphore;
        sem_os.close_semaphore = fake_close_semaphore;
        sem_os.unlink_semaphore = fake_unlink_semaphore;
        sem_os.semaphore_value = fake_semaphore_value;
        sem_os.post_semaphore = fake_post_semaphore;
        sem_os.take_semaphore = fake_take_semaphore;
        sem_os.try_take_semaphore = fake_try_take_semaphore;
        sem_os.effective_user = fake_effective_user;
        sem_os.user_name = fake_user_name;
    }
}

}  // namespace

// Writes the map directly, so it works even while setenv_fails is set. With system_underneath,
// erasing a name lets the process's own value show through again.
void fake_setenv(const char* name, const char* value)
{
    if (value == nullptr)
        fake.environment.values.erase(name);
    else
        fake.environment.values[name] = value;
}

fake_semaphore_file& fake_plant_semaphore(const char* system_name, const os_file_status& status)
{
    fake_semaphores& sems = fake.semaphores;
    sems.objects.push_back(fake_semaphore_file{status, 0});
    // Planting a name again points it at the new object, while handles to the old one keep the old
    // count.
    sems.names[std::string("/dev/shm/sem.") + (system_name + 1)] = sems.objects.size() - 1;
    return sems.objects.back();
}

// The owner is read at the time of the call, so a test that changes effective_user must do so
// before asking for a status meant to match it.
os_file_status fake_semaphore_status(uint32_t mode)
{
    return {os_file_kind::regular, fake.semaphores.effective_user, mode,
            sem_posix_services().semaphore_size};
}

// The tables are copied in the initialisers, before install changes them. An inner scope empties
// fake for the outer one too, and its end does not bring the old contents back.
fake_platform_scope::fake_platform_scope(unsigned parts) : saved_os(os), saved_sem(sem_os)
{
    fake = fake_state{};
    install(parts);
}

// fake is left as it is, so a test can still read the records after the scope has ended.
fake_platform_scope::~fake_platform_scope()
{
    os = saved_os;
    sem_os = saved_sem;
}
