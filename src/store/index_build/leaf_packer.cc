/*
 * Splits a stream of cell costs into leaves; add() returns a leaf once it is final, and finish()
 * returns those that later cells could still change.
 */
#include "store/index_build/leaf_packer.h"

namespace fgload::index_build {

std::optional<LeafSpan> LeafPacker::add(std::uint16_t cost) {
  const std::uint64_t e = count_++;
  if (used_ + cost <= room_) {
    used_ += cost;
    return std::nullopt;
  }
  std::optional<LeafSpan> done;
  if (before_ && beforeShort_) {
    before_->end = last_;
    beforeShort_ = false;
    // With room 10 and every cost 4, cell 4 overflows at 8 used: 8 - 4 + 4 = 8 fits, so the last
    // leaf now starts at cell 3.
    const std::size_t shifted = used_ - firstCost_ + cost;
    if (shifted <= room_) {
      ++last_;
      used_ = shifted;
      return std::nullopt;
    }
    done = before_;
    before_ = LeafSpan{last_ + 1, e - 1};
  } else {
    done = before_;
    before_ = LeafSpan{last_, e - 1};
  }
  beforeShort_ = true;
  last_ = e;
  used_ = cost;
  firstCost_ = cost;
  return done;
}

std::vector<LeafSpan> LeafPacker::finish() const {
  std::vector<LeafSpan> open;
  if (before_) open.push_back(*before_);
  open.push_back({last_, count_});
  return open;
}

}  // namespace fgload::index_build
