// Test inputs for the decoding sources, and reading a source to its end:
// what it hands out, and what a decompression bomb costs in memory.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunked_source.h"
#include "input/decoding_source.h"
#include "input/pair_reader.h"

namespace fgload {

// Lines of numbers, which compress about as well as real edge lists.
inline std::string numberLines(std::size_t lines, std::uint64_t seed) {
  std::string text;
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < lines; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    text += std::to_string(x >> 40) + "\t" + std::to_string((x >> 20) & 0xfffff) + "\n";
  }
  return text;
}

struct Drained {
  std::string bytes;
  Error error;
  std::int64_t fileBytes = 0;
  bool quietAfter = false;  // a read after the last gives nothing, no error
};

// Reads `source` through a buffer of `capacity` to its end or its error, and
// once more after it.
inline Drained drainSource(ByteSource& source, std::size_t capacity) {
  Drained got;
  std::vector<char> buffer(capacity);
  for (int reads = 0; reads < 100'000'000; ++reads) {
    ReadResult result = source.read(buffer.data(), buffer.size());
    EXPECT_LE(result.bytes, capacity);
    got.bytes.append(buffer.data(), result.bytes);
    if (result.error || result.end) {
      got.error = result.error;
      break;
    }
  }
  got.fileBytes = source.fileBytesConsumed();
  ReadResult after = source.read(buffer.data(), buffer.size());
  got.quietAfter = after.bytes == 0 && !after.error;
  return got;
}

struct HeapDrain {
  std::size_t bytes = 0;       // decompressed bytes handed out
  std::size_t heapGrowth = 0;  // the heap's peak above where it started
  std::int64_t fileBytes = 0;  // the file's bytes consumed
  Error error;                 // the first read error, which ends the drain
};

// `packed` handed out in 1 MiB reads of the file.
inline HeapDrain drainMeasuringHeap(const std::string& packed) {
  ChunkedSource file(packed, {1 << 20});
  DecodingSource source(file);
  std::vector<char> buffer(kLineBuffer);
  HeapDrain drained;
  const std::size_t heapBefore = mallinfo2().uordblks;
  std::size_t heapPeak = heapBefore;
  for (;;) {
    ReadResult got = source.read(buffer.data(), buffer.size());
    drained.bytes += got.bytes;
    heapPeak = std::max(heapPeak, mallinfo2().uordblks);
    if (got.error) {
      drained.error = got.error;
      break;
    }
    if (got.end) break;
  }
  drained.heapGrowth = heapPeak - heapBefore;
  drained.fileBytes = source.fileBytesConsumed();
  return drained;
}

}  // namespace fgload
