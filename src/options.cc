#include "options.h"

#include "control_bytes.h"

namespace fgload {

namespace {

ParseOutcome failure(std::string line) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::Invalid;
  outcome.errorLine = std::move(line);
  return outcome;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++next;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name != "cpuprofile") {
      if (name == "h" || name == "help") {
        ParseOutcome usage;
        usage.kind = ParseOutcome::Kind::Usage;
        return usage;
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return failure("flag needs an argument: -" + name);
    outcome.options.cpuprofile = value;
  }
  outcome.options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return outcome;
}

std::string extraArgumentsLine(const std::vector<std::string>& positional) {
  if (positional.size() < 2) return "";
  std::string line = "ignoring extra arguments:";
  bool option = false;
  for (std::size_t i = 1; i < positional.size(); ++i) {
    line += ' ';
    // The names come from the shell (a glob may match any file name).
    line += escapeControlBytes(positional[i]);
    option = option || (positional[i].size() >= 2 && positional[i][0] == '-');
  }
  if (option) line += " (options go before the input path)";
  return line;
}

std::string inputPathError(std::string_view path) {
  if (path.find_first_not_of('/') != std::string_view::npos) return "";
  std::string line = "input path \"";
  line += path;
  line += "\" has no base name to name the database after";
  return line;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n  -cpuprofile string\n    \twrite cpu profile to file\n");
  return text;
}

}  // namespace fgload
