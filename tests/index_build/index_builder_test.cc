// The index builder against SQLite's own CREATE INDEX on the same table:
// the same schema rows, the same rows through each index, the same b-tree
// cell by cell, page by page in tree order; and every table or file it was
// not proven on left to CREATE INDEX untouched.
#include "store/index_build/index_builder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "builder_runs.h"
#include "child.h"
#include "fault_vfs.h"
#include "read_db.h"
#include "store/index_build/record.h"
#include "store/schema.h"
#include "temp_dir.h"

namespace {

using fgload::IndexSql;
using fgload::kFollowerIndex;
using fgload::kUniqueIndex;
using fgload::kUserIndex;
namespace ib = fgload::index_build;

using fgtest::TempDir;

// A connection as another program opens it (the file made if missing), its
// results compared as one text.
class Db : public fgtest::ReadDb {
 public:
  explicit Db(const std::string& path) : ReadDb(path, true) {}
  // Every row of `sql`, a line each.
  std::string text(const std::string& sql) {
    std::string out;
    for (const std::string& row : rows(sql)) out += row + "\n";
    return out;
  }
};

struct Row {
  std::int64_t user;
  std::int64_t follower;
};

const char* const kFollowersTable = "CREATE TABLE followers (user int, follower int)";

// `reserve` bytes at the end of each page are left to a VFS (checksums, say).
void makeTable(const std::string& path, const std::vector<Row>& rows, int pageSize, const char* table = kFollowersTable,
               int reserve = 0) {
  Db db(path);
  db.tryExec("PRAGMA page_size=" + std::to_string(pageSize));
  if (reserve != 0) sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  db.tryExec(table);
  db.tryExec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO followers VALUES (?, ?)", -1, &insert, nullptr);
  for (const Row& row : rows) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, row.user);
    sqlite3_bind_int64(insert, 2, row.follower);
    sqlite3_step(insert);
  }
  sqlite3_finalize(insert);
  db.tryExec("COMMIT");
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each page of an index b-tree in tree order (a page, then its children left
// to right): its depth, its kind, and its cells' records, the child page
// numbers left out, as the files' page numbers differ.
std::vector<std::string> walkIndex(const std::vector<std::uint8_t>& file, std::uint32_t root) {
  const int size = file[16] << 8 | file[17];
  const std::size_t pageSize = size == 1 ? 65536 : static_cast<std::size_t>(size);
  std::vector<std::string> pages;
  std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t pgno, int depth) {
    const std::uint8_t* page = &file.at((pgno - 1) * pageSize);
    const bool leaf = page[0] == 0x0a;
    std::string text = std::to_string(depth) + (leaf ? " leaf:" : " interior:");
    const int cells = page[3] << 8 | page[4];
    const int header = leaf ? 8 : 12;
    std::vector<std::uint32_t> children;
    for (int i = 0; i < cells; ++i) {
      const int at = page[header + 2 * i] << 8 | page[header + 2 * i + 1];
      const std::uint8_t* cell = page + at;
      if (!leaf) {
        children.push_back(static_cast<std::uint32_t>(cell[0]) << 24 | cell[1] << 16 | cell[2] << 8 | cell[3]);
        cell += 4;
      }
      std::uint64_t payload = 0;
      const int n = ib::getVarint(cell, payload);
      text += " ";
      for (std::uint64_t b = 0; b < payload; ++b) text += std::to_string(cell[n + b]) + ",";
    }
    pages.push_back(text);
    if (!leaf) {
      children.push_back(static_cast<std::uint32_t>(page[8]) << 24 | page[9] << 16 | page[10] << 8 | page[11]);
      for (std::uint32_t child : children) visit(child, depth + 1);
    }
  };
  visit(root, 0);
  return pages;
}

struct Case {
  const char* name;
  std::vector<Row> rows;
  int pageSize = 4096;
  const char* after = nullptr;  // SQL run once the table is filled (to leave free pages, say)
  int reserve = 0;              // bytes a page left unused
};

std::vector<Row> generate(long long n, const std::function<Row(long long)>& row) {
  std::vector<Row> rows;
  for (long long i = 0; i < n; ++i) rows.push_back(row(i));
  return rows;
}

// Values at every serial type's edges, both signs, and the int64 extremes.
std::vector<std::int64_t> edgeValues() {
  std::vector<std::int64_t> values = {0,
                                      1,
                                      2,
                                      -1,
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min() + 1,
                                      std::numeric_limits<std::int64_t>::max() - 1};
  for (std::int64_t edge : {127ll, 32767ll, 8388607ll, 2147483647ll, 140737488355327ll}) {
    for (std::int64_t v : {edge, edge + 1, -edge - 1, -edge - 2}) values.push_back(v);
  }
  return values;
}

std::vector<Case> cases() {
  const std::vector<std::int64_t> edges = edgeValues();
  const auto e = static_cast<long long>(edges.size());
  return {
      {"no rows", {}},
      {"one row", {{7, 9}}},
      // followers_user's cells take 8 bytes with their pointers up to rowid 127, 9 from 128: 468 fill a leaf.
      {"one full leaf of followers_user", generate(468,
                                                   [](long long i) {
                                                     return Row{5, i};
                                                   })},
      {"a leaf and one", generate(469,
                                  [](long long i) {
                                    return Row{5, i};
                                  })},
      {"a leaf and two", generate(470,
                                  [](long long i) {
                                    return Row{5, i};
                                  })},
      {"two levels", generate(20000,
                              [](long long i) {
                                return Row{i / 20, (i * 7919) % 100003};
                              })},
      // Through the in-order path until a stray row turns up in a chunk.
      {"users in order but for a few rows", generate(20000,
                                                     [](long long i) {
                                                       return Row{i % 1000 == 999 ? 0 : i / 3, i};
                                                     })},
      {"three levels at 512-byte pages",
       generate(6000,
                [](long long i) {
                  return Row{i / 3, (i * 7919) % 1000003};
                }),
       512},
      {"four levels at 512-byte pages",
       generate(40000,
                [](long long i) {
                  return Row{i * 1000003 % 99991 - 50000, -i};
                }),
       512},
      {"many rows of one user", generate(30000,
                                         [](long long i) {
                                           return Row{42, i * 31 % 30011};
                                         })},
      {"negative ids", generate(5000,
                                [](long long i) {
                                  return Row{-i / 4, -(i * 13 % 5003) - 1};
                                })},
      {"ids of every varint width and the int64 extremes", generate(e * e,
                                                                    [&](long long i) {
                                                                      return Row{edges[i / e], edges[i % e]};
                                                                    })},
      {"64 KiB pages",
       generate(60000,
                [](long long i) {
                  return Row{i / 30, (i * 7919) % 1000003};
                }),
       65536},
      {"8 KiB pages",
       generate(30000,
                [](long long i) {
                  return Row{i / 30, (i * 104729) % 1000003};
                }),
       8192},
      {"8 reserved bytes a page",
       generate(20000,
                [](long long i) {
                  return Row{i / 20, (i * 7919) % 100003};
                }),
       4096, nullptr, 8},
  };
}

const IndexSql* const kIndexes[] = {&kUniqueIndex, &kUserIndex, &kFollowerIndex};

// Builds the three indexes on `c`'s table with the builder and, on a copy,
// with CREATE INDEX, and compares all a user and the file can tell apart.
void compareWithCreateIndex(const Case& c, const ib::BuildOptions& options = {}) {
  {
    TempDir dir;
    const std::string ours = dir.file("ours.db");
    const std::string theirs = dir.file("theirs.db");
    makeTable(ours, c.rows, c.pageSize, kFollowersTable, c.reserve);
    long long freeBefore = 0;
    if (c.after != nullptr) {
      Db db(ours);
      ASSERT_TRUE(db.tryExec(c.after)) << sqlite3_errmsg(db.get());
      freeBefore = db.count("PRAGMA freelist_count");
    }
    std::filesystem::copy_file(ours, theirs);
    for (const IndexSql* index : kIndexes) {
      const ib::BuildResult result = ib::buildIndex(ours, *index, options);
      ASSERT_TRUE(result.built) << index->name << ": " << result.why;
      Db db(theirs);
      ASSERT_TRUE(db.tryExec(index->create));
    }
    Db a(ours);
    Db b(theirs);
    EXPECT_EQ(a.text("PRAGMA integrity_check"), "ok\n");
    const std::string schema = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid";
    EXPECT_EQ(a.text(schema), b.text(schema));
    EXPECT_EQ(a.text("PRAGMA schema_version"), b.text("PRAGMA schema_version"));
    if (freeBefore == 0) {
      EXPECT_EQ(a.text("PRAGMA page_count"), b.text("PRAGMA page_count"));
    } else {
      // The free list's trunk pages stay free, as the committed list needs
      // them until the adoption: one page in (usable / 4 - 7) at most, and
      // a trunk for them.
      const long long trunks = freeBefore / (c.pageSize / 4 - 7) + 1;
      const long long pagesA = a.count("PRAGMA page_count");
      const long long pagesB = b.count("PRAGMA page_count");
      EXPECT_LE(pagesA, pagesB + trunks + 1);
      EXPECT_LE(a.count("PRAGMA freelist_count"), b.count("PRAGMA freelist_count") + trunks + 1);
      EXPECT_EQ(pagesA - a.count("PRAGMA freelist_count"), pagesB - b.count("PRAGMA freelist_count"));
    }
    const std::vector<std::uint8_t> fileA = fileBytes(ours);
    const std::vector<std::uint8_t> fileB = fileBytes(theirs);
    for (const IndexSql* index : kIndexes) {
      SCOPED_TRACE(index->name);
      const std::string through = std::string("SELECT user, follower, rowid FROM followers INDEXED BY ") + index->name +
                                  (index == &kFollowerIndex ? " ORDER BY follower"
                                   : index == &kUserIndex   ? " ORDER BY user"
                                                            : " ORDER BY user, follower");
      const std::string sum = "SELECT count(*), total(user), total(follower), total(rowid) FROM (" + through + ")";
      EXPECT_EQ(a.text(through), b.text(through));
      EXPECT_EQ(a.text(sum), b.text(sum));
      const std::string plan = std::string("EXPLAIN QUERY PLAN SELECT * FROM followers WHERE ") +
                               (index == &kFollowerIndex ? "follower = 3" : "user = 3");
      EXPECT_EQ(a.text(plan), b.text(plan));
      const std::string root = std::string("SELECT rootpage FROM sqlite_schema WHERE name = '") + index->name + "'";
      const std::vector<std::string> pagesA = walkIndex(fileA, static_cast<std::uint32_t>(a.count(root)));
      const std::vector<std::string> pagesB = walkIndex(fileB, static_cast<std::uint32_t>(b.count(root)));
      EXPECT_EQ(pagesA.size(), pagesB.size());
      for (std::size_t p = 0; p < std::min(pagesA.size(), pagesB.size()); ++p) {
        if (pagesA[p] != pagesB[p]) {
          ADD_FAILURE() << "page " << p << " of " << pagesA.size() << " differs:\n ours   " << pagesA[p].substr(0, 300)
                        << "\n theirs " << pagesB[p].substr(0, 300);
          break;
        }
      }
    }
    // The unique index refuses a stored pair afterwards, and takes a new one.
    const Row stored = c.rows.empty() ? Row{1, 2} : c.rows.front();
    if (c.rows.empty()) {
      ASSERT_TRUE(a.tryExec("INSERT INTO followers VALUES (1, 2)"));
    }
    const std::string pair = std::to_string(stored.user) + ", " + std::to_string(stored.follower);
    ASSERT_TRUE(a.tryExec("INSERT OR IGNORE INTO followers VALUES (" + pair + ")"));
    EXPECT_EQ(sqlite3_changes(a.get()), 0);
    EXPECT_FALSE(a.tryExec("INSERT INTO followers VALUES (" + pair + ")"));
    ASSERT_TRUE(a.tryExec("INSERT OR IGNORE INTO followers VALUES (123456789, 987654321)"));
    EXPECT_EQ(sqlite3_changes(a.get()), 1);
    EXPECT_EQ(a.text("PRAGMA integrity_check"), "ok\n");
  }
}

TEST(IndexBuilder, BuildsWhatCreateIndexBuilds) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    compareWithCreateIndex(c);
  }
}

// Free pages (a dropped table's or index's) are taken before the file
// grows, each build taking from the free list the one before it left.
TEST(IndexBuilder, BuildsIntoTheFreePagesFirst) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  const char* kDroppedBlob = "CREATE TABLE t (x); INSERT INTO t SELECT zeroblob(1500000); DROP TABLE t";
  const char* kDroppedIndex = "CREATE INDEX x ON followers (follower, user); DROP INDEX x";
  const std::vector<Case> free = {
      {"fewer free pages than the trees need",
       generate(20000,
                [](long long i) {
                  return Row{i / 20, i * 7919 % 100003};
                }),
       4096, "CREATE TABLE t (x); INSERT INTO t SELECT zeroblob(300000); DROP TABLE t"},
      {"more free pages than the trees need, in many trunks",
       generate(2000,
                [](long long i) {
                  return Row{i / 3, i * 7919 % 1000003};
                }),
       512, kDroppedBlob},
      {"a dropped index's pages",
       generate(30000,
                [](long long i) {
                  return Row{i / 30, i * 104729 % 1000003};
                }),
       1024, kDroppedIndex},
      {"one free page",
       generate(3000,
                [](long long i) {
                  return Row{i, -i};
                }),
       4096, "CREATE TABLE t (x); DROP TABLE t"},
  };
  for (const Case& c : free) {
    SCOPED_TRACE(c.name);
    compareWithCreateIndex(c);
  }
  // No growth at all while the free pages suffice.
  TempDir dir;
  const std::string path = dir.file("f.db");
  makeTable(path, free[1].rows, 512);
  Db db(path);
  ASSERT_TRUE(db.tryExec(kDroppedBlob));
  const long long pages = db.count("PRAGMA page_count");
  const long long freePages = db.count("PRAGMA freelist_count");
  ASSERT_TRUE(ib::buildIndex(path, kUserIndex).built);
  EXPECT_EQ(db.count("PRAGMA page_count"), pages);
  EXPECT_LT(db.count("PRAGMA freelist_count"), freePages);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok\n");
}

// With a few KiB for the entries, every table above a few hundred rows is
// sorted in runs spilled to disk, merged, and written as a streamed tree.
TEST(IndexBuilder, BuildsWhatCreateIndexBuildsFromSpilledRuns) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    compareWithCreateIndex(c, {.memoryBytes = 20 << 10});
  }
  for (long long n = 1; n < 3000; n += (n < 60 ? 1 : 37)) {
    SCOPED_TRACE(std::to_string(n) + " rows");
    compareWithCreateIndex({"sweep",
                            generate(n,
                                     [](long long i) {
                                       return Row{(i * 7919) % 70001 - 300, i * i / 5};
                                     }),
                            512},
                           {.memoryBytes = 4 << 10});
    if (HasFailure()) return;
  }
}

// Every table size through the first splits of each level, at pages small
// enough to reach four levels, with cells of changing widths.
TEST(IndexBuilder, BuildsWhatCreateIndexBuildsAtEverySize) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  for (long long n = 1; n < 900; n += (n < 120 ? 1 : 7)) {
    SCOPED_TRACE(std::to_string(n) + " rows");
    compareWithCreateIndex({"sweep",
                            generate(n,
                                     [](long long i) {
                                       return Row{i * i / 5, (i * 7919) % 70001 - 300};
                                     }),
                            512});
    if (HasFailure()) return;
  }
}

// Random tables: sizes, page sizes, and values of every width mixed, each
// built both ways and compared.
TEST(IndexBuilder, BuildsWhatCreateIndexBuildsOnRandomTables) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  std::mt19937_64 random(20261220);
  const std::vector<std::int64_t> edges = edgeValues();
  const int pageSizes[] = {512, 1024, 4096, 16384};
  for (int round = 0; round < 24; ++round) {
    const long long n = 1 + static_cast<long long>(random() % 6000);
    const int pageSize = pageSizes[random() % 4];
    const int width = 1 + static_cast<int>(random() % 63);  // values of up to this many bits
    auto value = [&] {
      if (random() % 10 == 0) return edges[random() % edges.size()];
      const auto magnitude = static_cast<std::int64_t>(random() >> (64 - width));
      return random() % 2 ? magnitude : -magnitude;
    };
    std::vector<Row> rows;
    for (long long i = 0; i < n; ++i) rows.push_back({value(), value()});
    // Distinct pairs, as the unique index needs, in their first order.
    std::vector<Row> distinct;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (const Row& row : rows) {
      if (seen.insert({row.user, row.follower}).second) distinct.push_back(row);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(distinct.size()) + " rows, " +
                 std::to_string(pageSize) + "-byte pages, " + std::to_string(width) + "-bit values");
    compareWithCreateIndex({"random", distinct, pageSize});
    if (HasFailure()) return;
  }
}

// Exactly the two libraries it was proven on, not their neighbours.
TEST(IndexBuilder, RunsOnlyOnTheSqliteItWasProvenOn) {
  for (int version : {3040001, 3046001}) EXPECT_TRUE(ib::provenOn(version)) << version;
  for (int version : {3040000, 3040002, 3041000, 3046000, 3046002, 3047000})
    EXPECT_FALSE(ib::provenOn(version)) << version;
  if (!ib::provenOnThisSqlite()) {
    TempDir dir;
    const std::string path = dir.file("f.db");
    makeTable(path, {{1, 2}}, 4096);
    const ib::BuildResult result = ib::buildIndex(path, kUserIndex);
    EXPECT_FALSE(result.built);
    EXPECT_EQ(result.why, std::string("SQLite ") + sqlite3_libversion());
  }
}

struct Unproven {
  const char* name;
  const char* why;  // what the builder says it met
  const char* table;
  const char* after;  // SQL run on the table once it is filled
  std::vector<Row> rows;
  const char* sidecar = nullptr;  // a file made beside the database
  int schemaFormat = 4;           // written into the header as it stands
  bool linked = false;            // the builder is given a symbolic link to the database
  const char* holder = nullptr;   // SQL run on a second connection that stays open through the builds
};

// Whatever the builder was not proven on, it leaves as it found it, byte
// for byte, for CREATE INDEX to build.
TEST(IndexBuilder, LeavesWhatItWasNotProvenOnToCreateIndex) {
  const char* kTable = "CREATE TABLE followers (user int, follower int)";
  const std::vector<Row> rows = generate(3000, [](long long i) { return Row{i / 3, i}; });
  const Unproven cases[] = {
      {"a text id", "a value that is not an integer", kTable,
       "UPDATE followers SET follower = 'x12' WHERE rowid = 1500", rows},
      {"an empty value", "a value that is not an integer", kTable, "UPDATE followers SET user = '' WHERE rowid = 3000",
       rows},
      {"a real", "a value that is not an integer", kTable, "UPDATE followers SET user = 0.5 WHERE rowid = 1", rows},
      {"a NULL", "a value that is not an integer", kTable, "UPDATE followers SET follower = NULL WHERE rowid = 2",
       rows},
      {"a text column", "a column without integer affinity", "CREATE TABLE followers (user text, follower int)", "",
       rows},
      {"a column without a type", "a column without integer affinity", "CREATE TABLE followers (user, follower int)",
       "", rows},
      {"a WAL database", "a WAL database", kTable, "PRAGMA journal_mode=WAL", rows},
      {"an auto_vacuum database", "auto_vacuum", kTable, "PRAGMA auto_vacuum=FULL; VACUUM", rows},
      {"schema format 1", "schema format 1", kTable, "", rows, nullptr, 1},
      {"a journal present", "a hot journal is present", kTable, "", rows, "-journal"},
      {"a journal beside a linked database's target", "a hot journal is present", kTable, "", rows, "-journal", 4,
       true},
      {"another writer holds the database", "another writer holds the database", kTable, "", rows, nullptr, 4, false,
       "BEGIN IMMEDIATE; INSERT INTO followers VALUES (-1, -1)"},
  };
  for (const Unproven& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f.db");
    makeTable(path, c.rows, 4096, c.table);
    {
      Db db(path);
      ASSERT_TRUE(db.tryExec(c.after)) << sqlite3_errmsg(db.get());
    }
    // A journal SQLite would roll back: its first byte is not zero.
    if (c.sidecar != nullptr) std::ofstream(path + c.sidecar) << std::string(512, '\x01');
    if (c.schemaFormat != 4) {
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(47);
      file.put(static_cast<char>(c.schemaFormat));
    }
    const std::vector<std::uint8_t> before = fileBytes(path);
    const std::string given = c.linked ? dir.file("link.db") : path;
    if (c.linked) std::filesystem::create_symlink("f.db", given);
    std::optional<Db> holder;
    if (c.holder != nullptr) {
      holder.emplace(path);
      ASSERT_TRUE(holder->tryExec(c.holder)) << sqlite3_errmsg(holder->get());
    }
    for (const IndexSql* index : kIndexes) {
      // Short, so that a build that waits for the holder fails soon.
      const ib::BuildResult result = ib::buildIndex(given, *index, {.busyTimeout = std::chrono::milliseconds(100)});
      EXPECT_FALSE(result.built) << index->name;
      EXPECT_EQ(result.why, c.why) << index->name;
    }
    EXPECT_EQ(fileBytes(path) == before, true) << "the file changed";
    holder.reset();
    if (c.sidecar != nullptr) std::filesystem::remove(path + c.sidecar);
    Db db(path);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(db.text("SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), "0\n");
  }
}

// CREATE UNIQUE INDEX fails on a repeated pair, and so the builder leaves
// such a table as it is, whether it sorts in memory, chunk by chunk in order
// of the users, or in spilled runs.
TEST(IndexBuilder, AUniqueIndexOverARepeatedPairIsLeftToCreateIndex) {
  const std::vector<Row> rows = generate(3000, [](long long i) { return Row{i / 3, i}; });
  std::vector<Row> besideItsFirst = rows;
  besideItsFirst.insert(besideItsFirst.begin() + 16, rows[15]);
  std::vector<Row> atTheEnd = rows;
  atTheEnd.push_back(rows[15]);
  for (const auto& [name, table] :
       {std::pair{"the repeat beside its first", besideItsFirst}, std::pair{"the repeat at the end", atTheEnd}}) {
    for (const std::size_t memoryBytes : {std::size_t{0}, std::size_t{4} << 10}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(memoryBytes) + " bytes");
      TempDir dir;
      const std::string path = dir.file("f.db");
      makeTable(path, table, 4096);
      const std::vector<std::uint8_t> before = fileBytes(path);
      const ib::BuildResult result = ib::buildIndex(path, kUniqueIndex, {.memoryBytes = memoryBytes});
      EXPECT_FALSE(result.built);
      EXPECT_EQ(result.why, "a repeated pair");
      EXPECT_EQ(fileBytes(path) == before, true) << "the file changed";
    }
  }
}

// An allocation that fails during a build (ulimit -v) declines it, in
// whichever of its threads it fails, and leaves the file to CREATE INDEX:
// the process goes on. A few MiB above what the process maps, the build's
// threads cannot start and its first chunk of pages finds no memory.
TEST(IndexBuilder, AFailedAllocationDeclinesTheBuild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  TempDir dir;
  const std::string path = dir.file("f.db");
  makeTable(path, generate(3000, [](long long i) { return Row{i / 3, i}; }), 4096);
  const std::vector<std::uint8_t> before = fileBytes(path);
  struct Outcome {
    bool built = true;
    char why[64] = {};
  };
  fgtest::SharedMap<Outcome> shared;
  Outcome* outcome = shared.get();
  const int status = fgtest::inChild([&path, outcome] {
    long long mappedPages = 0;
    std::ifstream("/proc/self/statm") >> mappedPages;
    const auto limit = static_cast<rlim_t>(mappedPages * ::sysconf(_SC_PAGESIZE) + (2 << 20));
    const struct rlimit space { limit, limit };
    ::setrlimit(RLIMIT_AS, &space);
    try {
      const ib::BuildResult result = ib::buildIndex(path, kUserIndex);
      outcome->built = result.built;
      result.why.copy(outcome->why, sizeof outcome->why - 1);
    } catch (...) {
      ::_exit(3);  // escaped the build: on its thread, the run would abort
    }
  });
  ASSERT_TRUE(fgtest::exitedWith(status, 0)) << "status " << status;
  EXPECT_FALSE(outcome->built);
  EXPECT_EQ(std::string(outcome->why), "out of memory");
  EXPECT_EQ(fileBytes(path) == before, true) << "the file changed";
}

// A build stopped after its page writes leaves pages past the committed end:
// the next build writes over them and cuts the file to its own end, a build
// that does not adopt cuts them off.
TEST(IndexBuilder, PagesLeftPastTheEndAreReusedOrCutOff) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  TempDir dir;
  const std::string path = dir.file("f.db");
  makeTable(path, generate(20000, [](long long i) { return Row{i / 3, i}; }), 4096);
  long long committed = 0;
  {
    Db db(path);
    committed = db.count("PRAGMA page_count");
  }
  auto leaveJunk = [&](long long pages) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string page(4096, '\x5a');
    for (long long i = 0; i < pages; ++i) out << page;
  };
  leaveJunk(500);
  ASSERT_TRUE(ib::buildIndex(path, kUserIndex).built);
  {
    Db db(path);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok\n");
    const long long pages = db.count("PRAGMA page_count");
    EXPECT_GT(pages, committed);
    EXPECT_LT(pages, committed + 500);
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(path)), pages * 4096);
    committed = pages;
    ASSERT_TRUE(db.tryExec("UPDATE followers SET user = 'text' WHERE rowid = 7"));
  }
  leaveJunk(30);
  EXPECT_FALSE(ib::buildIndex(path, kFollowerIndex).built);
  EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(path)), committed * 4096);
  Db db(path);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok\n");
}

// What a user sees of the builds: the file's soundness, the schema, and the
// rows in the order of each index that exists, index by index in the order
// they are built, so that the state after the first k builds is a prefix.
std::string builtState(const std::string& path) {
  Db db(path);
  std::string text = db.text("PRAGMA integrity_check") + db.text("SELECT count(*) FROM sqlite_schema");
  for (const IndexSql* index : kIndexes) {
    const std::string row =
        db.text(std::string("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name = '") + index->name + "'");
    if (row.empty()) continue;
    const std::string order = index == &kFollowerIndex ? "follower" : index == &kUserIndex ? "user" : "user, follower";
    text += row + db.text(std::string("SELECT count(*), total(rowid * (1 + (user % 7))), total(follower) FROM "
                                      "(SELECT rowid, * FROM followers INDEXED BY ") +
                          index->name + " ORDER BY " + order + ")");
  }
  return text;
}

// A SIGKILL halfway through any write of the three builds and their
// adoptions, or a loss of power at it (torn or not), leaves the file sound
// with each index absent or whole; building again then gives what an
// unbroken build gives.
void strikeEveryWriteOfTheBuilds(const ib::BuildOptions& options, const char* after = nullptr) {
  TempDir dir;
  const std::string seeded = dir.file("seeded.db");
  const std::string path = dir.file("f.db");
  makeTable(seeded, generate(30000, [](long long i) { return Row{i / 7, (i * 7919) % 100003}; }), 4096);
  if (after != nullptr) {
    ASSERT_TRUE(Db(seeded).tryExec(after));
  }
  auto buildAll = [&] {
    for (const IndexSql* index : kIndexes) ib::buildIndex(path, *index, options);
  };
  fgtest::SharedMap<std::int64_t> writes;
  std::filesystem::copy_file(seeded, path);
  const int counted = fgtest::inChild([&] {
    fgtest::installFaultVfs({.mode = fgtest::FaultPlan::Mode::Count});
    buildAll();
    *writes.get() = fgtest::faultVfsWrites();
  });
  ASSERT_TRUE(fgtest::exitedWith(counted, 0));
  const std::int64_t total = *writes.get();
  ASSERT_GT(total, 20);
  const std::string unbroken = builtState(path);
  ASSERT_EQ(Db(path).count("SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), 3);

  struct Mode {
    fgtest::FaultPlan::Mode mode;
    bool tear;
  };
  for (Mode mode : {Mode{fgtest::FaultPlan::Mode::Kill, false}, Mode{fgtest::FaultPlan::Mode::PowerLoss, false},
                    Mode{fgtest::FaultPlan::Mode::PowerLoss, true}}) {
    for (std::int64_t at = 1; at <= total; ++at) {
      SCOPED_TRACE(std::string(mode.mode == fgtest::FaultPlan::Mode::Kill ? "kill"
                               : mode.tear                                ? "torn power loss"
                                                                          : "power loss") +
                   " at write " + std::to_string(at) + " of " + std::to_string(total));
      std::filesystem::remove(path + "-journal");
      std::filesystem::copy_file(seeded, path, std::filesystem::copy_options::overwrite_existing);
      const int status = fgtest::inChild([&] {
        fgtest::installFaultVfs(
            {.mode = mode.mode, .atWrite = at, .tear = mode.tear, .seed = static_cast<std::uint64_t>(at)});
        buildAll();
      });
      ASSERT_TRUE(fgtest::killedBy(status, SIGKILL));
      {
        // The first opener rolls back what a hot journal holds.
        const std::string state = builtState(path);
        EXPECT_EQ(state.substr(0, 3), "ok\n") << state;
        // The schema's row count aside, the indexes built so far, each whole.
        const std::size_t rest = state.find('\n', 3) + 1;
        const std::size_t unbrokenRest = unbroken.find('\n', 3) + 1;
        EXPECT_EQ(unbroken.compare(unbrokenRest, state.size() - rest, state, rest), 0)
            << "not a prefix of the builds:\n"
            << state;
      }
      buildAll();
      EXPECT_EQ(builtState(path), unbroken);
      EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    }
  }
}

TEST(IndexBuilderFaults, AnyWriteOfABuildLeavesNoIndexOrAWholeOne) {
  SKIP_UNLESS_THE_INDEX_BUILDER_RUNS();
  // Into free pages (more than the first tree needs, fewer than all three
  // do) and past the end, the free list written anew by each build.
  strikeEveryWriteOfTheBuilds({}, "CREATE TABLE t (x); INSERT INTO t SELECT zeroblob(600000); DROP TABLE t");
  // Sorted in spilled runs and written as a streamed tree.
  strikeEveryWriteOfTheBuilds({.memoryBytes = 256 << 10});
}

}  // namespace
