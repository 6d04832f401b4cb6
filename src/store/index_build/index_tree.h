// An index b-tree over sorted entries held in memory, laid out as SQLite's
// CREATE INDEX leaves it: the leaves (page_packing.h), the levels above
// them (interior_layout.h), their numbers, and each page's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "store/index_build/cell_cost.h"
#include "store/index_build/entry.h"
#include "store/index_build/index_page.h"
#include "store/index_build/interior_layout.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/record.h"
#include "store/index_build/threads.h"

namespace fgload::index_build {

// `entries` must stay alive and unchanged while the tree is used. Page
// numbers are given by number(); until then only the shape is known.
template <std::size_t N>
class IndexTree {
 public:
  IndexTree(std::span<const Entry<N>> entries, int pageSize, int usableSize)
      : entries_(entries), pageSize_(pageSize), usable_(usableSize) {
    std::vector<std::uint16_t> costs(entries.size());
    const std::size_t n = entries.size();
    const unsigned threads = n < (1 << 16) ? 1 : builderThreads();
    onThreads(threads, [&](unsigned t) {
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) costs[i] = cellCost(entries[i], false);
    });
    leaves_ = packLeaves(costs, usable_ - kLeafHeaderBytes);
    if (leaves_.empty()) leaves_.push_back({0, 0});  // an empty index is one empty leaf
    costs.clear();
    for (std::size_t j = 0; j + 1 < leaves_.size(); ++j) {
      dividers_.push_back(leaves_[j].end);
      costs.push_back(cellCost(entries_[leaves_[j].end], true));
    }
    interior_ = InteriorLayout(costs, usable_ - kInteriorHeaderBytes);
  }

  // Leaves first, in order, then each interior level; the root last.
  void number(PageNumbers& numbers) {
    leafPgno_.clear();
    for (std::size_t j = 0; j < leaves_.size(); ++j) leafPgno_.push_back(numbers.take());
    interior_.number(numbers);
  }

  std::size_t levels() const { return 1 + interior_.levels().size(); }
  std::size_t pages(std::size_t level) const {
    return level == 0 ? leaves_.size() : interior_.levels()[level - 1].pages.size();
  }
  std::uint32_t pageNumber(std::size_t level, std::size_t page) const {
    return level == 0 ? leafPgno_[page] : interior_.levels()[level - 1].pgno[page];
  }
  std::uint32_t root() const { return interior_.root(leafPgno_); }
  std::size_t totalPages() const {
    std::size_t n = 0;
    for (std::size_t level = 0; level < levels(); ++level) n += pages(level);
    return n;
  }

  // Writes page `page` of `level` (0: the leaves) into `out`, pageSize bytes.
  void encode(std::size_t level, std::size_t page, std::uint8_t* out) const {
    if (level > 0) {
      writeInteriorPage<N>(
          interior_, level - 1, page, leafPgno_,
          [&](std::uint32_t divider) -> const Entry<N>& { return entries_[dividers_[divider]]; }, pageSize_, usable_,
          out);
      return;
    }
    const PageSpan span = leaves_[page];
    writeIndexPage<N>(
        out, pageSize_, usable_, span.end - span.first, 0,
        [&](std::uint32_t t) -> const Entry<N>& { return entries_[span.first + t]; }, [](std::uint32_t) { return 0u; });
  }

 private:
  std::span<const Entry<N>> entries_;
  int pageSize_;
  int usable_;
  std::vector<PageSpan> leaves_;
  std::vector<std::uint32_t> leafPgno_;
  std::vector<std::uint32_t> dividers_;  // the entry that goes up after each leaf but the last
  InteriorLayout interior_;
};

// Pages encoded at once, then written in one pass: 4 MiB of them, whatever
// the page size, so that the buffer stays within the build's memory.
inline constexpr std::size_t kChunkBytes = 4 << 20;

// Hands the numbered tree's pages to `write(first, bytes, count)`: leaves
// first, in chunks encoded on every core and written in order; then the
// interior levels. Pages of a chunk with consecutive numbers go in one write.
template <std::size_t N, class Write>
bool writeTree(const IndexTree<N>& tree, int pageSize, const Write& write) {
  const auto bytes = static_cast<std::size_t>(pageSize);
  const unsigned threads = builderThreads();
  const std::size_t perChunk = kChunkBytes / bytes;
  std::vector<std::uint8_t> buffer(perChunk * bytes);
  for (std::size_t level = 0; level < tree.levels(); ++level) {
    const std::size_t pages = tree.pages(level);
    for (std::size_t first = 0; first < pages; first += perChunk) {
      const std::size_t count = std::min(perChunk, pages - first);
      const unsigned of = threadsFor(count, 64, threads);
      onThreads(of, [&](unsigned t) {
        for (std::size_t i = count * t / of; i < count * (t + 1) / of; ++i)
          tree.encode(level, first + i, &buffer[i * bytes]);
      });
      std::size_t i = 0;
      while (i < count) {
        std::size_t j = i + 1;
        while (j < count && tree.pageNumber(level, first + j) == tree.pageNumber(level, first + j - 1) + 1) ++j;
        if (!write(tree.pageNumber(level, first + i), &buffer[i * bytes], j - i)) return false;
        i = j;
      }
    }
  }
  return true;
}

}  // namespace fgload::index_build
