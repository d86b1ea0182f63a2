// semwatch: stands in for the daemon's side of srvpoke's semaphores.
//
//   semwatch [-t SECONDS] [-H]
//
// Creates the five request semaphores with mode 0600 (only this user and
// root may post them), writes "ready" once all exist, then for every post it
// takes resets the semaphore and writes "post ARGUMENT NAME count=N". It ends
// after SECONDS (-t) or on SIGINT or SIGTERM, and removes the semaphores.
// With -H it holds: it takes no post until it receives SIGUSR1, so that a
// caller can post twice before the first post is taken.
// When a name is taken already, it says by what (the file, its kind, owner
// and mode, and whether srvpoke would post it) and ends with status 1.
// Lines go to the standard output, one flush each; errors to stderr.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "platform/event_sem.hpp"
#include "poke_requests.hpp"

namespace {

constexpr unsigned SEM_MODE = 0600;
constexpr int32_t WAIT_SLICE_MS = 100;
constexpr long LIFETIME_MAX = 86400;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_CREATE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct watch_options {
    long lifetime_seconds = 0; // 0: until a signal
    bool hold = false;
};

std::atomic<bool> stop_watching{false};
std::mutex output_lock;

void write_line(const char* line)
{
    const std::lock_guard<std::mutex> guard(output_lock);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Gives 0 and fills `options`, or -1 for a bad command line.
int parse_options(int argc, char** argv, watch_options& options)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-H") == 0) {
            options.hold = true;
        } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            const long seconds = std::strtol(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || end == argv[i] || seconds < 1 || seconds > LIFETIME_MAX)
                return -1;
            options.lifetime_seconds = seconds;
        } else {
            return -1;
        }
    }
    return 0;
}

// Takes the posts of one semaphore until told to stop.
void watch_semaphore(const poke_request& request, event_sem_handle handle)
{
    while (!stop_watching.load()) {
        if (event_sem_wait(handle, WAIT_SLICE_MS) != EVSEM_OK)
            continue;
        // Reset before reporting, so that whoever reads the line may post again.
        uint32_t post_count = 0;
        if (event_sem_reset(handle, &post_count) != EVSEM_OK)
            continue;
        char line[128];
        std::snprintf(line, sizeof line, "post %s %s count=%u\n", request.argument, request.sem_name,
                      unsigned(post_count));
        write_line(line);
    }
}

// Says what already has the name `sem_name`: what kind of object, whose,
// and whether srvpoke would post it (a semaphore left by an earlier run) or
// refuse it (anything a local user could have put there).
void report_taken_name(const char* sem_name)
{
    event_sem_object object;
    if (event_sem_describe(sem_name, &object) != EVSEM_OK) {
        std::fprintf(stderr, "semwatch: cannot create %s: the name is taken\n", sem_name);
        return;
    }
    // One line: "... a FIFO of user 65534 (nobody), mode 0666, 0 bytes;
    // srvpoke refuses it (not a regular file)".
    std::fprintf(stderr,
                 "semwatch: cannot create %s: the name is taken by %s, a %s of user %u (%s), "
                 "mode %04o, %llu bytes; srvpoke %s%s%s\n",
                 sem_name, object.path, object.kind, unsigned(object.owner), object.owner_name,
                 unsigned(object.mode), static_cast<unsigned long long>(object.size),
                 object.refusal == nullptr ? "would post it (left by an earlier run?)" : "refuses it (",
                 object.refusal == nullptr ? "" : object.refusal, object.refusal == nullptr ? "" : ")");
}

// Creates every semaphore; on a failure removes those it made and gives -1.
int create_semaphores(std::array<event_sem_handle, poke_requests.size()>& handles)
{
    for (size_t i = 0; i < poke_requests.size(); ++i) {
        const uint32_t result = event_sem_create(poke_requests[i].sem_name, SEM_MODE, &handles[i]);
        if (result == EVSEM_OK)
            continue;
        if (result == EVSEM_DUPLICATE_NAME)
            report_taken_name(poke_requests[i].sem_name);
        else
            std::fprintf(stderr, "semwatch: cannot create %s (result %u)\n", poke_requests[i].sem_name,
                         unsigned(result));
        for (size_t made = 0; made < i; ++made) {
            event_sem_close(handles[made]);
            event_sem_remove(poke_requests[made].sem_name);
        }
        return -1;
    }
    return 0;
}

void remove_semaphores(const std::array<event_sem_handle, poke_requests.size()>& handles)
{
    for (size_t i = 0; i < poke_requests.size(); ++i) {
        event_sem_close(handles[i]);
        event_sem_remove(poke_requests[i].sem_name);
    }
}

// Waits for one of the blocked signals in `signals` until the monotonic time
// `deadline` (no limit when its seconds are 0). Gives the signal, or 0 when
// the time ran out.
int wait_for_signal(const sigset_t& signals, const timespec& deadline)
{
    for (;;) {
        int received = 0;
        if (deadline.tv_sec == 0) {
            received = sigwaitinfo(&signals, nullptr);
        } else {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
            if (left_ns <= 0)
                return 0;
            const timespec left{left_ns / 1000000000L, left_ns % 1000000000L};
            received = sigtimedwait(&signals, nullptr, &left);
        }
        if (received > 0)
            return received;
        if (errno == EAGAIN)
            return 0;
    }
}

sigset_t signal_set(std::initializer_list<int> numbers)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : numbers)
        sigaddset(&set, number);
    return set;
}

} // namespace

int main(int argc, char** argv)
{
    watch_options options;
    if (parse_options(argc, argv, options) != 0) {
        std::fputs("usage: semwatch [-t SECONDS] [-H]\n", stderr);
        return EXIT_USAGE;
    }
    // Every thread inherits this mask: the signals are taken only by
    // sigtimedwait below, and a closed output pipe gives an error, not an end
    // that would leave the semaphores behind.
    const sigset_t blocked = signal_set({SIGINT, SIGTERM, SIGUSR1, SIGPIPE});
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    timespec deadline{};
    if (options.lifetime_seconds > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += options.lifetime_seconds;
    }

    std::array<event_sem_handle, poke_requests.size()> handles{};
    if (create_semaphores(handles) != 0)
        return EXIT_CREATE_FAILED;
    write_line("ready\n");

    bool ending = false;
    if (options.hold) {
        const int received = wait_for_signal(signal_set({SIGINT, SIGTERM, SIGUSR1}), deadline);
        ending = received != SIGUSR1;
    }
    if (!ending) {
        std::vector<std::thread> watchers;
        for (size_t i = 0; i < poke_requests.size(); ++i)
            watchers.emplace_back(watch_semaphore, std::cref(poke_requests[i]), handles[i]);
        wait_for_signal(signal_set({SIGINT, SIGTERM}), deadline);
        stop_watching.store(true);
        for (std::thread& watcher : watchers)
            watcher.join();
    }
    remove_semaphores(handles);
    write_line("done\n");
    return EXIT_DONE;
}
