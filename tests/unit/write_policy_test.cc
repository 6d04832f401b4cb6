#include "store/write_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fgload {
namespace {

std::string name(std::optional<CommitKind> kind) {
  if (!kind) return "none";
  switch (*kind) {
    case CommitKind::Periodic:
      return "periodic";
    case CommitKind::Early:
      return "early";
    case CommitKind::Final:
      return "final";
    case CommitKind::Build:
      return "build";
    case CommitKind::Handover:
      return "handover";
  }
  return "?";
}

std::string name(BusyAction action) {
  switch (action) {
    case BusyAction::PutOff:
      return "put off";
    case BusyAction::Retry:
      return "retry";
    case BusyAction::Wait:
      return "wait";
    case BusyAction::Fail:
      return "fail";
  }
  return "?";
}

TEST(WritePolicy, TheBudgetComesBeforeTheTick) {
  const WritePolicy policy{.transactionBudget = 1000};
  struct Case {
    std::int64_t bytes;
    bool tick;
    std::optional<CommitKind> due;
  };
  const Case cases[] = {
      {0, false, std::nullopt},         {999, false, std::nullopt},      {999, true, CommitKind::Periodic},
      {1000, false, CommitKind::Early}, {1000, true, CommitKind::Early}, {5000, true, CommitKind::Early},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(commitDue(policy, c.bytes, c.tick)), name(c.due)) << c.bytes << " bytes, tick " << c.tick;
  }
}

TEST(WritePolicy, ABusyCommitIsPutOffRetriedOrWaitedOutByItsKind) {
  const WritePolicy policy{.earlyCommitTries = 12};
  struct Case {
    CommitKind kind;
    int attempt;
    BusyAction action;
  };
  const Case cases[] = {
      // A periodic commit waits for the next tick, however often it was put off.
      {CommitKind::Periodic, 1, BusyAction::PutOff},
      {CommitKind::Periodic, 100, BusyAction::PutOff},
      // The budget cannot wait: tried again at once, then the run stops.
      {CommitKind::Early, 1, BusyAction::Retry},
      {CommitKind::Early, 11, BusyAction::Retry},
      {CommitKind::Early, 12, BusyAction::Fail},
      // A commit that ends a phase has nothing after it to try again: it
      // waits for the readers, however long.
      {CommitKind::Handover, 1, BusyAction::Wait},
      {CommitKind::Handover, 1000, BusyAction::Wait},
      {CommitKind::Final, 1, BusyAction::Wait},
      {CommitKind::Final, 1000, BusyAction::Wait},
      {CommitKind::Build, 1, BusyAction::Wait},
      {CommitKind::Build, 1000, BusyAction::Wait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(onBusyCommit(policy, c.kind, c.attempt)), name(c.action))
        << name(c.kind) << " commit, attempt " << c.attempt;
  }
}

TEST(WritePolicy, ALoadOntoAFilledTableRebuildsTheColumnIndexesPastAShare) {
  const WritePolicy policy{.rebuildShare = 0.05};
  struct Case {
    std::int64_t storedBefore;
    std::int64_t added;
    bool rebuild;
  };
  const Case cases[] = {
      // A first load defers its column indexes anyway: nothing to drop.
      {0, 0, false},          {0, 1000000, false},       {1000000, 0, false},       {1000000, 49999, false},
      {1000000, 50000, true}, {20000000, 999999, false}, {20000000, 1000000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rebuildColumnIndexesDue(policy, c.storedBefore, c.added), c.rebuild)
        << c.added << " added onto " << c.storedBefore;
  }
}

TEST(WritePolicy, AnAddressSpaceLimitCutsTheBudgetOrStopsTheRun) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t limit;
    std::int64_t budget;  // 0: the run stops
  };
  const Case cases[] = {
      {0, 384 * MiB},           // no limit
      {1024 * MiB, 384 * MiB},  // room for the whole budget
      {kAddressSpaceBesidesBudget + 100 * MiB, 100 * MiB},
      {kAddressSpaceBesidesBudget + kSmallestBudget, kSmallestBudget},
      {kAddressSpaceBesidesBudget + kSmallestBudget - 1, 0},
      {100 * MiB, 0},
  };
  for (const Case& c : cases) {
    WritePolicy policy;
    std::optional<std::string> error = fitAddressSpace(policy, c.limit);
    if (c.budget == 0) {
      EXPECT_TRUE(error.has_value()) << c.limit;
    } else {
      EXPECT_FALSE(error.has_value()) << c.limit << ": " << error.value_or("");
      EXPECT_EQ(policy.transactionBudget, c.budget) << c.limit;
    }
  }
}

// The values the README promises: a change to one of them is a change to
// what a user was told.
TEST(WritePolicy, TheDefaultsAreTheDocumentedOnes) {
  const WritePolicy policy;
  EXPECT_EQ(policy.commitPeriod, std::chrono::seconds(30));
  EXPECT_EQ(policy.transactionBudget, 384ll << 20);
  EXPECT_EQ(loadCacheBytes(policy), 192ll << 20);
  EXPECT_EQ(policy.busyTimeout, std::chrono::seconds(5));
  EXPECT_EQ(policy.earlyCommitTries, 12);
  EXPECT_EQ(policy.rebuildShare, 0.05);
  EXPECT_EQ(policy.groupedFollowers, 2'000'000u);
  EXPECT_EQ(policy.slowBudget, 96ll << 20);
}

TEST(WritePolicy, ABudgetCutFarByTheAddressSpaceIsSaidOfALoadOntoAFilledTable) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t limit;  // 0: none
    std::int64_t storedRows;
    bool said;
  };
  const Case cases[] = {
      {0, 1000000, false},
      {kAddressSpaceBesidesBudget + 200 * MiB, 1000000, false},  // cut, but not far
      {kAddressSpaceBesidesBudget + 96 * MiB, 1000000, false},
      {kAddressSpaceBesidesBudget + 95 * MiB, 1000000, true},
      {kAddressSpaceBesidesBudget + 40 * MiB, 1, true},
      {kAddressSpaceBesidesBudget + 40 * MiB, 0, false},  // a first load journals little
  };
  for (const Case& c : cases) {
    WritePolicy policy;
    ASSERT_FALSE(fitAddressSpace(policy, c.limit));
    EXPECT_EQ(slowLoadWarning(policy, c.storedRows).has_value(), c.said) << c.limit << ", " << c.storedRows;
  }
  WritePolicy policy;
  ASSERT_FALSE(fitAddressSpace(policy, 300000ll << 10));
  EXPECT_EQ(slowLoadWarning(policy, 5).value_or(""),
            "the address-space limit (ulimit -v) of 300000 KiB leaves 36 MiB for each transaction, so a load onto a "
            "filled database commits far more often and can take several times as long (655360 KiB or more keeps the "
            "whole budget)");
}

TEST(WritePolicy, AMissingColumnIndexWaitsForTheEndOfTheLoad) {
  EXPECT_TRUE(deferColumnIndex(false));
  EXPECT_FALSE(deferColumnIndex(true));
}

TEST(WritePolicy, OnlyAnEmptyTableOfIntegerColumnsWaitsForFollowersUnique) {
  struct Case {
    bool exists;
    bool tableEmpty;
    bool integerKeys;
    bool defer;
  };
  const Case cases[] = {
      {false, true, true, true},
      {true, true, true, false},    // nothing to build
      {false, false, true, false},  // a first load stopped part-way: the rows are not known distinct
      {false, true, false, false},  // text columns: 0012 and 12 are two values
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deferUniqueIndex(c.exists, c.tableEmpty, c.integerKeys), c.defer)
        << "exists " << c.exists << ", empty " << c.tableEmpty << ", integer keys " << c.integerKeys;
  }
}

// The plan of what to build after the load, as the table is found, and
// each index struck from it once built, whatever the order.
TEST(WritePolicy, ThePlanHoldsWhatIsMissingUntilItIsBuilt) {
  IndexPlan plan = planIndexes({.userIndex = false, .followerIndex = false, .uniqueIndex = false, .empty = true});
  EXPECT_TRUE(plan.unique);
  EXPECT_EQ(plan.columns, (std::vector<const IndexSql*>{&kUserIndex, &kFollowerIndex}));
  plan.built(kUniqueIndex);
  EXPECT_FALSE(plan.unique);
  plan.built(kFollowerIndex);
  EXPECT_EQ(plan.columns, (std::vector<const IndexSql*>{&kUserIndex}));
  plan.built(kUserIndex);
  EXPECT_TRUE(plan.empty());

  plan = planIndexes({.userIndex = true, .followerIndex = false, .uniqueIndex = true, .empty = false});
  EXPECT_FALSE(plan.unique);
  EXPECT_EQ(plan.columns, (std::vector<const IndexSql*>{&kFollowerIndex}));
  EXPECT_TRUE(planIndexes({.userIndex = true, .followerIndex = true, .uniqueIndex = true}).empty());
}

}  // namespace
}  // namespace fgload
