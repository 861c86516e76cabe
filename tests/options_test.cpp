/*
 * Feeds argument lists to parseCommandLine and compares the outcome, the parsed options and the
 * text meant for standard error. Accepted lists give Outcome::run and no text. Lists that stop the
 * program give exitSuccess with the usage text alone, or exitUsageError with one message followed
 * by the usage text. Both tables put the program name "mondra" in front of their arguments, which
 * is the name the expected usage text carries.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = ParsedCommandLine::Outcome;

// Compared byte for byte, including the four spaces and the tab before each description. The first
// line holds the program name, so a test that uses another name keeps only what follows it.
const std::string usage =
    "Usage of mondra:\n"
    "  -help\n"
    "    \t显示帮助菜单\n"
    "  -out string\n"
    "    \t输出文件夹路径 (默认为 ./out)\n"
    "  -src string\n"
    "    \t源文件夹路径 (默认为当前目录)\n";

// Builds an argv shaped like the one main receives: the program name comes first, and a null
// pointer that the count leaves out comes last. The pointers borrow from the strings in arguments,
// which must stay unchanged until the parser returns.
ParsedCommandLine parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

// An empty src or out is expected both when the option is absent and when its value is empty. The
// defaults named in the usage text are not filled in by the parser.
struct RunCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  std::string src;
  std::string out;
  bool help;
};

// Where parsing ends decides what is set. In "-src x -- -out y" the "--" stands where an option is
// due, so parsing ends and out stays empty. In "-out -- -src s" it is the value of -out, so
// parsing goes on and src becomes "s". In "-help false -src x" the word "false" is a non-option:
// help stays true and src is never reached.
TEST(ParseCommandLine, AcceptedArguments) {
  const RunCase cases[] = {
      {"no arguments", {}, "", "", false},
      {"empty values with =", {"-src=", "-out="}, "", "", false},
      {"empty next argument", {"-src", ""}, "", "", false},
      {"values with and without =", {"-src", "/a", "--out=/b"}, "/a", "/b", false},
      {"help before a text option", {"-help", "-src", "/x"}, "/x", "", true},
      {"help after a text option", {"-src", "/x", "-help"}, "/x", "", true},
      {"two dashes", {"--help", "--src", "s"}, "s", "", true},
      {"help=TRUE", {"-help=TRUE"}, "", "", true},
      {"help=0", {"-help=0"}, "", "", false},
      {"help=F after help", {"-help", "-help=F"}, "", "", false},
      {"help never takes the next argument", {"-help", "false", "-src", "x"}, "", "", true},
      {"a non-option ends parsing", {"-src", "a", "b", "-out", "c"}, "a", "", false},
      {"a first non-option ignores all", {"photos", "-src", "x"}, "", "", false},
      {"last value wins", {"-src", "x", "-src", "y"}, "y", "", false},
      {"empty value wins last", {"-out", "x", "-out="}, "", "", false},
      {"-- is consumed and ends parsing", {"-src", "x", "--", "-out", "y"}, "x", "", false},
      {"-- alone", {"--"}, "", "", false},
      {"a lone - ends parsing", {"-", "-src", "x"}, "", "", false},
      {"value taken whatever it looks like", {"-src", "-out"}, "-out", "", false},
      {"value taken even if it is --", {"-out", "--", "-src", "s"}, "s", "--", false},
      {"split at the first =", {"-src=a=b"}, "a=b", "", false},
      {"bytes kept as typed", {"-src", " a\xff/./b/ "}, " a\xff/./b/ ", "", false},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"mondra"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_EQ(parsed.outcome, Outcome::run);
    EXPECT_EQ(parsed.options.src, c.src);
    EXPECT_EQ(parsed.options.out, c.out);
    EXPECT_EQ(parsed.options.help, c.help);
    EXPECT_EQ(parsed.standardError, "");
  }
}

TEST(ParseCommandLine, EveryBooleanSpelling) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(yes);
    // Help is turned off first, so the true result has to come from the spelling under test.
    const ParsedCommandLine parsed = parse({"mondra", "-help=false", std::string("-help=") + yes});
    EXPECT_EQ(parsed.outcome, Outcome::run);
    EXPECT_TRUE(parsed.options.help);
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(no);
    // Help is turned on first. Since it is false by default, a spelling that was ignored would
    // otherwise pass unnoticed.
    const ParsedCommandLine parsed = parse({"mondra", "-help", std::string("--help=") + no});
    EXPECT_EQ(parsed.outcome, Outcome::run);
    EXPECT_FALSE(parsed.options.help);
  }
}

struct StopCase {
  const char* name;
  std::vector<std::string> arguments;
  Outcome outcome;
  std::string standardError;
};

// "-h" prints the usage text and ends with success, whereas "-help" sets an option and lets the
// program run. Messages name an option with one dash however it was typed, so "--out" without a
// value is reported as "-out", and "--x=y=z" as "-x". A bad boolean value is quoted and escaped,
// with a newline shown as \n and byte 0xff as \xff, but an argument with bad syntax is repeated
// raw.
TEST(ParseCommandLine, ErrorsAndTheParsersOwnHelp) {
  const std::string boolError = "invalid boolean value ";
  const StopCase cases[] = {
      {"-h", {"-h"}, Outcome::exitSuccess, usage},
      {"--h", {"--h"}, Outcome::exitSuccess, usage},
      {"-h=x", {"-h=x"}, Outcome::exitSuccess, usage},
      {"-h stops before a later error", {"-src", "a", "-h", "-bogus"}, Outcome::exitSuccess, usage},
      {"help=yes", {"-help=yes"}, Outcome::exitUsageError,
       boolError + "\"yes\" for -help: parse error\n" + usage},
      {"help= empty", {"-help="}, Outcome::exitUsageError,
       boolError + "\"\" for -help: parse error\n" + usage},
      {"help=tRUE", {"--help=tRUE"}, Outcome::exitUsageError,
       boolError + "\"tRUE\" for -help: parse error\n" + usage},
      {"boolean value quoted", {"-help=a\"\\\n\xff"}, Outcome::exitUsageError,
       boolError + "\"a\\\"\\\\\\n\\xff\" for -help: parse error\n" + usage},
      {"three dashes", {"---x"}, Outcome::exitUsageError, "bad flag syntax: ---x\n" + usage},
      {"no name before =", {"-=x"}, Outcome::exitUsageError, "bad flag syntax: -=x\n" + usage},
      {"two dashes, no name before =", {"--=x"}, Outcome::exitUsageError,
       "bad flag syntax: --=x\n" + usage},
      {"bad syntax shown raw", {"---\xff\n"}, Outcome::exitUsageError,
       "bad flag syntax: ---\xff\n\n" + usage},
      {"missing value", {"-src"}, Outcome::exitUsageError, "flag needs an argument: -src\n" + usage},
      {"missing value after others", {"-src", "a", "--out"}, Outcome::exitUsageError,
       "flag needs an argument: -out\n" + usage},
      {"undefined", {"-unknown"}, Outcome::exitUsageError,
       "flag provided but not defined: -unknown\n" + usage},
      {"undefined, value not shown", {"--x=y=z"}, Outcome::exitUsageError,
       "flag provided but not defined: -x\n" + usage},
      {"names are case-sensitive", {"-Help"}, Outcome::exitUsageError,
       "flag provided but not defined: -Help\n" + usage},
      {"an error after good options", {"-src", "a", "-out", "b", "-v"}, Outcome::exitUsageError,
       "flag provided but not defined: -v\n" + usage},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"mondra"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ParsedCommandLine parsed = parse(arguments);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.standardError, c.standardError);
  }
}

// A space and a byte that is not valid UTF-8 must reach the heading unescaped, and the directory
// part must stay.
TEST(ParseCommandLine, UsageNamesTheProgramExactlyAsReceived) {
  const ParsedCommandLine parsed = parse({"./build dir/mondra\xff", "-x"});
  EXPECT_EQ(parsed.outcome, Outcome::exitUsageError);
  // Everything after the first newline of usage is reused, which drops its "Usage of mondra:"
  // line.
  EXPECT_EQ(parsed.standardError,
            "flag provided but not defined: -x\n"
            "Usage of ./build dir/mondra\xff:\n" +
                usage.substr(usage.find('\n') + 1));
}

// With a count of zero even the program name is missing and argv[0] is the null terminator. This
// must parse like a command line without options.
TEST(ParseCommandLine, EmptyArgumentVector) {
  const char* const argv[] = {nullptr};
  const ParsedCommandLine parsed = parseCommandLine(0, argv);
  EXPECT_EQ(parsed.outcome, Outcome::run);
  EXPECT_EQ(parsed.standardError, "");
  EXPECT_EQ(parsed.options.src, "");
}

}  // namespace
