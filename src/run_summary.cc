#include "run_summary.h"

namespace fgload {

std::string runSummary(std::int64_t lines, std::int64_t pairs, std::int64_t stored, bool tabbedWrongLine) {
  std::string text;
  if (lines > 0 && pairs == 0) {
    text += "warning: no line had two tab-separated fields, so nothing was stored ";
    text += tabbedWrongLine ? "(lines with more than one tab, a trailing one too, are not pairs)\n"
                            : "(are the fields separated by a tab?)\n";
  }
  text += "Summary: " + std::to_string(stored) + " pairs stored, " + std::to_string(pairs - stored) +
          " duplicates skipped, " + std::to_string(lines - pairs) + " wrong lines\n";
  return text;
}

}  // namespace fgload
