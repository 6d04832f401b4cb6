// An index b-tree over sorted entries, laid out as SQLite's CREATE INDEX
// leaves it (page_packing.h): the pages of each level, their numbers, and
// each page's bytes. An entry is the indexed values, then the rowid.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "store/index_build/big_endian.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/parallel_sort.h"
#include "store/index_build/record.h"

namespace fgload::index_build {

template <std::size_t N>
using Entry = std::array<std::int64_t, N>;

inline constexpr std::uint8_t kIndexLeaf = 0x0a;
inline constexpr std::uint8_t kIndexInterior = 0x02;

// One index b-tree page as CREATE INDEX leaves it, into `out` (`pageSize`
// bytes): `cells` cells laid from the usable end down, cell t the record of
// `entryOf(t)`; on an interior page (`rightChild` not 0) with `childOf(t)`
// in front, and `rightChild` in the header.
template <std::size_t N, class EntryOf, class ChildOf>
void writeIndexPage(std::uint8_t* out, int pageSize, int usable, std::uint32_t cells, std::uint32_t rightChild,
                    const EntryOf& entryOf, const ChildOf& childOf) {
  std::memset(out, 0, static_cast<std::size_t>(pageSize));
  const bool interior = rightChild != 0;
  out[0] = interior ? kIndexInterior : kIndexLeaf;
  put2(out + 3, cells);
  if (interior) put4(out + 8, rightChild);
  int top = usable;
  int pointer = interior ? kInteriorHeaderBytes : kLeafHeaderBytes;
  for (std::uint32_t t = 0; t < cells; ++t) {
    std::uint8_t cell[kChildPointerBytes + kMaxVarint * 2 + (N + 1) * (kMaxVarint + 8)];
    int size = 0;
    if (interior) {
      put4(cell, childOf(t));
      size = kChildPointerBytes;
    }
    const Entry<N>& entry = entryOf(t);
    size += writeLeafCell(cell + size, entry);
    top -= size;
    std::memcpy(out + top, cell, static_cast<std::size_t>(size));
    put2(out + pointer, static_cast<std::uint32_t>(top));
    pointer += kCellPointerBytes;
  }
  // 65536 is written as 0.
  put2(out + 5, static_cast<std::uint32_t>(top) & 0xffff);
}

// `entries` must stay alive and unchanged while the tree is used. Page
// numbers are given by number(); until then only the shape is known.
template <std::size_t N>
class IndexTree {
 public:
  IndexTree(std::span<const Entry<N>> entries, int pageSize, int usableSize)
      : entries_(entries), pageSize_(pageSize), usable_(usableSize) {
    std::vector<std::uint16_t> costs(entries.size());
    const std::size_t n = entries.size();
    const unsigned threads = n < (1 << 16) ? 1 : sortThreads();
    onThreads(threads, [&](unsigned t) {
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
        costs[i] = cellCost(entries[i], false);
      }
    });
    Level leaves;
    leaves.pages = packLeaves(costs, usable_ - kLeafHeaderBytes);
    if (leaves.pages.empty()) leaves.pages.push_back({0, 0});  // an empty index is one empty leaf
    levels_.push_back(std::move(leaves));
    // Each level's dividers are the items of the level above, up to a level of one page: the root.
    while (levels_.back().pages.size() > 1) {
      const Level& below = levels_.back();
      Level level;
      for (std::size_t j = 0; j + 1 < below.pages.size(); ++j)
        level.items.push_back(entryOf(levels_.size() - 1, below.pages[j].end));
      costs.assign(level.items.size(), 0);
      for (std::size_t t = 0; t < level.items.size(); ++t) {
        costs[t] = cellCost(entries_[level.items[t]], true);
      }
      level.pages = packInterior(costs, usable_ - kInteriorHeaderBytes);
      levels_.push_back(std::move(level));
    }
  }

  // Leaves first, in order, then each interior level; the root last.
  void number(PageNumbers& numbers) {
    for (Level& level : levels_) {
      level.pgno.clear();
      for (std::size_t j = 0; j < level.pages.size(); ++j) level.pgno.push_back(numbers.take());
    }
  }

  std::size_t levels() const { return levels_.size(); }
  std::size_t pages(std::size_t level) const { return levels_[level].pages.size(); }
  std::uint32_t pageNumber(std::size_t level, std::size_t page) const { return levels_[level].pgno[page]; }
  std::uint32_t root() const { return levels_.back().pgno.front(); }
  std::size_t totalPages() const {
    std::size_t n = 0;
    for (const Level& level : levels_) n += level.pages.size();
    return n;
  }

  // Writes page `page` of `level` (0: the leaves) into `out`, pageSize bytes.
  void encode(std::size_t level, std::size_t page, std::uint8_t* out) const {
    const PageSpan span = levels_[level].pages[page];
    const std::vector<std::uint32_t>* children = level > 0 ? &levels_[level - 1].pgno : nullptr;
    writeIndexPage<N>(
        out, pageSize_, usable_, span.end - span.first, children != nullptr ? (*children)[span.end] : 0,
        [&](std::uint32_t t) -> const Entry<N>& { return entries_[entryOf(level, span.first + t)]; },
        [&](std::uint32_t t) { return (*children)[span.first + t]; });
  }

 private:
  struct Level {
    std::vector<std::uint32_t> items;  // the entry of each item; empty for the leaves, whose items are the entries
    std::vector<PageSpan> pages;
    std::vector<std::uint32_t> pgno;
  };

  std::uint32_t entryOf(std::size_t level, std::uint32_t item) const {
    return level == 0 ? item : levels_[level].items[item];
  }

  std::span<const Entry<N>> entries_;
  int pageSize_;
  int usable_;
  std::vector<Level> levels_;
};

}  // namespace fgload::index_build
