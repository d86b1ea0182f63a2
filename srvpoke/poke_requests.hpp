// The requests that srvpoke can send to the name-server daemon: one row per
// event semaphore the daemon waits on.
#pragma once

#include <array>

// One request: the argument that selects it, the semaphore it posts, and the
// lines written when that semaphore cannot be opened or posted (a row has
// one or two of each; an absent second line is null).
struct poke_request {
    const char* argument;
    const char* sem_name;
    std::array<const char*, 2> open_failure;
    std::array<const char*, 2> post_failure;
};

// The requests in the order the argument is compared with them. The failure
// lines differ from row to row on purpose; the daemon's administrators know
// them as they are.
constexpr std::array<poke_request, 5> poke_requests{{
    {"-HUP", "\\SEM32\\NSONHUP",
     {"Could not open NSONHUP semaphor:\n", nullptr},
     {"Could not post to NSONHUP semaphor:\n", "zonesrv.exe may not be running:\n"}},
    {"-INT", "\\SEM32\\NSDUMP",
     {"Could not open NSDUMP semaphor:\n", "zonesrv.exe may not be running:\n"},
     {"Could not post to NSDUMP semaphor:\n", "zonesrv.exe may not be running:\n"}},
    {"-IOT", "\\SEM32\\NSSTAT",
     {"Could not open NSSTAT semaphor:\n", "zonesrv.exe may not be running:\n"},
     {"Could not post to NSSTAT semaphor:\n", nullptr}},
    {"-USR1", "\\SEM32\\NSUSR1",
     {"Could not open NSUSR1 semaphor:\n", "zonesrv.exe may not be running:\n"},
     {"Could not post to NSUSR1 semaphor:\n", nullptr}},
    {"-USR2", "\\SEM32\\NSUSR2",
     {"Could not open NSUSR2 semaphor:\n", "zonesrv.exe may not be running:\n"},
     {"Could not post to NSUSR2 semaphor:\n", nullptr}},
}};
