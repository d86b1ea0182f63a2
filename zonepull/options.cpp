// The command-line option scanner. (to be written)
#include "options.hpp"

int option_index = 1;
char* option_arg = nullptr;
int option_char = 0;
const char* option_place = "";

int next_option(int, char* const[], const char*) { return -1; }
