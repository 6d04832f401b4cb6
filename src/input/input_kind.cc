#include "input/input_kind.h"

#include <algorithm>

namespace fgload {

namespace {

// A signature: each byte lies between its `low` and `high` byte. A kind that
// is refused says why and what to do instead.
struct Signature {
  InputKind kind;
  std::string_view low;
  std::string_view high;
  std::string_view refused = {};
};

using namespace std::string_view_literals;

constexpr Signature kSignatures[] = {
    {InputKind::Gzip, "\x1f\x8b"sv, "\x1f\x8b"sv},
    {InputKind::Zstd, "\x28\xb5\x2f\xfd"sv, "\x28\xb5\x2f\xfd"sv},
    // A skippable frame, which zstd streams may begin with.
    {InputKind::Zstd, "\x50\x2a\x4d\x18"sv, "\x5f\x2a\x4d\x18"sv},
    {InputKind::Xz,
     "\xfd"
     "7zXZ\x00"sv,
     "\xfd"
     "7zXZ\x00"sv},
    {InputKind::Bzip2, "BZh1"sv, "BZh9"sv},
    {InputKind::Utf32Le, "\xff\xfe\x00\x00"sv, "\xff\xfe\x00\x00"sv,
     "UTF-32 LE text (byte-order mark FF FE 00 00), not UTF-8: convert it first, e.g. iconv -f UTF-32 -t UTF-8"},
    {InputKind::Utf32Be, "\x00\x00\xfe\xff"sv, "\x00\x00\xfe\xff"sv,
     "UTF-32 BE text (byte-order mark 00 00 FE FF), not UTF-8: convert it first, e.g. iconv -f UTF-32 -t UTF-8"},
    {InputKind::Utf16Le, "\xff\xfe"sv, "\xff\xfe"sv,
     "UTF-16 LE text (byte-order mark FF FE), not UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8"},
    {InputKind::Utf16Be, "\xfe\xff"sv, "\xfe\xff"sv,
     "UTF-16 BE text (byte-order mark FE FF), not UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8"},
    // Such as the database of an earlier run, picked by a glob.
    {InputKind::Sqlite, "SQLite format 3\x00"sv, "SQLite format 3\x00"sv,
     "SQLite database (header \"SQLite format 3\"), not text: export its pairs first, e.g. "
     "sqlite3 -tabs FILE 'SELECT user, follower FROM followers'"},
};

// Whether the first `n` bytes of `bytes` fit the signature's first `n`.
bool fits(const Signature& signature, std::string_view bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < static_cast<unsigned char>(signature.low[i]) || byte > static_cast<unsigned char>(signature.high[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<InputKind> detectInputKind(std::string_view first, bool ended) {
  const Signature* longest = nullptr;
  for (const Signature& signature : kSignatures) {
    const std::size_t size = signature.low.size();
    if (first.size() < size) {
      if (!ended && fits(signature, first, first.size())) return std::nullopt;
    } else if (fits(signature, first, size) && (longest == nullptr || size > longest->low.size())) {
      longest = &signature;
    }
  }
  return longest != nullptr ? longest->kind : InputKind::Plain;
}

std::string refusalReason(InputKind kind) {
  for (const Signature& signature : kSignatures) {
    if (signature.kind == kind) return std::string(signature.refused);
  }
  return "";
}

}  // namespace fgload
