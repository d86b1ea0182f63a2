// srvpoke: asks the running name-server daemon to reload, dump its database
// or statistics, or change its debug level, by posting one of its event
// semaphores. Writes nothing on the standard output.
#include <cstdio>
#include <cstring>

#include "platform/event_sem.hpp"
#include "poke_requests.hpp"

namespace {

constexpr int EXIT_POSTED = 0;
constexpr int EXIT_UNKNOWN_REQUEST = 0;
constexpr int EXIT_FAILED = 1;

constexpr const char* usage_lines[] = {
    "Usage: srvpoke -HUP   - reload the database  \n",
    "       srvpoke -INT   - dump the database \n",
    "       srvpoke -IOT   - dump the status   \n",
    "       srvpoke -USR1  - increments debug level \n",
    "       srvpoke -USR2  - turns off debuging \n",
};

void write_usage()
{
    for (const char* line : usage_lines)
        std::fputs(line, stderr);
}

// Writes the lines of one failure, skipping an absent second line.
void write_failure(const std::array<const char*, 2>& lines)
{
    for (const char* line : lines)
        if (line != nullptr)
            std::fputs(line, stderr);
}

// The first request whose argument equals `argument` byte for byte, or null.
const poke_request* find_request(const char* argument)
{
    for (const poke_request& request : poke_requests)
        if (std::strcmp(argument, request.argument) == 0)
            return &request;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        write_usage();
        return EXIT_FAILED;
    }
    const poke_request* request = find_request(argv[1]);
    if (request == nullptr) {
        write_usage();
        return EXIT_UNKNOWN_REQUEST;
    }
    // The handle stays open: the process ends right after the post.
    event_sem_handle handle = 0;
    if (DosOpenEventSem(request->sem_name, &handle) != EVSEM_OK) {
        write_failure(request->open_failure);
        return EXIT_FAILED;
    }
    if (DosPostEventSem(handle) != EVSEM_OK) {
        write_failure(request->post_failure);
        return EXIT_FAILED;
    }
    return EXIT_POSTED;
}
