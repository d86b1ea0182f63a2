// The agent's entry: command line, working files and outcome. (to be written)
#include "entry.hpp"

#include <cstdlib>

#include "ns.hpp"
#include "transfer.hpp"

void zonepull_main(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    std::exit(RESULT_FAIL);
}
