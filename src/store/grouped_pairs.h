// The repeats of a first load whose input is grouped by user, users rising,
// as follower crawls are published: told apart without a unique index, from
// the current user's followers alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared_types.h"
#include "store/exact_integer.h"

namespace fgload {

// A set of integers that empties in time proportional to what it holds, not
// to the room it has grown to: users with one follower come by the million.
// Emptied, it gives back the room one large user grew it to.
class IntegerSet {
 public:
  std::size_t size() const { return used_.size(); }
  // False when `value` was there already.
  bool insert(std::int64_t value);
  void clear();
  std::size_t bytes() const {
    return slots_.capacity() * sizeof(std::int64_t) + used_.capacity() * sizeof(std::uint32_t);
  }

 private:
  void grow();

  std::vector<std::int64_t> slots_;  // kEmpty where free; size a power of two
  std::vector<std::uint32_t> used_;  // the slots in use
};

class GroupedPairs {
 public:
  enum class Verdict {
    Insert,    // a new pair
    Skip,      // a repeat of the current user's
    Handover,  // the input is not what this can judge: followers_unique judges from here
  };

  // `maxFollowers` bounds the set of one user's followers, and so its memory.
  explicit GroupedPairs(std::size_t maxFollowers) : maxFollowers_(maxFollowers) {}

  // Judges the next pair of the input, and gives its values in `judged` for an
  // Insert. A Handover is final: the caller stops asking. Only pairs of two
  // exact integers (exactInteger) are judged, so that equal values are equal
  // keys.
  Verdict admit(Pair pair, IntegerPair& judged);

  std::size_t bytes() const { return followers_.bytes(); }

 private:
  const std::size_t maxFollowers_;
  bool started_ = false;
  std::int64_t user_ = 0;
  IntegerSet followers_;
};

}  // namespace fgload
