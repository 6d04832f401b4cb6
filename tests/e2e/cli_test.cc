// The command line as a user types it: option syntax, its errors, the usage
// text, and what counts as the input path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -cpuprofile string\n    \twrite cpu profile to file\n";
}

struct RejectedCase {
  std::vector<std::string> args;
  std::string errorLine;  // before the usage text; empty when the usage comes alone
  std::string program;    // argv[0]; the binary's path when empty
};

// Every one of these stops before anything happens: exit status 2, the usage
// text with the program as invoked, nothing on standard output, no database.
TEST(Cli, RejectedCommandLinesPrintUsageAndCreateNothing) {
  const std::vector<RejectedCase> cases = {
      {{"-h"}, "", ""},
      {{"-help"}, "", "fgload"},
      {{"--help"}, "", "./some dir/loader"},
      {{"-h=x"}, "", "x"},
      {{"--help=", "in.tsv"}, "", "fgload"},
      {{"-x"}, "flag provided but not defined: -x", "fgload"},
      {{"--x=1", "in.tsv"}, "flag provided but not defined: -x", "fgload"},
      {{"-cpuprofile"}, "flag needs an argument: -cpuprofile", "fgload"},
      {{"---x", "in.tsv"}, "bad flag syntax: ---x", "fgload"},
      {{"-=x", "in.tsv"}, "bad flag syntax: -=x", "fgload"},
      {{"--=", "in.tsv"}, "bad flag syntax: --=", "fgload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    e2e::TempDir dir;
    dir.write("in.tsv", "1\t2\n");
    auto result = e2e::run({.args = c.args, .cwd = dir.path(), .program = c.program});
    std::string program = c.program.empty() ? e2e::binaryPath() : c.program;
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, (c.errorLine.empty() ? "" : c.errorLine + "\n") + usage(program));
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(e2e::fileExists(dir.file("in.tsv.fg.db")));
  }
}

TEST(Cli, MissingInputPathIsNamedBeforeTheUsage) {
  e2e::TempDir dir;
  auto result = e2e::run({.args = {}, .cwd = dir.path(), .program = "fgload"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  const std::string text = usage("fgload");
  ASSERT_GT(result.err.size(), text.size()) << result.err;
  std::string line = result.err.substr(0, result.err.size() - text.size());
  EXPECT_EQ(result.err.substr(line.size()), text);
  // One line of its own before the usage, saying what is missing.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("input path"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Arguments that end the options and are then read as the input path.
TEST(Cli, ArgumentsThatEndTheOptionsAreInputPaths) {
  struct Case {
    std::vector<std::string> args;
    std::string input;  // the file loaded, in the current directory
  };
  const std::vector<Case> cases = {
      {{"--", "-weird-name"}, "-weird-name"},
      {{"-"}, "-"},
      {{"--", "--"}, "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    e2e::TempDir dir;
    dir.write(c.input, "1\t2\n");
    auto result = e2e::run({.args = c.args, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    e2e::Db db(dir.file(c.input + ".fg.db"));
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers"), std::vector<std::string>{"1|2"});
  }
}

}  // namespace
