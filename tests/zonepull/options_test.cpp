// Tests of the command-line option scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

// A letter followed by a colon takes an argument, so q is the only plain flag. The tests use x and
// y as illegal letters, so neither may be added here without changing those cases.
constexpr const char* OPTIONS = "d:l:s:t:z:f:p:P:q";

// One call's result and the state it leaves.
struct step {
    int result;
    const char* arg;  // expected option_arg after the call; null for none
    int index;        // expected option_index after the call
};

// The steps run against one argument vector without a reset between them, so each step depends on
// the state the earlier ones left.
struct scan_case {
    const char* label;
    std::vector<std::string> args;  // after the program name
    std::vector<step> steps;        // calls in order; the last one ends the check
    std::string messages;           // everything written to stderr
};

// The scanner keeps its place in globals that outlive a call. Without this reset a case would
// start where the previous one stopped. Index 1 passes over the program name.
void reset_scanner()
{
    option_index = 1;
    option_arg = nullptr;
    option_char = 0;
    option_place = "";
}

const char* const NONE = nullptr;

// The index moves on only when the last letter of an element is read: "-qxq" gives 1, 1 and then
// 2. A separate argument moves it by two elements, so "-s1", "-s", "2" gives 2 and then 4. The
// ending call keeps the last option_arg, and both "--" and "--zone" are passed over as they end
// the scan.
const scan_case scan_cases[] = {
    {"no elements", {}, {{-1, NONE, 1}}, ""},
    {"grouped flags", {"-qq", "a"}, {{'q', NONE, 1}, {'q', NONE, 2}, {-1, NONE, 2}}, ""},
    {"attached argument", {"-d5", "a"}, {{'d', "5", 2}, {-1, "5", 2}}, ""},
    {"separate argument", {"-d", "5", "a"}, {{'d', "5", 3}, {-1, "5", 3}}, ""},
    {"flag then argument", {"-qd5"}, {{'q', NONE, 1}, {'d', "5", 2}, {-1, "5", 2}}, ""},
    {"argument swallows letters", {"-dq", "a"}, {{'d', "q", 2}, {-1, "q", 2}}, ""},
    {"argument that looks like an option", {"-t", "-q", "a"}, {{'t', "-q", 3}, {-1, "-q", 3}}, ""},
    {"missing argument", {"-q", "-d"}, {{'q', NONE, 2}, {'?', NONE, 3}},
     "prog: option requires an argument -- d\n"},
    {"illegal letter", {"-x", "a"}, {{'?', NONE, 2}}, "prog: illegal option -- x\n"},
    {"illegal letter inside a group", {"-qxq"}, {{'q', NONE, 1}, {'?', NONE, 1}, {'q', NONE, 2}},
     "prog: illegal option -- x\n"},
    {"colon is no option", {"-:"}, {{'?', NONE, 2}}, "prog: illegal option -- :\n"},
    {"double dash", {"--", "-q"}, {{-1, NONE, 2}}, ""},
    {"long-looking element", {"-q", "--zone", "a"}, {{'q', NONE, 2}, {-1, NONE, 3}}, ""},
    {"lone dash is an operand", {"-", "-q"}, {{-1, NONE, 1}}, ""},
    {"scan stops at the first operand", {"127.0.0.1", "-q"}, {{-1, NONE, 1}}, ""},
    {"later option overrides", {"-s1", "-s", "2", "x"}, {{'s', "1", 2}, {'s', "2", 4}, {-1, "2", 4}}, ""},
};

TEST(NextOption, ScansEachCaseAsTheTableSays)
{
    for (const scan_case& c : scan_cases) {
        SCOPED_TRACE(c.label);
        // All strings must be in place before their addresses are taken, because a growing vector
        // moves them.
        std::vector<std::string> storage = {"prog"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        // The closing null matches what main receives. It is not counted in argc, which comes from
        // the strings.
        argv.push_back(nullptr);
        const int argc = int(storage.size());

        reset_scanner();
        // One capture spans all calls of the case, so a message printed by any step, even an
        // unexpected one, shows in the comparison at the end.
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const int result = next_option(argc, argv.data(), OPTIONS);
            EXPECT_EQ(result, c.steps[i].result);
            EXPECT_EQ(option_index, c.steps[i].index);
            if (c.steps[i].arg == nullptr)
                EXPECT_EQ(option_arg, nullptr);
            else if (option_arg == nullptr)
                ADD_FAILURE() << "option_arg is null, expected " << c.steps[i].arg;
            else
                EXPECT_STREQ(option_arg, c.steps[i].arg);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    }
}

TEST(NextOption, ArgumentPointsIntoTheVectorAndCharIsKeptOnError)
{
    std::string prog = "zp", attached = "-fzone.db", bad = "-y";
    char* argv[] = {prog.data(), attached.data(), bad.data(), nullptr};
    reset_scanner();
    testing::internal::CaptureStderr();
    ASSERT_EQ(next_option(3, argv, OPTIONS), 'f');
    // Two characters, the dash and the f, come before the argument.
    EXPECT_EQ(option_arg, attached.data() + 2);  // no copy is made
    EXPECT_EQ(option_char, 'f');
    ASSERT_EQ(next_option(3, argv, OPTIONS), '?');
    EXPECT_EQ(option_char, 'y');
    EXPECT_EQ(option_arg, attached.data() + 2);  // kept over the error
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zp: illegal option -- y\n");
}

// Where plain char is signed, byte 0xe9 reads as -23. The test requires 233, so the scanner has to
// convert through unsigned char or an equal step.
TEST(NextOption, HighCharactersAreReportedAsPositiveCodes)
{
    std::string prog = "zp", high = "-\xe9";
    char* argv[] = {prog.data(), high.data(), nullptr};
    reset_scanner();
    testing::internal::CaptureStderr();
    EXPECT_EQ(next_option(2, argv, OPTIONS), '?');
    EXPECT_EQ(option_char, 0xe9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zp: illegal option -- \xe9\n");
}

}  // namespace
