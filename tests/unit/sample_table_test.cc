#include "sample_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace fgload {
namespace {

using Frames = std::vector<std::uintptr_t>;

// From an array on the stack, as the handler counts.
void countTimes(SampleTable& table, const Frames& frames, int times) {
  std::uintptr_t walked[kMaxStackDepth] = {};
  std::copy(frames.begin(), frames.end(), walked);
  for (int i = 0; i < times; ++i) table.count(walked, static_cast<std::uint32_t>(frames.size()));
}

// Read back as stack -> count, duplicate slots added up as the profile's
// builder does.
std::map<Frames, std::uint64_t> countsOf(const SampledStacks& sampled) {
  std::map<Frames, std::uint64_t> counts;
  for (const StackCount& stack : sampled.stacks) counts[stack.frames] += stack.count;
  return counts;
}

Frames deepest() {
  Frames frames;
  for (std::uint32_t i = 0; i < kMaxStackDepth; ++i) frames.push_back(0x400000 + 16 * i);
  return frames;
}

TEST(SampleTable, ReadsBackEveryStackWithItsCount) {
  SampleTable table(64);
  ASSERT_TRUE(table.ok());
  // Stacks that differ only in one frame, in their order or in their depth
  // are distinct; the empty stack (no walk on this machine) is one too.
  const struct {
    const char* label;
    Frames frames;
    int times;
  } cases[] = {
      {"three frames", {0x1000, 0x2000, 0x3000}, 3},
      {"last frame differs", {0x1000, 0x2000, 0x3001}, 1},
      {"same frames reordered", {0x3000, 0x2000, 0x1000}, 2},
      {"one frame shorter", {0x1000, 0x2000}, 5},
      {"leaf only", {0x1000}, 1},
      {"empty", {}, 4},
      {"deepest", deepest(), 2},
  };
  for (const auto& c : cases) countTimes(table, c.frames, c.times);

  const SampledStacks sampled = table.read();
  EXPECT_EQ(sampled.overflow, 0u);
  // Nothing lost to a race here: each stack has exactly one slot.
  EXPECT_EQ(sampled.stacks.size(), std::size(cases));
  const auto counts = countsOf(sampled);
  for (const auto& c : cases) {
    ASSERT_EQ(counts.count(c.frames), 1u) << c.label;
    EXPECT_EQ(counts.at(c.frames), static_cast<std::uint64_t>(c.times)) << c.label;
  }
}

TEST(SampleTable, FullTableCountsNewStacksAsOverflowAndKeepsCountingOldOnes) {
  SampleTable table(4);
  ASSERT_TRUE(table.ok());
  for (std::uintptr_t leaf = 1; leaf <= 4; ++leaf) countTimes(table, {leaf, 0x9000}, 1);
  countTimes(table, {5, 0x9000}, 3);  // no slot left
  countTimes(table, {2, 0x9000}, 2);

  const SampledStacks sampled = table.read();
  EXPECT_EQ(sampled.overflow, 3u);
  EXPECT_EQ(countsOf(sampled),
            (std::map<Frames, std::uint64_t>{{{1, 0x9000}, 1}, {{2, 0x9000}, 3}, {{3, 0x9000}, 1}, {{4, 0x9000}, 1}}));
}

TEST(SampleTable, EmptyTableReadsBackNothing) {
  SampleTable table;
  ASSERT_TRUE(table.ok());
  const SampledStacks sampled = table.read();
  EXPECT_TRUE(sampled.stacks.empty());
  EXPECT_EQ(sampled.overflow, 0u);
}

// Handlers on several threads count at once, as SIGPROF does: no sample is
// lost, whatever slots they race for.
TEST(SampleTable, ConcurrentCountsAllArrive) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  const std::vector<Frames> stacks = {{0x10, 0x20}, {0x11, 0x20}, {0x12}, {0x13, 0x20, 0x30}};
  SampleTable table(256);
  ASSERT_TRUE(table.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        countTimes(table, stacks[(i + t) % stacks.size()], 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const SampledStacks sampled = table.read();
  EXPECT_EQ(sampled.overflow, 0u);
  const auto counts = countsOf(sampled);
  ASSERT_EQ(counts.size(), stacks.size());
  for (const Frames& frames : stacks) {
    EXPECT_EQ(counts.at(frames), static_cast<std::uint64_t>(kThreads * kRounds / stacks.size())) << frames[0];
  }
}

}  // namespace
}  // namespace fgload
