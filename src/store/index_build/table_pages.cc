#include "store/index_build/table_pages.h"

#include <atomic>

#include "store/index_build/big_endian.h"
#include "store/index_build/record.h"
#include "store/index_build/threads.h"

namespace fgload::index_build {

namespace {

constexpr std::uint8_t kTableInterior = 0x05;
constexpr std::uint8_t kTableLeaf = 0x0d;
// Deeper than any table of 2^32 pages.
constexpr int kMostLevels = 24;
// Reading and decoding a leaf takes a few microseconds; starting a thread about as long as ten.
constexpr std::size_t kLeavesPerThread = 64;

// A page, with zeros behind it so that a varint near its end never reads past the buffer.
bool readPage(sqlite3_file* file, const DatabaseHeader& header, std::uint32_t pgno, std::vector<std::uint8_t>& page) {
  page.assign(static_cast<std::size_t>(header.pageSize) + 2 * kMaxVarint, 0);
  if (pgno < 2 || pgno > header.pageCount) return false;
  const auto offset = static_cast<sqlite3_int64>(pgno - 1) * header.pageSize;
  return file->pMethods->xRead(file, page.data(), header.pageSize, offset) == SQLITE_OK;
}

// The value of an integer of serial type `type` (1-6, 8, 9) at `p`.
bool integerValue(int type, const std::uint8_t* p, const std::uint8_t* end, std::int64_t& value) {
  static constexpr int kBytes[] = {0, 1, 2, 3, 4, 6, 8};
  if (type == 8 || type == 9) {
    value = type - 8;
    return true;
  }
  if (type < 1 || type > 6 || p + kBytes[type] > end) return false;
  // Sign-extended from the first byte.
  std::uint64_t v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(p[0])));
  for (int i = 1; i < kBytes[type]; ++i) v = (v << 8) | p[i];
  value = static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

bool decodeRowCell(const std::uint8_t* cell, const std::uint8_t* pageEnd, int usableSize,
                   std::array<std::int64_t, 3>& row) {
  std::uint64_t payload = 0;
  std::uint64_t rowid = 0;
  const std::uint8_t* p = cell + getVarint(cell, payload);
  p += getVarint(p, rowid);
  // Beyond this the payload would continue on an overflow page.
  if (p > pageEnd || payload > static_cast<std::uint64_t>(usableSize - 35) ||
      payload > static_cast<std::uint64_t>(pageEnd - p)) {
    return false;
  }
  const std::uint8_t* end = p + payload;
  std::uint64_t headerSize = 0;
  const std::uint8_t* types = p + getVarint(p, headerSize);
  if (headerSize > payload) return false;
  const std::uint8_t* body = p + headerSize;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  types += getVarint(types, first);
  if (types >= body) return false;
  types += getVarint(types, second);
  if (types != body) return false;
  static constexpr int kBytes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (first > 9 || second > 9) return false;
  if (!integerValue(static_cast<int>(first), body, end, row[kUser])) return false;
  body += kBytes[first];
  if (!integerValue(static_cast<int>(second), body, end, row[kFollower])) return false;
  if (body + kBytes[second] != end) return false;
  row[kRowid] = static_cast<std::int64_t>(rowid);
  return true;
}

std::optional<TableLeaves> listLeaves(sqlite3_file* file, const DatabaseHeader& header, std::uint32_t root,
                                      unsigned threads, std::string& why) {
  const auto notTable = [&why](const char* what) {
    why = what;
    return std::nullopt;
  };
  // The leaves in key order, level by level down from the root.
  std::vector<std::uint32_t> level = {root};
  std::vector<std::uint8_t> page;
  for (int depth = 0;; ++depth) {
    if (depth == kMostLevels) return notTable("a table b-tree too deep");
    if (!readPage(file, header, level.front(), page)) return notTable("a page not readable");
    if (page[0] == kTableLeaf) break;
    std::vector<std::uint32_t> below;
    for (std::uint32_t pgno : level) {
      if (!readPage(file, header, pgno, page) || page[0] != kTableInterior) return notTable("not a table b-tree");
      const int cells = page[3] << 8 | page[4];
      if (12 + 2 * cells > header.usableSize()) return notTable("not a table b-tree");
      for (int i = 0; i < cells; ++i) {
        const int at = page[12 + 2 * i] << 8 | page[13 + 2 * i];
        if (at + 4 > header.usableSize()) return notTable("not a table b-tree");
        below.push_back(get4(&page[static_cast<std::size_t>(at)]));
      }
      below.push_back(get4(&page[8]));
    }
    level.swap(below);
  }
  TableLeaves leaves{std::move(level), {}};
  leaves.starts.assign(leaves.pages.size() + 1, 0);
  std::atomic<bool> failed{false};
  threads = threadsFor(leaves.pages.size(), kLeavesPerThread, threads);
  onThreads(threads, [&](unsigned t) {
    std::vector<std::uint8_t> bytes;
    const std::size_t n = leaves.pages.size();
    for (std::size_t i = n * t / threads; i < n * (t + 1) / threads && !failed; ++i) {
      if (!readPage(file, header, leaves.pages[i], bytes) || bytes[0] != kTableLeaf) {
        failed = true;
        return;
      }
      leaves.starts[i + 1] = static_cast<std::size_t>(bytes[3] << 8 | bytes[4]);
      if (8 + 2 * leaves.starts[i + 1] > static_cast<std::size_t>(header.usableSize())) failed = true;
    }
  });
  if (failed) return notTable("not a table b-tree");
  for (std::size_t i = 0; i < leaves.pages.size(); ++i) leaves.starts[i + 1] += leaves.starts[i];
  return leaves;
}

template <std::size_t N>
bool decodeLeaves(sqlite3_file* file, const DatabaseHeader& header, const TableLeaves& leaves, std::size_t first,
                  std::size_t end, const std::array<std::size_t, N>& pick, unsigned threads, std::vector<Entry<N>>& out,
                  std::string& why) {
  const std::size_t base = leaves.starts[first];
  out.resize(leaves.starts[end] - base);
  std::atomic<bool> failed{false};
  const std::size_t n = end - first;
  threads = threadsFor(n, kLeavesPerThread, threads);
  onThreads(threads, [&](unsigned t) {
    std::vector<std::uint8_t> bytes;
    std::array<std::int64_t, 3> row{};
    for (std::size_t i = first + n * t / threads; i < first + n * (t + 1) / threads && !failed; ++i) {
      if (!readPage(file, header, leaves.pages[i], bytes) || bytes[0] != kTableLeaf) {
        failed = true;
        return;
      }
      const std::uint8_t* pageEnd = bytes.data() + header.usableSize();
      const std::size_t cells = leaves.starts[i + 1] - leaves.starts[i];
      if (cells != static_cast<std::size_t>(bytes[3] << 8 | bytes[4])) {
        failed = true;
        return;
      }
      for (std::size_t c = 0; c < cells; ++c) {
        const int at = bytes[8 + 2 * c] << 8 | bytes[9 + 2 * c];
        if (at < 8 || at >= header.usableSize() ||
            !decodeRowCell(bytes.data() + at, pageEnd, header.usableSize(), row)) {
          failed = true;
          return;
        }
        Entry<N>& entry = out[leaves.starts[i] - base + c];
        for (std::size_t k = 0; k < N; ++k) entry[k] = row[pick[k]];
      }
    }
  });
  if (failed) why = "a value that is not an integer";
  return !failed;
}

template bool decodeLeaves<2>(sqlite3_file*, const DatabaseHeader&, const TableLeaves&, std::size_t, std::size_t,
                              const std::array<std::size_t, 2>&, unsigned, std::vector<Entry<2>>&, std::string&);
template bool decodeLeaves<3>(sqlite3_file*, const DatabaseHeader&, const TableLeaves&, std::size_t, std::size_t,
                              const std::array<std::size_t, 3>&, unsigned, std::vector<Entry<3>>&, std::string&);

}  // namespace fgload::index_build
