// The control-socket clients, in the child the POSIX services start, against a scripted
// server on a local socket: the request NSD's protocol sends, how each kind
// of answer (or none) ends the reload, and the one deadline of the child
// that asks, which neither silence nor a trickle of bytes stretches.
#include "control/control_client.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class server_mode {
    answer,   // reads the request line, writes the answer, closes
    hold,     // reads the request line, then waits for the client to go
    trickle,  // writes the answer a byte every 200 ms, never closing first
};

// A listening local socket in a fresh directory, served by one thread that
// takes one connection; it ends by itself once the client has gone.
class scripted_server {
public:
    scripted_server(std::string answer, server_mode mode) : answer_(std::move(answer)), mode_(mode)
    {
        char dir_template[] = "/tmp/zpd-control-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        path_ = dir_ + "/ctl";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    // What the client sent, once the server has ended.
    std::string request()
    {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    void serve()
    {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0)
            return;
        char c = 0;
        if (mode_ == server_mode::trickle) {
            // A byte at a time, each well within any one receive's time-out.
            for (size_t i = 0; i < 100; ++i) {
                const char byte = i < answer_.size() ? answer_[i] : 'x';
                if (::send(conn, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            ::close(conn);
            return;
        }
        while (::read(conn, &c, 1) == 1) {
            request_ += c;
            if (c == '\n')
                break;
        }
        if (mode_ == server_mode::hold) {
            while (::read(conn, &c, 1) > 0) {
            }
        } else {
            (void)!::write(conn, answer_.data(), answer_.size());
        }
        ::close(conn);
    }

    std::string answer_;
    server_mode mode_;
    std::string dir_, path_;
    int listener_ = -1;
    std::string request_;
    std::thread thread_;
};

struct child_outcome {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
    std::string said;
    int64_t took_ms = 0;
};

// Starts the control child and waits for its end (killing it when it
// outlives `give_up_ms`, which no passing case comes near).
child_outcome reload_in_child(proc_control_kind kind, const std::string& path, int timeout_ms,
                              bool terminate_at_once = false, int64_t give_up_ms = 20000)
{
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count());
    };
    child_outcome out;
    const proc_child c = control_start_reload(kind, path, "z.example", timeout_ms);
    EXPECT_GT(c.pid, 0);
    if (c.pid <= 0)
        return out;
    if (terminate_at_once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        proc_posix_services().terminate(c.pid, false);
    }
    for (;;) {
        pollfd p{c.output_fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        char buf[512];
        const long n = proc_posix_services().read(c.output_fd, buf, sizeof buf);
        if (n > 0)
            out.said.append(buf, size_t(n));
        else if (n == 0 || n == -1)
            break;
        if (elapsed_ms() > give_up_ms) {
            ADD_FAILURE() << "the control child outlived " << give_up_ms << " ms";
            ::kill(c.pid, SIGKILL);
        }
    }
    ::close(c.output_fd);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    out.took_ms = elapsed_ms();
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    if (!out.said.empty() && out.said.back() == '\n')
        out.said.pop_back();
    return out;
}

struct answer_case {
    const char* name;
    const char* answer;
    server_mode mode;
    int status;
    const char* said;
};

TEST(ControlClient, NsdReloadSendsOneLineAndReadsTheAnswer)
{
    const answer_case cases[] = {
        {"taken", "ok\n", server_mode::answer, 0, ""},
        {"refused", "error zone z.example not configured\n", server_mode::answer, 1,
         "error zone z.example not configured"},
        {"closed without a word", "", server_mode::answer, 1, "no answer"},
        {"never answers", "", server_mode::hold, 1, "Connection timed out"},
    };
    for (const answer_case& c : cases) {
        scripted_server server(c.answer, c.mode);
        const child_outcome out = reload_in_child(proc_control_kind::nsd, server.path(), 300);
        EXPECT_TRUE(out.exited) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.said, c.said) << c.name;
        EXPECT_EQ(server.request(), "NSDCT1 reload z.example\n") << c.name;
    }
}

// One deadline bounds the whole request: a server that sends a byte every
// 200 ms keeps every single receive short, yet the child says "timed out"
// when the request's time is up, for either protocol. The Knot bytes open a
// long data item, so that its reader keeps waiting for the rest.
TEST(ControlClient, TrickledAnswerEndsAtTheDeadline)
{
    const struct {
        proc_control_kind kind;
        std::string trickle;
    } cases[] = {
        {proc_control_kind::knot, std::string("\x01\x10\xff\xff", 4)},
        {proc_control_kind::nsd, "o"},
    };
    for (const auto& c : cases) {
        scripted_server server(c.trickle, server_mode::trickle);
        const child_outcome out = reload_in_child(c.kind, server.path(), 1000);
        const char* name = c.kind == proc_control_kind::knot ? "knot" : "nsd";
        EXPECT_TRUE(out.exited) << name;
        EXPECT_EQ(out.status, 1) << name;
        EXPECT_EQ(out.said, "Connection timed out") << name;
        EXPECT_GE(out.took_ms, 900) << name;
        EXPECT_LT(out.took_ms, 3000) << name;
    }
}

// The loop's SIGTERM ends a child that waits on a silent server at once:
// the child takes none of the loop's blocked signals with it.
TEST(ControlClient, TerminateEndsAWaitingChildAtOnce)
{
    for (const proc_control_kind kind : {proc_control_kind::nsd, proc_control_kind::knot}) {
        scripted_server server("", server_mode::hold);
        sigset_t blocked, saved;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
        const child_outcome out = reload_in_child(kind, server.path(), 10000, true);
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        EXPECT_FALSE(out.exited);
        EXPECT_EQ(out.status, SIGTERM);
        EXPECT_LT(out.took_ms, 2000);
    }
}

// Where nothing listens, either kind says why at once; so does NSD's for a
// path no socket address holds.
TEST(ControlClient, NothingListeningFailsWithTheSystemsReason)
{
    const struct {
        proc_control_kind kind;
        std::string path;
        const char* said;
    } cases[] = {
        {proc_control_kind::nsd, "/nonexistent/zpd/ctl", "No such file or directory"},
        {proc_control_kind::knot, "/nonexistent/zpd/ctl", "No such file or directory"},
        {proc_control_kind::nsd, "/nonexistent/" + std::string(200, 'z'), "the socket path is too long"},
    };
    for (const auto& c : cases) {
        const child_outcome out = reload_in_child(c.kind, c.path, 200);
        EXPECT_EQ(out.status, 1) << c.path;
        EXPECT_EQ(out.said, c.said) << c.path;
    }
}

// A Knot socket that closes without an answer block fails the reload.
TEST(ControlClient, KnotConnectionClosedEarlyFails)
{
    scripted_server server("", server_mode::answer);
    const child_outcome out = reload_in_child(proc_control_kind::knot, server.path(), 200);
    EXPECT_EQ(out.status, 1);
    EXPECT_FALSE(out.said.empty());
}

}  // namespace
