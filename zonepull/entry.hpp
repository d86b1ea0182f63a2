// The agent's entry: command line, working files and outcome.
#pragma once

// Runs the agent over the command line; never returns (every path exits).
[[noreturn]] void zonepull_main(int argc, char* argv[]);
