// The status lines a user watches: the final one after "Stopping timer", and
// the ordinary ones of a run that lasts over a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

struct Status {
  long long current = 0;
  long long total = 0;
  std::string percent;  // as printed, in its 7 columns
  long long lines = 0;
  std::string curSpeed;
};

// A status line read back, or nothing unless printing its values again with
// "%10d/%-10d Bytes (%7.3f%%) %d lines - %.2f Bps (avg. %.2f Bps)" (NaN and
// infinity spelt "NaN" and "+Inf") gives exactly the same line.
std::optional<Status> parseStatus(const std::string& line) {
  Status status;
  char percent[16] = "";
  double cur = 0;
  double avg = 0;
  if (std::sscanf(line.c_str(), "%lld/%lld Bytes (%15[^%]%%) %lld lines - %lf Bps (avg. %lf Bps)", &status.current,
                  &status.total, percent, &status.lines, &cur, &avg) != 6) {
    return std::nullopt;
  }
  status.percent = percent;
  std::string trimmed = status.percent.substr(std::min(status.percent.find_first_not_of(' '), status.percent.size()));
  char value[16];
  if (trimmed == "NaN" || trimmed == "+Inf") {
    std::snprintf(value, sizeof value, "%7s", trimmed.c_str());
  } else {
    std::snprintf(value, sizeof value, "%7.3f", std::strtod(percent, nullptr));
  }
  char again[256];
  std::snprintf(again, sizeof again, "%10lld/%-10lld Bytes (%s%%) %lld lines - %.2f Bps (avg. %.2f Bps)",
                status.current, status.total, value, status.lines, cur, avg);
  if (line != again) return std::nullopt;
  char speed[64];
  std::snprintf(speed, sizeof speed, "%.2f", cur);
  status.curSpeed = speed;
  return status;
}

struct Output {
  std::vector<std::string> before;  // lines before "Stopping timer"
  std::vector<std::string> after;   // lines after it
};

Output splitAtStop(const std::string& out) {
  Output split;
  bool stopped = false;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "Stopping timer" && !stopped) {
      stopped = true;
    } else {
      (stopped ? split.after : split.before).push_back(line);
    }
  }
  EXPECT_TRUE(stopped) << out;
  return split;
}

std::vector<std::string> statusLines(const std::vector<std::string>& lines) {
  std::vector<std::string> status;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(status),
               [](const std::string& l) { return parseStatus(l).has_value(); });
  return status;
}

TEST(Progress, EmptyFileEndsWithNaNPercent) {
  e2e::TempDir dir;
  dir.write("empty.tsv", "");
  auto result = e2e::run({.args = {"empty.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Output out = splitAtStop(result.out);
  ASSERT_EQ(out.after.size(), 1u) << result.out;
  const std::string head = "         0/0          Bytes (    NaN%) 0 lines - 0.00 Bps (avg. ";
  EXPECT_EQ(out.after[0].substr(0, head.size()), head);
  EXPECT_TRUE(parseStatus(out.after[0])) << out.after[0];
}

// Bytes count every CR and newline; lines count the malformed ones too.
TEST(Progress, FinalLineCountsEveryByteAndLine) {
  e2e::TempDir dir;
  std::string content;
  long long lines = 0;
  for (int i = 0; i < 5000; ++i, ++lines) content += std::to_string(i) + (i % 7 ? "\t1\r\n" : " malformed\n");
  content += "last\tline";
  ++lines;
  dir.write("in.tsv", content);

  auto result = e2e::run({.args = {"in.tsv"}, .cwd = dir.path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Output out = splitAtStop(result.out);
  ASSERT_FALSE(out.after.empty()) << result.out;
  auto last = parseStatus(out.after.back());
  ASSERT_TRUE(last) << out.after.back();
  EXPECT_EQ(last->current, static_cast<long long>(content.size()));
  EXPECT_EQ(last->total, static_cast<long long>(content.size()));
  EXPECT_EQ(last->percent, "100.000");
  EXPECT_EQ(last->lines, lines);
  EXPECT_EQ(statusLines(out.after), out.after);
}

// Opens the pipe's writing end once fgload has opened the reading end.
int openWriter(const std::string& fifo) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A pipe's size reads 0, so any bytes read make the percentage infinite.
TEST(Progress, SlowPipeShowsOrdinaryLinesWithInfinitePercent) {
  e2e::TempDir dir;
  std::string fifo = dir.file("pipe.tsv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  e2e::Running running({.args = {"pipe.tsv"}, .cwd = dir.path()});
  int fd = openWriter(fifo);
  ASSERT_GE(fd, 0) << "fgload did not open the pipe";
  writeAll(fd, "1\t2\n3\t4\n");
  std::this_thread::sleep_for(1300ms);
  writeAll(fd, "5\t6\n");
  close(fd);
  auto result = running.wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;

  Output out = splitAtStop(result.out);
  std::vector<std::string> ticks = statusLines(out.before);
  ASSERT_FALSE(ticks.empty()) << result.out;
  auto first = parseStatus(ticks[0]);
  EXPECT_EQ(first->total, 0);
  EXPECT_EQ(first->percent, "   +Inf");
  EXPECT_EQ(first->curSpeed, "0.00");  // the first line has no interval to measure
  ASSERT_FALSE(out.after.empty()) << result.out;
  EXPECT_EQ(statusLines(out.after), out.after);
  const std::string head = "        12/0          Bytes (   +Inf%) 3 lines - ";
  EXPECT_EQ(out.after.back().substr(0, head.size()), head);
}

}  // namespace
