// Gzip input: recognised by its first bytes, a damaged stream stopping the
// run like any read error, the line limit on inflated bytes. The real edge
// lists in gzip load with the other compressed forms
// (compressed_input_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "gzip_members.h"

namespace {

using fgload::gzip;

using e2e::FinalStatus;
using e2e::finalStatus;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Offset of the NLEN field of the stored block that holds byte `at` of the
// content, in a level-0 member (blocks of a header byte, LEN, NLEN, data).
std::size_t storedNlenAt(const std::string& member, std::size_t at) {
  const auto byte = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(member[i])}; };
  std::size_t block = 10;
  for (std::size_t data = 0; block + 5 <= member.size();) {
    EXPECT_LE(byte(block), 1u) << "not a stored block at " << block;
    std::size_t len = byte(block + 1) | byte(block + 2) << 8;
    if (data + len > at) return block + 3;
    data += len;
    block += 5 + len;
  }
  ADD_FAILURE() << "no block holds byte " << at;
  return 0;
}

// A damaged stream is a read error: "read PATH: " what zlib found, the
// fail-fast stop, and the database as the last commit left it.
TEST(GzipInput, DamagedStreamStopsAndLeavesTheDatabaseIntact) {
  std::string fresh;
  for (long long i = 0; i < 200000; ++i) fresh += std::to_string(2 * i + 1) + "\t" + std::to_string(i % 977) + "\n";
  const std::string packed = gzip(fresh);
  std::string stored = gzip(fresh, {}, 0);
  const std::size_t nlen = storedNlenAt(stored, fresh.size() * 3 / 4);
  stored[nlen] = static_cast<char>(stored[nlen] ^ 0x01);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"truncated", packed.substr(0, packed.size() * 3 / 4), "unexpected end of compressed data"},
      {"truncated in the trailer", packed.substr(0, packed.size() - 1), "unexpected end of compressed data"},
      {"corrupted", stored, "invalid stored block lengths"},
      {"trailing garbage", packed + "junk", "trailing garbage after compressed data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    // The earlier load: plain text under the same name.
    dir.write("pairs.tsv.gz", "0\t1\n2\t3\n");
    ASSERT_EQ(e2e::run({.args = {"pairs.tsv.gz"}, .cwd = dir.path()}).exitCode, 0);

    dir.write("pairs.tsv.gz", c.bytes);
    auto result = e2e::run({.args = {"pairs.tsv.gz"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(firstLine(result.err), "panic: read pairs.tsv.gz: " + c.error) << result.err;
    EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos);
    EXPECT_FALSE(e2e::fileExists(dir.file("pairs.tsv.gz.fg.db-journal")));
    e2e::Db db(dir.file("pairs.tsv.gz.fg.db"));
    ASSERT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"), (std::vector<std::string>{"0|1", "2|3"}));
  }
}

// What the first bytes say counts, not the name.
TEST(GzipInput, RecognisedByItsFirstBytesNotItsName) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> rows;
    long long lines;
  };
  const Case cases[] = {
      {"text.tsv.gz", "1\t2\n3\t4\n", {"1|2", "3|4"}, 2},
      {"packed.tsv", gzip("5\t6\nx\n"), {"5|6"}, 2},
      {"one.gz", "\x1f", {}, 1},
      {"almost.gz", "\x1f\x8a\t2\n", {"\x1f\x8a|2"}, 1},
      {"empty.gz", "", {}, 0},
      {"empty-member.gz", gzip(""), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.write(c.name, c.bytes);
    auto result = e2e::run({.args = {c.name}, .cwd = dir.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    e2e::Db db(dir.file(c.name + ".fg.db"));
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"), c.rows);
    const FinalStatus status = finalStatus(result.out);
    EXPECT_EQ(status.current, static_cast<long long>(c.bytes.size()));
    EXPECT_EQ(status.total, static_cast<long long>(c.bytes.size()));
    EXPECT_EQ(status.lines, c.lines);
  }
}

// A small file of one endless line stops at the line limit, not the memory's.
TEST(GzipInput, LineLimitCountsInflatedBytes) {
  e2e::TempDir dir;
  dir.write("bomb.gz", gzip("1\t2\n" + std::string(64 << 20, 'x')));
  auto result = e2e::run({.args = {"bomb.gz"}, .cwd = dir.path()});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(firstLine(result.err),
            "panic: read bomb.gz: line 2 is longer than 65535 bytes (the input is compressed: it may be damaged)")
      << result.err;
}

}  // namespace
