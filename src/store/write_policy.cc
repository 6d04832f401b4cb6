#include "store/write_policy.h"

#include <algorithm>

namespace fgload {

std::optional<CommitKind> commitDue(const WritePolicy& policy, std::int64_t transactionBytes, bool tickPending) {
  if (transactionBytes >= policy.transactionBudget) return CommitKind::Early;
  if (tickPending) return CommitKind::Periodic;
  return std::nullopt;
}

BusyAction onBusyCommit(const WritePolicy& policy, CommitKind kind, int attempt) {
  switch (kind) {
    case CommitKind::Periodic:
      return BusyAction::PutOff;
    case CommitKind::Early:
      return attempt < policy.earlyCommitTries ? BusyAction::Retry : BusyAction::Fail;
    case CommitKind::Handover:
    case CommitKind::Final:
    case CommitKind::Build:
      return BusyAction::Wait;
  }
  return BusyAction::Fail;
}

std::int64_t loadCacheBytes(const WritePolicy& policy) {
  return static_cast<std::int64_t>(policy.cacheShare * static_cast<double>(policy.transactionBudget));
}

std::optional<std::string> fitAddressSpace(WritePolicy& policy, std::int64_t limitBytes) {
  if (limitBytes <= 0) return std::nullopt;
  const std::int64_t room = limitBytes - kAddressSpaceBesidesBudget;
  if (room < kSmallestBudget) {
    return "the address-space limit (ulimit -v) of " + std::to_string(limitBytes >> 10) +
           " KiB leaves too little memory for a load: it needs at least " +
           std::to_string((kAddressSpaceBesidesBudget + kSmallestBudget) >> 10) + " KiB";
  }
  policy.transactionBudget = std::min(policy.transactionBudget, room);
  policy.addressSpaceLimit = limitBytes;
  return std::nullopt;
}

std::optional<std::string> slowLoadWarning(const WritePolicy& policy, std::int64_t storedRows) {
  if (policy.addressSpaceLimit <= 0 || storedRows <= 0 || policy.transactionBudget >= policy.slowBudget) {
    return std::nullopt;
  }
  return "the address-space limit (ulimit -v) of " + std::to_string(policy.addressSpaceLimit >> 10) + " KiB leaves " +
         std::to_string(policy.transactionBudget >> 20) +
         " MiB for each transaction, so a load onto a filled database commits far more often and can take several "
         "times as long (" +
         std::to_string((WritePolicy{}.transactionBudget + kAddressSpaceBesidesBudget) >> 10) +
         " KiB or more keeps the whole budget)";
}

bool deferColumnIndex(bool exists) { return !exists; }

bool deferUniqueIndex(bool exists, bool tableEmpty, bool integerKeys) { return !exists && tableEmpty && integerKeys; }

void IndexPlan::built(const IndexSql& index) {
  if (&index == &kUniqueIndex) unique = false;
  std::erase(columns, &index);
}

IndexPlan planIndexes(const TableFacts& facts) {
  IndexPlan plan;
  plan.unique = deferUniqueIndex(facts.uniqueIndex, facts.empty, facts.integerKeys);
  if (deferColumnIndex(facts.userIndex)) plan.columns.push_back(&kUserIndex);
  if (deferColumnIndex(facts.followerIndex)) plan.columns.push_back(&kFollowerIndex);
  return plan;
}

bool rebuildColumnIndexesDue(const WritePolicy& policy, std::int64_t storedBefore, std::int64_t added) {
  return storedBefore > 0 && static_cast<double>(added) >= policy.rebuildShare * static_cast<double>(storedBefore);
}

}  // namespace fgload
