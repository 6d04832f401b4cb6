// An index entry: the indexed values, then the rowid. Entries sort as
// SQLite's index does, value by value and the rowid last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fgload::index_build {

template <std::size_t N>
using Entry = std::array<std::int64_t, N>;

}  // namespace fgload::index_build
