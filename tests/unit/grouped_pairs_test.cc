#include "store/grouped_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fgload {
namespace {

using Verdict = GroupedPairs::Verdict;

const char* name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Insert:
      return "insert";
    case Verdict::Skip:
      return "skip";
    case Verdict::Handover:
      return "break";
  }
  return "?";
}

TEST(GroupedPairs, TellsRepeatsOfTheCurrentUserAndBreaksOnWhatItCannotJudge) {
  struct Step {
    const char* user;
    const char* follower;
    Verdict verdict;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"runs of rising users, repeats within a run",
       {{"1", "5", Verdict::Insert},
        {"1", "6", Verdict::Insert},
        {"1", "5", Verdict::Skip},
        {"01", "006", Verdict::Skip},  // the same integers
        {"2", "5", Verdict::Insert},   // a new user forgets the last one's followers
        {"2", "-5", Verdict::Insert},
        {"2", "-05", Verdict::Skip},
        {"1000000000000000", "5", Verdict::Insert}}},
      {"a user who comes back",
       {{"2", "5", Verdict::Insert}, {"3", "5", Verdict::Insert}, {"2", "7", Verdict::Handover}}},
      {"a text id", {{"2", "5", Verdict::Insert}, {"2", "x", Verdict::Handover}}},
      {"a field only SQLite reads as an integer", {{"2", "5", Verdict::Insert}, {" 3", "5", Verdict::Handover}}},
      {"over the bound of one user's followers",
       {{"1", "1", Verdict::Insert},
        {"1", "2", Verdict::Insert},
        {"1", "3", Verdict::Insert},
        {"1", "4", Verdict::Handover}}},
  };
  for (const Case& c : cases) {
    GroupedPairs grouped(3);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      IntegerPair judged{-1, -1};
      const Verdict verdict = grouped.admit({step.user, step.follower}, judged);
      EXPECT_STREQ(name(verdict), name(step.verdict))
          << c.name << ", step " << i << ": " << step.user << " " << step.follower;
      // A pair to insert comes with the values it was judged by.
      if (verdict == Verdict::Insert) {
        EXPECT_EQ(judged.user, exactInteger(step.user).value_or(-2)) << c.name << ", step " << i;
        EXPECT_EQ(judged.follower, exactInteger(step.follower).value_or(-2)) << c.name << ", step " << i;
      }
    }
  }
}

TEST(IntegerSet, KeepsEveryValueThroughGrowthAndEmptiesWhole) {
  IntegerSet set;
  for (std::int64_t value = -50000; value < 50000; value += 3) EXPECT_TRUE(set.insert(value * 7919));
  for (std::int64_t value = -50000; value < 50000; value += 3) EXPECT_FALSE(set.insert(value * 7919)) << value;
  const std::size_t held = set.size();
  EXPECT_EQ(held, 33334u);
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.insert(7919));
}

// One user with many followers must not leave a large table behind for the
// small users after it, whose every probe would then miss the cache.
TEST(GroupedPairs, GivesBackTheRoomOfALargeUser) {
  GroupedPairs grouped(1 << 20);
  IntegerPair judged{};
  const auto admit = [&](std::int64_t user, std::int64_t follower) {
    const std::string u = std::to_string(user), f = std::to_string(follower);
    return grouped.admit({u, f}, judged);
  };
  ASSERT_EQ(admit(1, 1), GroupedPairs::Verdict::Insert);
  const std::size_t small = grouped.bytes();
  for (std::int64_t f = 2; f <= 200000; ++f) ASSERT_EQ(admit(1, f), GroupedPairs::Verdict::Insert);
  EXPECT_GT(grouped.bytes(), 2u << 20);
  for (std::int64_t user = 2; user < 100; ++user) {
    ASSERT_EQ(admit(user, 7), GroupedPairs::Verdict::Insert);
    ASSERT_EQ(admit(user, 7), GroupedPairs::Verdict::Skip);
    EXPECT_LE(grouped.bytes(), 4 * small) << "user " << user;
  }
  // A middling user keeps its room for the next one, not a new table each time.
  for (std::int64_t f = 0; f < 1500; ++f) ASSERT_EQ(admit(100, f), GroupedPairs::Verdict::Insert);
  const std::size_t middling = grouped.bytes();
  ASSERT_EQ(admit(101, 1), GroupedPairs::Verdict::Insert);
  EXPECT_EQ(grouped.bytes(), middling);
}

}  // namespace
}  // namespace fgload
