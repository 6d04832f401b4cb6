// The command line: options first, then positional arguments. The only option
// is -cpuprofile FILE. Parsing is pure; only main turns an outcome into an exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fgload {

struct Options {
  std::string cpuprofile;               // empty: no profile
  std::vector<std::string> positional;  // the input path first; the rest is ignored (an option there too)
};

struct ParseOutcome {
  enum class Kind { Ok, Usage, Invalid };
  Kind kind = Kind::Ok;
  Options options;
  std::string errorLine;  // for Invalid: the line shown before the usage text, no newline
};

// `args` excludes the program name.
ParseOutcome parseOptions(const std::vector<std::string>& args);

// For more than one positional argument: the one line (no newline) that
// tells the user which are ignored, e.g. "ignoring extra arguments: b.tsv".
// Empty when there is nothing to ignore.
std::string extraArgumentsLine(const std::vector<std::string>& positional);

// Why the input path cannot name the database "./<base name>.fg.db" (no
// newline): it is empty or only slashes. Empty when it can.
std::string inputPathError(std::string_view path);

// The usage text, every line ending in a newline.
std::string usageText(std::string_view program);

}  // namespace fgload
