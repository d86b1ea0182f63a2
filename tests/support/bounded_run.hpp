// Runs a step that could hang (an open of a named pipe waits for a writer)
// in a child process that an alarm ends, so that a test fails rather than
// hangs; the step's own verdict comes back as the child's exit status.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// "ok" when `step` gave true within `seconds`; "false" when it gave false;
// "hung" when the alarm ended it; else what ended it.
inline std::string run_bounded(const std::function<bool()>& step, unsigned seconds = 5)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "hung" : "signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "ok" : "false";
}
