#include "store/index_build/table_tree.h"

#include <algorithm>

#include "store/index_build/big_endian.h"
#include "store/index_build/record.h"

namespace fgload::index_build {

namespace {

// A cell's pointer in the page's array.
constexpr int kPointerBytes = 2;

int interiorCellSize(std::int64_t rowid) {
  return kChildPointerBytes + varintLength(static_cast<std::uint64_t>(rowid));
}

void writeHeader(std::uint8_t* page, std::uint8_t flag, std::uint16_t cells, int contentStart) {
  page[0] = flag;
  put2(page + 1, 0);  // no freeblock
  put2(page + 3, cells);
  // 65536 is written as 0.
  put2(page + 5, static_cast<std::uint32_t>(contentStart) & 0xffff);
  page[7] = 0;  // no fragmented bytes
}

}  // namespace

namespace {

// A row's cell: a record of two integers, a 3-byte header of their serial
// types, then their bytes, whose size fits one varint byte. Laid out here
// rather than by writeRecord: this runs for every row of a load, and the
// general record code made the load a tenth slower.
struct RowCell {
  SerialType user;
  SerialType follower;
  int payload;
  int size;
};

RowCell rowCell(std::int64_t rowid, std::int64_t user, std::int64_t follower) {
  RowCell cell{serialType(user), serialType(follower), 0, 0};
  cell.payload = 3 + cell.user.bytes + cell.follower.bytes;
  cell.size = 1 + varintLength(static_cast<std::uint64_t>(rowid)) + cell.payload;
  return cell;
}

std::uint8_t* putBigEndian(std::uint8_t* out, std::int64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) *out++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * k));
  return out;
}

}  // namespace

int tableCellSize(std::int64_t rowid, std::int64_t user, std::int64_t follower) {
  return rowCell(rowid, user, follower).size;
}

TableLeaf::TableLeaf(int pageSize, int usableSize)
    : page_(static_cast<std::size_t>(pageSize), 0), usable_(usableSize), contentStart_(usableSize) {}

bool TableLeaf::add(std::int64_t rowid, std::int64_t user, std::int64_t follower) {
  const RowCell shape = rowCell(rowid, user, follower);
  const int pointers = kLeafHeaderBytes + kPointerBytes * (cells_ + 1);
  if (contentStart_ - shape.size < pointers) return false;
  contentStart_ -= shape.size;
  std::uint8_t* cell = page_.data() + contentStart_;
  *cell++ = static_cast<std::uint8_t>(shape.payload);
  cell += putVarint(cell, static_cast<std::uint64_t>(rowid));
  *cell++ = 3;
  *cell++ = static_cast<std::uint8_t>(shape.user.code);
  *cell++ = static_cast<std::uint8_t>(shape.follower.code);
  cell = putBigEndian(cell, user, shape.user.bytes);
  putBigEndian(cell, follower, shape.follower.bytes);
  put2(page_.data() + kLeafHeaderBytes + kPointerBytes * cells_, static_cast<std::uint32_t>(contentStart_));
  ++cells_;
  lastRowid_ = rowid;
  return true;
}

const std::uint8_t* TableLeaf::page() {
  writeHeader(page_.data(), kTableLeafFlag, cells_, contentStart_);
  return page_.data();
}

void TableLeaf::clear() {
  std::fill(page_.begin(), page_.end(), 0);
  contentStart_ = usable_;
  cells_ = 0;
  lastRowid_ = 0;
}

std::vector<std::vector<TableInteriorPage>> layTableInterior(const std::vector<TableChild>& leaves, int usableSize,
                                                             PageNumbers& numbers) {
  const int room = usableSize - kInteriorHeaderBytes;
  std::vector<std::vector<TableInteriorPage>> levels;
  std::vector<TableChild> below = leaves;
  while (below.size() > 1) {
    std::vector<TableInteriorPage> pages;
    std::vector<TableChild> page;
    int used = 0;  // the cells of all children but the last, which is the right child
    for (const TableChild& child : below) {
      if (!page.empty()) {
        const int cost = interiorCellSize(page.back().lastRowid) + kPointerBytes;
        if (used + cost > room) {
          pages.push_back({0, std::move(page)});
          page.clear();
          used = 0;
        } else {
          used += cost;
        }
      }
      page.push_back(child);
    }
    // A page needs a cell besides its right child.
    if (page.size() == 1 && !pages.empty()) {
      page.insert(page.begin(), pages.back().children.back());
      pages.back().children.pop_back();
    }
    pages.push_back({0, std::move(page)});
    below.clear();
    for (TableInteriorPage& laid : pages) {
      laid.pgno = numbers.take();
      below.push_back({laid.pgno, laid.children.back().lastRowid});
    }
    levels.push_back(std::move(pages));
  }
  return levels;
}

std::uint32_t tableRoot(const std::vector<TableChild>& leaves,
                        const std::vector<std::vector<TableInteriorPage>>& levels) {
  return levels.empty() ? leaves.front().pgno : levels.back().front().pgno;
}

void writeTableInteriorPage(std::uint8_t* page, int pageSize, int usableSize, const std::vector<TableChild>& children) {
  std::fill(page, page + pageSize, 0);
  int contentStart = usableSize;
  const auto cells = static_cast<std::uint16_t>(children.size() - 1);
  for (std::uint16_t i = 0; i < cells; ++i) {
    const int size = interiorCellSize(children[i].lastRowid);
    contentStart -= size;
    put4(page + contentStart, children[i].pgno);
    putVarint(page + contentStart + kChildPointerBytes, static_cast<std::uint64_t>(children[i].lastRowid));
    put2(page + kInteriorHeaderBytes + kPointerBytes * i, static_cast<std::uint32_t>(contentStart));
  }
  writeHeader(page, kTableInteriorFlag, cells, contentStart);
  put4(page + 8, children.back().pgno);
}

}  // namespace fgload::index_build
