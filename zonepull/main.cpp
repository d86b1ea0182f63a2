/*
 * Hands the command line to zonepull_main, which never returns here.
 */
#include "entry.hpp"

int main(int argc, char* argv[]) { zonepull_main(argc, argv); }
