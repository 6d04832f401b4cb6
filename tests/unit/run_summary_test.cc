#include "run_summary.h"

#include <gtest/gtest.h>

namespace fgload {
namespace {

TEST(RunSummary, CountsWhatWasStoredSkippedAndWrongAndWarnsWhenNoLineWasAPair) {
  struct Case {
    std::int64_t lines, pairs, stored;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "Summary: 0 pairs stored, 0 duplicates skipped, 0 wrong lines\n"},
      {10, 10, 7, "Summary: 7 pairs stored, 3 duplicates skipped, 0 wrong lines\n"},
      {12, 10, 0, "Summary: 0 pairs stored, 10 duplicates skipped, 2 wrong lines\n"},
      {405740, 0, 0,
       "warning: no line had two tab-separated fields, so nothing was stored (are the fields separated by a tab?)\n"
       "Summary: 0 pairs stored, 0 duplicates skipped, 405740 wrong lines\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runSummary(c.lines, c.pairs, c.stored), c.text) << c.lines << " " << c.pairs << " " << c.stored;
  }
}

}  // namespace
}  // namespace fgload
