// An index b-tree written as its sorted entries stream past, for tables too
// large to hold their entries at once: the same pages, numbers and bytes as
// IndexTree. Leaves are packed as they fill (leaf_packer.h: only the last
// two can still change) and handed to a page sink in order; the dividers between them stay in memory, one entry per
// leaf, and the interior levels are laid out from them at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "store/index_build/index_tree.h"
#include "store/index_build/leaf_packer.h"

namespace fgload::index_build {

template <std::size_t N>
class StreamedTree {
 public:
  // `sink(pgno, bytes)` writes one page; false stops the build.
  using Sink = std::function<bool(std::uint32_t, const std::uint8_t*)>;

  StreamedTree(int pageSize, int usableSize, PageNumbers& numbers, Sink sink)
      : packer_(usableSize - kLeafHeaderBytes),
        usable_(usableSize),
        numbers_(numbers),
        sink_(std::move(sink)),
        page_(static_cast<std::size_t>(pageSize)) {}

  // The next entry in order; false when a page write failed.
  bool add(const Entry<N>& entry) {
    buffer_.push_back(entry);
    const std::optional<LeafSpan> done = packer_.add(cellCost(entry, false));
    return !done || emit(done->first, done->end);
  }

  // Writes the last leaves and the interior levels; false when a write failed.
  bool finish() {
    const std::vector<LeafSpan> open = packer_.finish();
    for (std::size_t j = 0; j + 1 < open.size(); ++j) {
      if (!emit(open[j].first, open[j].end)) return false;
    }
    if (!emitLeaf(open.back().first, open.back().end)) return false;
    return writeInterior();
  }

  std::uint32_t root() const { return root_; }

 private:
  struct Level {
    std::vector<std::uint32_t> items;  // indices into dividers_
    std::vector<PageSpan> pages;
    std::vector<std::uint32_t> pgno;
  };

  const Entry<N>& at(std::uint64_t index) const { return buffer_[static_cast<std::size_t>(index - base_)]; }

  // A finished page of entries [first, end); the entry at `end` goes up.
  bool emit(std::uint64_t first, std::uint64_t end) {
    if (!emitLeaf(first, end)) return false;
    dividers_.push_back(at(end));
    while (base_ <= end) {
      buffer_.pop_front();
      ++base_;
    }
    return true;
  }

  bool emitLeaf(std::uint64_t first, std::uint64_t end) {
    writeIndexPage<N>(
        page_.data(), static_cast<int>(page_.size()), usable_, static_cast<std::uint32_t>(end - first), 0,
        [&](std::uint32_t t) -> const Entry<N>& { return at(first + t); }, [](std::uint32_t) { return 0u; });
    const std::uint32_t pgno = numbers_.take();
    leaves_.push_back(pgno);
    return sink_(pgno, page_.data());
  }

  // As IndexTree: each level's dividers are the items of the level above.
  bool writeInterior() {
    std::vector<Level> levels;
    std::vector<std::uint32_t> below = leaves_;
    while (below.size() > 1) {
      Level level;
      if (levels.empty()) {
        for (std::uint32_t t = 0; t < dividers_.size(); ++t) level.items.push_back(t);
      } else {
        const Level& prev = levels.back();
        for (std::size_t j = 0; j + 1 < prev.pages.size(); ++j) level.items.push_back(prev.items[prev.pages[j].end]);
      }
      std::vector<std::uint16_t> costs(level.items.size());
      for (std::size_t t = 0; t < level.items.size(); ++t) {
        costs[t] = cellCost(dividers_[level.items[t]], true);
      }
      level.pages = packInterior(costs, usable_ - kInteriorHeaderBytes);
      for (std::size_t j = 0; j < level.pages.size(); ++j) level.pgno.push_back(numbers_.take());
      levels.push_back(std::move(level));
      below = levels.back().pgno;
    }
    root_ = below.front();
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const std::vector<std::uint32_t>& children = l == 0 ? leaves_ : levels[l - 1].pgno;
      const Level& level = levels[l];
      for (std::size_t j = 0; j < level.pages.size(); ++j) {
        const PageSpan span = level.pages[j];
        writeIndexPage<N>(
            page_.data(), static_cast<int>(page_.size()), usable_, span.end - span.first, children[span.end],
            [&](std::uint32_t t) -> const Entry<N>& { return dividers_[level.items[span.first + t]]; },
            [&](std::uint32_t t) { return children[span.first + t]; });
        if (!sink_(level.pgno[j], page_.data())) return false;
      }
    }
    return true;
  }

  LeafPacker packer_;
  const int usable_;
  PageNumbers& numbers_;
  Sink sink_;
  std::vector<std::uint8_t> page_;
  std::deque<Entry<N>> buffer_;  // the entries from base_ on: the pages that may still change
  std::uint64_t base_ = 0;
  std::vector<Entry<N>> dividers_;
  std::vector<std::uint32_t> leaves_;
  std::uint32_t root_ = 0;
};

}  // namespace fgload::index_build
