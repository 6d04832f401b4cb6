/*
 * Packs interior levels bottom up, each from the dividers its lower neighbour gave up, until one
 * page is left. Page numbers come in a separate pass: number() has to run before
 * writeInteriorPage() or, with interior levels present, root() reads them.
 */
#include "store/index_build/interior_layout.h"

namespace fgload::index_build {

InteriorLayout::InteriorLayout(std::span<const std::uint16_t> costs, int room) {
  std::vector<std::uint16_t> levelCosts;
  // One more leaf than dividers: no dividers means one leaf and no level.
  for (std::size_t below = costs.size() + 1; below > 1; below = levels_.back().pages.size()) {
    Level level;
    if (levels_.empty()) {
      for (std::uint32_t d = 0; d < costs.size(); ++d) level.items.push_back(d);
    } else {
      const Level& prev = levels_.back();
      // Items keep their leaf-level divider index on the way up, so costs[d] works at every level.
      for (std::size_t j = 0; j + 1 < prev.pages.size(); ++j) level.items.push_back(prev.items[prev.pages[j].end]);
    }
    levelCosts.clear();
    for (const std::uint32_t d : level.items) levelCosts.push_back(costs[d]);
    level.pages = packInterior(levelCosts, room);
    levels_.push_back(std::move(level));
  }
}

void InteriorLayout::number(PageNumbers& numbers) {
  for (Level& level : levels_) {
    level.pgno.clear();
    for (std::size_t j = 0; j < level.pages.size(); ++j) level.pgno.push_back(numbers.take());
  }
}

}  // namespace fgload::index_build
