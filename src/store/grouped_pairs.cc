#include "store/grouped_pairs.h"

#include <limits>
#include <optional>

#include "store/exact_integer.h"

namespace fgload {

namespace {

// exactInteger() never gives it: at most 18 digits.
constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t kFirstSlots = 1024;
// The most room kept from one user to the next (32 KiB, within the core's
// caches): a set grown by one user with a million followers would otherwise
// make every later user's probes miss the cache at random.
constexpr std::size_t kKeptSlots = 4 * kFirstSlots;

std::size_t slotOf(std::int64_t value, std::size_t mask) {
  auto hash = static_cast<std::uint64_t>(value) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(hash >> 20) & mask;
}

}  // namespace

bool IntegerSet::insert(std::int64_t value) {
  if (2 * (used_.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = slotOf(value, mask);; slot = (slot + 1) & mask) {
    if (slots_[slot] == value) return false;
    if (slots_[slot] == kEmpty) {
      slots_[slot] = value;
      used_.push_back(static_cast<std::uint32_t>(slot));
      return true;
    }
  }
}

void IntegerSet::clear() {
  if (slots_.size() > kKeptSlots) {
    std::vector<std::int64_t>(kFirstSlots, kEmpty).swap(slots_);
    std::vector<std::uint32_t>().swap(used_);
    return;
  }
  for (std::uint32_t slot : used_) slots_[slot] = kEmpty;
  used_.clear();
}

void IntegerSet::grow() {
  std::vector<std::int64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), kEmpty);
  used_.clear();
  for (std::int64_t value : old) {
    if (value != kEmpty) insert(value);
  }
}

GroupedPairs::Verdict GroupedPairs::admit(Pair pair, IntegerPair& judged) {
  const std::optional<std::int64_t> user = exactInteger(pair.user);
  const std::optional<std::int64_t> follower = exactInteger(pair.follower);
  if (!user || !follower) return Verdict::Handover;
  if (!started_ || *user > user_) {
    started_ = true;
    user_ = *user;
    followers_.clear();
  } else if (*user < user_) {
    return Verdict::Handover;  // a user who came back, or input not in rising order
  }
  if (followers_.size() >= maxFollowers_) return Verdict::Handover;
  if (!followers_.insert(*follower)) return Verdict::Skip;
  judged = {*user, *follower};
  return Verdict::Insert;
}

}  // namespace fgload
