// The rows of the followers table read straight from its b-tree pages
// through the build's own file handle, on several threads: the same rows
// SQL would give, at a small part of the cost. Under the build's RESERVED
// lock no writer changes the file meanwhile.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/index_build/database_header.h"
#include "store/index_build/entry.h"

namespace fgload::index_build {

// The row's values as read: user, follower, rowid.
inline constexpr std::size_t kUser = 0;
inline constexpr std::size_t kFollower = 1;
inline constexpr std::size_t kRowid = 2;

// The leaves of a table b-tree in key order, and the rows before each.
struct TableLeaves {
  std::vector<std::uint32_t> pages;
  std::vector<std::size_t> starts;  // starts[i]: the rows in the leaves before leaf i; the last, all rows
  std::size_t rows() const { return starts.back(); }
};

std::optional<TableLeaves> listLeaves(sqlite3_file* file, const DatabaseHeader& header, std::uint32_t root,
                                      unsigned threads, std::string& why);

// The entries of leaves [first, end) into `out`, resized to their rows.
template <std::size_t N>
bool decodeLeaves(sqlite3_file* file, const DatabaseHeader& header, const TableLeaves& leaves, std::size_t first,
                  std::size_t end, const std::array<std::size_t, N>& pick, unsigned threads, std::vector<Entry<N>>& out,
                  std::string& why);

extern template bool decodeLeaves<2>(sqlite3_file*, const DatabaseHeader&, const TableLeaves&, std::size_t, std::size_t,
                                     const std::array<std::size_t, 2>&, unsigned, std::vector<Entry<2>>&, std::string&);
extern template bool decodeLeaves<3>(sqlite3_file*, const DatabaseHeader&, const TableLeaves&, std::size_t, std::size_t,
                                     const std::array<std::size_t, 3>&, unsigned, std::vector<Entry<3>>&, std::string&);

// Decodes one table leaf cell holding two integers: its rowid and values
// into `row` (user, follower, rowid). False for anything else (another
// value type, another number of values, a payload that overflows).
bool decodeRowCell(const std::uint8_t* cell, const std::uint8_t* pageEnd, int usableSize,
                   std::array<std::int64_t, 3>& row);

}  // namespace fgload::index_build
