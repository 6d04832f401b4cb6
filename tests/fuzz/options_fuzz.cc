// The option parser on argument vectors decoded from arbitrary bytes (NUL
// separates the arguments). It must never crash, and every outcome must be
// one the command-line rules allow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "options.h"

namespace {

using fuzz::check;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The argument without its one or two leading dashes.
std::string_view optionBody(std::string_view arg) {
  arg.remove_prefix(startsWith(arg, "--") ? 2 : 1);
  return arg;
}

std::string_view optionName(std::string_view arg) {
  std::string_view body = optionBody(arg);
  return body.substr(0, body.find('='));
}

bool isOption(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

void checkError(const std::vector<std::string>& args, const std::string& line) {
  const std::string bad = "bad flag syntax: ";
  const std::string undefined = "flag provided but not defined: -";
  const std::string needs = "flag needs an argument: -";
  if (startsWith(line, bad)) {
    std::string arg = line.substr(bad.size());
    check(std::find(args.begin(), args.end(), arg) != args.end(), "bad syntax quotes an argument as given");
    check(isOption(arg), "bad syntax is an option");
    std::string_view body = optionBody(arg);
    check(body.empty() || body[0] == '-' || body[0] == '=', "bad syntax has no name");
  } else if (startsWith(line, undefined)) {
    std::string name = line.substr(undefined.size());
    check(!name.empty() && name.find('=') == std::string::npos, "an undefined flag is named without its value");
    check(name != "cpuprofile" && name != "h" && name != "help", "only unknown names are undefined");
    bool given = std::any_of(args.begin(), args.end(),
                             [&](const std::string& a) { return isOption(a) && optionName(a) == name; });
    check(given, "the undefined flag was given");
  } else if (startsWith(line, needs)) {
    check(line == needs + "cpuprofile", "only cpuprofile takes a value");
    check(!args.empty() && isOption(args.back()) && optionBody(args.back()) == "cpuprofile",
          "the value is missing only after a last -cpuprofile without =");
  } else {
    check(false, "an error is one of the three forms");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  while (!input.empty() && args.size() < 64) {
    std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }

  fgload::ParseOutcome outcome = fgload::parseOptions(args);
  switch (outcome.kind) {
    case fgload::ParseOutcome::Kind::Invalid:
      checkError(args, outcome.errorLine);
      break;
    case fgload::ParseOutcome::Kind::Usage: {
      bool asked = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return isOption(a) && (optionName(a) == "h" || optionName(a) == "help");
      });
      check(asked, "usage only when asked for");
      break;
    }
    case fgload::ParseOutcome::Kind::Ok: {
      const auto& positional = outcome.options.positional;
      check(positional.size() <= args.size(), "no more positional arguments than arguments");
      check(
          std::equal(positional.begin(), positional.end(), args.end() - static_cast<std::ptrdiff_t>(positional.size())),
          "the positional arguments are the tail of the command line");
      if (!positional.empty() && positional.size() < args.size()) {
        const std::string& before = args[args.size() - positional.size() - 1];
        const std::string& first = positional.front();
        // Options end at "--", at a non-option, or after the value they take.
        check(before == "--" || !isOption(first) || isOption(before), "options end where the rules say");
      }
      const std::string extra = fgload::extraArgumentsLine(positional);
      check(extra.empty() == (positional.size() < 2), "extra arguments are named exactly when there are some");
      check(std::none_of(extra.begin(), extra.end(),
                         [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }),
            "the extra-arguments line is plain text on one line");
      if (!positional.empty()) {
        const bool slashesOnly = positional.front().find_first_not_of('/') == std::string::npos;
        check(fgload::inputPathError(positional.front()).empty() != slashesOnly,
              "only an empty path or one of slashes is refused");
      }
      break;
    }
  }
  check(fgload::parseOptions(args).kind == outcome.kind, "parsing is pure");

  std::string program = args.empty() ? "" : args.front();
  std::string usage = fgload::usageText(program);
  check(startsWith(usage, "Usage of " + program + ":\n"), "the usage names the program as invoked");
  check(usage.back() == '\n', "the usage ends its last line");
  return 0;
}
