// The bytes of one index b-tree page, leaf or interior, as CREATE INDEX
// writes them: the header, the cell pointers, the cells from the usable end down.
#pragma once

#include <cstdint>
#include <cstring>

#include "store/index_build/big_endian.h"
#include "store/index_build/cell_cost.h"
#include "store/index_build/page_packing.h"
#include "store/index_build/record.h"

namespace fgload::index_build {

inline constexpr std::uint8_t kIndexLeaf = 0x0a;
inline constexpr std::uint8_t kIndexInterior = 0x02;

// One index b-tree page as CREATE INDEX leaves it, into `out` (`pageSize`
// bytes): `cells` cells laid from the usable end down, cell t the record of
// `entryOf(t)`; on an interior page (`rightChild` not 0) with `childOf(t)`
// in front, and `rightChild` in the header.
template <std::size_t N, class EntryOf, class ChildOf>
void writeIndexPage(std::uint8_t* out, int pageSize, int usable, std::uint32_t cells, std::uint32_t rightChild,
                    const EntryOf& entryOf, const ChildOf& childOf) {
  std::memset(out, 0, static_cast<std::size_t>(pageSize));
  const bool interior = rightChild != 0;
  out[0] = interior ? kIndexInterior : kIndexLeaf;
  put2(out + 3, cells);
  if (interior) put4(out + 8, rightChild);
  int top = usable;
  int pointer = interior ? kInteriorHeaderBytes : kLeafHeaderBytes;
  for (std::uint32_t t = 0; t < cells; ++t) {
    std::uint8_t cell[kChildPointerBytes + kMaxVarint * 2 + (N + 1) * (kMaxVarint + 8)];
    int size = 0;
    if (interior) {
      put4(cell, childOf(t));
      size = kChildPointerBytes;
    }
    const auto& entry = entryOf(t);
    size += writeIndexPayload(cell + size, entry);
    top -= size;
    std::memcpy(out + top, cell, static_cast<std::size_t>(size));
    put2(out + pointer, static_cast<std::uint32_t>(top));
    pointer += kCellPointerBytes;
  }
  // 65536 is written as 0.
  put2(out + 5, static_cast<std::uint32_t>(top) & 0xffff);
}

}  // namespace fgload::index_build
