// The pages of a rowid table of two integer columns written in rowid order:
// leaves filled as full as SQLite's appends fill them, then interior levels
// over them. A table's interior cell keeps a copy of the largest rowid of
// the child on its left, so, unlike an index, the leaves keep every row.
#pragma once

#include <cstdint>
#include <vector>

#include "store/index_build/page_packing.h"

namespace fgload::index_build {

inline constexpr std::uint8_t kTableLeafFlag = 0x0D;
inline constexpr std::uint8_t kTableInteriorFlag = 0x05;

// The bytes a row's leaf cell takes: payload size, rowid, record.
int tableCellSize(std::int64_t rowid, std::int64_t user, std::int64_t follower);

// One table leaf filled row by row, cells from the end of its usable area
// down, as SQLite places them.
class TableLeaf {
 public:
  TableLeaf(int pageSize, int usableSize);
  // False when the row does not fit: the page is full.
  bool add(std::int64_t rowid, std::int64_t user, std::int64_t follower);
  bool empty() const { return cells_ == 0; }
  std::int64_t lastRowid() const { return lastRowid_; }
  // The page's bytes with its header written; valid until clear().
  const std::uint8_t* page();
  void clear();

 private:
  std::vector<std::uint8_t> page_;
  int usable_;
  int contentStart_;
  std::uint16_t cells_ = 0;
  std::int64_t lastRowid_ = 0;
};

// A child of an interior page: its page and the largest rowid under it.
struct TableChild {
  std::uint32_t pgno;
  std::int64_t lastRowid;
  bool operator==(const TableChild&) const = default;
};

// An interior page: its number and children, the last its right child.
struct TableInteriorPage {
  std::uint32_t pgno;
  std::vector<TableChild> children;
};

// The interior levels over `leaves` (in rowid order), bottom level first,
// pages numbered by `numbers` level by level; none for one leaf. Pages are
// filled greedily, and each gets two children at least: a last page that
// would have one takes one from its neighbour.
std::vector<std::vector<TableInteriorPage>> layTableInterior(const std::vector<TableChild>& leaves, int usableSize,
                                                             PageNumbers& numbers);

// The root of `leaves` under `levels`.
std::uint32_t tableRoot(const std::vector<TableChild>& leaves,
                        const std::vector<std::vector<TableInteriorPage>>& levels);

// Writes the interior page of `children` (the last is its right child).
void writeTableInteriorPage(std::uint8_t* page, int pageSize, int usableSize, const std::vector<TableChild>& children);

}  // namespace fgload::index_build
