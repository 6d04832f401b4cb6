// The input kinds by their first bytes, and zstd, xz and bzip2 read as gzip
// is (gzip_decoder_test.cc): whole, in bounded memory, a damaged stream a
// read error.
#include "input/decoding_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chunked_source.h"
#include "compressors.h"
#include "drained_source.h"
#include "gzip_members.h"
#include "input/input_kind.h"

namespace fgload {
namespace {

using namespace std::string_literals;

std::string numberLines(std::size_t lines) { return fgload::numberLines(lines, 987654321); }

Drained drain(const std::string& file, std::size_t chunk, std::size_t capacity) {
  ChunkedSource raw(file, {chunk});
  DecodingSource source(raw);
  return drainSource(source, capacity);
}

using Packer = std::function<std::string(std::string_view, std::vector<std::size_t>)>;

struct Format {
  const char* name;
  Packer pack;
};

const Format kFormats[] = {
    {"gzip", [](std::string_view c, std::vector<std::size_t> cuts) { return gzip(c, std::move(cuts)); }},
    {"zstd", [](std::string_view c, std::vector<std::size_t> cuts) { return zstd(c, std::move(cuts)); }},
    {"xz", [](std::string_view c, std::vector<std::size_t> cuts) { return xz(c, std::move(cuts)); }},
    {"bzip2", [](std::string_view c, std::vector<std::size_t> cuts) { return bzip2(c, std::move(cuts)); }},
};

TEST(DetectInputKind, TellsEachKindByItsFirstBytes) {
  struct Case {
    std::string first;
    bool ended;
    std::optional<InputKind> kind;
  };
  const Case cases[] = {
      {"\x1f\x8b\x08", false, InputKind::Gzip},
      {"\x1f\x8b", true, InputKind::Gzip},
      {"\x28\xb5\x2f\xfd\x00", false, InputKind::Zstd},
      {"\x5e\x2a\x4d\x18", false, InputKind::Zstd},  // a skippable frame first
      {"\xfd"
       "7zXZ\x00"s,
       false, InputKind::Xz},
      {"BZh9", false, InputKind::Bzip2},
      {"BZh1", true, InputKind::Bzip2},
      {"BZh0", false, InputKind::Plain},
      {"BZhx", false, InputKind::Plain},
      {"\xff\xfe"
       "1\x00"s,
       false, InputKind::Utf16Le},
      {"\xfe\xff\x00"
       "1"s,
       false, InputKind::Utf16Be},
      {"\xff\xfe\x00\x00"
       "1\x00\x00\x00"s,
       false, InputKind::Utf32Le},
      {"\x00\x00\xfe\xff\x00\x00\x00"
       "1"s,
       false, InputKind::Utf32Be},
      {"\xff\xfe\x00"s, true, InputKind::Utf16Le},  // too short for UTF-32
      {"SQLite format 3\x00\x10\x00\x01\x01"s, false, InputKind::Sqlite},
      {"SQLite format 3\x00"s, true, InputKind::Sqlite},
      {"SQLite format 3\n1\t2\n"s, false, InputKind::Plain},
      {"SQLite format 3"s, true, InputKind::Plain},
      {"\xef\xbb\xbf"
       "1\t2\n",
       false, InputKind::Plain},  // UTF-8's mark is dropped later
      {"12\t34\n", false, InputKind::Plain},
      {"\x1f\x8a", false, InputKind::Plain},
      {"\xfd"
       "7zXY",
       false, InputKind::Plain},
      {"", true, InputKind::Plain},
      {"\x1f", true, InputKind::Plain},
      {"\x00\x00\xfe"s, true, InputKind::Plain},
      // Still a beginning of some signature: more bytes decide.
      {"", false, std::nullopt},
      {"\x1f", false, std::nullopt},
      {"\xff\xfe", false, std::nullopt},
      {"\xff\xfe\x00"s, false, std::nullopt},
      {"\x00\x00"s, false, std::nullopt},
      {"\xfd"
       "7zX",
       false, std::nullopt},
      {"BZh", false, std::nullopt},
      {"S", false, std::nullopt},
      {"SQLite format 3"s, false, std::nullopt},
      {"\x28\xb5\x2f", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectInputKind(c.first, c.ended), c.kind) << "first bytes of " << c.first.size() << ": " << c.first;
  }
}

// Text in another encoding, or a database, would load as junk pairs: it is a
// read error on the first read, before any byte is handed on.
TEST(DecodingSource, RefusesOtherEncodingsAndDatabases) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"\xff\xfe"
       "1\x00\t\x00"
       "2\x00\n\x00"s,
       "UTF-16 LE text (byte-order mark FF FE), not UTF-8: convert it first, "
       "e.g. iconv -f UTF-16 -t UTF-8"},
      {"\xfe\xff\x00"
       "1\x00\t"s,
       "UTF-16 BE text (byte-order mark FE FF), not UTF-8: convert it first, e.g. iconv "
       "-f UTF-16 -t UTF-8"},
      {"\xff\xfe\x00\x00"
       "1\x00\x00\x00"s,
       "UTF-32 LE text (byte-order mark FF FE 00 00), not UTF-8: convert it "
       "first, e.g. iconv -f UTF-32 -t UTF-8"},
      {"\x00\x00\xfe\xff\x00\x00\x00"
       "1"s,
       "UTF-32 BE text (byte-order mark 00 00 FE FF), not UTF-8: convert it "
       "first, e.g. iconv -f UTF-32 -t UTF-8"},
      {"\xff\xfe"s,
       "UTF-16 LE text (byte-order mark FF FE), not UTF-8: convert it first, e.g. iconv -f UTF-16 -t "
       "UTF-8"},
      {"SQLite format 3\x00\x10\x00\x01\x01\x00\x40\x20\x20"s + std::string(4080, '\0'),
       "SQLite database (header \"SQLite format 3\"), not text: export its pairs first, e.g. sqlite3 -tabs FILE "
       "'SELECT user, follower FROM followers'"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 4096}) {
      for (std::size_t capacity : {1, 4096}) {
        SCOPED_TRACE(c.error + ", chunk " + std::to_string(chunk) + ", capacity " + std::to_string(capacity));
        Drained got = drain(c.bytes, chunk, capacity);
        EXPECT_EQ(got.error, "read fake: " + c.error);
        EXPECT_EQ(got.bytes, "");
        EXPECT_TRUE(got.quietAfter);
      }
    }
  }
}

TEST(DecodingSource, DecompressesEveryFormatWholeWhateverTheReadSizes) {
  const std::string text = numberLines(40000);
  const std::vector<std::vector<std::size_t>> cutSets = {{}, {5, 100001, 100002, 400000}, {0, 0, text.size()}};
  for (const Format& format : kFormats) {
    for (const auto& cuts : cutSets) {
      const std::string packed = format.pack(text, cuts);
      for (std::size_t chunk : {3, 65536, 1 << 20}) {
        for (std::size_t capacity : {1000, 65537}) {
          SCOPED_TRACE(std::string(format.name) + ", " + std::to_string(cuts.size() + 1) + " members, chunk " +
                       std::to_string(chunk) + ", capacity " + std::to_string(capacity));
          Drained got = drain(packed, chunk, capacity);
          EXPECT_FALSE(got.error) << *got.error;
          EXPECT_TRUE(got.bytes == text) << got.bytes.size() << " bytes, not " << text.size();
          EXPECT_EQ(got.fileBytes, static_cast<std::int64_t>(packed.size()));
          EXPECT_TRUE(got.quietAfter);
        }
      }
    }
  }
}

TEST(DecodingSource, EmptyContentIsAnEmptyFile) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string packed = format.pack("", {});
    Drained got = drain(packed, 1, 4096);
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.fileBytes, static_cast<std::int64_t>(packed.size()));
  }
}

std::string flipped(std::string bytes, std::size_t at, char mask = '\x01') {
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  return bytes;
}

// Each format's damage, as its library reports it; a checksum that fails
// after the data was handed on says so.
TEST(DecodingSource, DamagedStreamIsAReadErrorNamingWhatTheLibraryFound) {
  const std::string text = numberLines(3000);
  const std::string zst = zstd(text);
  const std::string xzs = xz(text);
  const std::string bz = bzip2(text);
  const std::string twoZst = zstd(text, {text.size() / 2});
  const std::string twoXz = xz(text, {text.size() / 2});
  const std::string twoBz = bzip2(text, {text.size() / 2});
  const std::string truncated = "unexpected end of compressed data";
  const std::string garbage = "trailing garbage after compressed data";
  auto mayHold = [](const char* member) {
    return ": rows committed since this "s + member + " began may hold damaged data";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    bool damagedOutput = false;  // the data handed on before the check failed may differ
  };
  const Case cases[] = {
      {"zstd magic only", zst.substr(0, 4), truncated},
      {"zstd cut in the data", zst.substr(0, zst.size() / 2), truncated},
      {"zstd cut in the checksum", zst.substr(0, zst.size() - 2), truncated},
      {"zstd second frame cut", twoZst.substr(0, twoZst.size() - 20), truncated},
      {"zstd checksum", flipped(zst, zst.size() - 1), "Restored data doesn't match checksum" + mayHold("zstd frame")},
      {"zstd reserved bit in the header", flipped(zst, 4, '\x08'), "Unsupported frame parameter"},
      {"zstd one byte after the frame", zst + "x", garbage},
      {"zstd zeros after the frame", zst + std::string(64, '\0'), garbage},
      {"xz magic only", xzs.substr(0, 6), truncated},
      {"xz cut in the data", xzs.substr(0, xzs.size() / 2), truncated},
      {"xz cut in the footer", xzs.substr(0, xzs.size() - 1), truncated},
      {"xz second stream cut", twoXz.substr(0, twoXz.size() - 20), truncated},
      {"xz data, found by its check", flipped(xzs, xzs.size() - 40),
       "compressed data is corrupt" + mayHold("xz stream"), true},
      // Nothing was handed on: nothing committed can be damaged.
      {"xz header's check type", flipped(xzs, 7), "compressed data is corrupt"},
      {"xz one byte after the stream", xzs + "x", truncated},
      {"xz bytes after the stream", xzs + std::string(16, 'x'), "compressed data is corrupt" + mayHold("xz stream")},
      {"bzip2 magic only", bz.substr(0, 4), truncated},
      {"bzip2 cut in the data", bz.substr(0, bz.size() / 2), truncated},
      {"bzip2 second stream cut", twoBz.substr(0, twoBz.size() - 5), truncated},
      {"bzip2 stream CRC", flipped(bz, bz.size() - 2),
       "compressed data is corrupt (data integrity error)" + mayHold("bzip2 stream")},
      {"bzip2 one byte after the stream", bz + "x", garbage},
      {"bzip2 a stream header short", bz + "BZh", garbage},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 4096}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      Drained got = drain(c.bytes, chunk, 4096);
      EXPECT_EQ(got.error, "read fake: " + c.error);
      if (!c.damagedOutput) {
        EXPECT_EQ(text.compare(0, got.bytes.size(), got.bytes), 0) << "not a part of the text";
      }
      EXPECT_TRUE(got.quietAfter);
    }
  }
  // An empty gzip member's checksum: nothing handed on, nothing to warn of.
  const std::string empty = gzip("");
  EXPECT_EQ(drain(flipped(empty, empty.size() - 8), 4096, 4096).error, "read fake: incorrect data check");
}

// xz's stream padding (zero bytes in fours) belongs to the stream.
TEST(DecodingSource, XzStreamPaddingIsNoGarbage) {
  const std::string text = numberLines(100);
  const std::string packed = xz(text, {50}) + std::string(8, '\0');
  Drained got = drain(packed, 7, 4096);
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.bytes, text);
  EXPECT_EQ(got.fileBytes, static_cast<std::int64_t>(packed.size()));
}

// A zstd skippable frame: magic 0x184D2A50 to 0x184D2A5F, its payload's
// size, the payload; little-endian, as the format has it.
std::string skippableFrame(unsigned nibble, const std::string& payload) {
  std::string frame = {static_cast<char>(0x50 | nibble), '\x2a', '\x4d', '\x18'};
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  return frame + payload;
}

// Skippable frames carry no content, wherever they stand: pzstd writes one
// before every frame, and zstd -dc reads such files whole.
TEST(DecodingSource, ZstdSkippableFramesAreNoGarbage) {
  const std::string text = numberLines(100);
  const std::string first = zstd(text.substr(0, 1000));
  const std::string second = zstd(text.substr(1000));
  const struct {
    const char* name;
    std::string packed;
  } cases[] = {
      {"between two frames", first + skippableFrame(0, std::string(8, 'x')) + second},
      {"before each frame, as pzstd writes",
       skippableFrame(2, "\x00\x01\x02\x03"s) + first + skippableFrame(2, "\x00\x01\x02\x03"s) + second},
      {"empty, and of every magic", first + skippableFrame(0, "") + skippableFrame(15, "pad") + second},
      {"after the last frame", first + second + skippableFrame(7, std::string(300, 'y'))},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      Drained got = drain(c.packed, chunk, 4096);
      EXPECT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.bytes, text);
      EXPECT_EQ(got.fileBytes, static_cast<std::int64_t>(c.packed.size()));
    }
  }
}

TEST(DecodingSource, FileReadErrorPassesThrough) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string packed = format.pack(numberLines(100), {});
    ChunkedSource file(packed.substr(0, 30), {7}, /*failAtEnd=*/true);
    DecodingSource source(file);
    std::vector<char> buffer(4096);
    ReadResult got;
    for (int i = 0; i < 100 && !got.error && !got.end; ++i) got = source.read(buffer.data(), buffer.size());
    EXPECT_EQ(got.error, "read fake: input/output error");
  }
}

// 64 MiB of zeros from a file of a few kilobytes: time, never memory beyond
// the decoder's own state (a zstd window, an xz dictionary, a bzip2 block).
TEST(DecodingSource, DecompressesABombInBoundedMemory) {
  constexpr std::size_t kExpanded = 64 << 20;
  const std::string zeros(kExpanded, '\0');
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string bomb = format.pack(zeros, {});
    ASSERT_LT(bomb.size(), kExpanded / 500);
    const HeapDrain drained = drainMeasuringHeap(bomb);
    ASSERT_FALSE(drained.error) << *drained.error;
    EXPECT_EQ(drained.bytes, kExpanded);
    EXPECT_EQ(drained.fileBytes, static_cast<std::int64_t>(bomb.size()));
    EXPECT_LT(drained.heapGrowth, std::size_t{16} << 20);
  }
}

}  // namespace
}  // namespace fgload
