// The levels of an index b-tree above its leaves, laid out from the dividers
// between the leaves: each level's dividers are the cells of the level
// above, up to a level of one page, the root. Both trees, the one in memory
// and the streamed one, take their interior pages from here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "store/index_build/index_page.h"
#include "store/index_build/page_packing.h"

namespace fgload::index_build {

class InteriorLayout {
 public:
  struct Level {
    std::vector<std::uint32_t> items;  // the divider of each cell
    std::vector<PageSpan> pages;
    std::vector<std::uint32_t> pgno;
  };

  InteriorLayout() = default;
  // `costs[d]`: the interior cost (cellCost) of divider d, the one after leaf
  // d; `room`: an interior page's usable size less its header. No dividers,
  // one leaf: no interior level.
  InteriorLayout(std::span<const std::uint16_t> costs, int room);

  // Each level in turn, lowest first.
  void number(PageNumbers& numbers);
  // Lowest first; the root's level last.
  const std::vector<Level>& levels() const { return levels_; }
  // The root's number, given the leaves' numbers.
  std::uint32_t root(std::span<const std::uint32_t> leaves) const {
    return levels_.empty() ? leaves.front() : levels_.back().pgno.front();
  }

 private:
  std::vector<Level> levels_;
};

// Writes page `page` of interior level `level` into `out` (`pageSize`
// bytes): its cells the entries `dividerEntry(d)` of its dividers, its
// children from the level below (`leaves`, the leaves' numbers, below the lowest).
template <std::size_t N, class DividerEntry>
void writeInteriorPage(const InteriorLayout& layout, std::size_t level, std::size_t page,
                       std::span<const std::uint32_t> leaves, const DividerEntry& dividerEntry, int pageSize,
                       int usable, std::uint8_t* out) {
  const InteriorLayout::Level& at = layout.levels()[level];
  const std::span<const std::uint32_t> children = level == 0 ? leaves : std::span(layout.levels()[level - 1].pgno);
  const PageSpan span = at.pages[page];
  writeIndexPage<N>(
      out, pageSize, usable, span.end - span.first,
      children[span.end], [&](std::uint32_t t) -> const auto& { return dividerEntry(at.items[span.first + t]); },
      [&](std::uint32_t t) { return children[span.first + t]; });
}

}  // namespace fgload::index_build
