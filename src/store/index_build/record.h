// SQLite's record format for the entries of an index on integer columns:
// varints, the serial type SQLite picks for each integer, and the record
// (header of serial types, then the values big-endian).
#pragma once

#include <cstdint>
#include <span>

namespace fgload::index_build {

// The most bytes a varint takes.
inline constexpr int kMaxVarint = 9;

// Writes `value` as SQLite's varint at `out`; returns the bytes written.
int putVarint(std::uint8_t* out, std::uint64_t value);
// The bytes putVarint writes for `value`.
int varintLength(std::uint64_t value);
// Reads a varint back (for the tests and the checks); sets `value`.
int getVarint(const std::uint8_t* in, std::uint64_t& value);

struct SerialType {
  int code;   // 1-6 for the integer widths; 8 and 9 for 0 and 1 (schema format 4)
  int bytes;  // the value's bytes in the record body
};
// The smallest form SQLite stores `value` in.
SerialType serialType(std::int64_t value);

// The bytes of the record of `values` (its header included).
int recordSize(std::span<const std::int64_t> values);
// Writes the record of `values` at `out`; returns recordSize(values).
int writeRecord(std::uint8_t* out, std::span<const std::int64_t> values);

// An index b-tree cell holding the record of `values`: on a leaf the
// payload's size and the payload; an interior cell has the 4-byte left child
// in front. Index records of a few integers never overflow to other pages.
int leafCellSize(std::span<const std::int64_t> values);
int writeIndexPayload(std::uint8_t* out, std::span<const std::int64_t> values);
inline constexpr int kChildPointerBytes = 4;

}  // namespace fgload::index_build
