// Gzip input: recognised by its first bytes, loaded as its plain form would
// be, and a damaged stream stopping the run like any read error.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "gzip_members.h"

namespace {

const char* const kRowsQuery =
    "SELECT rowid, user, typeof(user), follower, typeof(follower) FROM followers ORDER BY rowid";

using fgload::gzip;

using e2e::FinalStatus;
using e2e::finalStatus;
using e2e::splitLines;
using e2e::wrongLines;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The published files, gzipped whole and in members cut anywhere (inside
// lines, an empty member among them), load exactly as their plain forms:
// the same rows under the same rowids and types, the same messages.
TEST(GzipInput, RealEdgeListsLoadAsTheirPlainForms) {
  for (const char* name : {"wiki-Vote.txt", "email-Eu-core.txt", "soc-Epinions1.txt"}) {
    SCOPED_TRACE(name);
    const std::string content = e2e::readFile(e2e::testDataPath(name));
    ASSERT_GT(content.size(), 100000u);
    e2e::TempDir dir;
    dir.write(name, content);
    auto plain = e2e::run({.args = {name}, .cwd = dir.path()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    e2e::Db plainDb(dir.file(std::string(name) + ".fg.db"));
    const std::vector<std::string> rows = plainDb.rows(kRowsQuery);
    const std::vector<std::string> messages = wrongLines(plain.out);
    ASSERT_FALSE(rows.empty() && messages.empty());
    const FinalStatus plainStatus = finalStatus(plain.out);
    ASSERT_EQ(plainStatus.current, static_cast<long long>(content.size())) << plain.out;

    const std::size_t n = content.size();
    const std::vector<std::size_t> memberCuts = {1, n / 7, n / 7, n / 3 + 1, n / 2 + 3, n - 2};
    for (const auto& [suffix, cuts] : {std::pair{".gz", std::vector<std::size_t>{}}, std::pair{".m.gz", memberCuts}}) {
      SCOPED_TRACE(suffix);
      const std::string gzName = name + std::string(suffix);
      const std::string compressed = gzip(content, cuts);
      dir.write(gzName, compressed);
      auto gz = e2e::run({.args = {gzName}, .cwd = dir.path()});
      ASSERT_EQ(gz.exitCode, 0) << gz.err;
      EXPECT_EQ(e2e::withoutSummary(gz.err), "");
      e2e::Db db(dir.file(gzName + ".fg.db"));
      EXPECT_TRUE(db.rows(kRowsQuery) == rows) << "rows differ from the plain load";
      EXPECT_TRUE(wrongLines(gz.out) == messages) << "messages differ from the plain load";
      // The bytes are the file's, the lines the inflated ones.
      const FinalStatus status = finalStatus(gz.out);
      EXPECT_EQ(status.current, static_cast<long long>(compressed.size())) << status.line;
      EXPECT_EQ(status.total, static_cast<long long>(compressed.size()));
      EXPECT_EQ(status.percent, "100.000");
      EXPECT_EQ(status.lines, plainStatus.lines);
    }
  }
}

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
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"),
              (std::vector<std::string>{"0|1", "2|3"}));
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
