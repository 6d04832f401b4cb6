#include "store/index_build/record.h"

namespace fgload::index_build {

int putVarint(std::uint8_t* out, std::uint64_t value) {
  // Nine bytes: the last carries a whole byte, the eight before 7 bits each.
  if (value >> 56 != 0) {
    out[8] = static_cast<std::uint8_t>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[i] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    return kMaxVarint;
  }
  std::uint8_t reversed[kMaxVarint];
  int n = 0;
  do {
    reversed[n++] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
    value >>= 7;
  } while (value != 0);
  reversed[0] &= 0x7f;
  for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

int varintLength(std::uint64_t value) {
  if (value >> 56 != 0) return kMaxVarint;
  int n = 1;
  while ((value >>= 7) != 0) ++n;
  return n;
}

int getVarint(const std::uint8_t* in, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 7) | (in[i] & 0x7f);
    if ((in[i] & 0x80) == 0) return i + 1;
  }
  value = (value << 8) | in[8];
  return kMaxVarint;
}

SerialType serialType(std::int64_t value) {
  if (value == 0) return {8, 0};
  if (value == 1) return {9, 0};
  // The width by the magnitude of the value or of its ones' complement, as
  // SQLite judges it.
  const std::uint64_t u = value < 0 ? ~static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (u <= 127) return {1, 1};
  if (u <= 32767) return {2, 2};
  if (u <= 8388607) return {3, 3};
  if (u <= 2147483647) return {4, 4};
  if (u <= 0x00007fffffffffffULL) return {5, 6};
  return {6, 8};
}

namespace {

// The header's size counts its own varint.
int headerSize(std::span<const std::int64_t> values) {
  int types = 0;
  for (std::int64_t v : values) types += varintLength(static_cast<std::uint64_t>(serialType(v).code));
  int size = types + 1;
  if (varintLength(static_cast<std::uint64_t>(size)) > 1)
    size = types + varintLength(static_cast<std::uint64_t>(types + 2));
  return size;
}

}  // namespace

int recordSize(std::span<const std::int64_t> values) {
  int size = headerSize(values);
  for (std::int64_t v : values) size += serialType(v).bytes;
  return size;
}

int writeRecord(std::uint8_t* out, std::span<const std::int64_t> values) {
  const int header = headerSize(values);
  int at = putVarint(out, static_cast<std::uint64_t>(header));
  for (std::int64_t v : values) at += putVarint(out + at, static_cast<std::uint64_t>(serialType(v).code));
  for (std::int64_t v : values) {
    const int bytes = serialType(v).bytes;
    for (int k = bytes - 1; k >= 0; --k)
      out[at++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * k));
  }
  return at;
}

int leafCellSize(std::span<const std::int64_t> values) {
  const int payload = recordSize(values);
  return varintLength(static_cast<std::uint64_t>(payload)) + payload;
}

int writeIndexPayload(std::uint8_t* out, std::span<const std::int64_t> values) {
  const int payload = recordSize(values);
  const int at = putVarint(out, static_cast<std::uint64_t>(payload));
  return at + writeRecord(out + at, values);
}

}  // namespace fgload::index_build
