// The table reader's cell decoder on arbitrary bytes: a database file is
// outside input, so a cell of any shape must be refused or read exactly as
// a plain model of SQLite's record format reads it, never read past the
// page (the buffer has the zeros behind the page that the reader gives it).
//
// Input layout: two bytes that pick the usable page size, then the cell,
// whose end is the page's end.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "store/index_build/record.h"
#include "store/index_build/table_pages.h"

namespace {

using fuzz::check;

struct Cursor {
  const std::uint8_t* at;
  const std::uint8_t* end;

  // SQLite's varint: seven bits a byte, the ninth byte all eight.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at >= end) return std::nullopt;
      const std::uint8_t byte = *at++;
      if (i == 8) return (value << 8) | byte;
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) return value;
    }
    return value;
  }
};

int integerBytes(std::uint64_t type) {
  static constexpr int kBytes[] = {-1, 1, 2, 3, 4, 6, 8, -1, 0, 0};
  return type <= 9 ? kBytes[type] : -1;
}

std::int64_t integerAt(const std::uint8_t* p, std::uint64_t type) {
  if (type == 8 || type == 9) return static_cast<std::int64_t>(type) - 8;
  std::int64_t value = static_cast<std::int8_t>(p[0]);
  for (int i = 1; i < integerBytes(type); ++i) value = value * 256 + p[i];
  return value;
}

// A cell of a rowid table's leaf that holds two integers and no overflow.
std::optional<std::array<std::int64_t, 3>> model(const std::uint8_t* cell, const std::uint8_t* pageEnd, int usable) {
  Cursor page{cell, pageEnd};
  const auto payload = page.varint();
  const auto rowid = page.varint();
  if (!payload || !rowid) return std::nullopt;
  if (*payload > static_cast<std::uint64_t>(usable - 35) || *payload > static_cast<std::uint64_t>(pageEnd - page.at)) {
    return std::nullopt;
  }
  const std::uint8_t* record = page.at;
  Cursor header{record, record + *payload};
  const auto headerSize = header.varint();
  if (!headerSize || *headerSize > *payload) return std::nullopt;
  header.end = record + *headerSize;
  const auto first = header.varint();
  const auto second = header.varint();
  if (!first || !second || header.at != header.end) return std::nullopt;
  const int firstBytes = integerBytes(*first);
  const int secondBytes = integerBytes(*second);
  if (firstBytes < 0 || secondBytes < 0 || *headerSize + firstBytes + secondBytes != *payload) return std::nullopt;
  const std::uint8_t* body = record + *headerSize;
  return std::array<std::int64_t, 3>{integerAt(body, *first), integerAt(body + firstBytes, *second),
                                     static_cast<std::int64_t>(*rowid)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Usable sizes from the smallest SQLite allows (480) to 65,536.
  const int usable = 480 + (data[0] << 8 | data[1]) % (65536 - 480 + 1);
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> page(size + 2 * fgload::index_build::kMaxVarint, 0);
  if (size > 0) std::memcpy(page.data(), data, size);
  const std::uint8_t* pageEnd = page.data() + size;
  std::array<std::int64_t, 3> row{};
  const bool decoded = fgload::index_build::decodeRowCell(page.data(), pageEnd, usable, row);
  const auto expected = model(page.data(), pageEnd, usable);
  check(decoded == expected.has_value(), "a cell is decoded exactly when the record format says it holds two integers");
  if (decoded) check(row == *expected, "the values and rowid are the record's");
  return 0;
}
