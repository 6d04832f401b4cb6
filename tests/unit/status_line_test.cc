#include <gtest/gtest.h>

#include "progress.h"

namespace fgload {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(StatusLine, FormatsCountsAndPercentage) {
  struct Case {
    std::int64_t lines, current, total;
    std::string expectedStart;
  };
  const Case cases[] = {
      {10, 1234, 5000, "      1234/5000       Bytes ( 24.680%) 10 lines - 0.00 Bps (avg. "},
      {0, 0, 0, "         0/0          Bytes (    NaN%) 0 lines - 0.00 Bps (avg. "},
      {3, 5, 0, "         5/0          Bytes (   +Inf%) 3 lines - "},
      {7, 6000, 5000, "      6000/5000       Bytes (120.000%) 7 lines - "},  // the file grew
      {1, 10000000000, 10000000000, "10000000000/10000000000 Bytes (100.000%) 1 lines - "},
  };
  for (const Case& c : cases) {
    ProgressState state;
    std::string line = statusLine(state, t0, t0 + seconds(1), c.lines, c.current, c.total);
    EXPECT_EQ(line.substr(0, c.expectedStart.size()), c.expectedStart) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST(StatusLine, CurrentSpeedIsOverTheLastIntervalAndAverageOverTheRun) {
  ProgressState state;
  // The first line has no previous one: its current speed is always 0.
  EXPECT_EQ(statusLine(state, t0, t0 + seconds(1), 1, 1234, 9000),
            "      1234/9000       Bytes ( 13.711%) 1 lines - 0.00 Bps (avg. 1234.00 Bps)\n");
  EXPECT_EQ(statusLine(state, t0, t0 + seconds(2), 2, 2234, 9000),
            "      2234/9000       Bytes ( 24.822%) 2 lines - 1000.00 Bps (avg. 1117.00 Bps)\n");
  // No progress: the current speed drops to 0 while the average falls.
  EXPECT_EQ(statusLine(state, t0, t0 + seconds(3), 2, 2234, 9000),
            "      2234/9000       Bytes ( 24.822%) 2 lines - 0.00 Bps (avg. 744.67 Bps)\n");
  EXPECT_EQ(state.lastProgress, 2234);
  EXPECT_EQ(state.lastChecked, t0 + seconds(3));
}

TEST(ElapsedSeconds, AddsWholeSecondsAndTheRemainder) {
  EXPECT_DOUBLE_EQ(elapsedSeconds(milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(elapsedSeconds(std::chrono::nanoseconds(1)), 1e-9);
  EXPECT_DOUBLE_EQ(elapsedSeconds(std::chrono::nanoseconds(86400LL * 1000000000 + 250000000)), 86400.25);
}

}  // namespace
}  // namespace fgload
