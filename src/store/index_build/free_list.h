// The database's free list as a build finds it, and the one it leaves.
//
// A new tree goes into free leaf pages first: their contents are nobody's,
// so writing them before the adoption changes nothing a reader or a rollback
// sees. The trunk pages that list them are left as they are until the
// adoption's COMMIT, as the committed free list runs through them. The pages
// the tree does not take, the old trunks among them, become a new free list
// whose trunks are written into free leaves too; the adoption then changes
// only page 1's two fields that name the list, which SQLite journals with
// the page.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/index_build/big_endian.h"
#include "store/index_build/database_header.h"

namespace fgload::index_build {

struct FreeList {
  std::vector<std::uint32_t> trunks;  // in chain order
  std::vector<std::uint32_t> leaves;  // ascending

  std::size_t size() const { return trunks.size() + leaves.size(); }
};

// The committed free list, checked as SQLite's integrity_check checks it:
// every page within the file, none twice, the count the header's. Nothing
// and `why` set when it is not such a list.
std::optional<FreeList> readFreeList(sqlite3_file* file, const DatabaseHeader& header, std::string& why);

// The leaves a new tree may take: all but those the free list left after it
// may need as trunks.
std::size_t reusableLeaves(const FreeList& list, int usableSize);

// Page 1's fields that name the free list.
struct FreeListHead {
  std::uint32_t firstTrunk = 0;
  std::uint32_t pages = 0;
  bool operator==(const FreeListHead&) const = default;
};

// The pages a tree left, `list` less its first `taken` leaves, as a chain
// of trunks each with its leaves. The trunks are some of those leaves, never
// old trunks, whose pages the committed list still needs.
struct FreeListLayout {
  std::vector<std::uint32_t> trunks;
  std::vector<std::vector<std::uint32_t>> leaves;  // of each trunk
};
FreeListLayout layFreeList(const FreeList& list, std::size_t taken, int usableSize);

// SQLite reads a trunk of up to usable/4 - 2 leaves but fills one only to
// usable/4 - 8, for the sake of old versions that had a bug past it.
inline std::size_t leavesPerTrunk(int usableSize) { return static_cast<std::size_t>(usableSize / 4 - 8); }

// Writes the trunk pages of `layout`, `write(pgno, page)` a page at a time;
// false when a write failed.
template <class Write>
bool writeTrunks(const FreeListLayout& layout, int pageSize, const Write& write) {
  std::vector<std::uint8_t> page(static_cast<std::size_t>(pageSize), 0);
  for (std::size_t t = 0; t < layout.trunks.size(); ++t) {
    std::fill(page.begin(), page.end(), 0);
    put4(&page[0], t + 1 < layout.trunks.size() ? layout.trunks[t + 1] : 0);
    put4(&page[4], static_cast<std::uint32_t>(layout.leaves[t].size()));
    for (std::size_t i = 0; i < layout.leaves[t].size(); ++i) put4(&page[8 + 4 * i], layout.leaves[t][i]);
    if (!write(layout.trunks[t], page.data())) return false;
  }
  return true;
}

// Writes that chain and says the head to adopt; nothing when a write
// failed. `taken` is at most reusableLeaves(list), which leaves the chain
// the trunks it needs.
template <class Write>
std::optional<FreeListHead> writeFreeList(const FreeList& list, std::size_t taken, int pageSize, int usableSize,
                                          const Write& write) {
  // Nothing taken, the committed list stays as it is, trunks and all.
  const auto pages = static_cast<std::uint32_t>(list.size() - taken);
  if (taken == 0) return FreeListHead{list.trunks.empty() ? 0 : list.trunks.front(), pages};
  const FreeListLayout layout = layFreeList(list, taken, usableSize);
  if (!writeTrunks(layout, pageSize, write)) return std::nullopt;
  return FreeListHead{layout.trunks.empty() ? 0 : layout.trunks.front(), pages};
}

}  // namespace fgload::index_build
