// The record format of index entries: varints round-tripped at every width,
// serial types at every boundary SQLite draws, and whole records checked
// against what SQLite itself makes of the same values.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "store/index_build/record.h"

namespace {

using namespace fgload::index_build;

TEST(IndexRecord, VarintsRoundTripAtEveryWidth) {
  struct Case {
    std::uint64_t value;
    int bytes;
  };
  const Case cases[] = {
      {0, 1},
      {127, 1},
      {128, 2},
      {16383, 2},
      {16384, 3},
      {(1ull << 21) - 1, 3},
      {1ull << 21, 4},
      {(1ull << 28) - 1, 4},
      {1ull << 28, 5},
      {(1ull << 35) - 1, 5},
      {1ull << 35, 6},
      {(1ull << 42) - 1, 6},
      {1ull << 42, 7},
      {(1ull << 49) - 1, 7},
      {1ull << 49, 8},
      {(1ull << 56) - 1, 8},
      {1ull << 56, 9},
      {std::numeric_limits<std::uint64_t>::max(), 9},
      {0x8000000000000000ull, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    std::uint8_t bytes[kMaxVarint + 1] = {};
    EXPECT_EQ(putVarint(bytes, c.value), c.bytes);
    EXPECT_EQ(varintLength(c.value), c.bytes);
    std::uint64_t back = 0;
    EXPECT_EQ(getVarint(bytes, back), c.bytes);
    EXPECT_EQ(back, c.value);
  }
  // The known spellings: 128 is 0x81 0x00, the nine-byte form keeps 8 bits last.
  std::uint8_t bytes[kMaxVarint] = {};
  putVarint(bytes, 128);
  EXPECT_EQ(bytes[0], 0x81);
  EXPECT_EQ(bytes[1], 0x00);
  putVarint(bytes, std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < kMaxVarint; ++i) EXPECT_EQ(bytes[i], 0xff) << i;
}

// The values at each width's edges, both signs.
std::vector<std::int64_t> edgeValues() {
  std::vector<std::int64_t> values = {
      0, 1, 2, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t edge : {127ll, 32767ll, 8388607ll, 2147483647ll, 140737488355327ll}) {
    for (std::int64_t v : {edge, edge + 1, -edge - 1, -edge - 2}) values.push_back(v);
  }
  return values;
}

// SQLite's own record of `values`, read from the one cell of a table that
// holds them (the same record format as an index's).
std::string sqliteRecord(const std::vector<std::int64_t>& values) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string columns;
  std::string holes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    columns += (i ? ", c" : "c") + std::to_string(i) + " int";
    holes += i ? ", ?" : "?";
  }
  sqlite3_exec(db, ("CREATE TABLE t (" + columns + ")").c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO t VALUES (" + holes + ")").c_str(), -1, &insert, nullptr);
  for (std::size_t i = 0; i < values.size(); ++i) sqlite3_bind_int64(insert, static_cast<int>(i) + 1, values[i]);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  // The table's leaf cell on page 2: payload size, rowid, then the record.
  sqlite3_int64 size = 0;
  unsigned char* file = sqlite3_serialize(db, "main", &size, 0);
  std::string record;
  if (file != nullptr && size >= 8192) {
    const std::uint8_t* data = file + 4096;
    const int cell = data[8] << 8 | data[9];
    std::uint64_t payload = 0;
    std::uint64_t rowid = 0;
    int at = cell + getVarint(data + cell, payload);
    at += getVarint(data + at, rowid);
    record.assign(reinterpret_cast<const char*>(data + at), payload);
  }
  sqlite3_free(file);
  sqlite3_close(db);
  return record;
}

TEST(IndexRecord, SerialTypesAreSqlites) {
  struct Case {
    std::int64_t value;
    int code;
  };
  const Case cases[] = {
      {0, 8},
      {1, 9},
      {2, 1},
      {-1, 1},
      {127, 1},
      {-128, 1},
      {128, 2},
      {-129, 2},
      {32767, 2},
      {-32768, 2},
      {32768, 3},
      {8388607, 3},
      {8388608, 4},
      {-8388609, 4},
      {2147483647, 4},
      {-2147483648, 4},
      {2147483648ll, 5},
      {140737488355327ll, 5},
      {-140737488355328ll, 5},
      {140737488355328ll, 6},
      {std::numeric_limits<std::int64_t>::min(), 6},
  };
  const int widths[] = {0, 1, 2, 3, 4, 6, 8, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    EXPECT_EQ(serialType(c.value).code, c.code);
    EXPECT_EQ(serialType(c.value).bytes, widths[c.code]);
  }
}

TEST(IndexRecord, RecordsEqualThoseSqliteWrites) {
  const std::vector<std::int64_t> edges = edgeValues();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (std::size_t j = 0; j < edges.size(); j += 3) {
      const std::vector<std::int64_t> values = {edges[i], edges[j], edges[(i + j) % edges.size()]};
      SCOPED_TRACE(std::to_string(values[0]) + ", " + std::to_string(values[1]) + ", " + std::to_string(values[2]));
      std::uint8_t bytes[64] = {};
      const int size = writeRecord(bytes, values);
      EXPECT_EQ(size, recordSize(values));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)),
                sqliteRecord(values));
      // The leaf cell is the record behind its size.
      std::uint8_t cell[64] = {};
      EXPECT_EQ(writeIndexPayload(cell, values), leafCellSize(values));
      EXPECT_EQ(cell[0], size);
      EXPECT_EQ(0, std::memcmp(cell + 1, bytes, static_cast<std::size_t>(size)));
    }
  }
}

}  // namespace
