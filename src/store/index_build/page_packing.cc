#include "store/index_build/page_packing.h"

#include <optional>

#include "store/index_build/leaf_packer.h"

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

// LeafPacker's split, over all the costs at once.
std::vector<PageSpan> packLeaves(std::span<const std::uint16_t> costs, int room) {
  std::vector<PageSpan> pages;
  if (costs.empty()) return pages;
  auto keep = [&pages](LeafSpan leaf) {
    pages.push_back({static_cast<std::uint32_t>(leaf.first), static_cast<std::uint32_t>(leaf.end)});
  };
  LeafPacker packer(room);
  for (const std::uint16_t cost : costs) {
    if (const std::optional<LeafSpan> done = packer.add(cost)) keep(*done);
  }
  for (const LeafSpan leaf : packer.finish()) keep(leaf);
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
