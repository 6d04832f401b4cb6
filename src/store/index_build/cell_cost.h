// The bytes one index cell takes on a page: its 2-byte pointer in the page's
// pointer array and its cell (on an interior page the 4-byte left child in
// front of the record). What the packing of every level is measured in.
#pragma once

#include <cstdint>
#include <span>

#include "store/index_build/record.h"

namespace fgload::index_build {

// Each cell also takes its 2-byte pointer in the page's pointer array.
inline constexpr int kCellPointerBytes = 2;

// Index cells of a few integers take far less than 65536 bytes.
inline std::uint16_t cellCost(std::span<const std::int64_t> values, bool interior) {
  return static_cast<std::uint16_t>((interior ? kChildPointerBytes : 0) + leafCellSize(values) + kCellPointerBytes);
}

}  // namespace fgload::index_build
