// The control-socket clients of the POSIX services against a scripted
// server on a local socket: the request NSD's protocol sends, and how each
// kind of answer (or none) ends the reload.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A listening local socket in a fresh directory, served by one thread that
// takes one connection, reads the request line, then answers `answer` and
// closes (or, with `hold`, keeps the connection open without answering
// until the client has gone).
class scripted_server {
public:
    scripted_server(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold)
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
        while (::read(conn, &c, 1) == 1) {
            request_ += c;
            if (c == '\n')
                break;
        }
        if (hold_) {
            while (::read(conn, &c, 1) > 0) {
            }
        } else {
            (void)!::write(conn, answer_.data(), answer_.size());
        }
        ::close(conn);
    }

    std::string answer_;
    bool hold_;
    std::string dir_, path_;
    int listener_ = -1;
    std::string request_;
    std::thread thread_;
};

struct answer_case {
    const char* name;
    const char* answer;
    bool hold;
    bool ok;
    const char* error;
};

TEST(ControlClient, NsdReloadSendsOneLineAndReadsTheAnswer)
{
    const answer_case cases[] = {
        {"taken", "ok\n", false, true, ""},
        {"refused", "error zone z.example not configured\n", false, false, "error zone z.example not configured"},
        {"closed without a word", "", false, false, "no answer"},
        {"never answers", "", true, false, "Connection timed out"},
    };
    for (const answer_case& c : cases) {
        scripted_server server(c.answer, c.hold);
        std::string error;
        const bool ok =
            proc_posix_services().control_reload(proc_control_kind::nsd, server.path(), "z.example", 200, &error);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(server.request(), "NSDCT1 reload z.example\n") << c.name;
    }
}

// Where nothing listens, either kind says why at once.
TEST(ControlClient, NothingListeningFailsWithTheSystemsReason)
{
    for (const proc_control_kind kind : {proc_control_kind::nsd, proc_control_kind::knot}) {
        std::string error;
        EXPECT_FALSE(proc_posix_services().control_reload(kind, "/nonexistent/zpd/ctl", "z.example", 200, &error));
        EXPECT_EQ(error, "No such file or directory");
    }
}

// A Knot socket that closes without an answer block fails the reload.
TEST(ControlClient, KnotConnectionClosedEarlyFails)
{
    scripted_server server("", false);
    std::string error;
    EXPECT_FALSE(proc_posix_services().control_reload(proc_control_kind::knot, server.path(), "z.example", 200, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
