// measure: runs one command and reports what it cost.
//
//   measure [-o OUTFILE] [-t SECONDS] -- COMMAND [ARG ...]
//
// Starts COMMAND (its standard output to OUTFILE when given), waits for it
// (killing it after SECONDS when given) and prints one line on standard
// output:
//
//   status=S wall=SECONDS user=SECONDS sys=SECONDS maxrss_kib=K floor_kib=F
//
// S is the exit status (128 + the signal's number when a signal ended it).
// The figures are the child's own, from wait4. Linux counts into a child's
// peak resident size the memory of the process it was forked from as it was
// at the fork, so this runner is built static and small and reports its own
// peak as F: a child's peak is never below F, and peaks near F mean the
// child's own is smaller still.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The child to kill when the time limit runs out.
volatile sig_atomic_t child_to_kill = 0;

void kill_child(int) { kill(pid_t(child_to_kill), SIGKILL); }

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// This process's peak resident size in KiB, from /proc; 0 when unknown.
long own_peak_kib()
{
    FILE* status = fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    fclose(status);
    return kib;
}

int usage()
{
    fputs("usage: measure [-o OUTFILE] [-t SECONDS] -- COMMAND [ARG ...]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* outfile = nullptr;
    unsigned limit = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-' && strcmp(argv[arg], "--") != 0; arg += 2) {
        if (strcmp(argv[arg], "-o") == 0)
            outfile = argv[arg + 1];
        else if (strcmp(argv[arg], "-t") == 0)
            limit = unsigned(strtoul(argv[arg + 1], nullptr, 10));
        else
            return usage();
    }
    if (arg >= argc || strcmp(argv[arg], "--") != 0 || arg + 1 >= argc)
        return usage();
    char** command = argv + arg + 1;
    const long floor_kib = own_peak_kib();
    fflush(stdout);

    const double started = now();
    const pid_t child = fork();
    if (child < 0) {
        perror("measure: fork");
        return 1;
    }
    if (child == 0) {
        if (outfile) {
            const int fd = open(outfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                perror(outfile);
                _exit(127);
            }
            close(fd);
        }
        execvp(command[0], command);
        perror(command[0]);
        _exit(127);
    }
    if (limit > 0) {
        child_to_kill = child;
        signal(SIGALRM, kill_child);
        alarm(limit);
    }
    int wstatus = 0;
    rusage usage_of_child{};
    while (wait4(child, &wstatus, 0, &usage_of_child) < 0)
        ;
    alarm(0);
    const double wall = now() - started;
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    printf("status=%d wall=%.6f user=%.6f sys=%.6f maxrss_kib=%ld floor_kib=%ld\n", status, wall,
           seconds(usage_of_child.ru_utime), seconds(usage_of_child.ru_stime),
           usage_of_child.ru_maxrss, floor_kib);
    return 0;
}
