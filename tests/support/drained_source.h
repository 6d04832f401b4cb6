// Reads a decoding source to its end in the reader's buffer size, watching
// the heap meanwhile: what a decompression bomb costs in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <string>
#include <vector>

#include "chunked_source.h"
#include "decoding_source.h"
#include "pair_reader.h"

namespace fgload {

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
