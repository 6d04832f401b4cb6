// Every input kind by its first bytes: zstd, xz and bzip2 loaded as gzip and
// plain text are, UTF-16 and UTF-32 text and SQLite databases refused before
// anything is stored, and damaged streams of each kind stopping the run as a
// read error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compressors.h"
#include "e2e_support.h"
#include "gzip_members.h"

namespace {

using namespace std::string_literals;

const char* const kRowsQuery =
    "SELECT rowid, user, typeof(user), follower, typeof(follower) FROM followers ORDER BY rowid";

using e2e::FinalStatus;
using e2e::finalStatus;
using e2e::splitLines;
using e2e::wrongLines;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

using Packer = std::function<std::string(std::string_view, std::vector<std::size_t>)>;

struct Format {
  const char* suffix;
  Packer pack;
};

const Format kFormats[] = {
    {".zst", [](std::string_view c, std::vector<std::size_t> cuts) { return fgload::zstd(c, std::move(cuts)); }},
    {".xz", [](std::string_view c, std::vector<std::size_t> cuts) { return fgload::xz(c, std::move(cuts)); }},
    {".bz2", [](std::string_view c, std::vector<std::size_t> cuts) { return fgload::bzip2(c, std::move(cuts)); }},
};

// The published files, compressed whole and in several members, frames or
// streams cut anywhere (inside lines, an empty one among them), load exactly
// as their plain forms: the same rows under the same rowids and types, the
// same messages, the status line at 100% of the file.
TEST(CompressedInput, RealEdgeListsLoadAsTheirPlainForms) {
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
    const long long lines = finalStatus(plain.out).lines;

    const std::size_t n = content.size();
    std::vector<Format> formats = {
        {".gz", [](std::string_view c, std::vector<std::size_t> cuts) { return fgload::gzip(c, std::move(cuts)); }}};
    formats.insert(formats.end(), std::begin(kFormats), std::end(kFormats));
    for (const Format& format : formats) {
      for (const auto& cuts :
           {std::vector<std::size_t>{}, std::vector<std::size_t>{1, n / 7, n / 7, n / 3 + 1, n / 2 + 3, n - 2}}) {
        const std::string packedName = name + std::string(cuts.empty() ? "" : ".m") + format.suffix;
        SCOPED_TRACE(packedName);
        const std::string packed = format.pack(content, cuts);
        dir.write(packedName, packed);
        auto result = e2e::run({.args = {packedName}, .cwd = dir.path()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(e2e::withoutSummary(result.err), e2e::withoutSummary(plain.err));
        e2e::Db db(dir.file(packedName + ".fg.db"));
        EXPECT_TRUE(db.rows(kRowsQuery) == rows) << "rows differ from the plain load";
        EXPECT_TRUE(wrongLines(result.out) == messages) << "messages differ from the plain load";
        // The bytes are the file's, the lines the decompressed ones.
        const FinalStatus status = finalStatus(result.out);
        EXPECT_EQ(status.current, static_cast<long long>(packed.size())) << status.line;
        EXPECT_EQ(status.total, static_cast<long long>(packed.size()));
        EXPECT_EQ(status.percent, "100.000");
        EXPECT_EQ(status.lines, lines);
      }
    }
  }
}

// What the first bytes say counts, never the name: each kind loads the same
// two lines, or is refused before a row is stored.
TEST(CompressedInput, EachInputKindByItsFirstBytes) {
  const std::string text = "1\t2\n3\t4\n";
  const std::vector<std::string> loaded = {"1|2", "3|4"};
  const std::string utf16le =
      "\xff\xfe"
      "1\x00\t\x00"
      "2\x00\n\x00"s;
  const std::string utf16be =
      "\xfe\xff\x00"
      "1\x00\t\x00"
      "2\x00\n"s;
  const std::string utf32le =
      "\xff\xfe\x00\x00"
      "1\x00\x00\x00\t\x00\x00\x00"
      "2\x00\x00\x00\n\x00\x00\x00"s;
  const std::string utf32be =
      "\x00\x00\xfe\xff\x00\x00\x00"
      "1\x00\x00\x00\t\x00\x00\x00"
      "2\x00\x00\x00\n"s;
  const std::string convert16 = "not UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8";
  const std::string convert32 = "not UTF-8: convert it first, e.g. iconv -f UTF-32 -t UTF-8";
  // A database, as an earlier run leaves one beside its input.
  std::string database;
  {
    e2e::TempDir made;
    {
      e2e::Db db(made.file("earlier.fg.db"), true);
      db.exec("CREATE TABLE followers (user int, follower int); INSERT INTO followers VALUES (1, 2), (3, 4)");
    }
    database = e2e::readFile(made.file("earlier.fg.db"));
  }
  struct Case {
    std::string kind;
    std::string bytes;
    std::vector<std::string> rows;  // when it loads
    std::string panic;              // the first line of standard error when it is refused
  };
  const Case cases[] = {
      {"plain", text, loaded, ""},
      {"plain with a UTF-8 byte-order mark", "\xef\xbb\xbf" + text, loaded, ""},
      {"gzip", fgload::gzip(text), loaded, ""},
      {"zstd", fgload::zstd(text), loaded, ""},
      {"xz", fgload::xz(text), loaded, ""},
      {"bzip2", fgload::bzip2(text), loaded, ""},
      {"UTF-16 LE", utf16le, {}, "UTF-16 LE text (byte-order mark FF FE), " + convert16},
      {"UTF-16 BE", utf16be, {}, "UTF-16 BE text (byte-order mark FE FF), " + convert16},
      {"UTF-32 LE", utf32le, {}, "UTF-32 LE text (byte-order mark FF FE 00 00), " + convert32},
      {"UTF-32 BE", utf32be, {}, "UTF-32 BE text (byte-order mark 00 00 FE FF), " + convert32},
      {"SQLite database",
       database,
       {},
       "SQLite database (header \"SQLite format 3\"), not text: export its pairs first, e.g. sqlite3 -tabs FILE "
       "'SELECT user, follower FROM followers'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    e2e::TempDir dir;
    dir.write("in.txt", c.bytes);
    auto result = e2e::run({.args = {"in.txt"}, .cwd = dir.path()});
    if (c.panic.empty()) {
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(e2e::withoutSummary(result.err), "");
      e2e::Db db(dir.file("in.txt.fg.db"));
      EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"), c.rows);
      EXPECT_EQ(finalStatus(result.out).current, static_cast<long long>(c.bytes.size()));
      continue;
    }
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(firstLine(result.err), "panic: read in.txt: " + c.panic) << result.err;
    EXPECT_EQ(wrongLines(result.out), std::vector<std::string>{});
    // The writer may have made the database before the reader's first read.
    if (e2e::fileExists(dir.file("in.txt.fg.db"))) {
      e2e::Db db(dir.file("in.txt.fg.db"));
      EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'followers'") == "1"
                    ? db.scalar("SELECT count(*) FROM followers")
                    : "0",
                "0");
    }
  }
}

std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// A damaged stream of each kind: "read PATH: " what the library found, the
// fail-fast stop, and the database as the last commit left it.
TEST(CompressedInput, DamagedStreamStopsAndLeavesTheDatabaseIntact) {
  std::string fresh;
  for (long long i = 0; i < 100000; ++i) fresh += std::to_string(2 * i + 1) + "\t" + std::to_string(i % 977) + "\n";
  const std::string zst = fgload::zstd(fresh);
  const std::string xzs = fgload::xz(fresh);
  const std::string bz = fgload::bzip2(fresh);
  const std::string gz = fgload::gzip(fresh);
  const std::string truncated = "unexpected end of compressed data";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"zstd truncated", zst.substr(0, zst.size() * 3 / 4), truncated},
      {"zstd checksum", flipped(zst, zst.size() - 1),
       "Restored data doesn't match checksum: rows committed since this zstd frame began may hold damaged data"},
      {"zstd trailing garbage", zst + "junk", "trailing garbage after compressed data"},
      {"xz truncated", xzs.substr(0, xzs.size() * 3 / 4), truncated},
      {"xz corrupt", flipped(xzs, xzs.size() / 2),
       "compressed data is corrupt: rows committed since this xz stream began may hold damaged data"},
      {"bzip2 truncated", bz.substr(0, bz.size() * 3 / 4), truncated},
      {"bzip2 trailing garbage", bz + "junk", "trailing garbage after compressed data"},
      {"gzip checksum", flipped(gz, gz.size() - 8),
       "incorrect data check: rows committed since this gzip member began may hold damaged data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    // The earlier load: plain text under the same name.
    dir.write("pairs.tsv.z", "0\t1\n2\t3\n");
    ASSERT_EQ(e2e::run({.args = {"pairs.tsv.z"}, .cwd = dir.path()}).exitCode, 0);

    dir.write("pairs.tsv.z", c.bytes);
    auto result = e2e::run({.args = {"pairs.tsv.z"}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(firstLine(result.err), "panic: read pairs.tsv.z: " + c.error) << result.err;
    EXPECT_EQ(result.out.find("Stopping timer"), std::string::npos);
    e2e::Db db(dir.file("pairs.tsv.z.fg.db"));
    ASSERT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    // All of it within the first commit period: nothing of it is committed.
    EXPECT_EQ(db.rows("SELECT user, follower FROM followers ORDER BY rowid"), (std::vector<std::string>{"0|1", "2|3"}));
  }
}

// A small file of one endless line stops at the line limit, saying that
// the compressed input may be damaged.
TEST(CompressedInput, OverLongLineSaysTheInputMayBeDamaged) {
  const std::string endless = "1\t2\n" + std::string(8 << 20, 'x');
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.suffix);
    e2e::TempDir dir;
    const std::string name = "bomb"s + format.suffix;
    dir.write(name, format.pack(endless, {}));
    auto result = e2e::run({.args = {name}, .cwd = dir.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(
        firstLine(result.err),
        "panic: read " + name + ": line 2 is longer than 65535 bytes (the input is compressed: it may be damaged)")
        << result.err;
  }
}

// Control bytes in the input's name reach the terminal as \xNN, as in
// Wrong line: messages, in every error text about the input.
TEST(InputErrors, NameTheFileWithItsControlBytesEscaped) {
  e2e::TempDir dir;
  const std::string name = "a\x1b[31mb\x07.tsv";
  const std::string shown = "a\\x1B[31mb\\x07.tsv";
  auto missing = e2e::run({.args = {name}, .cwd = dir.path()});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(firstLine(missing.err), "panic: open " + shown + ": no such file or directory");

  dir.write(name, fgload::gzip("1\t2\n").substr(0, 15));
  auto damaged = e2e::run({.args = {name}, .cwd = dir.path()});
  EXPECT_EQ(damaged.exitCode, 2);
  EXPECT_EQ(firstLine(damaged.err), "panic: read " + shown + ": unexpected end of compressed data");

  dir.write(name,
            "\xff\xfe"
            "1\x00"s);
  auto refused = e2e::run({.args = {name}, .cwd = dir.path()});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(firstLine(refused.err).rfind("panic: read " + shown + ": UTF-16 LE text", 0), 0u) << refused.err;

  dir.write(name, std::string(70000, 'x'));
  auto tooLong = e2e::run({.args = {name}, .cwd = dir.path()});
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_EQ(firstLine(tooLong.err), "panic: read " + shown + ": line 1 is longer than 65535 bytes");
}

// A file cut short while it is read: the load ends as before (exit 0, the
// status line where the reading stopped), with a warning on standard error.
//
// The truncation must land ahead of the reader, whatever the machine's speed.
// A lock on the database cannot hold the run for long: the writer waits out
// its 5-second busy timeout, then stops the run (database is locked). So the
// reader is held itself: the file begins with lines that are no pairs, and
// their "Wrong line:" messages go to a pipe that the test does not read yet.
// Once the pipe is full the reader waits in its write, within the first of
// those lines; its buffer reads at most 64 KiB further, still short of the
// middle. The first message read back shows that fgload has measured the
// file; then the test truncates it and drains the pipe.
TEST(InputErrors, FileThatShrinksWhileReadIsWarnedOf) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(out[0], F_SETPIPE_SZ, 65536), 0);
  const auto capacity = static_cast<std::size_t>(::fcntl(out[0], F_GETPIPE_SZ));
  e2e::TempDir dir;
  const std::string wrong(1000, 'x');
  std::string content;
  // Their messages fill the pipe four times over.
  for (std::size_t i = 0; i < 4 * capacity / wrong.size(); ++i) content += wrong + "\n";
  const std::size_t held = content.size();
  for (long long i = 0; i < 100000; ++i) content += std::to_string(i) + "\t" + std::to_string(i % 1009) + "\n";
  // Cut after a whole line, so that every line read is one of the file's.
  const long long kept = static_cast<long long>(content.find('\n', content.size() / 2) + 1);
  ASSERT_GT(kept, static_cast<long long>(held + 2 * 65536));
  const std::string path = dir.write("shrinks.tsv", content);

  const int pipeEnd = out[1];
  e2e::Running running(
      {.args = {"shrinks.tsv"}, .cwd = dir.path(), .inChild = [pipeEnd] { ::dup2(pipeEnd, STDOUT_FILENO); }});
  ::close(out[1]);
  std::string shown;
  char buffer[4096];
  ssize_t n = ::read(out[0], buffer, sizeof buffer);
  ASSERT_GT(n, 0) << "no output from fgload";
  shown.append(buffer, static_cast<std::size_t>(n));
  ASSERT_EQ(::truncate(path.c_str(), kept), 0);
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  auto result = running.wait();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(e2e::withoutSummary(result.err), "warning: read shrinks.tsv: the file held " +
                                                 std::to_string(content.size()) + " bytes at the start, only " +
                                                 std::to_string(kept) + " were read (it shrank while being read)\n");
  EXPECT_EQ(wrongLines(shown).size(), held / (wrong.size() + 1));
  EXPECT_EQ(finalStatus(shown).current, kept);
  EXPECT_NE(shown.find("Stopping timer"), std::string::npos);
}

}  // namespace
