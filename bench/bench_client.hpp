// Shared by the benchmark's clients (null_client, writer_alone): their
// command line and the queries they send.
#pragma once

#include "platform/os.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// "-z ZONE -p PORT [-f OUTFILE] ADDRESS"; -f only where the client writes
// a file.
struct client_args {
    const char* zone = nullptr;
    const char* outfile = nullptr;
    unsigned long port = 53;
    const char* address = nullptr;
};

// False when the command line is not of that form (a zone, an output file
// where one is wanted, one address, a port from 1 to 65535).
inline bool read_client_args(int argc, char** argv, bool wants_outfile, client_args& args)
{
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (std::strcmp(argv[arg], "-z") == 0)
            args.zone = argv[arg + 1];
        else if (std::strcmp(argv[arg], "-p") == 0)
            args.port = std::strtoul(argv[arg + 1], nullptr, 10);
        else if (wants_outfile && std::strcmp(argv[arg], "-f") == 0)
            args.outfile = argv[arg + 1];
        else
            break;
    }
    if (!args.zone || (wants_outfile && !args.outfile) || arg + 1 != argc || args.port == 0 ||
        args.port > 65535)
        return false;
    args.address = argv[arg];
    return true;
}

// Sends the framed query of `type` (class IN) for `zone` on `sock`.
inline bool send_query(int sock, const char* zone, int type)
{
    constexpr int QUERY_OPCODE = 0;
    constexpr int CLASS_IN = 1;
    unsigned char query[512];
    const int len = os.res_mkquery(QUERY_OPCODE, zone, CLASS_IN, type, nullptr, 0, nullptr, query,
                                   int(sizeof query));
    if (len < 0)
        return false;
    const uint8_t frame[2] = {uint8_t(len >> 8), uint8_t(len)};
    const os_iovec pieces[2] = {{frame, 2}, {query, size_t(len)}};
    return os.writev(sock, pieces, 2) == len + 2;
}
