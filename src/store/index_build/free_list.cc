#include "store/index_build/free_list.h"

#include <algorithm>

namespace fgload::index_build {

namespace {

// The leaves SQLite reads in a trunk (see leavesPerTrunk).
std::size_t mostLeavesRead(int usableSize) { return static_cast<std::size_t>(usableSize / 4 - 2); }

// Trunks enough for `pages` free pages, themselves among them.
std::size_t trunksFor(std::size_t pages, int usableSize) {
  const std::size_t each = leavesPerTrunk(usableSize) + 1;
  return (pages + each - 1) / each;
}

}  // namespace

std::optional<FreeList> readFreeList(sqlite3_file* file, const DatabaseHeader& header, std::string& why) {
  FreeList list;
  std::vector<bool> seen(static_cast<std::size_t>(header.pageCount) + 1, false);
  auto fresh = [&](std::uint32_t pgno) {
    if (pgno < 2 || pgno > header.pageCount || seen[pgno]) return false;
    seen[pgno] = true;
    return true;
  };
  auto notAList = [&why] {
    why = "a free list that is not one";
    return std::nullopt;
  };
  std::vector<std::uint8_t> page(static_cast<std::size_t>(header.pageSize));
  for (std::uint32_t trunk = header.firstFreeTrunk; trunk != 0; trunk = get4(&page[0])) {
    if (list.size() >= header.freePages || !fresh(trunk)) return notAList();
    const auto offset = static_cast<sqlite3_int64>(trunk - 1) * header.pageSize;
    if (file->pMethods->xRead(file, page.data(), header.pageSize, offset) != SQLITE_OK) {
      why = "a free-list page not readable";
      return std::nullopt;
    }
    list.trunks.push_back(trunk);
    const std::uint32_t count = get4(&page[4]);
    if (count > mostLeavesRead(header.usableSize())) return notAList();
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t leaf = get4(&page[8 + 4 * static_cast<std::size_t>(i)]);
      if (!fresh(leaf)) return notAList();
      list.leaves.push_back(leaf);
    }
  }
  if (list.size() != header.freePages) return notAList();
  std::sort(list.leaves.begin(), list.leaves.end());
  return list;
}

std::size_t reusableLeaves(const FreeList& list, int usableSize) {
  const std::size_t keep = trunksFor(list.size(), usableSize);
  return list.leaves.size() > keep ? list.leaves.size() - keep : 0;
}

FreeListLayout layFreeList(const FreeList& list, std::size_t taken, int usableSize) {
  std::vector<std::uint32_t> left(list.leaves.begin() + static_cast<std::ptrdiff_t>(taken), list.leaves.end());
  const std::size_t trunks = trunksFor(left.size() + list.trunks.size(), usableSize);
  FreeListLayout layout;
  layout.trunks.assign(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(trunks));
  left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(trunks));
  left.insert(left.end(), list.trunks.begin(), list.trunks.end());
  const std::size_t each = leavesPerTrunk(usableSize);
  layout.leaves.resize(trunks);
  for (std::size_t i = 0; i < left.size(); ++i) layout.leaves[i / each].push_back(left[i]);
  return layout;
}

}  // namespace fgload::index_build
