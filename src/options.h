// The command line: options first, then positional arguments. The only option
// is -cpuprofile FILE. Parsing is pure; only main turns an outcome into an exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fgload {

struct Options {
  std::string cpuprofile;               // empty: no profile
  std::vector<std::string> positional;  // the input path first; the rest is ignored
};

struct ParseOutcome {
  enum class Kind { Ok, Usage, Error };
  Kind kind = Kind::Ok;
  Options options;
  std::string errorLine;  // for Error: the line shown before the usage text, no newline
};

// `args` excludes the program name.
ParseOutcome parseOptions(const std::vector<std::string>& args);

// The usage text, every line ending in a newline.
std::string usageText(std::string_view program);

}  // namespace fgload
