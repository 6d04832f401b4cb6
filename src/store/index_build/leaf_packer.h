// CREATE INDEX's split of the leaf level, fed one cell cost at a time: where
// each leaf ends and which cell goes up as the divider to its right.
//
// CREATE INDEX appends each entry to the last page; when it overflows:
// - if the page before it is one cell short (it gave a cell up when the last
//   page began), that page takes its divider back, the last page's first
//   cell goes up instead, and the last page starts one cell later; should it
//   still overflow, it becomes the short one and a new last page starts;
// - else the last page gives up its last cell as the divider and the
//   overflowing cell starts a new last page (SQLite's bulk split never leaves
//   a sibling empty).
// So every page is full but the last two: only those can still change.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fgload::index_build {

// Cells [first, end) of a leaf; cell `end` is the divider to its right
// sibling (none after the last leaf).
struct LeafSpan {
  std::uint64_t first;
  std::uint64_t end;
};

class LeafPacker {
 public:
  // `room`: the leaf's usable size less its header.
  explicit LeafPacker(int room) : room_(static_cast<std::size_t>(room)) {}

  // The next cell's cost (cellCost); the leaf that it makes final, if any.
  std::optional<LeafSpan> add(std::uint16_t cost);
  // After the last cell: the leaves still open, in order; one empty leaf for no cells.
  std::vector<LeafSpan> finish() const;
  std::uint64_t cells() const { return count_; }

 private:
  const std::size_t room_;
  std::uint64_t count_ = 0;
  std::optional<LeafSpan> before_;  // the page before the last, short or full
  bool beforeShort_ = false;
  std::uint64_t last_ = 0;  // where the last page starts
  std::size_t used_ = 0;    // the bytes of the last page
  // The cost of the cell the last page began with: the only one a shift
  // gives up, and only once (the page before is then full).
  std::size_t firstCost_ = 0;
};

}  // namespace fgload::index_build
