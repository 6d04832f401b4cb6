#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chunked_source.h"
#include "drained_source.h"
#include "gzip_members.h"
#include "input/decoding_source.h"
#include "input/pair_reader.h"

namespace fgload {
namespace {

std::string numberLines(std::size_t lines) { return fgload::numberLines(lines, 12345); }

Drained drain(ByteSource& source, std::size_t capacity) { return drainSource(source, capacity); }

TEST(DecodingSourceOnGzip, HandsOnAnythingElseByteForByte) {
  const std::string cases[] = {
      "", "\x1f", "\x1f\x8a\x08\x00", "\x8b\x1f\x08\x00", std::string("\x00\x1f\x8b", 3), "12\t34\n", numberLines(2000),
  };
  for (const std::string& input : cases) {
    for (std::size_t chunk : {1, 2, 7, 4096}) {
      for (std::size_t capacity : {1, 4096}) {
        SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes, chunk " + std::to_string(chunk) +
                     ", capacity " + std::to_string(capacity));
        ChunkedSource file(input, {chunk});
        DecodingSource source(file);
        Drained got = drain(source, capacity);
        EXPECT_TRUE(got.bytes == input) << got.bytes.size() << " bytes";
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.fileBytes, -1);
      }
    }
  }
}

TEST(DecodingSourceOnGzip, InflatesEveryMemberWhateverTheReadSizes) {
  // Large enough that the compressed file fills the input buffer several times.
  const std::string text = numberLines(40000);
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {"empty member", "", {}},
      {"one line", "1\t2\n", {}},
      {"one member", text, {}},
      {"members cut inside lines", text, {5, 100001, 100002, 400000}},
      {"empty members among them", text, {0, 0, 70000, 70000, text.size()}},
  };
  for (const Case& c : cases) {
    const std::string compressed = gzip(c.content, c.cuts);
    for (std::size_t chunk : {1, 3, 65536, 1 << 20}) {
      for (std::size_t capacity : {1, 4096, 65536}) {
        if (chunk == 1 && capacity == 1 && c.content.size() > 10000) continue;  // slow, and covered below
        ChunkedSource file(compressed, {chunk});
        DecodingSource source(file);
        Drained got = drain(source, capacity);
        SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk) + ", capacity " + std::to_string(capacity));
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_TRUE(got.bytes == c.content) << got.bytes.size() << " bytes, not " << c.content.size();
        EXPECT_EQ(got.fileBytes, static_cast<std::int64_t>(compressed.size()));
      }
    }
  }
}

// Offset of the first stored block's NLEN in a level-0 member: after the
// 10-byte gzip header, the block's header byte and LEN.
constexpr std::size_t kFirstStoredNlen = 10 + 1 + 2;

std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
  return bytes;
}

const std::string kMayHoldDamage = ": rows committed since this gzip member began may hold damaged data";

TEST(DecodingSourceOnGzip, DamagedStreamIsAReadErrorNamingWhatZlibFound) {
  const std::string text = numberLines(3000);
  const std::string good = gzip(text);
  const std::string two = gzip(text, {text.size() / 2});
  const std::string stored = gzip(text, {}, 0);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"magic only", "\x1f\x8b", "unexpected end of compressed data"},
      {"header only", good.substr(0, 10), "unexpected end of compressed data"},
      {"cut in the data", good.substr(0, good.size() / 2), "unexpected end of compressed data"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected end of compressed data"},
      {"second member cut", two.substr(0, two.size() - 20), "unexpected end of compressed data"},
      {"unknown method", flipped(good, 2), "unknown compression method"},
      {"reserved flags", std::string("\x1f\x8b\x08\xe0", 4) + good.substr(4), "unknown header flags set"},
      {"stored block lengths", flipped(stored, kFirstStoredNlen), "invalid stored block lengths"},
      // Found only once the member's data was handed on: the text says so.
      {"checksum", flipped(good, good.size() - 8), "incorrect data check" + kMayHoldDamage},
      {"length", flipped(good, good.size() - 4), "incorrect length check" + kMayHoldDamage},
      {"one byte after the member", good + "x", "trailing garbage after compressed data"},
      {"zeros after the member", good + std::string(512, '\0'), "trailing garbage after compressed data"},
      {"a second magic byte short", good + "\x1f", "trailing garbage after compressed data"},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 4096}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      ChunkedSource file(c.bytes, {chunk});
      DecodingSource source(file);
      Drained got = drain(source, 4096);
      EXPECT_EQ(got.error, "read fake: " + c.error);
      EXPECT_EQ(text.compare(0, got.bytes.size(), got.bytes), 0) << "not a part of the text";
      // After the error: nothing more, and no second error.
      char byte;
      ReadResult after = source.read(&byte, 1);
      EXPECT_EQ(after.bytes, 0u);
      EXPECT_FALSE(after.error);
    }
  }
}

TEST(DecodingSourceOnGzip, FileReadErrorPassesThrough) {
  const std::string compressed = gzip(numberLines(100));
  ChunkedSource file(compressed.substr(0, 30), {7}, /*failAtEnd=*/true);
  DecodingSource source(file);
  EXPECT_EQ(drain(source, 4096).error, "read fake: input/output error");
}

// A small file that inflates to a big one costs time, never memory.
TEST(DecodingSourceOnGzip, InflatesABombInBoundedMemory) {
  constexpr std::size_t kInflated = 64 << 20;
  std::string bomb;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    for (std::size_t fed = 0; fed <= kInflated; fed += zeros.size()) {
      bool last = fed == kInflated;
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        bomb.append(out.data(), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  ASSERT_LT(bomb.size(), kInflated / 500);

  const HeapDrain drained = drainMeasuringHeap(bomb);
  ASSERT_FALSE(drained.error) << *drained.error;
  EXPECT_EQ(drained.bytes, kInflated);
  EXPECT_EQ(drained.fileBytes, static_cast<std::int64_t>(bomb.size()));
  // The inflate state and the input buffer: some 100 KiB.
  EXPECT_LT(drained.heapGrowth, std::size_t{1} << 20);
}

struct Scanned {
  std::vector<std::string> lines;
  LineScanner::Stop stop;
  std::int64_t pos;
};

Scanned scanAll(const std::string& bytes, std::size_t chunk) {
  ChunkedSource file(bytes, {chunk});
  DecodingSource source(file);
  Counter pos{0};
  LineScanner scanner(source, pos);
  Scanned result;
  std::string_view line;
  std::int64_t lastPos = 0;
  while (scanner.next(line)) {
    result.lines.emplace_back(line);
    EXPECT_GE(pos.load(), lastPos) << "pos went back";
    lastPos = pos.load();
  }
  result.stop = scanner.stop();
  result.pos = pos.load();
  return result;
}

// The status line's bytes are the file's: compressed bytes for gzip.
TEST(LineScannerOnGzip, CountsTheFilesBytesAndTheInflatedLines) {
  const std::string text = "1\t2\r\n\n3\t4\nno tab\n" + numberLines(20000) + "last\r";
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back(line);
    at = end + 1;
  }
  const std::string compressed = gzip(text, {3, 50000});
  for (std::size_t chunk : {1, 4096, 65536}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Scanned gz = scanAll(compressed, chunk);
    EXPECT_EQ(gz.lines, expected);
    EXPECT_EQ(gz.stop, LineScanner::Stop::End);
    EXPECT_EQ(gz.pos, static_cast<std::int64_t>(compressed.size()));

    Scanned plain = scanAll(text, chunk);
    EXPECT_EQ(plain.lines, expected);
    EXPECT_EQ(plain.pos, static_cast<std::int64_t>(text.size()));
  }
}

TEST(LineScannerOnGzip, LineLimitHoldsForInflatedLines) {
  const std::string longest(kMaxLineLength, 'x');
  Scanned fits = scanAll(gzip("a\n" + longest + "\nb\n"), 4096);
  EXPECT_EQ(fits.stop, LineScanner::Stop::End);
  EXPECT_EQ(fits.lines.size(), 3u);
  Scanned over = scanAll(gzip("a\n" + longest + "x\nb\n"), 4096);
  EXPECT_EQ(over.stop, LineScanner::Stop::TooLong);
  EXPECT_EQ(over.lines, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace fgload
