// The table pages a first load writes itself: each row's cell reads back as
// the row, a leaf takes rows until the next does not fit, and every interior
// page has a cell besides its right child.
#include "store/index_build/table_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "store/index_build/big_endian.h"
#include "store/index_build/table_pages.h"

namespace {

using fgload::index_build::get2;
using fgload::index_build::TableChild;

TEST(TableTree, LeafCellsReadBackAsTheirRows) {
  constexpr int kPage = 512;
  fgload::index_build::TableLeaf leaf(kPage, kPage - 8);  // reserved bytes at the end stay unused
  const std::vector<std::array<std::int64_t, 3>> rows = {
      {1, 0, 1},
      {2, -1, 127},
      {3, 128, -129},
      {300, 32768, 8388608},
      {70000, 2147483648LL, -2147483649LL},
      {1LL << 40, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& row : rows) ASSERT_TRUE(leaf.add(row[0], row[1], row[2]));
  const std::uint8_t* page = leaf.page();
  ASSERT_EQ(page[0], fgload::index_build::kTableLeafFlag);
  ASSERT_EQ(get2(page + 3), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::array<std::int64_t, 3> read{};
    const std::uint8_t* cell = page + get2(page + 8 + 2 * i);
    ASSERT_TRUE(fgload::index_build::decodeRowCell(cell, page + kPage - 8, kPage - 8, read));
    EXPECT_EQ(read[fgload::index_build::kUser], rows[i][1]);
    EXPECT_EQ(read[fgload::index_build::kFollower], rows[i][2]);
    EXPECT_EQ(read[fgload::index_build::kRowid], rows[i][0]);
  }
  EXPECT_EQ(page[kPage - 1], 0) << "a cell in the reserved bytes";
}

TEST(TableTree, ALeafTakesRowsUntilTheNextDoesNotFit) {
  // Reserved bytes at the pages' end move where a page fills up, so that a
  // leaf refusing a row with room for it shows at some of them.
  for (const int page : {512, 4096, 65536}) {
    for (int reserved = 0; reserved < 16; ++reserved) {
      const int usable = page - reserved;
      SCOPED_TRACE(std::to_string(page) + " bytes, " + std::to_string(reserved) + " reserved");
      fgload::index_build::TableLeaf leaf(page, usable);
      int used = 8;
      std::int64_t rowid = 1;
      for (;; ++rowid) {
        const int cost = fgload::index_build::tableCellSize(rowid, rowid * 1000, 7) + 2;
        if (!leaf.add(rowid, rowid * 1000, 7)) {
          EXPECT_GT(used + cost, usable) << "refused a row that fits";
          break;
        }
        used += cost;
        ASSERT_LE(used, usable);
      }
      const std::uint8_t* bytes = leaf.page();
      // The content starts where the last cell was put; 65536 is written as 0.
      const int start = get2(bytes + 5) == 0 ? 65536 : static_cast<int>(get2(bytes + 5));
      EXPECT_EQ(start, get2(bytes + 8 + 2 * (rowid - 2)));
    }
  }
}

TEST(TableTree, EveryInteriorPageHasACellAndTheLevelsEndInOneRoot) {
  for (const int usable : {512, 4096}) {
    for (std::uint32_t leaves = 1; leaves <= 2500; leaves += usable == 512 ? 1 : 37) {
      SCOPED_TRACE(std::to_string(usable) + " bytes, " + std::to_string(leaves) + " leaves");
      std::vector<TableChild> below;
      for (std::uint32_t i = 0; i < leaves; ++i) below.push_back({10 + i, (i + 1) * 1000000007LL});
      fgload::index_build::PageNumbers numbers(10 + leaves, usable);
      const auto levels = fgload::index_build::layTableInterior(below, usable, numbers);
      EXPECT_EQ(levels.empty(), leaves == 1);
      for (const auto& level : levels) {
        std::vector<TableChild> children;
        std::vector<TableChild> above;
        for (const auto& page : level) {
          ASSERT_GE(page.children.size(), 2u);
          children.insert(children.end(), page.children.begin(), page.children.end());
          above.push_back({page.pgno, page.children.back().lastRowid});
        }
        ASSERT_EQ(children, below) << "children lost, repeated or out of order";
        below = above;
      }
      EXPECT_EQ(below.size(), 1u);
      EXPECT_EQ(fgload::index_build::tableRoot(std::vector<TableChild>{{10, 1}}, {}), 10u);
    }
  }
}

}  // namespace
