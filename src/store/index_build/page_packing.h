// How SQLite's CREATE INDEX leaves an index b-tree: which cells each page
// holds, and the numbers the new pages take. Pure functions of the cell sizes.
//
// CREATE INDEX inserts the sorted entries one after the other at the right
// edge of the tree, and each full page splits in SQLite's bulk mode
// (leaf_packer.h). In an index b-tree the divider is an entry of its own: it
// leaves the level below.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "store/index_build/cell_cost.h"

namespace fgload::index_build {

// A page of one level: items [first, end); the item at `end` is the divider
// to its right sibling, an item of the level above (none after the last page).
struct PageSpan {
  std::uint32_t first;
  std::uint32_t end;
  bool operator==(const PageSpan&) const = default;
};

// The header of a leaf takes 8 bytes, of an interior page 12 (its right child).
inline constexpr int kLeafHeaderBytes = 8;
inline constexpr int kInteriorHeaderBytes = 12;

// `costs[i]`: the bytes item i takes on a page (cellCost); `room`:
// the page's usable size less its header. Empty for no items. Items are
// assumed to fit a page each (index cells of integers do, by far).
std::vector<PageSpan> packLeaves(std::span<const std::uint16_t> costs, int room);
std::vector<PageSpan> packInterior(std::span<const std::uint16_t> costs, int room);

// The page SQLite never uses: the one holding the lock bytes at 1 GiB.
std::uint32_t lockBytePage(int pageSize);

// Numbers new pages: the free pages in `reuse` first, in their order, then
// from `after + 1` on, skipping the lock-byte page.
class PageNumbers {
 public:
  PageNumbers(std::uint32_t after, int pageSize, std::vector<std::uint32_t> reuse = {})
      : reuse_(std::move(reuse)), next_(after + 1), lockPage_(lockBytePage(pageSize)) {}
  std::uint32_t take() {
    if (reused_ < reuse_.size()) return reuse_[reused_++];
    if (next_ == lockPage_) ++next_;
    return next_++;
  }
  // The file's new page count: the highest number taken past the end, or the old count.
  std::uint32_t last() const { return next_ - 1; }
  // How many of the free pages were taken.
  std::size_t reused() const { return reused_; }

 private:
  std::vector<std::uint32_t> reuse_;
  std::size_t reused_ = 0;
  std::uint32_t next_;
  std::uint32_t lockPage_;
};

}  // namespace fgload::index_build
