// The command-line option scanner.
#include "options.hpp"

#include <cstdio>
#include <cstring>

// Scans options one letter per call, keeping its place between calls in option_index and
// option_place. While option_place has text left, a call goes on inside the same element, so -dq
// gives d, then q; once it is empty, start_element opens the next one. option_index moves on only
// when an element is used up.
int option_index = 1;
char* option_arg = nullptr;
int option_char = 0;
const char* option_place = "";

namespace {

// "<argv[0]><text><c>\n" on stderr, in pieces, whatever quiet says.
void report_option(char* const argv[], const char* text, int c)
{
    std::fputs(argv[0] != nullptr ? argv[0] : "", stderr);
    std::fputs(text, stderr);
    std::fputc(c, stderr);
    std::fputc('\n', stderr);
}

// Moves option_place to the next element; false when the options are over.
bool start_element(int argc, char* const argv[])
{
    if (option_index >= argc)
        return false;
    option_place = argv[option_index];
    if (*option_place != '-')
        return false;
    ++option_place;
    if (*option_place == '\0')
        return false;  // "-" alone is the first operand
    if (*option_place == '-') {
        ++option_index;  // "--..." is used up; operands follow it
        return false;
    }
    return true;
}

}  // namespace

int next_option(int argc, char* const argv[], const char* optstring)
{
    if (*option_place == '\0' && !start_element(argc, argv))
        return -1;

    option_char = static_cast<unsigned char>(*option_place++);
    // A colon in optstring marks an option that takes an argument, so strchr would wrongly accept
    // ':' as a letter.
    const char* letter = option_char == ':' ? nullptr : std::strchr(optstring, option_char);
    if (letter == nullptr) {
        if (*option_place == '\0')
            ++option_index;
        report_option(argv, ": illegal option -- ", option_char);
        return '?';
    }

    if (letter[1] != ':') {
        option_arg = nullptr;
        if (*option_place == '\0')
            ++option_index;
        return option_char;
    }

    // With "z:" in optstring, "-zfoo" gives "foo" from the same element; "-z" takes the whole next
    // element, even one beginning with '-'.
    if (*option_place != '\0') {
        option_arg = const_cast<char*>(option_place);
    } else if (++option_index >= argc) {
        option_place = "";
        report_option(argv, ": option requires an argument -- ", option_char);
        return '?';
    } else {
        option_arg = argv[option_index];
    }
    // The argument used up the element, so the next call must open a new one.
    option_place = "";
    ++option_index;
    return option_char;
}
