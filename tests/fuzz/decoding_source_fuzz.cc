// The input source on arbitrary files, raw or compressed here (gzip, zstd,
// xz or bzip2) and then damaged, read in arbitrary chunk and buffer sizes.
// Whatever the sizes, the bytes and the error are those of one read of the
// whole file; an intact stream gives back exactly what went in.
//
// Input layout: a flag byte, four chunk-size bytes, a buffer-size byte, two
// bytes of damage position, a damage byte, three member-cut bytes, then the
// data. Flag bit 0: compress the data (in up to four members, bits 3 and 4
// the number of cuts; bits 5 and 6 the format: gzip, zstd, xz, bzip2)
// instead of reading it raw; bit 1: XOR the damage byte into the stream at
// the damage position; bit 2: cut the stream there instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compressors.h"
#include "fuzz_check.h"
#include "fuzz_source.h"
#include "gzip_members.h"
#include "input/decoding_source.h"
#include "input/input_kind.h"

namespace {

using fuzz::check;

struct Drained {
  std::string bytes;
  fgload::Error error;
  std::int64_t fileBytes = 0;
};

Drained drain(std::string_view file, std::vector<std::size_t> chunks, std::size_t capacity) {
  // DecodingSource passes a read after the end on to the file.
  fuzz::CheckedSource raw(file, std::move(chunks), /*failAtEnd=*/false, /*endOnce=*/false);
  fgload::DecodingSource source(raw);
  Drained got;
  std::vector<char> buffer(capacity);
  for (;;) {
    fgload::ReadResult result = source.read(buffer.data(), buffer.size());
    check(result.bytes <= capacity, "no more than the room given");
    got.bytes.append(buffer.data(), result.bytes);
    // Bounded work: no file here expands past the formats' ratio limits
    // (zstd's is the largest, some 32,000 for a long run of one byte).
    check(got.bytes.size() <= 40000 * file.size() + 65536, "expanded beyond any stream");
    if (result.error || result.end) {
      got.error = result.error;
      check(!result.error || !result.end, "an error or the end, not both");
      fgload::ReadResult after = source.read(buffer.data(), buffer.size());
      check(after.bytes == 0 && !after.error, "nothing after the last read");
      break;
    }
  }
  got.fileBytes = source.fileBytesConsumed();
  return got;
}

// The error less the caution about committed rows, which only a read that
// handed on some of the damaged member's data adds.
fgload::Error withoutCaution(fgload::Error error) {
  if (error) error->erase(std::min(error->size(), error->find(": rows committed since this ")));
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 12) return 0;
  const std::uint8_t flags = bytes[0];
  std::vector<std::size_t> chunks;
  for (int i = 1; i <= 4; ++i) chunks.push_back(bytes[i] + 1u);
  const std::size_t capacity = 1 + bytes[5] * 257u;
  const std::size_t damageAt = std::size_t{bytes[6]} << 8 | bytes[7];
  const std::string data(reinterpret_cast<const char*>(bytes) + 12, size - 12);

  const bool packed = flags & 1;
  const bool damaged = flags & 6;
  std::string file = data;
  if (packed) {
    std::vector<std::size_t> cuts;
    for (int i = 0; i < ((flags >> 3) & 3); ++i) cuts.push_back(data.size() * bytes[9 + i] / 256);
    switch ((flags >> 5) & 3) {
      case 0:
        file = fgload::gzip(data, cuts);
        break;
      case 1:
        file = fgload::zstd(data, cuts);
        break;
      case 2:
        file = fgload::xz(data, cuts, 0);
        break;
      default:
        file = fgload::bzip2(data, cuts, 1);
        break;
    }
    if (flags & 2) file[damageAt % file.size()] = static_cast<char>(file[damageAt % file.size()] ^ (bytes[8] | 1));
    if (flags & 4) file.resize(damageAt % file.size());
  }

  Drained got = drain(file, chunks, capacity);
  Drained whole = drain(file, {file.size() + 1}, 65536);
  const fgload::InputKind kind = *fgload::detectInputKind(file, true);
  // libzstd decodes a frame that lies whole in the buffer, with room for its
  // content, in one pass that checks more than its streaming path: damage
  // that the one finds the other may let through, or name otherwise.
  const bool oneZstdPathOnly = kind == fgload::InputKind::Zstd && (got.error || whole.error);
  if (!oneZstdPathOnly) {
    check(withoutCaution(got.error) == withoutCaution(whole.error), "the same error whatever the read sizes");
  }
  if (!got.error && !whole.error) check(got.bytes == whole.bytes, "the same bytes whatever the read sizes");
  const std::size_t common = std::min(got.bytes.size(), whole.bytes.size());
  check(got.bytes.compare(0, common, whole.bytes, 0, common) == 0, "the same bytes up to an error");
  if (got.error) check(got.error->rfind("read fuzz: ", 0) == 0, "errors name the file");

  const bool compressed = kind != fgload::InputKind::Plain && fgload::refusalReason(kind).empty();
  if (kind == fgload::InputKind::Plain) {
    check(got.bytes == file && !got.error && got.fileBytes == -1, "anything else byte for byte");
  } else if (!compressed) {
    check(got.bytes.empty() && got.error, "UTF-16 and UTF-32 refused before any byte");
  } else if (!got.error) {
    check(got.fileBytes == static_cast<std::int64_t>(file.size()), "a whole stream consumes the whole file");
  }
  if (packed && !damaged) check(!got.error && got.bytes == data, "an intact stream gives back what went in");
  // A damage that goes unnoticed (a header's time or system byte) changes
  // nothing; a cut between two members leaves a shorter stream. (zstd frames
  // made here carry a checksum, xz streams a CRC-64, bzip2 blocks a CRC.)
  if (packed && compressed && !got.error) {
    if (flags & 4) {
      check(data.compare(0, got.bytes.size(), got.bytes) == 0, "a cut stream gives a part of what went in");
    } else {
      check(got.bytes == data, "damage is noticed or harmless");
    }
  }
  return 0;
}
