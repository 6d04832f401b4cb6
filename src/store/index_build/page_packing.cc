#include "store/index_build/page_packing.h"

#include <optional>

namespace fgload::index_build {

namespace {

// Each page takes items while they fit; the next goes up. A last item alone
// cannot be a divider with nothing to its right, so the page before gives
// one back instead.
std::vector<PageSpan> packGreedy(std::span<const std::uint16_t> costs, int room) {
  std::vector<PageSpan> pages;
  const std::size_t n = costs.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t used = 0;
    std::size_t j = i;
    while (j < n && used + costs[j] <= static_cast<std::size_t>(room)) used += costs[j++];
    if (j == i) ++j;  // never: one index cell of integers always fits
    if (j + 1 == n) --j;
    pages.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    i = j + 1;
  }
  return pages;
}

}  // namespace

// CREATE INDEX appends each entry to the last page; when it overflows:
// - if the page before it is one cell short (it gave a cell up when the last
//   page began), that page takes its divider back, the last page's first
//   cell goes up instead, and the last page starts one cell later; should it
//   still overflow, it becomes the short one and a new last page starts;
// - else the last page gives up its last cell as the divider and the
//   overflowing cell starts a new last page (SQLite's bulk split never leaves
//   a sibling empty).
// So every page is full but the last two: the one before the last is full
// or one cell short.
std::vector<PageSpan> packLeaves(std::span<const std::uint16_t> costs, int room) {
  std::vector<PageSpan> pages;
  const std::size_t n = costs.size();
  if (n == 0) return pages;
  const auto fits = static_cast<std::size_t>(room);
  std::optional<PageSpan> before;  // the page before the last, while it may change
  bool beforeShort = false;
  std::uint32_t p = 0;  // where the last page starts
  std::size_t used = 0;
  for (std::uint32_t e = 0; e < n; ++e) {
    if (used + costs[e] <= fits) {
      used += costs[e];
      continue;
    }
    if (before && beforeShort) {
      before->end = p;
      beforeShort = false;
      const std::size_t shifted = used - costs[p] + costs[e];
      if (shifted <= fits) {
        ++p;
        used = shifted;
        continue;
      }
      pages.push_back(*before);
      before = PageSpan{p + 1, e - 1};
      beforeShort = true;
    } else {
      if (before) pages.push_back(*before);
      before = PageSpan{p, e - 1};
      beforeShort = true;
    }
    p = e;
    used = costs[e];
  }
  if (before) pages.push_back(*before);
  pages.push_back({p, static_cast<std::uint32_t>(n)});
  return pages;
}

// Interior pages keep the greedy split: their dividers arrive as the leaves
// below split, and, compared page by page, SQLite's interior levels come out
// as plain greedy packing.
std::vector<PageSpan> packInterior(std::span<const std::uint16_t> costs, int room) { return packGreedy(costs, room); }

std::uint32_t lockBytePage(int pageSize) {
  return static_cast<std::uint32_t>((1u << 30) / static_cast<unsigned>(pageSize)) + 1;
}

}  // namespace fgload::index_build
