#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fgload {
namespace {

using Kind = ParseOutcome::Kind;

TEST(ParseOptions, FollowsTheFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string cpuprofile;
    std::vector<std::string> positional;
    std::string errorLine;
  };
  const Case cases[] = {
      {{"in.tsv"}, Kind::Ok, "", {"in.tsv"}, ""},
      {{"in.tsv", "more", "-cpuprofile=x"}, Kind::Ok, "", {"in.tsv", "more", "-cpuprofile=x"}, ""},
      {{"-cpuprofile", "p.out", "in.tsv"}, Kind::Ok, "p.out", {"in.tsv"}, ""},
      {{"--cpuprofile", "p.out", "in.tsv"}, Kind::Ok, "p.out", {"in.tsv"}, ""},
      {{"-cpuprofile=p.out", "in.tsv"}, Kind::Ok, "p.out", {"in.tsv"}, ""},
      {{"-cpuprofile=", "in.tsv"}, Kind::Ok, "", {"in.tsv"}, ""},
      {{"-cpuprofile=a=b", "in.tsv"}, Kind::Ok, "a=b", {"in.tsv"}, ""},
      {{"-cpuprofile", "-in", "x"}, Kind::Ok, "-in", {"x"}, ""},            // the value may start with a dash
      {{"-cpuprofile=a", "-cpuprofile=b", "x"}, Kind::Ok, "b", {"x"}, ""},  // last one wins
      {{"-", "x"}, Kind::Ok, "", {"-", "x"}, ""},                           // a lone dash is positional
      {{"--", "-cpuprofile=x"}, Kind::Ok, "", {"-cpuprofile=x"}, ""},
      {{}, Kind::Ok, "", {}, ""},
      {{"-h"}, Kind::Usage, "", {}, ""},
      {{"--help"}, Kind::Usage, "", {}, ""},
      {{"-help=yes"}, Kind::Usage, "", {}, ""},
      {{"-x", "in"}, Kind::Invalid, "", {}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, Kind::Invalid, "", {}, "flag provided but not defined: -verbose"},
      {{"-cpuprofile"}, Kind::Invalid, "", {}, "flag needs an argument: -cpuprofile"},
      {{"---x"}, Kind::Invalid, "", {}, "bad flag syntax: ---x"},
      {{"-=x"}, Kind::Invalid, "", {}, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::Invalid, "", {}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    ParseOutcome got = parseOptions(c.args);
    EXPECT_EQ(got.kind, c.kind) << label;
    if (c.kind == Kind::Ok) {
      EXPECT_EQ(got.options.cpuprofile, c.cpuprofile) << label;
      EXPECT_EQ(got.options.positional, c.positional) << label;
    }
    if (c.kind == Kind::Invalid) {
      EXPECT_EQ(got.errorLine, c.errorLine) << label;
    }
  }
}

TEST(ExtraArgumentsLine, NamesWhatIsIgnoredOnOneLine) {
  struct Case {
    std::vector<std::string> positional;
    std::string line;
  };
  const Case cases[] = {
      {{}, ""},
      {{"in.tsv"}, ""},
      {{"a.tsv", "b.tsv"}, "ignoring extra arguments: b.tsv"},
      {{"a.tsv", "b.tsv", "c d.tsv"}, "ignoring extra arguments: b.tsv c d.tsv"},
      {{"in.tsv", "-cpuprofile", "p.gz"},
       "ignoring extra arguments: -cpuprofile p.gz (options go before the input path)"},
      {{"in.tsv", "-"}, "ignoring extra arguments: -"},  // a lone dash is a file name
      {{"in.tsv", "new\nline\x1b"}, "ignoring extra arguments: new\\x0Aline\\x1B"},
      {{"in.tsv", ""}, "ignoring extra arguments: "},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.positional) label += "[" + a + "]";
    EXPECT_EQ(extraArgumentsLine(c.positional), c.line) << label;
  }
}

TEST(InputPathError, RefusesPathsWithoutABaseName) {
  const std::string refused[] = {"", "/", "//", "///"};
  for (const std::string& path : refused) {
    EXPECT_EQ(inputPathError(path), "input path \"" + path + "\" has no base name to name the database after")
        << "[" << path << "]";
  }
  const std::string accepted[] = {"in.tsv", "dir/", "/in.tsv", "/dir//", "-", ".", " "};
  for (const std::string& path : accepted) EXPECT_EQ(inputPathError(path), "") << "[" << path << "]";
}

TEST(UsageText, NamesTheProgramAsInvoked) {
  EXPECT_EQ(usageText("./bin/fgload"),
            "Usage of ./bin/fgload:\n  -cpuprofile string\n    \twrite cpu profile to file\n");
}

}  // namespace
}  // namespace fgload
