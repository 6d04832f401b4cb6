// An index b-tree written as its sorted entries stream past, for tables too
// large to hold their entries at once: the same pages, numbers and bytes as
// IndexTree. Leaves are packed as they fill (leaf_packer.h: only the last
// two can still change) and handed to a page sink in order; the dividers
// between them stay in memory, one entry per leaf, and the interior levels
// are laid out from them at the end (interior_layout.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "store/index_build/cell_cost.h"
#include "store/index_build/entry.h"
#include "store/index_build/index_page.h"
#include "store/index_build/interior_layout.h"
#include "store/index_build/leaf_packer.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/threads.h"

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

  // The next entries in order: their costs and the finished leaves' bytes
  // made on every core. False when a page write failed.
  template <class A>
  bool add(const std::vector<Entry<N>, A>& entries) {
    const std::size_t n = entries.size();
    std::vector<std::uint16_t> costs(n);
    const unsigned threads = threadsFor(n, 1 << 16);
    onThreads(threads, [&](unsigned t) {
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) costs[i] = cellCost(entries[i], false);
    });
    // A slice at a time, so that the entries waiting for their page stay few.
    constexpr std::size_t kSlice = 1 << 18;
    std::vector<LeafSpan> done;
    for (std::size_t from = 0; from < n; from += kSlice) {
      done.clear();
      for (std::size_t i = from; i < std::min(n, from + kSlice); ++i) {
        buffer_.push_back(entries[i]);
        if (const std::optional<LeafSpan> leaf = packer_.add(costs[i])) done.push_back(*leaf);
      }
      if (!emit(done)) return false;
    }
    return true;
  }

  // Writes the last leaves and the interior levels; false when a write failed.
  bool finish() {
    std::vector<LeafSpan> open = packer_.finish();
    const LeafSpan last = open.back();
    open.pop_back();
    if (!emit(open)) return false;
    encodeLeaf(last, page_.data());
    const std::uint32_t pgno = numbers_.take();
    leaves_.push_back(pgno);
    return sink_(pgno, page_.data()) && writeInterior();
  }

  std::uint32_t root() const { return root_; }

 private:
  const Entry<N>& at(std::uint64_t index) const { return buffer_[static_cast<std::size_t>(index - base_)]; }

  void encodeLeaf(LeafSpan leaf, std::uint8_t* out) const {
    writeIndexPage<N>(
        out, static_cast<int>(page_.size()), usable_, static_cast<std::uint32_t>(leaf.end - leaf.first), 0,
        [&](std::uint32_t c) -> const Entry<N>& { return at(leaf.first + c); }, [](std::uint32_t) { return 0u; });
  }

  // Finished pages of entries [first, end), in order, the entry at each
  // `end` going up: numbered, encoded on every core a chunk at a time,
  // handed to the sink in order.
  bool emit(const std::vector<LeafSpan>& done) {
    if (done.empty()) return true;
    const std::size_t size = page_.size();
    constexpr std::size_t kChunkPages = 1024;
    std::vector<std::uint8_t> pages(std::min(done.size(), kChunkPages) * size);
    for (std::size_t from = 0; from < done.size(); from += kChunkPages) {
      const std::size_t count = std::min(kChunkPages, done.size() - from);
      const unsigned threads = threadsFor(count, 64);
      onThreads(threads, [&](unsigned t) {
        for (std::size_t j = count * t / threads; j < count * (t + 1) / threads; ++j) {
          encodeLeaf(done[from + j], &pages[j * size]);
        }
      });
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t pgno = numbers_.take();
        leaves_.push_back(pgno);
        dividers_.push_back(at(done[from + j].end));
        if (!sink_(pgno, &pages[j * size])) return false;
      }
    }
    while (base_ <= done.back().end) {
      buffer_.pop_front();
      ++base_;
    }
    return true;
  }

  bool writeInterior() {
    std::vector<std::uint16_t> costs;
    costs.reserve(dividers_.size());
    for (const Entry<N>& divider : dividers_) costs.push_back(cellCost(divider, true));
    InteriorLayout interior(costs, usable_ - kInteriorHeaderBytes);
    std::vector<std::uint16_t>().swap(costs);
    interior.number(numbers_);
    root_ = interior.root(leaves_);
    for (std::size_t level = 0; level < interior.levels().size(); ++level) {
      const InteriorLayout::Level& at = interior.levels()[level];
      for (std::size_t j = 0; j < at.pages.size(); ++j) {
        writeInteriorPage<N>(
            interior, level, j, leaves_, [&](std::uint32_t d) -> const Entry<N>& { return dividers_[d]; },
            static_cast<int>(page_.size()), usable_, page_.data());
        if (!sink_(at.pgno[j], page_.data())) return false;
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
