// The command-line option scanner.
#pragma once

// Scanner state, one instance for the process.
extern int option_index;         // next element to scan; after -1, the first operand
extern char* option_arg;         // argument of the option just returned, or null
extern int option_char;          // the option character just scanned
extern const char* option_place; // next character inside the current element

// Gives the next option character, -1 when the options are over, or '?' for
// a letter not in `optstring` or an option missing its argument (after
// writing "<argv[0]>: illegal option -- c" or "...: option requires an
// argument -- c" to the standard error stream).
int next_option(int argc, char* const argv[], const char* optstring);
