// The command line of the built binary: options, help, usage text, the
// checks on the two roots and the exit statuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::RunOptions;
using mondratest::RunResult;
using mondratest::TempTree;

// Text expected on standard output for an explicit -help. Its program name is fixed and its
// options run src, out, help, whereas usageOf names the program as started and lists them
// alphabetically. Both are compared byte for byte, so spacing and the final newline matter.
const std::string kHelp =
    "Usage: mondra -src [source_directory] -out [output_directory]\n"
    "Options:\n"
    "  -src    源文件夹路径 (默认为当前目录)\n"
    "  -out    输出文件夹路径 (默认为 ./out)\n"
    "  -help   显示帮助菜单\n";

// Builds the text that follows a parse error, or stands alone for -h, on standard error. The
// layout is that of Go's flag package: two spaces before the name, then four spaces and a tab
// before the description, with the value type shown for the text options but not for the boolean.
std::string usageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -help\n"
         "    \t显示帮助菜单\n"
         "  -out string\n"
         "    \t输出文件夹路径 (默认为 ./out)\n"
         "  -src string\n"
         "    \t源文件夹路径 (默认为当前目录)\n";
}

// One row of the table below. Rows are filled in by position, so a new or moved field means
// changing them all.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string standardOutput;
  std::string errorLine;  // on standard error, before the usage text
  bool usage;             // whether the usage text follows
  // 2 for command lines that fail to parse. A missing source root still exits with 0 and is
  // reported on standard output.
  int exitStatus;
};

TEST(CommandLine, ArgumentsGiveExactOutputAndStatus) {
  const std::vector<CliCase> cases = {
      {"help", {"-help"}, kHelp, "", false, 0},
      {"help with two dashes", {"--help"}, kHelp, "", false, 0},
      {"help=true", {"-help=true"}, kHelp, "", false, 0},
      {"help before a missing source", {"-help", "-src", "/nonexistent"}, kHelp, "", false, 0},
      {"help after a missing source", {"-src", "/nonexistent", "-help"}, kHelp, "", false, 0},
      {"help=false runs", {"-help=false", "-src", "/nonexistent"}, "源目录不存在: /nonexistent\n", "", false, 0},
      {"-h prints the usage text", {"-h"}, "", "", true, 0},
      {"--h prints the usage text", {"--h"}, "", "", true, 0},
      {"bad boolean", {"-help=yes"}, "", "invalid boolean value \"yes\" for -help: parse error\n", true, 2},
      {"undefined flag", {"-nope"}, "", "flag provided but not defined: -nope\n", true, 2},
      {"missing value", {"-src"}, "", "flag needs an argument: -src\n", true, 2},
      {"three dashes", {"---src", "x"}, "", "bad flag syntax: ---src\n", true, 2},
      {"empty name before =", {"-=x"}, "", "bad flag syntax: -=x\n", true, 2},
      {"error stops before the source check", {"-src", "/nonexistent", "-x"}, "",
       "flag provided but not defined: -x\n", true, 2},
      {"missing source", {"-src", "/nonexistent"}, "源目录不存在: /nonexistent\n", "", false, 0},
      {"last repeat wins", {"-src", "/nonexistent1", "-src=/nonexistent2"}, "源目录不存在: /nonexistent2\n", "", false, 0},
      {"a text option takes the next argument", {"-src", "-out"}, "源目录不存在: -out\n", "", false, 0},
      {"-- ends the options", {"--", "-src", "/nonexistent"}, "", "", false, 0},
      {"source as typed", {"-src", "./missing//dir/"}, "源目录不存在: ./missing//dir/\n", "", false, 0},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row, because a run that passes the source check makes out/ in its
    // working directory. The "--" row does so: its -src is no longer an option, so the empty tree
    // itself is the source and nothing is printed.
    TempTree tree;
    const RunResult result = mondratest::runMondra(c.args, RunOptions{.cwd = tree.path()});
    // For -h the error line is empty and only the usage text remains; for a missing source both
    // parts are empty.
    const std::string expectedError = c.errorLine + (c.usage ? usageOf(mondratest::mondraBinary()) : "");
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, expectedError);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

TEST(CommandLine, UsageTextNamesArgv0AsReceived) {
  if (const std::string why = mondratest::whyArgv0Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  // The space in the name shows that it is printed without quoting or escaping.
  const RunResult result = mondratest::runMondra({"-nope"}, RunOptions{.cwd = tree.path(), .argv0 = "./my mondra"});
  EXPECT_EQ(result.standardError, "flag provided but not defined: -nope\n" + usageOf("./my mondra"));
  EXPECT_EQ(result.exitStatus, 2);
}

TEST(CommandLine, HelpLooksAtNeitherRoot) {
  TempTree tree;
  // The source defaults to the existing working directory, so without -help this run would get as
  // far as making "made".
  const RunResult result = mondratest::runMondra({"-help", "-out", "made"}, RunOptions{.cwd = tree.path()});
  EXPECT_EQ(result.standardOutput, kHelp);
  EXPECT_FALSE(mondratest::exists(tree.at("made")));
}

TEST(CommandLine, DefaultsAreFilledInWhenEmpty) {
  // Three ways to arrive at an empty value: option absent, nothing after the equals sign, and a
  // separate empty argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-src=", "-out="}, std::vector<std::string>{"-out", ""}}) {
    // front() on an empty vector is undefined, hence the check first.
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    TempTree tree;
    const RunResult result = mondratest::runMondra(args, RunOptions{.cwd = tree.path()});
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.exitStatus, 0);
    // The output root is made even when nothing is copied.
    EXPECT_EQ(mondratest::listTree(tree.path()), std::vector<std::string>{"out/"});
  }
}

TEST(CommandLine, ParsingStopsAtTheFirstNonOption) {
  TempTree tree;
  tree.makeDirectory("a");
  // "b" ends the options, so "-out c" is ignored and the default out/ is made instead of c/.
  const RunResult result = mondratest::runMondra({"-src", "a", "b", "-out", "c"}, RunOptions{.cwd = tree.path()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(mondratest::listTree(tree.path()), (std::vector<std::string>{"a/", "out/"}));
}

TEST(CommandLine, OutputRootThatCannotBeMade) {
  TempTree tree;
  tree.write("a.txt", "not a folder");
  // A regular file stands where a parent folder is needed, so the message names a.txt, the part
  // that failed, and not the whole path.
  const RunResult result = mondratest::runMondra({"-out", "a.txt/out/deeper"}, RunOptions{.cwd = tree.path()});
  EXPECT_EQ(result.standardOutput, "无法创建输出目录: mkdir a.txt: not a directory\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(CommandLine, OutputRootMadeWithAllParentsUnderTheUmask) {
  TempTree tree;
  const RunResult result =
      mondratest::runMondra({"-out", "x/y//z/"}, RunOptions{.cwd = tree.path(), .umask = 027});
  EXPECT_EQ(result.exitStatus, 0);
  for (const char* made : {"x", "x/y", "x/y/z"}) {
    SCOPED_TRACE(made);
    // 0777 with the bits of umask 027 removed is 0750, for the parents as well as the last folder.
    // The mask 07777 drops the file type bits from st_mode.
    EXPECT_EQ(mondratest::statOf(tree.at(made)).st_mode & 07777, 0750u);
  }
}

TEST(CommandLine, SourceThatExistsButCannotBeReachedIsLeftToTheWalk) {
  TempTree tree;
  tree.write("a.txt", "");
  // Looking below a regular file fails with "not a directory", which differs from "does not
  // exist", so the source check lets it pass. The existing out/ confirms that the run went beyond
  // that check.
  const RunResult result = mondratest::runMondra({"-src", "a.txt/x"}, RunOptions{.cwd = tree.path()});
  EXPECT_EQ(result.standardOutput, "访问文件时出错: lstat a.txt/x: not a directory\n");
  EXPECT_TRUE(mondratest::exists(tree.at("out")));
}

// The source check follows links: only a root that leads nowhere is missing.
TEST(CommandLine, SourceRootsThatAreLinks) {
  struct Case {
    const char* src;
    std::string standardOutput;
  };
  // A dangling link resolves to "does not exist" and counts as missing; a loop fails with a
  // different error and passes the check. The trailing slash makes even lstat follow the link, so
  // loop/ fails in the walk, while loop.jpg is taken for a photo by its extension and fails on
  // opening.
  const Case cases[] = {
      {"dangling", "源目录不存在: dangling\n"},
      {"dangling/", "源目录不存在: dangling/\n"},
      {"loop", ""},  // exists as a link; the walk visits it and passes it over
      {"loop/", "访问文件时出错: lstat loop/: too many levels of symbolic links\n"},
      {"loop.jpg", "无法读取图片时间戳: loop.jpg, 错误: open loop.jpg: too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    TempTree tree;
    // The target comes first, then the name of the link; the two loops below point at "loop",
    // which points at itself.
    tree.symlink("nowhere", "dangling");
    tree.symlink("loop", "loop");
    tree.symlink("loop", "loop.jpg");
    const RunResult result = mondratest::runMondra({"-src", c.src}, RunOptions{.cwd = tree.path()});
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.exitStatus, 0);
  }
}

TEST(CommandLine, SourceWithoutPermissionIsReportedByTheWalk) {
  if (const std::string why = mondratest::whyNobodyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempTree tree;
  tree.makeDirectory("locked/inner");
  // Made beforehand and opened to everyone by the chmod below, so the run as nobody need not
  // create it in a tree owned by another user.
  tree.makeDirectory("out");
  ::chmod(tree.at("out").c_str(), 0777);
  ::chmod(tree.at("locked").c_str(), 0700);
  // Mode 0700 on "locked" keeps nobody from searching it, so looking up "inner" gives "permission
  // denied" and the source is not reported as missing.
  const RunResult result =
      mondratest::runMondra({"-src", "locked/inner"}, RunOptions{.cwd = tree.path(), .asNobody = true});
  EXPECT_EQ(result.standardOutput, "访问文件时出错: lstat locked/inner: permission denied\n");
  EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
